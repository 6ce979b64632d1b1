// The ACPI namespace and the device table. Everything here runs on one CPU
// at a time (the kit's OS layer has no locks): the boot processor during
// start-up, the power-off path, and one guest-side battery or backlight
// query at a time.
#include "platform/acpi_devices.h"

#include "config/registry.h"
#include "cpu/cpu_leave.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_tables.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "platform/acpica_env/acpica.h"
#include "platform/ec.h"
#include "platform/smi.h"
#include "resources/io_ranges.h"
#include "resources/pci_config.h"

// Starts ACPICA, walks the namespace below \_SB once and sorts what it meets into one table,
// gState. Devices go through scanDeviceObject, which tracks the PCI position of each nesting
// level, and then classify, which reads their _CRS; methods go through scanMethodObject, which
// ties display methods to the nearest PCI function above. The accessors hand out pointers and
// counts from the table, so acpiEnumerateDevices has to run before them. Battery, power and
// backlight calls instead evaluate firmware methods through handles the walk kept.
// acpiDevicesReset ends ACPICA and frees everything, after which earlier pointers are dead.
constexpr u32 kLocKit = 0x0303A001;
constexpr u32 kLocGrow = 0x0303A002;
constexpr u32 kLocText = 0x0303A003;
constexpr u32 kLocShutdown = 0x0303A004;
constexpr u32 kLocPicModel = 0x0303A005;
constexpr u32 kLocPowerIndex = 0x0303A006;
constexpr u32 kLocBatteryStatusIndex = 0x0303A007;
constexpr u32 kLocBatteryInfoIndex = 0x0303A008;
constexpr u32 kLocBacklight = 0x0303A009;

namespace {

constexpr const char* kIrqPath = "/IRQ";
constexpr const char* kSystemPath = "/SYSTEM";
constexpr const char* kKeySmiDisable = "SMI_disable";
constexpr const char* kKeyAcpiOs = "ACPI_OS";
// Stands for no absent device above. It has to stay larger than kAcpiLevels, because
// scanDeviceObject refuses to classify at any level from skipLevel upwards.
constexpr u32 kSkipNone = 256;
constexpr u32 kStaPresent = 1u << 0;
constexpr u32 kStaEnabled = 1u << 1;
constexpr u32 kStaUsable = kStaPresent | kStaEnabled;
// Port owners and IRQ owners use different values for nobody, 1023 and 255, so
// acpiPnpResourcesPrint has to test an owner against both.
constexpr u32 kNoPortOwner = 1023;
constexpr u8 kNoIrqOwner = 255;
constexpr u32 kHidTextSize = 10;
constexpr u16 kPciCfgVendor = 0x00;
constexpr u16 kPciCfgHeaderType = 0x0E;
constexpr u16 kPciCfgSecondary = 0x19;
// Bit 7 of the PCI header type marks a multifunction device and has to go before the comparison:
// 0x81 & 0x7F is 1, a PCI-to-PCI bridge.
constexpr u8 kPciHeaderTypeMask = 0x7F;
constexpr u8 kPciHeaderP2p = 1;
constexpr u32 kOscQuery = 1;
constexpr u32 kOscErrorBits = (1u << 1) | (1u << 2);  // unrecognised UUID or revision
constexpr u32 kOscAerControl = 1u << 3;
constexpr u32 kDsmRevision = 0x300;
// Bits 16 and 24 of the mask that _DSM function 0 returns. Both must be set, since
// evaluateDisplayDsm calls exactly those two functions.
constexpr u32 kDsmFunctionsWanted = (1u << 16) | (1u << 24);
constexpr u32 kDsmArgFunction16 = 0x300000;
constexpr u32 kDosOsControlsBrightness = 4;
constexpr u32 kBifElements = 13;
constexpr u32 kBifIntegers = 9;
// Reported as the last full capacity when _BIF gives no usable integer for it.
constexpr u32 kBifDefaultCapacity = 4000;
constexpr u32 kBifLastFullCapacity = 2;

// 33DB4D5B-1FF7-401C-9657-7441C03DD766, PCI host bridge _OSC.
constexpr u8 kOscPciUuid[16] = {0x5B, 0x4D, 0xDB, 0x33, 0xF7, 0x1F, 0x1C, 0x40,
                                0x96, 0x57, 0x74, 0x41, 0xC0, 0x3D, 0xD7, 0x66};
// 4004A400-917D-4CF2-B89C-79B62FD55665, display adapter _DSM.
constexpr u8 kDsmDisplayUuid[16] = {0x00, 0xA4, 0x04, 0x40, 0x7D, 0x91, 0xF2, 0x4C,
                                    0xB8, 0x9C, 0x79, 0xB6, 0x2F, 0xD5, 0x56, 0x65};

// The kit's _OSI strings of operating systems, in the kit's order; the
// feature strings that follow them carry flags and are never touched.
constexpr const char* kOsiStrings[] = {
    "Windows 2000",       "Windows 2001",   "Windows 2001 SP1", "Windows 2001.1",   "Windows 2001 SP2",
    "Windows 2001.1 SP1", "Windows 2006",   "Windows 2006.1",   "Windows 2006 SP1", "Windows 2006 SP2",
    "Windows 2009",       "Windows 2012",   "Windows 2013",     "Windows 2015",     "Windows 2016",
    "Windows 2017",       "Windows 2017.2", "Windows 2018",     "Windows 2018.2",   "Windows 2019",
    "Windows 2020",       "Windows 2021",
};

// The PCI position of the namespace object last seen at one nesting level. The walk visits parents
// before children, so the entries at lower levels describe the ancestors of the current object.
// For a bridge, bus is the one the bridge sits on; the bus behind it is written to the entry one
// level deeper.
struct PciLevelRecord {
    u8 pci;
    u8 bus, device, function;
    // Non-zero for a host bridge or a PCI-to-PCI bridge. Only then is a child's _ADR read as a PCI
    // device and function; below a display adapter it is an output address instead.
    u8 childrenOnPci;
    u32 adr;
};

// Method handles of one display output: bcm sets the brightness, bqc queries it. Either is null
// when the walk met no such method for the output.
struct Backlight {
    acpi_handle bcm;
    acpi_handle bqc;
};

// Everything the walk finds, plus the state of ACPICA and of the SMI setting. Arrays held by
// pointer come from the heap and grow one element at a time, so a pointer to an element is good
// only until the next growth. freeTable must know each owned pointer added here, because it clears
// the whole structure afterwards.
struct State {
    bool started;
    // Makes the registry value be read just once until the table is reset, even when ACPICA is
    // stopped and started again.
    bool smiRead;
    u32 smiDisable;
    bool savedGlobalSmiDisabled, savedPm1SmiDisabled;

    PciRootRecord roots[kAcpiMaxPciRoots];
    u32 rootCount;
    PortDeviceRecord* com;
    u32 comCount;
    PortDeviceRecord* lpt;
    u32 lptCount;
    BoardDeviceRecord boards[kAcpiMaxBoardDevices];
    u32 boardCount;
    acpi_handle batteries[kAcpiMaxBatteries];
    u32 batteryCount;
    acpi_handle powers[kAcpiMaxPowerDevices];
    u32 powerCount;
    acpi_handle* pnp0c02;
    u32 pnp0c02Count;
    AcpiTpmResource tpm12, tpm20;
    AcpiEcRecord ec;
    bool ecPresent;
    bool keyboard, mouse;
    char keyboardHid[kHidTextSize];
    char mouseHid[kHidTextSize];
    char* mouseUid;
    DisplayDeviceRecord* displays;
    u32 displayCount;
    // Indexed by an output's backlightSlot minus one, so that slot 0 can mean no backlight.
    Backlight* backlights;
    u32 backlightCount;
    AcpiDisplayDsm dsm;
    bool dsmValid;
    bool oscValid;
    u32 oscControl;
    char* pci0Uid;
    u32 pci0UidLength;
    bool smbr, smbw;
    u16 hisb, hicb;

