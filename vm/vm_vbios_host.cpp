/*
 * Connects a guest's virtual BIOS to the host: it answers questions about memory, ports, disks and
 * firmware tables, and hands firmware calls to a helper machine on the same core.
 * VmBiosCallMachine::resume loads a call into the helper and starts an excursion;
 * VmV86PortsPart::resumeCaller completes it in the guest's BIOS and switches back. A time stamp
 * and a wake-up timer bound the call meanwhile. The makers store their parts in shared component
 * slots that later makers read, so the BIOS memory part must exist before the BIOS part.
 * gBiosOfCpu finds the BIOS by boot CPU, the number that also marks what an OS owns.
 */
#include "vm/vm_vbios_host.h"

#include <stdio.h>

#include "config/bios_presence.h"
#include "config/boot_modules.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "firmware/mp_tables.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/serial.h"
#include "kernel/stop.h"
#include "memory/memmap.h"
#include "os/helper_machine.h"
#include "os/boot_image.h"
#include "os/load_common.h"
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "platform/acpi_devices.h"
#include "platform/gpu_freq.h"
#include "platform/tboot.h"
#include "resources/dev_init.h"
#include "resources/io_ranges.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_routing.h"
#include "storage/bios_disk.h"
#include "vdev/fwt_smbios.h"
#include "vdev/vdev_machine.h"
#include "vdev/vioapic.h"
#include "vdev/virq_router.h"
#include "vm/core_context.h"
#include "vm/vcpu_exit.h"
#include "vm/vm_components.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_guest_acpi.h"
#include "vm/vm_os.h"
#include "vmm/vm_bus.h"
#include "vpci/vacpi_builder.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_function.h"

namespace {

// The banner texts the start-up registered; the BIOS shows at most 80
// characters of each.
const char* gBiosBanners[3] = {nullptr, nullptr, nullptr};
// Set through vmSetBootDriveLookup. While it is null no OS has a drive disk, and the disk paths
// fall back to the firmware's BIOS disks.
VmBootDriveLookup gBootDriveLookup = nullptr;
constexpr u32 kBiosBannerChars = 80;

// Room for "/_CORE/" plus two hex digits and the terminator, 10 bytes in all.
constexpr u32 kPathSize = 32;
constexpr u32 kIsaIrqs = 16;
constexpr u32 kIsaIrqPit = 0;
constexpr u32 kIsaIrqRtc = 8;
// Bounds the walk over the guest PCI bus as well as the arrays the table makers fill from it.
constexpr u32 kMaxPciFunctions = 256;
constexpr u32 kPciBiosSignature = 0x20494350;  // "PCI " in EDX of INT 1Ah AX=B101h
constexpr u8 kTprBlockAll = 0xFF;
// The configuration dword that holds the interrupt line in its low byte and the interrupt pin in
// the byte above it.
constexpr u8 kPciCfgLineDword = 0x3C;
constexpr const char* kOsCmdKey = "_OS_cmd";

// The boot CPU's number doubles as the OS's key: port, IRQ and memory owners are compared with it,
// and it names the OS's registry path.
u8 keyOf(const VmOs* vm) { return vm->os->bootCpu; }

// The OS's serial port as the BIOS's messages use it: a 16550 set once to
// 115200 baud 8N1, each byte given a bounded wait for room.
constexpr u16 kComData = 0;
constexpr u16 kComDivisorHigh = 1;
constexpr u16 kComLineControl = 3;
constexpr u16 kComLineStatus = 5;
constexpr u8 kComLcr8N1 = 0x03;
constexpr u8 kComLcrDivisorLatch = 0x80;
constexpr u8 kComDivisor115200 = 1;
constexpr u8 kComLsrTransmitEmpty = 0x20;
constexpr u32 kComPollLimit = 10000;
constexpr u8 kComGaveUp = 2;

// While the divisor latch bit is set, offsets 0 and 1 address the divisor instead of the data and
// interrupt-enable registers. The last write therefore has to clear the bit, or comWrite's bytes
// would change the baud rate instead of being sent.
void comSetUp(u16 base) {
    hwOut8(static_cast<u16>(base + kComLineControl), kComLcrDivisorLatch);
    hwOut8(static_cast<u16>(base + kComData), kComDivisor115200);
    hwOut8(static_cast<u16>(base + kComDivisorHigh), 0);
    hwOut8(static_cast<u16>(base + kComLineControl), kComLcr8N1);
}

// False when the transmitter never had room: no UART answers there.
bool comWrite(u16 base, const char* text) {
    for (; *text != 0; ++text) {
        // The count restarts for each character, so a slow but working port can take a long line;
        // 10000 polls without room for a single byte end the attempt.
        u32 polls = 0;
        while ((hwIn8(static_cast<u16>(base + kComLineStatus)) & kComLsrTransmitEmpty) == 0)
            if (++polls == kComPollLimit) return false;
        hwOut8(static_cast<u16>(base + kComData), static_cast<u8>(*text));
    }
    return true;
}

// One virtual BIOS per boot CPU: the vector-60 handler finds it here.
VmBiosPart* gBiosOfCpu[256];

// The cast is unchecked: T must be the type the maker of this slot stored. An empty slot gives
// null.
template <typename T>
T* slotOf(VmComponents* parts, VmComponentKind kind) {
    return static_cast<T*>(parts->slot[kind]);
}

// Null when none of the VM's views runs on that host CPU.
VmOsView* viewOfCpu(VmOs* vm, u8 cpu) {
    for (u32 i = 0; i < vm->viewCount; ++i)
        if (vm->views[i].hostCpu == cpu) return &vm->views[i];
    return nullptr;
}

// Null both for a CPU outside the VM and for a view that has no CPU state yet, so callers need one
// test.
EmuCpu* emuOfCpu(VmOs* vm, u8 cpu) {
    VmOsView* view = viewOfCpu(vm, cpu);
    return view != nullptr && view->cpuState != nullptr ? &view->cpuState->emu : nullptr;
}

// The serial or parallel ports ACPI lists, and whether this OS owns each.
u32 listPorts(bool serial, u8 osKey, u16* bases, bool* owned, u32 max) {
    const PortDeviceRecord* ports = nullptr;
    const u32 count = serial ? acpiGetComPorts(&ports) : acpiGetLptPorts(&ports);
    const u8* owners = serial ? devGetComOwners() : devGetLptOwners();
    const u32 ownerCount = serial ? devGetComCount() : devGetLptCount();
    u32 n = 0;
    for (u32 i = 0; i < count && n < max && ports != nullptr; ++i, ++n) {
        bases[n] = ports[i].ioBase;
        // The owner array may be shorter than ACPI's list; a port without an owner entry counts as
        // not owned.
        owned[n] = owners != nullptr && i < ownerCount && owners[i] == osKey;
    }
    return n;
}

// Runs on the boot CPU for the hand-over vector. A slot emptied by the part's destructor makes the
// interrupt count as not handled.
HandlerResult biosIpi(InterruptFrame*, u32 bootCpu) {
    VmBiosPart* part = vmBiosOfCpu(static_cast<u8>(bootCpu));
    if (part == nullptr) return kHandlerNotHandled;
    part->bios.ipiHandler();
    return kHandlerHandled;
}

// The functions of the guest PCI bus that stand for host devices, in the
// bus's depth-first order.
template <typename Visit>
void forEachPciFunction(VmComponents* parts, Visit visit) {
    VpciBus* bus = slotOf<VpciBus>(parts, kVmcPciBus);
    if (bus == nullptr) return;
    VpciFunctionIter iter{};
    u32 n = 0;
    // The counter also advances over functions without a location, so the limit is on functions
    // walked, not on functions visited.
    for (VpciFunction* fn = vpciFunctionIterFirst(&iter, bus); fn != nullptr && n < kMaxPciFunctions;
         fn = vpciFunctionIterNext(&iter), ++n) {
        u8 devfn = 0, busNumber = 0;
        if (!fn->getLocation(&devfn, &busNumber)) continue;
        visit(fn, busNumber, devfn);
    }
}

// The link the host's $PIR gives a device's pin (1-4), 0 when none.
u8 hostLink(u8 bus, u8 device, u8 pin) {
    // Pins count from 1 while the routing table's links count from 0, so pin 3 reads link 2. Pin 0
    // means the function has no interrupt and must not reach the subtraction below.
    if (pin < 1 || pin > 4) return 0;
    for (u32 n = 0; n < pirqGetSlotCount(nullptr); ++n) {
        u8 slotBus = 0, slotDevice = 0;
        if (pirqGetSlotDevice(nullptr, n, &slotBus, &slotDevice) && slotBus == bus && slotDevice == device)
            return pirqGetLink(nullptr, n, static_cast<u8>(pin - 1));
    }
    return 0;
}

// A callback for the MP table builder, which passes back the VM that vmMakeMpTable put into the
// input's context.
bool ownsIrq(void* vm, u32 irq) { return irqGetOwner(irq) == keyOf(static_cast<VmOs*>(vm)); }

}  // namespace

