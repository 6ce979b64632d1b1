// The ACPI fixed hardware of a VM: SMI_CMD takes only ACPI_ENABLE and
// ACPI_DISABLE, PM1 status and enable are the guest's own (write one to
// clear, never reaching the host's registers), soft-off through SLP_TYP and
// SLP_EN stops the OS, the PM timer reads the host's (the guest's reads
// without an exit), GPE0 shows an EC event
// only with a host EC, the host poll forwards button presses with an SCI,
// and the exchange port serves the DSDT.
#include "vdev/vacpi_fixed.h"

#include <gtest/gtest.h>

#include "firmware/acpi_madt.h"
#include "os/os_start.h"
#include "platform/ec.h"
#include "tests/unit/vdev/vdev_machine_fixture.h"
#include "vdev/timer_svc.h"

namespace {

// The 4-port event block holds the status word at 0x400 and the enable word at 0x402, and the
// control register follows directly at 0x404. GPE0 has a status byte at 0x420 and an enable byte
// at 0x421.
constexpr u16 kSmi = 0xB2;
constexpr u16 kEvt = 0x400;
constexpr u16 kCnt = 0x404;
constexpr u16 kTmr = 0x408;
constexpr u16 kGpe = 0x420;
constexpr u16 kEc = 0x66;
constexpr u8 kEnable = 0xA0, kDisable = 0xA1;
constexpr u8 kSci = 9;

// Counts calls of the machine's stopOs hook. The hook is a lambda without captures, so the counter
// is a global that SetUp resets.
u32 stops = 0;

// Puts the ACPI device on its own port bus and timer service. Tests act as the guest through in()
// and out(), and the simulated port log shows which accesses went through to the host.
class VacpiFixedTest : public VdevMachineTest {
protected:
    void SetUp() override {
        VdevMachineTest::SetUp();
        // No host embedded controller unless a test sets one up: a test that
        // enumerated the ACPI devices leaves the one it found.
        acpiEcReset();
        stops = 0;
        vioBusInitFor(&bus, nullptr, 2, false, nullptr);
        // The programming hook does nothing here: tests move the TSC and call timerSvcExpire, or
        // call the button poll directly.
        timerSvcInit(&timers, 0, [](TimerSvc*, u64) {});
        timers.tscKhz = kTestTscKhz;
        build(1, &timers);
        machine->hooks.stopOs = [](VdevMachine*) { ++stops; };
        // The host's PM1 status, which (like QEMU's) answers only word reads
        // of the whole register.
        sim().onPortRead(kEvt, [this](u16, u8 width) -> u32 { return width == 2 ? hostHigh << 8u : 0u; });
    }
    void TearDown() override {
        // The device goes while the machine, bus and timer service its config points to still
        // exist, because its handlers leave the bus with it.
        hw.reset();
        VdevMachineTest::TearDown();
    }

    // The baseline that tests copy and edit. Both buttons are forwarded, while powerButtonClear,
    // hostBattery and ecStatusPort stay zero from the initializer.
    VacpiFixedConfig config() {
        VacpiFixedConfig c{};
        c.bus = &bus;
        c.machine = machine.get();
        c.timers = &timers;
        c.ports = {kEnable, kDisable, kSmi, kEvt, 4, kCnt, kTmr, 4, kGpe};
        c.powerButton = true;
        c.sleepButton = true;
        c.sciIrq = kSci;
        c.sciVector = 0;
        return c;
    }
    void make(const VacpiFixedConfig& c) {
        // The assignment destroys an earlier device before the new one is initialized, so two
        // devices never claim the same ports at once. Initialization also polls the host buttons
        // once, so hostHigh counts from this call on.
        hw = std::make_unique<VacpiFixedHw>();
        vacpiFixedInit(hw.get(), c);
    }
    // A guest IN of size bytes, sent through the bus dispatcher.
    u32 in(u16 port, u16 size) {
        IoAccess a{};
        a.port = port;
        a.size = size;
        a.isRead = 1;
        vioDispatch(&bus, &a);
        return a.value;
    }
    void out(u16 port, u16 size, u32 value) {
        IoAccess a{};
        a.port = port;
        a.size = size;
        a.value = value;
        vioDispatch(&bus, &a);
    }
    // IRQ 9 is input 1 of the slave PIC, so this tests bit 1 of its request register.
    bool sciRaised() { return (router->pic.slave.irr & (1u << (kSci - 8))) != 0; }
    void clearSci() { router->pic.slave.irr = 0; }
    // The host ports written, apart from the PM timer's reads.
    size_t hostWrites() {
        size_t n = 0;
        for (const SimPortAccess& a : sim().portLog())
            if (a.write) ++n;
        return n;
    }

