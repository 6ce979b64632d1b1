// The vendor-independent monitor of a privileged OS's core: handler lists,
// the port policy, the guest page walk and guest memory, the violation
// reactions and the COM and locked-port devices.
#include "vmm/vm_monitor.h"

#include "vmm/mmio_decoder.h"
#include "vmm/mon_devices.h"

#include "config/registry.h"
#include "emu/emu_length.h"
#include "cpu/apic.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "resources/pci_devices.h"

namespace {

// The unit of the guest page walk, of split guest accesses and of second-level redirections.
// Derived masks such as kPageMask rely on its being a power of two.
constexpr u64 kPage = 0x1000;
constexpr u32 kApicPageSize = 0x1000;
constexpr u64 kPageMask = kPage - 1;
// Bits 12-47 of a page table entry or of CR3: the address of the next table or page. The flags in
// the low 12 bits and everything from bit 48 up, the no-execute bit included, fall away.
constexpr u64 kAddress48Mask = 0x0000FFFFFFFFF000ull;
constexpr u64 kPresent = 1;
constexpr u64 kLargePage = 1u << 7;
// One bit for each of the 65536 ports: 65536 / 8 = 0x2000 bytes. A set bit means the port has been
// reported as blocked.
constexpr u32 kReportedBitmapBytes = 0x2000;

const char* plural(u32 size) { return size == 1 ? " " : "s"; }

void wait256us() { delayUs(256); }

// For windows this core cannot go on without. A zero from memMapPhys stops the CPU here, so the
// callers use the result unchecked; openTablePool, which can pass a failure on, calls memMapPhys
// itself.
u32 mapOrStop(u64 address, u32 size, u32 cpu) {
    const u32 window = memMapPhys(address, size, cpu);
    if (window == 0) sysStopCpu();
    return window;
}

// Opens ports in the bitmap: a set bit makes an access exit, a cleared one lets it through to the
// hardware. Port 0x61 is byte 12, bit 1, so that byte is ANDed with ~0x02. Ports beyond
// kIoPortLimit or beyond the bitmap's end are left alone.
void clearPortBits(u32 window, u32 bitmapBytes, u32 first, u32 count) {
    for (u32 port = first; port < first + count && port < kIoPortLimit; ++port) {
        if (port / 8 >= bitmapBytes) return;
        const u64 at = window + port / 8;
        hwPhysWrite8(at, static_cast<u8>(hwPhysRead8(at) & ~(1u << (port % 8))));
    }
}

// A size other than 1, 2 or 4 touches no hardware and reads as all ones, as an absent port would.
// The result is true in either case, so callers can return it directly as "handled".
bool realPortRead(u16 port, u32 size, u32* value) {
    if (size == 1) *value = hwIn8(port);
    else if (size == 2) *value = hwIn16(port);
    else if (size == 4) *value = hwIn32(port);
    else *value = 0xFFFFFFFFu;
    return true;
}

void realPortWrite(u16 port, u32 size, u32 value) {
    if (size == 1) hwOut8(port, static_cast<u8>(value));
    else if (size == 2) hwOut16(port, static_cast<u16>(value));
    else if (size == 4) hwOut32(port, value);
}

}  // namespace

// ---- per-OS object and lock ------------------------------------------------------

VmMonitorOs::~VmMonitorOs() {
    free(com);
    if (xhci != nullptr && vmMonXhciOps()->destroyDevice != nullptr) vmMonXhciOps()->destroyDevice(xhci);
}

// Null means out of memory, with nothing left behind. The COM line exists only where the mode
// names a port for it, and a com of null later keeps createOwnedHandlers from making a COM
// handler. A missing xhci is no failure: the constructor tests for it.
VmMonitorOs* vmMonitorOsCreate(const OsRecord* os, const OsModeRecord* mode) {
    VmMonitorOs* perOs = new VmMonitorOs;
    if (perOs == nullptr) return nullptr;
    if (mode != nullptr && mode->comToLogPort != 0) {
        perOs->com = static_cast<MonComLine*>(malloc(sizeof(MonComLine)));
        if (perOs->com == nullptr) {
            delete perOs;
            return nullptr;
        }
        memset(perOs->com, 0, sizeof(MonComLine));
        perOs->com->osNumber = os->osNumber;
    }
    if (vmMonXhciOps()->createDevice != nullptr) perOs->xhci = vmMonXhciOps()->createDevice(os, mode);
    return perOs;
}

// Guards what the cores of one OS share: the list of monitors and the start-up state that one
// core's monitor sets in another's. deliverStartup expects its caller to hold it.
void vmMonLockAcquire(VmMonitorOs* perOs, u32 apicId) {
    lockAcquireTakeover(&perOs->lock, apicId, kVmMonLockBudget, wait256us);
}

void vmMonLockRelease(VmMonitorOs* perOs, u32 apicId) { lockReleaseOwner(&perOs->lock, apicId); }

// ---- construction --------------------------------------------------------------------

VmMonitor::VmMonitor(u32 apicId, OsRecord* os, OsModeRecord* mode, OsModeCpu* slot, VmMonitorOs* perOs)
    : cpu_(apicId), os_(os), mode_(mode), slot_(slot), perOs_(perOs) {
    (void)constOne_;
    (void)constAllOnes_;
    bootCore_ = apicId == os->bootCpu ? 1 : 0;
    if (mode_ != nullptr) reported_ = static_cast<u8*>(mode_->ioBitmapMapping);
    if (perOs_ != nullptr) {
        vmMonLockAcquire(perOs_, cpu_);
        perOs_->monitors.add(this);
        vmMonLockRelease(perOs_, cpu_);
    }
    buildIoPolicy();
    if (portsReady_ != 0) createOwnedHandlers();
    // The handler registers its window itself.
    if (mode_ != nullptr && (mode_->guestExtras & kGuestExtrasVxhciAddress) != 0 && perOs_ != nullptr &&
        perOs_->xhci != nullptr && vmMonXhciOps()->createRange != nullptr)
        xhci_ = vmMonXhciOps()->createRange(this, perOs_->xhci);
}

// Releases what the monitor owns; mode, slot and perOs belong to others and stay. The port and
// range nodes hold plain pointers to their handlers, so deleting the handlers first is harmless as
// long as nothing dispatches any more.
VmMonitor::~VmMonitor() {
    // The window was made from the memory view, so it goes before the range list behind that view
    // is freed.
    gmUnmap(&codeWindow_);
    delete decoder_;
    decoder_ = nullptr;
    memFreeRangeList(memoryRanges_);
    memoryRanges_ = nullptr;
    free(scratch_);
    delete com_;
    delete pciGuard_;
    delete rtcGuard_;
    delete xhci_;
    delete ide_;
    delete apicGuard_;
    if (perOs_ != nullptr) {
        // Once this section ends, no other core can find this monitor and deliver a start-up to
        // it. The lock also waits out a walk that is under way.
        vmMonLockAcquire(perOs_, cpu_);
        perOs_->monitors.remove(this);
        vmMonLockRelease(perOs_, cpu_);
    }
    if (slot_ != nullptr) slot_->monitorState = kOsMonitorFinished;
    for (ListNode* n = portHandlers_.first(); n != portHandlers_.end();) {
        // The successor is read before the node is unlinked and freed; afterwards its links are no
        // longer valid.
        ListNode* next = n->next;
        portHandlers_.unlink(n);
        free(n);
        n = next;
    }
    for (ListNode* n = rangeHandlers_.first(); n != rangeHandlers_.end();) {
        ListNode* next = n->next;
        rangeHandlers_.unlink(n);
        free(n);
        n = next;
    }
}

