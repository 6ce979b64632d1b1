#include "vdev/vacpi_fixed.h"

#include "cpu/interrupts.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "os/os_start.h"
#include "platform/acpi_devices.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_router.h"

constexpr u32 kLocExchangePort = 0x0914A001;
constexpr u32 kLocExchangeHandler = 0x0914A002;

namespace {

constexpr u32 kExchangeBst = 0, kExchangePsr = 1, kExchangeBrightness = 2;

// Host ACPI evaluations of every OS run one at a time.
volatile u32 hostEvalLock = 0;

u8 cpuOf() { return static_cast<u8>(cpuGetApicId()); }

// Traps length ports from first; a block the host's FADT puts past the end
// of the port space is left out.
void trap(VacpiFixedHw* hw, u16 first, u32 length, void (VacpiFixedHw::*member)(IoAccess*), bool direct = false) {
    if (length == 0 || first + length > kVioPorts) return;
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = static_cast<u16>(first + length - 1);
    desc.handler = portHandlerBind(hw, member);
    desc.cpu = cpuOf();
    desc.owner = hw;
    desc.direct = direct ? 1 : 0;
    vioAddHandler(hw->config.bus, &desc);
}

// Byte i of a 16-bit register (0 beyond it).
u8 byteOf(u16 reg, u32 i) { return i < 2 ? static_cast<u8>(reg >> (8 * i)) : 0; }

// The value a read of size bytes at register offset gives.
u32 readRegister(u16 reg, u32 offset, u32 size) {
    u32 value = 0;
    for (u32 i = 0; i < size; ++i) value |= static_cast<u32>(byteOf(reg, offset + i)) << (8 * i);
    return value;
}

// reg with the bytes of a size-byte write at register offset put in place.
u16 placeBytes(u16 reg, u32 offset, u32 value, u32 size) {
    for (u32 i = 0; i < size && offset + i < 2; ++i) {
        u32 shift = 8 * (offset + i);
        u32 byte = (value >> (8 * i)) & 0xFFu;
        reg = static_cast<u16>((reg & ~(0xFFu << shift)) | (byte << shift));
    }
    return reg;
}

u32 realRead(u16 port, u32 size) {
    if (size == 4) return hwIn32(port);
    if (size == 2) return hwIn16(port);
    return hwIn8(port);
}

// The high byte of the host's PM1 status, read as the 16-bit register it is:
// chipsets (and emulators) need not answer a byte read of its upper half.
u8 hostButtonStatus(const VacpiFixedHw* hw) { return static_cast<u8>(hwIn16(hw->config.ports.pm1Evt) >> 8); }

u16 pm1Half(const VacpiFixedHw* hw) { return static_cast<u16>(hw->config.ports.pm1EvtLength / 2); }

}  // namespace

VacpiFixedHw::~VacpiFixedHw() {
    if (buttonTimer != nullptr && config.timers != nullptr) timerSvcStop(config.timers, buttonTimer);
    buttonTimer = nullptr;
    if (config.bus != nullptr) vioRemoveHandlers(config.bus, this);
}

bool vacpiFixedSlpbtnEnabled(const VacpiFixedHw* hw) { return (hw->pm1Enable & kPm1SlpbtnBit) != 0; }
bool vacpiFixedPwrbtnEnabled(const VacpiFixedHw* hw) { return (hw->pm1Enable & kPm1PwrbtnBit) != 0; }

void VacpiFixedHw::smiCmdAccess(IoAccess* access) {
    // Every other command would reach the host's SMI handler, which belongs
    // to the whole machine: it is dropped, and the port reads 0.
    if (access->isRead != 0) {
        access->value = 0;
        return;
    }
    u8 command = static_cast<u8>(access->value);
    if (command == config.ports.acpiEnable) {
        if (config.routeSci != nullptr) config.routeSci(config.routeContext);
        sciEnabled = 1;
    } else if (command == config.ports.acpiDisable) {
        sciEnabled = 0;
    }
}

void VacpiFixedHw::pm1ControlAccess(IoAccess* access) {
    u32 offset = access->port - config.ports.pm1Cnt;
    if (access->isRead != 0) {
        access->value = readRegister(sciEnabled != 0 ? kPm1CntSciEn : 0, offset, access->size);
        return;
    }
    u8 high = 0;
    if (access->size == 2 && offset == 0) {
        high = static_cast<u8>(access->value >> 8);
    } else if (offset == 1) {
        high = static_cast<u8>(access->value);
    } else {
        return;
    }
    u8 type = high & kPm1CntHighSlpTyp;
    bool softOff = (high & kPm1CntHighSlpEn) != 0 && (type == kPm1CntHighSoftOff4 || type == kPm1CntHighSoftOff5);
    if (softOff && config.machine != nullptr) vdevStopOs(config.machine);
}

