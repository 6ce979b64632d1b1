// PCI interrupt links through ACPI. Link resources are read as the raw
// descriptors of _PRS and _CRS: only the first descriptor counts, and every
// read is checked against the buffer the firmware returned.
#include "platform/acpi_links.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "platform/acpi_devices.h"
#include "platform/acpica_env/acpica.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_irq.h"
#include "resources/pci_routing.h"

// Moves the PCI interrupt links away from their PIC-mode setup, picks one IRQ per link and fills
// the PCI routing entries from the result. acpiPirqDisable drives this as a series of passes; each
// pass hands one step function to acpiForEachPciRootPrt, which goes through acpiWalkPrtTree and
// acpiForEachPrtEntry down to single _PRT entries. The steps read a link's _PRS or _CRS through
// linkResources and firstDescriptor and free the buffer afterwards. The order of the passes
// matters, because later ones change in the firmware what earlier ones read. They share
// gLinksFixed and the routing entries reached through pirqFindEntry.
constexpr u32 kLocKit = 0x0308A001;
constexpr u32 kLocBadTag = 0x0308A002;
constexpr u32 kLocNoStart = 0x0308A003;
constexpr u32 kLocPicMode = 0x0308A004;
constexpr u32 kLocNoRoot = 0x0308A005;
constexpr u32 kLocCheckPossible = 0x0308A006;
constexpr u32 kLocRecordPicIrq = 0x0308A007;
constexpr u32 kLocSelectIrq = 0x0308A008;
constexpr u32 kLocRoutingEntry = 0x0308A009;
constexpr u32 kLocRoutingCurrent = 0x0308A00A;
constexpr u32 kLocRoutingPossible = 0x0308A00B;

