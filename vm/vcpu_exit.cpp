// The exit handlers the two virtual CPUs share.
#include "vm/vcpu_exit.h"

#include "kernel/hw.h"
#include "kernel/log.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "vdev/vlapic.h"
#include "memory/paging.h"
#include "vm/vm_os.h"
#include "vm/vm_second_level.h"
#include "vm/vm_vbios_host.h"
#include "vmm/mmio_decoder.h"
#include "vmm/slat.h"
#include "vmm/vm_io_bus.h"
#include "vmm/vm_mmio_bus.h"

namespace {

constexpr u32 kCpuidXsave = kCpuidXsaveLeaf;
constexpr u32 kPage = 0x1000;
constexpr u64 kPage2M = 0x200000;
constexpr u32 kIdleRepeats = 16;
// Elements of one REP string port access per exit: the rest runs after the
// next entry, with the count register telling how many are left.
constexpr u64 kStringIoBudget = 4096;

u32 low32(u64 value) { return static_cast<u32>(value); }

bool endsRun(u32 event) {
    return event == kEmuEvModeCheck || event == kEmuEvLeave || event == kEmuEvStop || event == kEmuEvBiosLeave;
}

bool lapicPending(void* context, bool* extInt, u8* highestVector) {
    Vlapic* lapic = static_cast<Vlapic*>(context);
    if (vlapicHasInterrupt(lapic) == 0) return false;
    *extInt = lapic->extIntPending != 0;
    *highestVector = lapic->highestIrr;
    return true;
}
u8 lapicAccept(void* context) { return vlapicAcceptInterrupt(static_cast<Vlapic*>(context)); }
bool lapicTakeNmi(void* context) {
    Vlapic* lapic = static_cast<Vlapic*>(context);
    if (lapic->nmiPending == 0) return false;
    lapic->nmiPending = 0;
    return true;
}
bool lapicNmiWaiting(void* context) { return static_cast<Vlapic*>(context)->nmiPending != 0; }

bool haltEnds(const VmSvmIrqSource* source) {
    bool extInt = false;
    u8 highest = 0;
    if (source->nmiWaiting != nullptr && source->nmiWaiting(source->context)) return true;
    return source->pending != nullptr && source->pending(source->context, &extInt, &highest);
}

// Whether an event that ends the CPU's run waits. The others go, as
// vmRunEnd drops them: the notice of an interrupt the guest's IF=0 holds
// off does not end its halt.
bool runEndWaits(EmuCpu* c) {
    const u32 flags = hwGetFlags();
    hwCli();
    u32 ending = 0;
    while (!emuEventRingEmpty(&c->eventRing)) {
        const u32 event = emuDequeueEvent(&c->eventRing);
        if (ending == 0 && endsRun(event)) ending = event;
    }
    if (ending != 0) emuQueueEvent(c, ending);
    hwSetFlags(flags);
    return ending != 0;
}

}  // namespace

VmSvmIrqSource vmLapicIrqSource(Vlapic* lapic) {
    return VmSvmIrqSource{lapic, lapicPending, lapicAccept, lapicTakeNmi, lapicNmiWaiting};
}

void vmPortAccess(VmOs* vm, bool isRead, u16 port, u32 size, u32* value) {
    VmIoBus* io = vm != nullptr && vm->bus != nullptr ? &vm->bus->io : nullptr;
    if (io == nullptr) {
        if (isRead) *value = 0xFFFFFFFFu;
        return;
    }
    IoAccess access{};
    access.port = port;
    access.value = isRead ? 0xFFFFFFFFu : *value;
    access.size = static_cast<u16>(size);
    access.isRead = isRead ? 1 : 0;
    vioDispatch(io, &access);
    if (isRead) *value = access.value;
}

bool vmStringIoSegment(MmioDecoder* decoder, VmExitIo* io) {
    if (io->isRead != 0) {
        io->segment = kGuestSegEs;
        return true;
    }
    u32 segment = kGuestSegDs, addressSize = 0;
    if (!decoder->decodeStringIo(&segment, &addressSize)) return false;
    io->segment = static_cast<u8>(segment);
    return true;
}

