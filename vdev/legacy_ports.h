// The legacy PC ports a virtualized guest touches during boot and in its
// drivers, each deciding between the real hardware and a local answer:
// Vrtc (CMOS/RTC 0x70/0x71), Vkbc (keyboard controller 0x60/0x64),
// VportSysCtrl (port B, 0x61), VportSysCtrlA (port A, 0x92) and VportFchPm
// (the AMD FCH power-management pair 0xCD6/0xCD7, only to show the SMBus
// controller's I/O base).
//
// Whatever resets or reconfigures the whole machine stays inside the VM: a
// reset pulse (keyboard controller or port 0x92) resets only the guest, A20
// changes reach the hardware only for the OS that owns the keyboard
// controller (IRQs 1 and 12, ports 0x60 and 0x64), and CMOS writes reach
// only the RTC's time, alarm and status registers; the rest of CMOS is
// shadowed per VM, so the shutdown byte and the firmware's NVRAM stay as
// they are.
//
// Each component registers its ports at construction (refusals are ignored)
// and removes every handler it owns in its destructor.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "vmm/vm_io_bus.h"

// ---- Ports and bits ---------------------------------------------------------------------

constexpr u16 kVkbcDataPort = 0x60;
constexpr u16 kVkbcCommandPort = 0x64;  // status on read
constexpr u16 kVportSysCtrlPort = 0x61;
constexpr u16 kVportSysCtrlAPort = 0x92;
constexpr u16 kVrtcIndexPort = 0x70;
constexpr u16 kVrtcDataPort = 0x71;
constexpr u16 kVportFchPmIndex = 0xCD6;
constexpr u16 kVportFchPmData = 0xCD7;

constexpr u8 kVkbcStatusOutputFull = 1u << 0;
constexpr u8 kVkbcStatusInputFull = 1u << 1;
constexpr u8 kVkbcStatusSystem = 1u << 2;
constexpr u8 kVkbcNoControllerStatus = kVkbcStatusSystem;  // shown for a status of 0xFF
constexpr u32 kVkbcDrainReads = 16;
constexpr u32 kVkbcMaxPolledReads = 32;  // data reads after status reads before the ports go quiet
constexpr u32 kVkbcInputPolls = 10000;   // bound on the wait before a forwarded data byte
constexpr u8 kVkbcCmdWriteOutput = 0xD1;
constexpr u8 kVkbcCmdA20Off = 0xDD;
constexpr u8 kVkbcCmdA20On = 0xDF;
constexpr u8 kVkbcCmdPulseFirst = 0xF0;   // 0xF0-0xFF pulse output lines whose bits are clear
constexpr u8 kVkbcOutputReset = 1u << 0;  // active low: clear asserts reset
constexpr u8 kVkbcOutputA20 = 1u << 1;
constexpr u32 kVkbcIrqKeyboard = 1;
constexpr u32 kVkbcIrqMouse = 12;

constexpr u8 kVportSysCtrlGate2 = 1u << 0;
constexpr u8 kVportSysCtrlWritable = 0x0F;
constexpr u8 kVportSysCtrlInitial = 0x0C;  // parity and channel checks off
constexpr u8 kVportSysCtrlRefresh = 1u << 4;
constexpr u8 kVportSysCtrlOut2 = 1u << 5;

constexpr u8 kVportSysCtrlAReset = 1u << 0;
constexpr u8 kVportSysCtrlAA20 = 1u << 1;

constexpr u8 kVrtcIrq = 8;
constexpr u8 kVrtcLastRtcRegister = 0x0D;  // time, alarm, status A-D
constexpr u8 kVrtcStatusB = 0x0B;
constexpr u8 kVrtcInterruptEnables = 0x70;  // status B: update-ended, alarm, periodic
constexpr u32 kVrtcCmosSize = 128;

// ---- What the devices reach through others ------------------------------------------------

// The VM's reset: the OS is marked as after a triple fault and its other
// CPUs stop. Given by the VM's construction.
struct VdevGuestReset {
    void (*reset)(void* context);
    void* context;
};

