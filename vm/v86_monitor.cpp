#include "vm/v86_monitor.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"
#include "vm/vm_host_space.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u32 kLocSetup = 0x07411001;

constexpr u32 kFlagReserved1 = 1u << 1;
constexpr u32 kFlagTf = 1u << 8;
constexpr u32 kFlagIf = 1u << 9;
constexpr u32 kFlagDf = 1u << 10;
constexpr u32 kFlagOf = 1u << 11;
constexpr u32 kFlagIopl = 3u << 12;
constexpr u32 kFlagRf = 1u << 16;
constexpr u32 kFlagAc = 1u << 18;
constexpr u32 kFlagVif = 1u << 19;
constexpr u32 kFlagVip = 1u << 20;
// Bits 3, 5 and 15 read as 0.
constexpr u32 kFlagsAlwaysClear = (1u << 3) | (1u << 5) | (1u << 15);
// What the guest keeps virtual: the host's IF and an IOPL of 0 run the
// stretch, so that CLI, STI, PUSHF, POPF, INT n and IRET fault.
constexpr u32 kFlagsVirtual = kFlagIf | kFlagIopl;

constexpr u32 kCr0Pe = 1u << 0;
constexpr u32 kCr0Ts = 1u << 3;
constexpr u32 kCr0Pg = 1u << 31;

constexpr u32 kPage = 0x1000;
constexpr u32 kRealModeLimit = 0xFFFF;

constexpr u8 kVectorDe = 0, kVectorDb = 1, kVectorBr = 5, kVectorUd = 6, kVectorNm = 7, kVectorSs = 12, kVectorGp = 13,
             kVectorPf = 14, kVectorMf = 16, kVectorAc = 17, kVectorXm = 19;
constexpr u8 kVectorIntO = 4, kVectorInt3 = 3;
// Exceptions the guest code can raise: each ends the stretch (or is served
// in place for #GP) instead of reaching the hypervisor's fatal handlers.
constexpr u8 kGuestExceptions[] = {kVectorDe, kVectorDb, kVectorBr, kVectorUd, kVectorNm, kVectorSs,
                                   kVectorGp, kVectorPf, kVectorMf, kVectorAc, kVectorXm};

bool isGuestException(u32 vector) {
    for (u8 v : kGuestExceptions) {
        if (v == vector) return true;
    }
    return false;
}

u32 addressOf(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }

// The bus keeps its hardware bitmap in two halves of 4 KB, ports 0-0x7FFF
// and 0x8000-0xFFFF: the halves of the TSS bitmap.
static_assert(kVioBitmapHalf == kTssIoBitmapHalf, "the bus halves fill the TSS bitmap");

u32 tssSlotOf(const cpuStartRecord* record) {
    const u32 slot = record->taskRegister >> 3;
    return slot < kRecordGdtEntries ? slot : kSelTss >> 3;
}

u32 realLinear(u32 segment, u32 offset) { return ((segment & 0xFFFFu) << 4) + offset; }

u32 sizeMask(u32 size) { return size == 4 ? 0xFFFFFFFFu : (size == 2 ? 0xFFFFu : 0xFFu); }

// The value of the guest's segment register code in a virtual-8086 frame.
u32 frameSegment(const InterruptFrame* f, u8 code) {
    switch (code) {
    case kEmuRegEs: return f->v86Es;
    case kEmuRegCs: return f->cs;
    case kEmuRegSs: return f->ss;
    case kEmuRegFs: return f->v86Fs;
    case kEmuRegGs: return f->v86Gs;
    default: return f->v86Ds;
    }
}

bool realModeShaped(const EmuSegCache& c) {
    return c.base == (static_cast<u64>(c.selector) << 4) && c.effLimit == kRealModeLimit;
}

}  // namespace

// ---- decoding ----------------------------------------------------------------------

