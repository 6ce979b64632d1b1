// "Init devices": the steps that bring the legacy and PCI devices into the
// state the operating systems find them in (start-up runs them in its
// order), and the device-specific pieces of those steps (serial-log device,
// IDE channels, ASPM, shared xHCI, COM/LPT/PIT/keyboard/VGA ports, RTC ports,
// USB boot modes, Intel xHCI port routing, SMI sources, display memory). The tables
// of COM and LPT owners and the bus-0 display flag outlive start-up.
//
// The work of the floors above is reached through one table per subsystem,
// filled by start-up; a service that is not part of this build is left null
// and skipped with one line on the log.
#pragma once

#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "kernel/types.h"

struct PciDevice;

// ---- Configuration ---------------------------------------------------------------

constexpr const char* kDevPathLog = "/LOG";
constexpr const char* kDevPathIde = "/IDE";
constexpr const char* kDevPathSystem = "/SYSTEM";
constexpr const char* kDevPathTimer = "/TIMER";
constexpr const char* kDevPathTest = "/TEST";
constexpr const char* kDevPathIrq = "/IRQ";
constexpr u32 kDevOsSections = 100;  // /OS/0 to /OS/99

// ---- Ports -------------------------------------------------------------------------

constexpr u16 kDevPortOwnerHypervisor = 511;
constexpr u16 kDevComFifoControl = 2;  // offset from the UART's base
constexpr u8 kDevComFifoEnable = 0x01;
constexpr u16 kDevComPortLength = 8;
constexpr u16 kDevLptPortLength = 8;
constexpr u16 kDevSerialWindowLength = 8;
constexpr u32 kDevIoPortSpace = 0x10000;
constexpr u32 kDevLptIrqLast = 15;

constexpr u16 kDevIdePrimaryBase = 0x1F0;
constexpr u16 kDevIdePrimaryControl = 0x3F6;
constexpr u16 kDevIdeSecondaryBase = 0x170;
constexpr u16 kDevIdeSecondaryControl = 0x376;
constexpr u16 kDevIdeCommandLength = 8;
constexpr u16 kDevIdeControlLength = 2;
constexpr u16 kDevIdeBusMasterLength = 8;
constexpr u8 kDevIdeNativePrimary = 1u << 0;  // programming interface bits
constexpr u8 kDevIdeNativeSecondary = 1u << 2;
constexpr u8 kDevIdeBusMasterCapable = 1u << 7;

constexpr u16 kDevPitBase = 0x40;
constexpr u16 kDevPitLength = 4;
constexpr u16 kDevKeyboardData = 0x60;
constexpr u16 kDevKeyboardControl = 0x64;
constexpr u16 kDevVgaMonoBase = 0x3B0;
constexpr u16 kDevVgaMonoLength = 12;
constexpr u16 kDevVgaBase = 0x3C0;
constexpr u16 kDevVgaLength = 32;
constexpr u16 kDevRtcIndex = 0x70;
constexpr u16 kDevRtcData = 0x71;
constexpr u32 kDevRtcIrq = 8;

// ---- PCI classes and registers -------------------------------------------------------

constexpr u8 kDevClassStorage = 0x01;
constexpr u8 kDevSubclassIde = 0x01;
constexpr u8 kDevSubclassRaid = 0x04;
constexpr u8 kDevSubclassSata = 0x06;
constexpr u8 kDevInterfaceAhci = 0x01;
constexpr u8 kDevSubclassNvm = 0x08;
constexpr u8 kDevInterfaceNvme = 0x02;
constexpr u8 kDevClassDisplay = 0x03;
constexpr u8 kDevSubclassVga = 0x00;
constexpr u8 kDevSubclassOtherDisplay = 0x80;
constexpr u8 kDevClassSerialBus = 0x0C;
constexpr u8 kDevSubclassUsb = 0x03;
constexpr u8 kDevInterfaceUhci = 0x00;
constexpr u8 kDevInterfaceEhci = 0x20;
constexpr u8 kDevInterfaceXhci = 0x30;

constexpr u16 kDevVendorIntel = 0x8086;
constexpr u16 kDevVendorAmdGraphics = 0x1002;
constexpr u16 kDevVendorAmd = 0x1022;

