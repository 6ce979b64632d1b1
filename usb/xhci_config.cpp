// The [/XHCI/n] sections. Every conflict fails with its message and error 13
// (error 104 for a controller of another maker), and the caller ends the
// start-up step; only the owner of a privileged OS without the virtual MMU
// stops the system, since it cannot be shown its ports at all.
#include "usb/xhci_config.h"

#include "config/registry.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "resources/pci_devices.h"

namespace {

// Turns the registry's controller sections into module-wide tables: a heap list of port masks per
// OS, a fixed pool of hub records and one controller record. xhciConfigure checks the controller
// first, then adds the explicit port lists, compares them, gives the rest to the default OS and
// sets up the hubs last. Protocols arrive through xhciSetPortProtocol and must be in place before
// xhciFinishAssignment, which takes away ports without one. The lookups at the end read the same
// tables. Configuration and hub records count root ports from 1, while the mask and protocol
// functions take an index from 0.
constexpr u32 kLocKeyMissing = 0x0D01A001;
constexpr u32 kLocNoController = 0x0D01A002;
constexpr u32 kLocNotXhci = 0x0D01A003;
constexpr u32 kLocVendor = 0x0D01A004;
constexpr u32 kLocTwice = 0x0D01A005;
constexpr u32 kLocPortByte = 0x0D01A006;
constexpr u32 kLocOverlap = 0x0D01A007;
constexpr u32 kLocOsMissing = 0x0D01A008;
constexpr u32 kLocNoGpos = 0x0D01A009;
constexpr u32 kLocVirtualMmu = 0x0D01A00A;
constexpr u32 kLocMemory = 0x0D01A00B;
constexpr u32 kLocProtocol = 0x0D01A00C;

constexpr const char* kHint = "Please check configuration file.\n";
constexpr u32 kPathSize = 64;
constexpr u32 kChildPathSize = 128;   // a section path with a sub-section behind it
constexpr u32 kPortBytes = 64;        // a port list longer than this is cut
constexpr u32 kClassXhci = 0x0C0330;  // base class, sub-class, interface
constexpr u32 kClassMask = 0xFFFFFF;
constexpr u32 kConfigAddressEnable = 0x80000000u;
constexpr u32 kBarFlagsMask = 0xF;
constexpr u32 kRunWaitMs = 200;
// Operational and port registers read for the table.
constexpr u32 kHciVersionShift = 16;  // HCIVERSION: the upper word of the first dword
constexpr u32 kUsbCmd = 0x00;
constexpr u32 kUsbCmdRun = 1u << 0;
constexpr u32 kPortRegisters = 0x400;
constexpr u32 kPortStride = 0x10;
constexpr u32 kPortscCcs = 1u << 0;
constexpr u8 kEhciBus = 0, kEhciDevice = 0x1D, kEhciFunction = 0;

// The nodes belong to this list until xhciConfigReset frees them. xhciOsPortsList hands out the
// head itself, so its readers see later mask changes.
XhciOsPorts* gList = nullptr;
// Index 0 is root port 1. The high byte is the major version, the low byte the minor one, and 0
// means that the port has no protocol.
u16 gProtocol[kXhciProtocolPorts];
// The pool never moves, so child pointers between records and pointers given to callers keep their
// place until xhciConfigReset clears the records.
XhciHub gHubs[kXhciHubRecords];
XhciConfiguredController gController{};

// Prints the hint behind the caller's own message and passes on errSet's result, so a failed check
// can log, record and return in one statement.
u32 fail(u32 code, u32 location) {
    logPrint(0, "%s", kHint);
    return errSet(code, location);
}

u32 missingKey(const char* key, const char* section, u32 location) {
    logPrint(0, "\"%s\" key missing in section [%s]\n", key, section);
    return fail(kErrXhciConfig, location);
}

bool anyVirtualized() {
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs)
        if (os->virtualized != 0 && os->osNumber < kPartitionSections) return true;
    return false;
}

XhciOsPorts* findRecord(u32 os) {
    for (XhciOsPorts* r = gList; r != nullptr; r = r->next)
        if (r->os == os) return r;
    return nullptr;
}