bool v86DecodePortInsn(const u8* bytes, u32 count, u32 edx, V86PortInsn* out) {
    V86PortInsn insn{};
    insn.segment = static_cast<u8>(kEmuRegDs);
    bool operand32 = false;
    u32 at = 0;
    for (;; ++at) {
        if (at >= count || at >= kV86MaxInsnBytes) return false;
        const u8 b = bytes[at];
        switch (b) {
        case 0x26: insn.segment = static_cast<u8>(kEmuRegEs); continue;
        case 0x2E: insn.segment = static_cast<u8>(kEmuRegCs); continue;
        case 0x36: insn.segment = static_cast<u8>(kEmuRegSs); continue;
        case 0x3E: insn.segment = static_cast<u8>(kEmuRegDs); continue;
        case 0x64: insn.segment = static_cast<u8>(kEmuRegFs); continue;
        case 0x65: insn.segment = static_cast<u8>(kEmuRegGs); continue;
        case 0x66: operand32 = true; continue;
        case 0x67: insn.addr32 = 1; continue;
        case 0xF2:
        case 0xF3: insn.rep = 1; continue;
        case 0xF0: continue;
        default: break;
        }
        break;
    }
    const u8 opcode = bytes[at];
    const u8 wide = operand32 ? 4 : 2;
    u32 length = at + 1;
    switch (opcode) {
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
        if (length >= count || length >= kV86MaxInsnBytes) return false;
        insn.port = bytes[length];
        ++length;
        insn.size = (opcode & 1) != 0 ? wide : 1;
        insn.isRead = (opcode & 2) == 0 ? 1 : 0;
        break;
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
        insn.port = static_cast<u16>(edx);
        insn.size = (opcode & 1) != 0 ? wide : 1;
        insn.isRead = (opcode & 2) == 0 ? 1 : 0;
        break;
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
        insn.port = static_cast<u16>(edx);
        insn.size = (opcode & 1) != 0 ? wide : 1;
        insn.isRead = (opcode & 2) == 0 ? 1 : 0;
        insn.isString = 1;
        break;
    default: return false;
    }
    // A repeat prefix means nothing to the single forms.
    if (insn.isString == 0) insn.rep = 0;
    insn.length = static_cast<u8>(length);
    *out = insn;
    return true;
}

// ---- construction and destruction ----------------------------------------------------

V86Monitor::V86Monitor(const V86MonitorArgs& args)
    : ExecEngine(args.cpu),
      bus_(args.bus),
      memory_(args.memory != nullptr ? args.memory : (args.cpu != nullptr ? args.cpu->memory : nullptr)),
      space_(args.hostSpace),
      record_(args.record != nullptr ? args.record : intGetVectorRecords()),
      partner_(args.partner),
      enter_(args.enter != nullptr ? args.enter : hwEnterSavedContext),
      helperMachine_(args.helperMachine ? 1 : 0),
      takeInterrupts_(args.takeInterrupts ? 1 : 0) {
    cpuId_ = static_cast<u8>(cpuGetApicId());
    if (args.cpu == nullptr || bus_ == nullptr || memory_ == nullptr) {
        status_ = errSet(kErrV86Setup, kLocSetup, 1);
        return;
    }
    tss_ = new Tss;
    if (tss_ == nullptr) {
        status_ = errSet(kErrV86Setup, kLocSetup, 2, sizeof(Tss));
        return;
    }
    memset(tss_, 0, sizeof(Tss));
    tss_->ss0 = kSelData;
    tssResetIoBitmap(tssIoMapBaseOf(tss_));
    tss_->ioBitmapEnd = 0xFF;
    refreshIoBitmap();

    changeHandlers(true);
    savedCr3_ = hwReadCr3();
    mapLowMemory();

    // The task register now names the monitor TSS: its bitmap guards the
    // guest's port accesses, its ring-0 stack fields take the guest's faults.
    const u32 slot = tssSlotOf(record_);
    savedTssDescriptor_ = record_->gdt[slot];
    record_->gdt[slot] = gdtDescriptor(addressOf(tss_), kTssLimit, kDescTssAvail, 0);
    intSetResumeFrame(tss_);
    cpuRecordLock(record_);
}

V86Monitor::~V86Monitor() {
    if (tss_ != nullptr) {
        const u32 slot = tssSlotOf(record_);
        record_->gdt[slot] = savedTssDescriptor_ & ~kDescTssBusyBit;
        tssFillIoBitmap(tssIoMapBaseOf(tss_));
        intSetResumeFrame(reinterpret_cast<Tss*>(static_cast<uintptr_t>(gdtDescriptorBase(savedTssDescriptor_))));
        cpuRecordLock(record_);
        unmapLowMemory();
        if ((hwReadCr0() & kCr0Pg) != 0) hwWriteCr3(savedCr3_);
        delete tss_;
        tss_ = nullptr;
    }
    changeHandlers(false);
}

