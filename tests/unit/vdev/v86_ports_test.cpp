// The BIOS-call machine's side of a forwarded call, on an emulated CPU in
// real mode: the trap at the top of its stack page, a frame run through a
// firmware handler back onto the trap, the ports it routes to the calling
// guest, and the suspension when the firmware enables interrupts.
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"
#include "vdev/v86_ports.h"

namespace {

constexpr u32 kStackBase = 0x86000;  // top 0x86FFF

class FakeV86Host : public V86PortsHost {
public:
    bool callerPortAccess(IoAccess* a) override {
        caller.push_back(a->port);
        return irqAfter;
    }
    void realPortAccess(IoAccess* a) override { real.push_back(a->port); }
    bool biosPresent() override { return bios; }
    void resumeCaller(const VbiosMessage* reply) override { replies.push_back(*reply); }
    std::vector<u32> caller, real;
    std::vector<VbiosMessage> replies;
    bool irqAfter = false;
    bool bios = true;
};

class V86PortsTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        emuCpuReset(&cpu);
        for (EmuSegCache* s : {&cpu.cs, &cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
            s->selector = s->visibleSelector = 0;
            s->base = 0;
            s->limit = s->effLimit = 0xFFFF;
        }
        cpu.eflags = 2;
        // The firmware's INT 10h at 1000:0000: mov ax,0x1234; mov bx,es; iret.
        const u8 handler[] = {0xB8, 0x34, 0x12, 0x8C, 0xC3, 0xCF};
        sim().writeBytes(0x10000, handler, sizeof handler);
        put32(0x10 * 4, 0x10000000);
        // INT 16h at 1000:0100: sti; jmp $.
        const u8 sti[] = {0xFB, 0xEB, 0xFE};
        sim().writeBytes(0x10100, sti, sizeof sti);
        put32(0x16 * 4, 0x10000100);
        // INT 17h at 1000:0200: sti; nop; mov ax,0x5555; iret.
        const u8 outer[] = {0xFB, 0x90, 0xB8, 0x55, 0x55, 0xCF};
        sim().writeBytes(0x10200, outer, sizeof outer);
        put32(0x17 * 4, 0x10000200);
        // IRQ 0 (vector 8) at 1000:0300: mov ax,0x1111; mov bx,0x2222; iret.
        const u8 timer[] = {0xB8, 0x11, 0x11, 0xBB, 0x22, 0x22, 0xCF};
        sim().writeBytes(0x10300, timer, sizeof timer);
        put32(0x08 * 4, 0x10000300);
    }
    // Runs the machine until it sits on the trap (true) or the budget ends.
    bool runToTrap(V86Ports* v, u32 budget = 1000) {
        EmuEngine engine(&cpu);
        for (u32 i = 0; i < budget; ++i) {
            if (v->checkReturnTrap()) return true;
            execEngineRun(&engine, 1);
        }
        return false;
    }
};

TEST_F(V86PortsTest, FrameRunsOntoTheTrapAndReturnsItsRegisters) {
    FakeV86Host host;
    V86Ports v(&host, nullptr, kStackBase);
    v.start(&cpu);
    VbiosRegFrame f{};
    f.vector = 0x10;
    f.eax = 0x4F00;
    f.es = 0x2345;
    f.flags = 0xFEFF;  // all but TF
    VbiosMessage m{};
    m.kind = kVbiosMsgFrame;
    m.frame = &f;
    v.onMessage(1, &m);
    // The first trap: linear 0x86FFB, CS = SS = 0x8000, IP = SP = 0x6FFB
    // before the interrupt's three words.
    EXPECT_EQ(get32(0x86FFB), 0xCCCC0B0Fu);
    EXPECT_EQ(cpu.ss.selector, 0x8000u);
    EXPECT_EQ(cpu.gpr(kGuestRsp) & 0xFFFF, 0x6FFBu - 6);
    EXPECT_EQ(cpu.cs.selector, 0x1000u);
    EXPECT_EQ(m.running, 1u);
    EXPECT_EQ(v.levelState(), kV86CallRunning);
    ASSERT_TRUE(runToTrap(&v));
    EXPECT_EQ(cpu.cs.selector, 0x8000u);
    EXPECT_EQ(cpu.rip(), 0x6FFBu);
    EXPECT_EQ(m.kind, kVbiosMsgDone);
    EXPECT_EQ(m.running, 0u);
    EXPECT_EQ(f.eax & 0xFFFF, 0x1234u);
    EXPECT_EQ(f.ebx & 0xFFFF, 0x2345u);
    // The frame's FLAGS reached the firmware masked (bits 3, 5 and 15 clear,
    // bit 1 set) and come back as the handler's IRET left them: CF still set.
    EXPECT_EQ(f.flags & 0x802A, 0x0002u);
    EXPECT_EQ(f.flags & 1u, 1u);
    EXPECT_EQ(v.levelState(), kV86Idle);
    // A second hit of the trap with no call running is a stray one.
    EXPECT_TRUE(v.checkReturnTrap());
    EXPECT_EQ(m.kind, kVbiosMsgStray);
}

TEST_F(V86PortsTest, WithoutAPcBiosTheFrameComesBackAllOnes) {
    FakeV86Host host;
    host.bios = false;
    V86Ports v(&host, nullptr, kStackBase);
    v.start(&cpu);
    VbiosRegFrame f{};
    f.vector = 0x10;
    VbiosMessage m{};
    m.kind = kVbiosMsgFrame;
    m.frame = &f;
    v.onMessage(1, &m);
    EXPECT_EQ(f.eax, 0xFFFFFFFFu);
    EXPECT_EQ(f.flags, 0xFFFF);
    EXPECT_EQ(m.running, 0u);
}