// calloc leaves mask, default flag and link at zero. The walk holds the address of a link, not a
// node, so an empty list needs no case of its own. On null the list is unchanged.
XhciOsPorts* appendRecord(u32 os) {
    auto* r = static_cast<XhciOsPorts*>(calloc(1, sizeof(XhciOsPorts)));
    if (r == nullptr) return nullptr;
    r->os = os;
    XhciOsPorts** at = &gList;
    while (*at != nullptr) at = &(*at)->next;
    *at = r;
    return r;
}

// The mask of a port list: 0 and its error when a byte lies outside 1..32.
u32 readPortMask(const char* path, u32* mask) {
    u8 bytes[kPortBytes];
    const u32 size = regGetValueSize(path, "port");
    // A value of size 0 is not read at all; n = 0 then counts as bad input, so a port key must
    // name at least one port.
    const u32 n = size == 0 ? 0 : regReadBinary(path, "port", bytes, sizeof(bytes));
    *mask = 0;
    bool bad = n == 0;
    // Bytes 1 and 3 set bits 0 and 2, which gives mask 5; a repeated byte sets its bit again. The
    // loop ends at the first bad byte and leaves earlier bits in *mask, so the mask counts only
    // when the result is 0.
    for (u32 i = 0; i < n && !bad; ++i) {
        if (bytes[i] < 1 || bytes[i] > kXhciMaskedPorts) bad = true;
        else *mask |= 1u << (bytes[i] - 1);
    }
    if (!bad) return 0;
    logPrint(0, "\"%s\" only values between 1-%d allowed in bytelist [%s]\n", "port", kXhciMaskedPorts, path);
    return fail(kErrXhciConfig, kLocPortByte);
}

// Root-port lists of different OSes must not share a port, with or without
// a `default` OS.
u32 checkOverlaps() {
    // Collects the ports of the records passed so far. With masks 3 and 6 the second record meets
    // seen = 3, the common bit is 2 (root port 2), and the OS of the second record is the one
    // reported.
    u32 seen = 0;
    for (const XhciOsPorts* r = gList; r != nullptr; r = r->next) {
        if ((r->mask & seen) != 0) {
            logPrint(0, "conflicting xHCI port assignment detected for OS %u\n", r->os);
            return fail(kErrXhciConfig, kLocOverlap);
        }
        seen |= r->mask;
    }
    return 0;
}

bool supportedVendor(const PciDevice* record, const char* path) {
    const u16 vendor = record->vendorId();
    if (vendor == kXhciVendorAmdId || vendor == kXhciVendorIntelId) return true;
    if (vendor == kXhciVendorEmulator && record->deviceId() == kXhciDeviceEmulator && xhciDevelopmentMode()) {
        logPrint(5, "[%s] development mode: accepting xHCI controller %04X:%04X at %d/%d/%d\n", path, vendor,
                 record->deviceId(), record->bus, record->device, record->function);
        return true;
    }
    return false;
}

// The controller of section n: 0 with *found false when the section names
// none, else its checks.
u32 readController(u32 n, const char* path, bool* found) {
    *found = false;
    u32 bus = 0, device = 0, function = 0;
    const bool hasBus = regReadDword(path, "bus", &bus) != 0;
    const bool hasDevice = regReadDword(path, "device", &device) != 0;
    const bool hasFunction = regReadDword(path, "function", &function) != 0;
    // A section without any of the three address keys is skipped, so section numbers may have
    // gaps. With one or two of them it is an error, reported for the first key missing.
    if (!hasBus && !hasDevice && !hasFunction) return 0;
    if (!hasBus) return missingKey("bus", path, kLocKeyMissing);
    if (!hasDevice) return missingKey("device", path, kLocKeyMissing);
    if (!hasFunction) return missingKey("function", path, kLocKeyMissing);
    PciDevice* record = pciFindDevice(bus, device, function);
    if (record == nullptr) {
        logPrint(0, "[%s] controller does not exist\n", path);
        return fail(kErrXhciConfig, kLocNoController);
    }
    if (!supportedVendor(record, path)) {
        logPrint(0, "[%s] device not supported %d/%d/%d\n", path, bus, device, function);
        logPrint(0, "Please contact your technical support representative.\n");
        return errSet(kErrXhciVendor, kLocVendor, record->vendorId(), record->deviceId());
    }
    // The shift drops the revision byte: a dword of 0x0C033002 becomes 0x0C0330, which matches. It
    // binds tighter than the mask, so no inner brackets are needed.
    if ((record->cfg32(8) >> 8 & kClassMask) != kClassXhci) {
        logPrint(0, "[%s] invalid device %d/%d/%d\n", path, bus, device, function);
        return fail(kErrXhciConfig, kLocNotXhci);
    }
    // Only one controller can be shared. A second section that passes the checks above ends here,
    // even if it names the same device again.
    if (gController.present) {
        logPrint(0, "multiple occurrence of xHCI configuration [%s]\n", path);
        return fail(kErrXhciConfig, kLocTwice);
    }
    // Changed only after every check has passed, so a refused controller keeps its assignment
    // kind.
    record->sharedController = kPciAssignSharedByHypervisor;
    gController = XhciConfiguredController{
        true, record->bus, record->device, record->function, record->vendorId(), record->deviceId(), {}};
    snprintf(gController.path, sizeof(gController.path), "/XHCI/%u", n);
    *found = true;
    return 0;
}

