// The ACPI fixed hardware a virtualized OS sees behind the ports its FADT
// names (the host's own SMI command port, PM1a event and control blocks, PM
// timer and GPE0 block). The guest owns none of that hardware, so every
// register is the guest's own: SMI_CMD takes only ACPI_ENABLE and
// ACPI_DISABLE, PM1 status and enable are kept per guest (the host's status
// is read only for the power and sleep buttons a poll forwards), PM1 control
// turns the guest's soft-off into the stop of the OS, and the PM timer reads
// the host's (the guest's own reads reach it without an exit). The exchange port lets the guest's DSDT ask for host
// battery, AC and brightness services.
#pragma once

#include "kernel/kit/delegate.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "platform/ec.h"
#include "vdev/timer_svc.h"
#include "vmm/vm_io_bus.h"

class VdevMachine;

constexpr u16 kVacpiNoPort = 0xFFFF;
constexpr u8 kVacpiPmTimerLength = 4;  // the PM timer's block: one 32-bit register
constexpr u8 kVacpiNoSci = 0xFF;

// PM1 bits.
constexpr u16 kPm1PwrbtnBit = 1u << 8;
constexpr u16 kPm1SlpbtnBit = 1u << 9;
constexpr u8 kPm1HighPwrbtn = 1u << 0;  // the same bits in the register's high byte
constexpr u8 kPm1HighSlpbtn = 1u << 1;
constexpr u16 kPm1CntSciEn = 1u << 0;
constexpr u8 kPm1CntHighSlpEn = 1u << 5;  // bit 13 of the control register
constexpr u8 kPm1CntHighSlpTyp = 0x1C;    // bits 10-12
constexpr u8 kPm1CntHighSoftOff4 = 0x10;  // SLP_TYP 4
constexpr u8 kPm1CntHighSoftOff5 = 0x14;  // SLP_TYP 5

// The GPE0 answer when the host EC has an event: GPE 1 pending and enabled.
constexpr u8 kVacpiGpe1 = 2;

constexpr u64 kVacpiButtonPeriodNs = 751000000;

// Exchange-block commands and layout.
constexpr u8 kVacpiExchangeBst = 0xBA;
constexpr u8 kVacpiExchangePsr = 0xBB;
constexpr u8 kVacpiExchangeBrightness = 0x20;
constexpr u32 kVacpiExchangeBstOffset = 0;
constexpr u32 kVacpiExchangePsrOffset = 16;
constexpr u32 kVacpiExchangeOdidOffset = 20;
constexpr u32 kVacpiExchangeHbclOffset = 24;
// A guest can ask for host ACPI evaluations no more often than this, per
// command: they run the host's AML, which is slow and shared by all OSes.
constexpr u64 kVacpiExchangeMinIntervalNs = 250000000;

// The blocks of the guest FADT, as the table builder chose them
// (kVacpiNoPort: none).
struct VacpiFixedPorts {
    u8 acpiEnable, acpiDisable;
    u16 smiCmd;
    u16 pm1Evt;  // usable PM1a event block; status half, then enable half
    u8 pm1EvtLength;
    u16 pm1Cnt;
    u16 pmTmr;
    u8 pmTmrLength;
    u16 gpe0;
};

struct VacpiFixedConfig {
    VmIoBus* bus;
    VdevMachine* machine;  // the stop of the OS and the router for the SCI
    TimerSvc* timers;      // the OS's timer service, for the button poll
    VacpiFixedPorts ports;
    // ACPI_power_button (1: forward the first press, 2: every press, and
    // the guest's clear of PWRBTN_STS clears the host's) and ACPI_sleep_button.
    bool powerButton, powerButtonClear, sleepButton;
    u8 sciIrq;     // the host SCI, kVacpiNoSci when none
    u8 sciVector;  // its host vector
    // The host EC's command/status port, 0 without an EC; and whether the
    // host has a battery (then an EC event shows as GPE 1).
    u16 ecStatusPort;
    bool hostBattery;
    // Called when the guest enables ACPI: route the SCI (an override of the
    // host MADT) to the guest. Null: nothing to route.
    void (*routeSci)(void* context);
    void* routeContext;
};

class VacpiFixedHw : public KitObject {
public:
    ~VacpiFixedHw() override;

    void smiCmdAccess(IoAccess* access);
    void pm1ControlAccess(IoAccess* access);
    void pm1StatusAccess(IoAccess* access);
    void pm1EnableAccess(IoAccess* access);
    void pmTimerAccess(IoAccess* access);
    void gpe0Access(IoAccess* access);
    void buttonPoll(TimerSvcTimer* timer, u32);

    VacpiFixedConfig config{};
    u8 sciEnabled = 0;
    u16 pm1Enable = 0;  // the guest's PM1 enable register
    u8 slpbtnStatus = 0, slpbtnArmed = 1;
    u8 pwrbtnStatus = 0, pwrbtnArmed = 1;
    TimerSvcTimer* buttonTimer = nullptr;
    TimerSvcEvent buttonDelegates;
};

// The host's side of the configuration: the buttons the OS's mode byte 205
// forwards (os/os_start.h), the host SCI and its vector, the host EC's
// command port and whether the host has a battery. Bus, machine, timers and
// ports stay the caller's.
void vacpiFixedHostConfig(VacpiFixedConfig* config, u8 exitsFirmware);

// Installs the handlers in order (SMI_CMD, PM1 control, the PM1 event
// halves with the button poll, PM timer, GPE0); a refused range is left out.
// With power or sleep button forwarding the host is polled at once, then
// every 751 ms.
void vacpiFixedInit(VacpiFixedHw* hw, const VacpiFixedConfig& config);
bool vacpiFixedSlpbtnEnabled(const VacpiFixedHw* hw);
bool vacpiFixedPwrbtnEnabled(const VacpiFixedHw* hw);

// ---- The exchange port ---------------------------------------------------------------------

// Host services behind the exchange port (platform ACPI); an absent entry
// answers nothing.
struct VacpiHostServices {
    u32 (*evalBst)(u32 battery, u32 values[4]);
    u32 (*evalPsr)(u32 adapter, u32* value);
    u32 (*setBrightness)(u32 output, u32 level);
};

// The host's own ACPI services (platform/acpi_devices.h): battery 0's _BST,
// AC adapter 0's _PSR, the brightness of a display output (1-based).
const VacpiHostServices* vacpiHostAcpiServices();

class VacpiExchange : public KitObject {
public:
    ~VacpiExchange() override;
    void portAccess(IoAccess* access);

    VmIoBus* bus = nullptr;
    const GuestMemory* memory = nullptr;
    TimerSvc* clock = nullptr;
    const VacpiHostServices* host = nullptr;
    u16 port = 0;
    u32 block = 0;
    u64 lastNs[3] = {};  // per command: BST, PSR, brightness
    u8 evaluated[3] = {};
};

// clock is the OS's timer service, the time line of the rate limit; without
// one only the first request of each kind is served.
void vacpiExchangeInit(VacpiExchange* exchange, VmIoBus* bus, const GuestMemory* memory, TimerSvc* clock,
                       const VacpiHostServices* host);
// The DSDT's trap hook (context: the exchange): traps port for the block.
// 0, or error 21 when the port is 0 or already covered.
u32 vacpiExchangeRegisterTrap(void* context, u16 port, u32 block);
// The exchange port: the host EC's command port, or without an EC the
// highest port below 0xFFFF that no device covers and the OS does not own.
// False when there is none; never port 0.
bool vacpiChooseExchangePort(VmIoBus* bus, u16 hostEcCommandPort, u16* port);