// Null when no virtual BIOS is registered for that boot CPU.
VmBiosPart* vmBiosOfCpu(u8 bootCpu) { return gBiosOfCpu[bootCpu]; }

// ---- Guest-memory view ---------------------------------------------------------------

const GuestMemory* VmVbiosView::memory() {
    // The view is rebuilt from the OS's memory on each call and the BIOS windows are laid over it
    // again. The result points at this object's own member, so the next call rewrites what an
    // earlier caller still holds.
    osGuestMemory(vm_->os, &gm_);
    for (u32 i = 0; i < windowCount_; ++i)
        gmAddWindow(&gm_, windows_[i].guestBase, windows_[i].hostBase, windows_[i].size);
    return &gm_;
}

// Fails when the window list is full or the VM's view refuses the window. The window is recorded
// last, so memory() does not replay one that the VM's CPUs cannot reach.
bool VmVbiosView::addWindow(u64 guest, u64 host, u64 size) {
    if (windowCount_ >= kGmMaxWindows) return false;
    // The VM's CPUs reach the window through the VM's own view as well.
    if (gmAddWindow(&vm_->memory, guest, host, size) != 0) return false;
    windows_[windowCount_++] = GuestWindow{guest, host, size};
    return true;
}

// ---- BIOS memory windows ---------------------------------------------------------------

VmBiosMemoryPart::VmBiosMemoryPart(VmOs* owner) : vm(owner), view(owner), memory(this) {}

VmBiosMemoryPart::~VmBiosMemoryPart() {
    // The ranges were mapped with this object as their owner, so they have to leave the bus before
    // the object goes.
    if (vm->bus != nullptr) vmmioRemoveOwner(&vm->bus->mmio, this);
}

// Without a mode record the base is 0, meaning no low memory was set aside.
u64 VmBiosMemoryPart::lowBase() { return vm->os->modeRecord != nullptr ? vm->os->modeRecord->biosLowMemory : 0; }

u32 VmBiosMemoryPart::mapWindow(u64 guest, u64 host, u64 size) {
    constexpr u64 k4G = 0x100000000ull;
    // The bus map takes 32-bit addresses, so both ends must stay within 4 GB; ending exactly there
    // is allowed. Guest 0xFFFF0000 with size 0x10000 sums to 0x100000000 and passes, while one
    // byte more is refused before the casts below could cut it.
    if (guest + size > k4G || host + size > k4G || vm->bus == nullptr) return kErrVbiosMemMap;
    // The guest-physical map is what the virtual CPUs translate through.
    if (!vmmioMapRange(&vm->bus->mmio, static_cast<u32>(guest), static_cast<u32>(size), static_cast<u32>(host), this))
        return kErrVbiosMemMap;
    // If the view refuses the window, the range mapped above stays on the bus until the destructor
    // removes everything under this owner.
    return view.addWindow(guest, host, size) ? 0 : kErrVbiosMemMap;
}

// Only segments F000 and E000 have images. An image too small for its header and body is reported
// as absent, with address 0.
u64 VmBiosMemoryPart::image(u32 segment) {
    u32 size = 0;
    const u32 address = segment == 0xF000 ? osVbiosImageF000(&size) : segment == 0xE000 ? osVbiosImageE000(&size) : 0;
    return size >= kVbiosImageHeader + kVbiosImageBody ? address : 0;
}

u32 VmBiosMemoryPart::comPorts(u16* bases, bool* owned, u32 max) {
    return listPorts(true, keyOf(vm), bases, owned, max);
}

u32 VmBiosMemoryPart::lptPorts(u16* bases, bool* owned, u32 max) {
    return listPorts(false, keyOf(vm), bases, owned, max);
}

void VmBiosMemoryPart::stopOs() { vmOsObsStop(vm); }

void VmBiosMemoryPart::start(VmOs*) { memory.setup(); }

// ---- Virtual BIOS ---------------------------------------------------------------------

VmBiosPart::VmBiosPart(VmOs* owner, VmBiosMemoryPart* lowPart, const FwtMpTable* mp, const FwtPirTable* pir,
                       VbiosCallMachine* machine)
    : vm(owner),
      low(lowPart),
      callMachine(bootVmGetValue(), bootVmGetValue2()),
      bios(this, owner->bus != nullptr ? &owner->bus->io : nullptr, mp, pir,
           machine != nullptr ? machine : &callMachine) {
    // The first part of a boot CPU takes the slot. A later one returns here without registering an
    // interrupt handler, and vmMakeBios then refuses it.
    const u8 boot = keyOf(vm);
    if (gBiosOfCpu[boot] != nullptr) return;
    gBiosOfCpu[boot] = this;
    ipi_ = intHandlerRecord{biosIpi, boot, -1, kIntFilterAny, boot, nullptr};
    ipiAdded_ = intAddHandler(kVmVbiosIpiVector, &ipi_) == 0 ? 1 : 0;
}

VmBiosPart::~VmBiosPart() {
    // An OS stopped inside a raised call leaves its boot CPU taking interrupts.
    if (onBootCpu()) restoreTpr();
    // The timer service is torn down after this part.
    callMachine.endBound();
    delete acpi;
    if (ipiAdded_ != 0) intRemoveHandler(kVmVbiosIpiVector, &ipi_);
    // A part that did not get the slot must not clear it for the one that did.
    if (gBiosOfCpu[keyOf(vm)] == this) gBiosOfCpu[keyOf(vm)] = nullptr;
}

const GuestMemory* VmBiosPart::memory() { return low->view.memory(); }

// Builds the guest's RAM list from the host map's ranges whose type is this OS's key. The list
// lies in this object and is overwritten by the next call; ranges beyond kVmVbiosMaxRanges are
// left out.
u32 VmBiosPart::ranges(const VbiosRange** list) {
    u32 n = 0;
    for (const MemRange* r = memGetMap(); r != nullptr && n < kVmVbiosMaxRanges; r = r->next) {
        if (r->type != keyOf(vm) || r->size == 0) continue;
        // A range the map relocates is listed where the guest sees it, the others at their host
        // address.
        const u64 base = r->guestAddress != kMemNoGuestAddress ? r->guestAddress : r->base;
        rangeList[n++] = VbiosRange{base, r->size, kE820Ram};
    }
    *list = rangeList;
    return n;
}