u32 readPortLists(const char* base) {
    char path[kChildPathSize];
    for (u32 j = 0; j < kXhciPortLists; ++j) {
        snprintf(path, sizeof(path), "%s/PORTS/%u", base, j);
        u32 os = 0;
        const bool hasOs = regReadDword(path, "OS", &os) != 0;
        const bool hasPort = regExists(path, "port");
        // An unused list number is passed over and the search goes on, so the lists need not be
        // numbered without gaps.
        if (!hasOs && !hasPort) continue;
        if (!hasOs) return missingKey("OS", path, kLocKeyMissing);
        if (!hasPort) return missingKey("port", path, kLocKeyMissing);
        u32 mask = 0;
        if (u32 error = readPortMask(path, &mask); error != 0) return error;
        if (u32 error = xhciAddOsPorts(os, mask, false); error != 0) return error;
    }
    return 0;
}

u32 applyDefault(const char* base) {
    u32 os = 0;
    if (regReadDword(base, "default", &os) == 0) return 0;
    // The default OS gets the complement of what the lists took: with ports 1 to 4 taken,
    // 0x0000000F turns into 0xFFFFFFF0. This cannot overlap another OS, so checkOverlaps need not
    // run again. The mask also has bits for ports the controller may not have.
    u32 taken = 0;
    for (const XhciOsPorts* r = gList; r != nullptr; r = r->next) taken |= r->mask;
    return xhciAddOsPorts(os, ~taken, true);
}

void writePrivilegedKeys(const PartitionOs* os, const XhciAssignmentFacts& f) {
    // The key keeps the real function number only if function 0 of the same device exists and
    // belongs to this OS's boot CPU or is marked split. Otherwise the address is written with
    // function 0.
    u32 function = f.function;
    if (function != 0) {
        const PciDevice* first = pciFindDevice(f.bus, f.device, 0);
        if (first == nullptr || (first->owner != os->bootCpu && first->owner != kPciOwnerSplit)) function = 0;
    }
    // Laid out like a PCI configuration address: bus 0, device 0x14, function 0 gives 0x80000000 +
    // 0xA000 = 0x8000A000.
    const u32 address = kConfigAddressEnable | static_cast<u32>(f.bus) << 16 | static_cast<u32>(f.device) << 11 |
                        function << 8;
    char core[kPathSize];
    xhciCorePath(os->bootCpu, core, sizeof(core));
    regWriteDword(core, "_vxhci_addr", address);
    // The low four bits of a memory BAR are type flags, not address bits, and are cleared here.
    regWriteDword(core, "_vxhci_bar", static_cast<u32>(f.barBase) & ~kBarFlagsMask);
    regWriteDword(core, "_vxhci_size", f.barSize & ~kBarFlagsMask);
    regWriteDword(core, "_vxhci_int", 0);
}

