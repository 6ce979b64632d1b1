// The Intel virtual CPU's view of guest-virtual memory: the guest's own
// paging (with the CPU state's control registers, kept in step at every
// exit), then the OS's checked guest memory. Apart from the rest of the vCPU
// because the emulator's paging names clash with the host's.
#include "emu/guest_access.h"
#include "memory/guest_memory.h"
#include "vm/vm_vmx.h"

namespace {

constexpr u32 kPage = 0x1000;
constexpr u32 kCr0WriteProtect = 1u << 16;

}  // namespace

bool VmVmx::linearToPhysical(u64 linear, bool write, u64* physical) {
    EmuCpu* c = cpu();
    if (!emuPagingOn(c)) {
        *physical = isLongMode() ? linear : linear & 0xFFFFFFFFull;
        return true;
    }
    EmuAccess access{};
    access.linear = isLongMode() ? linear : linear & 0xFFFFFFFFull;
    access.length = 1;
    if (emuTranslateLinear(c, &access) != kGmmuOk || access.present == 0) return false;
    if (write && access.writable == 0 && (c->cr0 & kCr0WriteProtect) != 0) return false;
    *physical = access.physical;
    return true;
}

bool VmVmx::accessLinear(u64 linear, u32 size, void* buffer, bool write) {
    const GuestMemory* memory = cpu()->memory;
    if (memory == nullptr) return false;
    u8* bytes = static_cast<u8*>(buffer);
    while (size != 0) {
        const u32 room = kPage - static_cast<u32>(linear & (kPage - 1));
        const u32 chunk = size < room ? size : room;
        u64 physical = 0;
        if (!linearToPhysical(linear, write, &physical)) return false;
        const u32 error = write ? gmWrite(memory, physical, bytes, chunk) : gmRead(memory, physical, bytes, chunk);
        if (error != 0) return false;
        linear += chunk;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}
