// The MMIO bus of a virtual machine and its software guest-physical map: for
// every 4 KB page of the 32-bit guest-physical space whether it is the OS's
// own memory (one to one), empty (the zero page), a page of a memory-mapped
// device, a page backed by a host range or the CPU's local APIC page. Every
// memory-mapped device derives from VmmioDevice and registers its ranges
// here; each CPU's in-flight device access lives in its VmCpuMmio.
//
// Translation reads the map without a lock. Changes take the map lock, and a
// private table that falls back to a shared one is retired, not freed: a CPU
// may still be translating through it. Retired tables are freed when the bus
// goes or when the VM's CPUs have all left (vmmioReclaimTables).
#pragma once

#include "kernel/kit/counted_list.h"
#include "kernel/kit/delegate.h"
#include "kernel/kit/kit_object.h"
#include "kernel/kit/page_pool.h"
#include "kernel/types.h"

struct GuestMemory;
struct MemRange;
class VmMmioBus;
class VmCpuMmio;

constexpr u32 kVmmioPage = 0x1000;
constexpr u32 kVmmioTableEntries = 1024;
constexpr u32 kVmmioSlots = 63;  // slot 0 is none
constexpr u32 kVmmioFirstSlot = 62;
// Private tables retired at most while the VM runs; they are freed when its
// CPUs have all left.
constexpr u32 kVmmioRetiredMax = 32;

// Page entry: type in bits 0-3, device slot in bits 4-9, host frame in bits
// 12-31. An entry of 0 is the OS's own memory at its own address.
enum VmmioPageType : u32 {
    kVmmioOwnMemory = 0,
    kVmmioEmpty = 1,
    kVmmioDevice = 2,
    kVmmioHostRange = 3,
    kVmmioLocalApic = 4,
};
constexpr u32 kVmmioTypeMask = 0xF;
constexpr u32 kVmmioSlotShift = 4;
constexpr u32 kVmmioSlotMask = 0x3F;
constexpr u32 kVmmioFrameMask = 0xFFFFF000u;

// Unclaimed modes: what happens to an access the device does not handle.
constexpr u32 kVmmioUnclaimedWindow = 0;  // to the device's real window, if it lies there
constexpr u32 kVmmioUnclaimedAllOnes = 1;

// The widest trapped operand the decoder moves (an XMM register); devices
// take it in pieces of at most 8 bytes.
constexpr u32 kVmmioMaxAccess = 16;
// An access the decoder does not know: this wide, cut at the page's end,
// and completed by single-stepping.
constexpr u32 kVmmioStepAccess = 4;

// The access a decoder works on: the trapped instruction's memory operand.
// value holds size bytes, at most kVmmioMaxAccess.
struct MmioAccessRecord {
    u8 isWrite;
    u8 plainWrite;  // set by the decoder: a write that need not read the old value
    u64 address;
    void* value;
    u8 size;  // filled in by the decoder
};

// The decoder of trapped accesses belongs to the virtual CPU; it is reached
// through these operations, filled in start/wiring.cpp. Without them every
// access is kVmmioStepAccess bytes wide and completes by single-stepping.
struct MmioDecoder;
struct VmmioDecoderOps {
    // Fills size and plainWrite; false when the instruction cannot be decoded.
    bool (*decode)(MmioDecoder* decoder, MmioAccessRecord* access);
    // Completes the instruction with the value; false when it cannot.
    bool (*execute)(MmioDecoder* decoder, MmioAccessRecord* access, u32 flags);
};
void vmmioSetDecoderOps(const VmmioDecoderOps* ops);
const VmmioDecoderOps* vmmioDecoderOps();

// Region of the bus below 4 GB. A device region is counted under the map
// lock: once by the bus, once by every access calling its device (from the
// lookup until the call ends, a pending write until its completion); the
// last of them frees it.
struct MmioRegion : ListNode {
    u32 first = 0;
    u32 last = 0;  // inclusive
    u32 hostBase = 0;
    const void* owner = nullptr;
    u32 type = 0;
    u32 slot = 0;
    class VmmioDevice* device = nullptr;
    u32 holders = 1;
};

