// String instructions one element per step, port I/O through the CPU's
// port hook, and the system instructions.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

struct PortLog {
    struct Access {
        u16 port;
        u32 size;
        bool write;
        u32 value;
    };
    std::vector<Access> accesses;
    u32 nextRead = 0;
};

u32 portHook(void* context, EmuCpu*, u16 port, u32 size, bool write, u32* value) {
    PortLog* log = static_cast<PortLog*>(context);
    if (!write) *value = log->nextRead++;
    log->accesses.push_back({port, size, write, *value});
    return 0;
}

class EmuStringIoTest : public EmuInsnTest {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        cpu.portAccess = portHook;
        cpu.portContext = &ports;
        setSeg(&cpu.es, 0x40000, 0x4000, false);
    }
    PortLog ports;
};

TEST_F(EmuStringIoTest, RepMovsbWithABudgetOfTenLeavesNinety) {
    for (u32 i = 0; i < 100; ++i) put8(kData + i, static_cast<u8>(i + 1));
    cpu.gpr(kGuestRcx) = 100;
    code({0xF3, 0xA4});
    run(10);
    EXPECT_EQ(reg(kGuestRcx), 90u);
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(reg(kGuestRsi), 10u);
    EXPECT_EQ(reg(kGuestRdi), 10u);
    EXPECT_EQ(get8(0x40000 + 9), 10u);
    EXPECT_EQ(get8(0x40000 + 10), 0u);
    // The next run goes on with the remaining count.
    run(90);
    EXPECT_EQ(reg(kGuestRcx), 0u);
    EXPECT_EQ(ip(), 2u);
    EXPECT_EQ(get8(0x40000 + 99), 100u);
}

TEST_F(EmuStringIoTest, RepWithZeroCountDoesNothing) {
    cpu.gpr(kGuestRcx) = 0;
    put8(kData, 0x55);
    exec({0xF3, 0xA4});
    EXPECT_EQ(ip(), 2u);
    EXPECT_EQ(get8(0x40000), 0u);
    EXPECT_EQ(reg(kGuestRsi), 0u);
}

TEST_F(EmuStringIoTest, RepMovsdCountsThreeSteps) {
    protectedMode();
    setSeg(&cpu.es, 0x40000, 0x20, true);
    cpu.gpr(kGuestRcx) = 3;
    for (u32 i = 0; i < 12; ++i) put8(kData + i, static_cast<u8>(0xA0 + i));
    code({0xF3, 0xA5});
    run(3);
    EXPECT_EQ(cpu.insnCount, 3u);
    EXPECT_EQ(reg(kGuestRcx), 0u);
    EXPECT_EQ(reg(kGuestRsi), 12u);
    EXPECT_EQ(reg(kGuestRdi), 12u);
    EXPECT_EQ(ip(), 2u);
    EXPECT_EQ(get32(0x40000 + 8), 0xABAAA9A8u);
}

TEST_F(EmuStringIoTest, DirectionWrapAndOverrides) {
    // STOSW with DF = 1 stores at ES:DI and moves DI down.
    cpu.eflags |= kFlagDf;
    cpu.gpr(kGuestRax) = 0xBEEF;
    cpu.gpr(kGuestRdi) = 0x10;
    exec({0xAB});
    EXPECT_EQ(get16(0x40010), 0xBEEFu);
    EXPECT_EQ(reg(kGuestRdi), 0x0Eu);
    // MOVSB at SI = 0xFFFF wraps SI, upper half kept; CS: changes the source.
    cpu.eflags &= ~kFlagDf;
    cpu.gpr(kGuestRsi) = 0x1234FFFF;
    cpu.gpr(kGuestRdi) = 0x20;
    put8(kCode + 0xFFFF, 0xC5);
    put8(kData + 0xFFFF, 0xD5);
    cpu.rip() = 0x100;
    exec({0x2E, 0xA4});
    EXPECT_EQ(reg(kGuestRsi), 0x12340000u);
    EXPECT_EQ(get8(0x40020), 0xC5u);
}

TEST_F(EmuStringIoTest, RepeCmpsAndRepneScasStopOnTheComparison) {
    const u8 a[] = {1, 2, 3, 4};
    const u8 b[] = {1, 2, 9, 4};
    sim().writeBytes(kData, a, 4);
    sim().writeBytes(0x40000, b, 4);
    cpu.gpr(kGuestRcx) = 4;
    code({0xF3, 0xA6});
    run(3);
    EXPECT_EQ(reg(kGuestRcx), 1u);
    EXPECT_EQ(cpu.eflags & kFlagZf, 0u);
    EXPECT_EQ(ip(), 2u);
    EXPECT_EQ(cpu.insnCount, 3u);
    // REPNE SCASB finding AL at the first byte: one element.
    cpu.rip() = 0x10;
    cpu.gpr(kGuestRdi) = 0;
    cpu.gpr(kGuestRcx) = 4;
    cpu.gpr(kGuestRax) = 1;
    cpu.insnCount = 0;
    code({0xF2, 0xAE});
    run(1);
    EXPECT_EQ(reg(kGuestRcx), 3u);
    EXPECT_NE(cpu.eflags & kFlagZf, 0u);
    EXPECT_EQ(ip(), 0x12u);
}

