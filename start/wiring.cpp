// The one place that fills the hook tables through which a lower floor
// reaches an upper one: each floor that asks gets its entries here, once,
// at the start, from the floors above it. Calls within a folder or down the
// floors are direct; the few entries here that point down are seams host
// tests put their own routines in, and each group names them. Every table
// starts empty in its module; an entry left null is a part that is not
// there, and each user says what it then leaves out.
//
//   floor that asks    what it gets                          from
//   kernel/     (0)    the stop, the halt                    cpu/, storage/, start/
//                      boot options, the seam's windows      storage/, memory/
//   memory/     (2)    paging's platform and CPU, the        cpu/, config/, resources/,
//                      firmware's map, NUMA reservations     platform/, firmware/
//   firmware/   (3)    the IOMMU in the ACPI tables          resources/
//   emu/        (3)    the instruction layer                 emu/ (a seam of its own)
//   cpu/        (4)    reset, NMI sources, SMIs, CPU start   platform/, resources/, os/
//   resources/  (5)    "Init devices", PCI, IOMMU, reset     platform/, usb/, storage/
//   storage/    (7)    the guests' memory for disk transfers vm/
//   usb/        (7)    the OS stop of a rule-breaking guest  vm/
//   os/         (8)    loads, set-up, start, run, stop       services/, vdev/, vmm/, vm/
//   services/   (9)    the virtual network's area            vdev/
//   vmm/       (10)    the MMIO buses' decoder               vmm/ (a seam of its own)
//   vdev/      (11)    the CPUID model's guest local APIC    vm/
//   vpci/      (12)    the VM's router and local APICs       vm/
//   vm/        (13)    the virtual BIOS's banners            start/
#include "start/wiring.h"

#include "config/boot_modules.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_leave.h"
#include "cpu/cpu_smi.h"
#include "cpu/cpu_start.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "cpu/reset.h"
#include "emu/emu_insn.h"
#include "firmware/acpi_madt.h"
#include "firmware/smbios.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/screen.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "netlog/ethlog.h"
#include "netlog/net_card.h"
#include "netlog/nic_int_test.h"
#include "os/boot_image.h"
#include "os/ctrlmod.h"
#include "os/helper_machine.h"
#include "os/load_common.h"
#include "os/loaders/linux.h"
#include "os/os_cpu_enter.h"
#include "os/os_list.h"
#include "os/os_load.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "os/os_start.h"
#include "os/runtimes.h"
#include "platform/acpi_devices.h"
#include "platform/acpi_links.h"
#include "platform/bios_call.h"
#include "platform/cgbc.h"
#include "platform/cmos.h"
#include "platform/gpu_freq.h"
#include "platform/smi.h"
#include "platform/tboot.h"
#include "resources/dev_init.h"
#include "resources/iommu.h"
#include "resources/numa.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_flr.h"
#include "resources/pci_irq.h"
#include "resources/pci_routing.h"
#include "resources/pci_scan.h"
#include "resources/pci_sections.h"
#include "services/events.h"
#include "services/mac_auto.h"
#include "services/shm.h"
#include "start/startup.h"
#include "storage/ahci_host.h"
#include "storage/ata_device.h"
#include "storage/ata_request.h"
#include "storage/block_device.h"
#include "storage/boot_drive.h"
#include "storage/boot_file.h"
#include "storage/drive_config.h"
#include "storage/drive_start.h"
#include "storage/fat_name.h"
#include "storage/guest_transfer.h"
#include "storage/nvme_host.h"
#include "storage/partition_table.h"
#include "storage/storage_listing.h"
#include "storage/trace_file.h"
#include "storage/vide/vide_controller.h"
#include "usb/usb_handoff.h"
#include "usb/xhci_config.h"
#include "usb/xhci_rings.h"
#include "usb/xhci_share.h"
#include "vdev/vcpuid.h"
#include "vdev/vbios_images.h"
#include "vdev/vnet_area.h"
#include "vm/core_context.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_irq_makers.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"
#include "vmm/mmio_decoder.h"
#include "vmm/mon_devices.h"
#include "vmm/slat.h"
#include "vmm/vm_mmio_bus.h"
#include "vmm/vm_monitor_start.h"
#include "vpci/vahci_function.h"
#include "vpci/vpci_create.h"
#include "vpci/vpci_owner.h"

void startInstallHooks() {
    wireBaseHooks();
    wireMemoryHooks();
    wireFirmwareHooks();
    wireCpuHooks();
    wireIoApicFirmware();
    wireResourceHooks();
    wireStorageHooks();
    // netlog/: the Ethernet log opens its card through the card selection;
    // the [/TEST] keys run the cards' interrupt tests.
    ethLogSetCardOpener(netCardOpenForLog);
    static const DevNicHooks kNicHooks{nicIntTestIntel, nicIntTestRtl};
    devSetNicHooks(&kNicHooks);
    wireUsbHooks();
    wireEmulatorHooks();
    wireOsHooks();
    wireServiceHooks();
    wireGuestPciHooks();
    wireVirtualMachineHooks();
}