namespace {

constexpr const char* kIrqPath = "/IRQ";
constexpr const char* kKeyForceApic = "force_ACPI_APIC_model";
constexpr const char* kKeyAcpiMode = "ACPI_mode";
// A bit in the ACPI_mode value: when set, the firmware is left in the PIC model after the links
// were disabled, otherwise it goes back to the APIC model.
constexpr u32 kAcpiModeKeepPic = 1u << 0;

// Raw resource descriptors.
constexpr u8 kTagIrq = 0x22;          // IRQ, no information byte
constexpr u8 kTagIrqInfo = 0x23;      // IRQ with information byte
constexpr u8 kTagExtendedIrq = 0x89;  // extended interrupt
// The two mask bytes follow the tag directly, low byte first; bit n stands for IRQ n.
constexpr u32 kIrqMaskOffset = 1;
constexpr u32 kIrqInfoOffset = 3;
constexpr u8 kIrqInfoEdge = 1u << 0;
constexpr u8 kIrqInfoActiveLow = 1u << 3;
// In the extended form two length bytes follow the tag, so flags, count and the first 32-bit
// interrupt number sit at offsets 3, 4 and 5.
constexpr u32 kExtFlagsOffset = 3;
constexpr u32 kExtCountOffset = 4;
constexpr u32 kExtFirstOffset = 5;
constexpr u8 kExtFlagEdge = 1u << 1;
constexpr u8 kExtFlagActiveLow = 1u << 2;
constexpr u16 kCheckedIrqMask = 0x7FFF;  // bit 15 does not count as a choice

constexpr u16 kPciCfgHeaderType = 0x0E;
constexpr u16 kPciCfgSecondary = 0x19;
constexpr u8 kPciHeaderTypeBits = 0x7F;
constexpr u8 kPciHeaderP2p = 1;
// In a _PRT address the low word 0xFFFF means all functions of the device; functionOf turns it
// into kPirqAllFunctions.
constexpr u16 kAllFunctions = 0xFFFF;

// Starts true and is only cleared by acpiLinkCheckPossible, when a link offers more than one IRQ.
// acpiPirqDisable does not set it back, so a cleared flag lasts until acpiLinksReset.
bool gLinksFixed = true;

u32 kitError(acpi_status status) { return errSet(kErrAcpiKit, kLocKit, status); }

// The high word of the address is the device, the low word the function: 0x0002FFFF gives device
// 2, all functions.
u8 deviceOf(const acpi_pci_routing_table* e) { return static_cast<u8>((e->address >> 16) & 0xFF); }

u8 functionOf(const acpi_pci_routing_table* e) {
    const u16 f = static_cast<u16>(e->address & 0xFFFF);
    return f == kAllFunctions ? kPirqAllFunctions : static_cast<u8>(f);
}

// An empty source name means the pin is hard-wired and source_index is the interrupt number
// itself. Otherwise the name is the path of a link device whose methods have to be asked.
bool hasSource(const acpi_pci_routing_table* e) { return e->source[0] != 0; }

bool use8259(u8 bus, u8 device, u8 function, u8 pin) { return pciSetUse8259(bus, device, function, pin); }

// The entry's device has a function with this pin in the device table and
// does not stay on the 8259.
bool applies(const acpi_pci_routing_table* e, u8 bus) {
    const u8 pin = static_cast<u8>(e->pin);
    // _PRT counts pins from 0 for INTA, while pciHasIntPin is given the pin counted from 1, hence
    // the + 1. use8259 takes the _PRT count unchanged.
    if (!pciHasIntPin(bus, deviceOf(e), functionOf(e), static_cast<u8>(pin + 1))) return false;
    return !use8259(bus, deviceOf(e), functionOf(e), pin);
}

// A link's resource method as a raw buffer; null with the error recorded.
acpi_object* linkResources(const acpi_pci_routing_table* e, const char* method) {
    acpi_handle link = nullptr;
    acpi_status status = acpi_get_handle(nullptr, const_cast<char*>(e->source), &link);
    if (ACPI_FAILURE(status)) {
        kitError(status);
        return nullptr;
    }
    // The kit allocates the result, so whoever gets it from here must release it with
    // acpi_os_free.
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    status = acpi_evaluate_object(link, const_cast<char*>(method), nullptr, &out);
    acpi_object* result = static_cast<acpi_object*>(out.pointer);
    // An empty buffer is refused here because firstDescriptor reads byte 0 without a check of its
    // own.
    if (ACPI_FAILURE(status) || result == nullptr || result->type != ACPI_TYPE_BUFFER || result->buffer.length == 0) {
        if (result != nullptr) acpi_os_free(result);
        // A call that succeeded but returned something other than a filled buffer has no failing
        // status to report, so AE_TYPE stands in.
        kitError(ACPI_FAILURE(status) ? status : AE_TYPE);
        return nullptr;
    }
    return result;
}

// The first descriptor of a raw template, its length checked.
struct Descriptor {
    // Points into the ACPI object, not to a copy: it is dead once the object is freed, and writing
    // through it changes the object. acpiLinkSelectIrq relies on the latter.
    u8* bytes;
    u32 room;
    u8 tag;
    // Nothing behind the tag may be read unless this is set; isIrqTag and isExtendedTag both test
    // it first.
    bool valid;
};

Descriptor firstDescriptor(acpi_object* buffer) {
    // valid starts false, so a tag that is none of the three known ones ends up refused without a
    // case of its own.
    Descriptor d{buffer->buffer.pointer, buffer->buffer.length, buffer->buffer.pointer[0], false};
    if (d.tag == kTagIrq) d.valid = d.room >= 3;
    if (d.tag == kTagIrqInfo) d.valid = d.room >= 4;
    if (d.tag == kTagExtendedIrq) {
        // The five fixed bytes must be there before the count at offset 4 can be read.
        d.valid = d.room >= kExtFirstOffset;
        // The count never reaches past the buffer.
        if (d.valid) {
            // Example: 13 bytes leave 8 behind the header, room for 2 numbers, so a count of 3
            // makes the descriptor invalid. The subtraction cannot wrap, as room is at least 5
            // here.
            const u32 fit = (d.room - kExtFirstOffset) / 4;
            if (d.bytes[kExtCountOffset] > fit) d.valid = false;
        }
    }
    return d;
}

u16 maskOf(const Descriptor& d) {
    // Bytes 0x00 and 0x0C give 0x0C00, that is IRQs 10 and 11.
    return static_cast<u16>(d.bytes[kIrqMaskOffset] | (d.bytes[kIrqMaskOffset + 1] << 8));
}

// n must be below the descriptor's count, which firstDescriptor has checked against the buffer.
// The number starts at an odd offset, so it is copied out rather than read through a u32 pointer.
u32 extendedAt(const Descriptor& d, u32 n) {
    u32 v = 0;
    memcpy(&v, d.bytes + kExtFirstOffset + 4 * n, 4);
    return v;
}

u8 lowestBit(u16 mask) {
    for (u8 b = 0; b < 16; ++b)
        if (mask & (1u << b)) return b;
    // An empty mask has no IRQ; callers must test for kPirqUnknown before using the result as a
    // bit number or a GSI.
    return kPirqUnknown;
}

// An interrupt number of an extended descriptor as the 8-bit PIC-mode field
// holds it; one it cannot hold is unknown, not another IRQ's low byte.
u8 narrowIrq(u32 irq) { return irq < kPirqUnknown ? static_cast<u8>(irq) : kPirqUnknown; }

u32 badTag(const Descriptor& d) { return errSet(kErrAcpiModel, kLocBadTag, d.tag); }

bool isIrqTag(const Descriptor& d) { return d.valid && (d.tag == kTagIrq || d.tag == kTagIrqInfo); }
bool isExtendedTag(const Descriptor& d) { return d.valid && d.tag == kTagExtendedIrq; }

// Runs a link method for its effect: no result buffer is passed, so a value the method returns is
// dropped. args may be null for a method without arguments, as for _DIS.
u32 evaluateLinkMethod(const acpi_pci_routing_table* e, const char* method, acpi_object_list* args) {
    acpi_handle link = nullptr;
    acpi_status status = acpi_get_handle(nullptr, const_cast<char*>(e->source), &link);
    if (ACPI_SUCCESS(status)) status = acpi_evaluate_object(link, const_cast<char*>(method), args, nullptr);
    return ACPI_FAILURE(status) ? kitError(status) : 0;
}

u32 rootsPass(AcpiPrtStep step) { return acpiForEachPciRootPrt(step); }

}  // namespace