// PCI Express capability: link capabilities and link control.
constexpr u16 kDevPcieLinkCapabilities = 0x0C;
constexpr u16 kDevPcieLinkControl = 0x10;
constexpr u32 kDevLinkCapAspmMask = 3u << 10;
constexpr u16 kDevLinkControlAspmMask = 3u << 0;
constexpr u32 kDevAspmWaitUs = 16;
constexpr u16 kDevFadtBootNoAspm = 1u << 4;

// EHCI: capability registers at BAR 0, legacy support in configuration space.
constexpr u32 kDevEhciHccParams = 0x08;
constexpr u32 kDevEhciExtCapShift = 8;
constexpr u32 kDevEhciExtCapMask = 0xFF;
constexpr u32 kDevUsbLegacyCapId = 1;
constexpr u32 kDevUsbLegacyBiosOwned = 1u << 16;
constexpr u32 kDevUsbLegacyOsOwned = 1u << 24;
constexpr u32 kDevEhciHandoffWaitMs = 100;
constexpr u32 kDevEhciHandoffRetries = 5;
constexpr u16 kDevUhciIoBar = 4;  // BAR index of the UHCI register ports
constexpr u32 kDevUhciIoMask = 0xFFFC;

// Intel xHCI port routing registers (configuration space).
constexpr u16 kDevXhciUsb2Route = 0xD0;      // PR
constexpr u16 kDevXhciUsb2RouteMask = 0xD4;  // PRM
constexpr u16 kDevXhciSsEnable = 0xD8;       // SSEN
constexpr u16 kDevXhciSsRouteMask = 0xDC;    // SSPRM
constexpr u16 kDevXhciUsb2Disable = 0xE4;    // PDO2
constexpr u16 kDevXhciUsb3Disable = 0xE8;    // PDO3
constexpr u32 kDevXhciPorts = 32;
constexpr u32 kDevXhciRouteWaitMs = 50;

// Intel USB SMI enables in configuration space.
constexpr u16 kDevEhciSmiControl = 0x6C;
constexpr u16 kDevEhciSmiIntel = 0x70;
constexpr u16 kDevUhciLegacy = 0xC0;

// Memory-map type of reserved device memory, and its owners.
constexpr u32 kDevReservedMemType = 261;
constexpr u8 kDevMemOwnerShared = 254;
constexpr u8 kDevMemOwnerNone = 255;

// ---- The serial-log window -------------------------------------------------------------

constexpr u32 kDevWindowIo = 1;
constexpr u32 kDevWindowMemory = 2;

struct DevSerialWindow {
    u32 kind;
    u64 memoryBase;
    u16 ioPort;
    u32 length;  // always 8
};

// ---- Services ----------------------------------------------------------------------------

// The work of the floors below and of resources/ itself: called directly,
// through this table only so that host tests can follow the order of "Init
// devices" and make a step fail. It starts out with the hypervisor's
// routines; start-up does not fill it.
struct DevBaseHooks {
    void (*serialPrintConfig)();
    void (*mtrrSnapshot)();
    u32 (*irqBuildTable)();
    u32 (*pciScanAndAssign)();
    void (*mcaInit)();
    u16 (*fadtBootFlags)();
    u32 (*pciAssignInterrupts)();
    u32 (*iommuInit)();
    u32 (*ioRangesFromConfig)();
    void (*hpetInit)();
    void (*hpetAssignFromConfig)();
    u32 (*irqAssignLogPort)(const IrqPortEntry* comPorts, u32 count);
    u32 (*irqUnrouteAll)();
    u32 (*ioRangePrint)();
    u32 (*smbiosSystemInfo)();
    bool (*cpuApplyPowerSettings)();
    u32 (*irqCheckGroups)();
    void (*memComputeIdentityPoolSize)();
    u32 (*iommuApplyQuirks)();
    // Without PAE the hypervisor runs unpaged: no tables is then no failure.
    bool (*memSetupPaging)();
    bool (*cpuHasLongMode)();
    u32 (*memCreatePdpt)();
    bool (*memMapIdentity)(u64 address, u64 size);
    u32 (*acpiParseRootTables)();
    u32 (*ioApicInitAll)();
    u32 (*iommuEnable)();
    bool (*memLoadPdpt)();
    void (*screenRedraw)();
    void (*cacheConfigure)();
    void (*catReport)();
    void (*numaInit)();
    // Device reset for an OS load.
    void (*hpetReleaseIrq)(u8 osKey);
    bool (*pciFunctionLevelReset)(PciDevice* record);
    u32 (*msixConfigure)(const PciDevice* record);
};