void V86Monitor::changeHandlers(bool add) {
    if (add == (handlersAdded_ != 0)) return;
    const intHandlerRecord record = {v86MonitorFault, addressOf(this), 0, kIntFilterAny, cpuId_, nullptr};
    auto apply = [&](u32 vector) {
        if (add) {
            intAddHandler(vector, &record);
        } else {
            intRemoveHandler(vector, &record);
        }
    };
    for (u8 v : kGuestExceptions) apply(v);
    apply(kIntLapicTimerVector);
    u32 last = kIntIoApicFirst + irqGetCount();
    if (last > kIntIoApicLast + 1u) last = kIntIoApicLast + 1u;
    for (u32 v = kIntIoApicFirst; v < last; ++v) apply(v);
    // In 8259 mode the IRQs arrive on the 8259's vectors.
    for (u32 v = kIntPicFirst; v <= kIntPicLast; ++v) apply(v);
    handlersAdded_ = add ? 1 : 0;
}

// The first megabyte and the 64 KB above it come from the VM's memory: the
// guest's real-mode addresses are its guest-physical ones. A page that is not
// the VM's stays unmapped, so touching it faults and the emulator applies the
// refusal rule.
void V86Monitor::mapLowMemory() {
    if (space_ == nullptr) return;
    gmmuUnmapRange(&space_->walker, 0, kV86MappedEnd, space_->pool);
    for (u32 page = 0; page < kV86MappedEnd; page += kPage) {
        u64 host = 0;
        u64 run = 0;
        if (!gmTranslate(memory_, page, &host, &run) || run < kPage || (host & (kPage - 1)) != 0) continue;
        // A read-only window (a firmware ROM) is mapped without write.
        const u32 attributes = gmWritable(memory_, page, kPage) ? static_cast<u32>(kVmHostMemory | kPteUser)
                                                                : static_cast<u32>(kPtePresent | kPteUser);
        vmGuestPhysMapRange(space_, page, host, kPage, attributes);
    }
    if ((hwReadCr0() & kCr0Pg) != 0) hwWriteCr3(hwReadCr3());
}

// The hypervisor's own identity pages of that range come back on demand
// through the host space's fault handler.
void V86Monitor::unmapLowMemory() {
    if (space_ == nullptr) return;
    gmmuUnmapRange(&space_->walker, 0, kV86MappedEnd, space_->pool);
}

bool V86Monitor::refreshIoBitmap() {
    if (tss_ == nullptr || bus_ == nullptr) return false;
    if (bitmapCopied_ != 0 && bus_->bitmapGeneration == seenGeneration_) return false;
    LockGuard guard(&bus_->lock);
    if (bus_->hardwareBitmap[0] != nullptr && bus_->hardwareBitmap[1] != nullptr) {
        tssCopyIoBitmap(tssIoMapBaseOf(tss_), bus_->hardwareBitmap[0], bus_->hardwareBitmap[1]);
    } else {
        tssFillIoBitmap(tssIoMapBaseOf(tss_));
    }
    seenGeneration_ = bus_->bitmapGeneration;
    bitmapCopied_ = 1;
    return true;
}

// ---- the native stretch --------------------------------------------------------------

// Native execution keeps the real-mode meaning only for real-mode state whose
// segment caches hold what their selectors say; single-stepping stays with
// the emulator.
bool V86Monitor::nativeAllowed() const {
    EmuCpu* c = cpu();
    if ((c->eflags & kFlagTf) != 0) return false;
    if (c->regs.slot[kGuestRip] > kRealModeLimit) return false;
    const EmuSegCache* caches[] = {&c->cs, &c->ss, &c->ds, &c->es, &c->fs, &c->gs};
    for (const EmuSegCache* s : caches) {
        if (!realModeShaped(*s)) return false;
    }
    return true;
}

