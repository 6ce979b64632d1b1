// The AHCI host controller driver: the controllers the hypervisor drives so
// that the disks of one controller can be shared by several operating
// systems (their records, the HBA's switch into AHCI mode, the port memory,
// the port start and the device's identification), and the firmware's state
// of every AHCI controller an OS owns, to hand it back at the OS's reset.
// Registers are reached through the hardware seam at the ABAR (identity
// mapped); everything read from a controller is device input.
#pragma once

#include "kernel/types.h"
#include "storage/drive_config.h"
#include "storage/ahci_regs.h"

struct PciDevice;
struct AhciController;
struct AhciPort;
struct AtaDev;  // the device layer's record of a recognised device
struct AhciCommand;

// The PCI record's flag that the controller is opened only for the start-up
// file search: no MSI needed, the ABAR not reserved, no speed message.
constexpr u32 kPciFlagFileSearch = 1u << 2;
constexpr u8 kAhciInterruptModeMsi = 2;

// The port memory lies between 16 MB and 4 GB, 4 KB aligned, as private memory.
constexpr u64 kAhciPortMemoryLow = 0x1000000;
constexpr u64 kAhciPortMemoryHigh = 0xFFFFFFFF;

// Fixed waits of the controller and its ports.
constexpr u32 kAhciHbaResetPollsMs = 1000;
constexpr u32 kAhciClearClosPollsMs = 1000;
constexpr u32 kAhciLinkPollsMs = 100;
constexpr u32 kAhciSignaturePolls10Ms = 1101;
constexpr u32 kAhciSignaturePollsMs = 20000;
constexpr u32 kAhciSpinUpWaitMs = 5;
constexpr u32 kAhciDiagWaitMs = 10;
constexpr u32 kAhciIdentifyAttempts = 3;
constexpr u32 kAhciIdentifyRetryWaitMs = 250;
constexpr u32 kAhciIdentifyTimeoutMs = 5000;
constexpr u32 kAhciPowerUpWaitMs = 10;

using AhciIrqCallback = void (*)(void* argument, u32 port, u32 unused, u32 serr);

// The operations through which the device layer and the virtual controller
// reach a port, in this order.
struct AhciPortOps {
    u32 (*identify)(AhciPort* port, u8* destination);     // 512 bytes; 1 or 0
    u32 (*submit)(AhciPort* port, AhciCommand* command);  // 0 failed, 1 completed, 2 in hardware
    s32 (*portNumber)(AhciPort* port);                    // -1 for no port
    void (*hook)(AhciPort* port);                         // empty
    void (*setInterruptCallback)(AhciPort* port, AhciIrqCallback callback, void* argument);
    void (*poll)(AhciPort* port);
    void (*resetStats)(AhciPort* port);
};

struct AhciPort {
    AhciPortOps ops;
    AtaDev* device;
    AhciController* controller;
    u32 number;
    u32 ncs;  // CAP.NCS: slots - 1
    u32 sctl;
    bool present;
    u32 registerOffset;
    u64 registers;
    u32 signature;
    u32 sectorSize;
    // Command bookkeeping of the command path.
    AhciCommand* active;  // the command the port works on, or null
    bool polling;         // a caller waits for the active command
    bool recovering;
    bool errorFlag;     // the last interrupt carried an error
    u32 printedErrors;  // PxIS error kinds whose detail line was printed
    u32 lastSlot;
    u32 completedMask;
    u32 issuedMask;
    u32 lastIs;
    u32 polledIssued;
    u32 interruptIssued;
    u32 polledCompleted;
    u32 interruptCompleted;
    u32 polledTimeouts;
    u32 errorInterrupts;
    u32 ofsCount, ifsCount, infsCount, hbdsCount, hbfsCount, tfesCount, prcsCount, pcsCount, unknownFisCount;
    u32 longestPolledUs;
    u32 longestInterruptUs;
    u64 issueTimeUs;
    // Port memory.
    u64 memoryBase;
    u32 memorySize;
    u64 commandList;
    u64 receivedFis;
    u64 commandTable;
    u64 buffer;
    AhciIrqCallback callback;
    void* callbackArgument;
    bool speedMessage;
    AhciPort* next;
};