// With children set, a port that carries a second-tier hub shows that hub's path instead of an
// owner. A port without an owner prints as 255, the value of kXhciNoOs.
void printHubPorts(const XhciHub* hub, bool children) {
    logPrintNoScreen(" port | OS\n");
    logPrintNoScreen("------+----\n");
    for (u32 p = 0; p < kXhciHubPrintedPorts; ++p) {
        if (children && hub->children[p] != nullptr) logPrintNoScreen("   %u  | [%s]\n", p + 1, hub->children[p]->path);
        else logPrintNoScreen("   %u  | %u \n", p + 1, hub->owners[p]);
    }
}

}  // namespace

// A missing key counts as off. The registry is asked on each call, so nothing is cached here.
bool xhciDevelopmentMode() {
    u32 value = 0;
    return regReadDword("/SYSTEM", "development_mode", &value) != 0 && value != 0;
}

void xhciCorePath(u8 bootApic, char* out, u32 size) { snprintf(out, size, "/_CORE/%02X", bootApic); }

// The order of steps matters. Lists are compared before the default OS fills the gaps, and hubs
// follow the default because they take their root port away from whichever OS holds it; done
// earlier, applyDefault would find that port free and give it out again. The first error ends the
// run, and what was recorded until then stays.
u32 xhciConfigure() {
    char path[kPathSize];
    for (u32 n = 0; n < kXhciSections; ++n) {
        snprintf(path, sizeof(path), "/XHCI/%u", n);
        bool found = false;
        if (u32 error = readController(n, path, &found); error != 0) return error;
        if (!found) continue;
        if (gController.vendorId == kXhciVendorIntelId && gController.deviceId == kXhciDeviceHidesEhci)
            if (PciDevice* ehci = pciFindDevice(kEhciBus, kEhciDevice, kEhciFunction)) ehci->owner = kPciOwnerNone;
        if (u32 error = readPortLists(path); error != 0) return error;
        if (u32 error = checkOverlaps(); error != 0) return error;
        if (u32 error = applyDefault(path); error != 0) return error;
        if (u32 error = xhciConfigureHubs(n); error != 0) return error;
    }
    return 0;
}

// Adds ports to the record of an OS, creating it on first use. The OS must be known and numbered
// below kPartitionSections, and at least one virtualized OS must exist. Nothing is changed when a
// check fails.
u32 xhciAddOsPorts(u32 os, u32 mask, bool isDefault) {
    if (partitionFindById(os) == nullptr || os >= kPartitionSections) {
        logPrint(0, "xHCI assignment OS %u not found\n", os);
        return fail(kErrXhciConfig, kLocOsMissing);
    }
    if (!anyVirtualized()) {
        logPrint(0, "\"%s\" assignment requires GPOS assignments\n", "bus");
        return fail(kErrXhciConfig, kLocNoGpos);
    }
    XhciOsPorts* r = findRecord(os);
    if (r == nullptr) {
        r = appendRecord(os);
        if (r == nullptr) return errSet(kErrNotEnoughMemory, kLocMemory, sizeof(XhciOsPorts));
    } else if (r->mask != 0 && mask != 0) {
        // This is a warning only: the two masks are merged below. Masks 1 and 4 for the same OS
        // end as 5.
        logPrint(3, "duplicate configuration of xHCI ports for Os %u\n", os);
        logPrint(3, "%s", kHint);
    }
    r->mask |= mask;
    // The flag is set but never cleared here, so an OS that has both a list and the default role
    // keeps it. xhciFinishAssignment then leaves out its range warnings.
    if (isDefault) r->isDefault = 1;
    return 0;
}

// Gives an OS that owns only hub ports a record with mask 0. xhciFinishAssignment walks these
// records, so such an OS gets the same virtual_MMU check and registry keys as an owner of root
// ports.
void xhciEnsureOsRecord(u32 os) {
    if (findRecord(os) == nullptr) appendRecord(os);
}

