// One guest I/O APIC per I/O APIC of the machine, at its address, with its
// id, first GSI and number of entries. An asserted, unmasked pin becomes a
// message to the local APICs; a level pin holds remote IRR until the EOI of
// its vector. The router hears of EOIs, unmasks and new destinations so
// that it can open or re-direct the real line behind a pin.
#pragma once

#include "kernel/types.h"
#include "vdev/virq_controller.h"
#include "vmm/vm_mmio_bus.h"

class VirqRouter;

constexpr u32 kVioapicWindow = 0x100;
constexpr u32 kVioapicRegSelect = 0x00;
constexpr u32 kVioapicRegWindow = 0x10;
constexpr u32 kVioapicIndexId = 0x00;
constexpr u32 kVioapicIndexVersion = 0x01;
constexpr u32 kVioapicIndexArbitration = 0x02;
constexpr u32 kVioapicIndexFirstEntry = 0x10;
constexpr u32 kVioapicIndexLastEntry = 0x1EF;
constexpr u32 kVioapicVersionBase = 0x11;
constexpr u32 kVioapicBeyondEntries = 0x00178020;
constexpr u32 kVioapicMaxEntries = (kVioapicIndexLastEntry + 1 - kVioapicIndexFirstEntry) / 2;
constexpr u16 kVioapicPinBudget = 0xFF00;

// Redirection entry bits (the low dword; the destination is byte 7).
constexpr u32 kVioapicVectorMask = 0xFF;
constexpr u32 kVioapicDeliveryShift = 8;
constexpr u32 kVioapicDeliveryMask = 7u << kVioapicDeliveryShift;
constexpr u32 kVioapicLogical = 1u << 11;
constexpr u32 kVioapicDeliveryStatus = 1u << 12;
constexpr u32 kVioapicActiveLow = 1u << 13;
constexpr u32 kVioapicRemoteIrr = 1u << 14;
constexpr u32 kVioapicLevel = 1u << 15;
constexpr u32 kVioapicMasked = 1u << 16;
constexpr u32 kVioapicDestShift = 24;  // in the high dword

struct VioapicEntry {
    u32 low;
    u32 high;
};
static_assert(sizeof(VioapicEntry) == 8, "a redirection entry is 8 bytes");

class Vioapic : public VirqController, public VmmioDevice {
public:
    ~Vioapic() override;
    u8 acknowledge() override { return 0; }
    u32 firstInput() const override { return gsiBase; }
    u32 lastInput() const override { return gsiBase + entryCount - 1; }
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    void onMachineStart(VdevMachine* machine);

    VirqRouter* router = nullptr;
    u32 gsiBase = 0;
    u32 entryCount = 0;
    u32 mmioBase = 0;
    u32 ioregsel = 0;
    u32 id = 0;
    u32 version = 0;
    u32 arbitration = 0;
    volatile u32* pinLocks = nullptr;
    VioapicEntry* entries = nullptr;
};

// Builds the guest I/O APIC: every entry masked, its window mapped on mmio
// (may be null), the start subscription on the boot guest CPU's start.
// False when its tables cannot be allocated or entries is 0 or too many.
bool vioapicInit(Vioapic* ioapic, VdevMachine* machine, VirqRouter* router, VmMmioBus* mmio, u8 apicId, u32 gsiBase,
                 u32 entries, u32 mmioBase);
// An assertion of gsi on the calling CPU: 1 when a message was delivered.
u32 vioapicAssertPin(Vioapic* ioapic, u8 cpu, u32 gsi);
// A guest EOI of vector.
void vioapicEoi(Vioapic* ioapic, u8 cpu, u8 vector);
// The register file through IOREGSEL/IOWIN.
u32 vioapicReadRegister(Vioapic* ioapic, u32 index);
void vioapicWriteRegister(Vioapic* ioapic, u32 index, u32 value);
