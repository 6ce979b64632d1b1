/*
 * Gathers what a guest's ACPI tables depend on, from the VM and from the host, and turns it into
 * tables, fixed-hardware traps and an exchange port. vmGuestAcpiBuild runs the gather first,
 * passes the inputs to the table builder, and sets up the fixed hardware from the finished builder
 * once tables exist. The helpers fill arrays inside VmGuestAcpi, and the input structures point
 * back into them, so the object must stay in place while the tables are built and the traps are in
 * use. The generator's PCI questions go through VmAcpiPciView, which looks the function up on the
 * guest bus at each call.
 */
#include "vm/vm_guest_acpi.h"

#include <stdio.h>

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "kernel/klib/klib.h"
#include "memory/memmap.h"
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_start.h"
#include "platform/acpi_devices.h"
#include "platform/ec.h"
#include "resources/dev_init.h"
#include "resources/io_ranges.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "vdev/timer_svc.h"
#include "vdev/vioapic.h"
#include "vdev/virq_router.h"
#include "vm/vm_components.h"
#include "vm/vm_irq_makers.h"
#include "vm/vm_os.h"
#include "vmm/vm_bus.h"
#include "vpci/vacpi_hw.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_function.h"

namespace {

constexpr u32 kPathSize = 32;
// Upper bound in bytes for one copied host table (64 KB); copyTable cuts a longer one to this
// size.
constexpr u32 kMaxHostTable = 0x10000;
constexpr u64 k4GiB = 0x100000000ull;
constexpr u32 kE820Reserved = 2;
constexpr const char* kAcpiMpKey = "ACPI_MP";
constexpr const char* kMcfgTableKey = "MCFG_table";
constexpr const char* kBatterySupportKey = "battery_support";
constexpr u16 kKbcDataPort = 0x60;
constexpr u16 kKbcCommandPort = 0x64;
constexpr u32 kKeyboardIrq = 1;
constexpr u32 kMouseIrq = 12;
// The port owner of a range every OS shares.
constexpr u32 kIoOwnerShared = 767;

// The read's result is not checked: value starts as the fallback, which is what comes back when
// the read leaves it untouched.
u32 readKey(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// A heap copy of the host table at address (0: none).
VacpiBlob copyTable(u32 address) {
    if (address == 0) return VacpiBlob{nullptr, 0};
    u32 length = acpiTableLength(address);
    // Capped before the allocation, so the buffer and the copy share one limit: a length of
    // 0x18000 becomes 0x10000.
    if (length > kMaxHostTable) length = kMaxHostTable;
    u8* data = static_cast<u8*>(malloc(length));
    if (data == nullptr) return VacpiBlob{nullptr, 0};
    // The blob takes its size from what acpiTableCopy returns, not from the length asked for. The
    // buffer belongs to the blob either way and goes back through freeBlob.
    return VacpiBlob{data, acpiTableCopy(address, data, length)};
}

// Only for blobs made by copyTable. Clearing the blob makes a repeated call harmless, since free
// accepts null; the gather and the destructor both rely on that.
void freeBlob(VacpiBlob* blob) {
    free(const_cast<u8*>(blob->data));
    *blob = VacpiBlob{nullptr, 0};
}

// The cast is unchecked, so T has to be the class of the object kept under kind. Null when the VM
// has no component table or the slot is empty, which callers must expect.
template <typename T>
T* slotOf(VmOs* vm, VmComponentKind kind) {
    VmComponents* parts = vmComponents(vm);
    return parts != nullptr ? static_cast<T*>(parts->slot[kind]) : nullptr;
}

// The highest end below 4 GB of the boot map's ranges that are not reserved.
u64 memoryTop() {
    u64 top = 0;
    for (const MemRange* r = memGetBootMap(); r != nullptr; r = r->next) {
        if (r->type == kE820Reserved || r->size == 0 || r->base >= k4GiB) continue;
        // The end is clipped to 4 GB: a range at 0xC0000000 of 0x80000000 bytes would end at
        // 0x140000000 and counts as 0x100000000. Ranges that begin at or above 4 GB were skipped
        // above; with no range left the result is 0.
        const u64 end = r->base + r->size < k4GiB ? r->base + r->size : k4GiB;
        if (end > top) top = end;
    }
    return top;
}

// The DOS device names the guest's COMx devices carry as _DDN, by the port's
// place in the list (the same number as the device's name).
const char* const kComDdn[kVacpiMaxLegacyPorts] = {"COM1", "COM2",  "COM3",  "COM4",  "COM5",  "COM6",  "COM7", "COM8",
                                                   "COM9", "COM10", "COM11", "COM12", "COM13", "COM14", "COM15"};

// The in-memory images of the runtime the OS boots (its /_CORE `_OS_runtime`,
// else its first), in key order; the table builder takes the whole ACPI
// tables among them.
u32 runtimeImages(const OsRecord* os, VacpiBlob* out, u32 max) {
    char core[kPathSize];
    // The boot CPU is written as two hex digits, so CPU 10 reads /_CORE/0A, while the /OS path in
    // the gather uses a decimal number.
    snprintf(core, sizeof core, "/_CORE/%02X", os->bootCpu);
    const RuntimeNode* runtime = osFindRuntime(os, readKey(core, "_OS_runtime", 0));
    if (runtime == nullptr) runtime = os->bootFiles;
    u32 n = 0;
    for (const BootImage* image = runtime != nullptr ? runtime->images : nullptr; image != nullptr && n < max;
         image = image->next) {
        // An image without an address, or too small for an ACPI table header, is passed over
        // without using up an output slot.
        if (image->imageAddress == nullptr || image->imageSize < kAcpiHeaderSize) continue;
        // Borrowed, not copied: the blob points at the loaded image, so it must never be given to
        // freeBlob.
        out[n++] = VacpiBlob{image->imageAddress, image->imageSize};
    }
    return n;
}

// The host's serial or parallel ports with whether this OS owns each.
u32 legacyPorts(bool serial, u8 osKey, VacpiLegacyPort* out, u32 max) {
    const PortDeviceRecord* ports = nullptr;
    const u32 count = serial ? acpiGetComPorts(&ports) : acpiGetLptPorts(&ports);
    const u8* owners = serial ? devGetComOwners() : devGetLptOwners();
    const u32 ownerCount = serial ? devGetComCount() : devGetLptCount();
    u32 n = 0;
    // Two indexes run here: i follows the host's records and n the ports kept. If record 1 is
    // invalid, record 2 becomes out[1] and is named COM2, while its owner is still looked up as
    // owners[2].
    for (u32 i = 0; i < count && n < max && ports != nullptr; ++i) {
        if (ports[i].valid == 0) continue;
        VacpiLegacyPort& p = out[n];
        p = VacpiLegacyPort{};
        p.uid = ports[i].name;
        p.ddn = serial && n < kVacpiMaxLegacyPorts ? kComDdn[n] : nullptr;
        ++n;
        p.irq = ports[i].irq;
        p.base = ports[i].ioBase;
        p.hid = ports[i].eisaId;
        p.intFlags = ports[i].irqFlags;
        p.intKind = ports[i].flagLayout;
        // A port beyond the owner list, or with no owner list at all, counts as not owned.
        p.owned = owners != nullptr && i < ownerCount && owners[i] == osKey;
    }
    return n;
}

// The host battery's and AC adapter's current values and battery 0's
// information, which the DSDT starts from.
void hostPowerValues(VmGuestAcpi* acpi) {
    VacpiDsdtInputs* dsdt = &acpi->dsdt;
    // A failed evaluation is turned into zeros, so the DSDT never starts from half-written values.
    if (dsdt->batteryCount != 0 && acpiEvalBst(0, dsdt->hostBst) != 0) memset(dsdt->hostBst, 0, sizeof(dsdt->hostBst));
    if (dsdt->acAdapterCount != 0 && acpiEvalPsr(0, &dsdt->hostPsr) != 0) dsdt->hostPsr = 0;
    // Without a battery, or when the evaluation fails, dsdt->hostBif is left as the caller reset
    // it and hostBifHeld stays 0.
    if (dsdt->batteryCount == 0 || acpiEvalBif(0, &acpi->hostBif) != 0) return;
    // Set only after a successful evaluation; it tells the next gather and the destructor that
    // hostBif has to be freed. The texts assigned below still belong to hostBif, so bif is usable
    // only until then.
    acpi->hostBifHeld = 1;
    VacpiBatteryInfo& bif = acpi->bif;
    for (u32 i = 0; i < kVacpiBifValues; ++i) bif.values[i] = acpi->hostBif.value[i];
    // _BIF elements 9 to 12: model, serial number, type, OEM.
    bif.texts[0] = acpi->hostBif.model;
    bif.texts[1] = acpi->hostBif.serial;
    bif.texts[2] = acpi->hostBif.type;
    bif.texts[3] = acpi->hostBif.oem;
    dsdt->hostBif = &bif;
}

// Both ports must belong to this very OS. Unlike for the board devices, a port with the shared
// owner does not count.
bool ownsKbcPorts(u8 key) { return ioPortGetOwner(kKbcDataPort) == key && ioPortGetOwner(kKbcCommandPort) == key; }

// The board-controller devices with what of them the OS may use: its own
// or shared ports, its own interrupt.
u32 boardDevices(VmGuestAcpi* acpi, u8 key) {
    const BoardDeviceRecord* records = nullptr;
    const u32 count = acpiGetBoardDevices(&records);
    u32 n = 0;
    // Each record takes a slot, even one whose ranges the OS does not own: ownership is recorded
    // in the flags and does not filter the list. Records beyond kVacpiMaxBoardDevices are dropped.
    for (u32 i = 0; i < count && n < kVacpiMaxBoardDevices && records != nullptr; ++i, ++n) {
        const BoardDeviceRecord& r = records[i];
        VacpiBoardDevice& d = acpi->boardDevices[n];
        d = VacpiBoardDevice{};
        d.hid = r.id;
        u32 ranges = 0;
        for (u32 k = 0; k < r.ioRangeCount && ranges < kVmAcpiMaxBoardRanges && r.ioRanges != nullptr; ++k) {
            const AcpiIoRange& io = r.ioRanges[k];
            // The owner of the first port decides for the whole range.
            const u32 owner = ioPortGetOwner(io.minimum);
            acpi->boardRanges[n][ranges++] = VacpiIoRange{io.minimum, io.length,
                                                          owner == key || owner == kIoOwnerShared};
        }
        d.rangeCount = ranges;
        d.ranges = acpi->boardRanges[n];
        d.hasInterrupt = r.irqPresent != 0;
        // The owner is asked only when the record has an interrupt, as irq means nothing
        // otherwise.
        d.interruptOwned = d.hasInterrupt && irqGetOwner(r.irq) == key;
        d.irq = r.irq;
        d.irqFlags = static_cast<u8>((r.triggering != 0 ? kVacpiIrqEdge : 0) |
                                     (r.polarity != 0 ? kVacpiIrqActiveLow : 0) |
                                     (r.shareable != 0 ? kVacpiIrqShared : 0));
    }
    return n;
}

// Where on the guest bus the function the iterator just returned sits: a
// bridge's return has already stepped into its secondary table.
void guestPlace(const VpciFunctionIter& it, const VpciFunction* fn, u8* bus, u8* devfn) {
    u32 depth = it.depth;
    // After a bridge, the iterator stands at position 0 of the bridge's secondary table, so the
    // bridge itself is one level up. A function inside that table has a position of at least 1 and
    // is not mistaken for it. Positions are one past the function returned: for a bridge at devfn
    // 8, depth drops from 1 to 0, position[0] is 9 and the result is 8.
    if (depth > 0 && fn->secondaryBusTable() != nullptr && it.tables[depth] == fn->secondaryBusTable() &&
        it.position[depth] == 0)
        --depth;
    *bus = it.tables[depth]->bus;
    *devfn = static_cast<u8>(it.position[depth] - 1);
}

// The host's display data of every guest function that stands for a host
// display device, at the function's place on the guest bus.
u32 displayDevices(VmGuestAcpi* acpi, VpciBus* bus) {
    if (bus == nullptr) return 0;
    u32 n = 0;
    VpciFunctionIter iter{};
    for (VpciFunction* fn = vpciFunctionIterFirst(&iter, bus); fn != nullptr && n < kVmAcpiMaxDisplays;
         fn = vpciFunctionIterNext(&iter)) {
        u8 devfn = 0, busNumber = 0;
        // A function with no host location stands for no host device and is skipped.
        if (!fn->getLocation(&devfn, &busNumber)) continue;
        // The lookup uses the host's bus and devfn, while the entry below is filled with the
        // guest's, because the guest's AML has to name the device where the guest sees it. A devfn
        // of 0x10 splits into device 2, function 0.
        const DisplayDeviceRecord* host = acpiFindDisplayDevice(busNumber, static_cast<u8>(devfn >> 3),
                                                                static_cast<u8>(devfn & 7));
        if (host == nullptr) continue;
        u8 guestBus = 0, guestDevfn = 0;
        guestPlace(iter, fn, &guestBus, &guestDevfn);
        VacpiDisplayDevice& d = acpi->displays[n];
        d = VacpiDisplayDevice{};
        d.bus = guestBus;
        d.device = static_cast<u8>(guestDevfn >> 3);
        d.function = static_cast<u8>(guestDevfn & 7);
        // The ID list is borrowed from the host record, as are the brightness levels below; a null
        // list gets a count of 0, so the count can be used without checking the pointer.
        d.dodCount = host->dodIds != nullptr ? host->dodCount : 0;
        d.dodIds = host->dodIds;
        u8 outputs = 0;
        for (u32 k = 0; k < host->outputCount && outputs < kVmAcpiMaxDisplayOutputs && host->outputs != nullptr; ++k) {
            const DisplayOutputRecord& o = host->outputs[k];
            acpi->displayOutputs[n][outputs++] = VacpiDisplayOutput{o.address, o.currentLevel,
                                                                    o.levels != nullptr ? o.levelCount : 0, o.levels,
                                                                    o.backlightSlot};
        }
        d.outputCount = outputs;
        d.outputs = acpi->displayOutputs[n];
        // n moves on only for a function with a host display record, which keeps displays[n] and
        // its row displayOutputs[n] together.
        ++n;
    }
    return n;
}

// The host display's _DSM answers, null without them.
const VacpiDisplayDsm* displayDsm(VmGuestAcpi* acpi) {
    const AcpiDisplayDsm* host = acpiGetDisplayInfo();
    // All three conditions matter: a record without a buffer or with an empty one is treated like
    // no record. The buffer is borrowed, not copied.
    if (host == nullptr || host->buffer == nullptr || host->bufferLength == 0) return nullptr;
    // The host record names bus and device; the display is function 0.
    acpi->displayDsm = VacpiDisplayDsm{host->bus,          host->device, 0,
                                       host->bufferLength, host->buffer, static_cast<u32>(host->value)};
    return &acpi->displayDsm;
}

// The guest's ACPI enable moves a level-triggered SCI to level handling on
// the VM's router.
void routeSci(void* context) { vmIrqRouteSci(context); }

}  // namespace

// ---- The guest PCI bus as the generator reads it ---------------------------------------

u32 VmAcpiPciView::rootBus(u32 index) const { return bus != nullptr ? vpciRootBus(bus, index) : 0xFFFFFFFF; }

// All ones is what a PCI configuration read of an absent function gives, so a missing bus or
// function looks to the generator like an empty slot.
u32 VmAcpiPciView::configRead(u8 busNumber, u8 devfn, u8 reg) const {
    VpciFunction* fn = bus != nullptr ? vpciFindFunction(bus, busNumber, devfn) : nullptr;
    return fn != nullptr ? vpciConfigRead(fn, reg, 4) : 0xFFFFFFFF;
}

// A missing function answers 0, the same as a function whose input is 0.
u8 VmAcpiPciView::ioapicInputAt(u8 busNumber, u8 devfn) const {
    VpciFunction* fn = bus != nullptr ? vpciFindFunction(bus, busNumber, devfn) : nullptr;
    return fn != nullptr ? fn->ioapicInput() : 0;
}

// secondary is written only when the result is true; callers must not read it after false.
bool VmAcpiPciView::bridgeSecondary(u8 busNumber, u8 devfn, u8* secondary) const {
    VpciFunction* fn = bus != nullptr ? vpciFindFunction(bus, busNumber, devfn) : nullptr;
    if (fn == nullptr || !fn->isBridge()) return false;
    *secondary = fn->secondaryBus();
    return true;
}

bool VmAcpiPciView::hostDevice(u8 busNumber, u8 devfn, u8* cls, u8* subclass, u32* bar4) const {
    VpciFunction* fn = bus != nullptr ? vpciFindFunction(bus, busNumber, devfn) : nullptr;
    u8 hostDevfn = 0, hostBus = 0;
    // Only a function with a host location has a device behind it.
    if (fn == nullptr || !fn->getLocation(&hostDevfn, &hostBus)) return false;
    // Read from the host device itself with physRead, not from the guest's configuration space.
    // The top byte is the class and the next the subclass: 0x01060110 gives class 0x01, subclass
    // 0x06. BAR 4 lies 4 * 4 = 16 bytes after BAR 0.
    const u32 classDword = fn->physRead(kPciCfgClass, 4);
    *cls = static_cast<u8>(classDword >> 24);
    *subclass = static_cast<u8>(classDword >> 16);
    *bar4 = fn->physRead(kPciCfgBar0 + 4 * 4, 4);
    return true;
}

// The four outputs are left untouched when there is no bus or the root has no windows.
bool VmAcpiPciView::rootBarWindows(u8 root, u32* low32, u32* high32, u64* low64, u64* high64) const {
    VpciWindows windows{};
    if (bus == nullptr || !vpciRootBarWindows(bus, root, &windows)) return false;
    *low32 = windows.low32;
    *high32 = windows.high32;
    *low64 = windows.low64;
    *high64 = windows.high64;
    return true;
}

// ---- The guest ACPI ------------------------------------------------------------------

VmGuestAcpi::~VmGuestAcpi() {
    // The builder is destroyed first, while the inputs it was given still exist. built is also set
    // after a failed build, so what such a build left behind is destroyed too.
    if (built != 0) vacpiDestroy(&builder);
    freeBlob(&inputs.hostFadt);
    freeBlob(&inputs.hostHpet);
    freeBlob(&inputs.hostTpm2);
    freeBlob(&inputs.hostVfct);
    if (hostBifHeld != 0) acpiFreeBatteryInfo(&hostBif);
}

// May run again on the same object: what an earlier run owned is released before its pointers are
// overwritten. The order below counts, as some helpers read fields set by earlier lines.
void vmGuestAcpiGather(VmGuestAcpi* acpi, VmOs* vm) {
    acpi->vm = vm;
    const OsRecord* os = vm->os;
    const OsModeRecord* mode = os->modeRecord;
    const u8 key = os->bootCpu;
    char path[kPathSize];
    snprintf(path, sizeof path, "/OS/%u", os->osNumber);

    VacpiInputs& in = acpi->inputs;
    // Freed before the inputs are reset, since the reset would lose the only pointers to the
    // copies.
    freeBlob(&in.hostFadt);
    freeBlob(&in.hostHpet);
    freeBlob(&in.hostTpm2);
    freeBlob(&in.hostVfct);
    in = VacpiInputs{};
    // Without a host RSDP no table is looked up and the four blobs keep their reset state.
    in.hostHasRsdp = acpiGetRsdpCopy() != nullptr;
    if (in.hostHasRsdp) {
        in.hostFadt = copyTable(acpiFindFadt());
        in.hostHpet = copyTable(acpiFindHpet());
        in.hostTpm2 = copyTable(acpiFindTpm2());
        in.hostVfct = copyTable(acpiFindVfct());
    }
    in.hostOverrides = acpiMadtOverrides();
    in.hostOverrideCount = acpiMadtOverrideCount();
    in.hostOscValid = acpiHasPciOscControl();
    in.ecamBase = pciEcamBase();
    in.ecamLastBus = pciEcamLastBus();
    // On unless the key is present with the value 0; ACPI_MP below is the reverse, off unless its
    // value is exactly 1.
    in.mcfgTable = readKey("/PCI", kMcfgTableKey, 1) != 0;
    u32 cpus = 0;
    for (u32 i = 0; i < vm->viewCount && cpus < kVmAcpiMaxCpus; ++i) acpi->apicIds[cpus++] = vm->views[i].guestApicId;
    in.apicIds = acpi->apicIds;
    in.cpuCount = cpus;
    in.localApicBase = static_cast<u32>(kApicDefaultBase);
    in.acpiMp = readKey(path, kAcpiMpKey, 0) == 1;
    const VirqRouter* router = slotOf<VirqRouter>(vm, kVmcIrqRouter);
    u32 ioApics = 0;
    for (u32 i = 0; router != nullptr && i < router->ioapicCount && ioApics < kVmAcpiMaxIoApics; ++i) {
        const Vioapic* io = router->ioapics[i];
        // Absent I/O APICs and those without entries are left out and the rest move up, so an
        // index in acpi->ioApics need not match the router's.
        if (io == nullptr || io->entryCount == 0) continue;
        acpi->ioApics[ioApics++] = VacpiIoApic{static_cast<u8>(io->id), io->mmioBase, static_cast<u8>(io->firstInput()),
                                               static_cast<u8>(io->lastInput())};
    }
    in.ioApics = acpi->ioApics;
    in.ioApicCount = ioApics;
    // An OS without a mode record gets none of the optional features read from it: no TPM, no
    // SMBus device, no S4.
    in.tpmAssigned = mode != nullptr && (mode->hardwareVirt & kHardwareVirtTpm) != 0;
    in.smbusWanted = mode != nullptr && (mode->exitsFirmware & kExitsFirmwareSmbusDevice) != 0;
    in.generateDsdt = vacpiGenerateDsdt;
    in.bootFileCount = runtimeImages(os, acpi->bootFiles, kImagesPerRuntime);
    in.bootFiles = acpi->bootFiles;
    in.dsdt = &acpi->dsdt;

    VacpiDsdtInputs& d = acpi->dsdt;
    d = VacpiDsdtInputs{};
    // Set before displayDevices, which walks this bus. It may be null; the view and the display
    // walk both handle that.
    acpi->pci.bus = slotOf<VpciBus>(vm, kVmcPciBus);
    d.pci = &acpi->pci;
    d.memoryTop = memoryTop();
    d.hostRootUid = acpiGetPciRootUid();
    d.hostOscControl = acpiPciOscControl();
    d.batterySupport = readKey(path, kBatterySupportKey, 1) != 0;
    d.acpiS4 = mode != nullptr && (mode->exitsFirmware & kExitsFirmwareAcpiS4) != 0;
    d.batteryCount = acpiBatteryDeviceCount();
    d.acAdapterCount = acpiPowerDeviceCount();
    d.brightnessCount = acpiBacklightCount();
    // The earlier battery texts are released before they are evaluated again. Clearing the flag
    // matters when the new evaluation fails: the destructor would otherwise free them a second
    // time.
    if (acpi->hostBifHeld != 0) acpiFreeBatteryInfo(&acpi->hostBif);
    acpi->hostBifHeld = 0;
    // Comes after the battery and adapter counts, which decide what is evaluated.
    hostPowerValues(acpi);
    const AcpiTpmResource* tpm20 = acpiGetTpm20Resource();
    const AcpiTpmResource* tpm12 = acpiGetTpm12Resource();
    if (tpm20 != nullptr) d.tpm20Base = tpm20->base, d.tpm20Length = tpm20->length;
    if (tpm12 != nullptr) d.tpm12Base = tpm12->base, d.tpm12Length = tpm12->length;
    d.comPorts = acpi->comPorts;
    d.comCount = legacyPorts(true, key, acpi->comPorts, kVacpiMaxLegacyPorts);
    d.lptPorts = acpi->lptPorts;
    d.lptCount = legacyPorts(false, key, acpi->lptPorts, kVacpiMaxLegacyPorts);
    const bool kbcPorts = ownsKbcPorts(key);
    // The guest sees a keyboard only if the host has one and this OS owns both controller ports
    // and IRQ 1; the mouse needs the same ports and IRQ 12.
    d.keyboard = acpiKeyboardPresent() && kbcPorts && irqGetOwner(kKeyboardIrq) == key;
    const char* mouseUid = nullptr;
    d.mouse = acpiMousePresent(&mouseUid) && kbcPorts && irqGetOwner(kMouseIrq) == key;
    d.mouseUid = mouseUid;
    d.boardDevices = acpi->boardDevices;
    d.boardCount = boardDevices(acpi, key);
    d.displays = acpi->displays;
    d.displayCount = displayDevices(acpi, acpi->pci.bus);
    d.displayDsm = displayDsm(acpi);

    // The exchange port: the host EC's, or a free one of the VM's bus.
    osGuestMemory(os, &acpi->memory);
    // Without a bus, or when no port can be chosen, the exchange port and its trap stay unset and
    // the gather still completes.
    if (vm->bus != nullptr) {
        u16 port = 0;
        if (vacpiChooseExchangePort(&vm->bus->io, acpiEcCommandPort(), &port)) {
            TimerSvc* clock = slotOf<TimerSvc>(vm, kVmcTimerSvc);
            // The exchange keeps working on parts of this object, and clock is null when the VM
            // has no timer component. The memory view is passed by address, so it was filled
            // first.
            vacpiExchangeInit(&acpi->exchange, &vm->bus->io, &acpi->memory, clock, vacpiHostAcpiServices());
            d.exchangePort = port;
            d.registerExchangeTrap = vacpiExchangeRegisterTrap;
            // Points into the VmGuestAcpi, which therefore has to outlive the trap.
            d.trapContext = &acpi->exchange;
        }
    }
}

u32 vmGuestAcpiBuild(VmGuestAcpi* acpi, VmOs* vm, FwtAllocator* alloc) {
    vmGuestAcpiGather(acpi, vm);
    const u32 error = vacpiBuild(&acpi->builder, &acpi->inputs, alloc);
    // Set before the error is looked at, so that the destructor also cleans up after a build that
    // failed partway.
    acpi->built = 1;
    // Also leaves with 0 when no RSDP was made or the VM has no bus: there are then no ports to
    // answer, or nothing to answer them on.
    if (error != 0 || acpi->builder.rsdpLength == 0 || vm->bus == nullptr) return error;

    // The ports the built FADT names now answer as the guest's own.
    VacpiFixedConfig config{};
    config.bus = &vm->bus->io;
    config.machine = vmComponentsMachine(vm);
    config.timers = slotOf<TimerSvc>(vm, kVmcTimerSvc);
    vacpiFixedHostConfig(&config, vm->os->modeRecord != nullptr ? vm->os->modeRecord->exitsFirmware : 0);
    // Works only after the build, because the port numbers are taken from the finished builder.
    vacpiFixedPortsOf(&acpi->builder, &config.ports);
    config.routeSci = routeSci;
    config.routeContext = vm;
    vacpiFixedInit(&acpi->fixed, config);
    return 0;
}