// ---- kernel/: the stop and the halt leave VMX or SVM operation and serve
// the other CPUs (cpu/), save the trace file (storage/) and redraw the
// screen; the boot options check FAT short names (storage/); the hardware
// seam maps its windows through the hypervisor's paging (memory/) ----
namespace {

// A framebuffer at or above 4 GB is drawn through a mapping window, so
// it may not show the dump yet; one below 4 GB is always current.
void redrawScreenAtStop() {
    u32 fbSize = 0;
    if (fbConsoleActive() && fbConsoleGetFramebuffer(&fbSize) >= k4GiB) {
        if (!memPagingActive()) {
            memInit();
            if (memSetupPaging() != nullptr) memLoadPdpt();
        }
        logRefreshScreen();
    }
}

void resetOnEarlyError() {
    u32 resetOnEarlyError = 0;
    regReadDword("/SYSTEM", "reset_on_early_error", &resetOnEarlyError);
    if (sysResetFlagGet() != 0 && resetOnEarlyError != 0) {
        logPrint(5, "Key '%s' is configured.\n", "reset_on_early_error");
        logPrint(5, "Resetting PC.\n");
        sysReset(true);
    }
}

constexpr StopHooks stopHooks() {
    StopHooks s{};
    s.serveOthers = sysStopServiceCpu;
    s.leaveVirtualization = cpuLeaveVirtualization;
    s.saveTrace = traceSaveAtShutdown;
    s.redrawScreen = redrawScreenAtStop;
    s.resetOnEarlyError = resetOnEarlyError;
    return s;
}
const StopHooks kStopHooks = stopHooks();

void markStopped(u32 apicId) { cpuSetStartState(apicId, kCpuStateStopped); }

constexpr CpuHaltHooks haltHooks() {
    CpuHaltHooks s{};
    s.leaveVirtualization = cpuLeaveVirtualization;
    s.markStopped = markStopped;
    s.park = cpuParkOnWakeFlag;
    return s;
}
const CpuHaltHooks kHaltHooks = haltHooks();

constexpr BootOptionHooks bootOptionHooks() {
    BootOptionHooks s{};
    s.shortNameCheck = fatCheckShortName;
    return s;
}
const BootOptionHooks kBootOptionHooks = bootOptionHooks();

constexpr HwWindowHooks windowHooks() {
    HwWindowHooks s{};
    s.pagingActive = memPagingActive;
    s.map = memMapPhys;
    s.unmap = memUnmap;
    return s;
}
const HwWindowHooks kWindowHooks = windowHooks();

}  // namespace

void wireBaseHooks() {
    sysSetStopHooks(&kStopHooks);
    cpuSetHaltHooks(&kHaltHooks);
    bootSetOptionHooks(&kBootOptionHooks);
    hwSetWindowHooks(&kWindowHooks);
}

// ---- memory/: the hypervisor's paging asks the CPU (cpu/) for its paging
// modes and the APIC page, whether a PC BIOS may be used (config/) and for
// table pools on the OS's NUMA nodes (resources/); the memory map takes the
// firmware's (platform/) and keeps the firmware areas (firmware/); guest
// chunks come from the NUMA nodes (resources/) ----
namespace {

// The local APIC's page is mapped at its default base once the APIC is on.
u64 enabledLocalApicBase() { return apicIsEnabled() ? kApicDefaultBase : 0; }

// The VGA window when a PC BIOS may be called, the APIC page, and the table
// pools on the OS's NUMA nodes.
constexpr MemPagingHooks pagingHooks() {
    MemPagingHooks s{};
    s.localApicBase = enabledLocalApicBase;
    s.numaReserve = numaReserve;
    return s;
}
const MemPagingHooks kPagingHooks = pagingHooks();

constexpr MemCpuHooks pagingCpuHooks() {
    MemCpuHooks s{};
    s.hasPae = cpuHasPae;
    s.enablePaePaging = cpuEnablePaging;
    s.enablePsePaging = cpuEnablePsePaging;
    s.secondLevelLargePages = cpuHasSecondLevelLargePages;
    return s;
}
const MemCpuHooks kPagingCpuHooks = pagingCpuHooks();

constexpr MemFirmwareHooks firmwareMemoryHooks() {
    MemFirmwareHooks s{};
    s.biosE820Map = biosE820Map;
    s.ebdaStart = biosEbdaStart;
    s.smbiosReserve = smbiosReserve;
    return s;
}
const MemFirmwareHooks kFirmwareMemoryHooks = firmwareMemoryHooks();

constexpr MemNumaHooks numaMemoryHooks() {
    MemNumaHooks s{};
    s.reserve = numaReserve;
    s.backGuestChunk = numaBackGuestChunk;
    return s;
}
const MemNumaHooks kNumaMemoryHooks = numaMemoryHooks();

}  // namespace

void wireMemoryHooks() {
    memSetPagingHooks(&kPagingHooks);
    memSetCpuHooks(&kPagingCpuHooks);
    memSetFirmwareHooks(&kFirmwareMemoryHooks);
    memSetNumaHooks(&kNumaMemoryHooks);
}

// ---- firmware/: the ACPI start hands the DMAR or IVRS table to the IOMMU
// (resources/) ----
namespace {

constexpr AcpiInitHooks acpiInitHooks() {
    AcpiInitHooks s{};
    s.iommuDetect = iommuDetect;
    return s;
}
const AcpiInitHooks kAcpiInitHooks = acpiInitHooks();

}  // namespace

void wireFirmwareHooks() { acpiSetInitHooks(&kAcpiInitHooks); }

