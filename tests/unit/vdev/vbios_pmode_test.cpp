// The BIOS images' protected-mode side after POST: the IDT in the E000
// segment holds interrupt gates to the IRQ stubs, and an IRQ taken in
// protected mode (as inside a service call's interrupt window) reports its
// vector, counts the BIOS tick and acknowledges the master controller.
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_insn.h"
#include "tests/unit/vdev/vbios_boot_fixture.h"

using namespace vbios_boot;

namespace {

constexpr u32 kIrqVectors[15] = {0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x70,
                                 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77};

struct PicPorts {
    Vbios* vb;
    std::vector<u32> eois;  // values written to port 0x20
};

u32 picPort(void* context, EmuCpu* cpu, u16 p, u32 size, bool write, u32* value) {
    PicPorts* ports = static_cast<PicPorts*>(context);
    if (write && p == 0x20) ports->eois.push_back(*value & 0xFF);
    return emuPort(ports->vb, cpu, p, size, write, value);
}

class VbiosPmodeTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        guestView(&gm);
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
    }
    static void flat(EmuSegCache* s, u64 base, u16 selector) {
        s->base = base;
        s->selector = s->visibleSelector = selector;
        s->defaultBig = 1;
        s->limit = s->effLimit = 0xFFFFFFFF;
    }
    // The CPU as the images' switch leaves it: their GDT and IDT, code
    // selector 0x08 on the F000 segment, flat data, interrupts off.
    void enterProtectedMode() {
        cpu.cr0 |= 1;
        cpu.mode = kEmuModeProtected;
        cpu.gdtr = {0x27, 0xF0260};
        cpu.idtr = {0x3BF, 0xE4010};
        flat(&cpu.cs, 0xF0000, 0x08);
        for (EmuSegCache* s : {&cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) flat(s, 0, 0x10);
        cpu.gpr(kGuestRsp) = 0x7000;
        cpu.eflags = 2;
    }
    // INT vector from F000:9000 in protected mode; false when it did not
    // come back to the next instruction.
    bool raise(u8 vector) {
        const u8 code[4] = {0xCD, vector, 0xEB, 0xFE};  // int vector; jmp $
        put(&gm, 0xF9000, code, sizeof code);
        cpu.rip() = 0x9000;
        EmuEngine engine(&cpu);
        for (u32 n = 0; n < 100000 && cpu.rip() != 0x9002 && cpu.insnFaulted == 0; ++n) execEngineRun(&engine, 1);
        return cpu.rip() == 0x9002 && cpu.gpr(kGuestRsp) == 0x7000;
    }
};

TEST_F(VbiosPmodeTest, PostFillsTheIdtWithGatesToTheIrqStubs) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps).spun);

    u64 idt[120];
    get(&gm, 0xE4010, idt, sizeof idt);
    for (u32 v = 0; v < 120; ++v) {
        SCOPED_TRACE(v);
        u64 want = 0;
        for (u32 i = 0; i < 15; ++i)
            if (kIrqVectors[i] == v) want = (0x1008u + 6u * i) | 0x08ull << 16 | 0x8E00ull << 32;
        EXPECT_EQ(idt[v], want);
    }
}

TEST_F(VbiosPmodeTest, IrqsInProtectedModeCountTicksAndAcknowledge) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps).spun);
    PicPorts ports{&vb, {}};
    cpu.portAccess = picPort;
    cpu.portContext = &ports;
    enterProtectedMode();

    struct Case {
        const char* name;
        u8 vector;
        u32 ticksBefore;
        u8 midnightBefore;
        u32 ticksAfter;
        u8 midnightAfter;
        bool eoi;
    } cases[] = {
        {"timer", 0x08, 100, 0, 101, 0, true},
        {"timer at midnight", 0x08, 0x1800AF, 2, 0, 3, true},
        {"keyboard", 0x09, 100, 0, 100, 0, true},
        {"serial", 0x0B, 100, 0, 100, 0, false},
        {"slave controller", 0x76, 100, 0, 100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(&gm, 0x46C, &c.ticksBefore, 4);
        put(&gm, 0x470, &c.midnightBefore, 1);
        ports.eois.clear();
        cpu.gpr(kGuestRax) = 0x11111111;
        cpu.gpr(kGuestRbx) = 0x22222222;
        ASSERT_TRUE(raise(c.vector)) << std::hex << cpu.cs.selector << ":" << cpu.rip();
        u32 ticks = 0;
        u8 midnight = 0;
        get(&gm, 0x46C, &ticks, 4);
        get(&gm, 0x470, &midnight, 1);
        EXPECT_EQ(ticks, c.ticksAfter);
        EXPECT_EQ(midnight, c.midnightAfter);
        EXPECT_EQ(ports.eois, c.eoi ? std::vector<u32>{0x20} : std::vector<u32>{});
        EXPECT_EQ(cpu.gpr(kGuestRax) & 0xFFFFFFFF, 0x11111111u) << "registers survive the handler";
        EXPECT_EQ(cpu.gpr(kGuestRbx) & 0xFFFFFFFF, 0x22222222u);
        EXPECT_EQ(cpu.cs.selector, 0x08);
    }
}

}  // namespace