namespace {

// Linear search of an APIC ID in a list of CPUs. It serves both to tell own CPUs from foreign ones
// and to match a monitor against the targets of a start-up command.
bool ownCpu(u32 apicId, const u8* cpus, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (cpus[i] == apicId) return true;
    return false;
}

}  // namespace

// Decides about an interrupt command without touching hardware, so the result depends on the
// arguments alone. targets must have room for count entries. Example: own CPUs 2, 3 and 4, sender
// 2, low 0xC4500 (INIT, all but self) gives StartOwn with targets 3 and 4; the same command to
// physical destination 7 without a shorthand gives Refuse.
MonIcrAction monIcrDecide(u32 low, u32 destination, u32 self, const u8* cpus, u32 count, u8* targets,
                          u32* targetCount) {
    *targetCount = 0;
    const u32 delivery = low & kIcrDeliveryMask;
    const bool start = delivery == kIcrDeliveryInit || delivery == kIcrDeliveryStartup;
    // An SMI takes its CPU away for as long as the firmware likes: only the
    // sender's own CPUs may get one, through the APIC as written.
    const bool smi = delivery == kIcrDeliverySmi;
    // Only NMI, SMI, INIT and start-up commands are examined further. Any other delivery mode goes
    // to the APIC as written.
    if (delivery != kIcrDeliveryNmi && !smi && !start) return MonIcrAction::Send;
    const u32 shorthand = low & kIcrShorthandMask;
    // A start command to oneself yields StartOwn with no targets, and startOwnCores returns at
    // once for a count of zero. The same holds for the sender's own ID as physical destination
    // below.
    if (shorthand == kIcrShorthandSelf) {
        if (smi) return MonIcrAction::Send;
        return start ? MonIcrAction::StartOwn : MonIcrAction::QueueNmi;
    }
    // "All but self" would reach the CPUs of other OSes if the APIC sent it. For INIT and start-up
    // it is therefore rewritten into the list of this OS's other CPUs; for NMI and SMI the
    // shorthand is refused further down.
    if (start && shorthand == kApicIcrAllButSelf) {
        for (u32 i = 0; i < count; ++i)
            if (cpus[i] != self) targets[(*targetCount)++] = cpus[i];
        return MonIcrAction::StartOwn;
    }
    // "All" shorthands and logical destinations may name foreign CPUs.
    if (shorthand != 0 || (low & kIcrLogical) != 0 || !ownCpu(destination, cpus, count)) return MonIcrAction::Refuse;
    if (smi) return MonIcrAction::Send;
    if (destination == self) return start ? MonIcrAction::StartOwn : MonIcrAction::QueueNmi;
    if (!start) return MonIcrAction::Send;
    targets[(*targetCount)++] = static_cast<u8>(destination);
    return MonIcrAction::StartOwn;
}

// ---- the xAPIC page and the interrupt command ----------------------------------------------

// The local APIC page, mapped read-only for the guest: writes exit and pass
// to this core's APIC, the interrupt command checked first.
class MonApicGuard final : public MonRangeHandler {
public:
    MonApicGuard(VmMonitor* monitor, u64 base) : monitor_(monitor), base_(base) {}
    bool access(bool isRead, u64 physical, u32 size, void* buffer) override {
        const u32 offset = static_cast<u32>(physical - base_);
        // APIC registers are accessed as aligned 32-bit words. Anything else reads as zeros or is
        // dropped, yet counts as handled, so the guest continues.
        if (size != 4 || (offset & 3) != 0) {
            if (isRead) memset(buffer, 0, size);
            return true;
        }
        u32 value = 0;
        if (isRead) {
            value = apicReadRegister(offset);
            memcpy(buffer, &value, 4);
            return true;
        }
        memcpy(&value, buffer, 4);
        // The destination half is only remembered. It reaches the hardware together with the low
        // half, after the command has been checked, so a refused command leaves the real register
        // untouched.
        if (offset == kApicRegIcrHigh) {
            monitor_->icrHigh_ = value;
            return true;
        }
        // Writing the low half is what sends the command in xAPIC mode, so this is where the
        // remembered destination and the command come together.
        if (offset == kApicRegIcrLow) return monitor_->writeIcr(value, monitor_->icrHigh_, false);
        apicWriteRegister(offset, value);
        return true;
    }

private:
    VmMonitor* monitor_;
    u64 base_;
};

// Both forms of the interrupt command end here. A refused command still returns true: the guest
// continues as if it had been sent, and the log tells of it.
bool VmMonitor::writeIcr(u32 low, u32 high, bool x2apic) {
    // In xAPIC mode the destination is the top byte of the high half: 0x03000000 names APIC ID 3.
    // In x2APIC mode the whole high half is the ID.
    const u32 destination = x2apic ? high : high >> 24;
    u8 cpus[256];
    const u32 count = os()->cpuCount < sizeof(cpus) ? os()->cpuCount : static_cast<u32>(sizeof(cpus));
    // Without a CPU list in the mode the boot CPU stands in for each entry, and for a count of
    // zero one entry with the boot CPU is used. The list is therefore never empty, and it is cut
    // to the 256 entries the arrays hold.
    for (u32 i = 0; i < count; ++i) cpus[i] = mode()->cpus != nullptr ? mode()->cpus[i].apicId : os()->bootCpu;
    if (count == 0) cpus[0] = os()->bootCpu;
    u8 targets[256];
    u32 targetCount = 0;
    switch (monIcrDecide(low, destination, cpu_, cpus, count != 0 ? count : 1, targets, &targetCount)) {
    case MonIcrAction::Refuse:
        logPrint(3, "%s/%u Interrupt command 0x%08X to APIC ID %u refused.\n", "/OS", osNumber(), low, destination);
        return true;
    case MonIcrAction::QueueNmi:
        // Sent through the APIC it would arrive here, in the hypervisor,
        // while this exit is handled.
        queueNmi();
        return true;
    case MonIcrAction::StartOwn: startOwnCores(low, targets, targetCount); return true;
    case MonIcrAction::Send: break;
    }
    if (x2apic) {
        hwWrmsr(kMsrX2apicIcr, (static_cast<u64>(high) << 32) | low);
    } else {
        // High before low: the write of the low half triggers the send, and the destination must
        // be in place by then.
        apicWriteRegister(kApicRegIcrHigh, high);
        apicWriteRegister(kApicRegIcrLow, low);
    }
    return true;
}

