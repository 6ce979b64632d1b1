/*
 * Sends a guest access one of two ways: kGuestCpuNoTranslation as the physical address means the
 * vendor's paging walk, any other value goes straight to guest memory and fails when the CPU has
 * none attached.
 */
#include "vm/vcpu_guest.h"

#include "memory/guest_memory.h"

u64 VcpuGuest::translate(u64 address) {
    u64 physical = 0;
    // Walked as a read, so a page the guest may not write still gets an address.
    return linearToPhysical(address, false, &physical) ? physical : kGuestCpuNoTranslation;
}

bool VcpuGuest::readGuest(u64 address, u64 physical, u32 size, void* buffer) {
    if (physical == kGuestCpuNoTranslation) return accessLinear(address, size, buffer, false);
    return cpu()->memory != nullptr && gmRead(cpu()->memory, physical, buffer, size) == 0;
}

bool VcpuGuest::writeGuest(u64 address, u64 physical, u32 size, const void* buffer) {
    if (physical == kGuestCpuNoTranslation) return accessLinear(address, size, const_cast<void*>(buffer), true);
    return cpu()->memory != nullptr && gmWrite(cpu()->memory, physical, buffer, size) == 0;
}