VmExitDone vmStringIo(VmOs* vm, EmuCpu* c, GuestCpu* guest, const VmExitIo& io, u64 segmentBase, bool down) {
    const u32 size = io.size;
    const u32 addressSize = io.addressSize;
    if (addressSize != 2 && addressSize != 4 && addressSize != 8) return VmExitDone::Failed;
    const u64 addressMask = addressSize == 8 ? ~0ull : addressSize == 4 ? 0xFFFFFFFFull : 0xFFFFull;
    const bool isRead = io.isRead != 0;
    const u32 indexReg = isRead ? kGuestRdi : kGuestRsi;
    u64 count = io.rep != 0 ? c->gpr(kGuestRcx) & addressMask : 1;
    const u64 stepSize = down ? 0 - static_cast<u64>(size) : size;
    // Segment bases count outside 64-bit addressing and for FS and GS in it.
    const bool based = addressSize != 8 || io.segment == kGuestSegFs || io.segment == kGuestSegGs;
    u64 done = 0;
    while (count != 0 && done < kStringIoBudget) {
        const u64 offset = c->gpr(indexReg) & addressMask;
        u64 linear = offset;
        if (based) linear += segmentBase;
        if (addressSize != 8) linear &= 0xFFFFFFFFull;
        u32 value = 0;
        if (!isRead && !guest->readGuest(linear, kGuestCpuNoTranslation, size, &value)) return VmExitDone::Failed;
        vmPortAccess(vm, isRead, io.port, size, &value);
        if (isRead && !guest->writeGuest(linear, kGuestCpuNoTranslation, size, &value)) return VmExitDone::Failed;
        c->gpr(indexReg) = (c->gpr(indexReg) & ~addressMask) | ((offset + stepSize) & addressMask);
        --count;
        ++done;
        if (io.rep != 0) c->gpr(kGuestRcx) = (c->gpr(kGuestRcx) & ~addressMask) | count;
    }
    // Elements left: the instruction runs again from where it stopped.
    return count == 0 ? VmExitDone::Skip : VmExitDone::Again;
}

VmExitDone vmXsetbv(EmuCpu* c, u32 cpl, VmXcr0Switch* xcr0) {
    // Kept for the guest and loaded around its runs; checked here, so that
    // a value the processor refuses is the guest's #GP, never the host's.
    const u64 value = (static_cast<u64>(low32(c->gpr(kGuestRdx))) << 32) | low32(c->gpr(kGuestRax));
    if (low32(c->gpr(kGuestRcx)) != 0 || cpl != 0 || !vmGuestXcr0Valid(value, vmGuestXcr0Offered(c)) ||
        !vmXcr0Takes(xcr0, value))
        return VmExitDone::Gp;
    c->xcr0 = value;
    return VmExitDone::Skip;
}

void vmCpuid(EmuCpu* c, VmXcr0Switch* xcr0) {
    if (c->cpuid == nullptr) {
        // Without the VM's model the guest learns nothing of the host.
        c->gpr(kGuestRax) = 0;
        c->gpr(kGuestRbx) = 0;
        c->gpr(kGuestRcx) = 0;
        c->gpr(kGuestRdx) = 0;
        return;
    }
    const bool xsaveLeaf = low32(c->gpr(kGuestRax)) == kCpuidXsave;
    if (!xsaveLeaf) {
        c->cpuid(c->cpuidContext, c);
        return;
    }
    const u32 flags = hwGetFlags();
    hwCli();
    vmXcr0Enter(xcr0, c->xcr0);
    c->cpuid(c->cpuidContext, c);
    vmXcr0Leave(xcr0);
    hwSetFlags(flags);
}

bool vmSecondLevelFault(VmSecondLevelCpu* cpu, VmOs* vm, const GuestMemory* memory, VmCpuState* state, Vlapic* lapic,
                        MmioDecoder* decoder, bool stepping, const VmExitFault& fault) {
    const u64 address = fault.guestPhysical;
    const bool write = fault.write != 0;
    const VmMmioBus* bus = vm != nullptr && vm->bus != nullptr ? &vm->bus->mmio : nullptr;
    const u8 owner = vm != nullptr && vm->os != nullptr ? vm->os->bootCpu : kVmSecondLevelNoOwner;
    const VmSecondLevelPlan plan = vmSecondLevelPlan(bus, memory, address, fault.execute != 0, write, owner);
    switch (plan.action) {
    case VmSecondLevelAction::Fail: return false;
    case VmSecondLevelAction::Refuse: return cpu->refusePage(address, write);
    case VmSecondLevelAction::Device: {
        if (state == nullptr || stepping) return false;
        const u32 scratch = vmmioTranslate(state, lapic, decoder, low32(address), write);
        if (state->pending.busy == 0) return true;
        return cpu->stepOnScratch(plan.page, scratch & ~(kPage - 1));
    }
    case VmSecondLevelAction::Map: break;
    }
    if (plan.large != 0 && cpu->mapGuestPage(plan.largeGuest, plan.largeHost, true, true, kSlatMemWriteBack, kPage2M))
        return true;
    return cpu->mapGuestPage(plan.page, plan.host, plan.write != 0, plan.execute != 0, plan.memType, kPage);
}

