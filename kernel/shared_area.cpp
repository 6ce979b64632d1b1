// Checked access to areas shared with guests.
#include "kernel/shared_area.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"

namespace {

// Turns an offset and a length into a pointer inside the area, or into an error. saInside makes
// the range test, saBytes builds the pointer on it, and the copy and fill calls get their pointer
// from saBytes before they touch memory. Each of these codes tells which kind of access was
// refused.
constexpr u32 kLocRead = 0x0111C001;
constexpr u32 kLocWrite = 0x0111C002;
constexpr u32 kLocFill = 0x0111C003;

u32 refuse(u32 location, const SharedArea* area, u64 offset, u64 length) {
    return errSet(kErrSharedArea, location, static_cast<u32>(offset >> 32), static_cast<u32>(offset),
                  static_cast<u32>(length), area != nullptr ? area->size : 0);
}

}  // namespace

bool saInside(const SharedArea* area, u64 offset, u64 length) {
    if (area == nullptr || area->base == nullptr) return false;
    // Subtracting only once offset is known to be within size keeps the test from wrapping. With
    // size 0x1000, offset 0xFFC passes with length 4 and fails with length 5.
    return offset <= area->size && length <= area->size - offset;
}

u8* saBytes(const SharedArea* area, u64 offset, u64 length) {
    return saInside(area, offset, length) ? area->base + offset : nullptr;
}

volatile u32* saWord(const SharedArea* area, u64 offset) {
    u8* p = saBytes(area, offset, sizeof(u32));
    // The address is tested, not the offset, so a misaligned base refuses offsets that are
    // multiples of 4.
    if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & (sizeof(u32) - 1)) != 0) return nullptr;
    return reinterpret_cast<volatile u32*>(p);
}

u32 saRead(const SharedArea* area, u64 offset, void* buffer, u32 length) {
    u8* p = saBytes(area, offset, length);
    if (p == nullptr) return refuse(kLocRead, area, offset, length);
    memcpy(buffer, p, length);
    return 0;
}

u32 saWrite(const SharedArea* area, u64 offset, const void* buffer, u32 length) {
    u8* p = saBytes(area, offset, length);
    if (p == nullptr) return refuse(kLocWrite, area, offset, length);
    memcpy(p, buffer, length);
    return 0;
}

u32 saFill(const SharedArea* area, u64 offset, u8 value, u32 length) {
    u8* p = saBytes(area, offset, length);
    if (p == nullptr) return refuse(kLocFill, area, offset, length);
    memset(p, value, length);
    return 0;
}

u32 saRead32(const SharedArea* area, u64 offset, u32* value) { return saRead(area, offset, value, sizeof(*value)); }

u32 saWrite32(const SharedArea* area, u64 offset, u32 value) { return saWrite(area, offset, &value, sizeof(value)); }

bool saValidCpu(u64 apicId, const u8* cpus, u32 count) {
    if (cpus == nullptr) return false;
    // Each entry is widened to 64 bits, so id 0x101 does not match CPU 1.
    for (u32 i = 0; i < count; ++i)
        if (cpus[i] == apicId) return true;
    return false;
}
