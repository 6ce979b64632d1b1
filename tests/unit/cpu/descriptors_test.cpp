/*
 * Checks the descriptor tables, the task state segment and interrupt dispatch against a simulated
 * machine that keeps the loaded GDT, IDT and task register. Descriptors and gates are compared
 * byte by byte, so a wrong bit shows up where the processor would read it. Dispatch tests fill the
 * handler tables with small recording routines and pass frames in directly. Several results land
 * in arrays indexed by APIC id, so such tests choose an id before they call the code. These arrays
 * and tables are globals, which the fixture clears before each of its tests.
 */
#include "cpu/descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

// Descriptors and table registers hold 32-bit addresses. On a host with wider pointers the upper
// half is dropped, and comparisons still hold because both sides are cut alike.
u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The eight bytes of a descriptor as the processor reads them.
std::vector<u8> bytesOf(const void* p, size_t n) {
    const u8* b = static_cast<const u8*>(p);
    return std::vector<u8>(b, b + n);
}

// The initial APIC id sits in bits 31..24 of EBX, so ids up to 255 fit. The other registers of
// leaf 1 become 0.
void setCpuidApicId(u32 id) { sim().setCpuid(1, 0, CpuidRegs{0, id << 24, 0, 0}); }

class DescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        // With both of these at 0 the APIC id comes from CPUID, which is what setCpuidApicId
        // relies on.
        cpuXapicIdRegister = 0;
        cpuX2ApicMode = 0;
        std::memset(intSwitchPending, 0, sizeof(intSwitchPending));
        std::memset(intContextSaved, 0, sizeof(intContextSaved));
        std::memset(intResumeRecord, 0, sizeof(intResumeRecord));
        std::memset(intHandlerTable32, 0, sizeof(intHandlerTable32));
        std::memset(intHandlerTable64, 0, sizeof(intHandlerTable64));
        // The template record is shared by the tests. A lock left behind would make the next load
        // wait for its budget to run out.
        cpuGetTemplateRecord()->lock = kLockFree;
    }
    void TearDown() override {
        cpuXapicIdRegister = 0;
        cpuX2ApicMode = 0;
        cpuSetTscFrequency(0);
        std::memset(intHandlerTable32, 0, sizeof(intHandlerTable32));
        std::memset(intHandlerTable64, 0, sizeof(intHandlerTable64));
    }
};

TEST_F(DescriptorsTest, StartGdtBytes) {
    const std::vector<std::vector<u8>> expected = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0, 0, 0, 0x9A, 0xCF, 0},  // flat 32-bit code
        {0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0},  // flat data
        {0xFF, 0xFF, 0, 0, 0, 0x9A, 0xAF, 0},  // 64-bit code (L set, D clear)
    };
    // In byte 6 the low nibble is the top of the limit and the high nibble the flags: 0xCF is 4
    // KiB units with 32-bit default size, 0xAF is 4 KiB units with the long mode bit. A limit of
    // 0xFFFFF pages covers 4 GiB.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(bytesOf(&cpuStartGdt[i], 8), expected[i]) << "entry " << i;
}

// Every byte of the base comes back, whatever the limit and flags around it.
TEST(GdtDescriptorTest, TheBaseReadsBackAsItWasPacked) {
    // The base is stored in two pieces, bits 0..23 in bytes 2 to 4 and bits 24..31 in byte 7.
    // 0x00FFFFFF and 0xFF000000 fill one piece each, so a mix-up between them is noticed.
    const u32 bases[] = {0, 0x00ABC000, 0x12345678, 0xFF000000, 0x00FFFFFF, 0xFFFFFFFF};
    for (u32 base : bases) {
        EXPECT_EQ(gdtDescriptorBase(gdtDescriptor(base, 0xFFFFF, kDescCode, kDescFlagsGran32)), base)
            << std::hex << base;
        EXPECT_EQ(gdtDescriptorBase(gdtDescriptor(base, kTssLimit, kDescTssAvail, 0) | kDescTssBusyBit), base)
            << std::hex << base;
    }
}