    // One entry more than kAcpiLevels, because a device at one level also writes the bus of the
    // level below it.
    PciLevelRecord levels[kAcpiLevels + 1];
    // Level of the absent device whose subtree is being passed over, or kSkipNone.
    u32 skipLevel;
};

State gState;

// Default ids, used when the firmware names no keyboard or mouse or gives an id that copyHid
// cannot hold. An empty first character is the sign that they are still to be set, as at start-up
// and after a reset.
void initTexts() {
    strcpy(gState.keyboardHid, "PNP0303");
    strcpy(gState.mouseHid, "PNP0F13");
}

u32 kitError(acpi_status status) { return errSet(kErrAcpiKit, kLocKit, status); }

// Grows a heap array by one zeroed element; false when out of memory.
template <typename T>
bool growByOne(T** array, u32 count) {
    // The result goes to a separate pointer first: when realloc fails, the old block is still
    // valid and the caller's array stays as it was. The elements are moved as plain bytes, so T
    // must not hold pointers into itself.
    T* grown = static_cast<T*>(realloc(*array, (count + 1) * sizeof(T)));
    if (grown == nullptr) {
        errSet(kErrNotEnoughMemory, kLocGrow, count);
        return false;
    }
    // The new element is zeroed here but not counted. The caller raises its count after success,
    // which lets findOrCreateOutput grow two arrays before it commits to either.
    memset(&grown[count], 0, sizeof(T));
    *array = grown;
    return true;
}

// Copies length bytes and adds a terminator, so the source needs none within that length. The copy
// is needed because ACPICA's device information and results are freed soon after. The caller owns
// it and releases it with free.
char* copyText(const char* text, u32 length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) {
        errSet(kErrNotEnoughMemory, kLocText, length);
        return nullptr;
    }
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Compares only the first length characters, so a longer id with the same beginning matches too. A
// null id never matches, which lets callers pass hidOf's result unchecked.
bool idMatches(const char* id, const char* want, u32 length) { return id != nullptr && strncmp(id, want, length) == 0; }

// Null when the device has no _HID or an empty one. The string belongs to info and dies with it.
const char* hidOf(const acpi_device_info* info) {
    return (info->valid & ACPI_VALID_HID) != 0 && info->hardware_id.length != 0 ? info->hardware_id.string : nullptr;
}

// The hardware id or one of the compatible ids begins with want.
bool hasId(const acpi_device_info* info, const char* want) {
    const u32 n = static_cast<u32>(strlen(want));
    if (idMatches(hidOf(info), want, n)) return true;
    if ((info->valid & ACPI_VALID_CID) == 0) return false;
    for (u32 i = 0; i < info->compatible_id_list.count; ++i)
        if (idMatches(info->compatible_id_list.ids[i].string, want, n)) return true;
    return false;
}

// Evaluates a method into a kit-allocated object; null without result.
acpi_status evaluate(acpi_handle handle, const char* name, acpi_object_list* args, acpi_object** result) {
    // ACPI_ALLOCATE_BUFFER makes ACPICA allocate the result at the size it needs. A non-null
    // result belongs to the caller and goes back through acpi_os_free, not free. The name may be
    // null when the handle is the method itself, as scanMethodObject uses it.
    acpi_buffer out{ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, const_cast<char*>(name), args, &out);
    *result = ACPI_SUCCESS(status) ? static_cast<acpi_object*>(out.pointer) : nullptr;
    if (ACPI_FAILURE(status) && out.pointer != nullptr) acpi_os_free(out.pointer);
    return status;
}

// Success means that *value was written. A missing result or one of another type gives AE_TYPE and
// leaves *value alone, so a caller's default survives.
acpi_status evaluateInteger(acpi_handle handle, const char* name, acpi_object_list* args, u64* value) {
    acpi_object* result = nullptr;
    acpi_status status = evaluate(handle, name, args, &result);
    if (ACPI_FAILURE(status)) return status;
    status = result != nullptr && result->type == ACPI_TYPE_INTEGER ? AE_OK : AE_TYPE;
    if (status == AE_OK) *value = result->integer.value;
    if (result != nullptr) acpi_os_free(result);
    return status;
}

acpi_status evaluateWithInteger(acpi_handle handle, const char* name, u64 argument) {
    acpi_object arg{};
    arg.type = ACPI_TYPE_INTEGER;
    arg.integer.value = argument;
    acpi_object_list args{1, &arg};
    // The null result buffer tells ACPICA to drop whatever the method returns.
    return acpi_evaluate_object(handle, const_cast<char*>(name), &args, nullptr);
}

// ---- _CRS walkers ----------------------------------------------------------------------

acpi_status collectWindow(acpi_resource* resource, void* context) {
    // Keeps the memory windows of a host bridge. Descriptors that are not addresses, and I/O or
    // bus number ranges, are passed over with AE_OK so that the walk goes on to the next one. A
    // window that finds no memory is left out in the same way.
    PciRootRecord* root = static_cast<PciRootRecord*>(context);
    acpi_resource_address64 address{};
    if (ACPI_FAILURE(acpi_resource_to_address64(resource, &address))) return AE_OK;
    if (address.resource_type != ACPI_MEMORY_RANGE) return AE_OK;
    if (!growByOne(&root->windows, root->windowCount)) return AE_OK;
    // The reference is taken after the growth, since realloc may have moved the array.
    AcpiPciWindow& w = root->windows[root->windowCount++];
    w.minimum = address.address.minimum;
    w.maximum = address.address.maximum;
    w.length = address.address.address_length;
    return AE_OK;
}

// Remembers across callbacks which descriptors were already met. Zero in the record cannot tell
// that, because the record starts out zeroed.
struct PortWalk {
    PortDeviceRecord* port;
    bool sawIrq, sawIo;
};

// One IRQ with one interrupt and one I/O range; anything more makes the
// record invalid.
acpi_status collectPort(acpi_resource* resource, void* context) {
    PortWalk* walk = static_cast<PortWalk*>(context);
    PortDeviceRecord* port = walk->port;
    bool& sawIrq = walk->sawIrq;
    bool& sawIo = walk->sawIo;
    if (resource->type == ACPI_RESOURCE_TYPE_IRQ) {
        const acpi_resource_irq& irq = resource->data.irq;
        // A second IRQ descriptor, or one listing several interrupts, leaves no single answer.
        // AE_CTRL_TERMINATE ends the resource walk without making it an error, so recordPort
        // learns of this only from valid. A port that has no IRQ or no I/O descriptor at all stays
        // valid, with zeros in those fields.
        if (sawIrq || irq.interrupt_count != 1) {
            port->valid = 0;
            return AE_CTRL_TERMINATE;
        }
        sawIrq = true;
        port->irq = irq.interrupts[0];
        port->irqFlags = static_cast<u8>((irq.triggering == ACPI_EDGE_SENSITIVE ? kAcpiIrqEdge : 0) |
                                         (irq.polarity == ACPI_ACTIVE_LOW ? kAcpiIrqActiveLow : 0) |
                                         (irq.shareable == ACPI_SHARED ? kAcpiIrqShareable : 0));
    } else if (resource->type == ACPI_RESOURCE_TYPE_IO) {
        if (sawIo) {
            port->valid = 0;
            return AE_CTRL_TERMINATE;
        }
        sawIo = true;
        port->ioBase = resource->data.io.minimum;
        port->ioLength = resource->data.io.address_length;
    }
    return AE_OK;
}

// Takes the first 32-bit memory descriptor, fixed or relocatable, and stops there. For the
// relocatable kind the minimum serves as the base. Without either kind the resource keeps its
// earlier contents, all zero on the first walk.
acpi_status collectTpm(acpi_resource* resource, void* context) {
    AcpiTpmResource* tpm = static_cast<AcpiTpmResource*>(context);
    if (resource->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
        tpm->writeProtect = resource->data.fixed_memory32.write_protect;
        tpm->base = resource->data.fixed_memory32.address;
        tpm->length = resource->data.fixed_memory32.address_length;
        return AE_CTRL_TERMINATE;
    }
    if (resource->type == ACPI_RESOURCE_TYPE_MEMORY32) {
        tpm->writeProtect = 0;
        tpm->base = resource->data.memory32.minimum;
        tpm->length = resource->data.memory32.address_length;
        return AE_CTRL_TERMINATE;
    }
    return AE_OK;
}

acpi_status collectBoard(acpi_resource* resource, void* context) {
    BoardDeviceRecord* board = static_cast<BoardDeviceRecord*>(context);
    if (resource->type == ACPI_RESOURCE_TYPE_IO) {
        // Each I/O range is appended, while the IRQ fields exist once and a later IRQ descriptor
        // overwrites them. An IRQ descriptor without interrupts is ignored, since interrupts[0]
        // would mean nothing.
        if (!growByOne(&board->ioRanges, board->ioRangeCount)) return AE_OK;
        AcpiIoRange& r = board->ioRanges[board->ioRangeCount++];
        r.decode = resource->data.io.io_decode;
        r.alignment = resource->data.io.alignment;
        r.length = resource->data.io.address_length;
        r.minimum = resource->data.io.minimum;
        r.maximum = resource->data.io.maximum;
    } else if (resource->type == ACPI_RESOURCE_TYPE_IRQ && resource->data.irq.interrupt_count != 0) {
        const acpi_resource_irq& irq = resource->data.irq;
        board->triggering = irq.triggering;
        board->polarity = irq.polarity;
        board->shareable = irq.shareable;
        board->wake = irq.wake_capable;
        board->irqPresent = 1;
        board->irq = irq.interrupts[0];
    }
    return AE_OK;
}

// The controller's data and command ports: its first and second I/O descriptors.
acpi_status collectEc(acpi_resource* resource, void* context) {
    AcpiEcRecord* ec = static_cast<AcpiEcRecord*>(context);
    // Zero means that the descriptor is not an I/O port, so a port number of 0 is passed over as
    // well. With descriptors for 0x62 and then 0x66, the first call fills dataPort and the second
    // fills commandPort and ends the walk.
    u16 port = 0;
    if (resource->type == ACPI_RESOURCE_TYPE_IO) port = resource->data.io.minimum;
    if (resource->type == ACPI_RESOURCE_TYPE_FIXED_IO) port = resource->data.fixed_io.address;
    if (port == 0) return AE_OK;
    if (ec->dataPort == 0) {
        ec->dataPort = port;
        return AE_OK;
    }
    ec->commandPort = port;
    return AE_CTRL_TERMINATE;
}

// Gives fixed memory claimed by a motherboard device to the firmware in the memory map, with no
// operating system as owner. Empty ranges are left out.
acpi_status collectMotherboardMemory(acpi_resource* resource, void*) {
    if (resource->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32 && resource->data.fixed_memory32.address_length != 0)
        memSetRangeOwner(resource->data.fixed_memory32.address, resource->data.fixed_memory32.address_length,
                         kMemTypeFirmware, kNoIrqOwner);
    return AE_OK;
}

acpi_status walkCrs(acpi_handle handle, acpi_walk_resource_callback callback, void* context) {
    return acpi_walk_resources(handle, const_cast<char*>(METHOD_NAME__CRS), callback, context);
}

// ---- Devices -----------------------------------------------------------------------------

// The firmware re-applies a port's current settings: _CRS handed to _SRS.
void reapplyCurrentResources(acpi_handle handle) {
    // The buffer _CRS returns is already in the form _SRS expects, so it is passed on unchanged as
    // the only argument. A failing _CRS or a result that is no buffer leaves the port alone, and a
    // failure of _SRS is ignored.
    acpi_object* crs = nullptr;
    if (ACPI_FAILURE(evaluate(handle, METHOD_NAME__CRS, nullptr, &crs)) || crs == nullptr) return;
    if (crs->type == ACPI_TYPE_BUFFER) {
        acpi_object_list args{1, crs};
        acpi_evaluate_object(handle, const_cast<char*>(METHOD_NAME__SRS), &args, nullptr);
    }
    acpi_os_free(crs);
}

void recordPort(acpi_handle handle, const acpi_device_info* info, u32 eisaId, bool serial) {
    PortDeviceRecord port{};
    // Reads the port's resources, has the firmware apply them again and appends the record to the
    // serial or parallel list. Settings are applied again even for a port that collectPort found
    // invalid; such a port is only left out of the list.
    port.flagLayout = kAcpiIrqLayoutIrq;
    port.valid = 1;
    port.eisaId = eisaId;
    PortWalk walk{&port, false, false};
    walkCrs(handle, collectPort, &walk);

    // The firmware may talk to the port while it re-applies it.
    u32 flags = 0;
    logGetFlags(&flags);
    // Only the serial sink's bit is cleared, and the full flags come back right after the firmware
    // call. Otherwise a log line could reach the same port while _SRS is reprogramming it.
    if (serial) {
        u8 quiet = static_cast<u8>(flags & ~static_cast<u32>(kLogSinkSerial));
        logSetFlags(&quiet);
    }
    reapplyCurrentResources(handle);
    if (serial) {
        u8 restore = static_cast<u8>(flags);
        logSetFlags(&restore);
    }
    if (!port.valid) return;

    if ((info->valid & ACPI_VALID_UID) != 0 && info->unique_id.length != 0)
        port.name = copyText(info->unique_id.string, static_cast<u32>(strlen(info->unique_id.string)));
    PortDeviceRecord** list = serial ? &gState.com : &gState.lpt;
    u32* count = serial ? &gState.comCount : &gState.lptCount;
    if (!growByOne(list, *count)) {
        // The name was not handed to the table yet, so it has to be freed here.
        free(port.name);
        return;
    }
    (*list)[(*count)++] = port;
}

void recordRoot(acpi_handle handle, u8 bus, u32 sta) {
    // The root is recorded before scanDeviceObject decides whether to classify the device, so the
    // enabled bit is tested here. Roots beyond the table's size are dropped.
    if (gState.rootCount >= kAcpiMaxPciRoots || (sta & kStaEnabled) == 0) return;
    PciRootRecord& root = gState.roots[gState.rootCount++];
    root = PciRootRecord{handle, bus, 0, nullptr};
    walkCrs(handle, collectWindow, &root);
}

void copyHid(char* text, const acpi_device_info* info) {
    const char* hid = hidOf(info);
    // The text holds nine characters and the terminator. A missing or longer id leaves the default
    // in place. The device may have matched through a compatible id, in which case its own
    // hardware id is what gets stored.
    if (hid != nullptr && strlen(hid) < kHidTextSize) strcpy(text, hid);
}

// Returns a non-zero status only when the walk must stop.
acpi_status classify(acpi_handle handle, const acpi_device_info* info) {
    const char* hid = hidOf(info);
    // Only devices that are present, enabled and not below an absent one get here. The order of
    // the tests decides: the first match wins, and most tests look at the hardware id alone, while
    // the TPM, keyboard and mouse tests also accept compatible ids.
    if (idMatches(hid, "PNP0C09", 7)) {
        AcpiEcRecord ec{handle, 0, 0};
        walkCrs(handle, collectEc, &ec);
        gState.ec = ec;
        gState.ecPresent = true;
        const acpi_status status = acpiEcParseCrs(handle);
        // An embedded controller without the method acpiEcParseCrs looks for is acceptable. Any
        // other failure is returned and ends the whole namespace walk, so devices after this one
        // are not recorded.
        if (status != AE_OK && status != AE_NOT_FOUND) return status;
        return AE_OK;
    }
    if (idMatches(hid, "PNP0C0A", 7)) {
        if (gState.batteryCount < kAcpiMaxBatteries) gState.batteries[gState.batteryCount++] = handle;
        return AE_OK;
    }
    if (idMatches(hid, "ACPI0003", 8)) {
        if (gState.powerCount < kAcpiMaxPowerDevices) gState.powers[gState.powerCount++] = handle;
        return AE_OK;
    }
    if (idMatches(hid, "PNP0C02", 7)) {
        if (growByOne(&gState.pnp0c02, gState.pnp0c02Count)) gState.pnp0c02[gState.pnp0c02Count++] = handle;
        return AE_OK;
    }
    static const struct {
        const char* id;
        u32 eisa;
        bool serial;
    } kPorts[] = {{"PNP0500", kAcpiEisaPnp0500, true},
                  {"PNP0501", kAcpiEisaPnp0501, true},
                  {"PNP0502", kAcpiEisaPnp0502, true},
                  {"PNP0400", kAcpiEisaPnp0400, false},
                  {"PNP0401", kAcpiEisaPnp0401, false}};
    for (const auto& p : kPorts)
        if (idMatches(hid, p.id, 7)) {
            recordPort(handle, info, p.eisa, p.serial);
            return AE_OK;
        }
    if (hasId(info, "PNP0C31")) {
        walkCrs(handle, collectTpm, &gState.tpm12);
    } else if (hasId(info, "MSFT0101")) {
        walkCrs(handle, collectTpm, &gState.tpm20);
    } else if (gState.boardCount < kAcpiMaxBoardDevices &&
               (idMatches(hid, "BUR0041", 7) || idMatches(hid, "BUR0042", 7) || idMatches(hid, "BUR0050", 7))) {
        // A slot is taken and cleared before the walk, because collectBoard appends to the record
        // in place. The hardware id is known to be non-null here, since one of the comparisons
        // matched it.
        BoardDeviceRecord& board = gState.boards[gState.boardCount++];
        board = BoardDeviceRecord{};
        memcpy(board.id, hid, 7);
        walkCrs(handle, collectBoard, &board);
    } else if (hasId(info, "PNP0303")) {
        copyHid(gState.keyboardHid, info);
        gState.keyboard = true;
    } else if (hasId(info, "PNP0F13")) {
        copyHid(gState.mouseHid, info);
        // The first mouse with a unique id supplies it; later ones do not replace it, which also
        // keeps the first copy from leaking.
        if ((info->valid & ACPI_VALID_UID) != 0 && info->unique_id.length != 0 && gState.mouseUid == nullptr)
            gState.mouseUid = copyText(info->unique_id.string, static_cast<u32>(strlen(info->unique_id.string)));
        gState.mouse = true;
    }
    return AE_OK;
}

// Works out the device's PCI position for its children first and classifies it last. Even a device
// that will not be classified gets its level entry, so that objects below it do not see data left
// by an earlier sibling.
acpi_status scanDeviceObject(acpi_handle handle, u32 level, const acpi_device_info* info) {
    u64 sta = 0;
    acpi_status status = evaluateInteger(handle, METHOD_NAME__STA, nullptr, &sta);
    // A device without _STA counts as present and enabled, as ACPI defines it. Any other
    // evaluation failure is returned and stops the walk.
    if (status == AE_NOT_FOUND) sta = ~0ull;
    else if (ACPI_FAILURE(status)) return status;
    const u32 usable = static_cast<u32>(sta) & kStaUsable;

    // Suppose a device at level 3 is absent: skipLevel becomes 3. Its child at level 4 fails this
    // test, so skipLevel stays and the child is not classified. The next level 3 device enters
    // here again and, when usable, sets skipLevel back to kSkipNone. A deeper device can therefore
    // never lift the skip of its ancestor.
    if (level <= gState.skipLevel) gState.skipLevel = usable != 0 ? kSkipNone : level;

    // Each device derives its own record; only the bus comes from above.
    PciLevelRecord& rec = gState.levels[level];
    // The parent stored this bus before the walk came down here. It has to be saved across the
    // clearing, which removes the leftovers of the previous device at this level.
    const u8 bus = rec.bus;
    rec = PciLevelRecord{};
    rec.bus = bus;
    const bool hasAdr = (info->valid & ACPI_VALID_ADR) != 0;
    // 0xFF fails the limits of 32 devices and 8 functions further down, so a device without _ADR
    // is never probed in configuration space. An _ADR of 0x001F0003 gives device 31, function 3.
    u32 device = 0xFF, function = 0xFF;
    if (hasAdr) {
        device = static_cast<u32>(info->address >> 16) & 0xFF;
        function = static_cast<u32>(info->address) & 0xFF;
        rec.adr = static_cast<u32>(info->address);
    }

    const char* hid = hidOf(info);
    bool root = false;
    if (hid != nullptr) {
        if (memcmp(&info->name, "PCI0", 4) == 0) {
            rec.pci = 1;
            rec.bus = 0;
            rec.childrenOnPci = 1;
            root = true;
            if ((info->valid & ACPI_VALID_UID) != 0 && gState.pci0Uid == nullptr && info->unique_id.length != 0) {
                gState.pci0UidLength = info->unique_id.length;
                gState.pci0Uid = copyText(info->unique_id.string, info->unique_id.length);
            }
        }
        if (idMatches(hid, "PNP0A08", 7) || idMatches(hid, "PNP0A03", 7)) {
            u64 bbn = 0;
            acpi_object* result = nullptr;
            // A host bridge's own bus number comes from _BBN. When that fails the bridge is taken
            // to be on bus 0, the usual case of a single root. An integer is cut to eight bits; a
            // result of any other type leaves the bus as it was.
            acpi_status b = evaluate(handle, METHOD_NAME__BBN, nullptr, &result);
            if (ACPI_FAILURE(b)) {
                rec.pci = 1;
                rec.bus = 0;
                rec.childrenOnPci = 1;
            } else if (result != nullptr && result->type == ACPI_TYPE_INTEGER) {
                bbn = result->integer.value;
                rec.childrenOnPci = 1;
                rec.bus = static_cast<u8>(bbn);
            } else {
                rec.pci = 0;
            }
            if (result != nullptr) acpi_os_free(result);
            root = true;
        }
        // One call for both tests above, so a bridge named PCI0 that also has a host bridge id is
        // recorded once, with the bus from _BBN.
        if (root) recordRoot(handle, rec.bus, static_cast<u32>(sta));
    }

    // The parent must be a bridge, otherwise _ADR has another meaning. Level 0 has no parent
    // entry, hence the first test, which also keeps the index from wrapping.
    if (level > 0 && device < 32 && function < 8 && gState.levels[level - 1].childrenOnPci) {
        const u8 d = static_cast<u8>(device), f = static_cast<u8>(function);
        // A vendor id of 0xFFFF is what a read returns when no function answers. Firmware often
        // describes devices that are not fitted, and those must not become the PCI function of the
        // methods below them.
        if (pciCfgRead16(rec.bus, d, f, kPciCfgVendor) != 0xFFFF) {
            rec.pci = 1;
            rec.device = d;
            rec.function = f;
            if ((pciCfgRead8(rec.bus, d, f, kPciCfgHeaderType) & kPciHeaderTypeMask) == kPciHeaderP2p) {
                rec.childrenOnPci = 1;
                // Children of a bridge live on its secondary bus, taken from the bridge's
                // configuration space. A bridge on bus 0 whose register 0x19 holds 3 makes its
                // children be probed on bus 3.
                gState.levels[level + 1].bus = pciCfgRead8(rec.bus, d, f, kPciCfgSecondary);
            } else {
                gState.levels[level + 1].bus = rec.bus;
            }
        }
    }
    if (root) gState.levels[level + 1].bus = rec.bus;

    // Classifying needs both the present and the enabled bit, while either one is enough to keep
    // the subtree from being skipped. A device that is present but disabled is thus left out and
    // its usable children are still recorded.
    if (usable != kStaUsable || level >= gState.skipLevel) return AE_OK;
    return classify(handle, info);
}

// Keyed by bus, device and function, so the display methods of one adapter meet in one record
// whatever their order. The result points into an array that the next new display may move; use it
// before creating another. Null means out of memory.
DisplayDeviceRecord* findOrCreateDisplay(u8 bus, u8 device, u8 function) {
    for (u32 i = 0; i < gState.displayCount; ++i) {
        DisplayDeviceRecord& d = gState.displays[i];
        if (d.bus == bus && d.device == device && d.function == function) return &d;
    }
    if (!growByOne(&gState.displays, gState.displayCount)) return nullptr;
    DisplayDeviceRecord& d = gState.displays[gState.displayCount++];
    d.bus = bus;
    d.device = device;
    d.function = function;
    return &d;
}

DisplayOutputRecord* findOrCreateOutput(const PciLevelRecord& pci, u32 address) {
    DisplayDeviceRecord* display = findOrCreateDisplay(pci.bus, pci.device, pci.function);
    if (display == nullptr) return nullptr;
    for (u32 i = 0; i < display->outputCount; ++i)
        if (display->outputs[i].address == address) return &display->outputs[i];
    if (display->outputCount == 0xFF) return nullptr;
    // Both arrays are grown before either count changes, so an output never exists without its
    // backlight entry. If the second growth fails, the spare backlight element is simply reused by
    // the next attempt.
    if (!growByOne(&gState.backlights, gState.backlightCount)) return nullptr;
    if (!growByOne(&display->outputs, display->outputCount)) return nullptr;
    ++gState.backlightCount;
    DisplayOutputRecord& out = display->outputs[display->outputCount++];
    out.address = address;
    // Stored after the count was raised, so the first output gets slot 1 and uses backlights[0].
    out.backlightSlot = gState.backlightCount;
    return &out;
}

// Appends the package's integers, cut to 32 bits, and passes over elements of other types. With
// nonZeroOnly zeros are dropped too: a list of 100, 50, 0, 10 is kept as 100, 50, 10. When memory
// runs out, the values gathered so far remain.
void keepIntegers(const acpi_object* package, u32** values, u32* count, bool nonZeroOnly) {
    if (package == nullptr || package->type != ACPI_TYPE_PACKAGE) return;
    for (u32 i = 0; i < package->package.count; ++i) {
        const acpi_object& e = package->package.elements[i];
        if (e.type != ACPI_TYPE_INTEGER || (nonZeroOnly && e.integer.value == 0)) continue;
        if (!growByOne(values, *count)) return;
        (*values)[(*count)++] = static_cast<u32>(e.integer.value);
    }
}

void evaluateOsc(acpi_handle handle) {
    // The first word asks for a query, which reports what the firmware would grant without handing
    // control over. The other two offer every support and control bit, so the answer shows the
    // full set. The arguments are the UUID, revision 1, the count of three words and the words
    // themselves.
    u32 capabilities[3] = {kOscQuery, 0xFFFFFFFF, 0xFFFFFFFF};
    acpi_object args[4]{};
    args[0].type = ACPI_TYPE_BUFFER;
    args[0].buffer.length = sizeof kOscPciUuid;
    args[0].buffer.pointer = const_cast<u8*>(kOscPciUuid);
    args[1].type = ACPI_TYPE_INTEGER;
    args[1].integer.value = 1;
    args[2].type = ACPI_TYPE_INTEGER;
    args[2].integer.value = 3;
    args[3].type = ACPI_TYPE_BUFFER;
    args[3].buffer.length = sizeof capabilities;
    args[3].buffer.pointer = reinterpret_cast<u8*>(capabilities);
    acpi_object_list list{4, args};
    acpi_object* result = nullptr;
    if (ACPI_FAILURE(evaluate(handle, nullptr, &list, &result)) || result == nullptr) return;
    // Three words are read from the answer, so 12 bytes are the least it may have.
    if (result->type == ACPI_TYPE_BUFFER && result->buffer.length >= 12) {
        u32 words[3];
        memcpy(words, result->buffer.pointer, sizeof words);
        if ((words[0] & kOscErrorBits) == 0) {
            // Control of advanced error reporting is removed from what the firmware granted: an
            // answer of 0x1D is stored as 0x15. oscValid is what separates a granted value of 0
            // from no answer.
            gState.oscControl = words[2] & ~kOscAerControl;
            gState.oscValid = true;
        }
    }
    acpi_os_free(result);
}

acpi_status evaluateDsm(acpi_handle handle, u32 function, acpi_object* argument, acpi_object** result) {
    acpi_object args[4]{};
    args[0].type = ACPI_TYPE_BUFFER;
    args[0].buffer.length = sizeof kDsmDisplayUuid;
    args[0].buffer.pointer = const_cast<u8*>(kDsmDisplayUuid);
    args[1].type = ACPI_TYPE_INTEGER;
    args[1].integer.value = kDsmRevision;
    args[2].type = ACPI_TYPE_INTEGER;
    args[2].integer.value = function;
    // _DSM takes four arguments, the last being a package by convention. A call without an
    // argument passes an empty package; function 16 passes its integer in that place directly.
    acpi_object empty{};
    empty.type = ACPI_TYPE_PACKAGE;
    args[3] = argument != nullptr ? *argument : empty;
    acpi_object_list list{4, args};
    return evaluate(handle, nullptr, &list, result);
}

void evaluateDisplayDsm(acpi_handle handle, const PciLevelRecord& pci) {
    // The first display adapter that answers all three calls supplies the data, and later ones are
    // not asked. The record is built in a local variable and stored only when complete, so a
    // failure halfway leaves gState unchanged.
    if (gState.dsmValid) return;
    acpi_object* result = nullptr;
    if (ACPI_FAILURE(evaluateDsm(handle, 0, nullptr, &result)) || result == nullptr) return;
    // Stays 0 when the answer is not a buffer of at least four bytes, and the test below then
    // rejects the device.
    u32 functions = 0;
    if (result->type == ACPI_TYPE_BUFFER && result->buffer.length >= 4) memcpy(&functions, result->buffer.pointer, 4);
    acpi_os_free(result);
    if ((functions & kDsmFunctionsWanted) != kDsmFunctionsWanted) return;

    AcpiDisplayDsm dsm{pci.bus, pci.device, 0, nullptr, 0};
    acpi_object arg{};
    arg.type = ACPI_TYPE_INTEGER;
    arg.integer.value = kDsmArgFunction16;
    if (ACPI_FAILURE(evaluateDsm(handle, 16, &arg, &result)) || result == nullptr) return;
    if (result->type == ACPI_TYPE_BUFFER) {
        // At least one byte is requested, so that an empty buffer still gives a non-null pointer.
        // Null afterwards means the result was no buffer or memory ran out.
        dsm.buffer = static_cast<u8*>(malloc(result->buffer.length != 0 ? result->buffer.length : 1));
        if (dsm.buffer != nullptr) {
            memcpy(dsm.buffer, result->buffer.pointer, result->buffer.length);
            dsm.bufferLength = result->buffer.length;
        }
    }
    acpi_os_free(result);
    if (dsm.buffer == nullptr) return;
    if (ACPI_FAILURE(evaluateDsm(handle, 24, nullptr, &result)) || result == nullptr ||
        result->type != ACPI_TYPE_INTEGER) {
        if (result != nullptr) acpi_os_free(result);
        free(dsm.buffer);
        return;
    }
    dsm.value = result->integer.value;
    acpi_os_free(result);
    gState.dsm = dsm;
    gState.dsmValid = true;
}

void scanMethodObject(acpi_handle handle, u32 level, const acpi_device_info* info) {
    // The ACPI name is four characters without a terminator, so one is added for the comparisons.
    char name[5];
    memcpy(name, &info->name, 4);
    name[4] = 0;
    // The device that owns the method, then up to the nearest PCI function.
    const PciLevelRecord* pci = nullptr;
    // Goes from the owning device towards the root and stops at the first entry marked as PCI. For
    // a method of an output below an adapter this passes the output and finds the adapter. Level 0
    // is not looked at, because the walk never fills it.
    for (u32 l = level - 1; l > 0 && pci == nullptr; --l)
        if (gState.levels[l].pci) pci = &gState.levels[l];
    if (pci == nullptr) {
        if (strcmp(name, "SMBR") == 0) gState.smbr = true;
        if (strcmp(name, "SMBW") == 0) gState.smbw = true;
        return;
    }
    // The _ADR of the device that owns the method. Under the same adapter it tells one output from
    // another, so _BCL, _BCM and _BQC of one output share a record.
    const u32 outputAddress = gState.levels[level - 1].adr;

    if (strcmp(name, "_BCL") == 0) {
        DisplayOutputRecord* out = findOrCreateOutput(*pci, outputAddress);
        if (out == nullptr) return;
        acpi_object* result = nullptr;
        if (ACPI_SUCCESS(evaluate(handle, nullptr, nullptr, &result)) && result != nullptr) {
            // Only the first list that yields values is kept, so a repeated method does not append
            // its levels again.
            if (out->levelCount == 0) keepIntegers(result, &out->levels, &out->levelCount, true);
            acpi_os_free(result);
        }
    } else if (strcmp(name, "_BCM") == 0) {
        DisplayOutputRecord* out = findOrCreateOutput(*pci, outputAddress);
        if (out != nullptr) gState.backlights[out->backlightSlot - 1].bcm = handle;
    } else if (strcmp(name, "_BQC") == 0) {
        DisplayOutputRecord* out = findOrCreateOutput(*pci, outputAddress);
        if (out == nullptr) return;
        u64 current = 0;
        if (ACPI_SUCCESS(evaluateInteger(handle, nullptr, nullptr, &current)))
            out->currentLevel = static_cast<u32>(current);
        gState.backlights[out->backlightSlot - 1].bqc = handle;
    } else if (strcmp(name, "_DOD") == 0) {
        DisplayDeviceRecord* display = findOrCreateDisplay(pci->bus, pci->device, pci->function);
        acpi_object* result = nullptr;
        if (display != nullptr && ACPI_SUCCESS(evaluate(handle, nullptr, nullptr, &result)) && result != nullptr) {
            // Zero is kept here, unlike in the brightness list, because it can be a valid output
            // id.
            if (display->dodCount == 0) keepIntegers(result, &display->dodIds, &display->dodCount, false);
            acpi_os_free(result);
        }
    } else if (strcmp(name, "_DOS") == 0) {
        evaluateWithInteger(handle, nullptr, kDosOsControlsBrightness);
    } else if (strcmp(name, "_OSC") == 0) {
        if (pci->bus == 0) evaluateOsc(handle);
    } else if (strcmp(name, "_DSM") == 0) {
        evaluateDisplayDsm(handle, *pci);
    }
}

acpi_status scanCallback(acpi_handle handle, u32 level, void*, void**) {
    return static_cast<acpi_status>(acpiScanDevice(handle, level));
}

// Marks every operating-system string after the configured one unsupported.
void applyAcpiOs() {
    char wanted[kAcpiOsNameSize] = {};
    if (regReadString(kSystemPath, kKeyAcpiOs, wanted, sizeof wanted) == 0 || wanted[0] == 0) return;
    constexpr u32 n = sizeof kOsiStrings / sizeof kOsiStrings[0];
    u32 match = n;
    for (u32 i = 0; i < n && match == n; ++i)
        if (strcmp(kOsiStrings[i], wanted) == 0) match = i;
    if (match == n) {
        logPrint(3, "Key \"%s\" will be ignored because \"%s\" is unknown.\n", kKeyAcpiOs, wanted);
        return;
    }
    // With "Windows 2009" configured, match is 10 and the entries 11 to 21, from "Windows 2012"
    // on, are withdrawn. Firmware that looks for the newest supported system then finds the
    // configured one.
    for (u32 i = match + 1; i < n; ++i) acpi_remove_interface(const_cast<char*>(kOsiStrings[i]));
    logPrintNoScreen("ACPI OS successfully set to \"%s\".\n", wanted);
}

// Nested arrays and strings go before the arrays that hold them. Clearing the structure at the end
// zeroes every count and pointer, so a second call frees nothing twice.
void freeTable() {
    for (u32 i = 0; i < gState.rootCount; ++i) free(gState.roots[i].windows);
    for (u32 i = 0; i < gState.comCount; ++i) free(gState.com[i].name);
    for (u32 i = 0; i < gState.lptCount; ++i) free(gState.lpt[i].name);
    free(gState.com);
    free(gState.lpt);
    for (u32 i = 0; i < gState.boardCount; ++i) free(gState.boards[i].ioRanges);
    free(gState.pnp0c02);
    free(gState.mouseUid);
    for (u32 i = 0; i < gState.displayCount; ++i) {
        free(gState.displays[i].dodIds);
        for (u32 o = 0; o < gState.displays[i].outputCount; ++o) free(gState.displays[i].outputs[o].levels);
        free(gState.displays[i].outputs);
    }
    free(gState.displays);
    free(gState.backlights);
    free(gState.dsm.buffer);
    free(gState.pci0Uid);
    gState = State{};
}

}  // namespace