// Replaces INIT and start-up IPIs between the cores of one OS by a note in the target's monitor,
// so the hardware never resets a core that the hypervisor runs. A target without a monitor in the
// list is passed over in silence.
void VmMonitor::startOwnCores(u32 low, const u8* targets, u32 count) {
    if (perOs_ == nullptr || count == 0) return;
    vmMonLockAcquire(perOs_, cpu_);
    for (ListNode* n = perOs_->monitors.first(); n != perOs_->monitors.end(); n = n->next) {
        VmMonitor* monitor = static_cast<VmMonitor*>(static_cast<ListLink*>(n)->element);
        if (monitor != this && ownCpu(monitor->cpu_, targets, count)) monitor->deliverStartup(low);
    }
    vmMonLockRelease(perOs_, cpu_);
}

// Under the per-OS lock. INIT, then a start-up IPI, as the CPU waits for
// them; a repeated start-up IPI, or one without an INIT before it, changes
// nothing.
void VmMonitor::deliverStartup(u32 low) {
    // A core that is not waiting for a start-up ignores both commands. takeStartup clears this
    // flag, so a running core is not disturbed by a late repeat.
    if (waitingSipi_ == 0) return;
    if ((low & kIcrDeliveryMask) == kIcrDeliveryInit) {
        // The de-assert of a level INIT does nothing on these CPUs.
        if ((low & kIcrTriggerLevel) == 0 || (low & kIcrLevelAssert) != 0) startup_ = kMonStartupInit;
        return;
    }
    // The vector is kept in the same word as the flags: low 0x4608 records vector 0x08, which
    // means a start at 0x8000. As the word then differs from the bare INIT state, a second
    // start-up IPI no longer matches and the first vector stands.
    if (startup_ == kMonStartupInit) startup_ = kMonStartupInit | kMonStartupRequested | (low & kApicIcrVectorMask);
}

// True once startCore of the boot CPU's monitor has set the state in its slot. Without a mode or a
// CPU list there is no slot to look at, and the answer is false.
bool VmMonitor::bootMonitorRunning() const {
    const OsModeCpu* boot = nullptr;
    for (u32 i = 0; mode_ != nullptr && mode_->cpus != nullptr && i < os_->cpuCount; ++i)
        if (mode_->cpus[i].apicId == os_->bootCpu) boot = &mode_->cpus[i];
    return boot != nullptr && boot->monitorState == kOsMonitorRunning;
}

// The target core's side of deliverStartup: it polls this until a request has been recorded, and
// vector is written only then. State and waiting flag are cleared together under the lock, so each
// request is taken once.
bool VmMonitor::takeStartup(u8* vector) {
    if (waitingSipi_ == 0 || (startup_ & kMonStartupRequested) == 0) return false;
    if (perOs_ != nullptr) vmMonLockAcquire(perOs_, cpu_);
    *vector = static_cast<u8>(startup_ & kApicIcrVectorMask);
    startup_ = 0;
    waitingSipi_ = 0;
    if (perOs_ != nullptr) vmMonLockRelease(perOs_, cpu_);
    return true;
}

// In x2APIC mode the registers are MSRs and there is no page to guard, so having nothing to do
// counts as success. Otherwise both steps must succeed: the handler that receives the exits and
// the one-to-one mapping that causes them. On failure the guard object stays with the monitor,
// whose destructor deletes it.
bool VmMonitor::guardApicPage() {
    const u64 apicBase = apicGetMmioBase();
    if (apicBase == 0 || apicIsX2apicMode()) return true;
    apicGuard_ = new MonApicGuard(this, apicBase);
    return apicGuard_ != nullptr && addMmioHandler(apicBase, apicBase + kApicPageSize - 1, apicGuard_) &&
           mapPage(apicBase, apicBase, true, false, false, true);
}

u32 VmMonitor::osNumber() const { return os_->osNumber; }

// Starts from "every port exits" and then opens the ranges this OS owns or shares, so a port
// missing from the range table stays blocked. Without a complete bitmap in the mode it returns
// early, portsReady_ stays 0 and no port handler can be registered.
void VmMonitor::buildIoPolicy() {
    if (mode_ == nullptr || mode_->ioBitmapBase == 0 || mode_->ioBitmapSize == 0 || mode_->ioBitmapMapping == nullptr)
        return;
    const u32 window = mapOrStop(mode_->ioBitmapBase, mode_->ioBitmapSize, cpu_);
    hwPhysFill(window, 0xFF, mode_->ioBitmapSize);
    for (u32 i = 0; i < ioRangeGetCount(); ++i) {
        const IoRange* range = ioRangeGet(i);
        if (range->owner == os_->bootCpu || range->owner == kIoOwnerShared)
            clearPortBits(window, mode_->ioBitmapSize, range->first, range->length);
    }
    // The first two ports of the ACPI PM1a event block are opened whoever owns their range. A
    // value that is missing, of another size or zero opens nothing.
    u32 pm1a = 0;
    if (regReadDword("/SYSTEM", "_pm1aEvtBlk", &pm1a) == sizeof(pm1a) && pm1a != 0)
        clearPortBits(window, mode_->ioBitmapSize, pm1a, 2);
    memUnmap(window, mode_->ioBitmapSize, cpu_);
    // Clears the record of reported ports, so the first violation of each port is logged anew.
    // This is ordinary mapped memory and separate from the hardware bitmap filled above.
    memset(mode_->ioBitmapMapping, 0, kReportedBitmapBytes);
    portsReady_ = 1;
}

void VmMonitor::createOwnedHandlers() {
    // The handlers register themselves; one that cannot is dropped again.
    // The IDE handler is kept whatever it registered: its ranges point at it.
    if ((mode_->cpuDevicePolicy & kCpuDevicePolicyDiskPrivileged) != 0) ide_ = new MonLegacyIde(this);
    // Both guards are the same class with different registry locks: the RTC ports follow the lock
    // under /_IO, the PCI configuration ports the one under /PCI. A guard lets an access through
    // only while the boot CPU of this OS or this core holds that lock.
    rtcGuard_ = new MonPortGuard(this, "/_IO", "_lock");
    if (rtcGuard_ != nullptr && !addPortHandler(kRtcIndexPort, kRtcDataPort, rtcGuard_)) {
        delete rtcGuard_;
        rtcGuard_ = nullptr;
    }
    pciGuard_ = new MonPortGuard(this, "/PCI", "_lock");
    if (pciGuard_ != nullptr && !addPortHandler(kPciConfigAddressPort, kPciConfigLastPort, pciGuard_)) {
        delete pciGuard_;
        pciGuard_ = nullptr;
    }
    const u16 base = mode_->comToLogPort;
    // The last test keeps base + kVmMonComPorts - 1 within 16 bits; past that the cast below would
    // wrap and give a last port smaller than the first.
    if (base == 0 || perOs_ == nullptr || perOs_->com == nullptr || base > 0xFFFF - (kVmMonComPorts - 1)) return;
    com_ = new MonComPort(perOs_->com);
    if (com_ == nullptr) return;
    com_->setBase(base);
    if (!addPortHandler(base, static_cast<u16>(base + kVmMonComPorts - 1), com_)) {
        delete com_;
        com_ = nullptr;
    }
}

// ---- handler lists -------------------------------------------------------------------

