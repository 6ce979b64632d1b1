/*
 * Runs the device part of start-up as a fixed table of steps, one after the other on the calling
 * CPU. Steps that report errors stand in the table directly, while those without a result are
 * wrapped so that they return 0. The loop knows nothing of what a step does, so the position in
 * the table is the only thing that expresses a dependency between steps. The first error from a
 * step marked to stop ends the run, and earlier steps are not undone.
 */
#include "start/dev_init_order.h"

#include "resources/dev_init.h"
#include "start/startup.h"

namespace {

// Pairs a step with what its error means for start-up. The policy sits beside the function, so a
// step can be made optional without touching the loop or the step itself.
struct DevInitStep {
    u32 (*run)();
    StartStepFailure onFailure;
};

// A step that cannot fail.
template <void (*Step)()>
u32 always() {
    // Step is a template argument rather than a parameter, so each wrapped function yields a plain
    // function whose address fits DevInitStep::run.
    Step();
    return 0;
}

// The order of "Init devices": the PCI scan and the hardware tables first,
// then the owners of ports, IRQs and disks, then the paging, the IOMMU and
// the register windows the hypervisor keeps, last SMI sources and caches.
// A failure of an enumeration or a printout does not stop start-up.
const DevInitStep kDeviceSteps[] = {
    {always<devPrintSerialConfig>, kStepStopOnFailure},
    {always<devSnapshotMtrrs>, kStepStopOnFailure},
    {devReserveCmosLock, kStepStopOnFailure},
    {devBuildIrqTable, kStepStopOnFailure},
    {devScanPci, kStepStopOnFailure},
    {always<devReserveSerialLogWindow>, kStepStopOnFailure},
    {always<devSetupIdeChannels>, kStepStopOnFailure},
    {always<devInitMachineChecks>, kStepStopOnFailure},
    {devReadDriveSections, kStepStopOnFailure},
    {devConfigureXhci, kStepStopOnFailure},
    {devEnumerateAcpiDevices, kStepIgnoreFailure},
    {always<devDisableAspmUnlessFirmwareKeepsIt>, kStepStopOnFailure},
    {devAssignPciInterrupts, kStepStopOnFailure},
    {devSetupIommu, kStepStopOnFailure},
    {always<devDetectSmbus>, kStepStopOnFailure},
    {always<devInitBoardController>, kStepStopOnFailure},
    {always<devMapSharedXhci>, kStepStopOnFailure},
    {devReadIoRanges, kStepStopOnFailure},

    {always<devPrepareComPorts>, kStepStopOnFailure},
    {always<devPrepareLptPorts>, kStepStopOnFailure},
    {always<devInitHpet>, kStepStopOnFailure},
    {always<devAssignHpet>, kStepStopOnFailure},
    {always<devRunTestModes>, kStepStopOnFailure},
    {devAssignPit, kStepStopOnFailure},
    {devAssignOsKeys, kStepStopOnFailure},
    {always<devAssignComPorts>, kStepStopOnFailure},
    {always<devAssignLptPorts>, kStepStopOnFailure},
    {always<devPrintBoardResources>, kStepStopOnFailure},
    {devConfigureDrives, kStepStopOnFailure},
    {always<devAssignDisks>, kStepStopOnFailure},
    {devCheckRtcPorts, kStepStopOnFailure},
    {devAssignLogPortIrq, kStepStopOnFailure},
    {devUnrouteIrqs, kStepStopOnFailure},
    {devPrintIoRanges, kStepStopOnFailure},

    {always<devUsbBootModes>, kStepStopOnFailure},
    {always<devApplyXhciRouting>, kStepStopOnFailure},
    {always<devPrintXhciRouting>, kStepStopOnFailure},
    {always<devFindBus0Display>, kStepStopOnFailure},
    {devPrintSystemInfo, kStepIgnoreFailure},
    {always<devApplyCpuPowerSettings>, kStepStopOnFailure},
    {devCheckIrqGroups, kStepStopOnFailure},

    {always<devSizeIdentityPool>, kStepStopOnFailure},
    {devApplyIommuQuirks, kStepStopOnFailure},
    {devSetupPaging, kStepStopOnFailure},
    {devCreateLongModeTables, kStepIgnoreFailure},
    {devMapDeviceWindows, kStepStopOnFailure},
    {devParseAcpiTables, kStepIgnoreFailure},
    {devSetupIoApics, kStepStopOnFailure},
    {devEnableIommu, kStepStopOnFailure},
    {always<devMapAhciRegisters>, kStepStopOnFailure},
    {always<devMapNvmeRegisters>, kStepStopOnFailure},
    {always<devMapXhciRegisters>, kStepStopOnFailure},
    {devLoadPageTables, kStepStopOnFailure},
    {always<devRedrawScreen>, kStepStopOnFailure},

    {always<devReserveDisplayMemory>, kStepStopOnFailure},
    {always<devDisableSmi>, kStepStopOnFailure},
    {always<devConfigureCaches>, kStepStopOnFailure},
    {always<devReportCaches>, kStepStopOnFailure},
    {always<devInitNuma>, kStepStopOnFailure},
};

}  // namespace

u32 startInitDevices() {
    for (const DevInitStep& step : kDeviceSteps) {
        const u32 error = step.run();
        // An ignored error is dropped here and does not reach the caller. If devParseAcpiTables
        // fails, devSetupIoApics still runs and the result can be 0; if devMapDeviceWindows fails,
        // its error is returned and nothing after it runs.
        if (error != 0 && step.onFailure == kStepStopOnFailure) return error;
    }
    return 0;
}