// The tables below are filled by start-up, one per subsystem above: every
// member may be null, and a step whose service is not part of this build is
// skipped with one level-3 line naming it.

// The platform: the ACPI devices and their COM and LPT ports, the measured
// launch, CMOS, SMBus, the board controller, the graphics device and the
// chipset's SMI switches.
struct DevPlatformHooks {
    u32 (*cmosReserveLock)();
    u32 (*acpiEnumerateDevices)();
    bool (*tbootPresent)();
    void (*smbusDetect)();
    bool (*cgbcInit)();
    // The ports ACPI lists: writes up to room entries (none for room 0 and a
    // null array) and returns how many there are.
    u32 (*comPorts)(IrqPortEntry* out, u32 room);
    u32 (*lptPorts)(IrqPortEntry* out, u32 room);
    void (*lptIrqTest)();
    void (*acpiBatteryQuery)();
    void (*gpuSetFrequencyLimit)(u32 megahertz);
    void (*acpiPnpResourcesPrint)();
    // Display memory.
    bool (*gpuFindOpRegion)(const PciDevice* record, u32* opRegion, u32* opRegionSize, u64* vbt, u32* vbtSize);
    bool (*gpuHasFlag1)();
    bool (*gpuLimitFrequency)(const PciDevice* record);
    bool (*gpuDmaAreas)(const PciDevice* record, u64* base, u64* size);
    // SMI sources.
    u32 (*smiGlobalEnable)(bool disable, bool verbose);
    u32 (*smiPm1Enable)(bool disable, bool verbose);
    u32 (*smiApmcEnable)(bool disable, bool verbose);
    u32 (*fchSmiDisable)();
};

// USB: the hand-off from the firmware (register blocks are mapped addresses)
// and the xHCI sharing.
struct DevUsbHooks {
    u32 (*xhciConfigure)();
    u32 (*xhciAddController)(u64 bar0, u32 bar0Size, u8 bus, u8 device, u8 function, const PciDevice* interruptData);
    void (*ehciHalt)(u64 registers, bool clearInterruptEnables);
    void (*uhciStop)(u16 ioBase);
    void (*xhciTakeOwnership)(u64 registers, u32 windowSize);  // windowSize: the BAR's size
    void (*xhciMapController)();
};

// Storage: the drive sections, the drive table and the AHCI and NVMe
// controllers.
struct DevStorageHooks {
    u32 (*drvReadDriveSections)();
    u32 (*drvConfigure)();
    void (*drvPrintDriveTable)(PciDevice* record);
    void (*ahciMapControllerBars)();
    void (*nvmeMapControllerBars)();
    void (*ahciHbaReset)(PciDevice* record);
    void (*ahciHbaResetDup)(PciDevice* record);
    void (*ahciIchSetup)(PciDevice* record);
};

// The network cards' interrupt tests, filled by the Ethernet log's module;
// a test left empty is skipped with its line.
struct DevNicHooks {
    void (*nicIntTestIntel)(u32 mode);
    void (*nicIntTestRtl)(u32 mode);
};

// Each installs a table (copied); null empties it, except for the base
// table, which null gives back the hypervisor's routines.
void devSetBaseHooks(const DevBaseHooks* hooks);
void devSetPlatformHooks(const DevPlatformHooks* hooks);
void devSetUsbHooks(const DevUsbHooks* hooks);
void devSetStorageHooks(const DevStorageHooks* hooks);
void devSetNicHooks(const DevNicHooks* hooks);
const DevBaseHooks& devBaseHooks();
const DevPlatformHooks& devPlatformHooks();
const DevUsbHooks& devUsbHooks();
const DevStorageHooks& devStorageHooks();
const DevNicHooks& devNicHooks();
// The hypervisor's routines behind the base table.
const DevBaseHooks& devBaseHooksDefault();
// The one level-3 line for a missing service, printed once per name; false
// when the service is missing.
bool devHaveService(bool present, const char* what);

// ---- Interfaces --------------------------------------------------------------------------

// Run by start-up right after the steps of "Init devices" (and by the
// parallel-port test): the link setting of the AMD northbridge 0x1022/0x1100.
// Always 0.
u32 pciAmdNbLinkFix();

