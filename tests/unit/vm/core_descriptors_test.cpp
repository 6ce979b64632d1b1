// The hypervisor's descriptor record loaded by the per-core runner on the
// simulated machine: GDTR and IDTR, an LDT selector only when it names an
// LDT of the GDT, the task register only for a TSS (a busy one made
// available first), the control registers, and the interrupt flag as it was.
#include "vm/core_context.h"

#include <gtest/gtest.h>

#include "cpu/descriptors.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kGdt = 0x10000;
constexpr u16 kGdtLimit = 8 * 8 - 1;
constexpr u64 kCode = 0x00CF9A000000FFFFull;
constexpr u64 kData = 0x00CF92000000FFFFull;
constexpr u64 kTssBusy = 0x00008B0200000067ull;   // base 0x20000
constexpr u64 kTssAvail = 0x0000890300000067ull;  // base 0x30000
constexpr u64 kLdt = 0x0000820400000017ull;       // base 0x40000, three entries
constexpr u32 kDescTypeShift = 40;

u64 descriptor(u32 index) {
    u64 d = 0;
    sim().readBytes(kGdt + index * 8, &d, sizeof d);
    return d;
}

class CoreDescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        // null, code, data, busy TSS, LDT, available TSS, data, busy TSS
        const u64 gdt[] = {0, kCode, kData, kTssBusy, kLdt, kTssAvail, kData, kTssBusy};
        sim().writeBytes(kGdt, gdt, sizeof gdt);
        record.cr0 = 0x11;
        record.cr3 = 0x7000;
        record.cr4 = 0x620;
        record.gdtr = DescriptorPointer{kGdtLimit, kGdt};
        record.idtr = DescriptorPointer{0x7FF, 0x50000};
    }
    void TearDown() override { sim().reset(); }
    CoreDescriptorRecord record{};
};

TEST_F(CoreDescriptorsTest, LoadsOnlyAnLdtAndATssFromTheRecordsSelectors) {
    constexpr u16 kUntouched = 0x7777;
    const struct {
        const char* name;
        u16 ldtr, tr;
        u16 ldtLoaded, trLoaded;
    } cases[] = {
        {"an LDT and a busy TSS", 0x20, 0x18, 0x20, 0x18},
        {"an available TSS", 0x20, 0x28, 0x20, 0x28},
        {"a data segment is no LDT and no TSS", 0x30, 0x30, 0, kUntouched},
        {"past the GDT limit", 0x40, 0x40, 0, kUntouched},
        {"an LDT selector with the table bit", 0x24, 0, 0, kUntouched},
        {"the null selectors", 0, 0, 0, kUntouched},
        {"the RPL bits of a TSS selector", 0x20, 0x2B, 0x20, 0x2B},
        {"a TSS selector into the LDT finds none there", 0x20, 0x0C, 0x20, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim().taskRegister = kUntouched;
        sim().ldtRegister = kUntouched;
        record.ldtr = c.ldtr;
        record.tr = c.tr;
        coreLoadDescriptorState(&record, nullptr);
        EXPECT_EQ(sim().ldtRegister, c.ldtLoaded);
        EXPECT_EQ(sim().taskRegister, c.trLoaded);
    }
}

TEST_F(CoreDescriptorsTest, ABusyTssIsMadeAvailableBeforeItIsLoaded) {
    record.tr = 0x18;
    coreLoadDescriptorState(&record, nullptr);
    EXPECT_EQ((descriptor(3) >> kDescTypeShift) & 0xF, 9u);
    EXPECT_EQ(descriptor(3) & ~(0xFull << kDescTypeShift), kTssBusy & ~(0xFull << kDescTypeShift))
        << "nothing else of the descriptor changes";
    EXPECT_EQ(descriptor(7), kTssBusy) << "another busy TSS stays as it is";
}

// The CPUs of one OS share their record's GDT: another CPU that loads the
// same TSS while this one waits for the record's lock leaves it busy, and
// this CPU's LTR must not find it so.
TEST_F(CoreDescriptorsTest, ATssAnotherCpuLoadedWhileThisOneWaitedIsMadeAvailableAgain) {
    constexpr u32 kOtherCpuHolds = 0x7u | (256u << 16);
    cpuStartRecord* vectors = intGetVectorRecords();
    vectors->lock = kOtherCpuHolds;
    const u32 savedKhz = cpuGetTscFrequency();
    cpuSetTscFrequency(1000);
    bool otherLoaded = false;
    sim().onPause = [&]() {
        if (otherLoaded) return;
        otherLoaded = true;
        sim().writeBytes(kGdt + 5 * 8, &kTssBusy, sizeof kTssBusy);
        vectors->lock = kLockFree;
    };
    u64 typeAtLtr = 0;
    sim().onLtr = [&](u16) { typeAtLtr = (descriptor(5) >> kDescTypeShift) & 0xF; };
    record.tr = 0x28;
    coreLoadDescriptorState(&record, nullptr);
    sim().onPause = nullptr;
    sim().onLtr = nullptr;
    cpuSetTscFrequency(savedKhz);
    vectors->lock = kLockFree;
    EXPECT_TRUE(otherLoaded);
    EXPECT_EQ(typeAtLtr, 9u) << "LTR faults on a busy TSS";
    EXPECT_EQ(sim().taskRegister, 0x28);
}

TEST_F(CoreDescriptorsTest, LoadsTheTablesAndControlRegistersOfTheRecordWithInterruptsAsTheyWere) {
    for (const u32 flags : {0x2u, 0x202u}) {
        SCOPED_TRACE(flags);
        SetUp();
        sim().flags = flags;
        sim().cr[0] = 0x80000011;  // paging on: the CPU leaves it
        sim().gdt = DescriptorPointer{0x17, kGdt};
        coreLoadDescriptorState(&record, nullptr);
        EXPECT_EQ(sim().gdt.limit, kGdtLimit);
        EXPECT_EQ(sim().gdt.base, kGdt);
        EXPECT_EQ(sim().idt.limit, 0x7FFu);
        EXPECT_EQ(sim().idt.base, 0x50000u);
        EXPECT_EQ(sim().cr[0], 0x11u);
        EXPECT_EQ(sim().cr[3], 0x7000u);
        EXPECT_EQ(sim().cr[4], 0x620u);
        EXPECT_EQ(sim().flags & 0x200u, flags & 0x200u);
    }
}

TEST_F(CoreDescriptorsTest, TheRestartStateHasANullIdtAndTheStartGdt) {
    sim().idt = DescriptorPointer{0x7FF, 0x50000};
    coreLoadRestartDescriptors();
    EXPECT_EQ(sim().idt.limit, 0u);
    EXPECT_EQ(sim().idt.base, 0u);
    EXPECT_EQ(sim().gdt.limit, 23u);
    EXPECT_EQ(sim().gdt.base, static_cast<u32>(reinterpret_cast<uintptr_t>(cpuStartGdt)));
}

}  // namespace
