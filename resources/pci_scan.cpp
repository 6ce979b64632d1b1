// The PCI bus scan and the saved IDE bus-master status.
#include "resources/pci_scan.h"

#include "config/bios_presence.h"
#include "config/registry.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "resources/pci_config.h"
#include "resources/pci_routing.h"

constexpr u32 kLocIdeDma = 0x0413A001;
constexpr u32 kLocRecord = 0x0413A002;

namespace {

struct IdeDmaEntry {
    u8 bus, device, function, primary, secondary;
} __attribute__((packed));
static_assert(sizeof(IdeDmaEntry) == 5, "an IDE DMA entry is five bytes");

const PciScanHooks* gServices = nullptr;
// Null before the first scan and when the registry setting turns the saving off; recordIdeDma and
// the restore then do nothing.
IdeDmaEntry* gIdeDma = nullptr;
u32 gIdeDmaCount = 0;

struct NoFlrId {
    u16 vendor;
    u16 device;
};
// Functions whose function-level reset is known to break them.
constexpr NoFlrId kNoFlrIds[] = {
    {0x1002, 0x15DD}, {0x1002, 0x15DE}, {0x1022, 0x1485}, {0x1022, 0x1486},
    {0x1022, 0x1487}, {0x1022, 0x148A}, {0x1022, 0x149C}, {0x1022, 0x7901},
};

constexpr u32 kPmControl = 4;  // power-management control/status, from the capability
constexpr u32 kPmStateMask = 0x3;
constexpr u32 kPmPmeEnable = 1u << 8;
constexpr u32 kPmPmeStatus = 1u << 15;

// Gives a BAR's size from the mask read back after writing all ones, where the address bits below
// the size stay 0. from skips the flag bits: I/O mask 0xFFFFFFE1 with from 2 gives 0x20. A mask
// without address bits, as from an unimplemented BAR, gives 0.
u32 lowestSetBit(u32 value, u32 from) {
    for (u32 bit = from; bit < 32; ++bit)
        if ((value & (1u << bit)) != 0) return 1u << bit;
    return 0;
}

// Changes the record's copy only; the device register has to be written separately.
void setCommand(PciDevice& r, u16 command) {
    r.config[kPciCfgCommandStatus] = static_cast<u8>(command);
    r.config[kPciCfgCommandStatus + 1] = static_cast<u8>(command >> 8);
}

// Saves the bus-master status of both channels for pciRestoreIdeDmaBits. Only Intel functions with
// a type 0 header and storage subclass 0x01 (IDE) or 0x06 (SATA) qualify, and once the array is
// full further ones are passed over.
void recordIdeDma(const PciDevice& r) {
    if (gIdeDma == nullptr || r.vendorId() != kPciVendorIntel || r.headerType() != 0 || r.baseClass() != 0x01 ||
        (r.subClass() != 0x01 && r.subClass() != 0x06))
        return;
    u16 bar4 = pciCfgRead16(r.bus, r.device, r.function, 0x20);
    if ((bar4 & kPciBarIo) == 0 || gIdeDmaCount >= kPciIdeDmaMax) return;
    u16 base = static_cast<u16>(bar4 & 0xFFFC);
    IdeDmaEntry& e = gIdeDma[gIdeDmaCount++];
    e.bus = r.bus;
    e.device = r.device;
    e.function = r.function;
    // The status registers are at offset 2 for the primary channel and 0x0A for the secondary:
    // base 0xF000 gives ports 0xF002 and 0xF00A. The capable bits are added even if the port did
    // not show them.
    e.primary = static_cast<u8>(hwIn8(static_cast<u16>(base + 2)) | kPciIdeDmaCapableBits);
    e.secondary = static_cast<u8>(hwIn8(static_cast<u16>(base + 0x0A)) | kPciIdeDmaCapableBits);
}

void cardBusWindows(PciDevice& r) {
    static const u16 kWindows[4] = {0x1C, 0x24, 0x2C, 0x34};
    for (u32 i = 0; i < 4; ++i) {
        u32 base = r.cfg32(kWindows[i]);
        u32 limit = r.cfg32(kWindows[i] + 4u);
        u32 size = 0;
        if (base != 0) {
            if (base < limit) {
                size = limit - base;
            } else {
                base = 0;
            }
        }
        // The last two windows are I/O windows; the flag makes barValue look like an ordinary I/O
        // BAR to its readers.
        if (i >= 2 && base != 0) base = (base & 0xFFFF) | kPciBarIo;
        r.barValue[i] = base;
        r.barSize[i] = size;
    }
}

// Writes all ones to each BAR, reads the mask and puts the old value back at once. The old values
// come from the record's config copy, so that must be filled first.
void sizeBars(PciDevice& r, u32 bars) {
    u32 savedSinks = 0;
    logGetFlags(&savedSinks);
    // The framebuffer or the log's network card may sit behind the BAR being sized.
    u8 quiet = static_cast<u8>(savedSinks & ~static_cast<u32>(kLogSinkScreen | kLogSinkEthernet));
    logSetFlags(&quiet);

    const u8 b = r.bus, d = r.device, f = r.function;
    u16 command = r.cfg16(kPciCfgCommandStatus);
    u16 written = command;
    // With decoding on, a BAR full of ones would make the device answer at a false address.
    // written tracks what the register holds now, for the comparison at the end.
    if ((command & (kPciCommandIo | kPciCommandMemory)) != 0) {
        written = static_cast<u16>(command & ~(kPciCommandIo | kPciCommandMemory));
        pciCfgWrite16(b, d, f, kPciCfgCommandStatus, written);
    }
    bool type0 = r.headerType() == 0;
    for (u32 i = 0; i < bars; ++i) {
        u16 reg = static_cast<u16>(kPciCfgBar0 + 4 * i);
        u32 value = r.cfg32(reg);
        r.barValue[i] = value;
        r.barSize[i] = 0;
        bool io = (value & kPciBarIo) != 0;
        if (!io && (value & 0x2) != 0) continue;  // legacy below-1 MB or reserved type: not sized
        pciCfgWrite32(b, d, f, reg, 0xFFFFFFFFu);
        u32 mask = pciCfgRead32(b, d, f, reg);
        pciCfgWrite32(b, d, f, reg, value);
        u32 size = lowestSetBit(mask, io ? 2 : 4);
        r.barSize[i] = size;
        if (io) {
            // An implemented I/O BAR with an address turns I/O decoding on for a type 0 function,
            // even if it was off before. Memory BARs do the same below.
            if (value < 0x10000 && size != 0 && (value & 0xFFFC) != 0 && type0)
                command = static_cast<u16>(command | kPciCommandIo);
            continue;
        }
        u64 address = value & kPciBarAddressMask;
        // A 64-bit BAR takes two registers: the second supplies address bits 32-63, is recorded
        // with size 0 and is skipped by the extra increment.
        if ((value & kPciBarTypeMask) == kPciBarType64 && i + 1 < bars) {
            r.barValue[i + 1] = r.cfg32(reg + 4u);
            r.barSize[i + 1] = 0;
            address |= static_cast<u64>(r.barValue[i + 1]) << 32;
            ++i;
        }
        if (address != 0 && size != 0 && type0) command = static_cast<u16>(command | kPciCommandMemory);
    }
    for (u32 i = bars; i < kPciBarCount; ++i) r.barValue[i] = r.barSize[i] = 0;
    setCommand(r, command);
    // command began as the original value, so the decode bits come back here: 0x0007 was cut to
    // 0x0004 for the probing and is now written as 0x0007 again.
    if (command != written) pciCfgWrite16(b, d, f, kPciCfgCommandStatus, command);

    u8 restore = static_cast<u8>(savedSinks);
    logSetFlags(&restore);
}

// Puts a function back into power state D0 when pciBarsIntact returns false. It uses the
// power-management offset in caps, so the capabilities must have been read before.
void wakeIfBarsLost(PciDevice& r) {
    if (pciBarsIntact(&r)) return;
    u16 at = static_cast<u16>(r.caps[kPciCapPowerManagement].offset + kPmControl);
    u32 control = pciCfgRead32(r.bus, r.device, r.function, at);
    if ((control & kPmStateMask) == 0) return;
    pciCfgWrite32(r.bus, r.device, r.function, at, control & ~kPmStateMask);
    delayUs(kPciPowerWakeDelayUs);
    control = pciCfgRead32(r.bus, r.device, r.function, at);
    if ((control & kPmStateMask) != 0) return;  // stays out of D0: left as it is
    // PME status is cleared by writing 1 to it, so this write disables PME and drops a pending
    // event at the same time.
    control = (control & ~kPmPmeEnable) | kPmPmeStatus;
    pciCfgWrite32(r.bus, r.device, r.function, at, control);
    r.setCfg32(at, control);
}

// Fills r from scratch for one function; id and header are passed in because the scan has already
// read them. The order matters: the config copy feeds all later steps, and the capabilities must
// be known before the MSI offset is taken and wakeIfBarsLost runs.
void buildRecord(PciDevice& r, u8 b, u8 d, u8 f, u32 id, u32 header, u8 defaultOwner) {
    memset(&r, 0, sizeof(r));
    r.setCfg32(kPciCfgVendorDevice, id);
    r.setCfg32(kPciCfgHeader, header);
    for (u16 at = 4; at < 256; at = static_cast<u16>(at + 4)) {
        if (at == kPciCfgHeader) continue;
        r.setCfg32(at, pciCfgRead32(b, d, f, at));
    }
    r.programmedLine = r.cfg8(kPciCfgInterruptLine);
    r.owner = kPciOwnerNone;
    r.interruptKind = kPciUndecided;
    r.irq = r.intPin = r.minGrant = r.maxLatency = 255;
    r.interruptMode = kPciUndecided;

    u8 secondary = r.cfg8(kPciCfgBridgeBuses + 1);
    u8 subordinate = r.cfg8(kPciCfgBridgeBuses + 2);
    bool p2p = r.headerType() == kPciHeaderBridge;
    // Requires a plausible bus range: a bridge on bus 0 with secondary 2 and subordinate 5 passes,
    // one whose bus registers are still 0 does not. The copy gets the bit only if the call returns
    // true.
    if (p2p && b < secondary && secondary <= subordinate && pciBridgeEnableMaster(b, d, f))
        setCommand(r, static_cast<u16>(r.cfg16(kPciCfgCommandStatus) | kPciCommandBusMaster));
    if (r.baseClass() == kPciClassBridge && r.subClass() == 0x07) r.cardBusBridge = 1;

    r.function = f;
    r.device = d;
    r.bus = b;
    r.keyPad = 0;
    r.p2pBridge = p2p ? 1 : 0;
    r.realFunction = f;
    r.sharedController = 0;

    recordIdeDma(r);

    if (r.headerType() == kPciHeaderCardBus) cardBusWindows(r);
    else if (r.headerType() == 0 || p2p) sizeBars(r, p2p ? 2 : kPciBarCount);

    // CardBus headers keep their capability pointer at a different offset, so the walk would start
    // from the wrong byte; caps stays zero from the memset.
    if (r.cardBusBridge == 0) pciScanReadCapabilities(&r);
    r.msiOffset = r.caps[kPciCapMsi].present != 0 ? r.caps[kPciCapMsi].offset : 0;
    r.deviceKind = pciDeviceKind(&r);

    r.flrWaitMs = kPciDefaultFlrWaitMs;
    r.flags &= ~kPciFlagNoFlr;
    for (const NoFlrId& id2 : kNoFlrIds)
        if (r.vendorId() == id2.vendor && r.deviceId() == id2.device) r.flags |= kPciFlagNoFlr;

    wakeIfBarsLost(r);

    if (p2p) {
        r.owner = b < secondary && b < subordinate && secondary <= subordinate ? kPciOwnerSplit : kPciOwnerNone;
    } else if (r.cardBusBridge != 0) {
        r.owner = kPciOwnerNone;
    } else if (r.baseClass() == 0x08 && r.subClass() != 0x05) {
        // Class 0x08 covers system peripherals such as interrupt controllers and timers, which get
        // no owner. Its subclass 0x05, SD host controllers, is treated as an ordinary device
        // below.
        r.owner = kPciOwnerNone;
        r.interruptMode = 0;
    } else {
        r.owner = defaultOwner;
        r.interruptMode = kPciUndecided;
        r.flags &= ~kPciFlagMmioThrottle;
    }
}

}  // namespace