bool VmMonitor::addPortHandler(u16 first, u16 last, MonPortHandler* handler) {
    if (portsReady_ == 0 || first > last || handler == nullptr) return false;
    // Any overlap is refused, an enclosing range included: dispatch would
    // otherwise depend on the order of registration.
    for (ListNode* n = portHandlers_.first(); n != portHandlers_.end(); n = n->next) {
        const PortNode* p = static_cast<PortNode*>(n);
        // Two inclusive ranges overlap when each starts no later than the other ends: 0x64-0x70
        // against an existing 0x60-0x64 is refused because of the one shared port.
        if (first <= p->last && p->first <= last) return false;
    }
    PortNode* node = static_cast<PortNode*>(malloc(sizeof(PortNode)));
    if (node == nullptr) return false;
    node->next = node->previous = nullptr;
    node->first = first;
    node->last = last;
    node->handler = handler;
    portHandlers_.append(node);
    // Marks each block the range touches, the partly covered ones included. portAccess uses this
    // map to skip the list, so a block left unmarked here would hide its handler.
    for (u32 block = first / kVmMonPortBlock; block <= last / kVmMonPortBlock; ++block)
        portHandlerBlocks_[block / 32] |= 1u << (block % 32);
    return true;
}

// The counterpart of addPortHandler for physical addresses: inclusive range, no overlaps, the
// handler stays the caller's on failure. It does not change the second-level mapping; the caller
// must see to it that accesses to the range exit, as guardApicPage does with mapPage.
bool VmMonitor::addMmioHandler(u64 first, u64 last, MonRangeHandler* handler) {
    if (last < first || last > kVmMonAddressLimit || handler == nullptr) return false;
    for (ListNode* n = rangeHandlers_.first(); n != rangeHandlers_.end(); n = n->next) {
        const RangeNode* r = static_cast<RangeNode*>(n);
        if (first <= r->last && r->first <= last) return false;
    }
    // The first registration also sets up the scratch buffer and the decoder; later ones find the
    // buffer and skip this. A monitor without range handlers never pays for either.
    if (scratch_ == nullptr) {
        scratch_ = static_cast<u8*>(malloc(kVmMonMaxAccess));
        if (scratch_ == nullptr) return false;
        // The range handlers stand behind the decoder: the trapped operand
        // goes through the monitor's guest accesses, which dispatch to them.
        if (decoder_ == nullptr) decoder_ = new MmioDecoder(this, nullptr, true);
    }
    RangeNode* node = static_cast<RangeNode*>(malloc(sizeof(RangeNode)));
    if (node == nullptr) return false;
    node->next = node->previous = nullptr;
    node->first = first;
    node->last = last;
    node->handler = handler;
    rangeHandlers_.append(node);
    return true;
}

// Null means that no handler claims the address. As overlaps are refused at registration, at most
// one node can match, whatever the order of the list.
MonRangeHandler* VmMonitor::rangeHandlerAt(u64 physical) {
    for (ListNode* n = rangeHandlers_.first(); n != rangeHandlers_.end(); n = n->next) {
        RangeNode* r = static_cast<RangeNode*>(n);
        if (physical >= r->first && physical <= r->last) return r->handler;
    }
    return nullptr;
}

// ---- ports ---------------------------------------------------------------------------

bool VmMonitor::portAccess(bool isRead, u16 port, u32 size, u32* value) {
    // The handlers' list is walked only where the map says one may serve.
    for (ListNode* n = portMayBeHandled(port) ? portHandlers_.first() : portHandlers_.end(); n != portHandlers_.end();
         n = n->next) {
        PortNode* p = static_cast<PortNode*>(n);
        if (port < p->first || port > p->last) continue;
        // A 4-byte access needs its own case because shifting a 32-bit value by 32 is undefined.
        // For size 1 the mask is 0xFF, so an IN of 0x5A into 0x12345678 gives 0x1234565A.
        const u32 mask = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
        if (isRead) {
            u32 result = 0;
            p->handler->access(true, port, size, &result);
            *value = (*value & ~mask) | (result & mask);
            return true;
        }
        // The handler gets a copy cut to the access size. It may change that copy, as MonPortGuard
        // does when it blocks, without touching the guest's register value.
        u32 written = *value & mask;
        return p->handler->access(false, port, size, &written);
    }
    // A port reported before costs only the look at its bits.
    if (!reportedBefore(port, size)) blockedReport(isRead, port, size, value);
    return true;
}

void VmMonitor::blockedReport(bool isRead, u16 port, u32 size, u32* value) {
    u8* reported = reported_;
    // The ports covered, cut at the end of the port space: 4 bytes at 0xFFFE mark 0xFFFE and
    // 0xFFFF and nothing beyond the 0x2000-byte record.
    const u32 last = port + size - 1 > 0xFFFF ? 0xFFFF : port + size - 1;
    if (reportHeader_ != 0) {
        logPrint(3, "%s/%u I/O access blocked. Every violated port is reported only once:\n", "/OS", osNumber());
        reportHeader_ = 0;
    }
    if (isRead) {
        logPrint(3, "%s/%u Attempt to read  %u byte%s from I/O port 0x%04X, IP 0x%llX. Returning zero.\n", "/OS",
                 osNumber(), size, plural(size), port, regs_.slot[kGuestRip]);
        const u32 mask = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
        *value &= ~mask;
    } else {
        logPrint(3, "%s/%u Attempt to write %u byte%s  to  I/O port 0x%04X, IP 0x%llX. Ignoring.\n", "/OS", osNumber(),
                 size, plural(size), port, regs_.slot[kGuestRip]);
    }
    if (reported == nullptr) return;
    for (u32 p = port; p <= last; ++p) reported[p / 8] = static_cast<u8>(reported[p / 8] | (1u << (p % 8)));
}

// Moves one element of INS or OUTS and then steps the index register. The step comes last, so
// after a failure the register still points at the element that was not moved and the transfer can
// be told apart from a finished one.
bool VmMonitor::stringElement(bool isRead, u16 port, u32 size, u32 segment, u32 addressSize) {
    const u32 reg = isRead ? kGuestRdi : kGuestRsi;
    const u64 mask = addressSize >= 8 ? ~0ull : addressSize == 4 ? 0xFFFFFFFFull : 0xFFFFull;
    const u64 offset = regs_.slot[reg] & mask;
    // Segment bases count outside 64-bit code and for FS and GS in it.
    const bool flat = addressSize >= 8 && segment != kGuestSegFs && segment != kGuestSegGs;
    u64 linear = (flat ? 0 : getSegmentBase(segment)) + offset;
    if (addressSize < 8) linear &= 0xFFFFFFFFull;
    u8 buffer[4] = {};
    if (isRead) {
        u32 value = 0;
        if (!portAccess(true, port, size, &value)) return false;
        memcpy(buffer, &value, size);
        writeGuest(linear, kGuestCpuNoTranslation, size, buffer);
    } else {
        // For OUTS the memory is read before the port is touched: an unreadable source must not
        // send anything to the device.
        if (!readGuest(linear, kGuestCpuNoTranslation, size, buffer)) return false;
        u32 value = 0;
        memcpy(&value, buffer, size);
        if (!portAccess(false, port, size, &value)) return false;
    }
    // The direction flag selects the way. Only the bits of the address size change: with 16-bit
    // addressing, DF set and size 1, an index of 0x0000 becomes 0xFFFF and the upper bits of the
    // register stay as they were.
    const u64 next = (getFlags() & kRflagsDf) != 0 ? offset - size : offset + size;
    regs_.slot[reg] = (regs_.slot[reg] & ~mask) | (next & mask);
    return true;
}