// ---- The kit ------------------------------------------------------------------------------

u32 acpiStartAcpica() {
    // Repeated calls are cheap and harmless, which lets acpiEnumerateDevices and acpiShutdown both
    // call this without knowing who came first.
    if (gState.started) return 0;
    if (!gState.smiRead) {
        gState.smiRead = true;
        regReadDword(kIrqPath, kKeySmiDisable, &gState.smiDisable);
    }
    // The chipset's SMI state is saved and put back around the kit's work.
    const bool smi = gState.smiDisable != 0;
    if (smi) {
        smiGetState(&gState.savedGlobalSmiDisabled, &gState.savedPm1SmiDisabled);
        // SMIs are enabled globally while ACPICA starts, since firmware code may hand work to its
        // SMI handler. The PM1 setting is passed back as it was.
        smiSetState(false, gState.savedPm1SmiDisabled);
    }

    acpi_status status = acpi_initialize_subsystem();
    // With a null array ACPICA allocates its own list of tables, starting with room for one.
    if (ACPI_SUCCESS(status)) status = acpi_initialize_tables(nullptr, 1, FALSE);
    if (ACPI_SUCCESS(status)) status = acpi_load_tables();
    // The chipset stays in legacy mode: ACPI mode and the SCI belong to the
    // operating system that owns the SCI's IRQ.
    if (ACPI_SUCCESS(status)) status = acpi_enable_subsystem(ACPI_NO_ACPI_ENABLE);
    if (ACPI_FAILURE(status)) {
        acpi_terminate();
        return kitError(status);
    }

    applyAcpiOs();
    acpi_dbg_level = 0;
    status = acpi_initialize_objects(ACPI_FULL_INITIALIZATION);
    if (ACPI_FAILURE(status)) {
        acpi_terminate();
        return kitError(status);
    }

    gState.started = true;
    if (smi) {
        bool global = false, pm1 = false;
        // The state is read again because the PM1 part may have changed meanwhile. Only the global
        // setting goes back to its saved value.
        smiGetState(&global, &pm1);
        smiSetState(gState.savedGlobalSmiDisabled, pm1);
    }
    return 0;
}

