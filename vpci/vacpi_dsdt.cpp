/*
 * Turns the guest's PCI topology and the facts gathered from the host into the guest's DSDT, as an
 * AML object tree that is then encoded to bytes. vacpiGenerateDsdt drives it: it scans the buses
 * behind each root into one flat list, builds the tree from that list and encodes it. The scan
 * comes first because routing packages, bridge nesting and bus ranges are read from it. One
 * Generator carries the device counter and the failure flag through the building steps. A failed
 * allocation of a node mostly travels as a null child, and the tree's validity is checked once,
 * before encoding.
 */
#include "vpci/vacpi_dsdt.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "vpci/aml.h"

// One location per failing exit, passed to errSet beside the error code, so that an error tells
// which step gave up.
constexpr u32 kLocInvalidTree = 0x0913A001;
constexpr u32 kLocTooLong = 0x0913A002;
constexpr u32 kLocBytes = 0x0913A003;
constexpr u32 kLocNoPci = 0x0913A004;
constexpr u32 kLocScan = 0x0913A005;
constexpr u32 kLocGenerate = 0x0913A006;

// Bus numbers, the I/O decode at 0xCF8, I/O below and above it, the legacy
// VGA memory, then the 32-bit, 64-bit and ECAM windows patched per root.
// clang-format off
const u8 kVacpiRootCrsTemplate[kVacpiRootCrsSize] = {
    // Word Address Space, bus numbers
    0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // I/O 0xCF8, length 8
    0x47, 0x01, 0xF8, 0x0C, 0xF8, 0x0C, 0x01, 0x08,
    // Word Address Space, I/O 0x0000-0x0CF7
    0x88, 0x0D, 0x00, 0x01, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x00, 0xF7, 0x0C, 0x00, 0x00, 0xF8, 0x0C,
    // Word Address Space, I/O 0x0D00-0xFFFF
    0x88, 0x0D, 0x00, 0x01, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x0D, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF3,
    // DWord Address Space, memory 0xA0000-0xBFFFF
    0x87, 0x17, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0xFF, 0xFF,
    0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
    // DWord Address Space, the 32-bit window
    0x87, 0x17, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // QWord Address Space, the 64-bit window (none: minimum and maximum all ones)
    0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // DWord Address Space, the ECAM window
    0x87, 0x17, 0x00, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // End tag
    0x79, 0x00,
};
// clang-format on

