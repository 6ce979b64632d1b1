/*
 * Keeps a linked list of interrupt routes for PCI device pins and reads the firmware's $PIR table,
 * which is searched for once, copied and cached. pirqDisableRouting runs the main sequence: links
 * are switched off through ACPI or through the table, the buses are walked to derive entries
 * behind bridges from those of the parent, then shared flags and PIC numbers are settled over the
 * finished list. Later steps read what earlier ones added, so the order matters. Table readers
 * accept a caller's table or null for the cached one, and the guest builders write the same
 * layout. The state is file-wide and lasts until pirqReset.
 */
#include "resources/pci_routing.h"

#include "config/registry.h"
#include "firmware/bios_areas.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "resources/pci_config.h"
#include "resources/pci_irq.h"

constexpr u32 kLocRoutingCopy = 0x0420A001;
constexpr u32 kLocRouter = 0x0420A002;
constexpr u32 kLocGuestTable = 0x0420A003;
constexpr u32 kLocLinks = 0x0420A004;
constexpr u32 kLocEntry = 0x0420A005;

namespace {

constexpr const char* kIrqPath = "/IRQ";
constexpr const char* kKeyPirqOff = "PIRQ_off";
constexpr const char* kPciPathRouting = "/PCI";
constexpr const char* kKeyRoutingSource = "IRQ_routing_source";
constexpr u32 kMaxRootBuses = 256;
constexpr u32 kMaxWalkDepth = 256;  // bridges nest at most once per bus
constexpr u8 kPciHeaderMulti = 0x80;
constexpr u16 kCfgHeaderType = 0x0E;
constexpr u16 kCfgSecondaryBus = 0x19;
constexpr u16 kCfgIntPin = 0x3D;
constexpr u16 kCfgIntLine = 0x3C;

// New entries go in behind gLast and pirqFindEntry takes the first match, so list order decides
// which of two overlapping entries counts.
PirqRoutingEntry* gFirst = nullptr;
PirqRoutingEntry* gLast = nullptr;
u8* gTable = nullptr;  // validated copy of the firmware table
bool gTableSearched = false;
u8 gRouter = kPirqRouterUnknown;
u8 gRouterBus = 0, gRouterDevice = 0, gRouterFunction = 0;
// The IRQ number each Intel link register held when routeIntel read it, indexed like
// kPirqIntelLinks.
u8 gIntelPic[8] = {kPirqUnknown, kPirqUnknown, kPirqUnknown, kPirqUnknown,
                   kPirqUnknown, kPirqUnknown, kPirqUnknown, kPirqUnknown};
const PirqHooks* gServices = nullptr;

u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
// Turns a null argument into the cached firmware copy, searching for it on first use. The result
// is still null when no valid table was found, so callers have to allow for that.
const u8* tableOr(const u8* table) {
    if (table != nullptr) return table;
    pirqFindTable();
    return gTable;
}
u32 tableSize(const u8* table) { return get16(table + kPirqOffSize); }

// The link registers are not contiguous: 0x63 has index 3 and 0x68 has index 4, hence a search and
// not a subtraction. Any other value gives -1, including 0 for a pin without a link.
int intelIndex(u8 link) {
    for (int i = 0; i < 8; ++i)
        if (kPirqIntelLinks[i] == link) return i;
    return -1;
}

// A link of 0 means not connected and is passed over. A single other value that is no Intel link
// register rejects the table, because routeIntel could not map it to a GSI.
bool allLinksIntel(const u8* table) {
    for (u32 n = 0; n < pirqGetSlotCount(table); ++n)
        for (u8 pin = 0; pin < 4; ++pin) {
            u8 link = pirqGetLink(table, n, pin);
            if (link != 0 && intelIndex(link) < 0) return false;
        }
    return true;
}

u8 routerTypeOf(u16 vendor, u16 device, const u8* table) {
    if (vendor == kPirqVendorIntel) return allLinksIntel(table) ? kPirqRouterIntel : kPirqRouterUnsupported;
    if (vendor == kPirqVendorSis && device == kPirqDeviceSis) return kPirqRouterSis;
    return kPirqRouterUnsupported;
}

// Settles the router type once. gRouter turns to unsupported before anything else, so an early
// return also counts as an answer. The device found at the table's router location is judged
// first; the compatible router named in the table is only the fallback.
void findRouter() {
    if (gRouter != kPirqRouterUnknown) return;
    gRouter = kPirqRouterUnsupported;
    const u8* table = tableOr(nullptr);
    if (table == nullptr) return;
    pirqGetRouterLocation(table, &gRouterBus, &gRouterDevice, &gRouterFunction);
    // Config dword 0 has the vendor in its low half and the device in its high half: 0x122E8086 is
    // vendor 0x8086, device 0x122E.
    u32 ids = pciCfgRead32(gRouterBus, gRouterDevice, gRouterFunction, 0);
    gRouter = routerTypeOf(static_cast<u16>(ids), static_cast<u16>(ids >> 16), table);
    if (gRouter == kPirqRouterUnsupported) {
        u16 vendor = 0, device = 0;
        pirqGetCompatRouter(table, &vendor, &device);
        gRouter = routerTypeOf(vendor, device, table);
    }
}

// The routing tables' question for a device pin 0-3 (INTA-INTD).
u8 use8259Of(u8 bus, u8 device, u8 pin) {
    // Entries count pins from 0, while this call is given them from 1, so INTA goes in as 1.
    return pciSetUse8259(bus, device, kPirqAllFunctions, static_cast<u8>(pin + 1)) ? 1 : 0;
}

// Saves and disables the eight link registers, then adds one entry for each pin of each slot in
// the table. findRouter must have run, since it sets the router's location.
u32 routeIntel(const u8* table) {
    for (u32 i = 0; i < 8; ++i) {
        u8 value = pciCfgRead8(gRouterBus, gRouterDevice, gRouterFunction, kPirqIntelLinks[i]);
        // Dropping the top bit means a link that was already disabled still yields its number:
        // 0x8B and 0x0B both give IRQ 11.
        gIntelPic[i] = static_cast<u8>(value & kPirqIntelIrqMask);
        pciCfgWrite8(gRouterBus, gRouterDevice, gRouterFunction, kPirqIntelLinks[i],
                     static_cast<u8>(value | kPirqIntelDisable));
    }
    for (u32 n = 0; n < pirqGetSlotCount(table); ++n) {
        u8 bus = 0, device = 0;
        pirqGetSlotDevice(table, n, &bus, &device);
        for (u8 pin = 0; pin < 4; ++pin) {
            PirqRoutingEntry e{};
            e.bus = bus;
            e.device = device;
            e.function = kPirqAllFunctions;
            e.pin = pin;
            int index = intelIndex(pirqGetLink(table, n, pin));
            // Link 0x62 has index 2 and gives GSI 18; link 0x6B has index 7 and gives 23. A pin
            // without a link still gets an entry, with GSI and PIC IRQ unknown.
            e.gsi = index < 0 ? kPirqNoGsi : static_cast<u32>(kPirqIntelFirstGsi + index);
            e.picIrq = index < 0 ? kPirqUnknown : gIntelPic[index];
            e.use8259 = use8259Of(bus, device, pin);
            u32 error = pirqApplyRouting(e);
            if (error != 0) return error;
        }
    }
    return 0;
}

// Unlike routeIntel, this adds nothing to the entry list. It disables the four link registers and
// writes the GSI straight into the interrupt line register of function 0 of each listed device.
u32 routeSis(const u8* table) {
    for (u8 r = 0; r < 4; ++r) {
        u8 reg = static_cast<u8>(kPirqSisFirstLink + r);
        u8 value = pciCfgRead8(gRouterBus, gRouterDevice, gRouterFunction, reg);
        pciCfgWrite8(gRouterBus, gRouterDevice, gRouterFunction, reg, static_cast<u8>(value | kPirqIntelDisable));
    }
    for (u32 n = 0; n < pirqGetSlotCount(table); ++n) {
        u8 bus = 0, device = 0;
        pirqGetSlotDevice(table, n, &bus, &device);
        u8 pin = pciCfgRead8(bus, device, 0, kCfgIntPin);
        // An absent device reads as 0xFF here and one without an interrupt pin as 0; both must be
        // skipped before pin - 1 is formed.
        if (pin < 1 || pin > 4) continue;
        u8 link = pirqGetLink(table, n, static_cast<u8>(pin - 1));
        if (link < kPirqSisFirstLink || link > kPirqSisFirstLink + 3) continue;
        // Link 0x43 is the third register, so the line becomes 16 + 2 = 18.
        pciCfgWrite8(bus, device, 0, kCfgIntLine, static_cast<u8>(kPirqSisFirstGsi + (link - kPirqSisFirstLink)));
    }
    return 0;
}

}  // namespace