bool acpiAcpicaStarted() { return gState.started; }

void acpiStopAcpica() {
    if (!gState.started) return;
    acpi_disable_all_gpes();
    acpi_status status = acpi_disable();
    // Hardware that does not confirm the switch back to legacy mode is accepted. Other failures
    // are recorded, yet the shutdown goes on, so ACPICA always counts as stopped afterwards.
    if (ACPI_FAILURE(status) && status != AE_NO_HARDWARE_RESPONSE) kitError(status);
    status = acpi_terminate();
    if (ACPI_FAILURE(status)) kitError(status);
    if (gState.smiDisable != 0) smiSetState(gState.savedGlobalSmiDisabled, gState.savedPm1SmiDisabled);
    gState.started = false;
}

u32 acpiShutdown() {
    errClear();
    // Without an RSDP there is no ACPI to switch off with, and 0 tells the caller that nothing was
    // tried.
    if (acpiGetRsdpCopy() == nullptr) return 0;
    // Comes before the CPU leaves virtualization, so that a failing start returns with the CPU
    // still in its old state.
    u32 error = acpiStartAcpica();
    if (error != 0) return error;
    // The power-off leaves VMX or SVM operation first, and turns SMIs on and
    // the chipset to ACPI mode.
    cpuLeaveVirtualization();
    smiSetState(false, true);
    acpi_enter_sleep_state_prep(ACPI_STATE_S5);
    acpi_enter_sleep_state(ACPI_STATE_S5);
    acpiStopAcpica();
    // Reached only when the machine is still running after the request for S5, so coming back here
    // is itself the failure.
    return errSet(kErrAcpiKit, kLocShutdown, AE_ERROR);
}