void VacpiFixedHw::pm1StatusAccess(IoAccess* access) {
    u32 offset = access->port - config.ports.pm1Evt;
    u16 status = static_cast<u16>((slpbtnStatus != 0 ? kPm1SlpbtnBit : 0) | (pwrbtnStatus != 0 ? kPm1PwrbtnBit : 0));
    if (access->isRead != 0) {
        access->value = readRegister(status, offset, access->size);
        return;
    }
    u16 clear = placeBytes(0, offset, access->value, access->size);
    if ((clear & kPm1SlpbtnBit) != 0) slpbtnStatus = 0;
    if ((clear & kPm1PwrbtnBit) != 0) {
        pwrbtnStatus = 0;
        // The one host bit this OS was given: with every press forwarded,
        // the host's latch must be cleared for the next press to show.
        if (config.powerButtonClear) hwOut16(config.ports.pm1Evt, kPm1PwrbtnBit);
    }
}

void VacpiFixedHw::pm1EnableAccess(IoAccess* access) {
    u32 offset = access->port - (config.ports.pm1Evt + pm1Half(this));
    if (access->isRead != 0) {
        access->value = readRegister(pm1Enable, offset, access->size);
        return;
    }
    u16 old = pm1Enable;
    u16 value = placeBytes(pm1Enable, offset, access->value, access->size);
    pm1Enable = value;
    // A whole-register write that turns a button's enable off drops its
    // pending status, as the guest's driver expects.
    if (offset == 0 && access->size >= 2) {
        if ((old & kPm1SlpbtnBit) != 0 && (value & kPm1SlpbtnBit) == 0) slpbtnStatus = 0;
        if ((old & kPm1PwrbtnBit) != 0 && (value & kPm1PwrbtnBit) == 0) pwrbtnStatus = 0;
    }
}

void VacpiFixedHw::pmTimerAccess(IoAccess* access) {
    if (access->isRead == 0) return;
    access->value = realRead(static_cast<u16>(access->port), access->size);
}

void VacpiFixedHw::gpe0Access(IoAccess* access) {
    if (access->isRead == 0) return;
    access->value = 0;
    // Without a host EC there is no event to show.
    if (!config.hostBattery || config.ecStatusPort == 0) return;
    u32 offset = access->port - config.ports.gpe0;
    if (offset >= 2) return;
    if ((hwIn8(config.ecStatusPort) & kEcStatusSciEvt) != 0) access->value = kVacpiGpe1;
}

void VacpiFixedHw::buttonPoll(TimerSvcTimer*, u32) {
    u8 host = hostButtonStatus(this);
    bool raise = false;
    if ((host & kPm1HighSlpbtn) != 0 && config.sleepButton && slpbtnArmed != 0) {
        slpbtnArmed = 0;
        slpbtnStatus = 1;
        raise = sciEnabled != 0 && vacpiFixedSlpbtnEnabled(this);
    }
    if ((host & kPm1HighPwrbtn) != 0 && config.powerButton && (pwrbtnArmed != 0 || config.powerButtonClear)) {
        pwrbtnArmed = 0;
        pwrbtnStatus = 1;
        raise = raise || (sciEnabled != 0 && vacpiFixedPwrbtnEnabled(this));
    }
    if ((host & (kPm1HighSlpbtn | kPm1HighPwrbtn)) == 0) return;
    // Nothing more to forward: a host without the sleep button (or without
    // its forwarding) counts as disarmed.
    bool sleepDone = slpbtnArmed == 0 || !config.sleepButton;
    bool powerDone = pwrbtnArmed == 0 || !config.powerButton;
    if (sleepDone && powerDone && !config.powerButtonClear && buttonTimer != nullptr) {
        timerSvcStop(config.timers, buttonTimer);
        buttonTimer = nullptr;
    }
    if (raise && config.sciIrq != kVacpiNoSci && config.machine != nullptr && config.machine->router != nullptr)
        virqSetIsaIrq(config.machine->router, config.machine->osBootCpu, config.sciIrq, config.sciVector);
}

void vacpiFixedHostConfig(VacpiFixedConfig* config, u8 exitsFirmware) {
    config->powerButton = (exitsFirmware & kExitsFirmwarePowerButton) != 0;
    config->powerButtonClear = (exitsFirmware & kExitsFirmwarePowerButtonClear) != 0;
    config->sleepButton = (exitsFirmware & kExitsFirmwareSleepButton) != 0;
    config->sciIrq = acpiGetSciIrq();
    s32 vector = config->sciIrq != kVacpiNoSci ? irqFindVectorOfIrq(config->sciIrq) : -1;
    config->sciVector = vector > 0 ? static_cast<u8>(vector) : 0;
    config->ecStatusPort = acpiEcCommandPort();
    config->hostBattery = acpiBatteryDeviceCount() != 0;
}