// Returns the table's length. On 0 neither pointer is written, so the caller must test the length
// first.
u32 VmBiosPart::smbios(const u8** table, const u8** entry) {
    // The copy is made after the BIOS in the construction order; it is
    // read when the BIOS starts.
    const VmComponents* parts = static_cast<const VmComponents*>(vm->components);
    const FwtSmbios* copy = parts != nullptr ? static_cast<const FwtSmbios*>(parts->slot[kVmcSmbios]) : nullptr;
    if (!fwtSmbiosPresent(copy)) return 0;
    *table = copy->tableCopy;
    *entry = copy->entryCopy;
    return copy->tableLength;
}

// A length of 0 stands for a host without this table.
u32 VmBiosPart::vfctLength() {
    const u32 vfct = acpiFindVfct();
    return vfct != 0 ? acpiTableLength(vfct) : 0;
}

// The first of up to four listed ports that this OS owns, or 0 when it owns none; biosMessage
// takes 0 as no port.
u16 VmBiosPart::comPort() {
    u16 bases[4];
    bool owned[4];
    const u32 n = listPorts(true, keyOf(vm), bases, owned, 4);
    for (u32 i = 0; i < n; ++i)
        if (owned[i]) return bases[i];
    return 0;
}

u32 VmBiosPart::tscKhz() { return cpuGetTscFrequency(); }
bool VmBiosPart::biosPresent() { return biosIsPresent(); }
bool VmBiosPart::gpuWasReset() { return ::gpuWasReset(); }
void vmSetBootDriveLookup(VmBootDriveLookup lookup) { gBootDriveLookup = lookup; }

bool VmBiosPart::hasDriveDisk() { return gBootDriveLookup != nullptr && gBootDriveLookup(vm->os->osNumber) != nullptr; }

// The storage service has a register frame of its own, so the registers are copied in and back
// out. They are copied back whatever the result, which lets a failing service still hand over its
// error code and flags.
bool VmBiosPart::driveDiskService(VbiosRegFrame* f) {
    DriveRecord* drive = gBootDriveLookup != nullptr ? gBootDriveLookup(vm->os->osNumber) : nullptr;
    BiosDiskFrame d{f->ds, f->es, f->edi, f->esi, f->ebx, f->edx, f->ecx, f->eax, f->flags};
    const bool done = drvBiosDiskService(drive, &d, vm->os->osNumber, memory());
    f->ds = d.ds;
    f->es = d.es;
    f->edi = d.edi;
    f->esi = d.esi;
    f->ebx = d.ebx;
    f->edx = d.edx;
    f->ecx = d.ecx;
    f->eax = d.eax;
    f->flags = d.flags;
    return done;
}

void vmSetBiosBanners(const char* version, const char* product, const char* third) {
    gBiosBanners[0] = version;
    gBiosBanners[1] = product;
    gBiosBanners[2] = third;
}

u32 VmBiosPart::videoBiosMode() {
    const OsModeRecord* mode = vm->os->modeRecord;
    return mode != nullptr ? mode->videoBiosMode : 0;
}

// A host without a firmware BIOS makes the virtual one quiet too, whatever the boot options say.
bool VmBiosPart::quiet() {
    const BootOptions* options = bootGetOptions();
    return (options != nullptr && options->quiet != 0) || !biosIsPresent();
}

bool VmBiosPart::displayOnBus0() { return devHasBus0Display() != 0; }

// The outputs are written only on success; a present tboot whose shared area is empty counts as
// having none.
bool VmBiosPart::tbootArea(u64* base, u64* size) {
    if (!tbootPresent() || tbootSharedSize() == 0) return false;
    *base = tbootSharedLogBase();
    *size = tbootSharedSize();
    return true;
}

// Each field must have room for 81 bytes, 80 characters and the terminator. An unregistered text
// becomes an empty string.
void VmBiosPart::banners(char* version, char* product, char* third) {
    const char* texts[3] = {gBiosBanners[0], gBiosBanners[1], gBiosBanners[2]};
    char* fields[3] = {version, product, third};
    for (u32 i = 0; i < 3; ++i) {
        u32 n = 0;
        for (; texts[i] != nullptr && texts[i][n] != 0 && n < kBiosBannerChars; ++n) fields[i][n] = texts[i][n];
        fields[i][n] = 0;
    }
}

u32 VmBiosPart::bootCount() { return vm->os->bootCount; }

// An OS entry of 0 means none is configured, and the host interface's default applies.
u32 VmBiosPart::bootEntry() { return vm->os->bootEntry != 0 ? vm->os->bootEntry : VbiosHost::bootEntry(); }

// Leaves the selection untouched when nothing bootable is found, so callers pass in a cleared one.
void VmBiosPart::bootSelection(VbiosBootSelection* out) {
    // The runtime a running boot watchdog watches, else the one to boot.
    char path[kPathSize];
    snprintf(path, sizeof path, "/_CORE/%02X", keyOf(vm));
    // All ones marks the value as not found, because 0 is a valid runtime number. Without a
    // watchdog value the OS's own runtime number is read, with 0 as the default.
    u32 number = 0xFFFFFFFF;
    regReadDword(path, "_boot_WD_runtime_ID", &number);
    if (number == 0xFFFFFFFF) {
        number = 0;
        regReadDword(path, "_OS_runtime", &number);
    }
    const RuntimeNode* runtime = osFindRuntime(vm->os, number);
    const BootImage* file = runtime != nullptr ? runtime->images : nullptr;
    // The partition is an index into the four entries of a master boot record.
    if (file == nullptr || file->partition >= 4) return;
    // A configured drive is the OS's BIOS disk 0x80 once the storage
    // sharing resolved it; a BIOS disk location names one of the first four.
    const bool drive = file->locationKind == kLocationDrive && hasDriveDisk();
    if (!drive && (file->locationKind != kLocationBiosDisk || file->drive >= 4)) return;
    out->drive = drive ? 0 : file->drive;
    out->partition = file->partition;
    // The copy writes no terminator and relies on the name having been cleared by the caller.
    for (u32 i = 0; i < kVbiosNameMax && file->name != nullptr && file->name[i] != 0; ++i) out->name[i] = file->name[i];
}

// Returns the number of bytes put at rsdp, or 0 when the build failed or the pointer structure
// does not fit in max. The built tables' object stays with this part until the next build or the
// destructor.
u32 VmBiosPart::buildAcpi(FwtAllocator* alloc, u8* rsdp, u32 max) {
    delete acpi;
    acpi = new VmGuestAcpi;
    if (acpi == nullptr) return 0;
    const u32 error = vmGuestAcpiBuild(acpi, vm, alloc);
    u32 length = 0;
    if (error == 0 && acpi->builder.rsdp != nullptr && acpi->builder.rsdpLength <= max) {
        memcpy(rsdp, acpi->builder.rsdp, acpi->builder.rsdpLength);
        length = acpi->builder.rsdpLength;
    }
    // A host without a FADT leaves the guest without ACPI it could run on.
    if (error != 0 && acpi->inputs.hostHasRsdp) vmOsObsStop(vm);
    return length;
}

bool VmBiosPart::pciBios(u32* regs) {
    pciGetBiosInfo(&regs[0], &regs[1], &regs[2], &regs[3], &regs[4]);
    // The signature in EDX tells a PCI BIOS that answered from registers that hold something else.
    return regs[3] == kPciBiosSignature;
}

const u32* VmBiosPart::savedIvt() { return intGetSavedIvt(); }