u32 acpiSetPicMode(u32 model) {
    // The ACPI interrupt models are numbered from 0, PIC, over 1, APIC, to 2, SAPIC. Larger values
    // are refused before the firmware sees them.
    if (model > kAcpiSapicModel) return errSet(kErrAcpiModel, kLocPicModel, model);
    acpi_status status = evaluateWithInteger(nullptr, "\\_PIC", model);
    if (ACPI_FAILURE(status)) return kitError(status);
    return 0;
}

// ---- The walk -----------------------------------------------------------------------------

u32 acpiEnumerateDevices() {
    // Results are appended to the table, not replaced, so a second walk needs acpiDevicesReset
    // first or devices appear twice.
    for (PciLevelRecord& l : gState.levels) l.pci = 0;
    gState.skipLevel = kSkipNone;
    if (gState.keyboardHid[0] == 0) initTexts();
    u32 error = acpiStartAcpica();
    if (error != 0) return error;
    // Done before the walk, because firmware may return different interrupt resources for the APIC
    // model. The result is ignored: \_PIC is optional.
    acpiSetPicMode(kAcpiApicModel);

    acpi_handle sb = nullptr;
    acpi_status status = acpi_get_handle(nullptr, const_cast<char*>("\\_SB_"), &sb);
    if (ACPI_FAILURE(status)) return kitError(status);
    status = acpi_walk_namespace(ACPI_TYPE_ANY, sb, kAcpiLevels, scanCallback, nullptr, nullptr, nullptr);
    // A walk that broke off is recorded as an error, but the devices found so far stay usable and
    // the call still returns 0.
    if (ACPI_FAILURE(status)) kitError(status);

    u64 value = 0;
    if (ACPI_SUCCESS(evaluateInteger(nullptr, "\\HICB", nullptr, &value))) gState.hicb = static_cast<u16>(value);
    if (ACPI_SUCCESS(evaluateInteger(nullptr, "\\HISB", nullptr, &value))) gState.hisb = static_cast<u16>(value);
    return 0;
}