TEST_F(DescriptorsTest, TemplateRecordLoadsGdtAndTaskRegister) {
    setCpuidApicId(3);
    // A null record selects the template. The id 3 set above decides which slot of intResumeRecord
    // receives the TSS.
    cpuLoadDescriptorRecord(nullptr);
    cpuStartRecord* r = cpuGetTemplateRecord();
    const u32 tss = addr(cpuGetTss());

    const std::vector<std::vector<u8>> expected = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0, 0, 0, 0x9A, 0xCF, 0},
        {0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0},
        {0x68, 0x20, static_cast<u8>(tss), static_cast<u8>(tss >> 8), static_cast<u8>(tss >> 16), 0x89, 0x00,
         static_cast<u8>(tss >> 24)},          // available TSS, limit 0x2068, byte granular
        {0xFF, 0xFF, 0, 0, 0, 0x9A, 0x00, 0},  // 16-bit code
        {0xFF, 0xFF, 0, 0, 0, 0x92, 0x00, 0},  // 16-bit data
        {0xFF, 0xFF, 0, 0, 0, 0x9A, 0xAF, 0},  // 64-bit code
    };
    for (u32 i = 0; i < 7; ++i) EXPECT_EQ(bytesOf(&r->gdt[i], 8), expected[i]) << "entry " << i;

    // Seven descriptors of eight bytes, less one: 7 x 8 - 1 = 0x37. The base equals the record's
    // own address, so the GDT has to stay its first member.
    EXPECT_EQ(sim().gdt.limit, 0x37);
    EXPECT_EQ(sim().gdt.base, addr(r));
    // Selector 0x18 is entry 3 (3 x 8), the TSS descriptor.
    EXPECT_EQ(sim().taskRegister, 0x18);
    EXPECT_EQ(r->lock, kLockFree);
    EXPECT_EQ(intResumeRecord[3], cpuGetTss());
    EXPECT_EQ(intGetVectorRecords(), r);

    const Tss* t = cpuGetTss();
    EXPECT_EQ(t->ss0, kSelData);
    // The I/O bitmap starts right after the 0x68 bytes of the fixed TSS part. The limit 0x2068
    // covers 0x2000 bytes of bitmap, one bit for each of 65536 ports, and the closing byte.
    EXPECT_EQ(t->ioMapBase, 0x68);
    EXPECT_EQ(t->ioBitmap[0], 0xFF);
    EXPECT_EQ(t->ioBitmap[kTssIoBitmapSize - 1], 0xFF);
    // The processor reads two bitmap bytes for a permission check, so the last ports need this
    // extra byte of ones behind the bitmap.
    EXPECT_EQ(t->ioBitmapEnd, 0xFF);
}

TEST_F(DescriptorsTest, CopiedRecordPointsAtItselfAndLosesBusyBit) {
    cpuStartRecord record;
    std::memcpy(&record, cpuGetTemplateRecord(), sizeof(record));
    // A copied record still carries the pointer of its source; a stale value here proves that
    // loading recomputes it.
    record.gdtPointer.base = 0x12345678;
    record.gdt[3] = gdtDescriptor(0, kTssLimit, kDescTssAvail, 0) | kDescTssBusyBit;
    cpuLoadDescriptorRecord(&record);
    EXPECT_EQ(sim().gdt.base, addr(&record));
    EXPECT_EQ(record.gdtPointer.base, addr(record.gdt));
    // Loading the task register with a busy TSS raises a fault, so the bit must be gone before the
    // load.
    EXPECT_EQ(record.gdt[3] & kDescTssBusyBit, 0u);
    // Descriptor bits 16..39 hold the low 24 bits of the base.
    EXPECT_EQ(static_cast<u32>(record.gdt[3] >> 16) & 0xFFFFFFu, addr(cpuGetTss()) & 0xFFFFFFu);
    EXPECT_EQ(intGetVectorRecords(), &record);

    // The monitor's reload keeps a TSS descriptor it pointed elsewhere.
    record.gdt[3] = gdtDescriptor(0x00ABC000, kTssLimit, kDescTssAvail, 0) | kDescTssBusyBit;
    // Taking the lock clears the busy bit but keeps the base 0x00ABC000, whereas the full load
    // above filled in the TSS address.
    cpuRecordLock(&record);
    EXPECT_EQ(record.gdt[3], gdtDescriptor(0x00ABC000, kTssLimit, kDescTssAvail, 0));
}

