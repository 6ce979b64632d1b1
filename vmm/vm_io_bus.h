// The I/O-port bus of a virtual machine: for every port whether a guest
// access runs on the real port or leaves the guest, and, for a port that
// leaves it, the device that registered the port. The bus keeps the OS's
// hardware I/O-intercept bitmap in step with its handlers.
//
// Deny by default: a port that no device covers reaches the real port only
// when the configuration passes it through (a port of this OS, a shared
// port, or any port of the helper machine outside the ranges of other
// owners); otherwise a read gives all ones and a write is dropped. The
// hardware bitmap follows the same rule: a port leaves the guest unless it
// is passed through and no device covers it, or the device that covers it
// lets the guest at the real port.
#pragma once

#include "kernel/kit/delegate.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

struct OsRecord;
class VmIoBus;

constexpr u32 kVioPorts = 0x10000;
constexpr u32 kVioBitmapBytes = kVioPorts / 8;
constexpr u32 kVioBitmapHalf = kVioBitmapBytes / 2;  // ports 0x0000-0x7FFF, then 0x8000-0xFFFF

// One guest port access, filled by the caller on its stack; the bus fills
// owner and bus.
struct IoAccess {
    u32 port;   // first port of the access
    u32 value;  // written, or stored by the handler of a read
    u16 size;   // 1, 2 or 4
    u8 isRead;
    void* owner;  // the serving handler's owner key
    VmIoBus* bus;
};

// The delegate of a handler: the invoker calls the member function on the
// target with the access record.
struct PortHandler {
    using Invoker = void (*)(const PortHandler*, IoAccess*);
    Invoker invoker;
    void* target;
    alignas(4) u8 member[8];
};

// A fresh record's invoker until a descriptor is copied in.
void vioNoopTarget(const PortHandler* handler, IoAccess* access);

template <typename T>
void portHandlerThunk(const PortHandler* handler, IoAccess* access) {
    void (T::*member)(IoAccess*);
    __builtin_memcpy(&member, handler->member, sizeof member);
    (static_cast<T*>(handler->target)->*member)(access);
}

template <typename T>
PortHandler portHandlerBind(T* target, void (T::*member)(IoAccess*)) {
    static_assert(sizeof member <= sizeof(PortHandler::member), "member-function pointer fits the delegate");
    PortHandler handler{};
    handler.invoker = &portHandlerThunk<T>;
    handler.target = target;
    __builtin_memcpy(handler.member, &member, sizeof member);
    return handler;
}

// What a device registers: a port range, its delegate and its owner key.
struct IoTrapDesc {
    u16 first;
    u16 last;  // inclusive
    PortHandler handler;
    u8 cpu;       // local APIC id of the registering CPU (recorded only)
    void* owner;  // the removal key, passed to the handler in the access
    // The real port answers as the handler does (a read-only host register
    // the handler reads through): the guest's own IN and OUT reach it
    // without an exit; the handler serves the accesses the hypervisor makes
    // for the guest.
    u8 direct;
};

// A registered range: the descriptor copied in. A record is counted under
// the bus lock: once by the bus's table, once by every dispatch calling
// through it; the last of them frees it.
class IoHandlerRecord : public KitObject {
public:
    IoTrapDesc desc{};
    u32 holders = 1;
    IoHandlerRecord* nextRemoved = nullptr;  // a removal's own list, freed after the lock
};

// One entry of the bus's table: the range beside its record, so that the
// bisection reads the table alone.
struct IoHandlerSlot {
    u16 first;
    u16 last;  // inclusive
    IoHandlerRecord* record;
};

// Slots of the first table; each growth doubles it.
constexpr u32 kVioFirstSlots = 16;
// Growths one registration tries before it gives up as on a failed
// allocation (only CPUs filling each new table between its tries need more).
constexpr u32 kVioGrowTries = 4;

using VioListenerList = DelegateListOf<VmIoBus*>;

class VmIoBus : public KitObject {
public:
    ~VmIoBus() override;

    // Bitmap-change listeners (the virtual-8086 monitor): called on the CPU
    // that registered them with the bus and listener locks held; they must
    // not call the bus.
    VioListenerList listeners;
    void* vm = nullptr;  // the owning VM
    u8* hardwareBitmap[2] = {nullptr, nullptr};
    // Advanced under the lock with every change of the hardware bitmap, on
    // whichever CPU made it: a copy of the bitmap (the virtual-8086
    // monitor's TSS) compares it before each use.
    volatile u32 bitmapGeneration = 0;
    u8 configuredBitmap[kVioBitmapBytes] = {};
    // The registered ranges by first port (they never overlap), read and
    // changed only under the lock; grown outside it.
    IoHandlerSlot* slots = nullptr;
    u32 slotCount = 0;
    u32 slotCapacity = 0;
    volatile u32 lock = 0;
    u8 helperMachine = 0;
};

// Builds the bus of the VM of os: the configuration from the I/O range table
// (everything trapped except the OS's own and the shared ranges; for the
// helper machine everything passed through except the ranges of other
// owners), then the hardware bitmap of the OS's mode record from it.
void vioBusInit(VmIoBus* bus, void* vm, const OsRecord* os);
// The same from the parts of the OS it reads: its key (boot-CPU APIC id),
// the helper-machine flag and its 8 KB hardware bitmap (may be null).
void vioBusInitFor(VmIoBus* bus, void* vm, u8 osKey, bool helperMachine, u8* hardwareBitmap);

// Registers the range; false (nothing changed) when it overlaps a range
// already registered. The test and the append are one lock hold.
bool vioAddHandler(VmIoBus* bus, const IoTrapDesc* desc);
// Removal and dispatch may run on different CPUs at once, and a handler may
// remove itself or another from its own call (no bus lock is held while a
// handler runs). What removal guarantees: a dispatch that finds the record
// after the removal returned does not call it; a dispatch that had found it
// before may still make or finish its call, through a record that lives
// until that call ends. The handler's target must outlive those calls.
//
// Removes every record of that owner; true, also when it had none.
bool vioRemoveHandlers(VmIoBus* bus, const void* owner);
// Removes the record of exactly [first, last]; false when there is none.
bool vioRemoveHandlerRange(VmIoBus* bus, u16 first, u16 last);
// Serves one guest port access.
void vioDispatch(VmIoBus* bus, IoAccess* access);
// Ports of [first, last] covered by handlers; 0 means the range is free.
u32 vioAddrRangeFree(VmIoBus* bus, u16 first, u16 last);
bool vioPortTrapped(VmIoBus* bus, u16 port);
// Marks the ports passed through (1) or trapped (0) in the configuration.
void vioSetPassThrough(VmIoBus* bus, u16 first, u16 last, bool passThrough);
// The highest aligned window of size ports below limit whose ports are all
// trapped in the configuration and uncovered; -1 when there is none or the
// arguments are out of range.
s32 vioFindFreeWindow(VmIoBus* bus, u32 size, u32 alignment, u32 limit);
// Whether the configuration passes the port through.
bool vioConfiguredPassThrough(const VmIoBus* bus, u16 port);
// Whether the hardware bitmap makes the port leave the guest.
bool vioHardwareTrapped(const VmIoBus* bus, u16 port);