// The VM's interrupt router, as far as a legacy device needs it: the RTC's
// IRQ 8 and the keyboard's IRQs 1 and 12 are host lines of the owning OS and
// reach the guest through the router's own handling of owned lines, so the
// devices keep the handle without raising through it themselves.
struct VdevIrqSink {
    void (*setIsaIrq)(void* router, u8 irq, bool level);
    void* router;
};

// Channel 2 of the VM's PIT: its gate follows port B bit 0, its output shows
// in port B bit 5. An absent entry leaves the gate alone and reads output 0.
struct VdevPitChannel2 {
    void (*setGate)(void* pit, bool on);
    bool (*output)(void* pit);
    void* pit;
};

// Whether the OS owns the keyboard controller: IRQs 1 and 12 and ports 0x60
// and 0x64.
bool vdevOwnsKeyboard(u8 osKey);

// ---- RTC and CMOS -----------------------------------------------------------------------------

class Vrtc : public KitObject {
public:
    ~Vrtc() override;
    void indexPort(IoAccess* access);
    void dataPort(IoAccess* access);

    VmIoBus* bus = nullptr;
    VdevIrqSink irq{};
    u8 osKey = 0;
    u8 allowed = 0;
    u8 index = 0;  // the last byte written to port 0x70, NMI mask bit included
    u8 shadow[kVrtcCmosSize] = {};
    u8 shadowed[kVrtcCmosSize / 8] = {};
};

// allowed = ports 0x70/0x71 belong to nobody, to all or to this OS, and IRQ 8
// to this OS; then the RTC's interrupt enables are switched off.
void vrtcInit(Vrtc* rtc, VmIoBus* bus, u8 osKey, const VdevIrqSink& irq);

// ---- Keyboard controller and port A -------------------------------------------------------------

class Vkbc : public KitObject {
public:
    ~Vkbc() override;
    void dataPort(IoAccess* access);
    void statusPort(IoAccess* access);

    VmIoBus* bus = nullptr;
    VdevGuestReset reset{};
    u8 owner = 0;    // the OS owns the controller: A20 commands reach it
    u8 working = 0;  // the output buffer could be emptied at construction
    u8 blocked = 0;
    u8 statusSeen = 0;
    u32 dataReads = 0;
    u8 pendingCommand = 0;  // 0xD1 while its data byte is awaited
    u8 a20 = 1;             // the guest's A20 as its commands left it
};

void vkbcInit(Vkbc* kbc, VmIoBus* bus, u8 osKey, const VdevGuestReset& reset);

class VportSysCtrlA : public KitObject {
public:
    ~VportSysCtrlA() override;
    void port(IoAccess* access);

    VmIoBus* bus = nullptr;
    VdevGuestReset reset{};
    u8 owner = 0;
    u8 state = 0;  // bit 1 A20 as the guest left it; bit 0 always reads 0
};

void vportSysCtrlAInit(VportSysCtrlA* port, VmIoBus* bus, u8 osKey, const VdevGuestReset& reset);

// ---- Port B -----------------------------------------------------------------------------------------

class VportSysCtrl : public KitObject {
public:
    ~VportSysCtrl() override;
    void port(IoAccess* access);

    VmIoBus* bus = nullptr;
    VdevPitChannel2 pit{};
    u8 state = 0;  // bits 0-3 as last written, bit 5 the channel-2 output
};

void vportSysCtrlInit(VportSysCtrl* port, VmIoBus* bus, const VdevPitChannel2& pit);

// ---- FCH power-management pair ------------------------------------------------------------------------

class VportFchPm : public KitObject {
public:
    ~VportFchPm() override;
    void port(IoAccess* access);

    VmIoBus* bus = nullptr;
    u8 state = 0;  // 0 idle, 1 low byte selected, 2 high byte selected
    u8 index = 0;
    u16 value = 0;
};

// index and value: the register pair that holds the SMBus I/O base, as the
// SMBus detection read it.
void vportFchPmInit(VportFchPm* port, VmIoBus* bus, u8 index, u16 value);