// ---- cpu/: the machine reset stops the measured launch, the IOMMUs and the
// ACPI machine (platform/, resources/), puts the drives into standby and
// keeps the storage CPU serving them (storage/) and marks the OSes stopped
// (os/); the
// IRQ owners switch the NMI sources (platform/); the CPU start enters the
// OS's code (os/), parks the CPUs under a measured launch and keeps the
// chipset's SMIs off around its timed steps (platform/). Seam: the reset's
// tripleFault ----
namespace {

constexpr SysResetHooks resetHooks() {
    SysResetHooks s{};
    s.tbootShutdown = tbootShutdown;
    s.iommusOff = iommuShutdown;
    s.acpiShutdown = acpiShutdown;
    s.tripleFault = cpuTripleFaultReset;
    s.markStopped = osMarkStopped;
    s.noneRunning = osNoneRunning;
    s.drivesStandby = drvStandbyAll;
    // The storage CPU and the xHCI service CPU keep serving the other OSes'
    // drives and ports when their own OS stops.
    s.hasVirtualStorage = [](u8 cpu) { return drvIsServedByCpu(cpu) || xhciServiceCpu() == cpu; };
    return s;
}
const SysResetHooks kSysResetHooks = resetHooks();

constexpr IrqOwnerHooks irqOwnerHooks() {
    IrqOwnerHooks s{};
    s.nmiSourcesEnable = nmiSourcesEnable;
    s.nmiEnable = nmiEnable;
    return s;
}
const IrqOwnerHooks kIrqOwnerHooks = irqOwnerHooks();

constexpr CpuStartHooks cpuStartHooks() {
    CpuStartHooks s{};
    s.apEntry = apEntry;
    return s;
}
const CpuStartHooks kCpuStartHooks = cpuStartHooks();

constexpr CpuLaunchHooks cpuLaunchHooks() {
    CpuLaunchHooks s{};
    s.measuredLaunch = tbootPresent;
    return s;
}
const CpuLaunchHooks kCpuLaunchHooks = cpuLaunchHooks();

constexpr CpuSmiHooks cpuSmiHooks() {
    CpuSmiHooks s{};
    s.readPmControl = smiReadPmControl;
    s.globalEnable = smiGlobalEnable;
    s.pm1Enable = smiPm1Enable;
    return s;
}
const CpuSmiHooks kCpuSmiHooks = cpuSmiHooks();

}  // namespace

void wireCpuHooks() {
    sysSetResetHooks(&kSysResetHooks);
    irqSetOwnerHooks(&kIrqOwnerHooks);
    cpuSetStartHooks(&kCpuStartHooks);
    cpuSetLaunchHooks(&kCpuLaunchHooks);
    cpuSetSmiHooks(&kCpuSmiHooks);
}

// The I/O APIC takes the interrupt modes of the COM ports ACPI lists
// (platform/).
namespace {

constexpr IoApicFirmware ioApicComPorts() {
    IoApicFirmware s{};
    s.comPortIrq = comPortIrqResource;
    return s;
}
const IoApicFirmware kIoApicComPorts = ioApicComPorts();

}  // namespace

void wireIoApicFirmware() { ioApicSetFirmware(kIoApicComPorts); }

// ---- resources/: "Init devices" and the device reset reach the platform
// (ACPI devices, measured launch, CMOS, SMBus, board controller, graphics,
// SMI switches) and USB (hand-off, xHCI sharing); the PCI scan asks the PC
// BIOS (platform/), the interrupt routing the ACPI links (platform/), the
// DMA areas the graphics and USB controllers; the IOMMU asks about the
// measured launch and the function reset about the graphics engine
// (platform/). Seams: the scan's defaultOwner and applySections; the floors below and resources/ itself stand behind
// "Init devices" in the module's own base table ----
namespace {

// The COM and LPT ports of the ACPI device table as {IRQ, I/O base}.
u32 portsOf(u32 (*list)(const PortDeviceRecord**), IrqPortEntry* out, u32 room) {
    const PortDeviceRecord* ports = nullptr;
    const u32 n = list(&ports);
    for (u32 i = 0; out != nullptr && ports != nullptr && i < n && i < room; ++i)
        out[i] = {ports[i].irq, ports[i].ioBase};
    return n;
}
u32 comPortsFromAcpi(IrqPortEntry* out, u32 room) { return portsOf(acpiGetComPorts, out, room); }
u32 lptPortsFromAcpi(IrqPortEntry* out, u32 room) { return portsOf(acpiGetLptPorts, out, room); }

// Built at compile time: the tables are in place before any code runs.
constexpr DevPlatformHooks devPlatformHooksOfThisBuild() {
    DevPlatformHooks s{};
    s.cmosReserveLock = cmosReserveLock;
    s.acpiEnumerateDevices = acpiEnumerateDevices;
    s.tbootPresent = tbootPresent;
    s.smbusDetect = smbusDetect;
    s.cgbcInit = cgbcInit;
    s.comPorts = comPortsFromAcpi;
    s.lptPorts = lptPortsFromAcpi;
    s.lptIrqTest = lptIrqTest;
    s.gpuSetFrequencyLimit = gpuSetFrequencyLimit;
    s.acpiPnpResourcesPrint = acpiPnpResourcesPrint;
    s.gpuFindOpRegion = gpuFindOpRegion;
    s.gpuHasFlag1 = gpuHasFlag1;
    s.gpuLimitFrequency = gpuLimitFrequency;
    s.gpuDmaAreas = gpuDmaAreas;
    s.smiGlobalEnable = smiGlobalEnable;
    s.smiPm1Enable = smiPm1Enable;
    s.smiApmcEnable = smiApmcEnable;
    s.fchSmiDisable = fchSmiDisable;
    return s;
}

constexpr DevUsbHooks devUsbHooksOfThisBuild() {
    DevUsbHooks s{};
    s.xhciConfigure = xhciConfigure;
    s.xhciAddController = xhciAddController;
    s.ehciHalt = ehciHalt;
    s.uhciStop = uhciStop;
    s.xhciTakeOwnership = xhciTakeOwnershipWindow;
    s.xhciMapController = xhciMapController;
    return s;
}

}  // namespace