u32 acpiScanDevice(void* handle, u32 level) {
    // The children of \_SB are level 1. The upper limit keeps the write to levels[level + 1]
    // inside the array, and deeper objects are passed over with AE_OK so the walk continues.
    if (level == 0 || level >= kAcpiLevels) return AE_OK;
    acpi_device_info* info = nullptr;
    if (ACPI_FAILURE(acpi_get_object_info(handle, &info)) || info == nullptr) return AE_OK;
    acpi_status status = AE_OK;
    if (info->type == ACPI_TYPE_DEVICE) status = scanDeviceObject(handle, level, info);
    if (info->type == ACPI_TYPE_METHOD) scanMethodObject(handle, level, info);
    // Ends the life of every id string reached through info, which is why the scan functions copy
    // what they keep.
    acpi_os_free(info);
    return status;
}

void acpiPnpResourcesPrint() {
    // Claims the motherboard memory, then gives each board device's ports and IRQ one common
    // owner. The walk must have run before, since both lists come from it.
    for (u32 i = 0; i < gState.pnp0c02Count; ++i) walkCrs(gState.pnp0c02[i], collectMotherboardMemory, nullptr);

    for (u32 i = 0; i < gState.boardCount; ++i) {
        const BoardDeviceRecord& board = gState.boards[i];
        logPrintNoScreen("PNP: %s\n", board.id);
        u32 portOwner = kNoPortOwner;
        for (u32 r = 0; r < board.ioRangeCount; ++r) {
            logPrintNoScreen("    I/O port 0x%04X length 0x%04X\n", board.ioRanges[r].minimum,
                             board.ioRanges[r].length);
            // The first range that has an owner decides; later ranges are not asked.
            if (portOwner == kNoPortOwner) portOwner = ioPortGetOwner(board.ioRanges[r].minimum);
        }
        u8 irqOwner = kNoIrqOwner;
        if (board.irqPresent) {
            logPrintNoScreen("    IRQ %d\n", board.irq);
            irqOwner = irqGetOwner(board.irq);
        }
        // Ports take precedence over the IRQ, and the default IRQ owner comes last. If no port has
        // an owner and the IRQ belongs to 2, all ranges go to 2. When even the default is nobody,
        // the device is left as it is.
        u32 owner = portOwner != kNoPortOwner ? portOwner : irqOwner != kNoIrqOwner ? irqOwner : irqGetDefaultOwner();
        if (owner == kNoIrqOwner || owner == kNoPortOwner) continue;
        // IRQ owners are eight bits wide while port owners may be larger, so only an owner below
        // 255 is passed on; 256 would turn into 0. An IRQ that already has an owner keeps it.
        if (owner < kNoIrqOwner && board.irqPresent && irqOwner == kNoIrqOwner)
            irqSetOwner(board.irq, static_cast<u8>(owner));
        for (u32 r = 0; r < board.ioRangeCount; ++r)
            ioRangeAdd(board.ioRanges[r].minimum, board.ioRanges[r].length, owner);
    }
}

