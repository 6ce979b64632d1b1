// The local APIC of one guest CPU in the xAPIC layout: the register page of
// the virtual CPU, IRR/ISR/TPR and the priority they give, flat and cluster
// logical destinations, the ICR with its shorthands, start-up IPIs to the
// OS's own CPUs, LINT0/LINT1 and the APIC timer. The virtual CPU asks
// vlapicHasInterrupt and takes the vector with vlapicAcceptInterrupt before
// every entry; it calls vlapicRead before a guest read of the page and
// vlapicWrite after a guest write of it.
//
// Other CPUs only set IRR bits (under the IRR lock) and the NMI flag, then
// kick this CPU's host CPU with IPI 0x37; everything else is touched on the
// own host CPU.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/kit/delegate.h"
#include "kernel/types.h"
#include "vdev/tick_sync.h"
#include "vdev/timer_svc.h"
#include "vmm/vm_mmio_bus.h"

class VdevMachine;
class Vlapic;
struct VdevCpu;

constexpr u8 kVlapicKickVector = 0x37;
constexpr u32 kVlapicVersion = 0x00040011;
constexpr u32 kVlapicPageSize = 0x1000;
constexpr u32 kVlapicLockBudget = 4096;
constexpr u8 kVlapicFirstVector = 16;

// Register offsets.
constexpr u32 kVlapicId = 0x020;
constexpr u32 kVlapicVersionReg = 0x030;
constexpr u32 kVlapicTpr = 0x080;
constexpr u32 kVlapicApr = 0x090;
constexpr u32 kVlapicPpr = 0x0A0;
constexpr u32 kVlapicEoi = 0x0B0;
constexpr u32 kVlapicLdr = 0x0D0;
constexpr u32 kVlapicDfr = 0x0E0;
constexpr u32 kVlapicSvr = 0x0F0;
constexpr u32 kVlapicIsr = 0x100;
constexpr u32 kVlapicTmr = 0x180;
constexpr u32 kVlapicIrr = 0x200;
constexpr u32 kVlapicEsr = 0x280;
constexpr u32 kVlapicLvtCmci = 0x2F0;
constexpr u32 kVlapicIcrLow = 0x300;
constexpr u32 kVlapicIcrHigh = 0x310;
constexpr u32 kVlapicLvtTimer = 0x320;
constexpr u32 kVlapicLvtThermal = 0x330;
constexpr u32 kVlapicLvtPerf = 0x340;
constexpr u32 kVlapicLint0 = 0x350;
constexpr u32 kVlapicLint1 = 0x360;
constexpr u32 kVlapicLvtError = 0x370;
constexpr u32 kVlapicInitialCount = 0x380;
constexpr u32 kVlapicCurrentCount = 0x390;
constexpr u32 kVlapicDivide = 0x3E0;

constexpr u32 kVlapicLvtMasked = 1u << 16;
constexpr u32 kVlapicLvtReset = kVlapicLvtMasked;
constexpr u32 kVlapicLint0Boot = 0x00000700;  // ExtINT, unmasked
constexpr u32 kVlapicLint1Boot = 0x00000400;  // NMI, unmasked
constexpr u32 kVlapicLint1Page = 0x00010400;
constexpr u32 kVlapicTimerModeShift = 17;
constexpr u32 kVlapicTimerPeriodic = 1;
constexpr u32 kVlapicBaseBsp = 1u << 8;
constexpr u32 kVlapicBaseEnable = 1u << 11;
constexpr u32 kVlapicBaseFrame = 0xFFFFF000u;
constexpr u32 kVlapicDfrFlat = 0xFu;  // model in bits 28-31

// Guest timer periods below this are raised to it (and said once).
constexpr u64 kVlapicMinPeriodNs = 50000;

using VlapicEvent = DelegateListOf<Vlapic*>;
using VlapicThresholdEvent = DelegateListOf<u32>;

class Vlapic : public VmmioDevice {
public:
    ~Vlapic() override;
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    void onTimerExpired(TimerSvcTimer* timer, u32 unused);
    // The vPIC's output subscriber (LINT0 of the boot guest CPU).
    void onLint0(u32 mode, u32 vector);