bool acpiPirqLinksFixed() { return gLinksFixed; }

// Not a mere query: each call runs the whole sequence of acpiPirqDisable, including the switch of
// the interrupt model and the disabling of the links.
bool acpiPirqDisableSucceeded() { return acpiPirqDisable() == 0; }

u32 acpiPirqDisable() {
    errClear();
    // A nonzero force value lets the sequence go on although some link has a choice of IRQs.
    u32 force = 0, mode = 0;
    regReadDword(kIrqPath, kKeyForceApic, &force);
    regReadDword(kIrqPath, kKeyAcpiMode, &mode);

    u32 error = acpiStartAcpica();
    if (error != 0) return errSet(kErrAcpiNoStart, kLocNoStart, error, force);

    acpi_object arg{};
    arg.type = ACPI_TYPE_INTEGER;
    arg.integer.value = kAcpiApicModel;
    acpi_object_list args{1, &arg};
    // _PIC is evaluated directly first, to learn whether the firmware has it at all. Its absence
    // is tolerated here and only remembered in noPic; any other failure ends the sequence.
    acpi_status status = acpi_evaluate_object(nullptr, const_cast<char*>("\\_PIC"), &args, nullptr);
    const bool noPic = status == AE_NOT_FOUND;
    if (ACPI_FAILURE(status) && !noPic) return kitError(status);
    // Without \_PIC every later failure ends as "cannot use the kit".
    auto fail = [noPic](u32 code) { return noPic ? errSet(kErrAcpiNoStart, kLocPicMode, code) : code; };

    if ((error = acpiSetPicMode(kAcpiApicModel)) != 0) return fail(error);
    // This pass only reads _PRS, so the check for fixed links is finished before any link is
    // changed.
    if ((error = rootsPass(acpiLinkCheckPossible)) != 0) return fail(error);
    if (!gLinksFixed && force == 0) {
        logPrint(0, "Disabling PIRQ Routing not possible.\nPlease contact your technical support representative.\n");
        sysStopCpu();
    }
    // The firmware goes to the PIC model so that the next pass finds in _CRS the IRQs the links
    // have there. They must be recorded before acpiLinkDisable, which takes the links' settings
    // away.
    if ((error = acpiSetPicMode(kAcpiPicModel)) != 0) return fail(error);
    if ((error = rootsPass(acpiLinkRecordPicIrq)) != 0) return fail(error);
    if ((error = rootsPass(acpiLinkDisable)) != 0) return fail(error);
    if ((error = acpiSetPicMode((mode & kAcpiModeKeepPic) != 0 ? kAcpiPicModel : kAcpiApicModel)) != 0)
        return fail(error);
    // Selection follows the final mode switch, and recording follows selection:
    // acpiLinkRecordRouting reads _CRS again and must see the IRQ that _SRS has just set.
    if ((error = rootsPass(acpiLinkSelectIrq)) != 0) return fail(error);
    if ((error = rootsPass(acpiLinkRecordRouting)) != 0) return fail(error);
    return 0;
}

