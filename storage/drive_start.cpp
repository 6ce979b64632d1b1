/*
 * Brings the configured drives up: it finds the device behind a drive record, binds the two, reads
 * the partition table and then resolves the boot drives of the OSes that use the drives. Devices
 * are reached through gOps, so drvSetDeviceOps has to run before drvConfigure; a null entry is
 * skipped or counts as "not found". drvConfigure runs the steps in order and stops at the first
 * fatal error. Binding stores ataDevice or nvmeDevice in the record, and the two queries about
 * serving CPUs and interrupts work from these pointers, so they find nothing before the drives
 * were started.
 */
#include "storage/drive_start.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "storage/partition_table.h"
#include "storage/trace_file.h"

// Location codes handed to errSet beside kErrDrvStorage. Each one is used at a single place below,
// so the code alone tells which check failed.
constexpr u32 kLocDrvNoDevice = 0x0C01B001;
constexpr u32 kLocDrvMissingDisk = 0x0C01B002;
constexpr u32 kLocDrvUnbound = 0x0C01B003;
constexpr u32 kLocDrvNotADisk = 0x0C01B004;
constexpr u32 kLocDrvVideKeys = 0x0C01B005;

namespace {

// Starts out zeroed, so a callback may be null at any time and is tested before each call.
DrvDeviceOps gOps{};

// A device shifted into the _vide_addr form: the device number of a bus-0
// configuration address.
constexpr u32 kVideDeviceShift = 11;

u32 noDevice(const DriveRecord* drive) {
    const PciDevice* c = drive->controller;
    logPrintNoScreen("%s %u of controller %u/%u/%u configured in section [%s/%u] has no device attached.\n",
                     drive->kind == kDrvKindAhci ? "Port" : "Namespace", drive->unit, c->bus, c->device, c->function,
                     kDrvPathPrefix, drive->number);
    return errSet(kErrDrvStorage, kLocDrvNoDevice, drive->number);
}

AtaDev* findAta(const DriveRecord* drive) {
    return gOps.findAtaDev != nullptr ? gOps.findAtaDev(drive->controller, drive->unit) : nullptr;
}

BlockDevice* findBlock(const DriveRecord* drive) {
    return gOps.findBlockDevice != nullptr ? gOps.findBlockDevice(drive->controller, drive->unit) : nullptr;
}

// Also false when no callback is installed, which spares the caller a second lookup that could not
// find more than the first.
bool startController(PciDevice* controller) {
    return gOps.startController != nullptr && gOps.startController(controller);
}

// A drive that did not start is fatal only where a privileged OS loses a
// partition; the rest of the list goes on without it.
u32 checkMissingDrive(const DriveRecord* drive) {
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next) {
        const u8 apic = partitionBootApicOfId(p->os);
        // An OS without a boot APIC and a virtualized OS can do without the drive, so the search
        // goes on to the next assignment.
        if (apic == kOsNoApic || partitionIsVirtualized(apic)) continue;
        logPrint(0, "[%s/%u%s%u] not present but assigned to OS%u\n", kDrvPathPrefix, drive->number, kDrvPartitionInfix,
                 p->number, p->os);
        return errSet(kErrDrvStorage, kLocDrvMissingDisk, drive->number, p->number, p->os);
    }
    return 0;
}

// The boot drive is resolved for virtualized OSes too; the virtual IDE keys are published just for
// an OS that has a boot APIC and is not virtualized. kDrvOsNone is no OS and succeeds at once.
u32 resolveOs(u32 os) {
    if (os == kDrvOsNone) return 0;
    if (gOps.resolveBootDrive != nullptr)
        if (u32 error = gOps.resolveBootDrive(os); error != 0) return error;
    const u8 apic = partitionBootApicOfId(os);
    if (apic == kOsNoApic || partitionIsVirtualized(apic)) return 0;
    return drvPublishVideKeys(os);
}

// The partition table, and then the trace file on the drive's partitions.
u32 readPartitions(DriveRecord* drive, bool verbose) {
    u32 error = drvReadPartitionTable(drive, verbose);
    if (error == 0) traceFindOnDrive(drive);
    return error;
}

}  // namespace

// The table is replaced whole, so an entry left null in ops also drops a callback installed
// earlier.
void drvSetDeviceOps(const DrvDeviceOps* ops) { gOps = ops != nullptr ? *ops : DrvDeviceOps{}; }

