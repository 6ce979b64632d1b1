// The virtual 8254 of a VM at ports base..base+3, clocked at 1193180 Hz.
// Counters are not stepped: count and output follow from the TSC, and
// counter 0's interrupts come from a timer of the OS's timer service, which
// raises IRQ 0 through the router. Counter 2's gate and output are those of
// port B.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "vdev/legacy_ports.h"
#include "vdev/timer_svc.h"
#include "vmm/vm_io_bus.h"

class VdevMachine;
class VirqRouter;

constexpr u16 kVpitBasePort = 0x40;
constexpr u32 kVpitClockHz = 1193180;
constexpr u32 kErrVpit = 118;
// Counter 0 periods below this are raised to it (and said once), as the
// local APIC timer's.
constexpr u64 kVpitMinPeriodNs = 50000;

// Control word fields.
constexpr u8 kVpitSelectShift = 6;
constexpr u8 kVpitSelectReadBack = 3;
constexpr u8 kVpitAccessShift = 4;
constexpr u8 kVpitAccessLatch = 0;
constexpr u8 kVpitAccessLow = 1;
constexpr u8 kVpitAccessHigh = 2;
constexpr u8 kVpitAccessLowHigh = 3;
constexpr u8 kVpitModeShift = 1;
constexpr u8 kVpitBcd = 1u << 0;
constexpr u8 kVpitReadBackNoCount = 1u << 5;   // 0: latch the count
constexpr u8 kVpitReadBackNoStatus = 1u << 4;  // 0: latch the status
constexpr u8 kVpitStatusOut = 1u << 7;
constexpr u8 kVpitStatusNullCount = 1u << 6;

constexpr u8 kVpitInitialControl = 0x34;   // mode 2, low then high byte, binary
constexpr u8 kVpitChannel2Control = 0x36;  // mode 3
constexpr u32 kVpitInitialReload = 0xFFFF;
constexpr u32 kVpitChannel2Reload = 0xFFFE;
// Count 0 written as two bytes is the largest count, as on the 8254.
constexpr u32 kVpitFullCount = 0x10000;

class VpitCounter : public KitObject {
public:
    virtual void setGate(bool high) = 0;
    virtual void restart() = 0;
    // The count as the counter holds it, 1..reload.
    virtual u32 currentCount() = 0;

    u32 reload = kVpitInitialReload;
    u64 startTsc = 0;
    u32 pendingOneShots = 0;  // mode 0
    u8 control = kVpitInitialControl;
    u16 lowByte = 0;
    u16 latchedCount = 0;
    u8 countLatched = 0;
    u8 statusLatched = 0;
    u8 readLowNext = 1;
    u8 writeLowNext = 1;
    u8 mode = 2;
    u64 tscPerPitTick = 1;
};

// Counters 1 and 2, and every counter off the standard base.
class VpitCounterGated : public VpitCounter {
public:
    void setGate(bool high) override;
    void restart() override;
    u32 currentCount() override;

    u64 gateLowTsc = 0;  // 0: gate high
    u64 totalLowTsc = 0;
};

// Counter 0 on the standard base: a timer of the OS's timer service.
class VpitCounterTimer : public VpitCounter {
public:
    ~VpitCounterTimer() override;
    void setGate(bool) override {}
    void restart() override;
    u32 currentCount() override;
    void onExpiry(TimerSvcTimer* timer, u32);

    u64 periodNs = 0;
    TimerSvc* timers = nullptr;
    TimerSvcTimer* timer = nullptr;
    VirqRouter* router = nullptr;
    u8 osBootCpu = 0;
    u8 clampLogged = 0;
    TimerSvcEvent expiry;
};

class Vpit : public KitObject {
public:
    ~Vpit() override;
    void port(IoAccess* access);

    u16 base = kVpitBasePort;
    VmIoBus* bus = nullptr;
    VpitCounter* counters[3] = {nullptr, nullptr, nullptr};
};

// Builds the PIT and traps its ports. Counter 0 starts its timer at once
// with reload (the value measured on the real PIT, 0xFFFF when none); off
// the standard base all counters only count. False when memory runs out.
bool vpitInit(Vpit* pit, VmIoBus* bus, VdevMachine* machine, VirqRouter* router, TimerSvc* timers, u16 base,
              u32 reload);
// Port B's view of counter 2.
VdevPitChannel2 vpitChannel2(Vpit* pit);

// The pieces, for the ports and port B.
void vpitWriteControl(Vpit* pit, u8 value);
void vpitCounterWriteData(VpitCounter* counter, u8 value);
u8 vpitCounterReadData(VpitCounter* counter);
u32 vpitCounterReadCount(VpitCounter* counter);
u8 vpitCounterOutput(VpitCounter* counter);