const DevPlatformHooks kDevPlatformHooks = devPlatformHooksOfThisBuild();
const DevUsbHooks kDevUsbHooks = devUsbHooksOfThisBuild();

namespace {

constexpr u32 kInitialFlags = 2;  // the reserved flags bit

// The PC BIOS's PCI installation check (INT 1Ah, EAX = B101h, EDX = EDI = 0):
// 0 and the answer, or the call's error.
u32 pciBiosInstallationCheck(PciBiosInfo* registers) {
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.eax = kPciBiosCheckEax;
    frame.eflags = kInitialFlags;
    u32 error = biosCallInterrupt(&frame, kPciBiosInterrupt, 0);
    if (error != 0) return error;
    if (registers != nullptr) *registers = PciBiosInfo{frame.eax, frame.ebx, frame.ecx, frame.edx, frame.edi};
    return 0;
}

constexpr PciScanHooks scanHooks() {
    PciScanHooks s{};
    s.biosPciCheck = pciBiosInstallationCheck;
    s.defaultOwner = pciGetDefaultOwner;
    s.applySections = pciApplySections;
    return s;
}
const PciScanHooks kScanHooks = scanHooks();

constexpr PirqHooks routingHooks() {
    PirqHooks s{};
    s.acpiDisable = acpiPirqDisableSucceeded;
    s.acpiLinksFixed = acpiPirqLinksFixed;
    s.rootBuses = acpiPciRootBuses;
    return s;
}
const PirqHooks kRoutingHooks = routingHooks();

// The windows of the PCI root bridges are not recorded per bus range: a BAR
// that lost its address is not placed again.
constexpr PciIrqHooks irqHooks() {
    PciIrqHooks s{};
    s.rootWindows = nullptr;
    return s;
}
const PciIrqHooks kIrqHooks = irqHooks();

constexpr PciDmaListers dmaListers() {
    PciDmaListers l{};
    l.gpuDmaAreas = gpuDmaAreas;
    l.usbFrameArea = usbPciFrameArea;
    l.ohciDmaAreas = ohciDmaAreas;
    l.ehciDmaAreas = ehciDmaAreas;
    l.xhciDmaAreas = xhciDmaAreasWindow;
    l.ahciRegions = ahciGetHvDmaRegions;
    l.nvmeRegions = [](const PciDevice* record, u64* bases, u64* sizes, u32* count) {
        nvmeGetHvDmaRegions(record, bases, sizes, count);
    };
    return l;
}
const PciDmaListers kDmaListers = dmaListers();

constexpr IommuHooks iommuHooks() {
    IommuHooks s{};
    s.tbootPresent = tbootPresent;
    return s;
}
const IommuHooks kIommuHooks = iommuHooks();

constexpr PciFlrHooks flrHooks() {
    PciFlrHooks s{};
    s.gpuResetPending = gpuResetPending;
    s.gpuResetEngine = gpuResetEngine;
    return s;
}
const PciFlrHooks kFlrHooks = flrHooks();

}  // namespace

void wireResourceHooks() {
    devSetPlatformHooks(&kDevPlatformHooks);
    devSetUsbHooks(&kDevUsbHooks);
    pciSetScanHooks(&kScanHooks);
    pirqSetHooks(&kRoutingHooks);
    pciIrqSetHooks(&kIrqHooks);
    pciSetDmaListers(&kDmaListers);
    iommuSetHooks(&kIommuHooks);
    pciFlrSetHooks(&kFlrHooks);
}

