// The BIOS images' INT 1Ah time and date services after the boot, through a
// VM's virtual RTC in front of the simulated CMOS: reads answer what the RTC
// shows, sets write its registers, and a set on an RTC that is not ready
// starts it first and takes the BIOS tick count from its time. The images'
// waits (the RTC's ready poll, INT 17h's strobe) run by the TSC.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cpu/irq_owners.h"
#include "emu/emu_insn.h"
#include "platform/cmos.h"
#include "resources/io_ranges.h"
#include "tests/unit/vdev/vbios_boot_fixture.h"
#include "vdev/legacy_ports.h"

using namespace vbios_boot;

namespace {

constexpr u8 kOsKey = 2;
// The TSC moves 1000 ticks (0.5 us at the host's 2 GHz) on every read, so
// that the images' waits of milliseconds take few emulated instructions.
constexpr u64 kTscStep = 1000;
constexpr u64 kTicksPerUs = 2000;  // BootHost's 2 GHz
constexpr u32 kTicksBefore = 0x00ABCDEF;

struct RtcPorts {
    Vbios* vb;
    VmIoBus* bus;
};

// The printer's ports at 0x378: control writes with the TSC at each, the
// status port answering 0x90; the service port as for the RTC.
struct PrinterPorts {
    struct Write {
        u8 value;
        u64 tsc;
    };
    Vbios* vb;
    std::vector<Write> writes;
};
constexpr u16 kLpt = 0x378;

u32 printerPort(void* context, EmuCpu*, u16 p, u32 size, bool write, u32* value) {
    PrinterPorts* ports = static_cast<PrinterPorts*>(context);
    IoAccess a{p, write ? *value : 0, static_cast<u16>(size), static_cast<u8>(write ? 0 : 1), nullptr, nullptr};
    if (p >= kVbiosPort && p <= kVbiosPortLast) ports->vb->portAccess(&a);
    else if (p == kLpt + 2 && write) ports->writes.push_back({static_cast<u8>(*value), sim().tsc});
    else a.value = p == kLpt + 1 ? 0x90 : p == kLpt + 2 ? 0x0C : otherPortRead(p);
    if (!write) *value = a.value;
    return 0;
}

u32 rtcPort(void* context, EmuCpu*, u16 p, u32 size, bool write, u32* value) {
    RtcPorts* ports = static_cast<RtcPorts*>(context);
    IoAccess a{p, write ? *value : 0, static_cast<u16>(size), static_cast<u8>(write ? 0 : 1), nullptr, nullptr};
    if (p >= kVbiosPort && p <= kVbiosPortLast) ports->vb->portAccess(&a);
    else if (p == kVrtcIndexPort || p == kVrtcDataPort) vioDispatch(ports->bus, &a);
    else a.value = otherPortRead(p);
    if (!write) *value = a.value;
    return 0;
}

class VbiosRtcTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        guestView(&gm);
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
        ioRangeReset();
        cmosReset();
        irqSetCount(24);
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
        ASSERT_EQ(irqSetOwner(8, kOsKey), 0u);
        sim().onPortWrite(0x70, [this](u16, u8, u32 v) { cmosIndex = static_cast<u8>(v & 0x7F); });
        sim().onPortRead(0x71, [this](u16, u8) -> u32 { return cmos[cmosIndex]; });
        sim().onPortWrite(0x71, [this](u16, u8, u32 v) {
            cmos[cmosIndex] = static_cast<u8>(v);
            // The divider written to status A ends the update in progress.
            if (cmosIndex == 0x0A) cmos[0x0A] = static_cast<u8>(v & 0x7F);
        });
        vioBusInitFor(&bus, nullptr, kOsKey, false, nullptr);
        vrtcInit(&rtc, &bus, kOsKey, VdevIrqSink{});
        ASSERT_EQ(rtc.allowed, 1);
        sim().tscStep = kTscStep;
    }
    void TearDown() override {
        vb.reset();
        host.reset();
        ioRangeReset();
        irqOwnersReset();
        EmuGuestTest::TearDown();
    }
    // The images loaded, the BIOS started and its start-up run to its wait.
    void startBios() {
        loadImages(&gm);
        host = std::make_unique<BootHost>(&gm);
        vb = std::make_unique<Vbios>(host.get(), nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(vb->start(), 0u);
        u32 steps = 0;
        ASSERT_TRUE(runEmulator(&cpu, vb.get(), host.get(), &steps).spun);
    }
    std::unique_ptr<BootHost> host;
    std::unique_ptr<Vbios> vb;
    // INT 1Ah from 0000:0600 with AH, CX, DX; false when it did not return.
    bool int1a(u8 ah, u16 cx, u16 dx) { return interrupt(0x1A, ah, cx, dx); }
    bool interrupt(u8 vector, u8 ah, u16 cx, u16 dx) {
        const u8 code[4] = {0xCD, vector, 0xEB, 0xFE};  // int vector; jmp $
        put(&gm, 0x600, code, sizeof code);
        cpu.cs.selector = cpu.cs.visibleSelector = 0;
        cpu.cs.base = 0;
        for (EmuSegCache* sg : {&cpu.ds, &cpu.es, &cpu.ss}) {
            sg->selector = sg->visibleSelector = 0;
            sg->base = 0;
        }
        cpu.rip() = 0x600;
        cpu.gpr(kGuestRsp) = 0x7000;
        cpu.gpr(kGuestRax) = static_cast<u64>(ah) << 8;
        cpu.gpr(kGuestRcx) = cx;
        cpu.gpr(kGuestRdx) = dx;
        cpu.eflags = 2;
        EmuEngine engine(&cpu);
        for (u32 n = 0; n < 2000000 && !(cpu.cs.base == 0 && cpu.rip() == 0x602); ++n) execEngineRun(&engine, 1);
        return cpu.cs.base == 0 && cpu.rip() == 0x602;
    }
    u32 ticks() {
        u32 t = 0;
        get(&gm, 0x46C, &t, 4);
        return t;
    }
    u8 midnight() {
        u8 m = 0;
        get(&gm, 0x470, &m, 1);
        return m;
    }

    VmIoBus bus;
    Vrtc rtc;
    u8 cmos[128] = {};
    u8 cmosIndex = 0;
};

