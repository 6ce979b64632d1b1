// The HPET a VM sees at the real block's address. Registers of comparators
// the OS owns go to the real HPET after translation; the rest is emulated:
// the OS's own view of the main counter (which it may stop while the real
// counter runs on), periodic mode on its first timer, the routes of IRQs it
// owns, and comparators of others as plain storage. In FSB mode an owned
// comparator signals a host vector of the VM, turned back into the guest's
// vector.
#pragma once

#include "cpu/hpet.h"
#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "vmm/vm_mmio_bus.h"

class Vhpet;
class Vlapic;
class VdevMachine;

constexpr u32 kVhpetTimerInterruptEnable = 1u << 2;
constexpr u32 kVhpetTimerPeriodic = 1u << 3;
constexpr u32 kVhpetTimerPeriodicCap = 1u << 4;
constexpr u32 kVhpetTimer64Cap = 1u << 5;
constexpr u32 kVhpetTimerValueSet = 1u << 6;
constexpr u32 kVhpetTimer32Mode = 1u << 8;
constexpr u32 kVhpetTimerFsbEnable = 1u << 14;
constexpr u32 kVhpetRouteShift = 9;
constexpr u32 kVhpetRouteMask = 0x1Fu << kVhpetRouteShift;
constexpr u32 kVhpetConfigLegacy = 1u << 1;
constexpr u32 kVhpetCapLegacy = 1u << 15;
constexpr u8 kVhpetNoVector = 0xFF;
// Guest periods below this are raised to it (and said once), as the local
// APIC timer's.
constexpr u64 kVhpetMinPeriodNs = 50000;

// What the VM takes of the real HPET and of its OS's ownership.
struct VhpetHost {
    u32 base;  // the real register block, 0: none
    u32 timerCount;
    const u8* owners;     // owner key of every real comparator
    u8 osKey;             // the OS's owner key
    u8 osBootApicId;      // FSB messages go to the OS's boot CPU
    bool ownsLegacyIrqs;  // IRQ 2 and IRQ 8
    u32 ownedIrqMask;     // bit j: the OS owns IRQ j (0-31)
    u64 writeCost;        // A: one 64-bit comparator write, in counter ticks
    u64 readCost;         // B: two back-to-back counter reads
};

struct VhpetTimer {
    u8 owned = 0;
    u8 hostVector = kVhpetNoVector;
    u8 enabledAtHalt = 0;
    u8 interruptEnable = 0;
    u8 periodic = 0;
    u8 periodicCapable = 0;
    u8 valueSet = 0;
    u8 highPending = 0;
    u32 highHalf = 0;
    u32 allowedRoutes = 0;
    u8 route = 0;
    u32 fsbValue = 0;
    u32 fsbAddress = 0;
    u32 shadowConfig = 0;
    u64 comparator = ~0ull;  // or the period in periodic mode
    Vhpet* owner = nullptr;
    intHandlerRecord handler{};  // on the host vector, the OS's boot CPU only
    // A periodic timer routed to an I/O APIC input: first in the chain of
    // that IRQ's host vector, it re-arms the comparator before the router
    // passes the interrupt on.
    u8 lineVector = kVhpetNoVector;
    intHandlerRecord lineHandler{};
};

class Vhpet : public VmmioDevice {
public:
    // Silences the owned comparators as a guest halt does, gives the host
    // vectors back and leaves the window.
    ~Vhpet() override;
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;

    VdevMachine* machine = nullptr;
    VhpetHost host{};
    u32 ownedCount = 0;
    u8 map[kHpetMaxTimers] = {};        // guest timer -> real timer
    VhpetTimer timers[kHpetMaxTimers];  // by real timer
    u8 legacyAllowed = 0;
    u8 guestHalted = 0;
    u64 addOffset = 0;
    u64 subOffset = 0;
    u64 frozen = ~0ull;
    u64 minPeriodTicks = 0;  // kVhpetMinPeriodNs in counter ticks
    u8 clampLogged = 0;
};

// Builds the view; false without an HPET. Host vectors are set apart by
// vhpetAttach, or by the caller (vhpetSetHostVector).
bool vhpetInit(Vhpet* hpet, const VhpetHost& host);
// The host's HPET and the ownership of the OS with that key.
VhpetHost vhpetHostOf(u8 osKey, u8 osBootApicId);
// Gives every owned comparator a host vector with its handler and maps the
// window on mmio. A vector that cannot be had stops the OS (false).
bool vhpetAttach(Vhpet* hpet, VmMmioBus* mmio, VdevMachine* machine);
void vhpetSetHostVector(Vhpet* hpet, u32 realTimer, u8 vector);
// Guest accesses at offset o of the window (sizes 1, 2, 4, 8).
u64 vhpetRead(Vhpet* hpet, u32 offset, u32 size);
void vhpetWrite(Vhpet* hpet, u32 offset, u32 size, u64 value);
u64 vhpetReadCounter(const Vhpet* hpet);
// An FSB interrupt of an owned comparator on the OS's boot CPU, whose guest
// CPU's local APIC is lapic: the guest's vector, and the next period.
void vhpetHostInterrupt(Vhpet* hpet, u8 vector, Vlapic* lapic);
// An interrupt on the I/O APIC input that periodic real timer realTimer is
// routed to: its next period once the comparator has passed (the input may
// be shared).
void vhpetLineInterrupt(Vhpet* hpet, u32 realTimer);
