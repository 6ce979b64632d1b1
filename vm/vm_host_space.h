// The host address space of a VM CPU: the page tables the hypervisor runs
// on while that CPU is switched into its VM (two-level, PAE or 4-level, in
// pages of the VM's pool), the guest-physical mappings made in it, and the
// page faults taken in it. Guest-physical data is copied only through the
// OS's checked guest memory; a range outside the OS's memory is refused,
// never mapped.
#pragma once

#include "emu/gmmu_walker.h"
#include "kernel/kit/page_pool.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"

enum VmHostSpaceType : u32 { kVmHostTwoLevel = 2, kVmHostPae = 3, kVmHostFourLevel = 4 };

// Attribute words of the builders: RAM, device registers (uncached), and
// pages mapped on demand by the fault handler (tag 7: the refill may drop
// them and the next fault makes them again).
constexpr u32 kVmHostMemory = static_cast<u32>(kPtePresent | kPteWritable);
constexpr u32 kVmHostDevice = static_cast<u32>(kPtePresent | kPteWritable | kPtePwt | kPtePcd);
constexpr u32 kVmHostOnDemand = static_cast<u32>(kPtePresent | kPteWritable | (7u << kPteTagShift));

constexpr u32 kErrVmHostMap = 16;
constexpr u32 kErrVmHostProtection = 17;
constexpr u32 kErrVmHostNullAccess = 135;
// The largest range the device modules map through vmGuestPhysForOs.
constexpr u32 kVmGuestPhysForOsMax = 0x4000;

// One identity range of a new space with its attribute word.
struct VmHostRange {
    u64 base;
    u64 size;
    u32 attributes;
};

// What the VM construction gathers for a new space: the working-memory
// ranges of the hypervisor, the device register windows, the shared areas
// (identity-mapped in that order), and the hypervisor image pages that stay
// unmapped, [imageStart, imageEnd).
struct VmHostLayout {
    const VmHostRange* ranges;
    u32 rangeCount;
    u64 imageStart;
    u64 imageEnd;
};

class VmHostSpace {
public:
    // The pool's refill: drops the on-demand mappings, hands the tables that
    // became empty back and reloads CR3 when this space is the current one.
    void onPoolEmpty(PagePool* from);

    u8 longMode = 0;
    GmmuWalker walker = {};
    u32 type = kVmHostTwoLevel;
    u32 cr0 = 0;
    u64 root = 0;  // the CR3 value, PWT and PCD clear
    u32 cr4 = 0;
    u8 guardNull = 0;
    PagePool* pool = nullptr;
};

// Builds a space (PAE when pae, else two-level with 4 MB pages) from the
// VM's pool and registers its refill delegate there. 0, or error 16 (or 2
// for the delegate); a failed mapping stops the CPU.
u32 vmHostSpaceInit(VmHostSpace* space, PagePool* pool, bool pae, const VmHostLayout* layout);
// Every table back to the pool and the delegate removed.
void vmHostSpaceDestroy(VmHostSpace* space);
// Converts the tables to type 2, 3 or 4 and takes over root, CR4 and the
// long-mode byte.
u32 vmHostSpaceSetType(VmHostSpace* space, u32 type);
// On: the first page is unmapped, and a fault below 4096 is a null access.
void vmHostSpaceGuardNull(VmHostSpace* space, bool on);
// A page fault taken in the space. 0 after a write-protection fault was
// mended, 1 after a missing page was mapped; the other faults stop the CPU
// (error 17 for a protection fault on a read, 135 for a null access).
u32 vmHostSpaceFault(VmHostSpace* space, u32 eip, u64 address, u32 errorCode);

// Maps [linear, linear + length) to physical in the space's tables; a
// failure records error 16 with both addresses, the length and the
// attributes, and stops the CPU.
void vmGuestPhysMapRange(VmHostSpace* space, u64 linear, u64 physical, u64 length, u32 attributes);
// The mapping routine of the device modules on a virtualized OS's CPUs:
// maps [address, address + size) one to one when every byte is the OS's own
// memory at the same host address and size is at most 16 KB. 0, or error 21
// with nothing mapped.
u32 vmGuestPhysForOs(VmHostSpace* space, const GuestMemory* memory, u64 address, u32 size);
// Removes the three pages (12 KB) at the page of address.
void vmGuestPhysUnmapForOs(VmHostSpace* space, u64 address);

// Copy between buffer and the OS's guest-physical memory at *address. 0, or
// 1 with nothing moved when a page is not the OS's. Each time the copy passes a page boundary
// *address advances by 4096.
u32 vmGuestPhysRead(const GuestMemory* memory, u32 length, void* buffer, u64* address);
u32 vmGuestPhysWrite(const GuestMemory* memory, u32 length, const void* buffer, u64* address);