void pciSetScanHooks(const PciScanHooks* hooks) { gServices = hooks; }

// Walks the list in the record's config copy without touching the device, so the copy must be
// complete. Old slots are cleared first, and they stay empty if the status register reports no
// list.
void pciScanReadCapabilities(PciDevice* record) {
    for (PciCapSlot& slot : record->caps) slot = {0, 0};
    if ((record->cfg8(kPciCfgCommandStatus + 2) & kPciStatusCapList) == 0) return;
    // One walk records the first instance of every id; the list comes from the
    // device, so it is bounded by the link count and by the copy's 256 bytes.
    u32 at = record->cfg8(kPciCfgCapPointer);
    for (u32 links = 0; links < kPciCapMaxLinks; ++links) {
        // Capabilities lie behind the 64-byte header on dword boundaries. The end mark 0 stops the
        // walk here too.
        if (at < 0x40 || (at & 3) != 0) break;
        u8 id = record->cfg8(at);
        if (id < kPciCapCount && record->caps[id].present == 0) record->caps[id] = {1, static_cast<u8>(at)};
        at = record->cfg8(at + 1);
    }
}

u32 pciScanIdeDmaCount() { return gIdeDma == nullptr ? 0 : gIdeDmaCount; }

// Builds the device table anew: BIOS information, $PIR table and default owner come first, then
// each function found gets a record, and the applySections hook runs last over the full table. A
// failing step returns its error at once, leaving the records appended so far in place.
u32 pciScanAndAssign() {
    const PciScanHooks* s = gServices;
    PciBiosInfo bios = {0, 0, 0, 0, 0};
    pciSetBiosInfo(bios);
    if (s != nullptr && biosIsPresent() && s->biosPciCheck != nullptr) {
        u32 error = s->biosPciCheck(&bios);
        if (error != 0) return error;
        pciSetBiosInfo(bios);
    }
    pirqFindTable();
    u8 defaultOwner = s != nullptr && s->defaultOwner != nullptr ? s->defaultOwner() : kPciOwnerNone;

    u32 error = pciTableCreate();
    if (error != 0) return error;
    u32 ichDmaReset = 1;
    regReadDword(kPciPath, kPciKeyIchDmaReset, &ichDmaReset);
    // A repeated scan drops the earlier list, so the entries belong to the latest scan only.
    free(gIdeDma);
    gIdeDma = nullptr;
    gIdeDmaCount = 0;
    if (ichDmaReset != 0) {
        gIdeDma = static_cast<IdeDmaEntry*>(malloc(kPciIdeDmaMax * sizeof(IdeDmaEntry)));
        if (gIdeDma == nullptr) return errSet(kErrNotEnoughMemory, kLocIdeDma);
    }

    u8 hvBus, hvDevice, hvFunction;
    pciGetHvFunction(&hvBus, &hvDevice, &hvFunction);
    // One buffer serves all functions and is freed at the end, so the table must not keep a
    // pointer to it.
    PciDevice* record = static_cast<PciDevice*>(malloc(sizeof(PciDevice)));
    if (record == nullptr) return errSet(kErrNotEnoughMemory, kLocRecord);
    for (u32 bus = 0; bus <= kPciMaxBus; ++bus) {
        for (u32 device = 0; device <= kPciMaxDevice; ++device) {
            u8 b = static_cast<u8>(bus), d = static_cast<u8>(device);
            bool hvSlot = b == hvBus && d == hvDevice;
            u32 id = pciCfgRead32(b, d, 0, kPciCfgVendorDevice);
            // If function 0 is absent or is the one pciGetHvFunction names, the whole slot is
            // skipped, its other functions included.
            if ((hvSlot && hvFunction == 0) || id == kPciAbsent) continue;
            u32 header = pciCfgRead32(b, d, 0, kPciCfgHeader);
            bool multi = (header & kPciHeaderMultiFunction) != 0;
            if (((header >> 16) & kPciHeaderTypeMask) != 0 && (id & 0xFFFF) == kPciVendorViaId) pciSetViaBridge();
            for (u32 f = 0;;) {
                buildRecord(*record, b, d, static_cast<u8>(f), id, header, defaultOwner);
                error = pciTableAppend(*record);
                if (error != 0) {
                    free(record);
                    return error;
                }
                if (!multi) break;
                // Looks for the next function present and leaves its id for the following round.
                // With functions 0 and 2 present, f passes 1, stops at 2, and after that record
                // runs past kPciMaxFunction, which ends the slot.
                for (++f; f <= kPciMaxFunction; ++f) {
                    if (hvSlot && f == hvFunction) continue;
                    id = pciCfgRead32(b, d, static_cast<u8>(f), kPciCfgVendorDevice);
                    if (id != kPciAbsent) break;
                }
                if (f > kPciMaxFunction) break;
                header = pciCfgRead32(b, d, static_cast<u8>(f), kPciCfgHeader);
            }
        }
    }
    free(record);
    if (s != nullptr && s->applySections != nullptr) return s->applySections();
    return errClear();
}

// Puts the saved status bits back on top of what the ports read now. BAR 4 is read again because
// it may have changed since the scan, and a function whose BAR 4 is no longer an I/O one is
// skipped. The result is true in every case.
bool pciRestoreIdeDmaBits() {
    for (u32 i = 0; gIdeDma != nullptr && i < gIdeDmaCount; ++i) {
        const IdeDmaEntry& e = gIdeDma[i];
        u16 bar4 = pciCfgRead16(e.bus, e.device, e.function, 0x20);
        if ((bar4 & kPciBarIo) == 0) continue;
        u16 base = static_cast<u16>(bar4 & 0xFFFC);
        u16 primary = static_cast<u16>(base + 2), secondary = static_cast<u16>(base + 0x0A);
        hwOut8(primary, static_cast<u8>(hwIn8(primary) | e.primary));
        hwOut8(secondary, static_cast<u8>(hwIn8(secondary) | e.secondary));
    }
    return true;
}

// Drops the hooks as well, so pciSetScanHooks has to be called again before a scan that needs
// them.
void pciScanReset() {
    gServices = nullptr;
    free(gIdeDma);
    gIdeDma = nullptr;
    gIdeDmaCount = 0;
}
