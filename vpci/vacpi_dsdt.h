// The DSDT generated for a virtualized OS that brings none of its own: the
// interrupt routing of its guest PCI bus in PIC and APIC mode, one root
// bridge per bus range with its resources, a device object per root-bus
// function and per bridge, the battery, AC adapter and TPM 2.0 mirrored from
// the host, and the sleep packages. It fills VacpiInputs::generateDsdt.
//
// The guest bus is read through VacpiPciView and the host's values come as
// data, so the generator runs unchanged in host tests.
#pragma once

#include "kernel/types.h"
#include "vpci/vacpi_builder.h"

// The guest PCI bus as the generator reads it.
class VacpiPciView {
public:
    // The first bus of root range index, above 255 when the range is unused.
    virtual u32 rootBus(u32 index) const = 0;
    // A configuration dword as the guest reads it; 0xFFFFFFFF without a function.
    virtual u32 configRead(u8 bus, u8 devfn, u8 reg) const = 0;
    // The I/O APIC input of a function's pin.
    virtual u8 ioapicInputAt(u8 bus, u8 devfn) const = 0;
    // True for a guest bridge, with its secondary bus.
    virtual bool bridgeSecondary(u8 bus, u8 devfn, u8* secondary) const = 0;
    // The class, subclass and BAR 4 of the host device behind a guest
    // function; false for a function with no host device.
    virtual bool hostDevice(u8 bus, u8 devfn, u8* cls, u8* subclass, u32* bar4) const = 0;
    // The address windows behind a root bus: false when nothing contributed.
    virtual bool rootBarWindows(u8 rootBus, u32* low32, u32* high32, u64* low64, u64* high64) const = 0;

protected:
    ~VacpiPciView() = default;
};

constexpr u32 kVacpiBifValues = 9;
constexpr u32 kVacpiBifTexts = 4;

struct VacpiBatteryInfo {
    u32 values[kVacpiBifValues];
    const char* texts[kVacpiBifTexts];
};

// A host serial or parallel port as the host's namespace describes it.
struct VacpiLegacyPort {
    const char* uid;  // null without _UID
    const char* ddn;  // null without _DDN
    u8 irq;
    u16 base;
    u32 hid;  // EISA id
    u8 intFlags;
    u8 intKind;  // 2: extended interrupt descriptor
    bool owned;  // the OS owns the port's index
};

constexpr u32 kVacpiMaxLegacyPorts = 15;

// A board-controller device of the host with its resources; usable marks
// what the OS owns (or what all OSes share).
struct VacpiIoRange {
    u16 base;
    u8 length;
    bool usable;
};

constexpr u8 kVacpiIrqEdge = 0x01, kVacpiIrqActiveLow = 0x08, kVacpiIrqShared = 0x10;

struct VacpiBoardDevice {
    const char* hid;
    u32 rangeCount;
    const VacpiIoRange* ranges;
    bool hasInterrupt;
    bool interruptOwned;
    u8 irq;
    u8 irqFlags;  // kVacpiIrq* bits
};

// One decimal digit names them; the host reports at most three.
constexpr u32 kVacpiMaxBoardDevices = 10;
constexpr u8 kVacpiExtendedInterrupt = 2;

// The host's display-switching data of a graphics device.
struct VacpiDisplayOutput {
    u32 adr;
    u32 level;  // current brightness level
    u32 levelCount;
    const u32* levels;
    u32 outputNumber;  // what the host brightness call names it by
};

struct VacpiDisplayDevice {
    u8 bus, device, function;
    u32 dodCount;
    const u32* dodIds;
    u8 outputCount;
    const VacpiDisplayOutput* outputs;
};

// The answers the host device's own _DSM gave to functions 0x10 and 0x18.
struct VacpiDisplayDsm {
    u8 bus, device, function;
    u32 length;
    const u8* data;
    u32 value;
};

// What the generator needs beyond VacpiInputs; the caller evaluated the
// host's methods.
struct VacpiDsdtInputs {
    const VacpiPciView* pci;
    // The highest end below 4 GB of the boot memory map's non-reserved ranges.
    u64 memoryTop;
    const char* hostRootUid;  // null or empty without a host _UID
    u32 hostOscControl;       // with VacpiInputs::hostOscValid
    bool batterySupport;      // the OS section's battery_support, default 1
    bool acpiS4;
    u32 batteryCount;
    u32 acAdapterCount;
    u32 brightnessCount;              // display outputs with a brightness method
    u32 hostBst[4];                   // battery 0's _BST
    const VacpiBatteryInfo* hostBif;  // null when its _BIF failed
    u32 hostPsr;                      // AC adapter 0's _PSR
    u32 tpm20Base, tpm20Length;
    u32 tpm12Base, tpm12Length;
    // PS/2 devices: present on the host, and the OS owns ports 0x60 and 0x64
    // and the IRQ (1 for the keyboard, 12 for the mouse).
    bool keyboard, mouse;
    const char* mouseUid;  // null without a host _UID
    const VacpiLegacyPort* comPorts;
    u32 comCount;
    const VacpiLegacyPort* lptPorts;
    u32 lptCount;
    const VacpiBoardDevice* boardDevices;
    u32 boardCount;
    const VacpiDisplayDevice* displays;
    u32 displayCount;
    const VacpiDisplayDsm* displayDsm;  // null without one
    // The exchange port of the host power-source bridge: the host EC command
    // port, or a free port the hypervisor chose; never 0.
    u16 exchangePort;
    // Installs the exchange-port trap owned by the exchange block; null
    // leaves it to the caller.
    u32 (*registerExchangeTrap)(void* context, u16 port, u32 block);
    void* trapContext;
};

// Root bridge resource template and the offsets patched into it.
constexpr u32 kVacpiRootCrsSize = 182;
constexpr u32 kVacpiCrsBusMin = 8, kVacpiCrsBusMax = 10, kVacpiCrsBusLength = 14;
constexpr u32 kVacpiCrsWin32Min = 92, kVacpiCrsWin32Max = 96, kVacpiCrsWin32Length = 104;
constexpr u32 kVacpiCrsWin64Min = 122, kVacpiCrsWin64Max = 130, kVacpiCrsWin64Length = 146;
constexpr u32 kVacpiCrsEcamMin = 164, kVacpiCrsEcamMax = 168, kVacpiCrsEcamLength = 176;
extern const u8 kVacpiRootCrsTemplate[kVacpiRootCrsSize];

constexpr u32 kVacpiMaxRoots = 16;
constexpr u32 kVacpiMaxDeviceCounter = 0xFFF;

class AmlMethod;
// Method (BCMP, 3): One when the first Arg2 bytes of the buffers Arg0 and
// Arg1 differ or either is shorter, else Zero.
AmlMethod* amlBuildBcmpMethod();
// Method (_DSM, 4) answering the display UUID with the host's answers.
AmlMethod* amlBuildDsmMethod(u32 value, const u8* data, u32 length);

// The generateDsdt hook: reads builder->inputs->dsdt. 0 with the table
// (header fields left to the builder) in a heap block, or error 138 when a
// root index or device name runs out, or no memory.
u32 vacpiGenerateDsdt(VacpiBuilder* builder, u8 maxGsi, u8** table, u32* length);

// The root bridge's _CRS for root bus r covering busCount buses.
void vacpiPciRootWindows(const VacpiInputs* inputs, u8 rootBus, u32 busCount, u8 crs[kVacpiRootCrsSize]);

// The host root _UID text as a signed decimal, saturated at the 32-bit
// limits; 0 without digits.
s32 vacpiParseUid(const char* text);