void V86Monitor::buildFrame(InterruptFrame* f) const {
    EmuCpu* c = cpu();
    memset(f, 0, sizeof(*f));
    f->eax = static_cast<u32>(c->regs.slot[kGuestRax]);
    f->ecx = static_cast<u32>(c->regs.slot[kGuestRcx]);
    f->edx = static_cast<u32>(c->regs.slot[kGuestRdx]);
    f->ebx = static_cast<u32>(c->regs.slot[kGuestRbx]);
    f->ebp = static_cast<u32>(c->regs.slot[kGuestRbp]);
    f->esi = static_cast<u32>(c->regs.slot[kGuestRsi]);
    f->edi = static_cast<u32>(c->regs.slot[kGuestRdi]);
    f->ds = f->es = f->fs = f->gs = kSelData;
    f->eip = static_cast<u32>(c->regs.slot[kGuestRip]);
    f->cs = c->cs.selector;
    f->esp = static_cast<u32>(c->regs.slot[kGuestRsp]);
    f->ss = c->ss.selector;
    f->v86Es = c->es.selector;
    f->v86Ds = c->ds.selector;
    f->v86Fs = c->fs.selector;
    f->v86Gs = c->gs.selector;
    const u32 hostIf = takeInterrupts_ != 0 ? kFlagIf : hwGetFlags() & kFlagIf;
    f->eflags = (c->eflags & ~(kFlagsVirtual | kFlagRf | kFlagVif | kFlagVip | kFlagsAlwaysClear)) | kEflagsVm |
                kFlagReserved1 | hostIf;
}

void V86Monitor::writeBack(const InterruptFrame& f) {
    EmuCpu* c = cpu();
    c->regs.slot[kGuestRax] = f.eax;
    c->regs.slot[kGuestRcx] = f.ecx;
    c->regs.slot[kGuestRdx] = f.edx;
    c->regs.slot[kGuestRbx] = f.ebx;
    c->regs.slot[kGuestRsp] = f.esp;
    c->regs.slot[kGuestRbp] = f.ebp;
    c->regs.slot[kGuestRsi] = f.esi;
    c->regs.slot[kGuestRdi] = f.edi;
    struct Load {
        EmuSegCache* cache;
        u32 value;
    };
    const Load loads[] = {{&c->ss, f.ss}, {&c->ds, f.v86Ds}, {&c->es, f.v86Es}, {&c->fs, f.v86Fs}, {&c->gs, f.v86Gs}};
    for (const Load& l : loads) {
        l.cache->selector = l.cache->visibleSelector = static_cast<u16>(l.value);
        emuLoadSegmentDescriptor(c, l.cache);
    }
    c->regs.slot[kGuestRip] = f.eip & kRealModeLimit;

    c->cs.selector = c->cs.visibleSelector = static_cast<u16>(f.cs);
    const u32 mode = emuGetCpuMode(c);
    const bool pe = (c->cr0 & kCr0Pe) != 0;
    if (mode <= kEmuModeLongSvm) {
        if ((mode == kEmuModeReal) == !pe) {
            emuLoadSegmentDescriptor(c, &c->cs);
        } else {
            // The mode and CR0.PE disagree: the runner re-evaluates the mode
            // and the CS cache is loaded again there.
            emuQueueEvent(c, kEmuEvModeCheck);
            c->cs.loaded = 0;
        }
    } else if (mode != kEmuModeUnrestricted) {
        sysStopCpu();
    }
    emuQueueEvent(c, kEmuEvCsLoaded);

    const u32 oldIf = c->eflags & kFlagIf;
    const u32 flags = ((f.eflags | kFlagReserved1) &
                       ~(kFlagsAlwaysClear | kEflagsVm | kFlagRf | kFlagVif | kFlagVip | kFlagsVirtual)) |
                      (virtualFlags_ & kFlagIopl) | oldIf;
    c->eflags = flags;
    const u32 newIf = virtualFlags_ & kFlagIf;
    if (newIf != oldIf) emuSetGuestIf(c, newIf != 0 ? 1 : 0);
}