// The whole low half of RAX goes in, because portAccess replaces only the bytes of the access and
// leaves the others. That way an IN of one byte changes AL and keeps the rest of the register.
bool VmMonitor::portTransfer(bool isRead, u16 port, u32 size) {
    u32 value = static_cast<u32>(regs_.slot[kGuestRax]);
    const bool done = portAccess(isRead, port, size, &value);
    // A 4-byte IN clears the upper half of RAX, as every 32-bit write does.
    if (isRead) regs_.slot[kGuestRax] = size == 4 ? value : (regs_.slot[kGuestRax] & ~0xFFFFFFFFull) | value;
    return done;
}

// False tells the caller that the exit could not be served. For a plain IN or OUT the instruction
// is skipped even then; a string instruction that fails stays where it is, with its registers
// showing what was done.
bool VmMonitor::ioExit(const VmExitIo& io) {
    const bool isRead = io.isRead != 0;
    const u16 port = io.port;
    const u32 size = io.size;
    if (size != 1 && size != 2 && size != 4) return false;
    if (io.string == 0) {
        const bool done = portExit(isRead, port, size);
        skipInstruction(0);
        return done;
    }
    const u32 segment = io.segment, addressSize = io.addressSize;
    if (io.rep == 0) {
        // INS stores through ES whatever segment prefix it carries; a prefix counts for OUTS
        // alone.
        if (!stringElement(isRead, port, size, isRead ? kGuestSegEs : segment, addressSize)) return false;
        skipInstruction(0);
        return true;
    }
    const u64 countMask = addressSize >= 8 ? ~0ull : addressSize == 4 ? 0xFFFFFFFFull : 0xFFFFull;
    // A bounded chunk per exit: the instruction exits again for the rest, so
    // a long count never holds this core.
    for (u32 i = 0; i < kVmMonStringChunk; ++i) {
        // Tested before each element, so REP with a count of zero moves nothing and is just
        // skipped. The count lives in the guest's own register and drops only after its element
        // was moved, which makes every exit a clean point to continue from.
        const u64 count = regs_.slot[kGuestRcx] & countMask;
        if (count == 0) break;
        if (!stringElement(isRead, port, size, isRead ? kGuestSegEs : segment, addressSize)) return false;
        regs_.slot[kGuestRcx] = (regs_.slot[kGuestRcx] & ~countMask) | ((count - 1) & countMask);
    }
    if ((regs_.slot[kGuestRcx] & countMask) == 0) skipInstruction(0);
    return true;
}

// Finds the segment and address size of a string port instruction from its bytes. The outputs are
// written only on success. In the switch, continue goes on to the next byte, while break leaves
// the switch with the first byte that is no legacy prefix.
bool VmMonitor::stringIoPrefixes(u8 firstOpcode, u32* segment, u32* addressSize) {
    u8 bytes[kGuestCpuFetchBytes];
    if (!fetchInstruction(bytes)) return false;
    u32 chosen = kGuestSegDs;
    bool addressOverride = false;
    for (u32 i = 0; i < kGuestCpuFetchBytes; ++i) {
        const u8 b = bytes[i];
        switch (b) {
        case 0x26: chosen = kGuestSegEs; continue;
        case 0x2E: chosen = kGuestSegCs; continue;
        case 0x36: chosen = kGuestSegSs; continue;
        case 0x3E: chosen = kGuestSegDs; continue;
        case 0x64: chosen = kGuestSegFs; continue;
        case 0x65: chosen = kGuestSegGs; continue;
        case 0x67: addressOverride = true; continue;
        case 0x66:
        case 0xF0:
        case 0xF2:
        case 0xF3: continue;
        default: break;
        }
        const ExitMode& mode = exitMode();
        if (mode.longMode != 0 && mode.csL != 0 && (b & 0xF0) == 0x40) continue;  // REX
        // INS and OUTS are opcodes 0x6C-0x6F. A firstOpcode of 0x6E narrows this to OUTS; any
        // other byte means the instruction in memory is not the one that is expected.
        if (b < firstOpcode || b > 0x6F) return false;
        *segment = chosen;
        // The 0x67 prefix picks the other size of the current mode: 8 becomes 4 in 64-bit code, 4
        // becomes 2 in 32-bit code and 2 becomes 4 in 16-bit code.
        if (mode.longMode != 0 && mode.csL != 0) *addressSize = addressOverride ? 4 : 8;
        else if (mode.csD != 0) *addressSize = addressOverride ? 2 : 4;
        else *addressSize = addressOverride ? 4 : 2;
        return true;
    }
    // More than 15 bytes of prefixes.
    return false;
}

// Zero means the bytes could not be fetched. The code width has to be right, since the same bytes
// can have different lengths in different modes.
u32 VmMonitor::decodedLength() {
    u8 bytes[kGuestCpuFetchBytes];
    if (!fetchInstruction(bytes)) return 0;
    const ExitMode& mode = exitMode();
    u32 codeBytes = 2;
    // Real mode and virtual-8086 mode run 16-bit code whatever the D bit says, so it counts only
    // with protection on and the VM flag clear.
    if (mode.longMode != 0 && mode.csL != 0) codeBytes = 8;
    else if ((mode.cr0 & kCr0ProtectionEnable) != 0 && (getRflags() & kRflagsVm) == 0 && mode.csD != 0) codeBytes = 4;
    return emuInstructionLength(bytes, kGuestCpuFetchBytes, codeBytes);
}

// ---- second-level violations ---------------------------------------------------------