TEST_F(DescriptorsTest, RecordLockHeldElsewhereIsTakenOverAfterItsBudget) {
    cpuSetTscFrequency(1000);  // one tick per microsecond
    sim().tscStep = 10;
    cpuStartRecord* r = cpuGetTemplateRecord();
    // The low half names the holder and the high half is the budget in milliseconds: 0x0100 is
    // 256. The holder never releases it here, so the load can end only by taking over.
    r->lock = 0x01000005;  // CPU 5, budget 256
    setCpuidApicId(2);
    const u64 before = sim().tsc;
    cpuLoadDescriptorRecord(nullptr);
    EXPECT_EQ(r->lock, kLockFree);
    EXPECT_EQ(sim().taskRegister, 0x18);
    const u64 waitedMs = (sim().tsc - before) / 1000;
    EXPECT_GE(waitedMs, 256u);
    // The upper bound shows that the budget is spent once and not started again.
    EXPECT_LT(waitedMs, 270u);
}

TEST_F(DescriptorsTest, IdtGatesPointAtStubsWithTheirSpacing) {
    intBuildIdts();
    // 256 gates of 8 bytes, less one; the 64-bit table has 16-byte gates and so ends at 4095. The
    // 32-bit table is the one loaded.
    EXPECT_EQ(sim().idt.limit, 2047);
    EXPECT_EQ(sim().idt.base, addr(intGetIdt32()));
    EXPECT_EQ(intGetIdt32Base()->limit, 2047);
    EXPECT_EQ(intGetIdt32Base()->base, addr(intGetIdt32()));
    EXPECT_EQ(intGetIdt64Base()->limit, 4095);
    EXPECT_EQ(intGetIdt64Base()->base, static_cast<u64>(addr(intGetIdt64())));
    EXPECT_EQ(intGetIdt32Limit(), 2047u);

    struct Case {
        u32 vector;
        u32 offset;
    };
    // Stubs are 9 bytes apart up to vector 127 and 12 bytes from 128 on: 128 x 9 = 1152, then 1152
    // + 127 x 12 = 2676 for vector 255.
    const Case cases[] = {{0, 0}, {1, 9}, {8, 72}, {127, 1143}, {128, 1152}, {129, 1164}, {255, 2676}};
    for (const Case& c : cases) {
        const u32 s32 = addr(intStubs32) + c.offset;
        // The handler offset is split around the selector 0x08 and the type byte 0x8E, a present
        // ring 0 interrupt gate.
        const std::vector<u8> gate32 = {static_cast<u8>(s32),       static_cast<u8>(s32 >> 8), 0x08, 0x00, 0x00, 0x8E,
                                        static_cast<u8>(s32 >> 16), static_cast<u8>(s32 >> 24)};
        EXPECT_EQ(bytesOf(&intGetIdt32()[c.vector], 8), gate32) << "vector " << c.vector;

        const u32 s64 = addr(intStubs64) + c.offset;
        const std::vector<u8> gate64 = {static_cast<u8>(s64),
                                        static_cast<u8>(s64 >> 8),
                                        0x30,
                                        0x00,
                                        0x00,
                                        0x8E,
                                        static_cast<u8>(s64 >> 16),
                                        static_cast<u8>(s64 >> 24),
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0};
        // The 64-bit table is an array of 8-byte halves, so a gate starts at twice its vector.
        EXPECT_EQ(bytesOf(&intGetIdt64()[2 * c.vector], 16), gate64) << "vector " << c.vector;
    }
}

// Handlers that record what reached them.
std::vector<u32> seen;
void recordA(InterruptFrame* f) { seen.push_back(f->vector); }
// Adding 1000 tells in `seen` which of the two handlers ran for the same vector.
void recordB(InterruptFrame* f) { seen.push_back(1000 + f->vector); }