namespace {

// Pin value of a function whose Interrupt Pin register names none of INTA to INTD; routingPackage
// leaves such functions out.
constexpr u8 kNoPin = 0xFF;
// A read of the vendor and device id dword that gives all ones means that no function answers at
// that address.
constexpr u32 kNoFunction = 0xFFFFFFFF;
// Compressed EISA ids, written as the little-endian dword of their four bytes: PNP0A08 is 41 D0 0A
// 08 in memory, so the constant reads 0x080AD041.
constexpr u32 kEisaPciExpressRoot = 0x080AD041;  // PNP0A08
constexpr u32 kEisaPciRoot = 0x030AD041;         // PNP0A03
constexpr u32 kEisaBattery = 0x0A0CD041;         // PNP0C0A
constexpr u32 kEisaTpm12 = 0x310CD041;           // PNP0C31
constexpr u32 kEisaKeyboard = 0x0303D041;        // PNP0303
constexpr u8 kClassSerialBus = 0x0C, kSubclassSmbus = 0x05;
constexpr u8 kClassBridge = 0x06, kSubclassIsa = 0x01;
// Keeps an I/O BAR's 16-bit port base and drops the two low flag bits: 0xF041 becomes 0xF040.
constexpr u32 kSmbusIoMask = 0xFFFC;
// _STA bits: present, enabled, shown and functioning make 0x0F, and bit 4, battery present, makes
// 0x1F. Display outputs use the value with bit 4 as well.
constexpr u32 kStaPresentBattery = 0x1F;
constexpr u32 kStaPresent = 0x0F;
// Bytes that the AML stores into SIGN, the field over the exchange port, to tell what the guest
// asks for. kSignalBrightness below belongs to the same set.
constexpr u8 kSignalBatteryStatus = 0xBA;
constexpr u8 kSignalPowerSource = 0xBB;
// Seven 32-bit fields, 7 * 4 = 28 bytes, which fits the 32-byte exchange block. It must grow with
// the field list in buildExchange.
constexpr u32 kExchangeRegionSize = 28;
// HPSR follows the four battery status dwords, 4 * 4 = 16. exchangeWrite uses this offset, while
// the AML gets the same place from the order of the fields.
constexpr u32 kExchangePsrOffset = 16;
constexpr u32 kPage = 0x1000;
constexpr u64 kTwoMb = 0x200000;
constexpr u64 k4Gb = 0x100000000ull;
constexpr u32 kMaxBuses = 256;

// One PCI function as the scan saw it. pin is 0 to 3 for INTA to INTD or kNoPin, line is the
// Interrupt Line register for PIC routing, and input is the I/O APIC input, left 0 without a pin.
struct DeviceRecord {
    u8 device, function, pin, line, input;
    s32 secondary;  // index into the bus list, -1 for none
};

// One scanned bus. devices is a heap array released by freeScan, and stays null for an empty bus
// or after a failed allocation, with count 0 in both cases.
struct BusRecord {
    u8 number;
    DeviceRecord* devices;
    u32 count;
};

// The result of the bus walk. buses is in order of discovery, depth first, and its entries never
// move, so pointers and indexes into it hold during the recursion. The struct must start zeroed,
// as the counts and device pointers are not set elsewhere before use.
struct Scan {
    const VacpiPciView* pci;
    BusRecord buses[kMaxBuses];
    u32 busCount;
    // Indexes into buses, not bus numbers.
    u32 roots[kVacpiMaxRoots];
    u32 rootCount;
    // Set when a device list could not be allocated. The walk goes on, and vacpiGenerateDsdt
    // copies the flag into the Generator.
    bool failed;
};

// Device in bits 3 to 7, function in bits 0 to 2: device 3, function 2 gives 0x1A.
u8 devfnOf(u32 device, u32 function) { return static_cast<u8>(device << 3 | function); }

bool busScanned(const Scan* scan, u8 number) {
    for (u32 i = 0; i < scan->busCount; ++i) {
        if (scan->buses[i].number == number) return true;
    }
    return false;
}

// Calls visit for each function of the bus in scan order; multi-function
// devices only past function 0.
template <typename Visit>
void forEachFunction(const VacpiPciView* pci, u8 bus, Visit visit) {
    for (u32 device = 0; device < 32; ++device) {
        for (u32 function = 0; function < 8; ++function) {
            u8 devfn = devfnOf(device, function);
            // A missing function 0 means that the whole device is absent. A gap at a higher number
            // is only skipped, because a multi-function device need not number its functions
            // without holes.
            if (pci->configRead(bus, devfn, 0) == kNoFunction) {
                if (function == 0) break;
                continue;
            }
            // Header type is byte 2 of the dword at 0x0C. Its bit 7 marks a multi-function device,
            // and the low seven bits give the header layout.
            u32 header = pci->configRead(bus, devfn, 0x0C) >> 16 & 0xFF;
            visit(static_cast<u8>(device), static_cast<u8>(function), devfn, header);
            if (function == 0 && (header & 0x80) == 0) break;
        }
    }
}

// A guest can renumber its bridges, so a bus already scanned is not
// entered again: the walk ends after at most 256 buses.
s32 scanBus(Scan* scan, u8 number) {
    // -1 says that no record was made: a bridge then keeps no child bus, and a root is left out of
    // the root list.
    if (scan->busCount >= kMaxBuses || busScanned(scan, number)) return -1;
    // The entry is claimed and numbered before any bridge is followed, so a bridge that points
    // back to this bus or to one above it finds it already scanned.
    u32 index = scan->busCount++;
    BusRecord* bus = &scan->buses[index];
    bus->number = number;
    u32 count = 0;
    // The first pass only counts, to size the array, and the second fills it.
    forEachFunction(scan->pci, number, [&](u8, u8, u8, u32) { ++count; });
    // An empty bus still has a valid index, so a bridge to it gets its own _PRT and routing
    // packages, both without entries.
    if (count == 0) return static_cast<s32>(index);
    bus->devices = static_cast<DeviceRecord*>(calloc(count, sizeof(DeviceRecord)));
    if (bus->devices == nullptr) {
        scan->failed = true;
        return static_cast<s32>(index);
    }
    forEachFunction(scan->pci, number, [&](u8 device, u8 function, u8 devfn, u32 header) {
        // Config space is read anew in this pass, so more functions may answer than were counted.
        // The surplus is dropped to stay inside the array.
        if (bus->count >= count) return;
        DeviceRecord* record = &bus->devices[bus->count++];
        u32 intr = scan->pci->configRead(number, devfn, 0x3C);
        // The register holds 1 to 4 for INTA to INTD and 0 for none. Subtracting in a byte turns 0
        // into 0xFF, so the one test pin < 4 rejects both no pin and values above 4.
        u8 pin = static_cast<u8>((intr >> 8 & 0xFF) - 1);
        record->device = device;
        record->function = function;
        record->pin = pin < 4 ? pin : kNoPin;
        record->line = static_cast<u8>(intr & 0xFF);
        record->input = pin < 4 ? scan->pci->ioapicInputAt(number, devfn) : 0;
        record->secondary = -1;
        u8 secondary = 0;
        // Header layout 1 is a PCI-to-PCI bridge. Its secondary bus is scanned at once, within
        // this visit, which makes the walk depth first.
        if ((header & 0x7F) == 1 && scan->pci->bridgeSecondary(number, devfn, &secondary)) {
            // The record may move no more: bus->devices is final.
            record->secondary = scanBus(scan, secondary);
        }
    });
    return static_cast<s32>(index);
}

// Frees the device lists only; the Scan block itself stays with the caller.
void freeScan(Scan* scan) {
    for (u32 i = 0; i < scan->busCount; ++i) free(scan->buses[i].devices);
}

// Takes the low four bits, so callers can pass a shifted number without masking it.
char hexDigit(u32 value) { return "0123456789ABCDEF"[value & 0xF]; }

// "XXbb" with the bus number in two hex digits.
void busName(char out[5], const char* prefix, u8 bus) {
    out[0] = prefix[0];
    out[1] = prefix[1];
    out[2] = hexDigit(bus >> 4u);
    out[3] = hexDigit(bus);
    out[4] = 0;
}

// Takes over object: it goes into the name node, or is deleted when that node cannot be made.
// Callers can therefore nest the calls and append the result unchecked.
AmlObject* named(const char* name, AmlObject* object) {
    AmlName* result = new AmlName(name, object);
    if (result == nullptr) delete object;
    return result;
}

// Callers pass stack arrays and, in boardDevice, a block that is freed right afterwards, so the
// buffer must not hold on to the pointer.
AmlObject* bufferOf(const u8* bytes, u32 count) {
    AmlBuffer* buffer = new AmlBuffer();
    if (buffer != nullptr) buffer->setData(bytes, count);
    return buffer;
}

// Stores the low 32 bits in little-endian order. memcpy is used because the fields of a resource
// descriptor have no alignment.
void put32(u8* at, u64 value) {
    u32 v = static_cast<u32>(value);
    memcpy(at, &v, 4);
}

void put64(u8* at, u64 value) { memcpy(at, &value, 8); }

// Memory32Fixed read-write and the end tag.
AmlObject* memory32Crs(u32 base, u32 length) {
    // Tag 0x86 with a body of 9 bytes, then 1 for read-write. The base is at offset 4, the length
    // at 8, and the end tag at 12 with a zero checksum byte, which ACPI accepts as valid.
    u8 crs[14] = {0x86, 0x09, 0x00, 0x01};
    put32(crs + 4, base);
    put32(crs + 8, length);
    crs[12] = 0x79;
    return bufferOf(crs, sizeof(crs));
}

// Builds the _PRT entries of one bus, in I/O APIC form when apic is set and in PIC form otherwise.
// Functions without a pin are left out, and in APIC form also those whose input lies above maxGsi,
// the highest input the guest has.
AmlObject* routingPackage(const BusRecord* bus, bool apic, u8 maxGsi) {
    AmlPackage* table = new AmlPackage();
    if (table == nullptr) return nullptr;
    for (u32 i = 0; i < bus->count; ++i) {
        const DeviceRecord* d = &bus->devices[i];
        if (d->pin == kNoPin || (apic && d->input > maxGsi)) continue;
        AmlPackage* entry = new AmlPackage();
        if (entry != nullptr) {
            // A _PRT address has the device in the high word and 0xFFFF for all functions in the
            // low word: device 3 gives 0x0003FFFF.
            entry->append(new AmlDWordConst(static_cast<u32>(d->device) << 16 | 0xFFFF));
            entry->append(new AmlByteConst(d->pin));
            // A zero source means that the next element is the interrupt number itself and not an
            // index into a link device's resources.
            entry->append(new AmlZero());
            entry->append(new AmlByteConst(apic ? d->input : d->line));
        }
        table->append(entry);
    }
    return table;
}

// Method (_PRT, 0) { If (PICM) { Return (ARbb) } Return (PRbb) }
AmlObject* prtMethod(u8 bus) {
    // The packages are only named here. buildSb puts them directly under _SB, where the name
    // search finds them from a device at any depth. PICM holds what the OS last passed to _PIC.
    char ar[5], pr[5];
    busName(ar, "AR", bus);
    busName(pr, "PR", bus);
    AmlMethod* method = new AmlMethod("_PRT", 0, false);
    if (method == nullptr) return nullptr;
    AmlIf* apic = new AmlIf(new AmlNameString("PICM"));
    if (apic != nullptr) apic->append(new AmlReturn(new AmlNameString(ar)));
    method->append(apic);
    method->append(new AmlReturn(new AmlNameString(pr)));
    return method;
}

// State shared by the steps that build the tree. It owns nothing: vacpiGenerateDsdt frees the
// scan, and the rest belongs to the caller.
struct Generator {
    VacpiBuilder* builder;
    const VacpiInputs* in;
    const VacpiDsdtInputs* host;
    Scan* scan;
    u8 maxGsi;
    // Number of the next PCI device object, counted across all roots and buses.
    u32 counter;
    // Stops the device and root loops; vacpiGenerateDsdt turns it into an error unless another one
    // is already set.
    bool failed;
};

constexpr u8 kDisplayDsmUuid[16] = {0x00, 0xA4, 0x04, 0x40, 0x7D, 0x91, 0xF2, 0x4C,
                                    0xB8, 0x9C, 0x79, 0xB6, 0x2F, 0xD5, 0x56, 0x65};
constexpr u8 kSignalBrightness = 0x20;

// The result by which BCMP reports a difference or a buffer that is too short.
AmlObject* returnOne() { return new AmlReturn(new AmlOne()); }

// Takes over both arguments and deletes them when the branch cannot be made, so callers can build
// them in place.
AmlIf* ifThen(AmlObject* predicate, AmlObject* then) {
    AmlIf* branch = new AmlIf(predicate);
    if (branch == nullptr) {
        delete predicate;
        delete then;
        return nullptr;
    }
    branch->append(then);
    return branch;
}

// Finds the display entry for this exact bus, device and function; the first match wins, and null
// means the function has none.
const VacpiDisplayDevice* displayOf(const VacpiDsdtInputs* host, u8 bus, const DeviceRecord* d) {
    for (u32 i = 0; i < host->displayCount; ++i) {
        const VacpiDisplayDevice* x = &host->displays[i];
        if (x->bus == bus && x->device == d->device && x->function == d->function) return x;
    }
    return nullptr;
}

// Values past the element limit are dropped without an error.
AmlObject* dwordPackage(const u32* values, u32 count) {
    AmlPackage* package = new AmlPackage();
    if (package == nullptr) return nullptr;
    // A package counts its elements in a byte.
    if (count > kAmlPackageMaxElements) count = kAmlPackageMaxElements;
    for (u32 i = 0; i < count; ++i) package->append(new AmlDWordConst(values[i]));
    return package;
}

// A method without arguments that returns value. It takes value over and deletes it if the method
// cannot be made.
AmlObject* methodReturning(const char* name, AmlObject* value) {
    AmlMethod* method = new AmlMethod(name, 0, false);
    if (method == nullptr) {
        delete value;
        return nullptr;
    }
    method->append(new AmlReturn(value));
    return method;
}

AmlObject* displayOutput(const VacpiDisplayOutput* out, u32 index) {
    // The output's index in hex, so output 18 is OD12.
    char name[5] = {'O', 'D', hexDigit(index >> 4), hexDigit(index), 0};
    AmlDevice* device = new AmlDevice(name);
    if (device == nullptr) return nullptr;
    device->append(named("_ADR", new AmlDWordConst(out->adr)));
    device->append(named("_STA", new AmlDWordConst(kStaPresentBattery)));
    // BRLE holds the current brightness, starting at the host's level. _BCM updates it and _BQC
    // reads it back, so a query needs no signal.
    device->append(named("BRLE", new AmlDWordConst(out->level)));
    device->append(methodReturning("_BQC", new AmlNameString("BRLE")));
    AmlMethod* bcm = new AmlMethod("_BCM", 1, false);
    if (bcm != nullptr) {
        bcm->append(new AmlStore(new AmlArg(0), new AmlNameString("BRLE")));
        bcm->append(new AmlStore(new AmlArg(0), new AmlNameString("HBCL")));
        bcm->append(new AmlStore(new AmlDWordConst(out->outputNumber), new AmlNameString("ODID")));
        // The signal is stored last, so the exchange block already holds the new level and the
        // output number when the port is written.
        bcm->append(new AmlStore(new AmlByteConst(kSignalBrightness), new AmlNameString("SIGN")));
    }
    device->append(bcm);
    device->append(methodReturning("_BCL", dwordPackage(out->levels, out->levelCount)));
    return device;
}

// The SMBus name goes to the first SMBus controller only, and only when the
// OS's mode asks for one.
bool takeSmbus(Generator* g, bool hasHost, u8 cls, u8 subclass) {
    VacpiBuilder* b = g->builder;
    // Class and subclass mean something only when the host device was found.
    if (!b->smbusWanted || !hasHost || cls != kClassSerialBus || subclass != kSubclassSmbus) return false;
    // Counts every matching controller, including those that do not get the name.
    if (b->smbusCount++ != 0) return false;
    // Records in the builder that the DSDT has an SMB0, the condition for listing the fixed SMBus
    // SSDT.
    b->smbusFound = true;
    return true;
}

// The device objects of one bus into parent: every function of a root bus,
// and the bridges elsewhere so that their own _PRT has a place.
void buildPciDevices(Generator* g, const BusRecord* bus, bool isRootBus, AmlContainer* parent) {
    // The routing method of a bus belongs in the object above it: the root device for a root bus,
    // the bridge's device otherwise.
    parent->append(prtMethod(bus->number));
    for (u32 i = 0; i < bus->count && !g->failed; ++i) {
        const DeviceRecord* d = &bus->devices[i];
        u8 devfn = devfnOf(d->device, d->function);
        u8 cls = 0, subclass = 0;
        u32 bar4 = 0;
        bool hasHost = g->scan->pci->hostDevice(bus->number, devfn, &cls, &subclass, &bar4);
        bool smbus = takeSmbus(g, hasHost, cls, subclass);
        // The TPM 1.2 device is placed below an ISA bridge, class 0x06 and subclass 0x01, and
        // needs both an assigned TPM and a known base address.
        bool tpm = g->in->tpmAssigned && g->host->tpm12Base != 0 && hasHost && cls == kClassBridge &&
                   subclass == kSubclassIsa;
        const VacpiDisplayDevice* display = displayOf(g->host, bus->number, d);
        // There is a single _DSM record for the whole machine; the local pointer is cleared unless
        // the record names this very function.
        const VacpiDisplayDsm* dsm = g->host->displayDsm;
        if (dsm != nullptr && (dsm->bus != bus->number || dsm->device != d->device || dsm->function != d->function)) {
            dsm = nullptr;
        }
        // Behind a bridge, a function gets an object only if it leads to a scanned bus or carries
        // SMBus, TPM or display methods. Skipped functions use up no number.
        if (!isRootBus && d->secondary < 0 && !smbus && !tpm && display == nullptr && dsm == nullptr) continue;
        // The name has room for three hex digits, so running past the limit ends the whole build
        // instead of repeating a name.
        if (g->counter > kVacpiMaxDeviceCounter) {
            g->failed = true;
            return;
        }
        // Counter 0x2B gives D02B.
        char name[5] = {'D', hexDigit(g->counter >> 8), hexDigit(g->counter >> 4), hexDigit(g->counter), 0};
        AmlDevice* device = new AmlDevice(smbus ? "SMB0" : name);
        // A null device is appended before the return below, so the loss is not hidden from the
        // tree that encode checks.
        parent->append(device);
        if (device == nullptr) return;
        // Device in the high word and function in the low word: device 0x1F, function 3 gives
        // 0x001F0003.
        device->append(named("_ADR", new AmlDWordConst(static_cast<u32>(d->device) << 16 | d->function)));
        if (smbus) device->append(named("UGLY", new AmlDWordConst(bar4 & kSmbusIoMask)));
        if (display != nullptr) {
            device->append(methodReturning("_DOD", dwordPackage(display->dodIds, display->dodCount)));
            // _DOS has an empty body: the guest may set its display switching policy, but the call
            // changes nothing.
            device->append(new AmlMethod("_DOS", 1, false));
        }
        if (dsm != nullptr) {
            // _DSM calls BCMP by name, so the helper is put next to it in the same device.
            device->append(amlBuildBcmpMethod());
            device->append(amlBuildDsmMethod(dsm->value, dsm->data, dsm->length));
        }
        if (tpm) {
            AmlDevice* tpm12 = new AmlDevice("TPM");
            if (tpm12 != nullptr) {
                tpm12->append(named("_HID", new AmlDWordConst(kEisaTpm12)));
                tpm12->append(named("_CRS", memory32Crs(g->host->tpm12Base, g->host->tpm12Length)));
            }
            device->append(tpm12);
        }
        for (u32 o = 0; display != nullptr && o < display->outputCount; ++o) {
            device->append(displayOutput(&display->outputs[o], o));
        }
        // The number is used up before the walk goes below the bridge, so children continue the
        // count: bridge D001 has D002 as its first child.
        ++g->counter;
        // The recursion ends because scanBus enters each bus number once, which leaves no loops
        // among the secondary indexes.
        if (d->secondary >= 0) buildPciDevices(g, &g->scan->buses[d->secondary], false, device);
    }
}

// Minimum and maximum are both inclusive, hence the + 1 in the length: 0x80000000 to 0xFFFFFFFF
// gives 0x80000000. The sum is done in 64 bits, so a maximum of 0xFFFFFFFF does not wrap before
// the subtraction.
void putWindow(u8* crs, u32 minAt, u32 maxAt, u32 lengthAt, u64 minimum, u64 maximum) {
    put32(crs + minAt, minimum);
    put32(crs + maxAt, maximum);
    put32(crs + lengthAt, maximum + 1 - minimum);
}

// Null leaves _UID out. That covers the two limits to which vacpiParseUid clamps, so a text of
// exactly 2147483647 is refused too. Text without a leading number gives 0, and negative numbers
// are stored as two's complement.
AmlObject* uidOf(const char* text) {
    s32 value = vacpiParseUid(text);
    if (value == 0) return named("_UID", new AmlZero());
    if (value == 0x7FFFFFFF || value == -0x7FFFFFFF - 1) return nullptr;
    return named("_UID", new AmlDWordConst(static_cast<u32>(value)));
}

// I/O at base, 8 ports, then the port's interrupt.
AmlObject* serialCrs(const VacpiLegacyPort* port) {
    // The longest form takes 8 bytes of I/O, 9 of extended interrupt and 2 of end tag, 19 in all.
    // The base is stored as both minimum and maximum, which fixes the port.
    u8 crs[20] = {0x47, 0x01};
    memcpy(crs + 2, &port->base, 2);
    memcpy(crs + 4, &port->base, 2);
    crs[6] = 0x01;
    crs[7] = 0x08;
    u32 n = 8;
    // The short IRQ descriptors hold a bit mask of 16 lines: IRQ 4 is 0x0010. The extended form
    // below stores the full number instead.
    u16 mask = static_cast<u16>(1u << (port->irq & 0xF));
    if (port->intKind == kVacpiExtendedInterrupt) {
        u32 irq = port->irq;
        crs[n++] = 0x89;
        crs[n++] = 0x06;
        crs[n++] = 0x00;
        crs[n++] = port->intFlags;
        crs[n++] = 0x01;
        memcpy(crs + n, &irq, 4);
        n += 4;
    } else if (port->intFlags == 1) {
        // Flags of 1 mean edge triggered, active high and not shared. That is what the IRQ
        // descriptor without a flags byte stands for, so the shorter tag 0x22 is enough.
        crs[n++] = 0x22;
        memcpy(crs + n, &mask, 2);
        n += 2;
    } else {
        // Tag 0x23 is the same descriptor with the flags byte after the mask.
        crs[n++] = 0x23;
        memcpy(crs + n, &mask, 2);
        n += 2;
        crs[n++] = port->intFlags;
    }
    crs[n++] = 0x79;
    crs[n++] = 0x00;
    return bufferOf(crs, n);
}

AmlObject* ps2Device(const char* name, const char* hid, const char* uid, u8 irq) {
    AmlDevice* device = new AmlDevice(name);
    if (device == nullptr) return nullptr;
    device->append(named("_HID", new AmlString(hid)));
    // The interrupt tells the two devices apart: IRQ 1 is the keyboard, which also gets the
    // generic keyboard id.
    if (irq == 1) device->append(named("_CID", new AmlDWordConst(kEisaKeyboard)));
    if (uid != nullptr) device->append(named("_UID", new AmlString(uid)));
    // Two fixed one-byte I/O ports, 0x60 and 0x64, then an IRQ descriptor whose mask at offset 17
    // is filled in below: IRQ 12 gives 0x1000.
    u8 crs[21] = {0x47, 0x01, 0x60, 0x00, 0x60, 0x00, 0x01, 0x01, 0x47, 0x01, 0x64,
                  0x00, 0x64, 0x00, 0x01, 0x01, 0x22, 0x00, 0x00, 0x79, 0x00};
    u16 mask = static_cast<u16>(1u << irq);
    memcpy(crs + 17, &mask, 2);
    device->append(named("_CRS", bufferOf(crs, sizeof(crs))));
    return device;
}

AmlObject* boardDevice(const VacpiBoardDevice* board, u32 index) {
    // The name has one decimal digit, so index must stay below 10; the caller bounds it with
    // kVacpiMaxBoardDevices.
    char name[5] = {'B', 'U', 'R', static_cast<char>('0' + index), 0};
    AmlDevice* device = new AmlDevice(name);
    if (device == nullptr) return nullptr;
    device->append(named("_STA", new AmlDWordConst(kStaPresent)));
    device->append(named("_HID", new AmlString(board->hid)));
    // The usable ranges are counted first, because they set the buffer size and decide whether
    // there is a _CRS at all.
    u32 usable = 0;
    for (u32 r = 0; r < board->rangeCount; ++r) usable += board->ranges[r].usable ? 1 : 0;
    bool irq = board->hasInterrupt && board->interruptOwned;
    if (usable == 0 && !irq) return device;
    // Eight bytes for each I/O range, at most four for the interrupt and two for the end tag. Two
    // ranges need up to 22 bytes; n below gives the length really used.
    u64 size = static_cast<u64>(usable) * 8 + 4 + 2;
    u8* crs = static_cast<u8*>(calloc(1, static_cast<size_t>(size)));
    if (crs == nullptr) {
        // The null child marks the failed allocation, which would otherwise look like a board
        // device that simply has no resources.
        device->append(nullptr);
        return device;
    }
    u32 n = 0;
    for (u32 r = 0; r < board->rangeCount; ++r) {
        const VacpiIoRange* range = &board->ranges[r];
        if (!range->usable) continue;
        crs[n++] = 0x47;
        crs[n++] = 0x01;
        memcpy(crs + n, &range->base, 2);
        memcpy(crs + n + 2, &range->base, 2);
        n += 4;
        crs[n++] = 0x01;
        crs[n++] = range->length;
    }
    if (irq) {
        u16 mask = static_cast<u16>(1u << (board->irq & 0xF));
        // An edge interrupt uses the descriptor without flags, three bytes long; others add their
        // flags as a fourth byte.
        crs[n++] = board->irqFlags == kVacpiIrqEdge ? 0x22 : 0x23;
        memcpy(crs + n, &mask, 2);
        n += 2;
        if (board->irqFlags != kVacpiIrqEdge) crs[n++] = board->irqFlags;
    }
    crs[n++] = 0x79;
    crs[n++] = 0x00;
    device->append(named("_CRS", bufferOf(crs, n)));
    free(crs);
    return device;
}

void buildLegacyDevices(const VacpiDsdtInputs* host, AmlDevice* pci0) {
    if (host->keyboard) pci0->append(ps2Device("PS2K", "PNP0303", nullptr, 1));
    if (host->mouse) pci0->append(ps2Device("PS2M", "PNP0F13", host->mouseUid, 12));
    for (u32 i = 0; i < host->comCount && i < kVacpiMaxLegacyPorts; ++i) {
        const VacpiLegacyPort* port = &host->comPorts[i];
        // Ports the VM does not own are skipped without renumbering: if only the second is owned,
        // the guest sees COM2 and no COM1.
        if (!port->owned) continue;
        char name[5] = {'C', 'O', 'M', hexDigit(i + 1), 0};
        AmlDevice* device = new AmlDevice(name);
        pci0->append(device);
        if (device == nullptr) continue;
        device->append(named("_HID", new AmlDWordConst(port->hid)));
        if (port->uid != nullptr) device->append(named("_UID", new AmlString(port->uid)));
        if (port->ddn != nullptr) device->append(named("_DDN", new AmlString(port->ddn)));
        device->append(named("_CRS", serialCrs(port)));
    }
    for (u32 i = 0; i < host->lptCount && i < kVacpiMaxLegacyPorts; ++i) {
        const VacpiLegacyPort* port = &host->lptPorts[i];
        if (!port->owned) continue;
        char name[5] = {'L', 'P', 'T', hexDigit(i + 1), 0};
        AmlDevice* device = new AmlDevice(name);
        pci0->append(device);
        if (device == nullptr) continue;
        device->append(named("_HID", new AmlDWordConst(port->hid)));
        device->append(named("_UID", new AmlByteConst(static_cast<u8>(i + 1))));
        // One fixed range of 8 ports and an IRQ descriptor without flags. The base goes to offsets
        // 2 and 4, and the interrupt mask to offset 9.
        u8 crs[13] = {0x47, 0x01, 0, 0, 0, 0, 0x01, 0x08, 0x22, 0, 0, 0x79, 0x00};
        memcpy(crs + 2, &port->base, 2);
        memcpy(crs + 4, &port->base, 2);
        u16 mask = static_cast<u16>(1u << (port->irq & 0xF));
        memcpy(crs + 9, &mask, 2);
        device->append(named("_CRS", bufferOf(crs, sizeof(crs))));
    }
    for (u32 i = 0; i < host->boardCount && i < kVacpiMaxBoardDevices; ++i) {
        pci0->append(boardDevice(&host->boardDevices[i], i));
    }
}

// index is the root's place in the scan and gives the PCIn name. lastBus is the highest bus number
// the root may claim.
AmlObject* buildPciRoot(Generator* g, u32 index, u32 lastBus) {
    const BusRecord* root = &g->scan->buses[g->scan->roots[index]];
    char name[5] = {'P', 'C', 'I', hexDigit(index), 0};
    AmlDevice* device = new AmlDevice(name);
    if (device == nullptr) return nullptr;
    device->append(named("_HID", new AmlDWordConst(kEisaPciExpressRoot)));
    device->append(named("_CID", new AmlDWordConst(kEisaPciRoot)));
    device->append(named("_ADR", new AmlZero()));
    // The root at bus 0 takes the host's _UID when that can be parsed, and it alone carries the
    // keyboard, mouse, serial, parallel and board devices. Other roots use their bus number as
    // _UID.
    if (root->number == 0) {
        const char* uid = g->host->hostRootUid;
        if (uid != nullptr && uid[0] != 0) {
            AmlObject* object = uidOf(uid);
            if (object != nullptr) device->append(object);
        }
        buildLegacyDevices(g->host, device);
    } else {
        device->append(named("_UID", new AmlByteConst(root->number)));
    }
    buildPciDevices(g, root, true, device);
    u8 crs[kVacpiRootCrsSize];
    // The caller's limit can fall below this root when roots are not in ascending order, or wrap
    // to 0xFFFFFFFF when the next root is bus 0. The root then claims only its own bus.
    if (lastBus < root->number || lastBus > 255) lastBus = root->number;
    vacpiPciRootWindows(g->in, root->number, lastBus - root->number + 1, crs);
    device->append(named("CRS", bufferOf(crs, sizeof(crs))));
    AmlMethod* method = new AmlMethod("_CRS", 0, false);
    if (method != nullptr) method->append(new AmlReturn(new AmlNameString("CRS")));
    device->append(method);
    if (g->in->hostOscValid) device->append(named("OCFM", new AmlDWordConst(g->host->hostOscControl)));
    return device;
}

// The first element is the sleep type for the PM1a control register, the second the one for PM1b,
// here zero. The last two are reserved.
AmlObject* sleepPackage(u8 type) {
    AmlPackage* package = new AmlPackage();
    if (package == nullptr) return nullptr;
    package->append(new AmlByteConst(type));
    package->append(new AmlZero());
    package->append(new AmlZero());
    package->append(new AmlZero());
    return package;
}

// offset counts from the start of the exchange block, whose address must already be in the
// builder.
u32 exchangeWrite(Generator* g, u32 offset, const void* data, u32 size) {
    return g->builder->allocator->write(g->builder->exchangeBlock + offset, data, size);
}

void buildExchange(Generator* g, AmlScope* sb) {
    sb->append(new AmlOpRegion("HVSM", kAmlSpaceMemory, g->builder->exchangeBlock, kExchangeRegionSize));
    AmlField* field = new AmlField("HVSM", kAmlFieldAnyAcc);
    if (field != nullptr) {
        // The order fixes the offsets: BST0 to BST3 at 0 to 12, HPSR at 16, ODID at 20 and HBCL at
        // 24. buildSb writes its starting values to these places.
        static const char* const kUnits[] = {"BST0", "BST1", "BST2", "BST3", "HPSR", "ODID", "HBCL"};
        for (const char* unit : kUnits) field->append(new AmlFieldUnit(unit, 32));
    }
    sb->append(field);
    sb->append(new AmlOpRegion("HVIO", kAmlSpaceIo, g->host->exchangePort, 1));
    AmlField* sign = new AmlField("HVIO", kAmlFieldAnyAcc);
    if (sign != nullptr) sign->append(new AmlFieldUnit("SIGN", 8));
    sb->append(sign);
}

AmlObject* buildBattery(Generator* g) {
    const VacpiDsdtInputs* host = g->host;
    AmlDevice* bat = new AmlDevice("BAT0");
    if (bat == nullptr) return nullptr;
    bat->append(named("_HID", new AmlDWordConst(kEisaBattery)));
    bat->append(named("_UID", new AmlDWordConst(1)));
    bat->append(named("_STA", new AmlDWordConst(kStaPresentBattery)));
    // NBST is the package that _BST returns. It starts with the host's values, and the status copy
    // in _BST runs before each return.
    AmlPackage* nbst = new AmlPackage();
    if (nbst != nullptr) {
        for (u32 value : host->hostBst) nbst->append(new AmlDWordConst(value));
    }
    bat->append(named("NBST", nbst));
    if (host->hostBif != nullptr) {
        AmlPackage* bif = new AmlPackage();
        if (bif != nullptr) {
            for (u32 value : host->hostBif->values) bif->append(new AmlDWordConst(value));
            // A missing text becomes an empty string, so the later elements keep their places in
            // the _BIF package.
            for (const char* text : host->hostBif->texts) bif->append(new AmlString(text != nullptr ? text : ""));
        }
        AmlMethod* method = new AmlMethod("_BIF", 0, false);
        if (method != nullptr) method->append(new AmlReturn(bif));
        else delete bif;
        bat->append(method);
    }
    AmlMethod* bst = new AmlMethod("_BST", 0, false);
    if (bst != nullptr) {
        bst->append(new AmlBatteryStatusCopy(kSignalBatteryStatus));
        bst->append(new AmlReturn(new AmlNameString("NBST")));
    }
    bat->append(bst);
    return bat;
}

AmlObject* buildAcAdapter() {
    AmlDevice* ac = new AmlDevice("AC");
    if (ac == nullptr) return nullptr;
    ac->append(named("_HID", new AmlString("ACPI0003")));
    AmlMethod* psr = new AmlMethod("_PSR", 0, false);
    if (psr != nullptr) {
        // The signal is stored before HPSR is read, so the read sees what the block holds after
        // the port write.
        psr->append(new AmlStore(new AmlByteConst(kSignalPowerSource), new AmlNameString("SIGN")));
        psr->append(new AmlStore(new AmlNameString("HPSR"), new AmlLocal(0)));
        psr->append(new AmlReturn(new AmlLocal(0)));
    }
    ac->append(psr);
    return ac;
}

AmlObject* buildTpm2(const VacpiDsdtInputs* host) {
    AmlDevice* tpm = new AmlDevice("TPM2");
    if (tpm == nullptr) return nullptr;
    tpm->append(named("_HID", new AmlString("MSFT0101")));
    tpm->append(named("_CRS", memory32Crs(host->tpm20Base, host->tpm20Length)));
    tpm->append(named("_STA", new AmlDWordConst(kStaPresent)));
    return tpm;
}

u32 buildSb(Generator* g, AmlScope* sb) {
    const VacpiDsdtInputs* host = g->host;
    // Every scanned bus gets both packages, even an empty one, because its _PRT may name them. Bus
    // numbers are unique in the scan, so the names are too.
    for (u32 i = 0; i < g->scan->busCount; ++i) {
        const BusRecord* bus = &g->scan->buses[i];
        char pr[5], ar[5];
        busName(pr, "PR", bus->number);
        busName(ar, "AR", bus->number);
        sb->append(named(pr, routingPackage(bus, false, g->maxGsi)));
        sb->append(named(ar, routingPackage(bus, true, g->maxGsi)));
    }
    bool battery = host->batteryCount != 0;
    bool ac = host->acAdapterCount != 0;
    // Brightness control alone also needs the exchange, since _BCM stores into its fields.
    if (battery || ac || host->brightnessCount != 0) {
        buildExchange(g, sb);
        if (battery) {
            // The block gets the host's current values now, so the guest can read sensible ones
            // before its first signal.
            u32 error = exchangeWrite(g, 0, host->hostBst, sizeof(host->hostBst));
            if (error != 0) return error;
        }
        if (ac) {
            u32 error = exchangeWrite(g, kExchangePsrOffset, &host->hostPsr, sizeof(host->hostPsr));
            if (error != 0) return error;
        }
        if (host->registerExchangeTrap != nullptr) {
            u32 error = host->registerExchangeTrap(host->trapContext, host->exchangePort, g->builder->exchangeBlock);
            if (error != 0) return error;
        }
    }
    // batterySupport decides only whether the guest sees the devices; the exchange above is set up
    // by the counts alone.
    if (host->batterySupport && battery) sb->append(buildBattery(g));
    if (host->batterySupport && ac) sb->append(buildAcAdapter());
    if (g->in->tpmAssigned && host->tpm20Base != 0 && host->tpm20Length != 0) sb->append(buildTpm2(host));
    for (u32 i = 0; i < g->scan->rootCount && !g->failed; ++i) {
        // A root's range ends just before the next root's first bus, and the last one runs to 255:
        // roots 0 and 0x40 get 0 to 0x3F and 0x40 to 0xFF.
        u32 last = i + 1 < g->scan->rootCount ? g->scan->buses[g->scan->roots[i + 1]].number - 1u : 255u;
        sb->append(buildPciRoot(g, i, last));
    }
    return 0;
}

// On success the heap block passes to the caller through table. On an error both outputs stay as
// they were.
u32 encode(AmlTermList* root, u8** table, u32* length) {
    if (!root->valid()) return errSet(kErrVacpi, kLocInvalidTree);
    // Added in 64 bits, so a huge tree cannot wrap to a small size before the limit is checked.
    u64 size = static_cast<u64>(kAcpiHeaderSize) + root->encodedSize();
    if (size > kAcpiTableMaxLength) return errSet(kErrVacpi, kLocTooLong, static_cast<u32>(size));
    u8* bytes = static_cast<u8*>(calloc(1, static_cast<size_t>(size)));
    if (bytes == nullptr) return errSet(kErrNotEnoughMemory, kLocBytes, static_cast<u32>(size));
    root->encode(bytes + kAcpiHeaderSize);
    u32 total = static_cast<u32>(size);
    // Length, at offset 4, is the only header field written here; the others stay zero from
    // calloc.
    memcpy(bytes + 4, &total, 4);
    *table = bytes;
    *length = total;
    return 0;
}

}  // namespace