u32 acpiForEachPciRootPrt(AcpiPrtStep step) {
    const u32 count = acpiPciRootCount();
    u32 failed = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 bus = 0;
        // A root without a known bus counts as failed just like one whose walk returned an error;
        // the other roots are still walked.
        if (!acpiPciRootBusAt(i, &bus) || acpiWalkPrtTree(acpiPciRootHandleAt(i), step, 0, bus) != 0) ++failed;
    }
    // One root that worked is enough for success. With no roots at all both numbers are 0, so that
    // case is an error too.
    if (failed == count) return errSet(kErrAcpiNoRoot, kLocNoRoot, count);
    return 0;
}

// Calls step for each entry of one bridge's _PRT until a step returns nonzero, which becomes the
// result. A failed table read returns the plain ACPI status instead of going through kitError.
// Entries live in the table buffer, so a step must not keep the pointer.
u32 acpiForEachPrtEntry(void* device, AcpiPrtStep step, u8 bus) {
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_get_irq_routing_table(device, &out);
    if (ACPI_FAILURE(status)) {
        if (out.pointer != nullptr) acpi_os_free(out.pointer);
        return status;
    }
    u32 result = 0;
    const u8* p = static_cast<const u8*>(out.pointer);
    const u8* end = p + out.length;
    while (p + sizeof(acpi_pci_routing_table) <= end) {
        const acpi_pci_routing_table* e = reinterpret_cast<const acpi_pci_routing_table*>(p);
        // Entries vary in length, and one of length 0 ends the table. The test against the rest
        // also stops an entry that would reach past the buffer.
        if (e->length == 0 || e->length > static_cast<u32>(end - p)) break;
        result = step(e, bus);
        if (result != 0) break;
        p += e->length;
    }
    acpi_os_free(out.pointer);
    return result;
}

// Depth 0 is a root bridge: its own _PRT is handled first and an error there ends the walk. For
// bridges below, the parent's loop runs the step on their table before descending, so deeper calls
// only look for further bridges.
u32 acpiWalkPrtTree(void* device, AcpiPrtStep step, u32 depth, u8 bus) {
    if (depth == 0) {
        acpi_buffer probe{ACPI_ALLOCATE_BUFFER, nullptr};
        acpi_status status = acpi_get_irq_routing_table(device, &probe);
        if (probe.pointer != nullptr) acpi_os_free(probe.pointer);
        if (ACPI_FAILURE(status)) return 0;  // nothing routed here
        u32 error = acpiForEachPrtEntry(device, step, bus);
        if (error != 0) return error;
    }
    if (depth >= kAcpiPrtMaxDepth) return 0;

    acpi_handle child = nullptr;
    acpi_status status;
    // A null child asks for the first device, after that the previous child leads to the next one.
    // The loop ends by a failing status, and AE_NOT_FOUND is the regular end.
    while (ACPI_SUCCESS(status = acpi_get_next_object(ACPI_TYPE_DEVICE, device, child, &child))) {
        acpi_device_info* info = nullptr;
        acpi_status s = acpi_get_object_info(child, &info);
        if (ACPI_FAILURE(s) || info == nullptr) return kitError(s);
        const bool hasAdr = (info->valid & ACPI_VALID_ADR) != 0;
        // _ADR holds the device in the high word and the function in the low one: 0x001E0000 is
        // device 30, function 0.
        const u32 dev = static_cast<u32>(info->address >> 16) & 0xFF;
        const u32 fn = static_cast<u32>(info->address) & 0xFF;
        // Freed before the filter below, so that skipped devices do not leak their info block; the
        // values needed are already copied.
        acpi_os_free(info);
        if (!hasAdr || dev > 31 || fn >= 8) continue;
        const u8 d = static_cast<u8>(dev), f = static_cast<u8>(fn);
        // The mask drops the multi-function bit, so header types 0x01 and 0x81 both count as a
        // bridge.
        if ((pciCfgRead8(bus, d, f, kPciCfgHeaderType) & kPciHeaderTypeBits) != kPciHeaderP2p) continue;
        // Devices behind the bridge lie on its secondary bus, so this number, not the bridge's own
        // bus, goes to the steps and further down.
        const u8 secondary = pciCfgRead8(bus, d, f, kPciCfgSecondary);
        // The result is not used: a bridge without a _PRT of its own makes the read fail, and the
        // walk still has to go on to the bridges below it.
        acpiForEachPrtEntry(child, step, secondary);
        acpiWalkPrtTree(child, step, depth + 1, secondary);
    }
    return status == AE_NOT_FOUND ? 0 : kitError(status);
}

