// The BIOS images' protected-mode side after POST: the IDT in the E000
// segment holds interrupt gates to the IRQ stubs, and an IRQ taken in
// protected mode (as inside a service call's interrupt window) reports its
// vector, counts the BIOS tick and acknowledges the master controller. A
// call from real mode runs its handler in protected mode and comes back in
// real mode with the caller's registers and the answer's flags.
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

// What the ports saw while one call from real mode ran.
struct CallTrace {
    Vbios* vb = nullptr;
    const GuestMemory* gm = nullptr;
    struct Request {
        bool protectedMode;
        u32 address, function, tag;
    };
    std::vector<Request> requests;
    u32 cmosInProtectedMode = 0, cmosInRealMode = 0;
    std::vector<u32> eois;  // values written to port 0x20
    u8 cmos[128] = {};
    u8 cmosIndex = 0;
};

u32 tracePort(void* context, EmuCpu* cpu, u16 p, u32 size, bool write, u32* value) {
    CallTrace* t = static_cast<CallTrace*>(context);
    const bool pe = (cpu->cr0 & 1) != 0;
    if (p == 0x70 || p == 0x71) {
        ++(pe ? t->cmosInProtectedMode : t->cmosInRealMode);
        if (p == 0x70 && write) t->cmosIndex = static_cast<u8>(*value & 0x7F);
        if (p == 0x71 && !write) *value = t->cmos[t->cmosIndex];
        return 0;
    }
    if (p == 0x20 && write) t->eois.push_back(*value & 0xFF);
    if (p == kVbiosPort && write) {
        u32 block[3] = {};
        get(t->gm, *value, block, sizeof block);
        t->requests.push_back({pe, *value, block[1], block[2]});
    }
    return emuPort(t->vb, cpu, p, size, write, value);
}

void realSegment(EmuSegCache* s, u16 selector) {
    s->selector = s->visibleSelector = selector;
    s->base = static_cast<u64>(selector) * 16;
    s->limit = s->effLimit = 0xFFFF;
    s->defaultBig = 0;
}

class VbiosPmodeEntryTest : public VbiosPmodeTest {
protected:
    struct Regs {
        u32 eax, ebx, ecx, edx, esi, edi, ebp;
        u16 ds, es;
        u16 flags;
    };
    // INT vector from 0000:0600 in real mode with the stack at 0000:7000;
    // false when it did not come back to the next instruction.
    bool callFromRealMode(u8 vector, const Regs& in) {
        const u8 code[4] = {0xCD, vector, 0xEB, 0xFE};  // int vector; jmp $
        put(&gm, 0x600, code, sizeof code);
        realSegment(&cpu.cs, 0);
        realSegment(&cpu.ss, 0);
        realSegment(&cpu.fs, 0);
        realSegment(&cpu.gs, 0);
        realSegment(&cpu.ds, in.ds);
        realSegment(&cpu.es, in.es);
        cpu.rip() = 0x600;
        cpu.gpr(kGuestRsp) = 0x7000;
        cpu.gpr(kGuestRax) = in.eax;
        cpu.gpr(kGuestRbx) = in.ebx;
        cpu.gpr(kGuestRcx) = in.ecx;
        cpu.gpr(kGuestRdx) = in.edx;
        cpu.gpr(kGuestRsi) = in.esi;
        cpu.gpr(kGuestRdi) = in.edi;
        cpu.gpr(kGuestRbp) = in.ebp;
        cpu.eflags = in.flags;
        ranProtected = false;
        EmuEngine engine(&cpu);
        for (u32 n = 0; n < 2000000 && !(cpu.cs.base == 0 && cpu.rip() == 0x602) && cpu.insnFaulted == 0; ++n) {
            execEngineRun(&engine, 1);
            if ((cpu.cr0 & 1) != 0 && cpu.cs.selector == 0x08) ranProtected = true;
        }
        return cpu.cs.base == 0 && cpu.rip() == 0x602;
    }
    u32 reg(u32 index) { return static_cast<u32>(cpu.gpr(index)); }
    bool ranProtected = false;
};

