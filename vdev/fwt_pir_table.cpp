/*
 * Builds the guest's $PIR interrupt routing table, taking the router's location and the slot
 * numbers from the host's table and the links from the virtual PCI functions. The constructor
 * counts devices to size the buffer, marks all slots free, assigns them while it goes through the
 * functions, and finally removes its markers and sets the checksum. Without a usable host table or
 * memory no table is made. fwtFindPir searches a memory range for such a table.
 */
#include "vdev/fwt_pir_table.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"

namespace {

constexpr u32 kLocPirHeader = 0x08160001;
// Used slots hold device * 8, which is never 3, so even device 0 on bus 0 is distinct from a free
// slot.
constexpr u8 kFreeMarker = 3;
constexpr u16 kIntelVendor = 0x8086;
constexpr u16 kDefaultRouter = 0x122E;
constexpr u32 kMaxSlots = 256 * 32;

u8 byteSum(const u8* data, u32 size) {
    u8 sum = 0;
    for (u32 i = 0; i < size; ++i) sum = static_cast<u8>(sum + data[i]);
    return sum;
}

}  // namespace

FwtPirTable::FwtPirTable(const FwtPirInput& in) {
    if (in.hostTable == nullptr || in.hostTableSize < sizeof(PirHeader)) return;
    PirHeader host;
    memcpy(&host, in.hostTable, sizeof host);
    if (host.routerBus == 0xFF || host.routerDevfn == 0xFF) return;
    // The host's stated size is capped at the readable bytes, so the slot lookup below stays
    // inside them.
    const u32 hostSize = host.size < in.hostTableSize ? host.size : in.hostTableSize;
    const u32 hostSlots = hostSize > sizeof host ? (hostSize - static_cast<u32>(sizeof host)) / 16 : 0;

    // One slot per device whose function 0 is present.
    u32 n = 0;
    for (u32 i = 0; i < in.functionCount; ++i)
        if (in.functions[i].function == 0) ++n;
    if (n > kMaxSlots) n = kMaxSlots;
    const u32 size = static_cast<u32>(sizeof(PirHeader)) + 16 * n;
    // The header's size field has 16 bits, so a larger table could not be described.
    if (size > 0xFFFF) {
        errSet(kErrPirHeader, kLocPirHeader, host.routerBus, host.routerDevfn, host.routerVendor, host.routerDevice);
        return;
    }
    table_ = static_cast<u8*>(malloc(size));
    if (table_ == nullptr) {
        errSet(kErrPirHeader, kLocPirHeader, host.routerBus, host.routerDevfn, host.routerVendor, host.routerDevice);
        return;
    }
    memset(table_, 0, size);
    length_ = size;
    PirHeader* h = reinterpret_cast<PirHeader*>(table_);
    memcpy(h->signature, "$PIR", 4);
    h->version = 0x0100;
    h->size = static_cast<u16>(size);
    h->routerBus = host.routerBus;
    h->routerDevfn = host.routerDevfn;
    h->routerVendor = kIntelVendor;
    // The guest is always shown an Intel router; the host's device ID is kept only if its vendor
    // is Intel as well.
    h->routerDevice = host.routerVendor == kIntelVendor ? host.routerDevice : kDefaultRouter;
    PirSlot* slots = reinterpret_cast<PirSlot*>(table_ + sizeof(PirHeader));
    for (u32 i = 0; i < n; ++i) slots[i].devfn = kFreeMarker;

    for (u32 i = 0; i < in.functionCount; ++i) {
        const FwtPirFunction& f = in.functions[i];
        const u8 devfn = static_cast<u8>(f.device * 8);
        PirSlot* slot = nullptr;
        // All functions of a device share one slot: look for the slot first, and claim a free one
        // only if there is none.
        for (u32 s = 0; s < n && slot == nullptr; ++s)
            if (slots[s].devfn != kFreeMarker && slots[s].bus == f.bus && slots[s].devfn == devfn) slot = &slots[s];
        for (u32 s = 0; s < n && slot == nullptr; ++s) {
            if (slots[s].devfn != kFreeMarker) continue;
            slot = &slots[s];
            slot->bus = f.bus;
            slot->devfn = devfn;
            // A temporary value: a function using pin 1 overwrites it, otherwise the last pass
            // turns it back into 0.
            slot->pins[0].link = 0xFF;
            for (u32 k = 0; k < hostSlots; ++k) {
                PirSlot hs;
                memcpy(&hs, in.hostTable + sizeof(PirHeader) + 16 * k, sizeof hs);
                if (hs.bus == f.bus && (hs.devfn >> 3) == f.device) slot->slot = hs.slot;
            }
        }
        // Slots were counted by function 0 alone, so a device without one can find them all taken.
        if (slot == nullptr) continue;
        const u8 line = static_cast<u8>(f.config3C);
        const u8 pin = static_cast<u8>(f.config3C >> 8);
        if (pin == 0 || pin > 4 || line < 3 || line > 15 || f.link == 0) continue;
        slot->pins[pin - 1].link = f.link;
        slot->pins[pin - 1].bitmap = static_cast<u16>(1u << line);
    }
    for (u32 s = 0; s < n; ++s) {
        // The markers must be gone before the checksum below is taken.
        if (slots[s].devfn == kFreeMarker) slots[s].devfn = 0;
        for (PirLink& l : slots[s].pins)
            if (l.link == 0xFF) l.link = 0;
    }
    h->checksum = static_cast<u8>(-byteSum(table_, size));
}

FwtPirTable::~FwtPirTable() { free(table_); }

s32 fwtFindPir(const u8* memory, u32 size) {
    for (u32 at = 0; at + sizeof(PirHeader) <= size; at += 16) {
        if (__builtin_memcmp(memory + at, "$PIR", 4) != 0) continue;
        u16 tableSize = 0;
        memcpy(&tableSize, memory + at + 6, 2);
        // A candidate with a bad size or checksum is skipped and the search goes on; the result is
        // an offset into memory, not a physical address.
        if (tableSize < sizeof(PirHeader) || at + tableSize > size || byteSum(memory + at, tableSize) != 0) continue;
        return static_cast<s32>(at);
    }
    return -1;
}