// Decides whether a sector range may be read through the firmware. Sector 0 alone is open at once,
// because the partition's bounds are learned from it; other reads pass only after
// learnBootPartition has stored them.
bool VmBiosPart::diskSectorsAllowed(u8 drive, u64 lba, u32 count) {
    // The boot disk of a drive boot is not the firmware's disk 0x80.
    if (hasDriveDisk()) return false;
    VbiosBootSelection boot{};
    bootSelection(&boot);
    if (drive != boot.drive || boot.partition >= 4 || count == 0) return false;
    if (lba == 0 && count == 1) {
        // Tells resumeCaller that the call's data is the boot record, to be parsed before the
        // guest goes on.
        mbrRead_ = 1;
        return true;
    }
    return inBootPartition(lba, count);
}

// Unlike a read, a write has no exception for sector 0, so the partition table cannot be changed
// this way.
bool VmBiosPart::diskWriteAllowed(u8 drive, u64 lba, u32 count) {
    if (hasDriveDisk()) return false;
    VbiosBootSelection boot{};
    bootSelection(&boot);
    if (drive != boot.drive || boot.partition >= 4 || count == 0) return false;
    return inBootPartition(lba, count);
}

bool VmBiosPart::inBootPartition(u64 lba, u32 count) const {
    // The order keeps the subtractions from wrapping: the start and the count are checked before
    // they are used. With start 2048 and 1000 sectors, 8 sectors at 3040 pass (992 <= 992) and at
    // 3041 fail (993 > 992). A size of 0 means no partition is known, which refuses everything.
    return partSectors_ != 0 && lba >= partStart_ && count <= partSectors_ && lba - partStart_ <= partSectors_ - count;
}

// Stores the boot partition's bounds from a sector 0 the firmware has just read. A failed read, a
// missing 55 AA signature or a start of 0 leaves the bounds as they were.
void VmBiosPart::learnBootPartition(const u8* sector0, bool readOk) {
    // Cleared before the checks, so one permitted read is parsed once, even when it fails.
    mbrRead_ = 0;
    constexpr u32 kTable = 0x1BE, kEntry = 16, kSignature = 510;
    VbiosBootSelection boot{};
    bootSelection(&boot);
    if (!readOk || boot.partition >= 4 || sector0[kSignature] != 0x55 || sector0[kSignature + 1] != 0xAA) return;
    u32 start = 0, sectors = 0;
    // An entry holds its first sector at offset 8 and its sector count at offset 12. For partition
    // 1 that is 0x1BE + 16 + 8 = 0x1D6 for the start and 0x1DA for the count. memcpy is used
    // because these fields are not aligned.
    memcpy(&start, sector0 + kTable + boot.partition * kEntry + 8, sizeof start);
    memcpy(&sectors, sector0 + kTable + boot.partition * kEntry + 12, sizeof sectors);
    // A partition over sector 0 would open the partition table to the OS.
    if (start == 0) return;
    partStart_ = start;
    partSectors_ = sectors;
}

bool VmBiosPart::diskGeometry(u8 drive, u32* heads, u32* sectors) {
    // The images keep {type, cylinders, sectors per track, heads} at E000:4662.
    constexpr u64 kGeometry = 0xE0000 + 0x4662;
    VbiosBootSelection boot{};
    bootSelection(&boot);
    u32 geometry[4] = {};
    // The stored geometry describes the boot drive only, so other drives are refused. On failure
    // the outputs stay unwritten.
    if (drive != boot.drive || gmRead(memory(), kGeometry, geometry, sizeof geometry) != 0) return false;
    *sectors = geometry[2];
    *heads = geometry[3];
    return true;
}

// The state of the guest CPU on the host CPU that runs this code now, not always the boot CPU.
// Null when this host CPU does not belong to the VM; the accessors below then answer 0 or do
// nothing.
EmuCpu* VmBiosPart::caller() { return emuOfCpu(vm, static_cast<u8>(cpuGetApicId())); }

u64 VmBiosPart::callerSsBase() {
    EmuCpu* cpu = caller();
    return cpu != nullptr ? cpu->ss.base : 0;
}

u16 VmBiosPart::callerCx() {
    EmuCpu* cpu = caller();
    return cpu != nullptr ? static_cast<u16>(cpu->regs.slot[kGuestRcx]) : 0;
}

u32 VmBiosPart::cpuMode() {
    EmuCpu* cpu = caller();
    return cpu != nullptr ? emuGetCpuMode(cpu) : 0;
}

void VmBiosPart::queueEvent(u32 code) {
    EmuCpu* cpu = caller();
    if (cpu != nullptr) emuQueueEvent(cpu, code);
}

void VmBiosPart::raiseTpr() {
    // Only the first raise saves the priority. A second one would read back the blocking value,
    // and the restore would then leave interrupts blocked.
    if (tprRaised_ == 0) savedTpr_ = apicReadTpr();
    tprRaised_ = 1;
    apicSetTpr(kTprBlockAll);
}

// Raises are not counted: one restore undoes any number of them, and a restore without a raise
// does nothing. The destructor relies on that.
void VmBiosPart::restoreTpr() {
    if (tprRaised_ == 0) return;
    tprRaised_ = 0;
    apicSetTpr(savedTpr_);
}

// Asks the local APIC of the current CPU's view through the same source interface the AMD virtual
// CPU uses. Only the answer counts here; the vector and its kind are dropped.
bool VmBiosPart::guestIrqPending() {
    const VmOsView* view = vmGetOsViewOfCpu(vm, static_cast<u8>(cpuGetApicId()));
    Vlapic* lapic = view != nullptr ? vmCpuLapic(view->cpuState) : nullptr;
    if (lapic == nullptr) return false;
    const VmSvmIrqSource source = vmLapicIrqSource(lapic);
    bool extInt = false;
    u8 highest = 0;
    return source.pending != nullptr && source.pending(source.context, &extInt, &highest);
}

bool VmBiosPart::onBootCpu() { return static_cast<u8>(cpuGetApicId()) == keyOf(vm); }
void VmBiosPart::sendBootCpuIpi() { apicSendIpi(keyOf(vm), kVmVbiosIpiVector); }
void VmBiosPart::delay10us() { delay10Us(); }
void VmBiosPart::stopOs() { vmOsObsStop(vm); }

// Records the OS as stopped and clears its pending command in the registry before the stop is
// requested.
void VmBiosPart::bootFailedStop() {
    char path[kPathSize];
    snprintf(path, sizeof path, "/_CORE/%02X", keyOf(vm));
    osSetStatus(keyOf(vm), kOsStatusStopped);
    regWriteDword(path, kOsCmdKey, kOsCmdNone);
    vmOsObsStop(vm);
}

// Sends a line to the log and to the OS's own serial port. A null line reports that the BIOS has
// reached its limit of messages.
void VmBiosPart::biosMessage(const char* line) {
    if (line == nullptr) {
        logPrint(5, "%s/%u Further BIOS messages left out\n", "/OS", vm->os->osNumber);
        return;
    }
    logPrint(5, "%s/%u %s\n", "/OS", vm->os->osNumber, line);
    // A port that is the log's own has the line already.
    const u16 com = comPort();
    // comSet_ is 0 before the port is programmed, 1 while it works and kComGaveUp after a
    // time-out. Giving up for good means a missing UART costs one bounded wait, not one for each
    // line.
    if (com == 0 || com == serialGetPortBase() || comSet_ == kComGaveUp) return;
    if (comSet_ == 0) comSetUp(com);
    comSet_ = 1;
    if (!comWrite(com, line) || !comWrite(com, "\r\n")) comSet_ = kComGaveUp;
}