TEST_F(VbiosPmodeEntryTest, HandlersRunInProtectedModeAndReturnToTheRealModeCaller) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps).spun);
    CallTrace trace;
    trace.vb = &vb;
    trace.gm = &gm;
    trace.cmos[0] = 0x56;
    trace.cmos[2] = 0x34;
    trace.cmos[4] = 0x12;
    trace.cmos[0x0A] = 0x26;
    trace.cmos[0x0B] = 0x03;
    cpu.portAccess = tracePort;
    cpu.portContext = &trace;
    // A 16-byte address packet at 0800:0010: 2 sectors from LBA 63 to 2000:0000.
    const u8 packet[16] = {0x10, 0, 2, 0, 0, 0, 0x00, 0x20, 63, 0, 0, 0, 0, 0, 0, 0};
    put(&gm, 0x8010, packet, sizeof packet);
    const u32 ticks = 0x00123456;
    put(&gm, 0x46C, &ticks, 4);

    constexpr u16 kCf = 1, kIf = 0x200;
    constexpr u32 kKeep = 0xFFFFFFFF;  // the register comes back as it went in
    // clang-format off
    struct Case {
        const char* name;
        u8 vector;
        Regs in;
        bool serviceCall;  // one function-2 request through the 32-bit path
        u32 ax, bx, cx, dx;
        bool cf;
        u8 midnight;  // the midnight byte after the call (1 before it)
    } cases[] = {
        {"INT 13h AH=02h", 0x13, {0xA5A50202, 0x55660000, 0x11220002, 0x33440080, 0x1111, 0x2222, 0x3333, 0, 0x1000,
                                  2 | kCf | kIf},
         true, 0x0002, kKeep, kKeep, kKeep, false, 1},
        {"INT 13h AH=02h, another drive", 0x13, {0x0201, 0x0000, 0x0002, 0x0081, 0x1111, 0x2222, 0x3333, 0, 0x1000, 2},
         true, 0xAA01, kKeep, kKeep, kKeep, true, 1},
        {"INT 13h AH=08h", 0x13, {0x0800, 0x12345678, 0, 0x0080, 0x1111, 0x2222, 0x3333, 0, 0, 2 | kIf},
         true, 0x0000, 0x12340000, 0xFFFF, 0x0F01, false, 1},
        {"INT 13h AH=42h", 0x13, {0x4200, 0x9999, 0x8888, 0x0080, 0x0010, 0x2222, 0x3333, 0x0800, 0, 2 | kCf},
         true, 0x0000, kKeep, kKeep, kKeep, false, 1},
        {"INT 16h AH=00h", 0x16, {0x0000, 0x4444, 0x5555, 0x6666, 0x1111, 0x2222, 0x3333, 0, 0, 2},
         true, 0x0000, kKeep, 0x0000, kKeep, true, 1},
        {"INT 16h AH=01h", 0x16, {0x0100, 0x4444, 0x5555, 0x6666, 0x1111, 0x2222, 0x3333, 0, 0, 2 | kIf},
         true, 0x0000, kKeep, 0x0000, kKeep, true, 1},
        {"INT 1Ah AH=00h", 0x1A, {0x0000, 0x4444, 0xABCD5555, 0xABCD6666, 0x1111, 0x2222, 0x3333, 0, 0, 2 | kCf},
         false, 0x0001, kKeep, 0xABCD0012, 0xABCD3456, false, 0},
        {"INT 1Ah AH=02h", 0x1A, {0x0200, 0x4444, 0x5555, 0x6666, 0x1111, 0x2222, 0x3333, 0, 0, 2 | kCf | kIf},
         false, 0x0200, kKeep, 0x1234, 0x5601, false, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u8 midnight = 1;
        put(&gm, 0x470, &midnight, 1);
        trace.requests.clear();
        trace.cmosInProtectedMode = trace.cmosInRealMode = 0;
        host.calls.clear();
        ASSERT_TRUE(callFromRealMode(c.vector, c.in)) << std::hex << cpu.cs.selector << ":" << cpu.rip();
        EXPECT_TRUE(ranProtected) << "the handler ran in the image's 32-bit code";
        // Back in real mode on the caller's stack and the real-mode IDT.
        EXPECT_EQ(cpu.cr0 & 1, 0u);
        EXPECT_EQ(cpu.cs.selector, 0);
        EXPECT_EQ(cpu.idtr.base, 0u);
        EXPECT_EQ(cpu.idtr.limit, 0x3FFu);
        EXPECT_EQ(reg(kGuestRsp), 0x7000u);
        EXPECT_EQ(cpu.ss.selector, 0);
        EXPECT_EQ(cpu.ds.selector, c.in.ds);
        EXPECT_EQ(cpu.es.selector, c.in.es);
        EXPECT_EQ(cpu.ds.base, static_cast<u64>(c.in.ds) * 16) << "a real-mode segment again";
        EXPECT_EQ(cpu.ds.limit, 0xFFFFu);
        if (c.serviceCall) {
            ASSERT_EQ(trace.requests.size(), 1u);
            const CallTrace::Request& r = trace.requests[0];
            EXPECT_TRUE(r.protectedMode);
            EXPECT_EQ(r.tag, kVbiosTag32);
            EXPECT_EQ(r.function, 2u);
            EXPECT_LT(r.address, 0x7000u) << "the block sits on the caller's stack, by its linear address";
            EXPECT_GT(r.address, 0x6000u);
        } else {
            EXPECT_TRUE(trace.requests.empty());
        }
        EXPECT_EQ(trace.cmosInRealMode, 0u);
        EXPECT_EQ(reg(kGuestRax) & 0xFFFF, c.ax);
        EXPECT_EQ(reg(kGuestRbx), c.bx == kKeep ? c.in.ebx : c.bx);
        EXPECT_EQ(reg(kGuestRcx) & (c.cx == kKeep || c.cx > 0xFFFF ? 0xFFFFFFFF : 0xFFFF),
                  c.cx == kKeep ? c.in.ecx : c.cx);
        EXPECT_EQ(reg(kGuestRdx) & (c.dx == kKeep || c.dx > 0xFFFF ? 0xFFFFFFFF : 0xFFFF),
                  c.dx == kKeep ? c.in.edx : c.dx);
        EXPECT_EQ(reg(kGuestRsi), c.in.esi);
        EXPECT_EQ(reg(kGuestRdi), c.in.edi);
        EXPECT_EQ(reg(kGuestRbp), c.in.ebp);
        EXPECT_EQ((cpu.eflags & kCf) != 0, c.cf) << "the answer's CF in the caller's FLAGS";
        EXPECT_EQ(cpu.eflags & kIf, c.in.flags & kIf);
        u8 midnightAfter = 0;
        get(&gm, 0x470, &midnightAfter, 1);
        EXPECT_EQ(midnightAfter, c.midnight);
    }
}

