/*
 * Walks PCI configuration space for known network adapters and hands back the MAC address of the
 * k-th one as two 24-bit halves. One walk counts the matches to size a temporary table, then one
 * further walk per known device ID fills it, so the position in the ID list outranks the position
 * on the bus. The vendor decides whether the address comes from I/O ports or from a mapped
 * register window. Nothing is kept between calls; each call scans the hardware again.
 */
#include "services/mac_auto.h"

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/paging.h"
#include "resources/pci_config.h"

namespace {

constexpr u16 kVendorRealtek = 0x10EC;
constexpr u16 kVendorIntel = 0x8086;
constexpr u16 kVendorNone = 0xFFFF;
constexpr u32 kBuses = 256;
constexpr u32 kDevices = 32;
constexpr u32 kFunctions = 8;
constexpr u16 kBar0 = 0x10;
constexpr u32 kBarFlagBits = 0x3;

// Intel: the EEPROM-read register must be idle before the address can be
// read from the receive-address registers.
constexpr u32 kIntelEerd = 0x14;
constexpr u32 kIntelEerdTries = 100;
constexpr u32 kIntelRal = 0x5400;
constexpr u32 kIntelRah = 0x5404;
// Ends just past the last register read, 0x5404 + 4 = 0x5408 bytes, and must grow if a higher
// register is used.
constexpr u32 kIntelWindow = kIntelRah + 4;

struct Adapter {
    u16 vendorId;
    u16 deviceId;
};

// The order of the search.
constexpr Adapter kAdapters[] = {
    {kVendorRealtek, 0x8169}, {kVendorRealtek, 0x8168}, {kVendorRealtek, 0x8139}, {kVendorIntel, 0x107C},
    {kVendorIntel, 0x109A},   {kVendorIntel, 0x108C},   {kVendorIntel, 0x10C9},   {kVendorIntel, 0x10D3},
    {kVendorIntel, 0x10B9},   {kVendorIntel, 0x10BC},   {kVendorIntel, 0x10EF},   {kVendorIntel, 0x10F0},
    {kVendorIntel, 0x156F},   {kVendorIntel, 0x15B7},   {kVendorIntel, 0x15B9},   {kVendorIntel, 0x1533},
};
constexpr u32 kAdapterCount = sizeof kAdapters / sizeof kAdapters[0];

// Every function in bus/device/function order, once; a device without
// function 0 has no others.
template <typename Visit>
void forEachFunction(Visit visit) {
    for (u32 bus = 0; bus < kBuses; ++bus) {
        for (u32 dev = 0; dev < kDevices; ++dev) {
            for (u32 fn = 0; fn < kFunctions; ++fn) {
                const u32 ids = pciCfgRead32(static_cast<u8>(bus), static_cast<u8>(dev), static_cast<u8>(fn), 0);
                if ((ids & 0xFFFF) == kVendorNone) {
                    if (fn == 0) break;
                    continue;
                }
                visit(static_cast<u8>(bus), static_cast<u8>(dev), static_cast<u8>(fn), ids);
            }
        }
    }
}

// The dword at configuration offset 0 holds the vendor in its low half and the device in its high
// half: 0x816910EC matches entry 0. -1 means not recognised.
s32 tableIndex(u32 ids) {
    for (u32 i = 0; i < kAdapterCount; ++i) {
        if ((ids & 0xFFFF) == kAdapters[i].vendorId && ids >> 16 == kAdapters[i].deviceId) return static_cast<s32>(i);
    }
    return -1;
}

void setMac(MacAutoEntry* e, const u8 (&mac)[6]) {
    // Bytes 02 11 22 33 44 55 give oui 0x021122 and number 0x334455.
    e->oui = static_cast<u32>(mac[0]) << 16 | static_cast<u32>(mac[1]) << 8 | mac[2];
    e->number = static_cast<u32>(mac[3]) << 16 | static_cast<u32>(mac[4]) << 8 | mac[5];
}

void readRealtek(MacAutoEntry* e) {
    u8 mac[6];
    for (u32 i = 0; i < 6; ++i) mac[i] = hwIn8(static_cast<u16>(e->registerBase + i));
    setMac(e, mac);
}

void readIntel(MacAutoEntry* e) {
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(e->registerBase, kIntelWindow, cpu);
    // The entry keeps the zeros from calloc and still occupies its place in the table.
    if (window == 0) return;
    for (u32 i = 0; i < kIntelEerdTries; ++i) {
        // If bit 0 stays set for all 100 reads, the sequence is skipped and the address registers
        // are read anyway.
        if ((hwPhysRead32(window + kIntelEerd) & 1) != 0) continue;
        static constexpr u32 kWakeSequence[] = {9, 5, 1};
        for (u32 value : kWakeSequence) {
            hwPhysWrite32(window + kIntelEerd, value);
            // Reading back pushes the posted write out to the device before the next value
            // follows.
            hwPhysRead32(window + kIntelEerd);
        }
        break;
    }
    const u32 low = hwPhysRead32(window + kIntelRal);
    const u32 high = hwPhysRead32(window + kIntelRah);
    // The low register holds the first byte in its lowest bits: low 0x33221102 and high 0x5544 in
    // its lower half give 02 11 22 33 44 55.
    const u8 mac[6] = {static_cast<u8>(low),       static_cast<u8>(low >> 8), static_cast<u8>(low >> 16),
                       static_cast<u8>(low >> 24), static_cast<u8>(high),     static_cast<u8>(high >> 8)};
    setMac(e, mac);
    memUnmap(window, kIntelWindow, cpu);
}

}  // namespace

bool macAutoGet(u32* oui, u32* number, u32 k) {
    u32 count = 0;
    forEachFunction([&](u8, u8, u8, u32 ids) {
        if (tableIndex(ids) >= 0) ++count;
    });
    // k counts from 0, so this also covers finding no adapter; the outputs stay untouched.
    if (k >= count) return false;
    auto* entries = static_cast<MacAutoEntry*>(calloc(count, sizeof(MacAutoEntry)));
    if (entries == nullptr) return false;

    // Table order first, bus/device/function order within one device ID.
    u32 filled = 0;
    for (u32 t = 0; t < kAdapterCount; ++t) {
        forEachFunction([&](u8 bus, u8 dev, u8 fn, u32 ids) {
            // The bound on filled protects the array if this walk finds more matches than the
            // counting walk did.
            if (tableIndex(ids) != static_cast<s32>(t) || filled >= count) return;
            MacAutoEntry* e = &entries[filled++];
            e->vendorId = kAdapters[t].vendorId;
            e->deviceId = kAdapters[t].deviceId;
            e->bus = bus;
            e->device = dev;
            e->function = fn;
            // An I/O BAR carries flags in its low bits: 0xE001 becomes port base 0xE000.
            e->registerBase = pciCfgRead32(bus, dev, fn, kBar0) & ~kBarFlagBits;
            if (e->vendorId == kVendorRealtek) {
                readRealtek(e);
            } else {
                readIntel(e);
            }
        });
    }

    logPrint(5, "MAC AUTO: \n");
    logPrint(5, "  Vendor | Device |    OUI   |  NUM     \n");
    for (u32 i = 0; i < filled; ++i) {
        const MacAutoEntry& e = entries[i];
        logPrint(5, "%s0x%04X | 0x%04X | 0x%06X | 0x%06X\n", i == k ? "x " : "  ", e.vendorId, e.deviceId, e.oui,
                 e.number);
    }
    *oui = entries[k].oui;
    *number = entries[k].number;
    free(entries);
    return true;
}