bool VmMonitor::memViolation(bool read, bool write, bool execute, u64 physical) {
    if (execute) {
        if (physical == 0xFFFF0 || physical == 0x1000110 || physical == 0x1000140) {
            logPrintNoScreen("%s/%u Shut down\n", "/OS", osNumber());
            return false;
        }
        u32 bootAddress = 0;
        if (regReadDword("/_COMMON", "boot_addr", &bootAddress) == sizeof(bootAddress) && bootAddress != 0 &&
            bootAddress == physical) {
            if (bootCore()) logPrintNoScreen("%s/%u Halt\n", "/OS", osNumber());
            return false;
        }
        logPrint(3, "%s/%u Attempt to execute code at physical address 0x%012llX, IP: %0llX.  Halting OS.\n", "/OS",
                 osNumber(), physical, regs_.slot[kGuestRip]);
        return false;
    }
    // Before the generic reactions, because a claimed address is an emulated device and not a
    // violation. Anything that is not a write is handed to the decoder as a read.
    if (rangeHandlerAt(physical) != nullptr && decoder_ != nullptr) {
        // A refusal has been reported by the decoder; it stops this OS only.
        const bool done = vmMonDecodeAndEmulate(decoder_, !write, write, physical);
        regs_.slot[kGuestRip] = 0;
        return done;
    }
    if (write) {
        logPrint(3, "%s/%u Attempt to write data  to  physical address 0x%012llX. Ignoring.\n", "/OS", osNumber(),
                 physical);
        // A common move is sized here without a decoder of its own.
        skipInstruction(mmioMoveLength(this));
        regs_.slot[kGuestRip] = 0;
        return true;
    }
    (void)read;
    logPrint(3, "%s/%u Attempt to read  data from physical address 0x%012llX. Redirecting.\n", "/OS", osNumber(),
             physical);
    bool mapped = true;
    if (mode_ != nullptr && mode_->monitorPage != 0 && mode_->tablePoolSize != 0) {
        // With poolWindow_ set, openTablePool hands out this one window instead of mapping the
        // pool again, so the map and the unmap below share it. It must be back to 0 before
        // returning, or later users would work through a window that is gone.
        poolWindow_ = mapOrStop(mode_->tablePoolBase, mode_->tablePoolSize, cpu_);
        const u64 page = physical & ~kPageMask;
        mapped = mapPage(page, mode_->monitorPage, true, false, false, false);
        // Redirections hold a bounded part of the pool: every one is
        // recorded (a second page in a table keeps that table as much as the
        // first), and the oldest gives back the tables it leaves empty.
        if (mapped) {
            const u64 displaced = slatRefusalAdd(&refusals_, page);
            // The oldest redirection is undone only when one was really pushed out and it is not
            // the page just mapped; unmapping that page would make the repeated read fault again.
            if (displaced != kSlatNoTranslation && displaced != page) unmapPage(displaced, mode_->monitorPage);
        }
        memUnmap(poolWindow_, mode_->tablePoolSize, cpu_);
        poolWindow_ = 0;
    } else {
        // Nothing to redirect to: running the read again would only fault
        // again, so it is passed over like a write.
        skipInstruction(0);
    }
    regs_.slot[kGuestRip] = 0;
    // Without a table page left for the redirection only this OS stops.
    return mapped;
}

// own tells the caller whether the window was made for it. It goes unchanged to closeTablePool,
// which must not unmap a window that memViolation still uses. A result of 0 means no pool or no
// window, and closeTablePool accepts that too.
u32 VmMonitor::openTablePool(bool* own) {
    *own = false;
    if (mode_ == nullptr || mode_->tablePoolSize == 0) return 0;
    if (poolWindow_ != 0) return poolWindow_;
    *own = true;
    return memMapPhys(mode_->tablePoolBase, mode_->tablePoolSize, cpu_);
}

void VmMonitor::closeTablePool(u32 window, bool own) {
    if (own && window != 0) memUnmap(window, mode_->tablePoolSize, cpu_);
}

// ---- guest page walk -----------------------------------------------------------------

const GuestMemory* VmMonitor::guestMemory() {
    if (memoryKept_ == 0) {
        // Without heap for the copy the live map serves, as before.
        if (osGuestMemoryKept(os_, &memory_, &memoryRanges_)) memoryKept_ = 1;
        else osGuestMemoryOf(os_->bootCpu, &memory_);
    }
    return &memory_;
}

// Reads 4 or 8 bytes of a guest page table. The entry is zeroed first, so a 4-byte entry leaves no
// stale upper half and a failure leaves an entry that is not present.
bool VmMonitor::readTableEntry(u64 physical, u32 size, u64* entry) {
    const GuestMemory* view = guestMemory();
    *entry = 0;
    // A table outside the OS's memory is a failed translation, not a
    // hypervisor fault.
    if (physical >= kVmMonAddressLimit || !gmContains(view, physical, size)) return false;
    return gmRead(view, physical, entry, size) == 0;
}

// The levels shared by PAE and 4-level paging, from the directory-pointer entry down. Example: for
// address 0x40234567 the directory index is 1; an entry of 0x12200083 there is a present 2 MB
// page, so the result is 0x12200000 | 0x34567 = 0x12234567. Only presence is checked, not the
// write or user rights.
u64 VmMonitor::lowerWalk(u64 pdptEntryAddress, u64 address, bool gigaPages) {
    u64 entry = 0;
    if (!readTableEntry(pdptEntryAddress, 8, &entry) || (entry & kPresent) == 0) return kGuestCpuNoTranslation;
    if ((entry & kLargePage) != 0 && gigaPages) return (entry & 0x0000FFFFC0000000ull) | (address & 0x3FFFFFFFull);
    const u64 pd = entry & kAddress48Mask;
    if (!readTableEntry(pd + ((address >> 21) & 0x1FF) * 8, 8, &entry) || (entry & kPresent) == 0)
        return kGuestCpuNoTranslation;
    if ((entry & kLargePage) != 0) return (entry & 0x0000FFFFFFE00000ull) | (address & 0x1FFFFFull);
    const u64 pt = entry & kAddress48Mask;
    if (!readTableEntry(pt + ((address >> 12) & 0x1FF) * 8, 8, &entry) || (entry & kPresent) == 0)
        return kGuestCpuNoTranslation;
    return (entry & kAddress48Mask) | (address & kPageMask);
}

// Turns a linear address into a guest-physical one by the guest's current control registers. With
// paging off the two are equal. The tables are walked afresh on each call, so a change the guest
// made to them counts at once.
u64 VmMonitor::translate(u64 address) {
    const u64 cr0 = getCr0();
    if ((cr0 & kCr0Pg) == 0) return address;
    const u64 cr3 = getCr3();
    if ((getCr4() & kCr4Pae) == 0) {
        // Two levels of 1024 entries of 4 bytes. Linear 0x00403025 takes directory entry 1 (offset
        // 4), then table entry 3 (offset 12), and adds 0x025 to the page's address.
        const u32 linear = static_cast<u32>(address);
        u64 entry = 0;
        if (!readTableEntry((cr3 & 0xFFFFF000ull) + (linear >> 22) * 4, 4, &entry)) return kGuestCpuNoTranslation;
        const u32 pde = static_cast<u32>(entry);
        if ((pde & kPresent) == 0) return kGuestCpuNoTranslation;
        if ((pde & kLargePage) != 0) return (pde & 0xFFC00000u) | (linear & 0x3FFFFFu);
        if (!readTableEntry((pde & 0xFFFFF000u) + ((linear >> 12) & 0x3FF) * 4, 4, &entry))
            return kGuestCpuNoTranslation;
        const u32 pte = static_cast<u32>(entry);
        if ((pte & kPresent) == 0) return kGuestCpuNoTranslation;
        return (pte & 0xFFFFF000u) | (linear & 0xFFFu);
    }
    if ((getEfer() & kEferLma) == 0) {
        // PAE: four directory-pointer entries at CR3; no 1 GB pages.
        return lowerWalk((cr3 & 0xFFFFFFE0ull) + ((address >> 30) & 3) * 8, address & 0xFFFFFFFFull, false);
    }
    u64 pml4e = 0;
    if (!readTableEntry((cr3 & kAddress48Mask) + ((address >> 39) & 0x1FF) * 8, 8, &pml4e) || (pml4e & kPresent) == 0)
        return kGuestCpuNoTranslation;
    return lowerWalk((pml4e & kAddress48Mask) + ((address >> 30) & 0x1FF) * 8, address, true);
}