// ticks = seconds since midnight * 1193180 / 65536
constexpr u32 ticksOf(u32 h, u32 m, u32 s) {
    return static_cast<u32>(static_cast<u64>(h * 3600 + m * 60 + s) * 0x1234DC >> 16);
}

TEST_F(VbiosRtcTest, SetCallsStartAnIdleRtcAndWriteItsRegisters) {
    ASSERT_NO_FATAL_FAILURE(startBios());
    RtcPorts ports{vb.get(), &bus};
    cpu.portAccess = rtcPort;
    cpu.portContext = &ports;

    struct Case {
        const char* name;
        u8 statusA, statusB;
        u8 hours, minutes, seconds;  // what the RTC shows, in its own format
        u8 ah;
        u16 cx, dx;
        bool started;  // status A = 0x26 and the tick count from the time
        u32 startedTicks;
    } cases[] = {
        {"set time, RTC updating, BCD", 0x80, 0x02, 0x10, 0x20, 0x30, 3, 0x1234, 0x5601, true, ticksOf(10, 20, 30)},
        {"set time, RTC updating, binary", 0x80, 0x06, 23, 59, 59, 3, 0x1234, 0x5600, true, ticksOf(23, 59, 59)},
        {"set date, RTC updating, BCD", 0x80, 0x82, 0x00, 0x00, 0x01, 5, 0x2026, 0x1227, true, ticksOf(0, 0, 1)},
        {"set time, RTC ready", 0x25, 0x02, 0x10, 0x20, 0x30, 3, 0x0102, 0x0300, false, 0},
        {"set date, RTC ready", 0x25, 0x82, 0x10, 0x20, 0x30, 5, 0x1999, 0x0101, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = 0; i < 128; ++i) cmos[i] = 0;
        cmos[0x0A] = c.statusA;
        cmos[0x0B] = c.statusB;
        cmos[4] = c.hours;
        cmos[2] = c.minutes;
        cmos[0] = c.seconds;
        cmos[0x0C] = 0xF0;
        const u32 before = kTicksBefore;
        put(&gm, 0x46C, &before, 4);
        const u8 late = 1;
        put(&gm, 0x470, &late, 1);

        ASSERT_TRUE(int1a(c.ah, c.cx, c.dx));
        EXPECT_EQ(cpu.eflags & 1, 0u);
        EXPECT_EQ(cmos[0x0A], c.started ? 0x26 : c.statusA);
        EXPECT_EQ(ticks(), c.started ? c.startedTicks : kTicksBefore);
        EXPECT_EQ(midnight(), c.started ? 0 : 1);
        if (c.ah == 3) {
            EXPECT_EQ(cmos[0], c.dx >> 8);
            EXPECT_EQ(cmos[2], c.cx & 0xFF);
            EXPECT_EQ(cmos[4], c.cx >> 8);
            EXPECT_EQ(cmos[0x0B], c.statusB | (c.dx & 1)) << "daylight saving ORed in";
        } else {
            EXPECT_EQ(cmos[9], c.cx & 0xFF);
            EXPECT_EQ(cmos[8], c.dx >> 8);
            EXPECT_EQ(cmos[7], c.dx & 0xFF);
            EXPECT_EQ(cmos[0x0B], c.statusB & 0x7F) << "the update cycle runs again";
            // The century lives in the VM's own CMOS copy: the read gives it back.
            ASSERT_TRUE(int1a(4, 0, 0));
            EXPECT_EQ(cpu.gpr(kGuestRcx) & 0xFFFF, c.cx);
            EXPECT_EQ(cpu.gpr(kGuestRdx) & 0xFFFF, c.dx);
        }
    }
}