void pirqSetHooks(const PirqHooks* hooks) { gServices = hooks; }

// ---- Entries ---------------------------------------------------------------------------------

u32 pirqApplyRouting(const PirqRoutingEntry& entry) {
    // The list owns heap copies, so callers may pass a local. next and present are set here
    // whatever the caller put in them, and duplicates are not looked for.
    PirqRoutingEntry* copy = static_cast<PirqRoutingEntry*>(malloc(sizeof(PirqRoutingEntry)));
    if (copy == nullptr) return errSet(kErrNotEnoughMemory, kLocRoutingCopy);
    *copy = entry;
    copy->next = nullptr;
    copy->present = 1;
    if (gLast != nullptr) gLast->next = copy;
    else gFirst = copy;
    gLast = copy;
    return 0;
}

PirqRoutingEntry* pirqFirstEntry() { return gFirst; }

// pin is 0-3. An entry for all functions matches any function and hides a function-specific one
// added after it. The returned pointer refers to the list's own entry, so writing through it
// changes the routing.
PirqRoutingEntry* pirqFindEntry(u8 bus, u8 device, u8 function, u8 pin) {
    for (PirqRoutingEntry* e = gFirst; e != nullptr; e = e->next)
        if (e->bus == bus && e->device == device && e->pin == pin &&
            (e->function == kPirqAllFunctions || e->function == function))
            return e;
    return nullptr;
}

