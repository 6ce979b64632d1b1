// The xHCI port assignment: the [/XHCI/n] sections give the root-hub ports
// of the one shared controller, and the ports of external USB 2.0 hubs on
// them, to operating systems. Built on the boot CPU during "Init devices" and
// read without a lock afterwards; every later part asks here who owns a port.
#pragma once

#include "kernel/types.h"

constexpr u32 kErrXhciConfig = 13;   // configuration error
constexpr u32 kErrXhciVendor = 104;  // unsupported controller vendor
constexpr u32 kErrXhciPort = 146;    // port without protocol, address outside the window

constexpr u16 kXhciVendorAmdId = 0x1022;
constexpr u16 kXhciVendorIntelId = 0x8086;
// The emulator's controller, accepted only in development mode.
constexpr u16 kXhciVendorEmulator = 0x1B36;
constexpr u16 kXhciDeviceEmulator = 0x000D;
// The one Intel controller whose EHCI function 0:1D.0 is taken from every OS.
constexpr u16 kXhciDeviceHidesEhci = 0x0F35;

constexpr u32 kXhciSections = 100;    // [/XHCI/0] .. [/XHCI/99]
constexpr u32 kXhciPortLists = 32;    // /PORTS/0 .. /PORTS/31
constexpr u32 kXhciMaskedPorts = 32;  // root ports a mask can name
constexpr u32 kXhciProtocolPorts = 256;
constexpr u32 kXhciHubRecords = 32;
constexpr u32 kXhciHubSections = 16;  // /HUB/0 .. /HUB/15
constexpr u32 kXhciHubPorts = 7;      // ports a configured hub can give
constexpr u32 kXhciHubPrintedPorts = 4;
constexpr u32 kXhciHubPathSize = 40;
constexpr u32 kXhciNoOs = 255;
constexpr u16 kXhciProtocolUsb2Last = 0x02FF;
constexpr u8 kPciAssignSharedByHypervisor = 2;  // the PCI record's assignment kind

// One record per OS that owns root-hub ports (or only hub ports: mask 0), in
// the order of first mention.
struct XhciOsPorts {
    u32 os;
    u32 mask;  // bit i: root port i + 1
    u8 isDefault;
    XhciOsPorts* next;
};

// A configured external hub. The configuration fills the first fields; the
// hub driver adds its own behind them.
struct XhciHub {
    u8 rootPort;  // 0: the record is free
    u8 tier;      // 1 on a root port, 2 on a port of a tier-1 hub
    u8 portCount;
    u8 slotId;  // the hub's device slot once the hub driver enabled it
    u32 owners[kXhciHubPorts];
    XhciHub* children[kXhciHubPorts];
    char path[kXhciHubPathSize];
};

// The configured controller: its PCI address and ids; present false when no
// section names one.
struct XhciConfiguredController {
    bool present;
    u8 bus, device, function;
    u16 vendorId, deviceId;
    char path[16];
};

u32 xhciConfigure();
u32 xhciAddOsPorts(u32 os, u32 mask, bool isDefault);
void xhciEnsureOsRecord(u32 os);
u32 xhciConfigureHubs(u32 n);
XhciHub* xhciAddHub(const char* path);

// Once the controller's port count is known: privileged owners' keys, the
// range warnings, ports without a protocol taken away.
struct XhciAssignmentFacts {
    u32 portCount;
    u8 bus, device, function;
    u64 barBase;
    u32 barSize;
};
void xhciFinishAssignment(const XhciAssignmentFacts& facts);
void xhciNoteRouting();
// Starts the controller (Run/Stop) so that the ports show their devices, then
// logs the port and hub tables. registers: the register block for the seam.
void xhciPrintPortTable(u64 registers, u32 capLength, u32 portCount);

u32 xhciGetPortOwner(u32 portIndex);
bool xhciPortAssignedToOs(u32 portIndex, u32 os);
u32 xhciGetPortProtocol(u32 portIndex, u8* major, u8* minor);
void xhciSetPortProtocol(u32 portIndex, u16 protocol);
void xhciUnassignRootPort(u32 portIndex);

XhciHub* xhciFindHub(u32 rootPort, u32 tier);
XhciHub* xhciHubOnRootPort(u32 rootPort);
XhciHub* xhciFindHubBySlot(u32 slotId);

const XhciOsPorts* xhciOsPortsList();
const XhciConfiguredController& xhciConfiguredController();
bool xhciDevelopmentMode();

// The registry path of an OS's boot CPU, "/_CORE/xx".
void xhciCorePath(u8 bootApic, char* out, u32 size);

// Host tests: nothing configured.
void xhciConfigReset();
