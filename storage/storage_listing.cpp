/*
 * Prints a controller's ports and the drive assignment behind each one to the log. The public
 * entry point takes a PCI record, picks the AHCI or NVMe path by class code and flags the record
 * so that it is listed once. The AHCI path opens the register window, walks the implemented ports,
 * matches each occupied one to a bound drive and prints the device line and then the partition
 * rows. IDENTIFY data and the NVMe listing come through hooks held in one file-wide struct, and
 * either hook may be null.
 */
#include "storage/storage_listing.h"

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "memory/paging.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "storage/ahci_regs.h"
#include "storage/ata_device.h"
#include "storage/drive_config.h"
#include "storage/partition_table.h"

namespace {

constexpr u32 kAbarBar = 5;
constexpr u32 kAbarIoLimit = 0xFFFF;  // a smaller BAR 5 value is an I/O index port
constexpr u16 kAbarIoMask = 0xFFFC;
constexpr u16 kIoDataOffset = 4;
constexpr u32 kFullWindow = ahciPortOffset(kAhciMaxPorts);

// IDENTIFY DEVICE words the listing reads.
constexpr u32 kIdWordModel = 27;
constexpr u32 kIdModelWords = 20;
constexpr u32 kIdWordCommandSet1 = 82;    // supported
constexpr u32 kIdWordCommandSet1On = 85;  // enabled
constexpr u16 kIdWriteCache = 1u << 5;

StorageListingHooks gHooks{};

// The controller's registers as the BARs reach them: the memory window
// (mapped while the hypervisor pages) or BAR 5 as an I/O index port.
struct Registers {
    // A nonzero index selects port I/O in read(); otherwise base is used. mapped stays 0 unless
    // open() made a mapping that close() has to undo.
    u64 base = 0;
    u32 mapped = 0;
    u32 size = 0;
    u16 index = 0, data = 0;

    bool open(const PciDevice* record) {
        const u32 abar = record->barValue[kAbarBar];
        // The low bits are masked off to get the port pair: a BAR value of 0xC001 gives index
        // 0xC000 and data 0xC004. An unassigned BAR of 0 also lands here and is refused, since
        // index 0 would make read() take the memory path.
        if (abar < kAbarIoLimit) {
            index = static_cast<u16>(abar & kAbarIoMask);
            data = static_cast<u16>(index + kIoDataOffset);
            size = kFullWindow;
            return index != 0;
        }
        // A reported size of 0 or one beyond the full window falls back to the full window. A
        // smaller one is kept, so that reaches() drops the ports lying past its end.
        size = record->barSize[kAbarBar] != 0 && record->barSize[kAbarBar] < kFullWindow ? record->barSize[kAbarBar]
                                                                                         : kFullWindow;
        base = abar & kPciBarAddressMask;
        // With paging on, the physical address can't be used directly, so base is replaced by the
        // mapped address.
        if (memPagingActive()) {
            mapped = memMapPhys(base, size, cpuGetApicId());
            if (mapped == 0) return false;
            base = mapped;
        }
        return base != 0;
    }
    // Must follow a successful open(), with size unchanged, because the unmap has to cover the
    // same length as the map. Clearing mapped makes a second call do nothing.
    void close() {
        if (mapped != 0) memUnmap(mapped, size, cpuGetApicId());
        mapped = 0;
    }
    u32 read(u32 offset) const {
        if (index == 0) return hwPhysRead32(base + offset);
        // The offset has to be written first, as it selects the register that the data port then
        // returns.
        hwOut32(index, offset);
        return hwIn32(data);
    }
    // A port is listed only when its registers lie inside the window.
    bool reaches(u32 port) const { return ahciPortOffset(port) + kAhciPortStride <= size; }
};

// IDENTIFY words are little-endian: word 82 is bytes 164 and 165, so 0x20 followed by 0x40 reads
// as 0x4020.
u16 word(const u8* identify, u32 n) { return static_cast<u16>(identify[2 * n] | identify[2 * n + 1] << 8); }

// The configured drive on that port that is bound to its device.
const DriveRecord* boundDrive(const PciDevice* record, u32 port) {
    // The first match wins. Requiring a non-null ataDevice lets listAhci() pass it straight to the
    // IDENTIFY hook.
    for (const DriveRecord* d = drvGetList(); d != nullptr; d = d->next)
        if (d->kind == kDrvKindAhci && d->controller == record && d->unit == port && d->ataDevice != nullptr) return d;
    return nullptr;
}

void printOsColumn(u32 os) {
    // Both forms are six characters wide for a one- or two-digit OS number, which keeps the
    // columns aligned.
    if (os == kDrvOsNone) logPrintNoScreen("|  - |");
    else logPrintNoScreen("| %2u |", os);
}

// An all-zero type GUID marks an unused GPT entry.
bool guidIsZero(const u8* guid) {
    for (u32 i = 0; i < 16; ++i)
        if (guid[i] != 0) return false;
    return true;
}

void printDeviceLine(u32 port, u32 sig, u32 ssts, const u8* identify) {
    switch (sig) {
    case kAhciSigAtapi: logPrintNoScreen("  Port %u: ATAPI Drive   ", port); break;
    case kAhciSigAta: logPrintNoScreen("  Port %u: ATA Disk Drive", port); break;
    case kAhciSigPortMultiplier: logPrintNoScreen("  Port %u: ATA Port Multiplier (Not supported)", port); break;
    default: logPrintNoScreen("  Port %u: unknown device (SIG 0x%08X)", port, sig); break;
    }
    // Without IDENTIFY data the model and cache state are left out, but the link speed still ends
    // the line.
    if (identify != nullptr) {
        // Two characters per word plus the terminator: 41 bytes.
        char model[2 * kIdModelWords + 1];
        ataIdString(identify + 2 * kIdWordModel, kIdModelWords, model, sizeof model);
        logPrintNoScreen(" (%s)", model);
        // Word 85 is consulted only if word 82 reports a write cache, so a drive without one
        // prints neither state.
        if ((word(identify, kIdWordCommandSet1) & kIdWriteCache) != 0)
            logPrintNoScreen(" - Write Cache: %s",
                             (word(identify, kIdWordCommandSet1On) & kIdWriteCache) != 0 ? "enabled" : "disabled");
    }
    logPrintNoScreen(" - Link Speed: GEN%u\n", ahciSpd(ssts));
}

void printAssignment(u32 port, const DriveRecord* drive) {
    // A raw drive belongs whole to one OS, so its partitions are not listed.
    if (drive->rawAccess != 0) {
        logPrintNoScreen("    Raw disk access for OS%u\n", drive->owner);
        return;
    }
    logPrintNoScreen("    Drive assignment for port %u (%s):\n", port, drive->hasGpt != 0 ? "GPT" : "MBR");
    logPrintNoScreen("      Partition | OS | Start Sector |   End Sector | Type\n");
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next) {
        if (drive->hasGpt != 0 && guidIsZero(p->typeGuid)) continue;
        drvPrintPartitionRow(p);
    }
    // An optical drive without partitions still gets one row, to show its owner.
    if (drive->partitions == nullptr && drive->optical != 0) {
        logPrintNoScreen("              - ");
        printOsColumn(drive->owner);
        logPrintNoScreen("            - |            - | ---- CD/DVD ATAPI Drive\n");
    }
}