TEST_F(VbiosRtcTest, ReadCallsAnswerTheRtcOrFailWhileItUpdates) {
    ASSERT_NO_FATAL_FAILURE(startBios());
    RtcPorts ports{vb.get(), &bus};
    cpu.portAccess = rtcPort;
    cpu.portContext = &ports;

    cmos[0] = 0x56;
    cmos[2] = 0x34;
    cmos[4] = 0x12;
    cmos[7] = 0x27;
    cmos[8] = 0x12;
    cmos[9] = 0x26;
    cmos[0x32] = 0x20;
    cmos[0x0B] = 0x03;
    struct Case {
        const char* name;
        u8 statusA;
        u8 ah;
        bool cf;
        u16 cx, dx;
    } cases[] = {
        {"time", 0x26, 2, false, 0x1234, 0x5601},
        {"date", 0x26, 4, false, 0x2026, 0x1227},
        {"time while updating", 0xA6, 2, true, 0, 0},
        {"date while updating", 0xA6, 4, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmos[0x0A] = c.statusA;
        ASSERT_TRUE(int1a(c.ah, 0, 0));
        EXPECT_EQ((cpu.eflags & 1) != 0, c.cf);
        if (c.cf) continue;
        EXPECT_EQ(cpu.gpr(kGuestRcx) & 0xFFFF, c.cx);
        EXPECT_EQ(cpu.gpr(kGuestRdx) & 0xFFFF, c.dx);
    }
}

TEST_F(VbiosRtcTest, AnRtcThatStaysBusyIsPolledForFifteenMillisecondsByTheTsc) {
    ASSERT_NO_FATAL_FAILURE(startBios());
    RtcPorts ports{vb.get(), &bus};
    cpu.portAccess = rtcPort;
    cpu.portContext = &ports;

    // Status A reads: the TSC at the first and the last.
    u64 first = 0, last = 0;
    u32 reads = 0;
    sim().onPortWrite(0x70, [this](u16, u8, u32 v) { cmosIndex = static_cast<u8>(v & 0x7F); });
    sim().onPortRead(0x71, [&](u16, u8) -> u32 {
        if (cmosIndex == 0x0A) {
            if (reads++ == 0) first = sim().tsc;
            last = sim().tsc;
        }
        return cmos[cmosIndex];
    });
    cmos[0x0A] = 0xA6;
    ASSERT_TRUE(int1a(2, 0, 0));
    EXPECT_EQ(cpu.eflags & 1, 1u) << "the time read fails";
    const u64 span = last - first;
    EXPECT_GE(span, 15000 * kTicksPerUs - 2 * kTscStep);
    EXPECT_LE(span, 15000 * kTicksPerUs + 8 * kTscStep);
}

TEST_F(VbiosRtcTest, PrinterCallsStrobeForFiveMicrosecondsAndAnswerTheStatus) {
    ASSERT_NO_FATAL_FAILURE(startBios());
    PrinterPorts ports{vb.get(), {}};
    cpu.portAccess = printerPort;
    cpu.portContext = &ports;
    const u16 base = kLpt;
    put(&gm, 0x408, &base, 2);
    std::vector<PrinterPorts::Write>& writes = ports.writes;

    struct Case {
        const char* name;
        u8 ah;
        u16 dx;
        bool cf;
        bool strobe;
    } cases[] = {
        {"initialise printer 0", 1, 0, false, true},
        {"status of printer 0", 2, 0, false, false},
        {"initialise printer 3", 1, 3, true, false},
        {"status of printer 3", 2, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writes.clear();
        ASSERT_TRUE(interrupt(0x17, c.ah, 0, c.dx));
        EXPECT_EQ((cpu.eflags & 1) != 0, c.cf);
        if (!c.cf) EXPECT_EQ(cpu.gpr(kGuestRax) >> 8 & 0xFF, 0x90u ^ 0x48u);
        if (!c.strobe) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].value, 0x08) << "bit 2 cleared";
        EXPECT_EQ(writes[1].value, 0x0C) << "bit 2 set again";
        const u64 gap = writes[1].tsc - writes[0].tsc;
        EXPECT_GE(gap, 5 * kTicksPerUs);
        EXPECT_LE(gap, 5 * kTicksPerUs + 4 * kTscStep);
    }
}

}  // namespace