// ---- guest memory --------------------------------------------------------------------

bool VmMonitor::pieceReachable(u64 physical, u32 size) {
    if (physical >= kVmMonAddressLimit || size > kVmMonAddressLimit - physical) return false;
    if (rangeHandlerAt(physical) != nullptr) return true;
    return gmContains(guestMemory(), physical, size);
}

// One access within a single page: to a range handler if one claims the address, otherwise to the
// OS's own memory. A physical address the caller already knows saves the walk. The handler comes
// first, so an emulated page wins even where it lies within that memory.
bool VmMonitor::guestPiece(bool isWrite, u64 address, u64 physical, u32 size, u8* bytes) {
    if (physical == kGuestCpuNoTranslation) physical = translate(address);
    if (physical >= kVmMonAddressLimit || size > kVmMonAddressLimit - physical) return false;
    MonRangeHandler* handler = rangeHandlerAt(physical);
    if (handler != nullptr) {
        // A handler that leaves the buffer alone then yields zeros rather than leftovers of the
        // caller's stack.
        if (!isWrite) memset(bytes, 0, size);
        return handler->access(!isWrite, physical, size, bytes);
    }
    const GuestMemory* view = guestMemory();
    if (!gmContains(view, physical, size)) return false;
    return (isWrite ? gmWrite(view, physical, bytes, size) : gmRead(view, physical, bytes, size)) == 0;
}

bool VmMonitor::readGuest(u64 address, u64 physical, u32 size, void* buffer) {
    u8* bytes = static_cast<u8*>(buffer);
    if (size == 0 || size > kVmMonMaxAccess) return false;
    // The part up to the page's end. For an address ending in 0xFFE and size 8, first is 2 and the
    // other 6 bytes are read separately, because the next linear page may lie anywhere in physical
    // memory. For that reason the caller's physical address serves the first part alone.
    const u32 first = static_cast<u32>(kPage - (address & kPageMask)) < size
                          ? static_cast<u32>(kPage - (address & kPageMask))
                          : size;
    bool ok = guestPiece(false, address, physical, first, bytes);
    u32 done = ok ? first : 0;
    if (ok && first < size) {
        ok = guestPiece(false, address + first, kGuestCpuNoTranslation, size - first, bytes + first);
        if (ok) done = size;
    }
    // What was not read is filled with ones, and bytes of a first piece that succeeded are kept.
    // The caller must go by the result, since the fill looks like data.
    if (!ok) memset(bytes + done, 0xFF, size - done);
    return ok;
}

bool VmMonitor::writeGuest(u64 address, u64 physical, u32 size, const void* buffer) {
    u8 bytes[kVmMonMaxAccess];
    if (size == 0 || size > kVmMonMaxAccess) return false;
    // The handlers take a writable buffer, so they get this copy and the caller's data stays
    // const.
    memcpy(bytes, buffer, size);
    const u32 first = static_cast<u32>(kPage - (address & kPageMask)) < size
                          ? static_cast<u32>(kPage - (address & kPageMask))
                          : size;
    // Both pieces are checked before either is written.
    const u64 firstPhysical = physical != kGuestCpuNoTranslation ? physical : translate(address);
    if (first < size) {
        const u64 second = translate(address + first);
        if (!pieceReachable(firstPhysical, first) || !pieceReachable(second, size - first)) return false;
        if (!guestPiece(true, address, firstPhysical, first, bytes)) return false;
        return guestPiece(true, address + first, second, size - first, bytes + first);
    }
    return guestPiece(true, address, firstPhysical, first, bytes);
}

// The bytes at address through the kept window when they lie in one page
// that is wholly the OS's own memory and no range handler's: what readGuest
// would read there. False (nothing read) for anything else.
bool VmMonitor::fetchKept(u64 address, u8* bytes) {
    // Near the page's end the fetch would run into the next page, which this window does not
    // cover; readGuest handles that case in two pieces.
    if ((address & kPageMask) > kPage - kGuestCpuFetchBytes) return false;
    const u64 physical = translate(address);
    if (physical >= kVmMonAddressLimit || rangeHandlerAt(physical) != nullptr) return false;
    const u64 page = physical & ~kPageMask;
    if (codeWindow_.window == 0 || codePage_ != page) {
        // Called before memoryKept_ is tested, because this call is what makes the copy and sets
        // the flag.
        const GuestMemory* view = guestMemory();
        // Only the private copy stays as it is while the window is kept.
        if (memoryKept_ == 0) return false;
        u64 host = 0;
        u64 run = 0;
        // run is the length of contiguous host memory from the page on. Less than a whole page
        // means that part of it is not the OS's, and then the one window could not stand for it.
        if (!gmTranslate(view, page, &host, &run) || run < kPage) return false;
        GuestMapping next{};
        // The new window is made before the old one is dropped. If it fails, codeWindow_ and
        // codePage_ still belong together and the old page stays usable.
        if (gmMap(view, page, static_cast<u32>(kPage), cpu_, &next) != 0) return false;
        gmUnmap(&codeWindow_);
        codeWindow_ = next;
        codePage_ = page;
    }
    hwPhysRead(codeWindow_.window + (physical & kPageMask), bytes, kGuestCpuFetchBytes);
    return true;
}

// Used by the prefix scan and the length decoder. The kept window spares repeated exits from the
// same code page a new mapping; whatever it declines goes the general way, which can cross a page
// and reach range handlers.
bool VmMonitor::fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) {
    if (fetchKept(regs_.slot[kGuestRip], bytes)) return true;
    return readGuest(regs_.slot[kGuestRip], kGuestCpuNoTranslation, kGuestCpuFetchBytes, bytes);
}

void VmMonitor::getCodeSize(u8* csL, u8* csD) {
    const ExitMode& mode = exitMode();
    *csL = mode.csL;
    *csD = mode.csD;
}

// Gives the low size bytes zero-extended, at most 8. A slot number out of range reads as zero
// instead of running past the register array.
u64 VmMonitor::readReg(u32 reg, u32 size) {
    if (reg >= kGuestRegSlots) return 0;
    u64 value = 0;
    memcpy(&value, &regs_.slot[reg], size < 8 ? size : 8);
    return value;
}

void VmMonitor::writeReg(u32 reg, u64 value, u32 size, bool zeroExtend) {
    if (reg >= kGuestRegSlots) return;
    // A 32-bit write in 64-bit code clears the upper half of the register. With this flag
    // 0xFFFFFFFF00000001 overwritten by 2 becomes 2; without it, or with sizes 1 and 2, the other
    // bytes stay.
    if (zeroExtend && size == 4) regs_.slot[reg] = 0;
    memcpy(&regs_.slot[reg], &value, size < 8 ? size : 8);
}

bool VmMonitor::readVirt64(u64 address, u64* value) { return readGuest(address, kGuestCpuNoTranslation, 8, value); }

bool VmMonitor::writeVirt(u64 address, u64 value, u32 size) {
    return writeGuest(address, kGuestCpuNoTranslation, size, &value);
}