void listAhci(PciDevice* record) {
    Registers r;
    if (!r.open(record)) return;
    const u32 vs = r.read(kAhciVs);
    // The two low version bytes print without a dot between them: 0x00010301 appears as V1.31.
    logPrintNoScreen("AHCI V%u.%u%u controller (%d/%d/%d) (Vendor:0x%04X Device:0x%04X):\n", vs >> 16, (vs >> 8) & 0xFF,
                     vs & 0xFF, record->bus, record->device, record->function, record->vendorId(), record->deviceId());
    const u32 pi = r.read(kAhciPi);
    for (u32 n = 0; n < kAhciMaxPorts; ++n) {
        // Bit n of the mask stands for port n, so 0x5 lists ports 0 and 2.
        if ((pi & (1u << n)) == 0 || !r.reaches(n)) continue;
        const u32 ssts = r.read(ahciPortOffset(n) + kAhciPxSsts);
        const u32 sig = r.read(ahciPortOffset(n) + kAhciPxSig);
        const u32 det = ahciDet(ssts);
        // Both signs of absence are needed: a port with no signature but a detected link is still
        // listed, as an unknown device.
        if (sig == kAhciSigNone && (det == 0 || det == kAhciDetOffline)) {
            logPrintNoScreen("  Port %u: No device\n", n);
            continue;
        }
        const DriveRecord* drive = boundDrive(record, n);
        const u8* identify = drive != nullptr && gHooks.deviceIdentify != nullptr
                                 ? gHooks.deviceIdentify(drive->ataDevice)
                                 : nullptr;
        printDeviceLine(n, sig, ssts, identify);
        if (drive != nullptr) printAssignment(n, drive);
        else logPrintNoScreen("    No Drive assignment for port %u.\n", n);
    }
    r.close();
}

}  // namespace

// The hooks are copied, so the caller's struct need not outlive the call; null clears them all.
void drvSetListingHooks(const StorageListingHooks* hooks) {
    gHooks = hooks != nullptr ? *hooks : StorageListingHooks{};
}

void drvPrintDriveTable(PciDevice* record) {
    if (record == nullptr || (record->flags & kPciFlagListed) != 0) return;
    const u32 kind = record->cfg32(kPciCfgClass) & kDrvClassMask;
    if (kind == kDrvClassAhci) {
        listAhci(record);
    } else if (kind == kDrvClassNvme && gHooks.nvmeListController != nullptr) {
        // With no NVMe hook installed the record stays unflagged, so a later call can still list
        // it.
        gHooks.nvmeListController(record);
    } else {
        return;
    }
    record->flags |= kPciFlagListed;
}

void drvPrintPartitionRow(const PartitionAssignment* entry) {
    // Logical partitions, numbered from 101, get no row.
    if (entry == nullptr || entry->number >= kPartFirstLogical) return;
    logPrintNoScreen("            %3u ", entry->number);
    printOsColumn(entry->os);
    if (entry->scheme == kPartSchemeGpt) {
        logPrintNoScreen(" %12llu | %12llu | 0x%02X %s\n", entry->firstLba, entry->lastLba, entry->type,
                         gptTypeName(entry->typeGuid));
        return;
    }
    const u8 type = static_cast<u8>(entry->type);
    // The type is printed with its hidden bit still in place: 0x17 has bit 4 set and shows as 0x17
    // with the hidden suffix.
    logPrintNoScreen(" %12llu | %12llu | 0x%02X %s%s\n", entry->firstLba, entry->lastLba, type, mbrTypeName(type),
                     (type & kMbrTypeHiddenBit) != 0 ? " (hidden)" : "");
}