    VmIoBus bus;
    TimerSvc timers;
    std::unique_ptr<VacpiFixedHw> hw;
    // High byte of the host's PM1 status word. The port handler shifts it up by 8, so bit 0 here
    // is bit 8 of the word, the power button.
    u32 hostHigh = 0;
};

TEST_F(VacpiFixedTest, InstallsOnlyTheBlocksTheFadtNames) {
    // The edit function changes the baseline ports, then trapped and free list ports to probe. The
    // timer flag tells whether the button poll is armed: without an event block there is no host
    // status to poll. A 4-port timer at 0xFFFE would run past 0xFFFF, so it is left out while the
    // event block at 0x400 stays.
    struct Case {
        const char* name;
        void (*edit)(VacpiFixedPorts*);
        std::vector<u16> trapped, free;
        bool timer;
    };
    const Case cases[] = {
        {"every block",
         [](VacpiFixedPorts*) {},
         {kSmi, kCnt, kCnt + 1, kEvt, kEvt + 3, kTmr, kTmr + 3, kGpe, kGpe + 1},
         {kGpe + 2, kTmr + 4},
         true},
        {"no usable event block",
         [](VacpiFixedPorts* p) { p->pm1Evt = kVacpiNoPort; },
         {kSmi, kCnt},
         {kEvt, kEvt + 2},
         false},
        {"an eight-port event block",
         [](VacpiFixedPorts* p) {
             p->pm1EvtLength = 8;
             // Eight ports from 0x400 reach 0x407 and would cover the control register at 0x404,
             // so that one moves to 0x410.
             p->pm1Cnt = 0x410;
         },
         {kEvt, kEvt + 7, 0x410},
         {},
         true},
        {"a timer past the port space", [](VacpiFixedPorts* p) { p->pmTmr = 0xFFFE; }, {kTmr - 8}, {0xFFFE}, true},
        {"no GPE0 block", [](VacpiFixedPorts* p) { p->gpe0 = 0; }, {kSmi}, {0, 1}, true},
        {"no SMI command port", [](VacpiFixedPorts* p) { p->smiCmd = kVacpiNoPort; }, {kCnt}, {kSmi}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VacpiFixedConfig cfg = config();
        c.edit(&cfg.ports);
        make(cfg);
        for (u16 port : c.trapped) EXPECT_TRUE(vioPortTrapped(&bus, port)) << std::hex << port;
        for (u16 port : c.free) EXPECT_FALSE(vioPortTrapped(&bus, port)) << std::hex << port;
        EXPECT_EQ(hw->buttonTimer != nullptr, c.timer);
        hw.reset();
        // A result of 0 means that the whole range is free.
        EXPECT_EQ(vioAddrRangeFree(&bus, 0, 0xFFFF), 0u) << "every handler goes with the device";
    }
}

TEST_F(VacpiFixedTest, SmiCommandTakesOnlyEnableAndDisable) {
    u32 routed = 0;
    VacpiFixedConfig c = config();
    c.routeSci = [](void* ctx) { ++*static_cast<u32*>(ctx); };
    c.routeContext = &routed;
    make(c);
    sim().clearPortLog();
    struct Step {
        u8 command;
        u32 control;  // PM1a_CNT after it
    };
    // An unknown command is tried once with ACPI on and once with it off, and neither changes the
    // control register.
    const Step steps[] = {{kEnable, 1}, {0x55, 1}, {kDisable, 0}, {0xF0, 0}, {kEnable, 1}};
    for (const Step& s : steps) {
        out(kSmi, 1, s.command);
        EXPECT_EQ(in(kCnt, 2), s.control) << std::hex << unsigned(s.command);
    }
    // The two enables route the SCI; the disable and the unknown commands do not.
    EXPECT_EQ(routed, 2u);
    EXPECT_EQ(in(kSmi, 1), 0u);
    EXPECT_EQ(sim().portWrites(kSmi).size(), 0u) << "no SMI command reaches the host";
    EXPECT_EQ(hostWrites(), 0u);
}

TEST_F(VacpiFixedTest, SoftOffStopsTheOs) {
    make(config());
    // SLP_TYP is bits 10 to 12 and SLP_EN is bit 13. 0x3400 is 0x2000 plus 5 shifted left by 10,
    // and 0x34 written to the upper port sets the same bits. The dword row expects one stop,
    // although the write is split into bytes.
    struct Case {
        u16 port, size;
        u32 value;
        u32 stops;
    };
    const Case cases[] = {
        {kCnt, 2, 0x3400, 1},    // SLP_TYP 5, SLP_EN
        {kCnt, 2, 0x3000, 1},    // SLP_TYP 4, SLP_EN
        {kCnt, 2, 0x2400, 0},    // SLP_TYP 1
        {kCnt, 2, 0x1400, 0},    // SLP_TYP 5 without SLP_EN
        {kCnt + 1, 1, 0x34, 1},  // the high byte alone
        {kCnt, 1, 0x34, 0},      // a byte to the low half
        {kCnt, 4, 0x3400, 1},    // a dword reaches the register byte by byte
        {kCnt, 4, 0x2400, 0},
    };
    for (const Case& c : cases) {
        stops = 0;
        out(c.port, c.size, c.value);
        EXPECT_EQ(stops, c.stops) << std::hex << c.port << " " << c.value;
    }
    EXPECT_EQ(hostWrites(), 0u);
}

TEST_F(VacpiFixedTest, Pm1StatusIsPerGuestWriteOneToClear) {
    make(config());
    // The status bits are set directly, so this test needs no poll. Power is bit 8 and sleep bit
    // 9, together 0x0300, which a byte read sees at the upper port.
    hw->pwrbtnStatus = 1;
    hw->slpbtnStatus = 1;
    sim().clearPortLog();
    EXPECT_EQ(in(kEvt, 2), 0x0300u);
    EXPECT_EQ(in(kEvt + 1, 1), 0x03u);
    EXPECT_EQ(in(kEvt, 1), 0x00u);
    out(kEvt, 2, 0x0100);
    EXPECT_EQ(in(kEvt, 2), 0x0200u) << "only the written bit clears";
    out(kEvt + 1, 1, 0x02);
    EXPECT_EQ(in(kEvt, 2), 0x0000u);
    // The baseline leaves powerButtonClear off, so even the power button's bit is not passed on to
    // the host.
    out(kEvt, 2, 0xFFFF);  // every host status bit a guest could clear
    EXPECT_EQ(hostWrites(), 0u) << "the host's status is never written";
}

TEST_F(VacpiFixedTest, Pm1EnableIsPerGuest) {
    make(config());
    sim().clearPortLog();
    out(kEvt + 2, 2, 0x0321);
    EXPECT_EQ(in(kEvt + 2, 2), 0x0321u);
    EXPECT_TRUE(vacpiFixedPwrbtnEnabled(hw.get()));
    // A byte write replaces its own half: 0x03 becomes 0x02, which drops the power enable, keeps
    // sleep and leaves the low byte 0x21 alone.
    out(kEvt + 3, 1, 0x02);
    EXPECT_EQ(in(kEvt + 2, 2), 0x0221u);
    EXPECT_FALSE(vacpiFixedPwrbtnEnabled(hw.get()));
    // Turning an enable off with a whole-register write drops its status.
    hw->slpbtnStatus = 1;
    out(kEvt + 2, 2, 0x0000);
    EXPECT_EQ(hw->slpbtnStatus, 0);
    EXPECT_EQ(hostWrites(), 0u) << "no host SCI source is enabled";
}

TEST_F(VacpiFixedTest, PmTimerReadsTheHostAndIgnoresWrites) {
    sim().setPortValue(kTmr, 0x00ABCDEF);
    make(config());
    EXPECT_EQ(in(kTmr, 4), 0x00ABCDEFu);
    out(kTmr, 4, 0);
    EXPECT_EQ(sim().portWrites(kTmr).size(), 0u);
}

// The guest's IN of the timer runs on the host's register (its FADT names
// the host's), every other block leaves the guest; a timer block of another
// length may hold more than the timer and leaves it too.
TEST_F(VacpiFixedTest, OnlyTheGuestsPmTimerReadsReachTheHostWithoutAnExit) {
    // A set bit makes the port exit, so the bitmap starts with every port trapped and the device
    // has to open the timer's ports itself.
    std::vector<u8> bitmap(kVioBitmapBytes, 0xFF);
    for (u8 length : {kVacpiPmTimerLength, static_cast<u8>(8)}) {
        SCOPED_TRACE(length);
        vioBusInitFor(&bus, nullptr, 2, false, bitmap.data());
        VacpiFixedConfig c = config();
        c.ports.pmTmrLength = length;
        make(c);
        for (u16 port = kTmr; port < kTmr + length; ++port)
            EXPECT_EQ(vioHardwareTrapped(&bus, port), length != kVacpiPmTimerLength) << std::hex << port;
        for (u16 port : {kSmi, kEvt, kCnt, kGpe}) EXPECT_TRUE(vioHardwareTrapped(&bus, port)) << std::hex << port;
        // The device has to leave the bus before the next round initializes the bus again.
        hw.reset();
    }
    // The bus outlives the bitmap.
    vioBusInitFor(&bus, nullptr, 2, false, nullptr);
}

TEST_F(VacpiFixedTest, Gpe0ShowsAnEcEventOnlyWithAHostEc) {
    // The EC reports an event in all rows, so the battery flag and the status port alone decide
    // what the guest sees.
    sim().setPortValue(kEc, kEcStatusSciEvt);
    struct Case {
        const char* name;
        bool battery;
        u16 ec;
        u32 expect;
    };
    const Case cases[] = {
        {"battery and EC", true, kEc, kVacpiGpe1},
        {"no battery", false, kEc, 0},
        {"no EC", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VacpiFixedConfig cfg = config();
        cfg.hostBattery = c.battery;
        cfg.ecStatusPort = c.ec;
        make(cfg);
        EXPECT_EQ(in(kGpe, 1), c.expect);
        EXPECT_EQ(in(kGpe + 1, 1), c.expect);
        out(kGpe, 1, 0xFF);
        EXPECT_EQ(sim().portWrites(kGpe).size(), 0u);
        hw.reset();
    }
}

TEST_F(VacpiFixedTest, PowerButtonFromTheHostPollGivesStatusAndSci) {
    make(config());
    ASSERT_NE(hw->buttonTimer, nullptr);
    // An SCI needs both steps: ACPI switched on through the SMI command port, and the power button
    // enabled in PM1.
    out(kSmi, 1, kEnable);
    out(kEvt + 2, 2, kPm1PwrbtnBit);
    // Set after make(), whose own first poll would otherwise have taken the press already.
    hostHigh = kPm1HighPwrbtn;
    // The press is seen at the next poll of the timer service, not before.
    recorder().tsc += 2 * (kVacpiButtonPeriodNs - 1000);  // TSC at 2 GHz
    timerSvcExpire(&timers);
    EXPECT_EQ(in(kEvt, 2), 0u);
    EXPECT_FALSE(sciRaised());
    recorder().tsc += 2 * 1000;
    timerSvcExpire(&timers);
    EXPECT_EQ(in(kEvt, 2) & kPm1PwrbtnBit, kPm1PwrbtnBit);
    EXPECT_TRUE(sciRaised());
    // The default forwards one press: a second host press is not shown.
    out(kEvt, 2, kPm1PwrbtnBit);
    clearSci();
    // The host still shows the button as pressed. The poll itself runs on, because the sleep
    // button has not been forwarded yet.
    recorder().tsc += 2 * kVacpiButtonPeriodNs;
    timerSvcExpire(&timers);
    EXPECT_EQ(in(kEvt, 2), 0u);
    EXPECT_FALSE(sciRaised());
    EXPECT_EQ(sim().portWrites(kEvt).size(), 0u);
}

TEST_F(VacpiFixedTest, ButtonCases) {
    // The flags power, clear and sleep go into the config; sciOn and enable are what the guest
    // switches on. host is the high status byte, and status and sci are what the guest must see
    // after one poll.
    struct Case {
        const char* name;
        bool power, clear, sleep;
        bool sciOn, enable;
        u32 host;
        u16 status;
        bool sci;
    };
    const Case cases[] = {
        {"SCI off: status only", true, false, true, false, true, kPm1HighPwrbtn, kPm1PwrbtnBit, false},
        {"enable off: status only", true, false, true, true, false, kPm1HighPwrbtn, kPm1PwrbtnBit, false},
        {"power forwarding off", false, false, true, true, true, kPm1HighPwrbtn, 0, false},
        {"sleep button", true, false, true, true, true, kPm1HighSlpbtn, kPm1SlpbtnBit, true},
        {"sleep forwarding off", true, false, false, true, true, kPm1HighSlpbtn, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VacpiFixedConfig cfg = config();
        cfg.powerButton = c.power;
        cfg.powerButtonClear = c.clear;
        cfg.sleepButton = c.sleep;
        // The host is quiet during make(), so the press can only come from the explicit poll
        // below.
        hostHigh = 0;
        make(cfg);
        if (c.sciOn) out(kSmi, 1, kEnable);
        if (c.enable) out(kEvt + 2, 2, kPm1PwrbtnBit | kPm1SlpbtnBit);
        clearSci();
        hostHigh = c.host;
        // Calls the poll directly instead of waiting out its period.
        hw->buttonPoll(hw->buttonTimer, 0);
        EXPECT_EQ(in(kEvt, 2), c.status);
        EXPECT_EQ(sciRaised(), c.sci);
        hw.reset();
    }
}

TEST_F(VacpiFixedTest, EveryPressWithPowerButtonClear) {
    VacpiFixedConfig cfg = config();
    // In this mode a press is not used up: the guest's clear is passed to the host, and the next
    // poll may report the button again.
    cfg.powerButtonClear = true;
    make(cfg);
    out(kSmi, 1, kEnable);
    out(kEvt + 2, 2, kPm1PwrbtnBit);
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        clearSci();
        // Cleared in each round, so the write counted below belongs to this press.
        sim().clearPortLog();
        hostHigh = kPm1HighPwrbtn;
        hw->buttonPoll(hw->buttonTimer, 0);
        EXPECT_EQ(in(kEvt, 2), kPm1PwrbtnBit);
        EXPECT_TRUE(sciRaised());
        out(kEvt, 2, kPm1PwrbtnBit);
        auto writes = sim().portWrites(kEvt);
        ASSERT_EQ(writes.size(), 1u) << "the guest's clear reaches the host's PWRBTN_STS";
        EXPECT_EQ(writes[0].value, kPm1PwrbtnBit) << "and no other host bit";
    }
    EXPECT_NE(hw->buttonTimer, nullptr) << "the poll runs on";
}

TEST_F(VacpiFixedTest, ButtonTimerOnlyWithForwarding) {
    VacpiFixedConfig cfg = config();
    cfg.powerButton = false;
    cfg.sleepButton = false;
    make(cfg);
    EXPECT_EQ(hw->buttonTimer, nullptr);
    EXPECT_EQ(timers.head, nullptr);
    hw.reset();
    // The timer stops once both buttons were forwarded.
    make(config());
    ASSERT_NE(hw->buttonTimer, nullptr);
    // Both buttons are pressed in one poll. Without powerButtonClear each is forwarded once, so
    // nothing is left to wait for and the poll stops its own timer.
    hostHigh = kPm1HighPwrbtn | kPm1HighSlpbtn;
    hw->buttonPoll(hw->buttonTimer, 0);
    EXPECT_EQ(hw->buttonTimer, nullptr);
    EXPECT_EQ(timers.head, nullptr);
}

TEST_F(VacpiFixedTest, PressDuringBootIsSeenByTheFirstPoll) {
    hostHigh = kPm1HighPwrbtn;
    make(config());
    // No expiry and no poll call comes before this, so the status was set during initialization.
    EXPECT_EQ(hw->pwrbtnStatus, 1);
}

TEST_F(VacpiFixedTest, HostConfigFollowsTheModeByte) {
    struct Case {
        u8 exits;
        bool power, clear, sleep;
    };
    const Case cases[] = {
        {0, false, false, false},
        {kExitsFirmwarePowerButton, true, false, false},
        {kExitsFirmwarePowerButton | kExitsFirmwarePowerButtonClear, true, true, false},
        {kExitsFirmwareSleepButton | kExitsFirmwareAcpiS4 | kExitsFirmwareSmbusDevice, false, false, true},
    };
    for (const Case& c : cases) {
        // The baseline has both buttons on, so the row with no mode bits also shows that the
        // function switches them off. In the last row the S4 and SMBus bits must not turn on a
        // button option.
        VacpiFixedConfig cfg = config();
        vacpiFixedHostConfig(&cfg, c.exits);
        EXPECT_EQ(cfg.powerButton, c.power) << unsigned(c.exits);
        EXPECT_EQ(cfg.powerButtonClear, c.clear) << unsigned(c.exits);
        EXPECT_EQ(cfg.sleepButton, c.sleep) << unsigned(c.exits);
        EXPECT_EQ(cfg.ecStatusPort, 0u) << "no host EC: no GPE";
        EXPECT_FALSE(cfg.hostBattery);
        EXPECT_EQ(cfg.sciIrq, acpiGetSciIrq());
        EXPECT_EQ(cfg.ports.pm1Evt, kEvt) << "the ports stay the caller's";
    }
}

// ---- The exchange port ----------------------------------------------------------------------

TEST_F(VacpiFixedTest, ExchangePortWithoutAnEcIsAFreePortNeverZero) {
    u16 port = 0;
    ASSERT_TRUE(vacpiChooseExchangePort(&bus, 0, &port));
    EXPECT_NE(port, 0u);
    EXPECT_NE(port, kVacpiNoPort);
    // The port has to be unclaimed as well as not passed through, or the trap would collide with
    // another use.
    EXPECT_EQ(vioAddrRangeFree(&bus, port, port), 0u);
    EXPECT_FALSE(vioConfiguredPassThrough(&bus, port));
    ASSERT_TRUE(vacpiChooseExchangePort(&bus, kEc, &port));
    EXPECT_EQ(port, kEc);

    // A bus where only port 0 is free gives none.
    VmIoBus full;
    vioBusInitFor(&full, nullptr, 2, false, nullptr);
    // Ports 1 to 0xFFFF are passed through, which leaves port 0, and that one is never handed out.
    // On failure the output is set to 0, replacing the EC port from the call before.
    vioSetPassThrough(&full, 1, 0xFFFF, true);
    EXPECT_FALSE(vacpiChooseExchangePort(&full, 0, &port));
    EXPECT_EQ(port, 0u);
}

// Stands in for the host's ACPI methods. The service table holds plain function pointers, so the
// counters are static and the test resets them itself.
struct HostCalls {
    static u32 bst, psr, brightness, output, level;
    static u32 evalBst(u32, u32 v[4]) {
        ++bst;
        // Four different values, so a swapped or missing word would show in the guest's block.
        for (u32 i = 0; i < 4; ++i) v[i] = 0x10 + i;
        return 0;
    }
    static u32 evalPsr(u32, u32* v) {
        ++psr;
        *v = 1;
        return 0;
    }
    static u32 setBrightness(u32 o, u32 l) {
        ++brightness;
        output = o;
        level = l;
        return 0;
    }
};
u32 HostCalls::bst, HostCalls::psr, HostCalls::brightness, HostCalls::output, HostCalls::level;

TEST_F(VacpiFixedTest, ExchangeServesTheDsdtRateLimited) {
    HostCalls::bst = HostCalls::psr = HostCalls::brightness = 0;
    GuestMemory gm;
    gmInit(&gm, nullptr);
    // The guest window is one page at the same address in the simulated machine, and the exchange
    // block lies in its middle.
    ASSERT_EQ(gmAddWindow(&gm, 0x100000, 0x100000, 0x1000), 0u);
    const u32 block = 0x100800;
    // The brightness arguments, which the guest leaves in the block before it writes the command:
    // output 2, level 70.
    const u32 odid[2] = {2, 70};
    sim().writeBytes(block + kVacpiExchangeOdidOffset, odid, sizeof(odid));
    static const VacpiHostServices services = {&HostCalls::evalBst, &HostCalls::evalPsr, &HostCalls::setBrightness};
    VacpiExchange exchange;
    vacpiExchangeInit(&exchange, &bus, &gm, &timers, &services);
    ASSERT_EQ(vacpiExchangeRegisterTrap(&exchange, 0x6FF0, block), 0u);
    EXPECT_NE(vacpiExchangeRegisterTrap(&exchange, 0, block), 0u) << "never port 0";

    recorder().tsc = 1000000000;
    out(0x6FF0, 1, kVacpiExchangeBst);
    out(0x6FF0, 1, kVacpiExchangePsr);
    out(0x6FF0, 1, kVacpiExchangeBrightness);
    // An unknown command calls none of the host services.
    out(0x6FF0, 1, 0x77);
    u32 bst[5];
    sim().readBytes(block, bst, sizeof(bst));
    EXPECT_EQ(bst[0], 0x10u);
    EXPECT_EQ(bst[3], 0x13u);
    // The PSR result is the fifth word, right behind the four BST words.
    EXPECT_EQ(bst[4], 1u);
    EXPECT_EQ(HostCalls::output, 2u);
    EXPECT_EQ(HostCalls::level, 70u);
    // A guest hammering the port gets one evaluation per interval.
    for (int i = 0; i < 50; ++i) out(0x6FF0, 1, kVacpiExchangeBst);
    EXPECT_EQ(HostCalls::bst, 1u);
    recorder().tsc += kVacpiExchangeMinIntervalNs;  // TSC at 2 GHz: half the interval
    out(0x6FF0, 1, kVacpiExchangeBst);
    EXPECT_EQ(HostCalls::bst, 1u);
    // The second half completes the interval: twice its nanoseconds in ticks at 2 ticks a
    // nanosecond.
    recorder().tsc += kVacpiExchangeMinIntervalNs;
    out(0x6FF0, 1, kVacpiExchangeBst);
    EXPECT_EQ(HostCalls::bst, 2u);
    EXPECT_EQ(HostCalls::psr, 1u);
    EXPECT_EQ(HostCalls::brightness, 1u);
    EXPECT_EQ(sim().portWrites(0x6FF0).size(), 0u);
}

}  // namespace