AmlMethod* amlBuildBcmpMethod() {
    // BCMP(a, b, n) returns 0 when the first n bytes are equal and 1 otherwise. A buffer shorter
    // than n counts as different, and that test comes first so that the loop never indexes past an
    // end.
    AmlMethod* method = new AmlMethod("BCMP", 3, false);
    if (method == nullptr) return nullptr;
    method->append(ifThen(new AmlLOr(new AmlLLess(new AmlSizeOf(new AmlArg(0)), new AmlArg(2)),
                                     new AmlLLess(new AmlSizeOf(new AmlArg(1)), new AmlArg(2))),
                          returnOne()));
    method->append(new AmlStore(new AmlZero(), new AmlLocal(0)));
    AmlWhile* loop = new AmlWhile(new AmlLLess(new AmlLocal(0), new AmlArg(2)));
    if (loop != nullptr) {
        loop->append(ifThen(new AmlLNotEqual(new AmlDerefOf(new AmlIndex(new AmlArg(0), new AmlLocal(0))),
                                             new AmlDerefOf(new AmlIndex(new AmlArg(1), new AmlLocal(0)))),
                            returnOne()));
        loop->append(new AmlIncrement(new AmlLocal(0)));
    }
    method->append(loop);
    method->append(new AmlReturn(new AmlZero()));
    return method;
}