    VlapicEvent interruptPending;
    VlapicEvent nmiPendingEvent;
    VlapicThresholdEvent tprThreshold;
    VdevMachine* machine = nullptr;
    u8* page = nullptr;  // the virtual CPU's register page
    u32 idShadow = 0;
    u8 tpr = 0;
    u32 svr = 0xFF;
    u32 isr[8] = {};
    u32 tmr[8] = {};
    u32 irr[8] = {};
    u32 lvtTimer = kVlapicLvtReset, lvtThermal = kVlapicLvtReset, lvtPerf = kVlapicLvtReset;
    u32 lvtCmci = kVlapicLvtReset, lint0 = kVlapicLvtReset, lint1 = kVlapicLvtReset, lvtError = kVlapicLvtReset;
    u32 initialCount = 0;
    u32 currentInitialCount = 0;
    u32 divideConfig = 0;
    u32 apicBase = 0;
    // Timer ticks per TSC tick, 32.32 fixed point.
    u64 timerPerTscFx = 0;
    u64 timerStart = 0;  // TSC
    volatile u8 highestIrr = 0;
    u8 highestIsr = 0;
    volatile u8 extIntPending = 0;
    volatile u8 nmiPending = 0;
    u8 hostCpu = 0;
    u8 apicId = 0;
    u8 timerModeChanged = 0;
    u8 clampLogged = 0;
    u8 bsp = 0;  // the OS's boot guest CPU: its timer runs on the timer service
    volatile u32 irrLock = 0xFFFFFFFFu;
    u32 timerKhz = 0;
    TimerSvc* timers = nullptr;
    TimerSvcTimer* guestTimer = nullptr;
    TimerSvcEvent timerExpiry;
    u8 expirySubscribed = 0;
    VdevCpu* cpu = nullptr;
    intHandlerRecord kickRecord{};
    intHandlerRecord timerRecord{};
    // The slave side of tick synchronisation (its real timer follows a
    // master OS's tick rate); slave 0 leaves the timer as the guest set it.
    TickSync tickSync;
};

// Builds the local APIC of the guest CPU cpu on the calling host CPU, over
// the virtual CPU's page; timers is the OS's timer service (the boot CPU's
// timer runs there), mmio the VM's MMIO bus (null: no region).
void vlapicInit(Vlapic* lapic, VdevMachine* machine, VdevCpu* cpu, u8* page, TimerSvc* timers, VmMmioBus* mmio,
                u32 timerKhz, u32 tscKhz, bool apicFeature);

// 1 when an interrupt can be injected; else the TPR threshold is updated and
// the ExtINT flag answers.
u32 vlapicHasInterrupt(Vlapic* lapic);
// The vector to inject (IRR to ISR), the vPIC's for a pending ExtINT, 0 none.
u8 vlapicAcceptInterrupt(Vlapic* lapic);
// The host CPU of the guest CPU that takes a message to destination, as
// seen from the guest CPU of hostCpu (its logical model); -1 when none of
// the machine's CPUs would take it.
s32 vlapicMessageTarget(VdevMachine* machine, u8 hostCpu, bool logical, u8 destination);
// An interrupt message from this CPU's guest (I/O APIC, MSI, ICR).
void vlapicDeliverMessage(Vlapic* lapic, u8 destination, bool logical, u32 mode, u32 value);
void vlapicDeliverLocal(Vlapic* lapic, u32 mode, u32 value);
// The vPIC's output on LINT0.
void vlapicLint0Input(Vlapic* lapic, u32 mode, u32 vector);
void vlapicSetBase(Vlapic* lapic, u32 value);
// Page hooks, by offset in the page.
void vlapicRead(Vlapic* lapic, u32 offset);
void vlapicWrite(Vlapic* lapic, u32 offset);
u32 vlapicTimerCurrentCount(Vlapic* lapic);
// The kick: pending work of this guest CPU on its own host CPU.
void vlapicNotify(Vlapic* lapic);
// The kick IPI and the host timer interrupt on this CPU.
void vlapicKickHandler(Vlapic* lapic);
void vlapicHostTimerHandler(Vlapic* lapic);
// The computed priority.
u8 vlapicPpr(const Vlapic* lapic);
// Sets an IRR bit as the given host CPU; vectors below 16 set nothing.
void vlapicSetIrr(Vlapic* lapic, u8 vector, u8 ownerCpu);

// Reads the OS's tick-synchronisation settings (/OS/n `tick_slave`, the
// master's descriptor, the PM timer port) into the local APIC's slave state.
void vlapicTickSyncSettings(Vlapic* lapic);

// Timer arithmetic, apart for its edges: the divisor of a divide nibble
// (none counts as 1), the period of a count in ns (0 for count 0 or no
// frequency), the timer ticks of a TSC span in 32.32 fixed point.
u32 vlapicDivisor(u32 nibble);
u64 vlapicPeriodNs(u32 count, u32 divisor, u32 timerKhz);
u64 vlapicTimerPerTscFx(u32 timerKhz, u32 tscKhz);
u64 vlapicTscToTimerTicks(u64 tscTicks, u64 fx);