u32 xhciConfigureHubs(u32 n) {
    char path[kPathSize];
    for (u32 h = 0; h < kXhciHubSections; ++h) {
        snprintf(path, sizeof(path), "/XHCI/%u/HUB/%u", n, h);
        XhciHub* hub = xhciAddHub(path);
        if (hub == nullptr) continue;
        hub->tier = 1;
        // A root port that carries a shared hub belongs to no single OS, so it leaves every mask.
        // Ports above 32 have no mask bit to clear.
        if (hub->rootPort <= kXhciMaskedPorts) xhciUnassignRootPort(hub->rootPort - 1u);
        for (u32 g = 0; g < kXhciHubSections; ++g) {
            char childPath[kChildPathSize];
            snprintf(childPath, sizeof(childPath), "%s/HUB/%u", path, g);
            XhciHub* child = xhciAddHub(childPath);
            if (child == nullptr) continue;
            // A child's parent_port names a port of its hub; its root port is the hub's.
            const u32 p = child->rootPort;
            child->tier = 2;
            child->rootPort = hub->rootPort;
            // Parent port 3 links the child at index 2. The port itself loses its owner, since
            // ownership is now decided on the child's own ports.
            if (p >= 1 && p <= kXhciHubPorts) {
                hub->children[p - 1] = child;
                hub->owners[p - 1] = kXhciNoOs;
            }
        }
    }
    return 0;
}

// Reads one hub section into the first free record. Null means an absent section, a port number
// out of range or a full pool, and xhciConfigureHubs skips all three alike.
XhciHub* xhciAddHub(const char* path) {
    u32 parentPort = 0;
    if (regReadDword(path, "parent_port", &parentPort) == 0) return nullptr;
    // A port number no root hub or hub has leaves the record unusable.
    if (parentPort == 0 || parentPort > kXhciProtocolPorts) return nullptr;
    u32 owners[kXhciHubPorts];
    u32 fallback = kXhciNoOs;
    if (regReadDword(path, "default", &fallback) != 0) xhciEnsureOsRecord(fallback);
    // All ports start with the default owner, or with kXhciNoOs if there is none; the lists below
    // then overwrite single ports.
    for (u32& owner : owners) owner = fallback;
    char list[kChildPathSize];
    for (u32 k = 0; k < kXhciHubPorts; ++k) {
        snprintf(list, sizeof(list), "%s/PORTS/%u", path, k);
        u32 os = 0;
        if (regReadDword(list, "OS", &os) == 0) continue;
        u8 bytes[kPortBytes];
        const u32 n = regReadBinary(list, "port", bytes, sizeof(bytes));
        // Unlike root-port lists, a byte outside 1 to 7 is skipped without an error. If two lists
        // name the same port, the later one wins.
        for (u32 i = 0; i < n; ++i) {
            if (bytes[i] < 1 || bytes[i] > kXhciHubPorts) continue;
            owners[bytes[i] - 1] = os;
            xhciEnsureOsRecord(os);
        }
    }
    for (XhciHub& hub : gHubs) {
        // A nonzero root port marks a record in use. The record is cleared before it is filled, so
        // slot id and child pointers start at zero.
        if (hub.rootPort != 0) continue;
        hub = XhciHub{};
        hub.rootPort = static_cast<u8>(parentPort);
        hub.portCount = kXhciHubPorts;
        for (u32 k = 0; k < kXhciHubPorts; ++k) hub.owners[k] = owners[k];
        snprintf(hub.path, sizeof(hub.path), "%s", path);
        return &hub;
    }
    return nullptr;
}