// Adds the route of a function behind a bridge by copying that of the bridge pin its interrupt
// arrives on. A pin that already has an entry is left alone. Without a parent entry the new one is
// still added, with GSI and PIC IRQ unknown.
u32 pirqDeriveEntry(u8 pin, u8 bus, u8 device, u8 function, u8 parentBus, u8 parentDevice, u8 parentFunction) {
    if (pirqFindEntry(bus, device, function, pin) != nullptr) return 0;
    PirqRoutingEntry e{};
    e.bus = bus;
    e.device = device;
    e.function = function;
    e.pin = pin;
    e.picIrq = kPirqUnknown;
    e.gsi = kPirqNoGsi;
    // Pins rotate by device number across a bridge: INTA (0) of device 5 arrives as (0 + 5) % 4 =
    // 1, the bridge's INTB.
    const PirqRoutingEntry* parent = pirqFindEntry(parentBus, parentDevice, parentFunction,
                                                   static_cast<u8>((pin + device) % 4));
    if (parent != nullptr) {
        e.use8259 = parent->use8259;
        e.picIrq = parent->picIrq;
        e.gsi = parent->gsi;
        e.edge = parent->edge;
        e.activeLow = parent->activeLow;
        e.shared = parent->shared;
        memcpy(e.possibleIrqs, parent->possibleIrqs, sizeof(e.possibleIrqs));
    }
    e.derived = 1;
    return pirqApplyRouting(e);
}