// One byte per ACPI-listed COM or LPT port: the owner's OS key, 0xFF none;
// null when absent.
u8* devGetComOwners();
u8* devGetLptOwners();
u32 devGetComCount();
u32 devGetLptCount();
// The I/O base of the i-th listed port; 0 past the list.
u16 devGetComBase(u32 i);
u16 devGetLptBase(u32 i);
u8 devHasBus0Display();

// ---- The steps of "Init devices" ----------------------------------------------------------
// Start-up owns their order and what a failure does; a step that can fail
// returns 0 or its error code.

void devPrintSerialConfig();
void devSnapshotMtrrs();
u32 devReserveCmosLock();
u32 devBuildIrqTable();
u32 devScanPci();
// The PCI function that holds the serial log's window goes to the hypervisor.
void devReserveSerialLogWindow();
// A /LOG serial_memory_base below 1 MB or inside the RAM the loader reports
// is no UART: false, with the configuration message, for such a base.
bool devSerialMemoryBaseUsable(u32 base);
// False, with a line that says why, for a serial_IO_port whose registers run
// past the I/O port space.
bool devSerialIoPortUsable(u32 port);
void devInitMachineChecks();
u32 devReadDriveSections();
u32 devConfigureXhci();
u32 devEnumerateAcpiDevices();
// ASPM off on every PCI Express link unless configured or the FADT says not.
void devDisableAspmUnlessFirmwareKeepsIt();
u32 devAssignPciInterrupts();
// The error of the IOMMU set-up, counted only under a measured launch.
u32 devSetupIommu();
void devDetectSmbus();
void devInitBoardController();
// The xHCI controllers the hypervisor drives, handed to the xHCI sharing.
void devMapSharedXhci();
u32 devReadIoRanges();
void devInitHpet();
void devAssignHpet();
void devPrintBoardResources();
u32 devConfigureDrives();
// AHCI and NVMe controllers: their drive tables and disk assignment.
void devAssignDisks();
// The IRQ owner table learns the COM port of the log.
u32 devAssignLogPortIrq();
u32 devUnrouteIrqs();
u32 devPrintIoRanges();
void devFindBus0Display();
u32 devPrintSystemInfo();
void devApplyCpuPowerSettings();
// With a VIA bridge and no /IRQ VIA_support, the IRQ groups are checked.
u32 devCheckIrqGroups();
void devSizeIdentityPool();
u32 devApplyIommuQuirks();
// Tables, windows and the table load fail with error 2.
u32 devSetupPaging();
u32 devCreateLongModeTables();
// Identity maps of the hypervisor's device window and of ECAM below 4 GB.
u32 devMapDeviceWindows();
u32 devParseAcpiTables();
u32 devSetupIoApics();
u32 devEnableIommu();
void devMapAhciRegisters();
void devMapNvmeRegisters();
void devMapXhciRegisters();
u32 devLoadPageTables();
void devRedrawScreen();
void devReserveDisplayMemory();
void devConfigureCaches();
void devReportCaches();
void devInitNuma();

// ---- The pieces the steps use ------------------------------------------------------------

bool devReserveSerialLogDevice(PciDevice* record, void* window);
void devSetupIdeChannels();
bool devDisableAspm(PciDevice* record, void* context);
bool devMapXhci(PciDevice* record, void* context);
// Steps 16 and 17: the lists and the owner tables.
void devPrepareComPorts();
void devPrepareLptPorts();
void devRunTestModes();
u32 devAssignPit();
u32 devAssignOsKeys();
void devAssignComPorts();
void devAssignLptPorts();
bool devDiskAssignAhci(PciDevice* record, void* context);
bool devDiskAssignNvme(PciDevice* record, void* context);
u32 devCheckRtcPorts();
void devUsbBootModes();
void devApplyXhciRouting();
void devPrintXhciRouting();
bool devNoteBus0Display(PciDevice* record, void* context);
bool devReserveGraphicsMemory(PciDevice* record, void* context);
bool devAmdUmaRange(const PciDevice* record, u32 baseRegister, u32 shift, u32 sizeRegister, u64* base, u64* size);
void devDisableSmi();

// A window onto a device's registers with uncached attributes for the
// calling CPU: the address to use with the hardware seam, 0 on failure.
u32 devMapRegisters(u64 base, u32 size);
void devUnmapRegisters(u32 window, u32 size);

// Host tests: no tables (the base one empty too), nothing reported yet.
void devInitReset();