u32 V86Monitor::run(u64) {
    if (status_ != 0) return kEngineCannotRun;
    EmuCpu* c = cpu();
    if (emuGetCpuMode(c) != kEmuModeReal || (c->cr0 & kCr0Pe) != 0) {
        emuQueueEvent(c, kEmuEvModeCheck);
    } else if (nativeAllowed()) {
        refreshIoBitmap();
        InterruptFrame frame;
        buildFrame(&frame);
        virtualFlags_ = c->eflags & kFlagsVirtual;
        resumePending_ = 0;
        // The guest's x87 and SSE instructions fault (#NM) instead of
        // touching the host's FPU state; the emulator runs them.
        const u32 cr0 = hwReadCr0();
        hwWriteCr0(cr0 | kCr0Ts);
        ++stretches;
        enter_(&frame);
        hwWriteCr0(cr0);
        writeBack(frame);
    }
    if (emuEventRingEmpty(&c->eventRing)) return 0;
    return c->eventRing.slot[c->eventRing.read % kEmuEventSlots];
}

// ---- faults of the guest code ----------------------------------------------------------

HandlerResult V86Monitor::endStretch() {
    intSetSwitchPending();
    ++exits;
    return kHandlerHandled;
}

HandlerResult V86Monitor::servePort(InterruptFrame* f, const V86PortInsn& insn) {
    const u32 mask = sizeMask(insn.size);
    if (insn.isString == 0) {
        IoAccess access{};
        access.port = insn.port;
        access.size = insn.size;
        access.isRead = insn.isRead;
        if (insn.isRead == 0) access.value = f->eax & mask;
        vioDispatch(bus_, &access);
        if (insn.isRead != 0) f->eax = (f->eax & ~mask) | (access.value & mask);
        f->eip = (f->eip + insn.length) & kRealModeLimit;
        ++portFaults;
        return kHandlerHandled;
    }
    const u32 countMask = insn.addr32 != 0 ? 0xFFFFFFFFu : 0xFFFFu;
    const u32 offsetMask = countMask;
    u32 count = insn.rep != 0 ? (f->ecx & countMask) : 1;
    u32* index = insn.isRead != 0 ? &f->edi : &f->esi;
    const u32 segment = insn.isRead != 0 ? f->v86Es : frameSegment(f, insn.segment);
    const u32 step = (f->eflags & kFlagDf) != 0 ? static_cast<u32>(-static_cast<s32>(insn.size)) : insn.size;
    for (u32 done = 0; count != 0 && done < kV86StringBatch; ++done) {
        const u32 offset = *index & offsetMask;
        // Past the segment's end the processor faults; the emulator does so.
        if (offset > kRealModeLimit - (insn.size - 1u)) return endStretch();
        const u64 linear = realLinear(segment, offset);
        IoAccess access{};
        access.port = insn.port;
        access.size = insn.size;
        access.isRead = insn.isRead;
        // The memory side is checked before the port is touched: a port read
        // may have side effects that must not happen twice.
        if (!gmContains(memory_, linear, insn.size)) return endStretch();
        if (insn.isRead == 0) {
            u32 value = 0;
            if (gmRead(memory_, linear, &value, insn.size) != 0) return endStretch();
            access.value = value & mask;
            vioDispatch(bus_, &access);
        } else {
            vioDispatch(bus_, &access);
            const u32 value = access.value & mask;
            if (gmWrite(memory_, linear, &value, insn.size) != 0) return endStretch();
        }
        *index = (*index & ~offsetMask) | ((*index + step) & offsetMask);
        --count;
        if (insn.rep != 0) f->ecx = (f->ecx & ~countMask) | count;
    }
    // A repeat that is not done faults again with its count where it stopped.
    if (count == 0) f->eip = (f->eip + insn.length) & kRealModeLimit;
    ++portFaults;
    return kHandlerHandled;
}