// Needs the controller's real port count and the protocol table filled beforehand: a port whose
// protocol is still unset loses its owner here.
void xhciFinishAssignment(const XhciAssignmentFacts& facts) {
    for (XhciOsPorts* r = gList; r != nullptr; r = r->next) {
        const PartitionOs* os = partitionFindById(r->os);
        // Only an OS that is not virtualized gets the keys. A record can also name an OS that does
        // not exist, since xhciEnsureOsRecord does not check it; such a record is passed over.
        if (os != nullptr && os->virtualized == 0) {
            char section[kPathSize];
            snprintf(section, sizeof(section), "/OS/%u", r->os);
            u32 virtualMmu = 0;
            if (regReadDword(section, "virtual_MMU", &virtualMmu) == 0 || virtualMmu != 1) {
                logPrint(0, "xHCI ports assigned to OS %u but \"%s\" not set \n", r->os, "virtual_MMU");
                logPrint(0, "%s", kHint);
                errSet(kErrXhciConfig, kLocVirtualMmu, r->os);
                sysStopCpu();
            }
            writePrivilegedKeys(os, facts);
        }
        // With 4 ports and mask 0x21 the shift leaves 2, so port 6 is reported. The count is
        // compared with 32 first because shifting a 32-bit value by 32 is undefined. A default OS
        // is left out, as its complement mask normally reaches past the last port.
        if (r->isDefault == 0 && facts.portCount < kXhciMaskedPorts && (r->mask >> facts.portCount) != 0) {
            for (u32 port = facts.portCount + 1; port <= kXhciMaskedPorts - 1; ++port)
                if ((r->mask & 1u << (port - 1)) != 0)
                    logPrint(3, "assigned xHCI port %d to OS %u out of range.\n", port, r->os);
            logPrint(3, "xHCI valid port range is %d to %d \n", 1, facts.portCount);
            logPrint(3, "%s", kHint);
        }
        // Passing null for both versions makes the lookup a plain test: a nonzero result means no
        // protocol, and the port is removed from this owner.
        for (u32 i = 0; i < facts.portCount && i < kXhciMaskedPorts; ++i)
            if (xhciGetPortProtocol(i, nullptr, nullptr) != 0) r->mask &= ~(1u << i);
    }
}

void xhciNoteRouting() {
    u32 routing = 0;
    // An absent key is created with value 0, so later readers find it. A nonzero value is only
    // logged and left as it is.
    if (regReadDword("/SYSTEM", "XHCI_routing", &routing) == 0) {
        regWriteDword("/SYSTEM", "XHCI_routing", 0);
        return;
    }
    if (routing != 0)
        logPrint(3, "\"[%s]\" \"%s\" is configured XHCI virtualization is enabled \n", "/SYSTEM", "XHCI_routing");
}

void xhciPrintPortTable(u64 registers, u32 capLength, u32 portCount) {
    const u64 op = registers + capLength;
    // The write replaces the whole command register, so every bit except Run/Stop becomes 0. The
    // wait gives attached devices time to show up in the connect bits read below.
    hwPhysWrite32(op + kUsbCmd, kUsbCmdRun);
    delayMs(kRunWaitMs);
    logPrintNoScreen("[/XHCI/0]\n");
    if (xhciDevelopmentMode()) {
        // Read with CAPLENGTH as one dword: not every controller answers a word read at offset 2.
        const u16 version = static_cast<u16>(hwPhysRead32(registers) >> kHciVersionShift);
        logPrintNoScreen("HCI Version %x.%02x\n", version >> 8, version & 0xFF);
    }
    logPrintNoScreen("  port (protocol)| connected | OS\n");
    logPrintNoScreen("-----------------+-----------+----\n");
    bool anyHub = false;
    for (u32 port = 1; port <= portCount && port <= kXhciProtocolPorts; ++port) {
        u8 major = 0, minor = 0;
        if (xhciGetPortProtocol(port - 1, &major, &minor) != 0) continue;
        // Port register sets start at 0x400 and are 16 bytes apart: port 3 is read at operational
        // base + 0x420.
        const u32 portsc = hwPhysRead32(op + kPortRegisters + kPortStride * (port - 1));
        const char* connected = (portsc & kPortscCcs) != 0 ? "y" : "n";
        const u32 owner = xhciGetPortOwner(port - 1);
        const XhciHub* hub = xhciFindHub(port, 1);
        // An owning OS is shown before a hub, so the hub's path appears only on a root port that
        // no OS owns.
        if (owner != kXhciNoOs) {
            logPrintNoScreen("   %02u  (%d.%02X)    |     %s     |  %u\n", port, major, minor, connected, owner);
        } else if (hub != nullptr) {
            logPrintNoScreen("   %02u  (%d.%02X)    |     %s     |  [%s]\n", port, major, minor, connected, hub->path);
            anyHub = true;
        } else {
            logPrintNoScreen("   %02u  (%d.%02X)    |     %s     |  -\n", port, major, minor, connected);
        }
        // Joins the version into one number: 2.0 gives 0x0200 and may carry a shared hub, 3.0
        // gives 0x0300, lies above 0x02FF and stops the CPU.
        if (hub != nullptr && (static_cast<u32>(major) << 8 | minor) > kXhciProtocolUsb2Last) {
            logPrint(0, "xHCI: sharing a USB 3.0 hub is not supported yet.\n");
            logPrint(0, "      root hub port %u is only for USB 3.0 devices.\n", port);
            sysStopCpu();
        }
    }
    if (!anyHub) return;
    for (const XhciHub& hub : gHubs) {
        // Only first-tier hubs are listed here. Second-tier records stand in the same pool and are
        // printed under their parent through its child pointers.
        if (hub.rootPort == 0 || hub.tier != 1) continue;
        logPrintNoScreen("[%s] Speed 2.0 (parent port %u)\n", hub.path, hub.rootPort);
        printHubPorts(&hub, true);
        for (u32 p = 0; p < kXhciHubPrintedPorts; ++p) {
            const XhciHub* child = hub.children[p];
            if (child == nullptr) continue;
            logPrintNoScreen("[%s] Speed 2.0 (parent port %u)\n", child->path, p + 1);
            printHubPorts(child, false);
        }
    }
}