// Region reaching above 4 GB: page-aligned first, last = end rounded up to a
// page minus 1.
struct MmioHighRegion : ListNode {
    u64 first = 0;
    u64 last = 0;
    const void* owner = nullptr;
    class VmmioDevice* device = nullptr;
};

struct MmioDeviceRange : ListNode {
    u32 first = 0;
    u32 last = 0;
};

class VmmioDevice : public KitObject {
public:
    // Frees the device's own region nodes; what is on the bus stays there.
    ~VmmioDevice() override;
    // True when the device handled the access; sizes 1, 2, 4 or 8.
    virtual bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) = 0;
    virtual bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) = 0;

    VmMmioBus* bus = nullptr;
    u8 mapped = 0;
    u32 unclaimedMode = kVmmioUnclaimedAllOnes;
    CountedList ranges;  // MmioDeviceRange, sorted by first then last
    u8 accessInProgress = 0;
    volatile u32 accessLock = 0;
    MmioAccessRecord access{};
    u8 valueBuffer[kVmmioMaxAccess] = {};
    // The device's real register window (a pass-through BAR): the only
    // place an unclaimed access of mode 0 may reach. Empty: none.
    u64 realBase = 0;
    u64 realSize = 0;
};

using VmmioBusListeners = DelegateListOf<VmMmioBus*>;

class VmMmioBus : public KitObject {
public:
    ~VmMmioBus() override;

    VmmioBusListeners listeners;
    void* vm = nullptr;
    PagePool* pool = nullptr;
    u8* devicePage = nullptr;
    u8* zeroPage = nullptr;
    u32* directory[kVmmioTableEntries] = {};
    u32* identityTable = nullptr;
    u32* emptyTable = nullptr;
    CountedList regions;      // MmioRegion
    CountedList highRegions;  // MmioHighRegion
    MmioRegion* slots[kVmmioSlots] = {};
    volatile u32 mapLock = 0;
    CountedList retired;     // private tables no CPU may use any more
    u8* ownPages = nullptr;  // one bit per page: the OS's own memory
    // Told of a software access (address, size) that no device and no
    // memory of the VM covers; the emulator's runs listen here.
    DelegateListOf<u64, u32> unresolvedListeners;
};

// The pending device access of one CPU (its busy word doubles as its lock).
struct MmioPending {
    u64 address = 0;
    u32 guestAddress = 0;
    u32 scratchAddress = 0;
    u8 isWrite = 0;
    volatile u32 busy = 0;
    u32 slot = 0;  // 0: the CPU's own local APIC
    u32 state = 0;
    u32 size = 0;  // the bytes of the access in its page, never past its end
};
constexpr u32 kMmioPendingStarted = 0;
constexpr u32 kMmioPendingFinished = 3;

using VmCpuMmioListeners = DelegateListOf<VmCpuMmio*>;
using VmmioPendingListeners = DelegateListOf<MmioPending*>;

class VmCpuMmio : public KitObject {
public:
    ~VmCpuMmio() override;

    void* vm = nullptr;
    VmCpuMmioListeners apicPageListeners;
    VmmioPendingListeners pendingListeners;
    VmmioPendingListeners apicAccessListeners;
    VmMmioBus* bus = nullptr;
    MmioPending pending;
    u8* scratch1 = nullptr;  // local APIC accesses
    u8* scratch2 = nullptr;  // device accesses
    // The OS's own memory, for the part of a device access that runs into
    // the next page; null: that part reads as zeros and writes are dropped.
    const GuestMemory* memory = nullptr;
    u8 apicEnabled = 0;
    u8 apicBypass = 0;
    u32 apicPage = 0;
    // The device region of a pending access, held until its completion.
    MmioRegion* pendingRegion = nullptr;
};

// ---- The bus -----------------------------------------------------------------

// Builds the map: pages from the pool, every page empty, then the OS's own
// memory from the working map one to one (ranges where the OS with key osKey
// has access; for the helper machine also the device, firmware and helper
// ranges). Error 106 (pool) and error 2 (tables) stop the CPU.
void vmmioBusInit(VmMmioBus* bus, void* vm, PagePool* pool, const MemRange* map, u8 osKey, bool helperMachine);