// Arg0 is the UUID, Arg1 the revision, Arg2 the function and Arg3 its argument buffer. Each match
// returns from inside the nested Ifs, and whatever falls through reaches the 0x80000002 at the
// end.
AmlMethod* amlBuildDsmMethod(u32 value, const u8* data, u32 length) {
    AmlMethod* method = new AmlMethod("_DSM", 4, false);
    if (method == nullptr) return nullptr;
    AmlMethodCall* compare = new AmlMethodCall("BCMP");
    if (compare != nullptr) {
        compare->append(new AmlArg(0));
        compare->append(bufferOf(kDisplayDsmUuid, sizeof(kDisplayDsmUuid)));
        compare->append(new AmlByteConst(sizeof(kDisplayDsmUuid)));
    }
    // BCMP gives 0 for equal buffers, so its result is negated.
    AmlIf* uuid = new AmlIf(new AmlLNot(compare));
    AmlIf* revision = new AmlIf(new AmlLEqual(new AmlArg(1), new AmlWordConst(0x0300)));
    if (revision != nullptr) {
        // Bit n stands for function n: bit 0 of byte 2 is function 16, and bit 0 of byte 3 is
        // function 24. The list must be kept in step with the branches below.
        static const u8 kSupported[4] = {0x01, 0x00, 0x01, 0x01};  // functions 0, 16 and 24
        revision->append(ifThen(new AmlLEqual(new AmlArg(2), new AmlZero()),
                                new AmlReturn(bufferOf(kSupported, sizeof(kSupported)))));
        revision->append(
            ifThen(new AmlLEqual(new AmlArg(2), new AmlByteConst(0x18)), new AmlReturn(new AmlDWordConst(value))));
        AmlIf* f10 = new AmlIf(new AmlLEqual(new AmlArg(2), new AmlByteConst(0x10)));
        if (f10 != nullptr) {
            // SUBF is the dword at byte offset 2 of Arg3, and it picks the subfunction of function
            // 16.
            f10->append(new AmlCreateDWordField(new AmlArg(3), new AmlByteConst(0x02), "SUBF"));
            f10->append(ifThen(new AmlLOr(new AmlLEqual(new AmlNameString("SUBF"), new AmlByteConst(0x30)),
                                          new AmlLEqual(new AmlNameString("SUBF"), new AmlZero())),
                               new AmlReturn(bufferOf(data, length))));
            // Values outside 0x80 to 0x8F get 0x80000001. Those inside match no branch and fall
            // through to 0x80000002, as 0x85 does.
            f10->append(ifThen(new AmlLOr(new AmlLLess(new AmlNameString("SUBF"), new AmlByteConst(0x80)),
                                          new AmlLGreater(new AmlNameString("SUBF"), new AmlByteConst(0x8F))),
                               new AmlReturn(new AmlDWordConst(0x80000001))));
        }
        revision->append(f10);
    }
    // The inner branch is owned by the outer one, or deleted here when there is no outer one.
    if (uuid != nullptr) uuid->append(revision);
    else delete revision;
    method->append(uuid);
    method->append(new AmlReturn(new AmlDWordConst(0x80000002)));
    return method;
}