u32 xhciGetPortOwner(u32 portIndex) {
    // Also guards the shift below, which is undefined for 32 or more.
    if (portIndex >= kXhciMaskedPorts) return kXhciNoOs;
    for (const XhciOsPorts* r = gList; r != nullptr; r = r->next)
        if ((r->mask & 1u << portIndex) != 0) return r->os;
    return kXhciNoOs;
}

bool xhciPortAssignedToOs(u32 portIndex, u32 os) {
    if (portIndex >= kXhciMaskedPorts) return false;
    const XhciOsPorts* r = findRecord(os);
    return r != nullptr && (r->mask & 1u << portIndex) != 0;
}

// A stored 0x0310 gives major 3 and minor 0x10. Either pointer may be null. An index past the
// table is treated like a port without a protocol, and both record an error.
u32 xhciGetPortProtocol(u32 portIndex, u8* major, u8* minor) {
    const u16 protocol = portIndex < kXhciProtocolPorts ? gProtocol[portIndex] : 0;
    if (protocol == 0) return errSet(kErrXhciPort, kLocProtocol, portIndex);
    if (major != nullptr) *major = static_cast<u8>(protocol >> 8);
    if (minor != nullptr) *minor = static_cast<u8>(protocol);
    return 0;
}

void xhciSetPortProtocol(u32 portIndex, u16 protocol) {
    if (portIndex < kXhciProtocolPorts) gProtocol[portIndex] = protocol;
}

// Clears the bit in all records without asking who owns it. A record whose mask falls to 0 stays
// in the list.
void xhciUnassignRootPort(u32 portIndex) {
    if (portIndex >= kXhciMaskedPorts) return;
    for (XhciOsPorts* r = gList; r != nullptr; r = r->next) r->mask &= ~(1u << portIndex);
}

// The tier is needed because a second-tier hub carries the same root port number as the hub it
// hangs on.
XhciHub* xhciFindHub(u32 rootPort, u32 tier) {
    for (XhciHub& hub : gHubs)
        if (hub.rootPort != 0 && hub.rootPort == rootPort && hub.tier == tier) return &hub;
    return nullptr;
}

XhciHub* xhciHubOnRootPort(u32 rootPort) { return xhciFindHub(rootPort, 1); }

XhciHub* xhciFindHubBySlot(u32 slotId) {
    // Slot 0 is what a record holds before its hub is enabled, so searching for it would match any
    // hub not yet started.
    if (slotId == 0) return nullptr;
    for (XhciHub& hub : gHubs)
        if (hub.rootPort != 0 && hub.slotId == slotId) return &hub;
    return nullptr;
}

const XhciOsPorts* xhciOsPortsList() { return gList; }
const XhciConfiguredController& xhciConfiguredController() { return gController; }

// Without this, a second run of xhciConfigure would fail on the controller that is still marked
// present.
void xhciConfigReset() {
    while (gList != nullptr) {
        // The link must be read before the node is freed.
        XhciOsPorts* next = gList->next;
        free(gList);
        gList = next;
    }
    memset(gProtocol, 0, sizeof(gProtocol));
    for (XhciHub& hub : gHubs) hub = XhciHub{};
    gController = XhciConfiguredController{};
}