HandlerResult V86Monitor::reflectInterrupt(InterruptFrame* f, u32 vector, u32 length) {
    const u32 sp = f->esp & kRealModeLimit;
    // A word pushed at offset 0xFFFF would cross the segment's end: the
    // emulator raises the stack fault.
    if ((sp & 1u) != 0 && sp <= 5) return endStretch();
    u32 entry = 0;
    if (gmRead(memory_, vector * 4, &entry, sizeof entry) != 0) return endStretch();
    const u32 flagsImage = ((f->eflags & 0xFFFFu) & ~kFlagsVirtual) | (virtualFlags_ & kFlagsVirtual) | kFlagReserved1;
    const u16 words[3] = {static_cast<u16>(flagsImage), static_cast<u16>(f->cs),
                          static_cast<u16>((f->eip + length) & kRealModeLimit)};
    u64 at[3];
    for (u32 i = 0; i < 3; ++i) {
        at[i] = realLinear(f->ss, (sp - 2u * (i + 1u)) & kRealModeLimit);
        if (!gmContains(memory_, at[i], 2)) return endStretch();
    }
    for (u32 i = 0; i < 3; ++i) {
        if (gmWrite(memory_, at[i], &words[i], 2) != 0) return endStretch();
    }
    f->esp = (f->esp & ~kRealModeLimit) | ((sp - 6u) & kRealModeLimit);
    virtualFlags_ &= ~kFlagIf;
    f->eflags &= ~(kFlagTf | kFlagAc);
    f->eip = entry & 0xFFFFu;
    f->cs = entry >> 16;
    ++reflectedInts;
    return kHandlerHandled;
}

HandlerResult V86Monitor::guestFault(InterruptFrame* f) {
    if (f->vector != kVectorGp) return endStretch();
    u8 bytes[kV86MaxInsnBytes];
    u32 count = 0;
    for (; count < kV86MaxInsnBytes; ++count) {
        const u32 linear = realLinear(f->cs, (f->eip + count) & kRealModeLimit);
        if (gmRead(memory_, linear, &bytes[count], 1) != 0) break;
    }
    V86PortInsn insn{};
    if (v86DecodePortInsn(bytes, count, f->edx, &insn)) return servePort(f, insn);
    // INT n without prefixes goes through the guest's own vector table unless
    // the system hooks software interrupts in the emulator (the virtual BIOS).
    if (count == 0 || !cpu()->swIntHandlers.empty()) return endStretch();
    switch (bytes[0]) {
    case 0xCD:
        if (count < 2) return endStretch();
        return reflectInterrupt(f, bytes[1], 2);
    case 0xCC: return reflectInterrupt(f, kVectorInt3, 1);
    case 0xCE:
        if ((f->eflags & kFlagOf) != 0) return reflectInterrupt(f, kVectorIntO, 1);
        f->eip = (f->eip + 1) & kRealModeLimit;
        return kHandlerHandled;
    default: return endStretch();
    }
}

HandlerResult v86MonitorFault(InterruptFrame* frame, u32 argument) {
    V86Monitor* m = reinterpret_cast<V86Monitor*>(static_cast<uintptr_t>(argument));
    if (frame == nullptr || m == nullptr) return kHandlerNotHandled;
    if (m->resumePending_ != 0) {
        // Second call of the same walk: back from the partner, which serves
        // the interrupt in an excursion.
        m->resumePending_ = 0;
        if (m->partner_ != nullptr) {
            m->partner_->switchToPartner(m->partner_->context);
            if (m->partner_->startExcursion != nullptr) m->partner_->startExcursion(m->partner_->context, m->cpu());
        }
        emuQueueEvent(m->cpu(), kEmuEvLeave);
        return kHandlerNotHandled;
    }
    const bool guest = (frame->eflags & kEflagsVm) != 0 && intIsContextSaved();
    if (isGuestException(frame->vector)) {
        if (frame->vector == kVectorPf) return v86MonitorPageFault(m, frame);
        // A fault of the hypervisor itself belongs to its own handlers.
        return guest ? m->guestFault(frame) : kHandlerNotHandled;
    }
    // An external interrupt ends the stretch once its handlers ran.
    intSetSwitchPending();
    if (guest) ++m->exits;
    if (m->helperMachine_ != 0 && m->partner_ != nullptr && m->partner_->switchToPartner(m->partner_->context)) {
        m->resumePending_ = 1;
        return kHandlerCallAgain;
    }
    return kHandlerNotHandled;
}

u32 v86MonitorPageFault(V86Monitor* monitor, InterruptFrame* frame) {
    if (monitor == nullptr || frame == nullptr) return 0;
    if ((frame->eflags & kEflagsVm) == 0 || !intIsContextSaved()) return 0;
    return monitor->endStretch();
}