u32 drvStartDrive(DriveRecord* drive, bool verbose) {
    if (drive->kind == kDrvKindNvme) {
        BlockDevice* device = findBlock(drive);
        // The device may be unknown because its controller's driver is not running yet, so the
        // driver is started and the lookup repeated once. A device found at the first try leaves
        // the controller alone.
        if (device == nullptr && startController(drive->controller)) device = findBlock(drive);
        if (device == nullptr) return noDevice(drive);
        drive->nvmeDevice = device;
        drive->isNvme = 1;
        if (gOps.bindBlockDevice != nullptr) gOps.bindBlockDevice(device, drive);
        // Without a configured cache setting the device keeps the state it is in.
        if (drive->writeCacheSet != 0 && gOps.applyWriteCache != nullptr) gOps.applyWriteCache(device);
        return readPartitions(drive, verbose);
    }
    if (drive->kind != kDrvKindAhci) return noDevice(drive);
    AtaDev* device = findAta(drive);
    if (device == nullptr && startController(drive->controller)) device = findAta(drive);
    if (device == nullptr) return noDevice(drive);
    drive->ataDevice = device;
    if (gOps.bindAtaDev != nullptr) gOps.bindAtaDev(device, drive);
    if (gOps.isPacketDevice != nullptr && gOps.isPacketDevice(device)) {
        // A packet device counts as started without its partition table being read; drvConfigure
        // refuses it later if partitions are assigned to it.
        drive->optical = 1;
        return 0;
    }
    if (drive->writeCacheSet != 0 && gOps.setWriteCache != nullptr) {
        gOps.setWriteCache(device, drive->writeCacheOn != 0);
        // IDENTIFY data report the write cache state, so they are read again after the change.
        if (gOps.identify != nullptr) gOps.identify(device);
    }
    return readPartitions(drive, verbose);
}

u32 drvConfigure() {
    if (gOps.createRequestPool != nullptr)
        if (u32 error = gOps.createRequestPool(drvGetCount()); error != 0) return error;
    if (gOps.initStorageCpu != nullptr)
        if (u32 error = gOps.initStorageCpu(); error != 0) return error;
    for (DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        // A failure here may be a missing device or a partition table error. In both cases the
        // loop goes on unless checkMissingDrive finds a privileged OS with a partition on this
        // drive.
        if (drvStartDrive(d, true) != 0) {
            if (u32 error = checkMissingDrive(d); error != 0) return error;
            continue;
        }
        const PciDevice* c = d->controller;
        if (d->ataDevice == nullptr && d->nvmeDevice == nullptr) {
            logPrint(0, "PCI device %u/%u/%u not found. Cannot configure [%s/%u]\n", c->bus, c->device, c->function,
                     kDrvPathPrefix, d->number);
            logPrint(0, "Please check configuration file.\n");
            return errSet(kErrDrvStorage, kLocDrvUnbound, d->number);
        }
        if (d->optical != 0 && d->partitions != nullptr) {
            logPrint(0,
                     "The drive configured in section [%s/%u] is not a disk drive.\nPlease remove partition "
                     "assignment.\n",
                     kDrvPathPrefix, d->number);
            if (gOps.printControllerListing != nullptr) gOps.printControllerListing(d->controller);
            return errSet(kErrDrvStorage, kLocDrvNotADisk, d->number);
        }
    }
    // Runs after the loop, when the drives that could start are bound and their partitions read.
    if (gOps.requiredFileSearch != nullptr)
        if (u32 error = gOps.requiredFileSearch(); error != 0) return error;
    for (const DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        // A raw drive goes to its owner as a whole, so the owner is resolved in place of the OSes
        // in the partition list.
        if (d->rawAccess != 0) {
            if (u32 error = resolveOs(d->owner); error != 0) return error;
            continue;
        }
        for (const PartitionAssignment* p = d->partitions; p != nullptr; p = p->next)
            if (u32 error = resolveOs(p->os); error != 0) return error;
    }
    return 0;
}

bool drvIsServedByCpu(u32 apicId) {
    // One bound drive whose device names this APIC id is enough. Drives that did not start have
    // null pointers and are passed over.
    for (const DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        if (d->ataDevice != nullptr && gOps.ataServingCpu != nullptr && gOps.ataServingCpu(d->ataDevice) == apicId)
            return true;
        if (d->nvmeDevice != nullptr && gOps.blockServingCpu != nullptr &&
            gOps.blockServingCpu(d->nvmeDevice) == apicId)
            return true;
    }
    return false;
}

u32 drvRouteAhciIrqs(u32 apicId) {
    // The driver installs every controller's interrupt in one call, so one
    // bound drive is reason enough and a second would install it twice.
    for (const DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        if (d->ataDevice == nullptr) continue;
        if (gOps.ahciInstallIrq != nullptr) gOps.ahciInstallIrq(apicId);
        break;
    }
    return errClear();
}

u32 drvPublishVideKeys(u32 os) {
    char path[16];
    // The APIC id is a u8 and prints as two hex digits: id 10 gives "/_CORE/0A", which fits the
    // buffer with room to spare.
    snprintf(path, sizeof(path), "/_CORE/%02X", partitionBootApicOfId(os));
    // _vide_dma is written last, so finding it means that _vide_addr was written before it. If
    // that second write fails, the next call starts over. Device 5 is stored in _vide_addr as 5 <<
    // 11 = 0x2800.
    if (regExists(path, "_vide_dma")) return 0;
    u32 device = 0, ioBase = 0;
    if (gOps.findFreeSlotAndIo == nullptr || !gOps.findFreeSlotAndIo(&device, &ioBase) ||
        regWriteDword(path, "_vide_addr", device << kVideDeviceShift) < 0 ||
        regWriteDword(path, "_vide_dma", ioBase) < 0)
        return errSet(kErrDrvStorage, kLocDrvVideKeys, os);
    return 0;
}