// ---- storage/: "Init devices" reads the drive sections, drives the AHCI
// controllers that hold a configured drive, binds an ATA device to each
// started port, configures the drives (their partition tables read through
// the devices as the hypervisor) and lists the controllers; the device
// reset hands an OS's AHCI controller back to its firmware state. The
// drives reach their controllers' driver (storage/), guests' disk transfers
// their OS's memory (vm/); the storage CPU takes the block queues' and the
// request layer's IPIs. The boot drive of an OS comes from its first boot
// file (os/), and the virtual BIOS of a VM (vm/) serves INT 13h from it.
// NVMe controllers are brought up by their first configured drive; their
// namespaces are the block layer's devices, read for the partition tables
// through the driver's own I/O queue. Not in this build: the required-file
// search ----
namespace {

// The drive sections first, before any controller is driven; then the
// request pool, sized by them, before a port start creates any device; then
// the AHCI controllers that hold a configured drive. Without [/DRIVE]
// sections no controller changes hands.
u32 readDrivesAndAttachControllers() {
    if (u32 error = drvReadDriveSections(); error != 0) return error;
    if (drvGetCount() == 0) return 0;
    if (u32 error = ataInitRequestPool(drvGetCount(), osGetCount()); error != 0) return error;
    for (DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        if (d->kind != kDrvKindAhci) continue;
        if (u32 error = ahciConfigureController(d->controller); error != 0) return error;
    }
    return 0;
}

constexpr DevStorageHooks devStorageHooksOfThisBuild() {
    DevStorageHooks s{};
    s.drvReadDriveSections = readDrivesAndAttachControllers;
    s.drvConfigure = drvConfigure;
    s.drvPrintDriveTable = drvPrintDriveTable;
    s.ahciMapControllerBars = ahciMapControllerBars;
    s.nvmeMapControllerBars = nvmeMapControllerBars;
    s.ahciHbaReset = ahciHbaReset;
    s.ahciHbaResetDup = ahciHbaResetDup;
    s.ahciIchSetup = ahciIchSetup;
    return s;
}
const DevStorageHooks kDevStorageHooks = devStorageHooksOfThisBuild();

// The pool is made before the controllers start, not by the drive set-up.
u32 installAhciIrq(u32 apicId) { return ahciInstallIrq(static_cast<u8>(apicId)); }

// The boot file of the first virtualized OS when the boot loader did not
// supply it: looked for on the configured drives. A file in memory, a Linux
// kernel the loader opens and a partition the virtual BIOS boots from need
// no search.
u32 searchFirstVirtualizedBootFile() {
    const u32 id = osFirstVirtualizedId();
    OsRecord* os = id != kOsNoId ? osFindById(id) : nullptr;
    BootImage* image = os != nullptr && os->bootFiles != nullptr ? os->bootFiles->images : nullptr;
    if (image == nullptr || image->name == nullptr || image->name[0] == 0) return 0;
    if (image->locationKind != kLocationModule) return 0;
    if (image->imageAddress != nullptr || image->packedAddress != nullptr || image->copyAddress != 0) return 0;
    if (ldrLinuxBootKind(os, image) != 0) return 0;
    return drvSearchRequiredFile(image->name, id);
}

constexpr DrvDeviceOps driveOps() {
    DrvDeviceOps s{};
    s.startController = drvStartController;
    s.findAtaDev = atadevFindByPort;
    s.bindAtaDev = atadevBindDrive;
    s.isPacketDevice = atadevIsPacketDevice;
    s.setWriteCache = ataSetWriteCache;
    s.identify = atadevIdentify;
    s.ataServingCpu = atadevServingCpu;
    s.ahciInstallIrq = installAhciIrq;
    s.initStorageCpu = drvInitStorageCpu;
    s.findBlockDevice = blkFindById;
    s.bindBlockDevice = blkBind;
    s.applyWriteCache = blkApplyWriteCache;
    s.blockServingCpu = blkServingCpu;
    s.printControllerListing = drvPrintDriveTable;
    s.requiredFileSearch = searchFirstVirtualizedBootFile;
    s.resolveBootDrive = [](u32 os) {
        drvResolveBootDrive(os, 0);
        return 0u;
    };
    s.findFreeSlotAndIo = [](u32* device, u32* ioBase) {
        u8 slot = 0;
        u16 base = 0;
        if (!pciFindFreeIoWindow(&slot, &base)) return false;
        *device = slot;
        *ioBase = base;
        return true;
    };
    return s;
}
const DrvDeviceOps kDriveOps = driveOps();

// The memory windows ACPI lists for root bus 0, where a misplaced ABAR may
// move (none before the ACPI devices are enumerated).
u32 rootBusWindows(AhciMemWindow* out, u32 room) {
    const AcpiPciWindow* windows = nullptr;
    const u32 count = acpiFindPciRootByBus(0, &windows);
    u32 n = 0;
    for (; windows != nullptr && n < count && n < room; ++n)
        out[n] = {windows[n].minimum, windows[n].maximum, windows[n].length};
    return n;
}

// The defaults stand for the rest: the working memory map, the IOMMU's
// isolation, the PCI bridges' lowest window.
constexpr AhciHostHooks ahciHostHooks() {
    AhciHostHooks s{};
    s.rootBusWindows = rootBusWindows;
    s.bindDevice = atadevCreate;
    s.freeDevice = atadevRelease;
    return s;
}
const AhciHostHooks kAhciHostHooks = ahciHostHooks();

// A bound drive's sectors as the hypervisor reads them, for its partition
// tables: 0 when they were read.
u32 readDriveSectors(void* context, u64 lba, u32 count, void* buffer) {
    const u32 state = ataReadWriteSectors(static_cast<AtaDev*>(context), lba, count, buffer, false, kDrvOsHypervisor);
    return state == kAtaStateDone ? 0 : 1;
}
// An NVMe namespace's sectors come through its block device, as the
// hypervisor's own transfer; it has no ATA IDENTIFY data.
u32 readNvmeSectors(void* context, u64 lba, u32 count, void* buffer) {
    return blkTransfer(static_cast<BlockDevice*>(context), lba, count, buffer, false, kDrvOsHypervisor) ? 0 : 1;
}
bool driveDiskAccess(DriveRecord* drive, DrvDiskAccess* out) {
    if (drive->isNvme != 0) {
        BlockDevice* block = drive->nvmeDevice;
        if (block == nullptr) return false;
        *out = DrvDiskAccess{readNvmeSectors, block, block->lastLba + 1, block->sectorSize, nullptr};
        return true;
    }
    AtaDev* device = drive->ataDevice;
    if (device == nullptr || device->identified == 0) return false;
    *out = DrvDiskAccess{readDriveSectors, device, drvCapacityFromIdentify(device->identify), device->sectorSize,
                         device->identify};
    return true;
}

const u8* listedIdentify(const AtaDev* device) { return device->identified != 0 ? device->identify : nullptr; }

// The block layer reaches an ATA device's queue and IDENTIFY data.
AtaDevQueue* queueOf(AtaDev* device) { return device; }
constexpr BlkAtaOps blockAtaOps() {
    BlkAtaOps s{};
    s.queue = queueOf;
    s.identify = listedIdentify;
    return s;
}
const BlkAtaOps kBlockAtaOps = blockAtaOps();
constexpr BlkNvmeDriverOps nvmeDriverOps() {
    BlkNvmeDriverOps s{};
    s.load = nvmeLoadController;
    s.unload = nvmeUnloadController;
    return s;
}
const BlkNvmeDriverOps kNvmeDriverOps = nvmeDriverOps();
constexpr StorageListingHooks listingHooks() {
    StorageListingHooks s{};
    s.deviceIdentify = listedIdentify;
    s.nvmeListController = nvmeListController;
    return s;
}
const StorageListingHooks kListingHooks = listingHooks();

// The kept views of privileged OSes that see a drive, made on first use
// over a copy of their ranges (the map changes under other CPUs).
struct PrivilegedDiskView {
    u16 osNumber;
    u8 made;
    GuestMemory memory;
    MemRange* ranges;
};
constexpr u32 kPrivilegedDiskViews = 16;
PrivilegedDiskView privilegedViews[kPrivilegedDiskViews];
volatile u32 privilegedViewsLock = kLockFree;
// Making a view copies the OS's ranges under the memory map's lock: the
// wait for it is long enough that no CPU takes over a view being made.
constexpr u16 kPrivilegedViewsBudget = 100;
constexpr u32 kPrivilegedViewsTries = 65520;

const GuestMemory* privilegedDiskView(const OsRecord* os) {
    if (drvCountOsViews(os->osNumber) == 0) return nullptr;
    const u32 cpu = cpuGetApicId();
    lockAcquireTakeoverScaled(&privilegedViewsLock, cpu, kPrivilegedViewsBudget, kPrivilegedViewsTries, delay1Us);
    const GuestMemory* found = nullptr;
    for (PrivilegedDiskView& v : privilegedViews) {
        if (v.made != 0 && v.osNumber != os->osNumber) continue;
        if (v.made == 0) {
            if (!osGuestMemoryKept(os, &v.memory, &v.ranges)) break;
            v.osNumber = static_cast<u16>(os->osNumber);
            v.made = 1;
        }
        found = &v.memory;
        break;
    }
    lockReleaseOwner(&privilegedViewsLock, cpu);
    return found;
}
// The memory of each VM with a storage front end, by OS number: set while
// the front end exists. The CPU table names a VM by the CPU that last built
// a CPU state, which need not be the OS's boot CPU.
const GuestMemory* gFrontEndViews[256];

// A virtualized OS's disk transfers go through its VM's view, kept for the
// VM's life; a privileged OS with a drive view through a kept view of its
// own memory; other OSes have none, and every transfer of theirs is
// refused.
const GuestMemory* diskViewOf(u16 osNumber) {
    if (osNumber < 256 && gFrontEndViews[osNumber] != nullptr) return gFrontEndViews[osNumber];
    const OsRecord* os = osFindById(osNumber);
    if (os == nullptr) return nullptr;
    if (os->virtualized == 0) return privilegedDiskView(os);
    const VmOs* vm = vmForCpu(os->bootCpu);
    return vm != nullptr && vm->os != nullptr && vm->os->osNumber == osNumber ? &vm->memory : nullptr;
}

// The monitor's legacy IDE ports reach the virtual IDE controller.
VideController* ideState(MonIdeState* state) { return reinterpret_cast<VideController*>(state); }
const VideController* ideState(const MonIdeState* state) { return reinterpret_cast<const VideController*>(state); }
constexpr MonIdeOps monIdeOps() {
    MonIdeOps s{};
    s.attach = [](u32 cpu, u32 os, MonIdeTranslate translate, void* context) {
        return reinterpret_cast<MonIdeState*>(videAttach(cpu, os, translate, context));
    };
    s.detach = [](u32 cpu, MonIdeState* state) { videDetach(cpu, ideState(state)); };
    s.busMasterBase = [](const MonIdeState* state) { return videGetBusMasterBase(ideState(state)); };
    s.readPort = [](u32 cpu, MonIdeState* state, u16 port, u32 size) {
        return videReadPort(cpu, ideState(state), port, size);
    };
    s.writePort = [](u32 cpu, MonIdeState* state, u16 port, u32 size, u32 value) {
        videWritePort(cpu, ideState(state), port, size, value);
    };
    s.busMasterRead = [](MonIdeState* state, u16 port, u32 size) {
        return videBusMasterRead(ideState(state), port, size);
    };
    s.busMasterWrite = [](u32 cpu, MonIdeState* state, u16 port, u32 size, u32 value) {
        videBusMasterAccess(cpu, ideState(state), port, size, value);
    };
    s.setCallbacks = [](MonIdeState* state, u32 cpu, const u64(&words)[4]) {
        videSetIrqRouting(ideState(state), cpu, words);
    };
    return s;
}
const MonIdeOps kMonIdeOps = monIdeOps();

// The first image of the OS's first runtime: the boot file a drive boot names.
const BootImage* firstBootFile(u32 osNumber) {
    const OsRecord* os = osFindById(osNumber);
    return os != nullptr && os->bootFiles != nullptr ? os->bootFiles->images : nullptr;
}

DriveRecord* vmBootDrive(u32 os) { return drvResolveBootDrive(os, 0); }

}  // namespace

