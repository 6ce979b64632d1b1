/*
 * Builds a TinyXML tree of the machine in memory, prints it to a string and copies header and text
 * into one shared-memory partition. sysXmlExport validates the partition before building and maps
 * it only once the printed length is known to fit, so each error return comes before the first
 * write. The PCI part is recursive: addPciDevices enumerates the devices for one bus, and its
 * callback addPciFunction calls it again for the bus behind a bridge. Elements are allocated with
 * new and handed over by LinkEndChild; the document on the stack owns them and frees the whole
 * tree on return.
 */
#include "services/sys_xml.h"

#include <tinyxml.h>

#include "config/registry.h"
#include "cpu/cpu_power.h"
#include "firmware/smbios.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/partition.h"
#include "memory/paging.h"
#include "resources/pci_devices.h"

namespace {

// Fits the longest path exactly: "/SHM/4294967295" is 15 characters plus the NUL.
constexpr u32 kPathSize = 16;
constexpr u8 kHighestOsOwner = 253;  // higher owner keys are not OSes
constexpr u32 kBridgeSecondary = 0x19;
constexpr u32 kBridgeSubordinate = 0x1A;

// One bus walk: the device element last added to stays current while the
// records of one device follow each other.
struct BusWalk {
    // Each recursion level has its own walk, so a nested bus does not disturb the current device
    // of the bus above it.
    u32 bus;
    TiXmlElement* busElement;
    s32 device;
    TiXmlElement* deviceElement;
};

TiXmlElement* addElement(TiXmlNode* parent, const char* name, u32 number) {
    auto* element = new TiXmlElement(name);
    parent->LinkEndChild(element);
    element->SetAttribute("number", static_cast<int>(number));
    return element;
}

void addPciDevices(u32 bus, TiXmlNode* parent);

// Returns the element already made for this device number, or null. It keeps a device in one
// element even when its functions are not enumerated one after another.
TiXmlElement* findDevice(TiXmlElement* busElement, u32 device) {
    for (TiXmlElement* e = busElement->FirstChildElement("device"); e != nullptr; e = e->NextSiblingElement("device")) {
        int number = -1;
        if (e->QueryIntAttribute("number", &number) == TIXML_SUCCESS && number == static_cast<int>(device)) return e;
    }
    return nullptr;
}

bool addPciFunction(PciDevice* record, void* context) {
    auto* walk = static_cast<BusWalk*>(context);
    // The enumeration is not limited to one bus, so records of other buses are skipped here; those
    // behind a bridge are picked up by the nested walk.
    if (record->bus != walk->bus) return true;
    if (walk->deviceElement == nullptr || walk->device != record->device) {
        walk->deviceElement = findDevice(walk->busElement, record->device);
        if (walk->deviceElement == nullptr)
            walk->deviceElement = addElement(walk->busElement, "device", record->device);
        walk->device = record->device;
    }
    TiXmlElement* function = addElement(walk->deviceElement, "function", record->function);
    // "0x" and four digits take 6 characters plus the NUL. The buffer can be reused because
    // SetAttribute copies the text.
    char text[8];
    snprintf(text, sizeof text, "0x%04X", record->cfg16(0));
    function->SetAttribute("vendorId", text);
    snprintf(text, sizeof text, "0x%04X", record->cfg16(2));
    function->SetAttribute("deviceId", text);
    if (record->owner <= kHighestOsOwner) {
        const char* name = partitionNameOfCpu(record->owner);
        if (name != nullptr) function->SetAttribute("OS", name);
    }
    // Only the secondary bus is walked here. With secondary 3 and subordinate 5, buses 4 and 5
    // appear only through bridges found on bus 3. Since each nested bus number is higher than its
    // parent's and fits in 8 bits, the recursion must end. A bridge still reading 0 and 0 gets an
    // empty bus element.
    if (record->p2pBridge != 0) {
        const u8 secondary = record->cfg8(kBridgeSecondary);
        const u8 subordinate = record->cfg8(kBridgeSubordinate);
        // A secondary bus not above the bridge's own would walk in a circle.
        if (subordinate < secondary || secondary <= record->bus) {
            function->LinkEndChild(new TiXmlElement("bus"));
        } else {
            addPciDevices(secondary, function);
        }
    }
    return true;
}

void addPciDevices(u32 bus, TiXmlNode* parent) {
    // Device -1 with a null element means no current device, so the first matching record looks
    // one up or creates it.
    BusWalk walk{bus, addElement(parent, "bus", bus), -1, nullptr};
    pciForEachDevice(addPciFunction, &walk);
}

void addSystem(TiXmlElement* root) {
    auto* version = new TiXmlElement("QVR");
    version->SetAttribute("major", static_cast<int>(kXmlVersionMajor));
    version->SetAttribute("minor", static_cast<int>(kXmlVersionMinor));
    version->SetAttribute("subminor", static_cast<int>(kXmlVersionSubminor));
    version->SetAttribute("revision", static_cast<int>(kXmlVersionRevision));
    root->LinkEndChild(version);

    auto* system = new TiXmlElement("SYSTEM");
    system->SetAttribute("log_CPUs", static_cast<int>(partitionCpuCount()));
    const char* manufacturer = smbiosManufacturer();
    const char* product = smbiosProductName();
    if (manufacturer != nullptr) system->SetAttribute("manufacturer", manufacturer);
    if (product != nullptr) system->SetAttribute("product", product);
    root->LinkEndChild(system);

    u32 values[5] = {};
    if (cpuGetFrequencyInfo(&values[0], &values[1], &values[2], &values[3], &values[4])) {
        // The order must match the argument order of cpuGetFrequencyInfo above, as names and
        // values share the index. A value of 0 is left out instead of being reported as 0 MHz.
        static const char* const names[] = {"initial_MHz", "minimum_MHz", "maximum_MHz", "increment_MHz",
                                            "current_MHz"};
        auto* frequency = new TiXmlElement("CPU_frequency");
        for (u32 i = 0; i < 5; ++i) {
            if (values[i] == 0) continue;
            char text[12];
            snprintf(text, sizeof text, "%u", values[i]);
            frequency->SetAttribute(names[i], text);
        }
        root->LinkEndChild(frequency);
    }

    auto* pci = new TiXmlElement("PCI");
    root->LinkEndChild(pci);
    addPciDevices(0, pci);
}

// The second code also covers a partition that lies too high, not just one that is too small.
constexpr u32 kLocNoPartition = 0x0609A001;
constexpr u32 kLocTooSmall = 0x0609A002;
constexpr u32 kLocNoWindow = 0x0609A003;

}  // namespace