// The disk calls behind the cases: what reached the drive and the data the
// reads left in the caller's buffers.
TEST_F(VbiosPmodeEntryTest, DiskCallsFromRealModeReachTheDriveThroughProtectedMode) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps).spun);
    CallTrace trace;
    trace.vb = &vb;
    trace.gm = &gm;
    cpu.portAccess = tracePort;
    cpu.portContext = &trace;

    // CHS read of 2 sectors from 0/0/2 (LBA 1) to 1000:0000.
    host.calls.clear();
    ASSERT_TRUE(callFromRealMode(0x13, {0x0202, 0, 0x0002, 0x0080, 0, 0, 0, 0, 0x1000, 2}));
    EXPECT_EQ(host.calls, (std::vector<DiskCall>{{0x02, 2, 1, 0x1000, 0}}));
    u8 data[1024];
    get(&gm, 0x10000, data, sizeof data);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1023], 2);

    // An address packet of 10 sectors from LBA 3 to 2000:0010 goes as 8 and
    // 2, the second buffer 4096 bytes on; the packet is as it was after it.
    const u8 packet[16] = {0x10, 0, 10, 0, 0x10, 0, 0x00, 0x20, 3, 0, 0, 0, 0, 0, 0, 0};
    put(&gm, 0x8010, packet, sizeof packet);
    host.calls.clear();
    ASSERT_TRUE(callFromRealMode(0x13, {0x4200, 0, 0, 0x0080, 0x0010, 0, 0, 0x0800, 0, 2}));
    EXPECT_EQ(host.calls, (std::vector<DiskCall>{{0x42, 8, 3, 0x2001, 0}, {0x42, 2, 11, 0x2101, 0}}));
    EXPECT_EQ(cpu.eflags & 1, 0u);
    u8 after[16];
    get(&gm, 0x8010, after, sizeof after);
    EXPECT_EQ(std::vector<u8>(after, after + 16), std::vector<u8>(packet, packet + 16));
    get(&gm, 0x20010 + 9 * 512, data, 1);
    EXPECT_EQ(data[0], 12) << "sector 12 landed 9 sectors into the buffer";
}

