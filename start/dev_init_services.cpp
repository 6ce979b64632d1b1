// The kernel's services of "Init devices" and of the device reset. Members
// left out are parts of the system that this build does not contain yet;
// devInit reports each of them once when it would have called it.
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_power.h"
#include "cpu/hpet.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/mce.h"
#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "firmware/smbios.h"
#include "kernel/log.h"
#include "kernel/serial.h"
#include "memory/paging.h"
#include "platform/acpi_devices.h"
#include "platform/bios_call.h"
#include "platform/cgbc.h"
#include "platform/cmos.h"
#include "platform/gpu_freq.h"
#include "platform/smi.h"
#include "platform/tboot.h"
#include "resources/cache_segments.h"
#include "resources/cache_topology.h"
#include "resources/dev_init.h"
#include "resources/io_ranges.h"
#include "resources/iommu.h"
#include "resources/mtrr.h"
#include "resources/numa.h"
#include "resources/pci_flr.h"
#include "resources/pci_irq.h"
#include "resources/pci_msi.h"
#include "resources/pci_scan.h"
#include "usb/usb_handoff.h"
#include "usb/xhci_share.h"

namespace {

// The COM and LPT ports of the ACPI device table as {IRQ, I/O base}.
u32 portsOf(u32 (*list)(const PortDeviceRecord**), IrqPortEntry* out, u32 room) {
    // Starts as null so that the loop below copies nothing if list leaves the pointer unset.
    const PortDeviceRecord* ports = nullptr;
    const u32 n = list(&ports);
    // A null out turns the call into a mere count; otherwise at most room entries are written.
    for (u32 i = 0; out != nullptr && ports != nullptr && i < n && i < room; ++i) out[i] = {ports[i].irq, ports[i].ioBase};
    // This is the number of ports found, not of entries copied: with 5 ports and room for 4, four
    // are written and 5 is returned. A caller must limit its own loop to room.
    return n;
}
// The service slot has no parameter for the list function, so this wrapper and the next one each
// fix it.
u32 comPortsFromAcpi(IrqPortEntry* out, u32 room) { return portsOf(acpiGetComPorts, out, room); }
u32 lptPortsFromAcpi(IrqPortEntry* out, u32 room) { return portsOf(acpiGetLptPorts, out, room); }

// Built at compile time: the table is in place before any code runs.
constexpr DevInitServices kernelServices() {
    // The braces set every member to null first, so a service not assigned below can be told from
    // one that is present. Without them such a member would hold no defined value.
    DevInitServices s{};
    s.serialPrintConfig = serialPrintConfig;
    s.irqBuildTable = irqBuildTable;
    s.pciScanAndAssign = pciScanAndAssign;
    s.acpiEnumerateDevices = acpiEnumerateDevices;
    s.pciAssignInterrupts = pciAssignInterrupts;
    // These two slots take the wrappers above, because the ACPI getters hand out a pointer to
    // their records instead of filling the caller's array.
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
    s.xhciTakeOwnership = xhciTakeOwnership;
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
    // A lambda without captures converts to a plain function pointer. This one calls with no
    // arguments and drops any result, so the slot's type need not match the function's.
    s.memComputeIdentityPoolSize = [] { memComputeIdentityPoolSize(); };
    // Reduces the returned pointer to success or failure: null becomes false. The pointer itself
    // is not passed on through this slot.
    s.memSetupPaging = [] { return memSetupPaging() != nullptr; };
    s.cpuHasLongMode = cpuHasLongMode;
    s.memCreatePdpt = memCreatePdpt;
    s.memMapIdentity = memMapIdentity;
    s.acpiParseRootTables = acpiParseRootTables;
    s.ioApicInitAll = ioApicInitAll;
    s.memLoadPdpt = memLoadPdpt;
    // The slot and the function differ in name: redrawing the screen is done by the log.
    s.screenRedraw = logRefreshScreen;
    s.catReport = catReport;
    s.hpetReleaseIrq = hpetReleaseIrq;
    s.pciRestoreIdeDmaBits = pciRestoreIdeDmaBits;
    s.msiConfigure = msiConfigure;
    s.msixConfigure = msixConfigure;
    return s;
}

}  // namespace

// A const object at namespace scope is private to its source file unless an extern declaration
// comes first, so one must stay visible through the includes for other files to link to this
// table.
const DevInitServices kDevInitServices = kernelServices();