TEST_F(DescriptorsTest, DispatchTablesAndDefaults) {
    seen.clear();
    intSetHandler32(40, recordA);
    intSetHandler32(256, recordB);  // out of range: ignored
    EXPECT_EQ(intGetHandler32(40), recordA);
    EXPECT_EQ(intGetHandler32(256), nullptr);

    InterruptFrame f = {};
    f.vector = 40;
    intDispatch32(&f);
    intDispatchFrame(&f);  // no 64-bit entry: the 32-bit one
    // Once a 64-bit entry exists it wins over the 32-bit one, which gives the 1040 in the expected
    // list.
    intHandlerTable64[40] = recordB;
    intDispatchFrame(&f);
    EXPECT_EQ(seen, (std::vector<u32>{40, 40, 1040}));

    // A table copy is all 256 routines.
    intSetHandler32(0, recordA);
    intSetHandler32(255, recordB);
    // Entry 40 of the target still holds recordB, so finding recordA there afterwards shows that
    // the copy overwrites.
    intCopyHandlerTable(intHandlerTable64, intHandlerTable32);
    EXPECT_EQ(intHandlerTable64[0], recordA);
    EXPECT_EQ(intHandlerTable64[40], recordA);
    EXPECT_EQ(intHandlerTable64[255], recordB);

    // Without an entry routine an external vector is dropped and an
    // exception stops the CPU.
    f.vector = 41;
    intDispatch32(&f);
    f.vector = 6;
    // Vector 6 is below 32, an exception; the simulator turns the halt into a throw so that the
    // test can go on.
    EXPECT_THROW(intDispatch32(&f), SimHalted);
}

InterruptFrame lastFrame;
// Copies the frame, so that the checks do not depend on its lifetime after the dispatch.
void keepFrame(InterruptFrame* f) { lastFrame = *f; }

TEST_F(DescriptorsTest, SixtyFourBitFrameBecomesThe32BitFrame) {
    setCpuidApicId(6);
    intSetHandler32(14, keepFrame);
    InterruptFrame64 f64 = {};
    // The two halves differ, so a conversion that took the wrong half would be seen.
    f64.rax = 0x1111111122222222ull;
    f64.rdi = 0x3333333344444444ull;
    f64.vector = 14;
    f64.errorCode = 2;
    f64.rip = 0x0000000001234567ull;
    f64.cs = kSelCode64;
    f64.rflags = 0x246;
    f64.rsp = 0x00000000000F0000ull;
    f64.ss = 0;
    intDispatch64(&f64);
    EXPECT_EQ(lastFrame.apicId, 6u);
    EXPECT_EQ(lastFrame.eax, 0x22222222u);
    EXPECT_EQ(lastFrame.edi, 0x44444444u);
    EXPECT_EQ(lastFrame.vector, 14u);
    EXPECT_EQ(lastFrame.errorCode, 2u);
    EXPECT_EQ(lastFrame.eip, 0x01234567u);
    EXPECT_EQ(lastFrame.cs, kSelCode64);
    EXPECT_EQ(lastFrame.eflags, 0x246u);
    EXPECT_EQ(lastFrame.esp, 0xF0000u);
}

TEST_F(DescriptorsTest, PerCpuFlagsFollowTheApicIdSource) {
    Tss other = {};
    // CPUID's initial APIC id before the local APIC is set up.
    setCpuidApicId(4);
    intSetSwitchPending();
    intSetResumeFrame(&other);
    EXPECT_EQ(intSwitchPending[4], 1);
    EXPECT_EQ(intResumeRecord[4], &other);
    EXPECT_FALSE(intIsContextSaved());
    intContextSaved[4] = 1;
    EXPECT_TRUE(intIsContextSaved());

    // The xAPIC id register once it is known.
    cpuXapicIdRegister = 0xFEE00020;
    // The id is in the top byte of the little-endian register, hence 9 as the last byte. The
    // length is passed because the text contains zero bytes.
    sim().writeBytes(0xFEE00020, "\0\0\0\x09", 4);
    EXPECT_EQ(cpuReadApicId(), 9u);
    intSetSwitchPending();
    EXPECT_EQ(intSwitchPending[9], 1);
    // The flag set for CPU 4 is still there, but the current id is now 9.
    EXPECT_FALSE(intIsContextSaved());

    // x2APIC mode: the id MSR.
    cpuXapicIdRegister = 0;
    cpuX2ApicMode = 1;
    // Here the MSR value is the id itself, with no shift as in the xAPIC register.
    sim().setMsr(0x802, 0x11);
    EXPECT_EQ(cpuReadApicId(), 0x11u);
}

}  // namespace