bool vmRefusal(VmOs* vm, MmioDecoder* decoder, u64 guestPhysical, bool write, u64* zero, u32* length) {
    if (!write) {
        // Reads see the bus's zero page, never host memory.
        const VmMmioBus* bus = vm != nullptr && vm->bus != nullptr ? &vm->bus->mmio : nullptr;
        if (bus == nullptr || bus->zeroPage == nullptr) return false;
        *zero = memVirtToPhys(bus->zeroPage);
        return true;
    }
    // The write is dropped: the instruction runs with its memory operand
    // kept in the record, so that a REP string form drops only the element
    // here and goes on with the next one, which may be the OS's memory.
    u64 value = 0;
    MmioAccessRecord record{};
    record.isWrite = 1;
    record.address = guestPhysical;
    record.value = &value;
    if (!decoder->decodeAccess(&record) || decoder->length() == 0) return false;
    if (decoder->executeAccess(&record)) {
        *length = 0;
        return true;
    }
    // An operand the decoder cannot reach: the instruction is skipped whole.
    *length = decoder->length();
    return true;
}

bool vmIntrAtSameRip(VmOs* vm, EmuCpu* c, u64* lastRip, u32* repeats) {
    if (vmHelperEndOverdueRun(vm, c)) return false;
    const u64 rip = c->rip();
    if (rip != *lastRip) {
        *lastRip = rip;
        *repeats = 0;
        return false;
    }
    if (++*repeats < kIdleRepeats) return false;
    *repeats = 0;
    return true;
}

bool vmJumpsToItself(GuestCpu* guest, u64 linear) {
    u8 bytes[2] = {};
    return guest->readGuest(linear, kGuestCpuNoTranslation, 2, bytes) && bytes[0] == 0xEB && bytes[1] == 0xFE;
}

u32 vmRunEnd(const VmOs* vm, EmuCpu* c, bool stopped) {
    while (!emuEventRingEmpty(&c->eventRing)) {
        const u32 event = emuDequeueEvent(&c->eventRing);
        if (endsRun(event)) return event;
    }
    return stopped || (vm != nullptr && vm->stopping != 0) ? static_cast<u32>(kEmuEvStop) : 0u;
}

void vmStopOs(VmOs* vm, bool alternative) {
    if (vm == nullptr) return;
    if (alternative) vmOsObsStopAlt(vm);
    else vmOsObsStop(vm);
}

void vmHaltForever(VmOs* vm, EmuCpu* c) {
    hwCli();
    if (vm != nullptr && vm->viewCount <= 1) vmOsObsStop(vm);
    else emuQueueEvent(c, kEmuEvStop);
}

bool vmHaltUntilNmi(const VmOs* vm, EmuCpu* c, const VmSvmIrqSource* source) {
    if (vm == nullptr || vm->viewCount <= 1 || source == nullptr || source->nmiWaiting == nullptr) return false;
    const u32 flags = hwGetFlags();
    // The other CPUs' NMI IPIs kick this host CPU out of its halt. The checks
    // run with interrupts off and the halt starts with the STI, so a kick
    // between a check and the halt ends that halt.
    hwCli();
    while (!source->nmiWaiting(source->context) && !runEndWaits(c) && vm->stopping == 0) {
        hwStiHalt();
        hwCli();
    }
    hwSetFlags(flags);
    return source->nmiWaiting(source->context);
}

bool vmHaltExits(const VmOs* vm, u8 exitsFirmware, bool bootCpu) {
    if (vm != nullptr && vm->viewCount > 1) return true;
    return (exitsFirmware & kExitsFirmwareExitHlt) != 0 && bootCpu;
}

void vmHaltWait(const VmOs* vm, EmuCpu* c, const VmSvmIrqSource* source) {
    const u32 flags = hwGetFlags();
    hwCli();
    while (source != nullptr && source->pending != nullptr && !haltEnds(source) && emuEventRingEmpty(&c->eventRing) &&
           (vm == nullptr || vm->stopping == 0)) {
        hwStiHalt();
        hwCli();
    }
    hwSetFlags(flags);
}

void vmExitCountsReport(const VmOs* vm, u8 cpu, const VmExitCounts& counts) {
    char line[160];
    vmExitCountsFormat(counts, line, sizeof(line));
    const u32 os = vm != nullptr && vm->os != nullptr ? vm->os->osNumber : 0;
    logPrintNoScreen("%s/%u CPU %u %s\n", "/OS", os, cpu, line);
}
