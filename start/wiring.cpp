// The one place that fills every hook table: each module that reaches
// another through a table of routines gets the hypervisor's entries here,
// once, at the start. Every table starts empty in its module; an entry left
// null is a part that is not there, and each user says what it then leaves
// out.
#include "start/wiring.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cache_topology.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_leave.h"
#include "cpu/cpu_power.h"
#include "cpu/cpu_smi.h"
#include "cpu/cpu_start.h"
#include "cpu/hpet.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "cpu/mce.h"
#include "cpu/reset.h"
#include "emu/emu_engine.h"
#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "firmware/smbios.h"
#include "emu/emu_insn.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/screen.h"
#include "kernel/serial.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"
#include "os/ctrlmod.h"
#include "os/loaders/efi.h"
#include "os/helper_machine.h"
#include "os/load_common.h"
#include "os/os_cpu_enter.h"
#include "os/os_load.h"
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
#include "platform/ec.h"
#include "platform/gpu_freq.h"
#include "platform/smi.h"
#include "platform/tboot.h"
#include "resources/cache_segments.h"
#include "resources/dev_init.h"
#include "resources/io_ranges.h"
#include "resources/iommu.h"
#include "resources/mtrr.h"
#include "resources/numa.h"
#include "resources/pci_flr.h"
#include "resources/pci_irq.h"
#include "resources/pci_msi.h"
#include "resources/pci_routing.h"
#include "resources/pci_scan.h"
#include "resources/pci_sections.h"
#include "services/events.h"
#include "services/mac_auto.h"
#include "services/shm.h"
#include "start/startup.h"
#include "storage/fat_name.h"
#include "storage/trace_file.h"
#include "usb/usb_handoff.h"
#include "usb/xhci_share.h"
#include "vdev/vbios_images.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_router.h"
#include "vdev/vlapic.h"
#include "vdev/vnet_area.h"
#include "vmm/mmio_decoder.h"
#include "vmm/slat.h"
#include "vmm/vm_monitor.h"
#include "vmm/vm_monitor_start.h"
#include "vm/core_context.h"
#include "vm/vm_components.h"
#include "vm/vm_guest_acpi.h"
#include "vm/vm_irq_makers.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_owner.h"

// ---- machine reset ----
namespace {

constexpr SysResetHooks resetHooks() {
    SysResetHooks s{};
    s.tbootShutdown = tbootShutdown;
    s.iommusOff = iommuShutdown;
    s.biosIsPresent = biosIsPresent;
    s.acpiShutdown = acpiShutdown;
    s.tripleFault = cpuTripleFaultReset;
    s.markStopped = osMarkStopped;
    s.noneRunning = osNoneRunning;
    return s;
}

}  // namespace

const SysResetHooks kSysResetHooks = resetHooks();