u32 acpiLinkCheckPossible(const acpi_pci_routing_table* e, u8) {
    if (!hasSource(e)) return 0;
    acpi_object* prs = linkResources(e, METHOD_NAME__PRS);
    if (prs == nullptr) return errSet(kErrAcpiKit, kLocCheckPossible, AE_NOT_FOUND);
    Descriptor d = firstDescriptor(prs);
    u32 error = 0;
    u32 choices = 0;
    // Example: mask 0x8C00 has bits 10, 11 and 15; without bit 15 two choices remain and the link
    // is not fixed. Mask 0x8400 leaves one and is.
    if (isIrqTag(d)) choices = static_cast<u32>(__builtin_popcount(maskOf(d) & kCheckedIrqMask));
    else if (isExtendedTag(d)) choices = d.bytes[kExtCountOffset];
    else error = badTag(d);
    // Having a choice is not an error: the walk goes on and acpiPirqDisable judges the flag after
    // the pass.
    if (choices > 1) gLinksFixed = false;
    acpi_os_free(prs);
    return error;
}

u32 acpiLinkRecordPicIrq(const acpi_pci_routing_table* e, u8 bus) {
    PirqRoutingEntry entry{};
    entry.bus = bus;
    entry.device = deviceOf(e);
    entry.function = functionOf(e);
    entry.pin = static_cast<u8>(e->pin);
    // Trigger, polarity and GSI are not known from this pass; acpiLinkRecordRouting fills in what
    // it learns later.
    entry.gsi = kPirqNoGsi;
    entry.edge = kPirqUnknown;
    entry.activeLow = kPirqUnknown;
    if (!hasSource(e)) {
        entry.picIrq = static_cast<u8>(e->source_index);
    } else {
        acpi_object* crs = linkResources(e, METHOD_NAME__CRS);
        if (crs == nullptr) return errSet(kErrAcpiKit, kLocRecordPicIrq, AE_NOT_FOUND);
        Descriptor d = firstDescriptor(crs);
        u32 error = 0;
        // The current setting normally names one IRQ; should several bits be set, the lowest
        // counts.
        if (isIrqTag(d)) entry.picIrq = lowestBit(maskOf(d));
        else if (isExtendedTag(d) && d.bytes[kExtCountOffset] != 0) entry.picIrq = narrowIrq(extendedAt(d, 0));
        else error = badTag(d);
        acpi_os_free(crs);
        if (error != 0) return error;
    }
    return pirqApplyRouting(entry);
}

u32 acpiLinkDisable(const acpi_pci_routing_table* e, u8 bus) {
    // Hard-wired pins have no link to disable, and links of devices that stay on the 8259 keep
    // their setting.
    if (!hasSource(e) || !applies(e, bus)) return 0;
    return evaluateLinkMethod(e, METHOD_NAME__DIS, nullptr);
}

// Takes the link's own _PRS template, cuts it down to one IRQ in place and hands it to _SRS, so
// the other bytes keep the form the firmware gave them.
u32 acpiLinkSelectIrq(const acpi_pci_routing_table* e, u8 bus) {
    if (!hasSource(e) || !applies(e, bus)) return 0;
    acpi_object* prs = linkResources(e, METHOD_NAME__PRS);
    if (prs == nullptr) return errSet(kErrAcpiKit, kLocSelectIrq, AE_NOT_FOUND);
    Descriptor d = firstDescriptor(prs);
    u32 error = 0;
    if (isIrqTag(d)) {
        const u8 irq = lowestBit(maskOf(d));
        // With mask 0x0C00 the lowest bit is 10 and 0x0400 is written back. An empty mask stays 0,
        // as shifting by kPirqUnknown would make no sense.
        const u16 mask = irq == kPirqUnknown ? 0 : static_cast<u16>(1u << irq);
        d.bytes[kIrqMaskOffset] = static_cast<u8>(mask);
        d.bytes[kIrqMaskOffset + 1] = static_cast<u8>(mask >> 8);
    } else if (isExtendedTag(d) && d.bytes[kExtCountOffset] != 0) {
        // A count of 1 leaves the first listed interrupt as the chosen one.
        d.bytes[kExtCountOffset] = 1;
    } else {
        error = badTag(d);
    }
    if (error == 0) {
        acpi_object_list args{1, prs};
        error = evaluateLinkMethod(e, METHOD_NAME__SRS, &args);
    }
    // The object doubles as the argument of _SRS, so it may be freed only after the call.
    acpi_os_free(prs);
    return error;
}