// Depth-first walk that derives entries for the functions on this bus and behind its bridges. Bus
// 0 is searched for bridges only; nothing is derived for its own functions. Reaching the depth
// limit is not an error.
u32 pirqWalkBus(u8 bus, u8 parentBus, u8 parentDevice, u8 parentFunction, u32 depth) {
    if (depth > kMaxWalkDepth) return 0;
    for (u8 device = 0; device < 32; ++device) {
        // An absent device reads as 0xFF, which has the multi-function bit set; the vendor check
        // below then drops its functions one by one.
        u8 functions = (pciCfgRead8(bus, device, 0, kCfgHeaderType) & kPciHeaderMulti) != 0 ? 8 : 1;
        for (u8 function = 0; function < functions; ++function) {
            if (pciCfgRead16(bus, device, function, 0) == 0xFFFF) continue;
            bool bridge = (pciCfgRead8(bus, device, function, kCfgHeaderType) & 0x7F) == 1;
            if (bus != 0) {
                u32 error = 0;
                if (bridge) {
                    // A bridge gets all four pins, whatever its own pin register says, because
                    // devices behind it may look up any of them as parent pin. They must exist
                    // before the recursion below.
                    for (u8 pin = 0; pin < 4 && error == 0; ++pin)
                        error = pirqDeriveEntry(pin, bus, device, function, parentBus, parentDevice, parentFunction);
                } else {
                    u8 pin = pciCfgRead8(bus, device, function, kCfgIntPin);
                    if (pin >= 1 && pin <= 4)
                        error = pirqDeriveEntry(static_cast<u8>(pin - 1), bus, device, function, parentBus,
                                                parentDevice, parentFunction);
                }
                if (error != 0) return error;
            }
            if (bridge) {
                u8 secondary = pciCfgRead8(bus, device, function, kCfgSecondaryBus);
                // A secondary bus at or below this one would walk in a circle.
                if (secondary != 0 && secondary > bus) {
                    u32 error = pirqWalkBus(secondary, bus, device, function, depth + 1);
                    if (error != 0) return error;
                }
            }
        }
    }
    return 0;
}

// Each entry takes its turn as e against the whole list, so both members of a mixed pair end up
// flagged.
void pirqMarkShared() {
    // A GSI is shared when one present entry reaches it through the PIC and another through the I/O APIC.
    for (PirqRoutingEntry* e = gFirst; e != nullptr; e = e->next) {
        if (e->present == 0 || e->gsi == kPirqNoGsi) continue;
        for (const PirqRoutingEntry* o = gFirst; o != nullptr; o = o->next) {
            if (o->present == 0 || o->gsi != e->gsi || (o->use8259 != 0) == (e->use8259 != 0)) continue;
            e->shared = 1;
            break;
        }
    }
}

// Makes entries with the same GSI agree on their PIC IRQ. Only a GSI whose entries disagree is
// touched: all of them then take the number now in its link register. Without a detected Intel
// router nothing happens.
void pirqFixPicIrqs() {
    if (gRouter != kPirqRouterIntel) return;
    for (u8 gsi = kPirqIntelFirstGsi; gsi < kPirqIntelFirstGsi + 8; ++gsi) {
        u8 first = kPirqUnknown;
        bool seen = false, differ = false;
        for (PirqRoutingEntry* e = gFirst; e != nullptr; e = e->next) {
            if (e->gsi != gsi) continue;
            // Comparing neighbours is enough: if no entry differs from the one before it, all are
            // equal.
            if (seen && e->picIrq != first) differ = true;
            first = e->picIrq;
            seen = true;
        }
        if (!differ) continue;
        u8 value = static_cast<u8>(
            pciCfgRead8(gRouterBus, gRouterDevice, gRouterFunction, kPirqIntelLinks[gsi - kPirqIntelFirstGsi]) &
            kPirqIntelIrqMask);
        for (PirqRoutingEntry* e = gFirst; e != nullptr; e = e->next)
            if (e->gsi == gsi) e->picIrq = value;
    }
}

// pin is the config-space value 1-4, not an entry's 0-3. True means that an entry exists, not that
// the line register was written; *line changes only when it was.
bool pirqUpdateIntLine(u8 bus, u8 device, u8 function, u8 pin, u8* line, u8* gsi) {
    if (pin < 1 || pin > 4) return false;
    const PirqRoutingEntry* e = pirqFindEntry(bus, device, function, static_cast<u8>(pin - 1));
    if (e == nullptr) return false;
    // GSI 23 is passed on as 23, while 300 and kPirqNoGsi both become 255.
    if (gsi != nullptr) *gsi = e->gsi < kPirqUnknown ? static_cast<u8>(e->gsi) : kPirqUnknown;
    u32 source = 0;
    regReadDword(kPciPathRouting, kKeyRoutingSource, &source);
    if (source != 0) return true;
    // This range also filters out 255, the unknown IRQ, and the numbers 0-2, which a PC uses for
    // timer, keyboard and PIC cascade.
    if (e->picIrq >= 3 && e->picIrq <= 15) {
        pciCfgWrite8(bus, device, function, kCfgIntLine, e->picIrq);
        if (line != nullptr) *line = e->picIrq;
    }
    return true;
}