void wireStorageHooks() {
    devSetStorageHooks(&kDevStorageHooks);
    drvSetDeviceOps(&kDriveOps);
    ahciSetHostHooks(&kAhciHostHooks);
    ataSetGuestViews(diskViewOf);
    drvSetDiskAccessProvider(driveDiskAccess);
    drvSetIdentifyAdjuster(ataIdentifyForGuest);
    drvSetListingHooks(&kListingHooks);
    blkSetAtaOps(&kBlockAtaOps);
    blkSetNvmeDriverOps(&kNvmeDriverOps);
    drvSetBootFileLookup(firstBootFile);
    vmSetBootDriveLookup(vmBootDrive);
    vmMonSetIdeOps(&kMonIdeOps);
}

// ---- usb/: the shared xHCI controller stops a guest that breaks its rules
// through that OS's VM (vm/); its doorbells and host events go to the ring
// translation. Not in this build: the events' way back into the guests ----
namespace {

void stopXhciGuest(u32 osNumber) {
    const OsRecord* os = osFindById(osNumber);
    VmOs* vm = os != nullptr && os->virtualized != 0 ? vmForCpu(os->bootCpu) : nullptr;
    if (vm != nullptr) vmOsObsStop(vm);
}

constexpr XhciShareHooks xhciShareHooks() {
    XhciShareHooks s{};
    s.stopOs = stopXhciGuest;
    s.doorbell = xhciRingsServeDoorbell;
    s.event = xhciRingsHostEvent;
    return s;
}
const XhciShareHooks kXhciShareHooks = xhciShareHooks();

}  // namespace

