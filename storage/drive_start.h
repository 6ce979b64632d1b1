// Bringing the configured drives up: each drive is bound to its AHCI port or
// NVMe namespace, its partition table read and checked, and the boot disks
// of the OSes resolved. The device layers are reached through one table of
// operations that start-up fills; the drive list knows none of their types.
#pragma once

#include "kernel/types.h"
#include "storage/drive_config.h"

struct DrvDeviceOps {
    // The ATA request layer's pool, sized by the number of drives.
    u32 (*createRequestPool)(u32 drives);
    // The storage CPU's interrupt and the /DRIVE `_dest_cpu` key.
    u32 (*initStorageCpu)();
    // Starts the controller's driver; a controller that cannot be driven
    // stops the system there.
    bool (*startController)(PciDevice* controller);
    // The ATA device layer: the device behind a port, binding it to its
    // drive, whether it is a packet device, its write cache and IDENTIFY.
    AtaDev* (*findAtaDev)(const PciDevice* controller, u32 port);
    void (*bindAtaDev)(AtaDev* device, DriveRecord* drive);
    bool (*isPacketDevice)(const AtaDev* device);
    u32 (*setWriteCache)(AtaDev* device, bool on);
    bool (*identify)(AtaDev* device);
    // The block devices of NVMe namespaces.
    BlockDevice* (*findBlockDevice)(const PciDevice* controller, u32 namespaceId);
    void (*bindBlockDevice)(BlockDevice* device, DriveRecord* drive);
    void (*applyWriteCache)(BlockDevice* device);
    // The local APIC id of the CPU that serves a device's requests.
    u32 (*ataServingCpu)(const AtaDev* device);
    u32 (*blockServingCpu)(const BlockDevice* device);
    // The AHCI driver: its controllers' interrupts on that CPU.
    u32 (*ahciInstallIrq)(u32 apicId);
    // The storage listing of one controller.
    void (*printControllerListing)(PciDevice* controller);
    // The required-file search for the first virtualized OS, and the
    // boot-disk resolution of one OS.
    u32 (*requiredFileSearch)();
    u32 (*resolveBootDrive)(u32 os);
    // A free device number on bus 0 and a free 16-port I/O window.
    bool (*findFreeSlotAndIo)(u32* device, u32* ioBase);
};

// Installs the operations (copied); null empties the table.
void drvSetDeviceOps(const DrvDeviceOps* ops);

// Binds one drive and reads its partition table: 0 or 145 after its message.
u32 drvStartDrive(DriveRecord* drive, bool verbose);
// "Init devices" after the controllers are mapped: the request pool, the
// storage CPU, every drive, the required files, the boot disks and the
// virtual IDE keys of privileged OSes. 0 or the first failure's code.
u32 drvConfigure();
// Some drive's requests are served on that CPU.
bool drvIsServedByCpu(u32 apicId);
// The AHCI controllers' interrupts on that CPU when a drive is bound to an
// AHCI port; always 0, with the last error cleared.
u32 drvRouteAhciIrqs(u32 apicId);
// /_CORE/xx `_vide_addr` and `_vide_dma` of a privileged OS, unless present.
u32 drvPublishVideKeys(u32 os);