// Fills the routing entry with the interrupt the pin now delivers and the set it could deliver. It
// may be repeated: GSI and the possible set are cleared before they are filled again.
u32 acpiLinkRecordRouting(const acpi_pci_routing_table* e, u8 bus) {
    const u8 device = deviceOf(e), function = functionOf(e), pin = static_cast<u8>(e->pin);
    PirqRoutingEntry* entry = pirqFindEntry(bus, device, function, pin);
    if (entry == nullptr) {
        PirqRoutingEntry fresh{};
        fresh.bus = bus;
        fresh.device = device;
        fresh.function = function;
        fresh.pin = pin;
        fresh.picIrq = kPirqUnknown;
        fresh.gsi = kPirqNoGsi;
        fresh.edge = kPirqUnknown;
        fresh.activeLow = kPirqUnknown;
        pirqApplyRouting(fresh);
        // The lookup, not the result of pirqApplyRouting, decides whether the new entry exists.
        entry = pirqFindEntry(bus, device, function, pin);
        if (entry == nullptr) return errSet(kErrAcpiKit, kLocRoutingEntry, bus, device, function, pin);
    }
    entry->use8259 = use8259(bus, device, function, pin) ? 1 : 0;
    entry->gsi = kPirqNoGsi;
    memset(entry->possibleIrqs, 0, sizeof entry->possibleIrqs);
    if (!hasSource(e)) {
        entry->gsi = e->source_index;
        // possibleIrqs is a bit set of 256 interrupts in 32-bit words: interrupt 40 is bit 8 of
        // word 1. Higher numbers have no bit, though gsi still holds them.
        if (e->source_index < 256) entry->possibleIrqs[e->source_index / 32] |= 1u << (e->source_index % 32);
        return 0;
    }

    acpi_object* crs = linkResources(e, METHOD_NAME__CRS);
    if (crs == nullptr) return errSet(kErrAcpiKit, kLocRoutingCurrent, AE_NOT_FOUND);
    acpi_object* prs = linkResources(e, METHOD_NAME__PRS);
    if (prs == nullptr) {
        // crs is already held at this point and must not be lost on the early return.
        acpi_os_free(crs);
        return errSet(kErrAcpiKit, kLocRoutingPossible, AE_NOT_FOUND);
    }
    u32 error = 0;
    Descriptor c = firstDescriptor(crs);
    if (isIrqTag(c)) {
        const u8 irq = lowestBit(maskOf(c));
        entry->gsi = irq == kPirqUnknown ? kPirqNoGsi : irq;
        if (c.tag == kTagIrqInfo) {
            entry->edge = (c.bytes[kIrqInfoOffset] & kIrqInfoEdge) != 0 ? 1 : 0;
            entry->activeLow = (c.bytes[kIrqInfoOffset] & kIrqInfoActiveLow) != 0 ? 1 : 0;
        } else {
            // The short form carries no information byte, so trigger and polarity are set to
            // unknown rather than left from an earlier run.
            entry->edge = kPirqUnknown;
            entry->activeLow = kPirqUnknown;
        }
    } else if (isExtendedTag(c) && c.bytes[kExtCountOffset] != 0) {
        entry->gsi = extendedAt(c, 0);
        entry->edge = (c.bytes[kExtFlagsOffset] & kExtFlagEdge) != 0 ? 1 : 0;
        entry->activeLow = (c.bytes[kExtFlagsOffset] & kExtFlagActiveLow) != 0 ? 1 : 0;
    } else {
        error = badTag(c);
    }
    Descriptor p = firstDescriptor(prs);
    if (error == 0 && isIrqTag(p)) {
        // A 16-bit mask covers IRQs 0 to 15, which fit wholly into the first word.
        entry->possibleIrqs[0] |= maskOf(p);
    } else if (error == 0 && isExtendedTag(p)) {
        for (u32 i = 0; i < p.bytes[kExtCountOffset]; ++i) {
            const u32 irq = extendedAt(p, i);
            if (irq < 256) entry->possibleIrqs[irq / 32] |= 1u << (irq % 32);
        }
    } else if (error == 0) {
        error = badTag(p);
    }
    acpi_os_free(crs);
    acpi_os_free(prs);
    return error;
}

void acpiLinksReset() { gLinksFixed = true; }