// ---- Accessors ----------------------------------------------------------------------------

u32 acpiGetComPorts(const PortDeviceRecord** ports) {
    *ports = gState.comCount != 0 ? gState.com : nullptr;
    return gState.comCount;
}

u32 acpiGetLptPorts(const PortDeviceRecord** ports) {
    *ports = gState.lptCount != 0 ? gState.lpt : nullptr;
    return gState.lptCount;
}

u32 acpiGetBoardDevices(const BoardDeviceRecord** devices) {
    *devices = gState.boardCount != 0 ? gState.boards : nullptr;
    return gState.boardCount;
}

u32 acpiFindPciRootByBus(u8 bus, const AcpiPciWindow** windows) {
    // The first root with this bus wins. A return of 0 can mean an unknown bus or a root without
    // memory windows. The array still belongs to the table.
    for (u32 i = 0; i < gState.rootCount; ++i)
        if (gState.roots[i].bus == bus) {
            *windows = gState.roots[i].windows;
            return gState.roots[i].windowCount;
        }
    *windows = nullptr;
    return 0;
}

u32 acpiPciRootCount() { return gState.rootCount; }

bool acpiPciRootBusAt(u32 n, u8* bus) {
    if (n >= kAcpiMaxPciRoots || n >= gState.rootCount) return false;
    *bus = gState.roots[n].bus;
    return true;
}