TEST_F(EmuStringIoTest, RepInsbReadsThePortOncePerElement) {
    cpu.gpr(kGuestRcx) = 4;
    cpu.gpr(kGuestRdx) = 0x1F0;
    ports.nextRead = 0x61;
    code({0xF3, 0x6C});
    run(10);
    ASSERT_EQ(ports.accesses.size(), 4u);
    for (const auto& a : ports.accesses) {
        EXPECT_EQ(a.port, 0x1F0u);
        EXPECT_EQ(a.size, 1u);
        EXPECT_FALSE(a.write);
    }
    EXPECT_EQ(get32(0x40000), 0x64636261u);
}

TEST_F(EmuStringIoTest, InAndOutThroughThePortHook) {
    cpu.gpr(kGuestRax) = 0x12345678;
    ports.nextRead = 0xAB;
    exec({0xE4, 0x60});  // in al, 0x60
    EXPECT_EQ(reg(kGuestRax), 0x123456ABu);
    cpu.gpr(kGuestRdx) = 0x3F8;
    exec({0xED});  // in ax, dx
    EXPECT_EQ(ports.accesses.back().size, 2u);
    exec({0x66, 0xEF});  // out dx, eax
    ASSERT_EQ(ports.accesses.size(), 3u);
    EXPECT_EQ(ports.accesses[2].port, 0x3F8u);
    EXPECT_EQ(ports.accesses[2].size, 4u);
    EXPECT_TRUE(ports.accesses[2].write);
    // Without a hook a read is all ones.
    cpu.portAccess = nullptr;
    exec({0xED});
    EXPECT_EQ(reg(kGuestRax) & 0xFFFF, 0xFFFFu);
}

TEST_F(EmuStringIoTest, IoAboveIoplNeedsTheBitmap) {
    protectedMode();
    cpu.cs.dpl = 3;
    // A TSS at 0x50000 whose bitmap at +0x68 allows port 0x60 only.
    cpu.tr.base = 0x50000;
    cpu.tr.effLimit = 0x68 + 0x2000;
    put16(0x50000 + 0x66, 0x68);
    for (u32 i = 0; i < 0x2000; i += 4) put32(0x50068 + i, 0xFFFFFFFF);
    put8(0x50068 + 0x60 / 8, 0xFE);
    exec({0xE4, 0x60});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(ports.accesses.size(), 1u);
    exec({0xE4, 0x61});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
    EXPECT_EQ(ports.accesses.size(), 1u);
}

TEST_F(EmuStringIoTest, MovCr0DrivesTheModeEvents) {
    cpu.gpr(kGuestRax) = 0x11;
    code({0x0F, 0x22, 0xC0});  // mov cr0, eax: PE set
    EXPECT_EQ(run(1), static_cast<u32>(kEmuEvPeChanged));
    EXPECT_EQ(cpu.cr0 & 0xFFFFFFFF, 0x11u);
    // PE takes effect at the next CS load: the mode stays.
    EXPECT_EQ(cpu.mode, static_cast<u32>(kEmuModeReal));
    // PG set in protected mode moves to mode 2; every bit reads back.
    protectedMode();
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    code({0x0F, 0x22, 0xC0});
    run(1);
    EXPECT_EQ(cpu.mode, static_cast<u32>(kEmuModePaged));
    // No page tables here: fetch the next instruction untranslated.
    cpu.mode = kEmuModeProtected;
    code({0x0F, 0x20, 0xC3});  // mov ebx, cr0
    run(1);
    EXPECT_EQ(reg(kGuestRbx), 0xFFFFFFFFu);
}

TEST_F(EmuStringIoTest, PrivilegedInstructionsRaiseGpAboveRingZero) {
    protectedMode();
    cpu.cs.dpl = 3;
    const std::vector<u8> cases[] = {
        {0x0F, 0x22, 0xC0}, {0x0F, 0x30}, {0x0F, 0x32}, {0xF4}, {0x0F, 0x06}, {0x0F, 0x01, 0x15, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        raised().clear();
        cpu.rip() = 0x20;
        exec(c);
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, kVectorGp);
        EXPECT_EQ(ip(), 0x20u);
    }
}

TEST_F(EmuStringIoTest, DescriptorTablesAndMsrs) {
    protectedMode();
    put16(kData + 0x80, 0x27);
    put32(kData + 0x82, 0x00123400);
    exec({0x0F, 0x01, 0x15, 0x80, 0, 0, 0});  // lgdt [0x80]
    EXPECT_EQ(cpu.gdtr.limit, 0x27u);
    EXPECT_EQ(cpu.gdtr.base, 0x123400u);
    exec({0x0F, 0x01, 0x05, 0x90, 0, 0, 0});  // sgdt [0x90]
    EXPECT_EQ(get16(kData + 0x90), 0x27u);
    EXPECT_EQ(get32(kData + 0x92), 0x123400u);
    // WRMSR of the TSC takes EAX only; an unknown MSR reads 0.
    cpu.gpr(kGuestRcx) = 0x10;
    cpu.gpr(kGuestRdx) = 5;
    cpu.gpr(kGuestRax) = 0;
    exec({0x0F, 0x30});
    exec({0x0F, 0x31});
    EXPECT_EQ(reg(kGuestRdx), 0u);
    cpu.gpr(kGuestRcx) = 0x3A;
    cpu.gpr(kGuestRax) = 7;
    cpu.gpr(kGuestRdx) = 7;
    exec({0x0F, 0x32});
    EXPECT_EQ(reg(kGuestRax), 0u);
    EXPECT_EQ(reg(kGuestRdx), 0u);
}

}  // namespace
