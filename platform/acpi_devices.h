// The ACPI namespace through the ACPI kit: starting and stopping the kit,
// the one walk below \_SB_ that fills the device table (PCI root bridges
// and their memory windows, serial and parallel ports, embedded controller,
// batteries and AC adapters, TPMs, board devices, keyboard and mouse,
// display adapters with their outputs and backlight methods, the PCI host
// bridge _OSC result), the accessors the rest of the system reads, the
// battery and backlight evaluations of the guests' virtual devices, and the
// power-off through sleep state 5.
#pragma once

#include "kernel/types.h"

constexpr u32 kErrAcpiKit = 84;    // a kit call failed (its status as detail)
constexpr u32 kErrAcpiModel = 85;  // bad interrupt model or resource descriptor
constexpr u32 kAcpiMaxPciRoots = 16;
constexpr u32 kAcpiMaxBatteries = 32;
constexpr u32 kAcpiMaxPowerDevices = 32;
constexpr u32 kAcpiMaxBoardDevices = 3;
constexpr u32 kAcpiLevels = 256;
constexpr u32 kAcpiOsNameSize = 128;

constexpr u8 kAcpiPicModel = 0;
constexpr u8 kAcpiApicModel = 1;
constexpr u8 kAcpiSapicModel = 2;

// Compressed EISA ids of the matched port hardware ids.
constexpr u32 kAcpiEisaPnp0500 = 0x0005D041;
constexpr u32 kAcpiEisaPnp0501 = 0x0105D041;
constexpr u32 kAcpiEisaPnp0502 = 0x0205D041;
constexpr u32 kAcpiEisaPnp0400 = 0x0004D041;
constexpr u32 kAcpiEisaPnp0401 = 0x0104D041;

// PortDeviceRecord IRQ flags (layout 1, the IRQ descriptor's).
constexpr u8 kAcpiIrqEdge = 1u << 0;
constexpr u8 kAcpiIrqActiveLow = 1u << 3;
constexpr u8 kAcpiIrqShareable = 1u << 4;
constexpr u8 kAcpiIrqLayoutIrq = 1;       // the flags above
constexpr u8 kAcpiIrqLayoutExtended = 2;  // bit 1 edge, bit 2 active low

struct AcpiPciWindow {
    u64 minimum;
    u64 maximum;
    u64 length;
};
static_assert(sizeof(AcpiPciWindow) == 24, "a root window is 24 bytes");

struct PciRootRecord {
    void* handle;
    u8 bus;
    u32 windowCount;
    AcpiPciWindow* windows;
};

struct PortDeviceRecord {
    char* name;  // heap copy of _UID, or null
    u32 zero;
    u8 irq;
    u16 ioBase;
    u16 ioLength;
    u32 eisaId;
    u8 irqFlags;
    u8 flagLayout;
    u8 valid;
};
static_assert(sizeof(PortDeviceRecord) == 24, "a port record is 24 bytes");
static_assert(offsetof(PortDeviceRecord, irq) == 8 && offsetof(PortDeviceRecord, ioBase) == 10 &&
                  offsetof(PortDeviceRecord, eisaId) == 16 && offsetof(PortDeviceRecord, valid) == 22,
              "port record fields where the I/O APIC set-up reads them");

struct AcpiIoRange {
    u8 decode;
    u8 alignment;
    u8 length;
    u8 reserved;
    u16 minimum;
    u16 maximum;
};
static_assert(sizeof(AcpiIoRange) == 8, "a board I/O range is 8 bytes");

struct BoardDeviceRecord {
    char id[8];
    u32 ioRangeCount;
    AcpiIoRange* ioRanges;
    u8 triggering;
    u8 polarity;
    u8 shareable;
    u8 wake;
    u8 irqPresent;
    u8 irq;
};

struct DisplayOutputRecord {
    u32 address;
    u32 currentLevel;
    u32 levelCount;
    u32* levels;
    u32 backlightSlot;  // 1-based index into the backlight table
};

struct DisplayDeviceRecord {
    u8 bus, device, function;
    u32 dodCount;
    u32* dodIds;
    u8 outputCount;
    DisplayOutputRecord* outputs;
};

struct AcpiTpmResource {
    u8 writeProtect;
    u32 base;
    u32 length;
};

struct AcpiDisplayDsm {
    u8 bus;
    u8 device;
    u32 bufferLength;
    u8* buffer;
    u64 value;
};

struct AcpiEcRecord {
    void* handle;
    u16 dataPort;
    u16 commandPort;
};

struct AcpiBatteryInfo {
    u32 value[9];  // _BIF elements 0-8
    char* model;
    char* serial;
    char* type;
    char* oem;
};

// ---- The kit ------------------------------------------------------------------------------

u32 acpiStartAcpica();
void acpiStopAcpica();
bool acpiAcpicaStarted();
// Powers off through S5; returns only when that did not happen.
u32 acpiShutdown();
u32 acpiSetPicMode(u32 model);

// ---- The walk -----------------------------------------------------------------------------

u32 acpiEnumerateDevices();
u32 acpiScanDevice(void* handle, u32 level);
void acpiPnpResourcesPrint();

// ---- Accessors ----------------------------------------------------------------------------

u32 acpiGetComPorts(const PortDeviceRecord** ports);
u32 acpiGetLptPorts(const PortDeviceRecord** ports);
u32 acpiGetBoardDevices(const BoardDeviceRecord** devices);
u32 acpiFindPciRootByBus(u8 bus, const AcpiPciWindow** windows);
u32 acpiPciRootCount();
bool acpiPciRootBusAt(u32 n, u8* bus);
void* acpiPciRootHandleAt(u32 n);
// Root buses in walk order into buses; the number written (PCI routing).
u32 acpiPciRootBuses(u8* buses, u32 room);
const AcpiTpmResource* acpiGetTpm12Resource();
const AcpiTpmResource* acpiGetTpm20Resource();
const char* acpiGetPciRootUid();
const char* acpiMouseHid();
const char* acpiKeyboardHid();
bool acpiKeyboardPresent();
bool acpiMousePresent(const char** uid);
bool acpiSmbusDevicePresent();
void acpiGetCgbcPorts(u16* hisb, u16* hicb);
bool acpiHasPciOscControl();
u32 acpiPciOscControl();
const DisplayDeviceRecord* acpiFindDisplayDevice(u8 bus, u8 device, u8 function);
u32 acpiBacklightCount();
const AcpiDisplayDsm* acpiGetDisplayInfo();
u32 acpiBatteryDeviceCount();
u32 acpiPowerDeviceCount();
u32 acpiPnpMotherboardCount();
const AcpiEcRecord* acpiGetEc();  // null without an embedded controller
u32 acpiStubZero();

// ---- Evaluations for the guests' virtual devices -----------------------------------------

u32 acpiEvalPsr(u32 index, u32* value);
u32 acpiEvalBst(u32 index, u32 values[4]);
u32 acpiEvalBif(u32 index, AcpiBatteryInfo* info);
void acpiFreeBatteryInfo(AcpiBatteryInfo* info);
u32 acpiSetBacklightLevel(u32 slot, u32 level);

// Host tests: stop the kit and forget the table and the services.
void acpiDevicesReset();