void vacpiFixedInit(VacpiFixedHw* hw, const VacpiFixedConfig& config) {
    hw->config = config;
    const VacpiFixedPorts& p = config.ports;
    if (p.smiCmd != kVacpiNoPort) trap(hw, p.smiCmd, 1, &VacpiFixedHw::smiCmdAccess);
    if (p.pm1Cnt != kVacpiNoPort) trap(hw, p.pm1Cnt, 2, &VacpiFixedHw::pm1ControlAccess);
    if (p.pm1Evt != kVacpiNoPort && p.pm1EvtLength >= 4) {
        u16 half = pm1Half(hw);
        trap(hw, p.pm1Evt, half, &VacpiFixedHw::pm1StatusAccess);
        trap(hw, static_cast<u16>(p.pm1Evt + half), half, &VacpiFixedHw::pm1EnableAccess);
        if ((config.powerButton || config.sleepButton) && config.timers != nullptr &&
            dlgRegister(&hw->buttonDelegates, hw, &VacpiFixedHw::buttonPoll) != nullptr) {
            hw->buttonTimer = timerSvcStart(config.timers, timerSvcNow(config.timers) + kVacpiButtonPeriodNs,
                                            kVacpiButtonPeriodNs, &hw->buttonDelegates);
            // The first poll is due at once: a press made during boot shows.
            hw->buttonPoll(hw->buttonTimer, 0);
        }
    }
    // The guest's FADT names the host's timer, a read-only register: the
    // guest reads it without an exit, so that a kernel timing those reads
    // against its TSC calibrates it, and a clock kept on the timer costs no
    // exits. A block of another length than the timer's may hold more than
    // the timer and stays trapped.
    if (p.pmTmr != kVacpiNoPort)
        trap(hw, p.pmTmr, p.pmTmrLength, &VacpiFixedHw::pmTimerAccess, p.pmTmrLength == kVacpiPmTimerLength);
    if (p.gpe0 != kVacpiNoPort && p.gpe0 != 0) trap(hw, p.gpe0, 2, &VacpiFixedHw::gpe0Access);
}

// ---- The exchange port ---------------------------------------------------------------------

VacpiExchange::~VacpiExchange() {
    if (bus != nullptr) vioRemoveHandlers(bus, this);
}

void VacpiExchange::portAccess(IoAccess* access) {
    if (access->isRead != 0 || host == nullptr) return;
    u32 kind;
    switch (static_cast<u8>(access->value)) {
    case kVacpiExchangeBst: kind = kExchangeBst; break;
    case kVacpiExchangePsr: kind = kExchangePsr; break;
    case kVacpiExchangeBrightness: kind = kExchangeBrightness; break;
    default: return;
    }
    u64 now = clock != nullptr ? timerSvcNow(clock) : 0;
    if (evaluated[kind] != 0 && now - lastNs[kind] < kVacpiExchangeMinIntervalNs) return;
    evaluated[kind] = 1;
    lastNs[kind] = now;

    if (kind == kExchangeBrightness) {
        u32 output = 0, level = 0;
        if (gmRead(memory, static_cast<u64>(block) + kVacpiExchangeOdidOffset, &output, 4) != 0) return;
        if (gmRead(memory, static_cast<u64>(block) + kVacpiExchangeHbclOffset, &level, 4) != 0) return;
        if (host->setBrightness == nullptr) return;
        LockGuard guard(&hostEvalLock);
        host->setBrightness(output, level);
        return;
    }
    if (kind == kExchangeBst) {
        if (host->evalBst == nullptr) return;
        u32 values[4] = {};
        u32 error;
        {
            LockGuard guard(&hostEvalLock);
            error = host->evalBst(0, values);
        }
        if (error == 0) gmWrite(memory, static_cast<u64>(block) + kVacpiExchangeBstOffset, values, sizeof(values));
        return;
    }
    if (host->evalPsr == nullptr) return;
    u32 value = 0;
    u32 error;
    {
        LockGuard guard(&hostEvalLock);
        error = host->evalPsr(0, &value);
    }
    if (error == 0) gmWrite(memory, static_cast<u64>(block) + kVacpiExchangePsrOffset, &value, sizeof(value));
}

const VacpiHostServices* vacpiHostAcpiServices() {
    static const VacpiHostServices services = {&acpiEvalBst, &acpiEvalPsr, &acpiSetBacklightLevel};
    return &services;
}

void vacpiExchangeInit(VacpiExchange* exchange, VmIoBus* bus, const GuestMemory* memory, TimerSvc* clock,
                       const VacpiHostServices* host) {
    exchange->bus = bus;
    exchange->memory = memory;
    exchange->clock = clock;
    exchange->host = host;
}

u32 vacpiExchangeRegisterTrap(void* context, u16 port, u32 block) {
    VacpiExchange* exchange = static_cast<VacpiExchange*>(context);
    if (port == 0 || port == kVacpiNoPort) return errSet(kErrGuestAddress, kLocExchangePort, port);
    IoTrapDesc desc{};
    desc.first = port;
    desc.last = port;
    desc.handler = portHandlerBind(exchange, &VacpiExchange::portAccess);
    desc.cpu = cpuOf();
    desc.owner = exchange;
    if (!vioAddHandler(exchange->bus, &desc)) return errSet(kErrGuestAddress, kLocExchangeHandler, port);
    exchange->port = port;
    exchange->block = block;
    return 0;
}

bool vacpiChooseExchangePort(VmIoBus* bus, u16 hostEcCommandPort, u16* port) {
    *port = 0;
    if (hostEcCommandPort != 0) {
        *port = hostEcCommandPort;
        return true;
    }
    s32 free = vioFindFreeWindow(bus, 1, 1, kVacpiNoPort);
    if (free <= 0) return false;
    *port = static_cast<u16>(free);
    return true;
}