TEST_F(V86PortsTest, PortsOfTheInterruptDevicesGoToTheCaller) {
    FakeV86Host host;
    V86Ports v(&host, nullptr, kStackBase);
    struct {
        u32 port;
        bool toCaller;
    } cases[] = {{0x21, true},  {0xA0, true},   {0x43, true},  {0x61, true}, {0x71, true},
                 {0xCFC, true}, {0x3F8, false}, {0x80, false}, {0x92, false}};
    for (const auto& c : cases) {
        IoAccess a{c.port, 0, 1, 0, nullptr, nullptr};
        host.caller.clear();
        host.real.clear();
        v.portAccess(&a);
        EXPECT_EQ(host.caller.size(), c.toCaller ? 1u : 0u) << std::hex << c.port;
        EXPECT_EQ(host.real.size(), c.toCaller ? 0u : 1u) << std::hex << c.port;
    }
}

TEST_F(V86PortsTest, StiWithAGuestInterruptPendingSuspendsTheCall) {
    FakeV86Host host;
    V86Ports v(&host, nullptr, kStackBase);
    v.start(&cpu);
    VbiosRegFrame f{};
    f.vector = 0x16;
    VbiosMessage m{};
    m.kind = kVbiosMsgFrame;
    m.frame = &f;
    m.guestIrqPending = 1;
    v.onMessage(1, &m);
    EmuEngine engine(&cpu);
    execEngineRun(&engine, 1);  // the firmware's STI
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].kind, kVbiosMsgAttention);
    EXPECT_EQ(host.replies[0].interruptFlag, 1u);
    EXPECT_EQ(m.interruptFlag, 1u);
    EXPECT_EQ(m.running, 1u) << "the call is suspended, not done";
}

TEST_F(V86PortsTest, CompletedCallsCloseTheirLevelAndLeaveTheStackWhereItStarted) {
    FakeV86Host host;
    V86Ports v(&host, nullptr, kStackBase);
    v.start(&cpu);
    for (u32 i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        VbiosRegFrame f{};
        f.vector = 0x10;
        f.es = static_cast<u16>(i);
        VbiosMessage m{};
        m.kind = kVbiosMsgFrame;
        m.frame = &f;
        m.isNew = 1;
        v.onMessage(1, &m);
        EXPECT_EQ(v.levelCount(), 1u);
        ASSERT_TRUE(runToTrap(&v));
        EXPECT_EQ(m.kind, kVbiosMsgDone);
        EXPECT_EQ(f.ebx & 0xFFFF, i);
        EXPECT_EQ(v.levelCount(), 0u);
        // Every call returns onto the trap at the top of the page.
        EXPECT_EQ(cpu.ss.selector, 0x8000u);
        EXPECT_EQ(cpu.cs.selector, 0x8000u);
        EXPECT_EQ(cpu.gpr(kGuestRsp) & 0xFFFF, 0x6FFBu);
        EXPECT_EQ(cpu.rip(), 0x6FFBu);
    }
}

TEST_F(V86PortsTest, NestedVectorGetsItsOwnLevelAndReturnsToTheInterruptedCall) {
    FakeV86Host host;
    V86Ports v(&host, nullptr, kStackBase);
    v.start(&cpu);
    VbiosRegFrame f{};
    f.vector = 0x17;
    f.eax = 0x1700;
    f.ebx = 0x3333;
    VbiosMessage m{};
    m.kind = kVbiosMsgFrame;
    m.frame = &f;
    m.isNew = 1;
    m.guestIrqPending = 1;
    v.onMessage(1, &m);
    EmuEngine engine(&cpu);
    execEngineRun(&engine, 1);  // the firmware's STI suspends the call
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(v.levelCount(), 1u);

    // The guest's timer interrupt comes back as a hardware vector.
    m.kind = kVbiosMsgVector;
    m.vector = 8;
    m.isNew = 1;
    m.guestIrqPending = 0;
    v.onMessage(1, &m);
    EXPECT_EQ(v.levelCount(), 2u);
    EXPECT_EQ(v.levelState(), kV86VectorDelivered);
    EXPECT_EQ(cpu.cs.selector, 0x1000u);
    EXPECT_EQ(cpu.rip(), 0x300u);
    ASSERT_TRUE(runToTrap(&v));
    EXPECT_EQ(m.kind, kVbiosMsgStray);
    EXPECT_EQ(v.levelCount(), 1u);
    EXPECT_EQ(v.levelState(), kV86CallRunning);

    // The guest resumes the outer call: the interrupted handler's registers
    // are back, after its STI.
    m.kind = kVbiosMsgIdle;
    m.isNew = 0;
    m.interruptFlag = 1;
    m.guestIrqPending = 1;
    v.onMessage(1, &m);
    EXPECT_EQ(cpu.cs.selector, 0x1000u);
    EXPECT_EQ(cpu.rip(), 0x201u);
    EXPECT_EQ(cpu.gpr(kGuestRax) & 0xFFFF, 0x1700u);
    EXPECT_EQ(cpu.gpr(kGuestRbx) & 0xFFFF, 0x3333u);
    EXPECT_EQ(host.replies.size(), 1u) << "no attention for the restored IF";
    // It ends on the first trap.
    ASSERT_TRUE(runToTrap(&v));
    EXPECT_EQ(m.kind, kVbiosMsgDone);
    EXPECT_EQ(f.eax & 0xFFFF, 0x5555u);
    EXPECT_EQ(f.ebx & 0xFFFF, 0x3333u) << "the nested handler's BX stays out of the outer result";
    EXPECT_EQ(v.levelCount(), 0u);
    EXPECT_EQ(cpu.ss.selector, 0x8000u);
    EXPECT_EQ(cpu.gpr(kGuestRsp) & 0xFFFF, 0x6FFBu);
}

}  // namespace