void wireUsbHooks() { xhciSetShareHooks(&kXhciShareHooks); }

// ---- emu/: decoding, delivery into the guest and guest exceptions replace
// the run loop's stubs; the CS reload at a mode change keeps its own ----

void wireEmulatorHooks() { emuSetExecHooks(emuInstructionHooks()); }

// ---- os/: the loads place the shared memory (services/) and the AP entry
// (cpu/); the set-up asks the NUMA nodes (resources/), the graphics device
// (platform/) and the virtual BIOS image (vdev/); the start reaches the
// IOMMU (resources/, vmm/ for its tables), the shared memory (services/),
// the monitor and its second-level tables (vmm/) and the per-core runner
// (vm/); the run and stop release the shared memory, events and virtual
// network ports (services/, vdev/), and the start of the OS whose boot CPU
// serves the drives directs the AHCI controllers' interrupts to that CPU
// (storage/); the control module and the runtimes
// read the shared memory (services/). Seams: the load's installApEntry, the
// set-up's numaNodeMask, numaReserve and gpuIsGenA, the start's
// iommuSetupOs ----
namespace {

constexpr OsLoadHooks loadHooks() {
    OsLoadHooks s{};
    s.placePartitions = shmPlacePartitions;
    s.installApEntry = cpuInstallApEntry;
    return s;
}
const OsLoadHooks kLoadHooks = loadHooks();

// The OS's disks are its views of the configured drives: a privileged OS
// with one runs under the monitor's virtual IDE controller.
u32 driveViewCount(const OsRecord* os) { return drvCountOsViews(os->osNumber); }

constexpr OsCommonHooks commonHooks() {
    OsCommonHooks s{};
    s.diskFileCount = driveViewCount;
    s.numaNodeMask = numaNodeMaskOfOs;
    s.numaReserve = numaReserve;
    s.gpuIsGenA = gpuIsGenA;
    s.vbiosImage = vbiosEmbeddedImage;
    return s;
}
const OsCommonHooks kCommonHooks = commonHooks();

// The OS's DMA tables in the IOMMU's format, from the same builder as the
// second-level tables; a root of 0 means none could be built.
u32 iommuBuildTablesOfOs(OsRecord* os, bool pages2M, u64* root) {
    *root = vmBuildGuestPhysMapOs(os->bootCpu, pages2M ? 1 : 0, 0, 1);
    return 0;
}

constexpr OsStartHooks startHooks() {
    OsStartHooks s{};
    s.iommuBuildTables = iommuBuildTablesOfOs;
    s.iommuSetupOs = iommuSetupOsRecord;
    s.shmRestrictPartitions = shmRestrictPartitionsOfOs;
    s.vmMonitorStartOs = vmMonitorStartOs;
    s.coreRunVirtualizedOs = coreRunVirtualizedOs;
    s.slatBuild = [](OsRecord* os, u32 index, bool pages2M, bool, u64* root) -> u32 {
        const OsModeRecord* record = os->modeRecord;
        *root = vmBuildGuestPhysMapOs(record->cpus[index].apicId, pages2M ? 1 : 0, 0, 0);
        return *root != 0 ? 0 : kErrOsModeConfig;
    };
    return s;
}
const OsStartHooks kStartHooks = startHooks();

constexpr HelperMachineHooks helperMachineHooks() {
    HelperMachineHooks s{};
    s.buildGuestPhysMap = vmBuildGuestPhysMap;
    return s;
}
const HelperMachineHooks kHelperMachineHooks = helperMachineHooks();

constexpr OsCpuEnterHooks cpuEnterHooks() {
    OsCpuEnterHooks s{};
    s.vmMonitorStartCore = vmMonitorStartCore;
    s.coreRunLoop = coreRunLoop;
    return s;
}
const OsCpuEnterHooks kCpuEnterHooks = cpuEnterHooks();

constexpr OsRunHooks runHooks() {
    OsRunHooks s{};
    s.shmReleaseLocksOfOs = shmReleaseLocksOfOs;
    s.evtReleaseOfOs = evtReleaseOfOs;
    s.vnetClosePorts = [](u32, u8 osKey) { vnetClosePortsOfOs(osKey); };
    s.xhciOsConcerned = xhciOsConcerned;
    s.xhciRegisterIpi = [](const OsRecord*) { xhciRegisterIpi(cpuGetApicId()); };
    s.drvServesCpu = drvIsServedByCpu;
    s.drvRouteAhciIrqs = drvRouteAhciIrqs;
    s.hasVirtualStorage = [](const OsRecord* os) { return drvIsServedByCpu(os->bootCpu); };
    return s;
}
const OsRunHooks kOsRunHooks = runHooks();

constexpr CtrlModHooks ctrlModHooks() {
    CtrlModHooks s{};
    s.registryCopyBase = shmGetRegistryCopyBase;
    s.registryCopySize = shmGetRegistryCopySize;
    return s;
}
const CtrlModHooks kCtrlModHooks = ctrlModHooks();

bool hiddenPartitionSize(const char* name, u64* size) {
    const s32 n = shmFindPartition(name);
    ShmPartitionInfo info{};
    if (n < 0 || !shmGetPartition(static_cast<u32>(n), &info)) return false;
    *size = info.size;
    return true;
}

constexpr RuntimeHooks runtimeHooks() {
    RuntimeHooks s{};
    s.addHiddenPartition = shmAddHiddenPartition;
    s.hiddenPartitionSize = hiddenPartitionSize;
    return s;
}
const RuntimeHooks kRuntimeHooks = runtimeHooks();

}  // namespace

