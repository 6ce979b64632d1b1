// Apart from the vCPUs because the emulator's paging names clash with the
// host's.
#include "vmm/vm_guest_linear.h"

#include "emu/guest_access.h"
#include "memory/guest_memory.h"

namespace {

constexpr u32 kPage = 0x1000;

}  // namespace

bool vmGuestLinearToPhysical(EmuCpu* cpu, bool longMode, bool writeProtect, u64 linear, bool write, u64* physical) {
    // Outside long mode linear addresses wrap at 4 GB: 0x100000010 becomes 0x10.
    const u64 address = longMode ? linear : linear & 0xFFFFFFFFull;
    if (!emuPagingOn(cpu)) {
        *physical = address;
        return true;
    }
    EmuAccess access{};
    access.linear = address;
    access.length = 1;
    if (emuTranslateLinear(cpu, &access) != kGmmuOk || access.present == 0) return false;
    // With writeProtect clear, a write through a read-only mapping is let through, as for
    // supervisor code with CR0.WP clear.
    if (write && access.writable == 0 && writeProtect) return false;
    *physical = access.physical;
    return true;
}

bool vmGuestAccessLinear(EmuCpu* cpu, bool longMode, bool writeProtect, u64 linear, u32 size, void* buffer,
                         bool write) {
    const GuestMemory* memory = cpu->memory;
    if (memory == nullptr) return false;
    u8* bytes = static_cast<u8*>(buffer);
    while (size != 0) {
        // An access at 0x1FF0 of 0x20 bytes has room for 0x10, then continues at 0x2000 with the
        // rest.
        const u32 room = kPage - static_cast<u32>(linear & (kPage - 1));
        const u32 chunk = size < room ? size : room;
        u64 physical = 0;
        // Each chunk is translated anew because neighbouring linear pages may lie in unrelated
        // physical ones. A failure here leaves earlier chunks already transferred, so false does
        // not mean that nothing was written.
        if (!vmGuestLinearToPhysical(cpu, longMode, writeProtect, linear, write, &physical)) return false;
        const u32 error = write ? gmWrite(memory, physical, bytes, chunk) : gmRead(memory, physical, bytes, chunk);
        if (error != 0) return false;
        linear += chunk;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}