void VmBiosPart::start(VmOs*) {
    if (bios.start() != 0) vmOsObsStop(vm);
}

// ---- The BIOS-call machine a guest forwards to ------------------------------------------

namespace {

// The wake-up timer's expiry has nothing to do: its interrupt alone takes
// the helper's virtual CPU out of the firmware. One list for every machine,
// so that no timer outlives the object its event lies in.
TimerSvcEvent gBoundWake;

}  // namespace

// Finds this core's helper machine and checks that it can take calls: its port forwarder has
// started, has not failed and its VM is not stopping. On true the caller owns a reference to
// out->helper and must release it on each path; on false none is held.
bool VmBiosCallMachine::find(Found* out) {
    *out = Found{coreGet(0xFF), nullptr, nullptr};
    if (out->core == nullptr) return false;
    out->helper = coreFindBiosContext(out->core);
    OsContext* context = osContextOf(out->helper);
    VmOs* helper = context != nullptr && context->view != nullptr ? context->view->vm : nullptr;
    const VmComponents* parts = helper != nullptr ? static_cast<const VmComponents*>(helper->components) : nullptr;
    out->ports = parts != nullptr ? static_cast<VmV86PortsPart*>(parts->slot[kVmcV86Ports]) : nullptr;
    if (out->ports != nullptr && out->ports->ports.started() && out->ports->failed == 0 && helper->stopping == 0)
        return true;
    refRelease(out->helper);
    out->helper = nullptr;
    return false;
}

// Says whether a call could start right now. It drops its own reference before returning, so the
// answer is a snapshot and callers that go on must call find() again.
bool VmBiosCallMachine::machinePresent() {
    Found found{};
    if (!find(&found)) return false;
    OsContext* context = osContextOf(found.helper);
    const OsModeRecord* mode = context->view->vm->os->modeRecord;
    // The AMD and Intel virtual CPUs hand the helper's #UD to the return
    // trap, and so does the runner's emulator for the real-mode code it runs
    // (without unrestricted guest); the emulator alone would give it to the
    // firmware's own handler and the call would never come back.
    const bool virtualCpu = mode != nullptr && ((mode->hardwareVirt & kHardwareVirtSvmUsable) != 0 ||
                                                (mode->guestKind & kGuestKindVmxUsable) != 0);
    const bool catchesTrap = virtualCpu && (context->engine != nullptr || coreEmulatesHelper(mode));
    // The caller is the running guest itself, the helper idle between calls.
    const OsContext* caller = osContextOf(found.core->current);
    // Both halves are needed: a helper that is not idle is still busy with a call, and a caller
    // that is the helper itself or is not running has no guest to return to.
    const bool idle = coreStateValue(context) == kCoreStateBiosIdle && caller != nullptr && caller != context &&
                      coreStateValue(caller) == kCoreStateRun;
    refRelease(found.helper);
    // Without a bounce buffer address there is nowhere to pass a call's data.
    return catchesTrap && idle && bounceLinear_ != 0;
}

bool VmBiosCallMachine::present() { return machinePresent(); }

// Loads the message into the helper's registers and memory, then starts it. True means only that
// the excursion has begun; the result arrives later through resumeCaller.
bool VmBiosCallMachine::resume(VbiosMessage* message) {
    Found found{};
    if (message == nullptr || !machinePresent() || !find(&found)) return false;
    // The frame and the trap are written into the helper's memory, reached
    // from its own host space.
    struct Load {
        V86Ports* ports;
        VbiosMessage* message;
    } load{&found.ports->ports, message};
    // The callback is a plain function with one pointer, so its arguments travel in a structure on
    // this stack.
    coreRunInContext(
        found.core, found.helper,
        [](void* arg) {
            Load* l = static_cast<Load*>(arg);
            l->ports->onMessage(1, l->message);
        },
        &load);
    refRelease(found.helper);
    return runMachine();
}

// Switches to the helper and arms the limits of the call. It is also the point where the overdue
// clock starts.
bool VmBiosCallMachine::runMachine() {
    Found found{};
    if (!find(&found)) return false;
    const bool started = coreStartExcursion(found.core, found.helper, nullptr) == 1;
    if (started) {
        // callOverdue() measures from this stamp, so it has to be renewed for each excursion.
        found.ports->callStart = hwRdtsc();
        // Stops a timer left from an earlier excursion; overwriting bound_ would lose the only
        // handle to it.
        endBound();
        if (timers != nullptr) {
            constexpr u64 kNsPerSecond = 1000000000ull;
            constexpr u64 kMarginNs = 1000000;  // so that the interrupt finds the call overdue
            // The timer fires 1 ms after the call's limit. Firing exactly at the limit could find
            // callOverdue() still false, and with a single shot nothing would wake the helper
            // again.
            const u64 deadline = timerSvcNow(timers) + kVmHelperCallSeconds * kNsPerSecond + kMarginNs;
            bound_ = timerSvcStart(timers, deadline, 0, &gBoundWake);
        }
    }
    refRelease(found.helper);
    return started;
}

// May be called at any time and more than once: it does nothing without a timer service or a
// running timer.
void VmBiosCallMachine::endBound() {
    if (timers != nullptr && bound_ != nullptr) timerSvcStop(timers, bound_);
    bound_ = nullptr;
}

// Copies between the caller's buffer and the helper's bounce buffer. A non-null read pointer
// selects the direction, so exactly one of read and write is to be given.
u32 VmBiosCallMachine::bounceAccess(u32 offset, void* read, const void* write, u32 size) {
    Found found{};
    if (!find(&found)) return kErrVbiosNoMemory;
    // Added in 64 bits, because offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass.
    if (static_cast<u64>(offset) + size > bounceSize()) {
        refRelease(found.helper);
        return kErrVbiosNoMemory;
    }
    struct Copy {
        const GuestMemory* memory;
        u64 address;
        void* read;
        const void* write;
        u32 size;
        u32 error;
    } copy{&found.ports->vm->memory, static_cast<u64>(bounceLinear()) + offset, read, write, size, kErrVbiosNoMemory};
    // The copy runs in the helper's host space, where its memory is mapped. The error starts out
    // as a failure, so success is reported only when the copy itself does so.
    coreRunInContext(
        found.core, found.helper,
        [](void* arg) {
            Copy* c = static_cast<Copy*>(arg);
            c->error = c->read != nullptr ? gmRead(c->memory, c->address, c->read, c->size)
                                          : gmWrite(c->memory, c->address, c->write, c->size);
        },
        &copy);
    refRelease(found.helper);
    return copy.error;
}

u32 VmBiosCallMachine::bounceRead(u32 offset, void* buffer, u32 size) {
    return bounceAccess(offset, buffer, nullptr, size);
}

u32 VmBiosCallMachine::bounceWrite(u32 offset, const void* buffer, u32 size) {
    return bounceAccess(offset, nullptr, buffer, size);
}

namespace {

// The memory types the helper machine may reach in the first megabyte: the firmware's, device
// memory, unlisted ranges and its own.
bool helperSees(u32 type) {
    return type == kMemTypeFirmware || type == kMemTypeDevice || type == kMemTypeUnlisted ||
           type == kMemTypeHelperMachine;
}

// The page holds some of the helper's low memory and nothing but that and
// free gaps: the firmware's data areas (the BIOS data area at 0x400, the
// EBDA's first bytes) need not fill the pages they lie in, while the
// helper's second-level entries map whole pages.
bool helperPage(const MemRange* map, u64 page) {
    constexpr u64 kPage = 0x1000;
    bool seen = false;
    // Stopping at the first range beyond the page relies on the map being sorted by base. For page
    // 0x9F000, firmware memory from 0x9FC00 after a free gap gives true; an OS's range ending at
    // 0x9FC00 in the same page gives false.
    for (const MemRange* r = map; r != nullptr && r->base < page + kPage; r = r->next) {
        if (r->size == 0 || r->base + r->size <= page) continue;
        if (!helperSees(r->type)) return false;
        seen = true;
    }
    // A page that is nothing but a gap is not the helper's either.
    return seen;
}

}  // namespace