u8 pirqRouterType() {
    findRouter();
    return gRouter;
}

// An Intel or SiS result from findRouter implies that a table was found, so neither routine is
// handed a null pointer. No table and an unsupported router end in the same error.
u32 pirqRouteFromTable() {
    findRouter();
    const u8* table = tableOr(nullptr);
    if (gRouter == kPirqRouterIntel) return routeIntel(table);
    if (gRouter == kPirqRouterSis) return routeSis(table);
    logPrint(0, "error in PIRQ router\n");
    return errSet(kErrPirqRouter, kLocRouter);
}

bool pirqDisableRouting() {
    u32 off = 1;
    regReadDword(kIrqPath, kKeyPirqOff, &off);
    if (off == 0) {
        logPrint(3, "PIRQ routing not disabled due to \"%s\" setting in configuration file.\n", kKeyPirqOff);
        logPauseIfShown(3);
        return false;
    }
    // The order of the tests counts: acpiLinksFixed is asked only after acpiDisable has returned
    // true. A missing hook or a false answer leads to the $PIR route instead.
    bool acpi = gServices != nullptr && gServices->acpiDisable != nullptr && gServices->acpiDisable() &&
                gServices->acpiLinksFixed != nullptr && gServices->acpiLinksFixed();
    if (!acpi) {
        errClear();
        if (pirqRouteFromTable() != 0) {
            logPrint(0, "Disabling PIRQ Routing failed.\nPlease contact your technical support representative.\n");
            sysStopCpu();
        }
    }
    u8 roots[kMaxRootBuses];
    u32 count = 0;
    if (gServices != nullptr && gServices->rootBuses != nullptr) count = gServices->rootBuses(roots, kMaxRootBuses);
    if (count == 0) {
        roots[0] = 0;
        count = 1;
    }
    for (u32 i = 0; i < count && i < kMaxRootBuses; ++i)
        if (pirqWalkBus(roots[i], 0, 0, 0) != 0) return false;
    // Both passes compare entries across buses, so they wait until the last root bus has been
    // walked.
    pirqMarkShared();
    pirqFixPicIrqs();
    return true;
}

// ---- $PIR ------------------------------------------------------------------------------------

u32 pirqValidateBuffer(const u8* table, u32 room) {
    // The order of the tests keeps reads inside room: the header must fit before its size field is
    // read, and that size is held against room before the checksum runs over it.
    if (table == nullptr || room < kPirqHeaderSize) return kErrPirqInvalid;
    u32 size = tableSize(table);
    if (get16(table) != (kPirqSignature & 0xFFFF) || get16(table + 2) != kPirqSignature >> 16 ||
        get16(table + 4) != kPirqVersion || size < kPirqHeaderSize || size > room || checksum8Bytes(table, size) != 0)
        return kErrPirqInvalid;
    return 0;
}

u32 pirqValidate(u64 candidate) {
    // The table must lie in the first megabyte, bounded by its own size.
    if (candidate == 0 || candidate + kPirqHeaderSize > kBiosFirstMbEnd) return kErrPirqInvalid;
    if (hwPhysRead32(candidate) != kPirqSignature || hwPhysRead16(candidate + 4) != kPirqVersion)
        return kErrPirqInvalid;
    u32 size = hwPhysRead16(candidate + kPirqOffSize);
    // The size comes from the memory under test, so it is bounded before checksum8 reads that many
    // bytes.
    if (size < kPirqHeaderSize || candidate + size > kBiosFirstMbEnd) return kErrPirqInvalid;
    return checksum8(candidate, size) == 0 ? 0 : kErrPirqInvalid;
}

// Leaves the table in gTable, or null there on any failure. The flag is set before the search, so
// a failure, even of malloc, is not retried until pirqReset.
void pirqFindTable() {
    if (gTableSearched) return;
    gTableSearched = true;
    u64 address = biosSearchSignature(kPirqSignature, pirqValidate);
    if (address == 0) {
        errClear();
        return;
    }
    u32 size = hwPhysRead16(address + kPirqOffSize);
    u8* copy = static_cast<u8*>(malloc(size));
    if (copy == nullptr) return;
    hwPhysRead(address, copy, size);
    if (pirqValidateBuffer(copy, size) != 0) {  // changed under us: ignore it
        free(copy);
        return;
    }
    gTable = copy;
}