void* acpiPciRootHandleAt(u32 n) { return n < gState.rootCount ? gState.roots[n].handle : nullptr; }

u32 acpiPciRootBuses(u8* buses, u32 room) {
    u32 n = 0;
    for (; n < gState.rootCount && n < room; ++n) buses[n] = gState.roots[n].bus;
    return n;
}

const AcpiTpmResource* acpiGetTpm12Resource() { return &gState.tpm12; }
const AcpiTpmResource* acpiGetTpm20Resource() { return &gState.tpm20; }
const char* acpiGetPciRootUid() { return gState.pci0Uid; }

const char* acpiMouseHid() {
    // The default is filled in on demand, so the id is valid even before the walk. Whether a mouse
    // exists is answered by acpiMousePresent alone.
    if (gState.mouseHid[0] == 0) initTexts();
    return gState.mouseHid;
}

const char* acpiKeyboardHid() {
    if (gState.keyboardHid[0] == 0) initTexts();
    return gState.keyboardHid;
}

bool acpiKeyboardPresent() { return gState.keyboard; }

bool acpiMousePresent(const char** uid) {
    // *uid is written only when a mouse with a unique id was found, so the caller should set it
    // beforehand.
    if (gState.mouse && uid != nullptr && gState.mouseUid != nullptr) *uid = gState.mouseUid;
    return gState.mouse;
}

// Both methods have to exist, and the walk notes them only where no PCI function lies above them.
bool acpiSmbusDevicePresent() { return gState.smbr && gState.smbw; }

void acpiGetCgbcPorts(u16* hisb, u16* hicb) {
    *hisb = gState.hisb;
    *hicb = gState.hicb;
}

bool acpiHasPciOscControl() { return gState.oscValid; }
u32 acpiPciOscControl() { return gState.oscControl; }

const DisplayDeviceRecord* acpiFindDisplayDevice(u8 bus, u8 device, u8 function) {
    for (u32 i = 0; i < gState.displayCount; ++i) {
        const DisplayDeviceRecord& d = gState.displays[i];
        if (d.bus == bus && d.device == device && d.function == function) return &d;
    }
    return nullptr;
}

u32 acpiBacklightCount() { return gState.backlightCount; }
const AcpiDisplayDsm* acpiGetDisplayInfo() { return gState.dsmValid ? &gState.dsm : nullptr; }
u32 acpiBatteryDeviceCount() { return gState.batteryCount; }
u32 acpiPowerDeviceCount() { return gState.powerCount; }
u32 acpiPnpMotherboardCount() { return gState.pnp0c02Count; }
const AcpiEcRecord* acpiGetEc() { return gState.ecPresent ? &gState.ec : nullptr; }
u32 acpiStubZero() { return 0; }

// ---- Evaluations --------------------------------------------------------------------------

u32 acpiEvalPsr(u32 index, u32* value) {
    if (index >= gState.powerCount) return errSet(kErrAcpiKit, kLocPowerIndex, index);
    acpiEcQueryDispatch();
    u64 v = 0;
    acpi_status status = evaluateInteger(gState.powers[index], "_PSR", nullptr, &v);
    if (ACPI_FAILURE(status)) return kitError(status);
    *value = static_cast<u32>(v);
    return 0;
}

u32 acpiEvalBst(u32 index, u32 values[4]) {
    if (index >= gState.batteryCount) return errSet(kErrAcpiKit, kLocBatteryStatusIndex, index);
    acpiEcQueryDispatch();
    acpi_object* result = nullptr;
    acpi_status status = evaluate(gState.batteries[index], "_BST", nullptr, &result);
    // A method may succeed without returning anything, and this is reported as AE_NULL_OBJECT,
    // because kitError with a success status would hide the cause.
    if (ACPI_FAILURE(status) || result == nullptr) return kitError(ACPI_FAILURE(status) ? status : AE_NULL_OBJECT);
    bool ok = result->type == ACPI_TYPE_PACKAGE && result->package.count >= 4;
    for (u32 i = 0; ok && i < 4; ++i) {
        const acpi_object& e = result->package.elements[i];
        // An element that is no integer leaves the caller's value unchanged, and the call can
        // still return 0.
        if (e.type == ACPI_TYPE_INTEGER) values[i] = static_cast<u32>(e.integer.value);
    }
    acpi_os_free(result);
    return ok ? 0 : kitError(AE_TYPE);
}

u32 acpiEvalBif(u32 index, AcpiBatteryInfo* info) {
    if (index >= gState.batteryCount) return errSet(kErrAcpiKit, kLocBatteryInfoIndex, index);
    *info = AcpiBatteryInfo{};
    // The defaults are set before the evaluation, so they stand when it fails and also when the
    // package does not have 13 elements, which returns 0. The old contents of *info are
    // overwritten without being freed; a filled record must go through acpiFreeBatteryInfo first.
    info->value[0] = 0;  // power unit
    info->value[kBifLastFullCapacity] = kBifDefaultCapacity;
    acpi_object* result = nullptr;
    acpi_status status = evaluate(gState.batteries[index], "_BIF", nullptr, &result);
    if (ACPI_FAILURE(status) || result == nullptr) return kitError(ACPI_FAILURE(status) ? status : AE_NULL_OBJECT);
    if (result->type == ACPI_TYPE_PACKAGE && result->package.count == kBifElements) {
        const acpi_object* e = result->package.elements;
        for (u32 i = 0; i < kBifIntegers; ++i)
            if (e[i].type == ACPI_TYPE_INTEGER) info->value[i] = static_cast<u32>(e[i].integer.value);
        char** texts[4] = {&info->model, &info->serial, &info->type, &info->oem};
        for (u32 i = 0; i < 4; ++i) {
            // Elements 0 to 8 are the integers and 9 to 12 the strings, in the order of texts. A
            // string of another type, or one that could not be copied, stays null.
            const acpi_object& s = e[kBifIntegers + i];
            if (s.type == ACPI_TYPE_STRING) *texts[i] = copyText(s.string.pointer, s.string.length);
        }
    }
    acpi_os_free(result);
    return 0;
}

void acpiFreeBatteryInfo(AcpiBatteryInfo* info) {
    free(info->model);
    free(info->serial);
    free(info->type);
    free(info->oem);
    // Clearing the pointers makes a second call harmless, since free accepts null.
    info->model = info->serial = info->type = info->oem = nullptr;
}

u32 acpiSetBacklightLevel(u32 slot, u32 level) {
    // Slots start at 1, as stored in backlightSlot. A slot can exist without a way to set it, when
    // the output offered only _BCL or _BQC. The level goes to the firmware without being compared
    // with the output's list.
    if (slot == 0 || slot > gState.backlightCount || gState.backlights[slot - 1].bcm == nullptr)
        return errSet(kErrAcpiKit, kLocBacklight, slot);
    acpi_status status = evaluateWithInteger(gState.backlights[slot - 1].bcm, nullptr, level);
    return ACPI_FAILURE(status) ? kitError(status) : 0;
}

void acpiDevicesReset() {
    // ACPICA ends first, while the handles in the table are still in place; clearing the table
    // then also resets started.
    if (gState.started) acpi_terminate();
    freeTable();
}