// The view of the first megabyte alone, without device windows.
void vmHelperLowView(const MemRange* map, GuestMemory* gm) { vmHelperView(map, nullptr, 0, gm); }

namespace {

constexpr u64 kHelperPage = 0x1000;
constexpr u64 kHelper4G = 0x100000000ull;

// Every byte of [base, end) is device memory no OS was given.
bool unownedDeviceMemory(const MemRange* map, u64 base, u64 end) {
    const u32 entries = memAccessEntryCount();
    // covered is the end of the stretch proven so far. Ranges that end before it are skipped, and
    // a range that starts after it leaves a hole, which fails the check.
    u64 covered = base;
    for (const MemRange* r = map; r != nullptr && covered < end; r = r->next) {
        if (r->size == 0 || r->base + r->size <= covered) continue;
        if (r->base > covered || r->type != kMemTypeDevice) return false;
        // One access entry per OS: any access bit in any of them means the device memory has been
        // given away.
        for (u32 i = 0; r->access != nullptr && i < entries; ++i)
            if ((r->access[i].access & kMemAccessAll) != 0) return false;
        covered = r->base + r->size;
    }
    // The map may run out before end is reached, which counts as a hole.
    return covered >= end;
}

}  // namespace

// Builds the helper's memory view with guest addresses equal to host addresses: its pages below 1
// MB, then the device windows that pass the checks. A window that fails is skipped, not reported.
void vmHelperView(const MemRange* map, const HelperDeviceWindow* devices, u32 deviceCount, GuestMemory* gm) {
    constexpr u64 k1M = 0x100000;
    gmInit(gm, map);
    u64 start = 0, end = 0;
    for (u64 page = 0; page < k1M; page += kHelperPage) {
        if (!helperPage(map, page)) continue;
        // Neighbouring pages are joined to save windows. With pages 0, 0x1000 and 0x3000, the
        // third differs from the end 0x2000, so 0 to 0x2000 is added and a new run starts at
        // 0x3000.
        if (page != end) {
            if (end > start) gmAddWindow(gm, start, start, end - start);
            start = page;
        }
        end = page + kHelperPage;
    }
    // The last run has no page after it that would add it in the loop.
    if (end > start) gmAddWindow(gm, start, start, end - start);
    for (u32 i = 0; devices != nullptr && i < deviceCount; ++i) {
        const u64 base = devices[i].base & ~(kHelperPage - 1);
        // The size is compared with the room left below 4 GB instead of adding first, so a huge
        // size cannot wrap.
        if (devices[i].size == 0 || devices[i].base < k1M || devices[i].size > kHelper4G - devices[i].base) continue;
        const u64 last = devices[i].base + devices[i].size;
        // Windows grow to whole pages: base 0xFEB00800 with size 0x1000 becomes 0xFEB00000 to
        // 0xFEB02000. The ownership check runs on the grown range, since the rounding may take in
        // a neighbour's registers.
        const u64 top = (last + kHelperPage - 1) & ~(kHelperPage - 1);
        if (top > kHelper4G || !unownedDeviceMemory(map, base, top)) continue;
        gmAddWindow(gm, base, base, top - base);
    }
}

// Lists the memory BARs of storage controllers that no OS owns and the hypervisor does not drive,
// which the firmware's disk code may need. Returns the count, at most max.
u32 vmHelperDiskWindows(HelperDeviceWindow* out, u32 max) {
    u32 n = 0;
    for (u32 i = 0; i < pciDeviceCount() && n < max; ++i) {
        const PciDevice* r = pciDeviceAt(i);
        if (r == nullptr || r->baseClass() != kDevClassStorage || r->owner != kPciOwnerNone ||
            (r->flags & kPciFlagHypervisorDriven) != 0)
            continue;
        for (u32 bar = 0; bar < kPciBarCount && n < max;) {
            // An I/O BAR reads as address 0.
            u64 base = 0, size = 0;
            const bool wide = pciGetBarAddress(r, bar, &base);
            pciGetBarSize(r, bar, &size);
            // A 64-bit BAR takes two slots; its upper half must not be read as a BAR of its own.
            bar += wide ? 2 : 1;
            if (base == 0 || size == 0) continue;
            out[n++] = HelperDeviceWindow{base, size};
        }
    }
    return n;
}

// Lists device ranges above 1 MB that begin right where usable memory ends in the boot map. Like
// the disk windows, they are only candidates: vmHelperView checks their ownership.
u32 vmHelperFirmwareWindows(const MemRange* map, HelperDeviceWindow* out, u32 max) {
    constexpr u64 k1M = 0x100000;
    u32 n = 0;
    for (const MemRange* r = map; r != nullptr && n < max && r->base < kHelper4G; r = r->next) {
        if (r->type != kMemTypeDevice || r->base < k1M || r->size == 0) continue;
        // Looks at the byte just below the range. The base is at least 1 MB here, so the
        // subtraction cannot wrap.
        if (memFindBootRange(r->base - 1, nullptr, nullptr) != kBootMemUsable) continue;
        out[n++] = HelperDeviceWindow{r->base, r->size};
    }
    return n;
}

namespace {

// Every port of [first, first + count) is the hypervisor's.
bool hypervisorHolds(u16 first, u16 count) {
    // The 32-bit counter lets a range end at port 0xFFFF; a 16-bit one would wrap to 0 and loop
    // on.
    for (u32 port = first; port < static_cast<u32>(first) + count; ++port)
        if (ioPortGetOwner(static_cast<u16>(port)) != kIoOwnerHypervisor) return false;
    return true;
}

}  // namespace

// Opens the legacy IDE ports to the helper's firmware, but only if some IDE controller the
// hypervisor does not drive has both channels in compatibility mode. In native mode the registers
// lie at the controller's BARs instead.
void vmHelperDiskPorts(VmIoBus* bus) {
    constexpr u8 kNativeModes = kDevIdeNativePrimary | kDevIdeNativeSecondary;
    bool legacy = false;
    for (u32 i = 0; i < pciDeviceCount() && !legacy; ++i) {
        const PciDevice* r = pciDeviceAt(i);
        legacy = r != nullptr && r->baseClass() == kDevClassStorage && r->subClass() == kDevSubclassIde &&
                 (r->progIf() & kNativeModes) == 0 && (r->flags & kPciFlagHypervisorDriven) == 0;
    }
    if (!legacy) return;
    const struct {
        u16 command, control;
    } channels[] = {{kDevIdePrimaryBase, kDevIdePrimaryControl}, {kDevIdeSecondaryBase, kDevIdeSecondaryControl}};
    for (const auto& c : channels) {
        // A channel given to an OS stays closed.
        if (!hypervisorHolds(c.command, kDevIdeCommandLength) || !hypervisorHolds(c.control, kDevIdeControlLength))
            continue;
        // The range's last port is inclusive, hence the minus one.
        vioSetPassThrough(bus, c.command, static_cast<u16>(c.command + kDevIdeCommandLength - 1), true);
        vioSetPassThrough(bus, c.control, static_cast<u16>(c.control + kDevIdeControlLength - 1), true);
    }
}