// Reads a decimal number after optional white space and one sign, and stops at the first other
// character: "12ab" gives 12 and text without digits gives 0. Results outside 32 bits are clamped
// to the nearest limit. text must not be null.
s32 vacpiParseUid(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    s64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Stopping just past 2^31 keeps a long run of digits from overflowing the 64-bit value,
        // and is still far enough for the clamps below. A value of exactly 2^31 goes on, as it is
        // valid with a minus sign.
        if (value > 0x80000000ll) break;
    }
    if (negative) value = -value;
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (value < -0x80000000ll) return -0x7FFFFFFF - 1;
    return static_cast<s32>(value);
}

// Copies the template and patches in the root's bus range and windows. A window that does not
// apply keeps its template bytes, which describe an empty range. busCount must be at least 1, as
// the last bus is rootBus + busCount - 1.
void vacpiPciRootWindows(const VacpiInputs* inputs, u8 rootBus, u32 busCount, u8 crs[kVacpiRootCrsSize]) {
    memcpy(crs, kVacpiRootCrsTemplate, kVacpiRootCrsSize);
    u16 last = static_cast<u16>(rootBus + busCount - 1);
    u16 first = rootBus;
    u16 count = static_cast<u16>(busCount);
    memcpy(crs + kVacpiCrsBusMin, &first, 2);
    memcpy(crs + kVacpiCrsBusMax, &last, 2);
    memcpy(crs + kVacpiCrsBusLength, &count, 2);

    const VacpiDsdtInputs* host = inputs->dsdt;
    // Both ranges start with the low end above the high end, which means empty; the tests below
    // then choose no window or the fallback for bus 0.
    u32 low32 = 0xFFFFFFFF, high32 = 0;
    u64 low64 = ~0ull, high64 = k4Gb;
    if (host->pci->rootBarWindows(rootBus, &low32, &high32, &low64, &high64) == false) {
        // The call may have changed some of the values before it returned false, so all four are
        // made empty again.
        low32 = 0xFFFFFFFF;
        high32 = 0;
        low64 = ~0ull;
        high64 = k4Gb;
    }
    if (rootBus == 0) {
        // First page above the guest's memory, or the last page below 4 GB when memory reaches
        // that far.
        u64 top = (host->memoryTop < k4Gb ? host->memoryTop : k4Gb - kPage) & ~static_cast<u64>(kPage - 1);
        // Bus 0 always gets a 32-bit window. Without BARs, or with one below the end of memory, it
        // runs from top to 4 GB: a memoryTop of 0x80000000 gives 0x80000000 to 0xFFFFFFFF.
        if (low32 < top || low32 >= high32) {
            putWindow(crs, kVacpiCrsWin32Min, kVacpiCrsWin32Max, kVacpiCrsWin32Length, top, 0xFFFFFFFF);
        } else {
            // The BAR range is widened to whole pages: 0xE0000400 to 0xE0012345 becomes 0xE0000000
            // to 0xE0012FFF.
            putWindow(crs, kVacpiCrsWin32Min, kVacpiCrsWin32Max, kVacpiCrsWin32Length, low32 & ~(kPage - 1),
                      high32 | (kPage - 1));
        }
    } else if (low32 < high32) {
        putWindow(crs, kVacpiCrsWin32Min, kVacpiCrsWin32Max, kVacpiCrsWin32Length, low32 & ~(kPage - 1),
                  high32 | (kPage - 1));
    }
    if (high64 > low64) {
        // Widened to 2 MB borders: 0x100100000 to 0x100300000 becomes 0x100000000 to 0x1003FFFFF,
        // with a length of 0x400000.
        u64 minimum = low64 & ~(kTwoMb - 1);
        u64 maximum = high64 | (kTwoMb - 1);
        put64(crs + kVacpiCrsWin64Min, minimum);
        put64(crs + kVacpiCrsWin64Max, maximum);
        put64(crs + kVacpiCrsWin64Length, maximum + 1 - minimum);
    }
    u64 base = inputs->ecamBase;
    // A base of 0 means no ECAM, and a root past the last bus that ECAM covers gets no window.
    if (base >= 1 && base <= k4Gb && rootBus <= inputs->ecamLastBus) {
        u64 end = static_cast<u64>(rootBus) + busCount;
        if (end > static_cast<u64>(inputs->ecamLastBus) + 1) end = static_cast<u64>(inputs->ecamLastBus) + 1;
        // ECAM takes 1 MB for each bus. With the base at 0xE0000000, a root at bus 0x40 with 0x40
        // buses gets 0xE4000000 to 0xE7FFFFFF; end is the first bus after the range.
        u64 minimum = base + (static_cast<u64>(rootBus) << 20);
        u64 maximum = base + (end << 20) - 1;
        // A DWord descriptor cannot name a window past 4 GB.
        if (maximum < k4Gb) putWindow(crs, kVacpiCrsEcamMin, kVacpiCrsEcamMax, kVacpiCrsEcamLength, minimum, maximum);
    }
}