// ---- "Init devices" and the device reset ----
namespace {

// The COM and LPT ports of the ACPI device table as {IRQ, I/O base}.
u32 portsOf(u32 (*list)(const PortDeviceRecord**), IrqPortEntry* out, u32 room) {
    const PortDeviceRecord* ports = nullptr;
    const u32 n = list(&ports);
    for (u32 i = 0; out != nullptr && ports != nullptr && i < n && i < room; ++i) out[i] = {ports[i].irq, ports[i].ioBase};
    return n;
}
u32 comPortsFromAcpi(IrqPortEntry* out, u32 room) { return portsOf(acpiGetComPorts, out, room); }
u32 lptPortsFromAcpi(IrqPortEntry* out, u32 room) { return portsOf(acpiGetLptPorts, out, room); }

// Built at compile time: the table is in place before any code runs.
constexpr DevInitHooks devInitHooks() {
    DevInitHooks s{};
    s.serialPrintConfig = serialPrintConfig;
    s.irqBuildTable = irqBuildTable;
    s.pciScanAndAssign = pciScanAndAssign;
    s.acpiEnumerateDevices = acpiEnumerateDevices;
    s.pciAssignInterrupts = pciAssignInterrupts;
    s.comPorts = comPortsFromAcpi;
    s.lptPorts = lptPortsFromAcpi;
    s.acpiPnpResourcesPrint = acpiPnpResourcesPrint;
    s.tbootPresent = tbootPresent;
    s.mtrrSnapshot = mtrrSnapshot;
    s.iommuInit = iommuInit;
    s.iommuApplyQuirks = iommuApplyQuirks;
    s.iommuEnable = iommuEnable;
    s.cacheConfigure = cacheConfigure;
    s.numaInit = numaInit;
    s.pciFlrSupported = pciFlrSupported;
    s.pciFunctionLevelReset = pciFunctionLevelReset;
    s.cmosReserveLock = cmosReserveLock;
    s.smbusDetect = smbusDetect;
    s.lptIrqTest = lptIrqTest;
    s.ehciHalt = ehciHalt;
    s.uhciStop = uhciStop;
    s.xhciTakeOwnership = xhciTakeOwnershipWindow;
    s.smiGlobalEnable = smiGlobalEnable;
    s.smiPm1Enable = smiPm1Enable;
    s.smiApmcEnable = smiApmcEnable;
    s.fchSmiDisable = fchSmiDisable;
    s.cgbcInit = cgbcInit;
    s.gpuSetFrequencyLimit = gpuSetFrequencyLimit;
    s.gpuFindOpRegion = gpuFindOpRegion;
    s.gpuHasFlag1 = gpuHasFlag1;
    s.gpuLimitFrequency = gpuLimitFrequency;
    s.gpuDmaAreas = gpuDmaAreas;
    s.mcaInit = mcaInit;
    s.fadtBootFlags = acpiFadtIapcBootFlags;
    s.xhciAddController = xhciAddController;
    s.ioRangesFromConfig = ioRangesFromConfig;
    s.hpetInit = hpetInit;
    s.hpetAssignFromConfig = hpetAssignFromConfig;
    s.biosIsPresent = biosIsPresent;
    s.irqAssignLogPort = irqAssignLogPort;
    s.irqUnrouteAll = irqUnrouteAll;
    s.ioRangePrint = ioRangePrint;
    s.smbiosSystemInfo = smbiosSystemInfo;
    s.cpuApplyPowerSettings = cpuApplyPowerSettings;
    s.irqCheckGroups = irqCheckGroups;
    s.memComputeIdentityPoolSize = [] { memComputeIdentityPoolSize(); };
    // Without PAE the hypervisor runs unpaged: no tables is then no failure.
    s.memSetupPaging = [] { return !cpuHasPae() || memSetupPaging() != nullptr; };
    s.cpuHasLongMode = cpuHasLongMode;
    s.memCreatePdpt = memCreatePdpt;
    s.memMapIdentity = memMapIdentity;
    s.acpiParseRootTables = acpiParseRootTables;
    s.ioApicInitAll = ioApicInitAll;
    s.memLoadPdpt = [] { return !cpuHasPae() || memLoadPdpt(); };
    s.screenRedraw = logRefreshScreen;
    s.catReport = catReport;
    s.hpetReleaseIrq = hpetReleaseIrq;
    s.pciRestoreIdeDmaBits = pciRestoreIdeDmaBits;
    s.msiConfigure = msiConfigure;
    s.msixConfigure = msixConfigure;
    return s;
}

}  // namespace

const DevInitHooks kDevInitHooks = devInitHooks();

// ---- PCI scan, routing and interrupt assignment; ACPI devices ----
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

// The windows of the PCI root bridges are not recorded per bus range: a BAR
// that lost its address is not placed again.
const PciScanHooks kScanHooks = {
    biosIsPresent, pciBiosInstallationCheck, pirqFindTable, pciGetDefaultOwner, pciApplySections,
};
const PirqHooks kRoutingHooks = {acpiPirqDisableSucceeded, acpiPirqLinksFixed, acpiPciRootBuses};
const PciIrqHooks kIrqHooks = {nullptr};

PciDmaListers dmaListers() {
    PciDmaListers l{};
    l.gpuDmaAreas = gpuDmaAreas;
    l.usbFrameArea = usbPciFrameArea;
    l.ohciDmaAreas = ohciDmaAreas;
    l.ehciDmaAreas = ehciDmaAreas;
    l.xhciDmaAreas = xhciDmaAreasWindow;
    return l;
}
const PciDmaListers kDmaListers = dmaListers();