const u8* pirqGetTable() { return tableOr(nullptr); }

// Outputs are written only when the result is true. The device is in the upper five bits of the
// byte and the function in the lower three: 0xFA is device 31, function 2.
bool pirqGetRouterLocation(const u8* table, u8* bus, u8* device, u8* function) {
    table = tableOr(table);
    if (table == nullptr) return false;
    *bus = table[kPirqOffRouterBus];
    *device = static_cast<u8>(table[kPirqOffRouterDevFn] >> 3);
    *function = static_cast<u8>(table[kPirqOffRouterDevFn] & 7);
    return true;
}

bool pirqGetCompatRouter(const u8* table, u16* vendor, u16* device) {
    table = tableOr(table);
    if (table == nullptr) return false;
    *vendor = get16(table + kPirqOffCompatVendor);
    *device = get16(table + kPirqOffCompatDevice);
    return true;
}

// A size of 128 gives (128 - 32) / 16 = 6 slots; a partial slot at the end does not count. No
// table gives 0, which makes the loops and index checks of the other readers stop before they
// touch a null pointer.
u32 pirqGetSlotCount(const u8* table) {
    table = tableOr(table);
    if (table == nullptr) return 0;
    u32 size = tableSize(table);
    return size < kPirqHeaderSize ? 0 : (size - kPirqHeaderSize) / kPirqSlotSize;
}

bool pirqGetSlotDevice(const u8* table, u32 n, u8* bus, u8* device) {
    table = tableOr(table);
    if (n >= pirqGetSlotCount(table)) return false;
    const u8* slot = table + pirqEntryOffset(n);
    *bus = slot[kPirqSlotBus];
    *device = static_cast<u8>(slot[kPirqSlotDevFn] >> 3);
    return true;
}

u8 pirqGetLink(const u8* table, u32 n, u8 pin) {
    table = tableOr(table);
    if (pin > 3 || n >= pirqGetSlotCount(table)) return 0;
    // Each pin takes three bytes, a link and its 16-bit bitmap: slot 0, pin 2 reads byte 32 + 2 +
    // 6 = 40.
    return table[pirqEntryOffset(n) + kPirqSlotLink0 + 3u * pin];
}

u8 pirqSlotOf(const u8* table, u8 bus, u8 device) {
    table = tableOr(table);
    for (u32 n = 0; n < pirqGetSlotCount(table); ++n) {
        const u8* slot = table + pirqEntryOffset(n);
        if (slot[kPirqSlotBus] == bus && (slot[kPirqSlotDevFn] >> 3) == device) return slot[kPirqSlotNumber];
    }
    return 0;
}

// ---- Guest tables ------------------------------------------------------------------------------

void pirqChecksum(u8* table) {
    // The old checksum must not count in the new sum. If the other bytes add up to 0x3C, the
    // checksum becomes 0xC4 and the table sums to 0 modulo 256; a sum of 0 gives 0x100, which
    // truncates to 0.
    table[kPirqOffChecksum] = 0;
    table[kPirqOffChecksum] = static_cast<u8>(0x100 - checksum8Bytes(table, tableSize(table)));
}

// Writes an empty table as large as the buffer, with each slot marked free. The upper limit on
// size comes from the 16-bit size field, and compatible IDs of 0 select the defaults.
u32 pirqBuildGuestTable(u8* buffer, u32 size, u8 routerBus, u8 routerDevFn, u16 compatVendor, u16 compatDevice) {
    if (buffer == nullptr || size < kPirqHeaderSize || size > 0xFFFF) return errSet(kErrPirqInvalid, kLocGuestTable);
    memset(buffer, 0, size);
    put16(buffer, static_cast<u16>(kPirqSignature));
    put16(buffer + 2, static_cast<u16>(kPirqSignature >> 16));
    put16(buffer + 4, kPirqVersion);
    put16(buffer + kPirqOffSize, static_cast<u16>(size));
    buffer[kPirqOffRouterBus] = routerBus;
    buffer[kPirqOffRouterDevFn] = routerDevFn;
    put16(buffer + kPirqOffCompatVendor, compatVendor != 0 ? compatVendor : kPirqDefaultCompatVendor);
    put16(buffer + kPirqOffCompatDevice, compatDevice != 0 ? compatDevice : kPirqDefaultCompatDevice);
    // The size field must be in place, as pirqGetSlotCount reads it. The mark has function bits
    // set, so pirqFindSlot, which compares the whole byte with device << 3, cannot take a free
    // slot for device 0.
    for (u32 n = 0; n < pirqGetSlotCount(buffer); ++n) buffer[pirqEntryOffset(n) + kPirqSlotDevFn] = kPirqUnusedDevFn;
    pirqChecksum(buffer);
    return 0;
}