// The timer from real mode: the tick counts, the controller gets its EOI,
// and INT 1Ch runs after the frame is gone, with the caller's registers.
TEST_F(VbiosPmodeEntryTest, TimerFromRealModeChainsToInt1CWithTheCallersRegisters) {
    loadImages(&gm);
    BootHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    u32 steps = 0;
    ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps).spun);
    CallTrace trace;
    trace.vb = &vb;
    trace.gm = &gm;
    cpu.portAccess = tracePort;
    cpu.portContext = &trace;
    // INT 1Ch at 0000:0700: mov [0x722],ax; mov [0x724],bx; inc byte [0x720]; iret
    const u8 hook[] = {0xA3, 0x22, 0x07, 0x89, 0x1E, 0x24, 0x07, 0xFE, 0x06, 0x20, 0x07, 0xCF};
    put(&gm, 0x700, hook, sizeof hook);
    const u32 vector1c = 0x00000700;
    put(&gm, 0x1C * 4, &vector1c, 4);
    const u8 zero[6] = {};
    put(&gm, 0x720, zero, sizeof zero);
    const u32 ticks = 41;
    put(&gm, 0x46C, &ticks, 4);

    ASSERT_TRUE(callFromRealMode(0x08, {0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x1111, 0x2222, 0x3333, 0, 0, 2 | 1}));
    EXPECT_TRUE(ranProtected);
    u32 ticksAfter = 0;
    get(&gm, 0x46C, &ticksAfter, 4);
    EXPECT_EQ(ticksAfter, 42u);
    EXPECT_EQ(trace.eois, std::vector<u32>{0x20});
    ASSERT_EQ(trace.requests.size(), 1u);
    EXPECT_EQ(trace.requests[0].function, 6u) << "the hardware vector goes to the hypervisor";
    EXPECT_TRUE(trace.requests[0].protectedMode);
    u8 seen[6];
    get(&gm, 0x720, seen, sizeof seen);
    EXPECT_EQ(seen[0], 1) << "INT 1Ch ran once";
    EXPECT_EQ(seen[2] | seen[3] << 8, 0x1234);
    EXPECT_EQ(seen[4] | seen[5] << 8, 0x5678);
    EXPECT_EQ(reg(kGuestRax), 0x1234u);
    EXPECT_EQ(reg(kGuestRcx), 0x9ABCu);
    EXPECT_EQ(reg(kGuestRsp), 0x7000u);
    EXPECT_EQ(cpu.eflags & 1, 1u) << "the interrupted FLAGS come back";
    EXPECT_EQ(cpu.cr0 & 1, 0u);
}

}  // namespace