void installPciHooks() {
    pciSetScanHooks(&kScanHooks);
    pirqSetHooks(&kRoutingHooks);
    pciIrqSetHooks(&kIrqHooks);
    pciSetDmaListers(&kDmaListers);
}

}  // namespace

// ---- OS set-up, the stop and the halt ----
namespace {

// The OS's DMA tables in the IOMMU's format, from the same builder as the
// second-level tables; a root of 0 means none could be built.
u32 iommuBuildTablesOfOs(OsRecord* os, bool pages2M, u64* root) {
    *root = vmBuildGuestPhysMapOs(os->bootCpu, pages2M ? 1 : 0, 0, 1);
    return 0;
}

OsCommonHooks commonHooks() {
    OsCommonHooks s{};
    s.numaNodeMask = numaNodeMaskOfOs;
    s.numaReserve = numaReserve;
    s.gpuIsGenA = gpuIsGenA;
    s.vbiosImage = vbiosEmbeddedImage;
    return s;
}
const OsCommonHooks kCommonHooks = commonHooks();

OsStartHooks startHooks() {
    OsStartHooks s{};
    s.smiCountReport = [](OsRecord* os) {
        if (os != nullptr) smiCountReport(os->osNumber, os->bootCount, &os->lastSmiCount);
    };
    s.iommuBuildTables = iommuBuildTablesOfOs;
    s.iommuLargePages = iommuLargePagesForOs;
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

OsModeHooks modeHooks() {
    OsModeHooks s{};
    s.iommuProtection = iommuProtectsOs;
    s.intRemapAvailable = iommuIsolatesOs;
    return s;
}
const OsModeHooks kModeHooks = modeHooks();

HelperMachineHooks helperMachineHooks() {
    HelperMachineHooks s{};
    s.buildGuestPhysMap = vmBuildGuestPhysMap;
    return s;
}
const HelperMachineHooks kHelperMachineHooks = helperMachineHooks();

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

const StopHooks kStopHooks = {sysStopServiceCpu, cpuLeaveVirtualization, traceSaveAtShutdown, redrawScreenAtStop, resetOnEarlyError};

void markStopped(u32 apicId) { cpuSetStartState(apicId, kCpuStateStopped); }
const CpuHaltHooks kHaltHooks = {cpuLeaveVirtualization, markStopped, cpuParkOnWakeFlag};

}  // namespace

// ---- OS loads, the IOMMU's measured-launch question, function reset, paging ----
namespace {

const OsLoadHooks kLoadHooks = {shmPlacePartitions, cpuInstallApEntry};
const CpuStartHooks kCpuStartHooks = {apEntry};
const IommuHooks kIommuHooks = {tbootPresent};
const PciFlrHooks kFlrHooks = {gpuResetPending, gpuResetEngine};

}  // namespace

// ---- the boot options and the hardware seam's windows ----
namespace {

const BootOptionHooks kBootOptionHooks = {fatCheckShortName};
const HwWindowHooks kWindowHooks = {memPagingActive, memMapPhys, memUnmap};

void wireOsAndResourceHooks();
}  // namespace

void wireFirmwareMemoryHooks();
void wireNumaMemoryHooks();
void wireCpuPlatformHooks();
void wireVirtualMachineHooks();
void wireGuestPciHooks();
void wireVirtualNetworkHooks();

void startInstallHooks() {
    bootSetOptionHooks(&kBootOptionHooks);
    hwSetWindowHooks(&kWindowHooks);
    osSetLoadHooks(&kLoadHooks);
    cpuSetStartHooks(&kCpuStartHooks);
    iommuSetHooks(&kIommuHooks);
    pciFlrSetHooks(&kFlrHooks);
    devSetHooks(&kDevInitHooks);
    cpuSetHaltHooks(&kHaltHooks);
    sysSetStopHooks(&kStopHooks);
    sysSetResetHooks(&kSysResetHooks);
    osSetCommonHooks(&kCommonHooks);
    osSetStartHooks(&kStartHooks);
    osSetModeHooks(&kModeHooks);
    bootVmSetHooks(&kHelperMachineHooks);
    installPciHooks();
    wireOsAndResourceHooks();
    wireLowFloorHooks();
    wireFirmwareMemoryHooks();
    wireNumaMemoryHooks();
    wireIoApicFirmware();
    wireCpuPlatformHooks();
    wireMonitorHooks();
    wireEmulatorHooks();
    wireVirtualMachineHooks();
    wireGuestPciHooks();
    wireVirtualNetworkHooks();
}

// ---- The low floors: the ACPI start and the hypervisor's paging ----
namespace {

constexpr AcpiInitHooks acpiInitHooks() {
    AcpiInitHooks s{};
    s.iommuDetect = iommuDetect;
    return s;
}
const AcpiInitHooks kAcpiInitHooks = acpiInitHooks();

// The local APIC's page is mapped at its default base once the APIC is on.
u64 enabledLocalApicBase() { return apicIsEnabled() ? kApicDefaultBase : 0; }

// The VGA window when a PC BIOS may be called, the APIC page, and the table
// pools on the OS's NUMA nodes.
constexpr MemPagingHooks pagingHooks() {
    MemPagingHooks s{};
    s.localApicBase = enabledLocalApicBase;
    s.biosIsPresent = biosIsPresent;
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

}  // namespace

void wireLowFloorHooks() {
    acpiSetInitHooks(&kAcpiInitHooks);
    memSetPagingHooks(&kPagingHooks);
    memSetCpuHooks(&kPagingCpuHooks);
}

// ---- OS set-up, resources and interrupts: what the lower floors ask above ----
namespace {

const IrqOwnerHooks kIrqOwnerHooks = {nmiSourcesEnable, nmiEnable};
const CtrlModHooks kCtrlModHooks = {shmGetRegistryCopyBase, shmGetRegistryCopySize};

OsRunHooks runHooks() {
    OsRunHooks s{};
    s.shmReleaseLocksOfOs = shmReleaseLocksOfOs;
    s.evtReleaseOfOs = evtReleaseOfOs;
    s.vnetClosePorts = [](u32, u8 osKey) { vnetClosePortsOfOs(osKey); };
    return s;
}
const OsRunHooks kOsRunHooks = runHooks();

bool hiddenPartitionSize(const char* name, u64* size) {
    const s32 n = shmFindPartition(name);
    ShmPartitionInfo info{};
    if (n < 0 || !shmGetPartition(static_cast<u32>(n), &info)) return false;
    *size = info.size;
    return true;
}
const RuntimeHooks kRuntimeHooks = {shmAddHiddenPartition, hiddenPartitionSize};

void wireOsAndResourceHooks() {
    irqSetOwnerHooks(&kIrqOwnerHooks);
    ctrlModSetHooks(&kCtrlModHooks);
    osSetRunHooks(&kOsRunHooks);
    rtSetHooks(&kRuntimeHooks);
    ldrEfiSetBootFileLookup(ldrEfiModuleBootFile);
}

}  // namespace

// ---- Memory: the firmware's map and the firmware areas kept in place ----
namespace {

constexpr MemFirmwareHooks firmwareMemoryHooks() {
    MemFirmwareHooks s{};
    s.biosE820Map = biosE820Map;
    s.ebdaStart = biosEbdaStart;
    s.smbiosReserve = smbiosReserve;
    return s;
}
const MemFirmwareHooks kFirmwareMemoryHooks = firmwareMemoryHooks();

}  // namespace

void wireFirmwareMemoryHooks() { memSetFirmwareHooks(&kFirmwareMemoryHooks); }

// ---- Memory: reservations on the OS's NUMA nodes ----
namespace {

constexpr MemNumaHooks numaMemoryHooks() {
    MemNumaHooks s{};
    s.reserve = numaReserve;
    s.backGuestChunk = numaBackGuestChunk;
    return s;
}
const MemNumaHooks kNumaMemoryHooks = numaMemoryHooks();

}  // namespace

void wireNumaMemoryHooks() { memSetNumaHooks(&kNumaMemoryHooks); }

// ---- The I/O APIC: the interrupt modes of the COM ports ACPI lists ----
namespace {

constexpr IoApicFirmware ioApicComPorts() {
    IoApicFirmware s{};
    s.comPortIrq = comPortIrqResource;
    return s;
}
const IoApicFirmware kIoApicComPorts = ioApicComPorts();

}  // namespace

void wireIoApicFirmware() { ioApicSetFirmware(kIoApicComPorts); }

// ---- The CPU start: the chipset's SMIs around its timed steps, and the
// measured launch that parks the CPUs instead of halting them ----
namespace {

const CpuLaunchHooks kCpuLaunchHooks = {tbootPresent};

constexpr CpuSmiHooks cpuSmiHooks() {
    CpuSmiHooks s{};
    s.readPmControl = smiReadPmControl;
    s.globalEnable = smiGlobalEnable;
    s.pm1Enable = smiPm1Enable;
    return s;
}
const CpuSmiHooks kCpuSmiHooks = cpuSmiHooks();

}  // namespace

void wireCpuPlatformHooks() {
    cpuSetSmiHooks(&kCpuSmiHooks);
    cpuSetLaunchHooks(&kCpuLaunchHooks);
}

// ---- The monitor of privileged OSes: its start on the other cores of a
// watched OS ----
namespace {

constexpr OsCpuEnterHooks cpuEnterHooks() {
    OsCpuEnterHooks s{};
    s.vmMonitorStartCore = vmMonitorStartCore;
    s.coreRunLoop = coreRunLoop;
    return s;
}
const OsCpuEnterHooks kCpuEnterHooks = cpuEnterHooks();

}  // namespace

void wireMonitorHooks() {
    osSetCpuEnterHooks(&kCpuEnterHooks);
}

// ---- The emulator: its instruction layer behind the run loop ----

// Decoding, delivery into the guest and guest exceptions replace the run
// loop's stubs; the CS reload at a mode change keeps its own.
void wireEmulatorHooks() { emuSetExecHooks(emuInstructionHooks()); }

// ---- The VM of a virtualized OS: its device set, the stop event of its
// CPUs, and the engines of the per-core runner ----
namespace {

constexpr VmOsHooks vmOsHooks() {
    VmOsHooks s{};
    s.assemble = vmOsAssemble;
    s.disassemble = vmOsDisassemble;
    s.timerStart = vmComponentsTimerStart;
    s.queueEvent = [](EmuCpu* cpu, u32 event) { emuQueueEvent(cpu, event); };
    return s;
}
const VmOsHooks kVmOsHooks = vmOsHooks();

// The virtual CPU is VmSvm on AMD-V and VmVmx on VT-x.
constexpr CoreEngineHooks coreEngineHooks() {
    CoreEngineHooks s{};
    s.makeVirtualCpu = coreMakeVirtualCpu;
    s.destroyVirtualCpu = coreDestroyVirtualCpu;
    s.guestCpuOf = coreGuestCpuOf;
    s.makeEmulator = [](EmuCpu* cpu) -> ExecEngine* { return new EmuEngine(cpu); };
    s.makeV86Monitor = coreMakeV86Monitor;
    s.biosMonitorFault = coreV86MonitorFault;
    s.restartCpu = hwRestartFromPaging;
    return s;
}
const CoreEngineHooks kCoreEngineHooks = coreEngineHooks();

}  // namespace

void wireVirtualMachineHooks() {
    vmOsSetHooks(&kVmOsHooks);
    coreSetEngineHooks(&kCoreEngineHooks);
    // A trapped device access is decoded to its width and done in place.
    vmmioSetDecoderOps(&kMmioDecoderOps);
    vmSetBiosBanners(sysGetVersionString(), sysGetProductName(), sysGetNoticeLine());
}

// ---- The guest PCI functions: their VM's router, local APICs and start
// list (the context is the VM) ----

void wireGuestPciHooks() { vpciSetVmOps(vmGuestPciOps()); }

// ---- The virtual network: its area in the shared memory, reached where
// start-up reserved it (identity-mapped) ----
namespace {

u32 vnetInitAt(u32 base) {
    VnetConfig config;
    vnetReadConfig(&config);
    u32 size = 0;
    const u32 err = vnetAreaSizeFor(config, &size);
    if (err != 0) return err;
    const VnetEnv env{apicSendIpi, macAutoGet};
    return vnetInit(saMake(reinterpret_cast<void*>(static_cast<uintptr_t>(base)), size), config, env);
}
const ShmVnetOps kShmVnetOps = {vnetAreaSize, vnetInitAt};

}  // namespace

void wireVirtualNetworkHooks() { shmSetVnetOps(&kShmVnetOps); }