u32 vacpiGenerateDsdt(VacpiBuilder* builder, u8 maxGsi, u8** table, u32* length) {
    *table = nullptr;
    *length = 0;
    const VacpiInputs* in = builder->inputs;
    if (in->dsdt == nullptr || in->dsdt->pci == nullptr) return errSet(kErrVacpi, kLocNoPci);
    // Zeroed memory is required: the counts, flag and device pointers all start from it.
    Scan* scan = static_cast<Scan*>(calloc(1, sizeof(Scan)));
    if (scan == nullptr) return errSet(kErrNotEnoughMemory, kLocScan, sizeof(Scan));
    scan->pci = in->dsdt->pci;
    for (u32 index = 0; index < kVacpiMaxRoots; ++index) {
        u32 first = scan->pci->rootBus(index);
        // A value above 255 is no bus number and ends the list of roots.
        if (first > 255) break;
        s32 bus = scanBus(scan, static_cast<u8>(first));
        // A root already reached, as a repeat or behind an earlier root's bridge, is not listed
        // again.
        if (bus < 0) continue;
        scan->roots[scan->rootCount++] = static_cast<u32>(bus);
    }
    // The counter starts at 1, so the first device is D001. A scan that ran out of memory starts
    // the generator as failed, which skips buildSb.
    Generator g = {builder, in, in->dsdt, scan, maxGsi, 1, scan->failed};
    AmlTermList root;
    // PICM is 0, PIC mode, until the OS calls _PIC; every _PRT picks its package by it.
    root.append(named("PICM", new AmlZero()));
    AmlMethod* pic = new AmlMethod("_PIC", 1, false);
    if (pic != nullptr) pic->append(new AmlStore(new AmlArg(0), new AmlNameString("PICM")));
    root.append(pic);
    AmlScope* gpe = new AmlScope("_GPE");
    if (gpe != nullptr && in->dsdt->batteryCount != 0) {
        // The handler for general-purpose event 1, level triggered, which notifies the battery.
        // Without a battery the _GPE scope stays empty.
        AmlMethod* l01 = new AmlMethod("_L01", 0, false);
        if (l01 != nullptr) l01->append(new AmlNotifyBattery());
        gpe->append(l01);
    }
    root.append(gpe);
    AmlScope* sb = new AmlScope("_SB");
    u32 error = 0;
    if (sb != nullptr && !g.failed) error = buildSb(&g, sb);
    // Appended even after buildSb has failed, so the partly built scope does not lose its owner.
    root.append(sb);
    if (in->dsdt->acpiS4) root.append(named("_S4", sleepPackage(4)));
    root.append(named("_S5", sleepPackage(5)));
    // Reports a failed scan or too many devices, unless buildSb already returned a more specific
    // error.
    if (error == 0 && g.failed) error = errSet(kErrVacpi, kLocGenerate, g.counter);
    if (error == 0) error = encode(&root, table, length);
    // The device lists are reached through scan, so they are freed before it. No node refers to
    // them any more, and this runs on success and failure alike.
    freeScan(scan);
    free(scan);
    return error;
}