u8* pirqFindSlot(u8* table, u8 bus, u8 device) {
    for (u32 n = 0; n < pirqGetSlotCount(table); ++n) {
        u8* slot = table + pirqEntryOffset(n);
        if (slot[kPirqSlotBus] == bus && slot[kPirqSlotDevFn] == static_cast<u8>(device << 3)) return slot;
    }
    return nullptr;
}

// Claims a slot for a device: the one it already has, or else the first whose four links are 0.
// Repeating the call for the same device only updates the slot number.
u32 pirqBuildLinks(u8* table, u8 bus, u8 device, u8 slotNumber) {
    u8* slot = pirqFindSlot(table, bus, device);
    for (u32 n = 0; slot == nullptr && n < pirqGetSlotCount(table); ++n) {
        u8* s = table + pirqEntryOffset(n);
        if (s[kPirqSlotLink0] == 0 && s[kPirqSlotLink0 + 3] == 0 && s[kPirqSlotLink0 + 6] == 0 &&
            s[kPirqSlotLink0 + 9] == 0)
            slot = s;
    }
    if (slot == nullptr) return errSet(kErrPirqInvalid, kLocLinks);
    slot[kPirqSlotBus] = bus;
    slot[kPirqSlotDevFn] = static_cast<u8>(device << 3);
    slot[kPirqSlotNumber] = slotNumber;
    // Without this placeholder the slot would still show four zero links, and the next call could
    // give it to another device.
    if (slot[kPirqSlotLink0] == 0) slot[kPirqSlotLink0] = kPirqUsedLink;
    pirqChecksum(table);
    return 0;
}

// The device needs a slot from pirqBuildLinks first. Bit n of irqBitmap stands for IRQ n, so
// 0x0C00 allows 10 and 11.
u32 pirqBuildEntry(u8* table, u8 bus, u8 device, u8 pin, u8 link, u16 irqBitmap) {
    u8* slot = pirqFindSlot(table, bus, device);
    if (slot == nullptr || pin > 3) return errSet(kErrPirqInvalid, kLocEntry);
    slot[kPirqSlotLink0 + 3u * pin] = link;
    put16(slot + kPirqSlotLink0 + 3u * pin + 1, irqBitmap);
    pirqChecksum(table);
    return 0;
}

// Final step on a guest table: free marks and placeholder links become 0. After it, free slots
// look like device 0 on bus 0 to pirqFindSlot, and a slot that had only the placeholder looks free
// to pirqBuildLinks.
void pirqClearLinks(u8* table) {
    for (u32 n = 0; n < pirqGetSlotCount(table); ++n) {
        u8* slot = table + pirqEntryOffset(n);
        if (slot[kPirqSlotDevFn] == kPirqUnusedDevFn) slot[kPirqSlotDevFn] = 0;
        for (u32 pin = 0; pin < 4; ++pin)
            if (slot[kPirqSlotLink0 + 3 * pin] == kPirqUsedLink) slot[kPirqSlotLink0 + 3 * pin] = 0;
    }
    pirqChecksum(table);
}

// Pointers obtained from pirqFindEntry, pirqFirstEntry or pirqGetTable dangle after this, and
// hooks have to be set again.
void pirqReset() {
    while (gFirst != nullptr) {
        PirqRoutingEntry* next = gFirst->next;
        free(gFirst);
        gFirst = next;
    }
    gLast = nullptr;
    free(gTable);
    gTable = nullptr;
    gTableSearched = false;
    gRouter = kPirqRouterUnknown;
    gRouterBus = gRouterDevice = gRouterFunction = 0;
    for (u8& v : gIntelPic) v = kPirqUnknown;
    gServices = nullptr;
}