struct AhciController {
    PciDevice* pci;
    u64 abar;
    u64 registers;
    u64 abarSize;
    u32 cap, ghc, pi, vs, cap2;
    AhciPort* ports;
    u32 portCount;
    u32 highestPort;
    u64 interrupts;
    bool irqInstalled;  // the handler is on irqVector's chain for irqCpu
    u8 irqVector;
    u8 irqCpu;
    AhciController* next;
};

// The firmware's state of one controller an OS owns.
constexpr u32 kAhciFwStates = 8;
constexpr u32 kAhciFwPorts = 16;  // PI is taken as a 16-bit value
constexpr u32 kAhciFwAeClear = 1u << 1;
constexpr u32 kAhciFwAeSet = 1u << 2;
constexpr u32 kAhciFwIndexData = 1u << 28;

struct AhciFwPort {
    u8 present;
    u32 clb, clbu, fb, fbu, sig, ie, sctl;
};

struct AhciFwState {
    u8 bus, device, function;
    u32 flags;
    u32 abar;
    u16 indexPort, dataPort;
    u32 ghc, cap;
    AhciFwPort ports[kAhciMaxPorts];
};

// What the driver takes from the layers around it. Any member may be left
// null: no device layer (a started port then stays without an AtaDev), no
// ACPI root-bus windows, and the defaults of the others.
struct AhciMemWindow {
    u64 base, end, length;
};
struct AhciHostHooks {
    // The device layer's record for a recognised device; null fails the port.
    AtaDev* (*bindDevice)(PciDevice* controller, AhciPort* port, bool atapi, u32 sectorSize);
    void (*freeDevice)(AtaDev* device);
    // The memory windows ACPI reports for PCI root bus 0: the count written.
    u32 (*rootBusWindows)(AhciMemWindow* windows, u32 room);
    // The lowest memory window of the PCI bridges; all ones when none.
    u32 (*lowestBridgeWindow)();
    // Whether [base, base + size) lies in memory the OS (its boot-CPU APIC
    // id) owns; the default asks the working memory map.
    bool (*osOwnsRange)(u8 osApic, u64 base, u64 size);
    // Whether the IOMMU keeps the controller's DMA inside its owner's memory.
    bool (*iommuConfines)(const PciDevice* record);
};
void ahciSetHostHooks(const AhciHostHooks* hooks);

// ---- Registers -----------------------------------------------------------------------

u32 ahciPortRead(const AhciPort* port, u32 offset);
void ahciPortWrite(const AhciPort* port, u32 offset, u32 value);
u32 ahciHbaRead(const AhciController* controller, u32 offset);
void ahciHbaWrite(const AhciController* controller, u32 offset, u32 value);

// ---- The firmware-state table --------------------------------------------------------

void ahciIchSetup(PciDevice* record);
bool ahciGetIdpPorts(u32 index, u16* indexPort, u16* dataPort, u32* abar);
void ahciHbaReset(PciDevice* record);
void ahciHbaResetDup(PciDevice* record);
void ahciPciEnable(PciDevice* record);
void ahciRestoreFwState(PciDevice* record);
const AhciFwState* ahciFwStateAt(u32 index);  // null past the count

// ---- The driven controllers ----------------------------------------------------------

u32 ahciConfigureController(PciDevice* record);
AhciController* ahciAttachController(PciDevice* record);
u32 ahciAttachControllerChecked(PciDevice* record);
u32 ahciDetachController(PciDevice* record);
void ahciFreeController(AhciController* controller);
void ahciMapControllerBars();
PciDevice* ahciGetControllerByIndex(u32 index);
AhciController* ahciFindController(const PciDevice* record);
void ahciGetHvDmaRegions(const PciDevice* record, u64* bases, u64* sizes, u32* count);
AhciPort* ahciFindPort(AhciController* controller, u32 port);
u32 ahciGetPortsImplemented(const AhciController* controller);

// The port's memory block: reserved, laid out and written to PxCLB/PxFB.
u32 ahciSetupPortMemory(AhciPort* port);
bool ahciPortStart(AhciController* controller, AhciPort* port);
u32 ahciPortIdentify(AhciPort* port, u8* destination);
// The logical sector size an ATA device's IDENTIFY data gives (512 when the
// device reports none).
u32 ahciIdentifySectorSize(const u8* identify);

// Host tests: no controller driven, no firmware state, the default hooks.
void ahciHostReset();