u32 sysXmlExport() {
    u32 n = 0;
    // A value that is missing or not a dword counts as not configured, which is no error.
    if (regReadDword("/SYSTEM", "XML_partition_number", &n) != sizeof(u32)) return 0;
    char path[kPathSize];
    snprintf(path, sizeof path, "/SHM/%u", n);
    u64 base = 0;
    u64 size = 0;
    if (regReadQword(path, "base", &base) != sizeof(u64) || regReadQword(path, "size", &size) != sizeof(u64) ||
        base == 0 || size == 0)
        return errSet(kErrXmlExport, kLocNoPartition, n);

    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "ASCII", ""));
    auto* root = new TiXmlElement("qvr_config");
    document.LinkEndChild(root);
    addSystem(root);

    TiXmlPrinter printer;
    document.Accept(&printer);
    const u32 length = static_cast<u32>(printer.Size());
    // Header, text and NUL: a text of 4083 characters needs 12 + 4083 + 1 = 4096 bytes. The sum is
    // 64-bit so that it cannot wrap.
    const u64 needed = sizeof(XmlPartitionHeader) + static_cast<u64>(length) + 1;
    // The second test keeps the range below 4 GB and is written as a subtraction so that a large
    // base cannot overflow. With 4096 bytes needed the highest base accepted is 0xFFFFEFFF.
    if (size < needed || base > 0xFFFFFFFFull - needed) return errSet(kErrXmlExport, kLocTooSmall, n, length);

    // The window is mapped and unmapped with the same APIC id and byte count, so keep both calls
    // in step.
    const u32 cpu = cpuGetApicId();
    const u32 bytes = static_cast<u32>(needed);
    const u32 window = memMapPhys(base, bytes, cpu);
    if (window == 0) return errSet(kErrXmlExport, kLocNoWindow, n);
    const XmlPartitionHeader header{kXmlTag, length, sizeof(XmlPartitionHeader)};
    hwPhysWrite(window, &header, sizeof header);
    hwPhysWrite(window + sizeof header, printer.CStr(), length + 1);
    memUnmap(window, bytes, cpu);
    return 0;
}