namespace {

// Null for a null VM, for one without components and for one that is no helper machine, which lets
// the entry points below be called for any VM.
VmV86PortsPart* portsPartOf(VmOs* vm) {
    const VmComponents* parts = vm != nullptr ? static_cast<const VmComponents*>(vm->components) : nullptr;
    return parts != nullptr ? static_cast<VmV86PortsPart*>(parts->slot[kVmcV86Ports]) : nullptr;
}

}  // namespace

// True when the trap ended a forwarded call; false leaves the exception to the caller's normal
// handling.
bool vmHelperReturnTrap(VmOs* vm) {
    VmV86PortsPart* part = portsPartOf(vm);
    return part != nullptr && part->ports.started() && part->ports.completeOnTrap();
}

bool vmHelperOverdue(VmOs* vm) {
    VmV86PortsPart* part = portsPartOf(vm);
    return part != nullptr && part->callOverdue();
}

// Queues the leave event when the call has run past its limit, so that the run ends. The caller
// must still fail the call, since nothing here completes it.
bool vmHelperEndOverdueRun(VmOs* vm, EmuCpu* cpu) {
    VmV86PortsPart* part = portsPartOf(vm);
    if (part == nullptr || !part->ports.started() || !part->callOverdue()) return false;
    emuQueueEvent(cpu, kEmuEvLeave);
    return true;
}

void vmHelperFailed(VmOs* vm) {
    VmV86PortsPart* part = portsPartOf(vm);
    if (part == nullptr) return;
    // From here on find() refuses this helper, so no further call is sent to it.
    part->failed = 1;
    // The abandoned message, when there is one, goes back to the guest. Otherwise a bare failure
    // message takes its place, because resumeCaller reads the reply.
    VbiosMessage* message = part->ports.abandon();
    VbiosMessage none{};
    none.kind = kVbiosMsgFailed;
    // The guest's BIOS answers the call failed and the excursion ends.
    part->resumeCaller(message != nullptr ? message : &none);
}

// ---- The BIOS-call machine's port forwarder ---------------------------------------------

VmV86PortsPart::VmV86PortsPart(VmOs* owner, u32 stackBase)
    : vm(owner), ports(this, owner->bus != nullptr ? &owner->bus->io : nullptr, stackBase) {}

// Passes an access to the BIOS-call port to the core, which serves it for the guest that made the
// call.
bool VmV86PortsPart::callerPortAccess(IoAccess* access) {
    CoreContext* core = coreGet(0xFF);
    if (core != nullptr) coreRunV86Call(core, access);
    // Whether the caller's local APIC now has an interrupt is not reported
    // by the port bus yet.
    return false;
}

// Performs the access on the host's port. Sizes other than 1 and 2 are treated as 4 bytes.
void VmV86PortsPart::realPortAccess(IoAccess* access) {
    const u16 port = static_cast<u16>(access->port);
    if (access->isRead) {
        access->value = access->size == 1 ? hwIn8(port) : access->size == 2 ? hwIn16(port) : hwIn32(port);
        return;
    }
    if (access->size == 1) hwOut8(port, static_cast<u8>(access->value));
    else if (access->size == 2) hwOut16(port, static_cast<u16>(access->value));
    else hwOut32(port, access->value);
}

bool VmV86PortsPart::biosPresent() { return biosIsPresent(); }

void VmV86PortsPart::resumeCaller(const VbiosMessage* reply) {
    // The guest being served is the partner of the machine's current state;
    // its virtual BIOS completes the call in the guest's host space, and the
    // excursion ends: the runner switches back.
    CoreContext* core = coreGet(0xFF);
    OsContext* self = core != nullptr ? osContextOf(core->current) : nullptr;
    CoreStateNode* state = self != nullptr ? coreStateOf(self) : nullptr;
    OsContext* partner = state != nullptr ? osContextOf(state->partner) : nullptr;
    VmOs* guest = partner != nullptr && partner->view != nullptr ? partner->view->vm : nullptr;
    VmBiosPart* part = guest != nullptr ? vmBiosOfCpu(keyOf(guest)) : nullptr;
    // Done before the guest's BIOS completes the call: the guest may read its partition next, and
    // another call would overwrite the bounce buffer.
    if (part != nullptr && part->mbrReadPending()) {
        // The firmware's sector 0 is still in the bounce buffer, in the
        // helper's memory (this host space).
        u8 sector0[512] = {};
        const VbiosRegFrame* frame = reply->kind == kVbiosMsgDone ? reply->frame : nullptr;
        // A firmware disk call succeeded when AH is 0 and the carry flag, bit 0 of the flags, is
        // clear. The buffer is read only then, and a failed copy counts as a failed read.
        const bool readOk = frame != nullptr && (frame->eax & 0xFF00) == 0 && (frame->flags & 1) == 0 &&
                            part->callMachine.bounceRead(0, sector0, sizeof sector0) == 0;
        part->learnBootPartition(sector0, readOk);
    }
    // The call is over, so its wake-up timer must not interrupt a later one.
    if (part != nullptr) part->callMachine.endBound();
    if (part != nullptr) {
        struct Done {
            VmBiosPart* part;
            const VbiosMessage* reply;
        } done{part, reply};
        // callDone has to run in the partner's host space, where the guest's memory is reached.
        coreRunInContext(
            core, state->partner,
            [](void* arg) {
                Done* d = static_cast<Done*>(arg);
                d->part->bios.callDone(d->reply);
            },
            &done);
    }
    // Even a guest without a BIOS to complete the call gets its CPU back.
    if (core != nullptr) coreSwitchToBios(core);
}

bool VmV86PortsPart::callOverdue() {
    constexpr u64 kAssumedKhz = 1000000;  // a TSC of 1 GHz when the CPU's is unknown
    const u32 khz = cpuGetTscFrequency();
    // Kilohertz times 1000 is ticks per second: at 2000000 kHz each second allowed is 2000000000
    // ticks. The cast comes first so that the product does not overflow 32 bits.
    const u64 limit = static_cast<u64>(kVmHelperCallSeconds) * 1000 * (khz != 0 ? khz : kAssumedKhz);
    return hwRdtsc() - callStart > limit;
}

void VmV86PortsPart::start(VmOs*) {
    // Prefers the state of the CPU this runs on and falls back to the boot CPU's. With neither,
    // the forwarder is not started and find() keeps refusing the machine.
    EmuCpu* cpu = emuOfCpu(vm, static_cast<u8>(cpuGetApicId()));
    if (cpu == nullptr) cpu = emuOfCpu(vm, keyOf(vm));
    if (cpu != nullptr) ports.start(cpu);
}

// ---- Makers -------------------------------------------------------------------------

