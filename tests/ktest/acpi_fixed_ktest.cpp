// Host event forwarding on the emulated machine's own ACPI hardware: the
// fixed-hardware traps of a VM over the PM1 blocks the host FADT names, a
// power-button press made by the boot test (QEMU's system_powerdown) seen by
// the host poll as the guest's PWRBTN_STS with an SCI into the guest's 8259
// pair, and the guest's clear of its status leaving the host's set.
#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "kernel/delay.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"
#include "vdev/vacpi_fixed.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_router.h"

namespace {

constexpr u32 kPollMs = 10;
constexpr u32 kPollLimit = 1000;  // 10 s for the boot test's press

// Counts calls of the stopOs hook. It sits at namespace scope because the hook is a lambda without
// captures, which has no other way to report back.
u32 stops = 0;

// Plays a guest IN: the access goes to the emulated bus, while hwIn16 on the same port number
// reads the host's register. The checks below depend on keeping the two apart.
u32 guestIn(VmIoBus* bus, u16 port, u16 size) {
    IoAccess a{};
    a.port = port;
    a.size = size;
    a.isRead = 1;
    vioDispatch(bus, &a);
    return a.value;
}

// Plays a guest OUT. The zeroed isRead is what marks the access as a write.
void guestOut(VmIoBus* bus, u16 port, u16 size, u32 value) {
    IoAccess a{};
    a.port = port;
    a.size = size;
    a.value = value;
    vioDispatch(bus, &a);
}

}  // namespace

void bootContinue() {
    ktestStart();
    startRunUpTo("Init interrupts");
    acpiParseRootTables();
    u32 table = acpiFindFadt();
    ktestCheck(table != 0, "no host FADT");
    AcpiFadt fadt;
    memset(&fadt, 0, sizeof(fadt));
    acpiTableCopy(table, &fadt, sizeof(fadt));
    const u16 evt = static_cast<u16>(fadt.pm1aEvtBlk);
    const u16 cnt = static_cast<u16>(fadt.pm1aCntBlk);
    logPrint(kKtestLogLevel, "KTEST host PM1 event block 0x%X length %u, control 0x%X, SCI %u\n", evt, fadt.pm1EvtLen,
             cnt, fadt.sciInt);
    // The event block holds a 16-bit status register and a 16-bit enable register, so fewer than 4
    // bytes cannot contain both.
    ktestCheck(evt != 0 && fadt.pm1EvtLen >= 4 && cnt != 0, "no usable PM1 blocks");

    VmIoBus* bus = new VmIoBus;
    VdevMachine* machine = new VdevMachine;
    VirqRouter* router = new VirqRouter;
    ktestCheck(bus != nullptr && machine != nullptr && router != nullptr, "no memory");
    vioBusInitFor(bus, nullptr, 2, false, nullptr);
    machine->osBootCpu = static_cast<u8>(cpuGetApicId());
    machine->hooks.stopOs = [](VdevMachine*) { ++stops; };
    virqRouterInit(router, machine, bus);
    machine->router = router;

    VacpiFixedConfig config{};
    config.bus = bus;
    config.machine = machine;
    config.ports = {fadt.acpiEnable,
                    fadt.acpiDisable,
                    static_cast<u16>(fadt.smiCmd != 0 ? fadt.smiCmd : kVacpiNoPort),
                    evt,
                    fadt.pm1EvtLen,
                    cnt,
                    kVacpiNoPort,
                    0,
                    kVacpiNoPort};
    config.powerButton = true;
    config.sciIrq = static_cast<u8>(fadt.sciInt);
    VacpiFixedHw* hw = new VacpiFixedHw;
    ktestCheck(hw != nullptr, "no memory");
    vacpiFixedInit(hw, config);

    // The host platform arms its power button; the guest turns ACPI on and
    // enables its own PWRBTN_EN.
    const u16 hostEnable = static_cast<u16>(evt + fadt.pm1EvtLen / 2);
    hwOut16(hostEnable, static_cast<u16>(hwIn16(hostEnable) | kPm1PwrbtnBit));
    // Status bits clear when 1 is written. A press still latched here could end the wait below
    // before the boot test presses the button.
    hwOut16(evt, kPm1PwrbtnBit);  // a stale press
    // With an SMI command port the guest turns ACPI on by writing the FADT's enable value there;
    // without one there is nothing to write, so the flag is set directly.
    if (fadt.smiCmd != 0) guestOut(bus, static_cast<u16>(fadt.smiCmd), 1, fadt.acpiEnable);
    else hw->sciEnabled = 1;
    ktestCheck(guestIn(bus, cnt, 2) == kPm1CntSciEn, "SCI_EN not set for the guest");
    ktestCheck((hwIn16(cnt) & kPm1CntSciEn) == 0, "ACPI_ENABLE reached the host");
    guestOut(bus, hostEnable, 2, kPm1PwrbtnBit);
    logPrint(kKtestLogLevel, "KTEST guest ACPI on, waiting for the power button\n");

    u32 polls = 0;
    // A press found on the third poll leaves polls at 3; a timeout leaves it at 1001, since the
    // failing comparison still increments.
    while (hw->pwrbtnStatus == 0 && polls++ < kPollLimit) {
        delayMs(kPollMs);
        hw->buttonPoll(nullptr, 0);
    }
    if (hw->pwrbtnStatus == 0)
        logPrint(kKtestLogLevel, "KTEST host PM1 status 0x%04X, enable 0x%04X after %u polls\n", hwIn16(evt),
                 hwIn16(hostEnable), polls);
    ktestCheck(hw->pwrbtnStatus != 0, "the host press did not reach the guest");
    // The request register shows a raised line before any acknowledge. IRQs 8 to 15 belong to the
    // slave: SCI 9 is its bit 1.
    const u32 sciBit = config.sciIrq < 8 ? router->pic.master.irr & (1u << config.sciIrq)
                                         : router->pic.slave.irr & (1u << (config.sciIrq - 8));
    logPrint(kKtestLogLevel, "KTEST guest PM1 status 0x%04X, SCI %s after %u polls\n", guestIn(bus, evt, 2),
             sciBit != 0 ? "raised" : "not raised", polls);
    ktestCheck((guestIn(bus, evt, 2) & kPm1PwrbtnBit) != 0, "PWRBTN_STS not shown to the guest");
    ktestCheck(sciBit != 0, "no SCI into the guest");

    guestOut(bus, evt, 2, kPm1PwrbtnBit);
    ktestCheck(guestIn(bus, evt, 2) == 0, "the guest's clear did not clear its status");
    ktestCheck((hwIn16(evt) & kPm1PwrbtnBit) != 0, "the guest cleared the host's PWRBTN_STS");
    // The host's status bit is still set from the same press, so this poll proves that a latched
    // bit is not taken for a new press.
    hw->buttonPoll(nullptr, 0);
    ktestCheck(guestIn(bus, evt, 2) == 0, "a press was forwarded twice");
    logPrint(kKtestLogLevel, "KTEST host status kept, one press forwarded ok\n");

    // 0x3400 is SLP_EN (0x2000) plus sleep type 5 in bits 10 to 12 (5 << 10 = 0x1400).
    guestOut(bus, cnt, 2, 0x3400);
    ktestCheck(stops == 1, "SLP_TYP 5 with SLP_EN did not stop the OS");
    ktestCheck((hwIn16(cnt) & 0x2000) == 0, "soft-off reached the host");
    logPrint(kKtestLogLevel, "KTEST soft-off stops the OS ok\n");
    // Clears the host's latched press, which the guest's own clear left in place.
    hwOut16(evt, kPm1PwrbtnBit);
    ktestPass();
}