void wireOsHooks() {
    osSetLoadHooks(&kLoadHooks);
    osSetCommonHooks(&kCommonHooks);
    osSetStartHooks(&kStartHooks);
    bootVmSetHooks(&kHelperMachineHooks);
    osSetCpuEnterHooks(&kCpuEnterHooks);
    osSetRunHooks(&kOsRunHooks);
    ctrlModSetHooks(&kCtrlModHooks);
    rtSetHooks(&kRuntimeHooks);
}

// ---- services/: the shared memory sizes and sets up the virtual network's
// area (vdev/) where start-up reserved it (identity-mapped) ----
namespace {

u32 vnetInitAt(u32 base) {
    VnetConfig config;
    vnetReadConfig(&config);
    u32 size = 0;
    const u32 err = vnetAreaSizeFor(config, &size);
    if (err != 0) return err;
    VnetEnv env{};
    env.sendIpi = apicSendIpi;
    env.macAuto = macAutoGet;
    return vnetInit(saMake(reinterpret_cast<void*>(static_cast<uintptr_t>(base)), size), config, env);
}

constexpr ShmVnetOps shmVnetOps() {
    ShmVnetOps s{};
    s.areaSize = vnetAreaSize;
    s.init = vnetInitAt;
    return s;
}
const ShmVnetOps kShmVnetOps = shmVnetOps();

}  // namespace

void wireServiceHooks() { shmSetVnetOps(&kShmVnetOps); }

// ---- vpci/: the guest PCI functions reach their VM's router, local APICs
// and start list (vm/; the context is the VM) ----

namespace {

// The guest AHCI function's facts from its VM (the owner's stop context).
bool vahciFactsOf(VpciOwner* owner, const PciDevice* record, VahciFacts* facts) {
    VmOs* vm = static_cast<VmOs*>(owner->stopContext);
    if (vm == nullptr || vm->os == nullptr) return false;
    facts->osNumber = static_cast<u16>(vm->os->osNumber);
    u32 diskAssignment = 0;
    regReadDword("/SYSTEM", "disk_assignment", &diskAssignment);
    facts->diskAssignment = diskAssignment;
    // Not the hypervisor's to share, and this OS's device.
    facts->wholeOwned = (record->flags & kPciFlagHypervisorReserved) == 0 && record->sharedController == 0 &&
                        record->owner == owner->osKey;
    facts->iommuConfined = iommuCheckOsIsolation(vm->os->osNumber);
    facts->memory = &vm->memory;
    if (facts->osNumber < 256) gFrontEndViews[facts->osNumber] = &vm->memory;
    return true;
}

void vahciFunctionGone(u16 osNumber) {
    if (osNumber < 256) gFrontEndViews[osNumber] = nullptr;
}

VpciFunction* buildFrontEnd(VpciKind kind, const VpciDecision&, VpciOwner* owner, const PciDevice* record) {
    if (kind == VpciKind::Ahci) return vahciBuildFunction(owner, record);
    return nullptr;
}

}  // namespace

void wireGuestPciHooks() {
    vpciSetVmOps(vmGuestPciOps());
    vahciSetFactsSource(vahciFactsOf, vahciFunctionGone);
    vpciSetFrontEndBuilder(buildFrontEnd);
}

// ---- vmm/ and vm/: the VMs' MMIO buses decode a trapped access to its
// width (vmm/, a seam for host tests); the virtual BIOS names this build.
// The VM's device set and the per-core runner's engines are the vm/
// modules' own ----

constexpr VcpuidHooks kVcpuidHooks = {vmCpuGuestApic};

void wireVirtualMachineHooks() {
    vmmioSetDecoderOps(&kMmioDecoderOps);
    // CPUID's APIC ID is the guest CPU's own, as its firmware tables name it.
    vcpuidSetHooks(&kVcpuidHooks);
    vmSetBiosBanners(sysGetVersionString(), sysGetProductName(), sysGetNoticeLine());
}