u32 vmMakeMpTable(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    FwtMpCpu cpus[256];
    u32 cpuCount = 0;
    for (u32 i = 0; i < vm->viewCount && cpuCount < 256; ++i) cpus[cpuCount++] = FwtMpCpu{vm->views[i].guestApicId};
    // Taken from the heap because 256 entries would weigh on the kernel stack next to the CPU
    // list.
    FwtMpPciFunction* functions = static_cast<FwtMpPciFunction*>(malloc(kMaxPciFunctions * sizeof(FwtMpPciFunction)));
    if (functions == nullptr) return kVmMakeNoMemory;
    u32 functionCount = 0;
    forEachPciFunction(parts, [&](VpciFunction* fn, u8 bus, u8 devfn) {
        const u8 pin = static_cast<u8>(vpciConfigRead(fn, kPciCfgLineDword, 4) >> 8);
        if (pin < 1 || pin > 4 || functionCount >= kMaxPciFunctions) return;
        functions[functionCount++] = FwtMpPciFunction{bus, static_cast<u8>(devfn >> 3), static_cast<u8>(devfn & 7), pin,
                                                      fn->ioapicInput()};
    });
    // Index 1 of the record is CPUID leaf 1, whose EAX is the processor signature and whose EDX
    // holds the feature flags. Both become 0 when there is no record.
    const CpuLeaf* leaf1 = cpuGetInfoRecord() != nullptr ? &cpuGetInfoRecord()[1] : nullptr;
    const MpTable* host = mptHostTable();
    FwtMpInput in{};
    in.hostTable = host != nullptr ? host->data : nullptr;
    in.hostTableSize = host != nullptr ? host->capacity : 0;
    in.cpus = cpus;
    in.cpuCount = cpuCount;
    in.cpuSignature = leaf1 != nullptr ? leaf1->eax : 0;
    in.cpuFeatures = leaf1 != nullptr ? leaf1->edx : 0;
    // The router's virtual I/O APICs, in its order (the machine names the
    // router once it is built).
    FwtMpIoApic ioApics[kVirqMaxIoapics];
    u32 ioApicCount = 0;
    const VdevMachine* machine = vmComponentsMachine(vm);
    // The router is read from the machine, so it has to be built before this maker runs; without
    // it the table lists no I/O APIC.
    const VirqRouter* router = machine != nullptr ? machine->router : nullptr;
    for (u32 i = 0; router != nullptr && i < router->ioapicCount && ioApicCount < kVirqMaxIoapics; ++i) {
        const Vioapic* io = router->ioapics[i];
        if (io == nullptr || io->entryCount == 0) continue;
        ioApics[ioApicCount++] = FwtMpIoApic{static_cast<u8>(io->id), static_cast<u8>(io->version), io->mmioBase,
                                             io->gsiBase, io->entryCount};
    }
    in.ioApics = ioApics;
    in.ioApicCount = ioApicCount;
    in.irqCount = kIsaIrqs;
    in.ownsIrq = ownsIrq;
    // One bit per ISA interrupt that a virtual device raises: timer and clock together give
    // 0x0101.
    in.deviceIrqs = static_cast<u16>((parts->slot[kVmcPit] != nullptr ? 1u << kIsaIrqPit : 0u) |
                                     (parts->slot[kVmcRtc] != nullptr ? 1u << kIsaIrqRtc : 0u));
    in.context = vm;
    in.functions = functions;
    in.functionCount = functionCount;
    // The input points at this function's arrays, and the functions are freed right after, so the
    // constructor must have finished with them.
    VmMpTablePart* part = new VmMpTablePart(in);
    free(functions);
    if (part == nullptr) return kVmMakeNoMemory;
    *out = part;
    return 0;
}

u32 vmMakePirTable(VmOs*, VmComponents* parts, u32, KitObject** out) {
    FwtPirFunction* functions = static_cast<FwtPirFunction*>(malloc(kMaxPciFunctions * sizeof(FwtPirFunction)));
    if (functions == nullptr) return kVmMakeNoMemory;
    u32 functionCount = 0;
    forEachPciFunction(parts, [&](VpciFunction* fn, u8 bus, u8 devfn) {
        if (functionCount >= kMaxPciFunctions) return;
        // The whole dword is passed on, and functions without a pin are kept here, unlike in the
        // MP table; hostLink gives them link 0.
        const u32 config3C = vpciConfigRead(fn, kPciCfgLineDword, 4);
        const u8 device = static_cast<u8>(devfn >> 3);
        functions[functionCount++] = FwtPirFunction{bus, device, static_cast<u8>(devfn & 7), config3C,
                                                    hostLink(bus, device, static_cast<u8>(config3C >> 8))};
    });
    const u8* host = pirqGetTable();
    u16 hostSize = 0;
    // The host table's own size field. Without a host table the size stays 0 and the pointer null.
    if (host != nullptr) memcpy(&hostSize, host + kPirqOffSize, sizeof hostSize);
    FwtPirInput in{host, hostSize, functions, functionCount};
    VmPirTablePart* part = new VmPirTablePart(in);
    free(functions);
    if (part == nullptr) return kVmMakeNoMemory;
    *out = part;
    return 0;
}

u32 vmMakeBiosMemory(VmOs* vm, VmComponents*, u32, KitObject** out) {
    VmBiosMemoryPart* part = new VmBiosMemoryPart(vm);
    if (part == nullptr) return kVmMakeNoMemory;
    *out = part;
    // The part is handed out before the start routine is registered, so on a failure the caller
    // already holds it and can free it.
    if (dlgRegister(vm, part, &VmBiosMemoryPart::start) == nullptr) return kVmMakeNoMemory;
    return 0;
}

u32 vmMakeBios(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    VmBiosMemoryPart* low = slotOf<VmBiosMemoryPart>(parts, kVmcBiosMemory);
    VmMpTablePart* mp = slotOf<VmMpTablePart>(parts, kVmcMpTable);
    VmPirTablePart* pir = slotOf<VmPirTablePart>(parts, kVmcPirTable);
    // The BIOS reads guest memory through this part and cannot be built without it. The two tables
    // are optional and passed as null when missing.
    if (low == nullptr) return kVmMakeMissing;
    // The images cannot run without their service port: when another device
    // holds it, error 118 and the CPU stops, before anything is made.
    if (vm->bus != nullptr && vioAddrRangeFree(&vm->bus->io, kVbiosPort, kVbiosPortLast) != 0) {
        errSet(kErrVbiosPort, kLocVmComponents, kVbiosPort);
        sysStopCpu();
    }
    // The BIOS-call machine is the part's own: the helper machine on this core.
    VmBiosPart* part = new VmBiosPart(vm, low, mp != nullptr ? &mp->table : nullptr,
                                      pir != nullptr ? &pir->table : nullptr, nullptr);
    if (part == nullptr) return kVmMakeNoMemory;
    *out = part;
    // Set after construction, as the call machine is a member of the part. Until then, and without
    // a timer service, calls run with no wake-up timer.
    part->callMachine.timers = slotOf<TimerSvc>(parts, kVmcTimerSvc);
    // Another VM of this boot CPU still holds the vector-60 hand-over.
    if (!part->ipiRegistered()) return kVmMakeMissing;
    if (dlgRegister(vm, part, &VmBiosPart::start) == nullptr) return kVmMakeNoMemory;
    return 0;
}

u32 vmMakeV86Ports(VmOs* vm, VmComponents*, u32, KitObject** out) {
    // The helper machine shares its boot CPU with the guest it serves, so the
    // VM's default view would be the guest's memory.
    HelperDeviceWindow windows[kVmHelperMaxDeviceWindows];
    u32 count = vmHelperDiskWindows(windows, kVmHelperMaxDeviceWindows);
    // The firmware windows fill what the disk windows left of the same array, so the two lists
    // together cannot exceed it.
    count += vmHelperFirmwareWindows(memGetMap(), windows + count, kVmHelperMaxDeviceWindows - count);
    // Replaces the VM's memory view, so it must come before the forwarder is built and started on
    // this VM.
    vmHelperView(memGetMap(), windows, count, &vm->memory);
    if (vm->bus != nullptr) vmHelperDiskPorts(&vm->bus->io);
    VmV86PortsPart* part = new VmV86PortsPart(vm, bootVmGetArea());
    if (part == nullptr) return kVmMakeNoMemory;
    *out = part;
    if (dlgRegister(vm, part, &VmV86PortsPart::start) == nullptr) return kVmMakeNoMemory;
    return 0;
}