// The segment base is added for 4-byte operands in ES, SS or DS; with 8 bytes the register is
// taken as it is. A return of 0 also stands for a register or size that is not supported.
u64 VmMonitor::linearFromReg(u32 operandSize, u32 segment, u32 reg) {
    if (reg >= kGuestRegSlots) return 0;
    if (operandSize == 8) return regs_.slot[reg];
    if (operandSize != 4) return 0;
    const u64 low = regs_.slot[reg] & 0xFFFFFFFFull;
    if (segment == kGuestSegEs || segment == kGuestSegSs || segment == kGuestSegDs)
        return low + getSegmentBase(segment);
    return low;
}

// ---- start and stop ------------------------------------------------------------------

bool VmMonitor::startCore() {
    if (!init()) return false;
    if (slot_ != nullptr) slot_->monitorState = kOsMonitorRunning;
    return true;
}

void VmMonitor::reportExitCounts() {
    char line[160];
    vmExitCountsFormat(exitCounts_, line, sizeof(line));
    logPrintNoScreen("%s/%u CPU %u %s\n", "/OS", osNumber(), cpu_, line);
}

bool VmMonitor::shutdownCore() {
    // The kept window goes in the mode it was made in, before the core
    // leaves it.
    gmUnmap(&codeWindow_);
    // With a per-OS object the vendor's shutdown runs under its lock, so it must not take that
    // lock itself.
    if (perOs_ == nullptr) return shutdown();
    vmMonLockAcquire(perOs_, cpu_);
    const bool done = shutdown();
    vmMonLockRelease(perOs_, cpu_);
    return done;
}

// ---- COM port ------------------------------------------------------------------------

void MonComPort::flush() {
    line_->text[line_->length] = 0;
    logPrintNoScreen("%s/%u COM: %s\n", "/OS", line_->osNumber, line_->text);
    line_->length = 0;
}

// Collects characters and logs them line by line. CR and LF both end a line, and an empty one is
// not logged, so "ok" followed by CR LF gives a single entry. Characters outside 0x20-0x7E are
// dropped to keep control codes out of the log.
void MonComPort::put(u8 byte) {
    if (byte == '\r' || byte == '\n') {
        if (line_->length != 0) flush();
        return;
    }
    if (byte < 0x20 || byte > 0x7E) return;
    // Keeps the index in bounds even if the shared line was left overlong; the last character is
    // then overwritten.
    if (line_->length >= kVmMonComLineLength) line_->length = kVmMonComLineLength - 1;
    line_->text[line_->length++] = static_cast<char>(byte);
    if (line_->length == kVmMonComLineLength) flush();
}

// A minimal serial port that only sends. The line status always reads as idle, so a guest polling
// for room never waits, and the scratch register returns what was written to it. The line belongs
// to the OS, so output from its cores meets in one buffer.
bool MonComPort::access(bool isRead, u16 port, u32 size, u32* value) {
    (void)size;
    const u16 offset = static_cast<u16>(port - base_);
    if (isRead) {
        if (offset == kUartLineStatus) *value = kUartLineStatusIdle;
        else if (offset == kUartScratch) *value = line_->scratch;
        else if (offset == kUartInterruptId) *value = kUartNoInterrupt;
        else *value = 0;
        return true;
    }
    if (offset == kUartData) put(static_cast<u8>(*value));
    else if (offset == kUartScratch) line_->scratch = static_cast<u8>(*value);
    return true;
}

// ---- locked port guard ---------------------------------------------------------------

MonPortGuard::MonPortGuard(VmMonitor* monitor, const char* path, const char* key)
    : monitor_(monitor), path_(path), key_(key) {}

bool MonPortGuard::lockHeld() {
    // Read afresh each time: the registry block may move until it is fixed.
    const void* data = regGetValueData(path_, key_);
    if (data == nullptr || regGetValueSize(path_, key_) < 4) return false;
    // The low 16 bits name the holder and a word of all ones is no holder at all. The lock counts
    // as held if it is held in the name of the OS's boot CPU or of this core. A value missing or
    // shorter than 4 bytes counts as not held.
    const u32 word = *static_cast<const volatile u32*>(data);
    const u32 holder = word & 0xFFFFu;
    return word != 0xFFFFFFFFu && (holder == monitor_->os()->bootCpu || holder == monitor_->apicId());
}

// Emulates the PCI address and data ports so that a guest reaches the configuration space of its
// own functions alone. Foreign or absent functions read as all ones, as an empty slot does, and
// writes to them vanish. A reset write and a missing lock have been dealt with by access before
// this is called.
bool MonPortGuard::configAccess(bool isRead, u16 port, u32 size, u32* value) {
    if (port == kPciConfigAddressPort && size == 4) {
        // This core's address register; the hardware one is written only
        // together with a data access to a function of this OS.
        if (isRead) *value = configAddress_;
        else configAddress_ = *value;
        return true;
    }
    if (port < kPciConfigDataPort) {
        // Byte and word accesses in 0xCF8-0xCFB select other mechanisms of
        // the host bridge: not for a guest.
        if (isRead) *value = 0xFFFFFFFFu;
        return true;
    }
    // Address 0x80021900 has the enable bit set and selects bus 2, device 3, function 1, register
    // 0. Without the enable bit no lookup is made and the access is treated like one to an absent
    // function.
    const u32 bus = (configAddress_ >> 16) & 0xFF;
    const u32 device = (configAddress_ >> 11) & 0x1F;
    const u32 function = (configAddress_ >> 8) & 0x7;
    const PciDevice* record = (configAddress_ & kPciConfigEnable) != 0 ? pciFindDevice(bus, device, function) : nullptr;
    if (record == nullptr || record->owner != monitor_->os()->bootCpu) {
        if (isRead) *value = 0xFFFFFFFFu;
        return true;
    }
    // The hardware address register is set again for each data access, since another user of the
    // ports may have changed it in between.
    hwOut32(kPciConfigAddressPort, configAddress_);
    if (isRead) return realPortRead(port, size, value);
    realPortWrite(port, size, *value);
    return true;
}

bool MonPortGuard::access(bool isRead, u16 port, u32 size, u32* value) {
    // A write that asks for a machine reset is refused even with the lock held, because it would
    // take down the other OSes too. False here makes the exit itself fail.
    if (!isRead && port == kPciResetControlPort && (*value & kPciResetRequestBits) != 0) return false;
    if (lockHeld()) {
        // The reset control port lies within the configuration ports but is a register of its own,
        // so it goes straight to the hardware like the RTC ports.
        if (port >= kPciConfigAddressPort && port <= kPciConfigLastPort && port != kPciResetControlPort)
            return configAccess(isRead, port, size, value);
        if (isRead) return realPortRead(port, size, value);
        realPortWrite(port, size, *value);
        return true;
    }
    logPrint(3, "%s/%u Attempt to %s %u byte%s %s I/O port 0x%04X. blocked.\n", "/OS", monitor_->osNumber(),
             isRead ? "read" : "write", size, plural(size), isRead ? "from" : " to ", port);
    *value = 0;
    return true;
}