bool vmmioMapRange(VmMmioBus* bus, u32 first, u32 size, u32 hostAddress, const void* owner);
bool vmmioAddHandler(VmMmioBus* bus, u32 first, u32 size, const void* owner, VmmioDevice* device);
// Removes every region of the owner; the count removed (0 when it had none).
// An access that looks the region up after the removal returned does not
// reach its device; one that had found it before may still make or finish
// its call (a device may unmap itself from its own call: no map lock is held
// while a device runs). The device must outlive those calls.
u32 vmmioRemoveOwner(VmMmioBus* bus, const void* owner);
// Frees the retired private tables; only when no CPU of the VM translates.
void vmmioReclaimTables(VmMmioBus* bus);

u32 vmmioEntry(const VmMmioBus* bus, u32 guestPhys);
// The host page backing a guest-physical address below 4 GB.
u32 vmmioBusToHost(const VmMmioBus* bus, u32 guestPhys);
// The device of a high region holding the address, or null.
VmmioDevice* vmmioFindHigh(VmMmioBus* bus, u64 address);

// ---- Devices -----------------------------------------------------------------

void vmmioDeviceInit(VmmioDevice* device, VmMmioBus* bus);
void vmmioSetPriority(VmmioDevice* device, u32 mode);
void vmmioSetRealWindow(VmmioDevice* device, u64 base, u64 size);
bool vmmioAddRegion(VmmioDevice* device, u64 first, u64 last);
bool vmmioSetMapped(VmmioDevice* device, bool on);
// A device access outside the decoder's reach (high regions): 2 finished, 1
// pending with the device lock kept until vmmioDeviceFinish.
u32 vmmioDispatch(VmmioDevice* device, MmioDecoder* decoder, u64 address, bool isWrite, void* value);
void vmmioDeviceFinish(VmmioDevice* device);
// Copies to or from a physical address; above 4 GB through a window.
void vmmioPhysRead(VmmioDevice* device, void* buffer, u64 address, u32 size);
void vmmioPhysWrite(VmmioDevice* device, const void* buffer, u64 address, u32 size);
// The unclaimed rule of the device for one access.
void vmmioUnclaimedRead(VmmioDevice* device, u64 address, u32 size, void* value);
void vmmioUnclaimedWrite(VmmioDevice* device, u64 address, u32 size, const void* value);

// ---- Per CPU -------------------------------------------------------------------

void vmmioCpuInit(VmCpuMmio* cpu, void* vm, VmMmioBus* bus, PagePool* pool);
void vmmioSetRegion(VmCpuMmio* cpu, u32 apicPage);
u64 vmGuestPhysToHost(const VmCpuMmio* cpu, u64 guestPhys);
// The host address to back the faulting page with; a device access is
// emulated through the decoder or left pending for a single step. apic is
// the CPU's own local APIC device. The device sees only the bytes of the
// access in the faulting page; a decoded access that runs past the page's
// end takes the rest from whatever the next page is.
u32 vmmioTranslate(VmCpuMmio* cpu, VmmioDevice* apic, MmioDecoder* decoder, u32 guestPhys, bool isWrite);
MmioPending vmmioCompletePending(VmCpuMmio* cpu, VmmioDevice* apic, MmioDecoder* decoder, bool complete);
// An access the emulator makes outside the OS's memory: a device page or a
// high region goes to its device (its unclaimed rule applies), the CPU's
// local APIC page to apic, a host-range page to its host memory. Anything
// else is told to the bus's unresolved-access listeners: false then.
bool vmmioSoftwareAccess(VmCpuMmio* cpu, VmmioDevice* apic, u64 address, u32 size, bool isWrite, void* value);
u32 vmmioScratchAddr(const VmCpuMmio* cpu, u32 offset);
u8* vmmioScratchPage(const VmCpuMmio* cpu);
bool vmmioIdle(const VmCpuMmio* cpu);
