/*
 * Runs forwarded BIOS calls on an emulated CPU and brings their results back.
 * V86CallMachine::resume gives a message to V86Ports::onMessage, which opens a level, loads the
 * registers, places a trap as the return address and starts the interrupt; completeOnTrap later
 * finds the CPU on the trap, copies the registers into the caller's frame and resumes the caller.
 * A call may interrupt another, and levels_ then holds what the outer one needs to go on.
 * V86Ports::start has to run before the first message, since it supplies the CPU that the rest
 * works on.
 */
#include "vdev/v86_ports.h"

#include "emu/emu_interrupt.h"
#include "emu/guest_access.h"

namespace {

constexpr u32 kIf = 1u << 9;
constexpr u16 kRoutedPorts[][2] = {{0x20, 0x21}, {0xA0, 0xA1}, {0x40, 0x40}, {0x60, 0x61}, {0x64, 0x64}, {0x70, 0x71}};

// The ports the firmware reaches on the calling guest's devices.
bool routed(u32 port) {
    return port == 0x20 || port == 0x21 || (port >= 0x40 && port <= 0x43) || port == 0x60 || port == 0x61 ||
           port == 0x64 || port == 0x70 || port == 0x71 || port == 0xA0 || port == 0xA1 ||
           (port >= 0xCF8 && port <= 0xCFF);
}

// Real-mode addressing: the base is the selector times 16, so 0xF000 gives 0xF0000. Limit and
// attributes are left as they are.
void realSegment(EmuSegCache* s, u16 selector) {
    s->selector = s->visibleSelector = selector;
    s->base = static_cast<u64>(selector) * 16;
}

}  // namespace

// stackTop_ is the last byte of the page, for example 0x9FFFF for a base of 0x9F000.
V86Ports::V86Ports(V86PortsHost* host, VmIoBus* bus, u32 stackBase)
    : host_(host), bus_(bus), stackBase_(stackBase), stackTop_(stackBase + 4095) {
    for (Level& l : levels_) l.state = kV86Idle;
    if (bus_ == nullptr) return;
    for (const auto& r : kRoutedPorts) {
        IoTrapDesc desc{};
        desc.first = r[0];
        desc.last = r[1];
        desc.handler = portHandlerBind(this, &V86Ports::portAccess);
        desc.owner = this;
        vioAddHandler(bus_, &desc);  // a refusal leaves the port as it was
    }
}

V86Ports::~V86Ports() {
    // The bound handlers point at this object, so they have to go before it does.
    if (bus_ != nullptr) vioRemoveHandlers(bus_, this);
}

void V86Ports::start(EmuCpu* cpu) {
    cpu_ = cpu;
    cpu_->ifChangeHandlers.add(&V86Ports::ifChanged, this);
}

void V86Ports::portAccess(IoAccess* access) {
    // A firmware that polls a port for ever is taken out of its loop here.
    if (cpu_ != nullptr && message_ != nullptr && message_->running != 0 && host_->callOverdue())
        emuQueueEvent(cpu_, kEmuEvLeave);
    if (!routed(access->port)) {
        host_->realPortAccess(access);
        return;
    }
    // The mark is raised here and used up in ifChanged once the firmware turns interrupts on. A
    // false result does not clear an earlier mark.
    if (host_->callerPortAccess(access)) callerIrqPending_ = 1;
}

void V86Ports::setIf(bool on) { emuSetGuestIf(cpu_, on ? 1 : 0); }

void V86Ports::saveRegs(Level* level) {
    V86SavedRegs& r = level->regs;
    // The values are matched by position, so their order has to follow the fields of V86SavedRegs.
    // ESP is stored before the gap below is taken off, and restoreRegs therefore removes the gap
    // too.
    r = {static_cast<u16>(cpu_->cs.selector),    static_cast<u16>(cpu_->ds.selector),
         static_cast<u16>(cpu_->es.selector),    static_cast<u16>(cpu_->fs.selector),
         static_cast<u16>(cpu_->gs.selector),    static_cast<u16>(cpu_->ss.selector),
         static_cast<u32>(cpu_->gpr(kGuestRdi)), static_cast<u32>(cpu_->gpr(kGuestRsi)),
         static_cast<u32>(cpu_->gpr(kGuestRbp)), static_cast<u32>(cpu_->gpr(kGuestRsp)),
         static_cast<u32>(cpu_->gpr(kGuestRbx)), static_cast<u32>(cpu_->gpr(kGuestRdx)),
         static_cast<u32>(cpu_->gpr(kGuestRcx)), static_cast<u32>(cpu_->gpr(kGuestRax)),
         static_cast<u32>(cpu_->rip()),          static_cast<u32>(cpu_->eflags)};
    // The nested call's pushes stay clear of what the interrupted code had.
    if (cpu_->gpr(kGuestRsp) > 16) cpu_->gpr(kGuestRsp) -= 16;
}

void V86Ports::restoreRegs(const Level* level) {
    const V86SavedRegs& r = level->regs;
    realSegment(&cpu_->cs, r.cs);
    realSegment(&cpu_->ds, r.ds);
    realSegment(&cpu_->es, r.es);
    realSegment(&cpu_->fs, r.fs);
    realSegment(&cpu_->gs, r.gs);
    realSegment(&cpu_->ss, r.ss);
    cpu_->gpr(kGuestRdi) = r.edi;
    cpu_->gpr(kGuestRsi) = r.esi;
    cpu_->gpr(kGuestRbp) = r.ebp;
    cpu_->gpr(kGuestRsp) = r.esp;
    cpu_->gpr(kGuestRbx) = r.ebx;
    cpu_->gpr(kGuestRdx) = r.edx;
    cpu_->gpr(kGuestRcx) = r.ecx;
    cpu_->gpr(kGuestRax) = r.eax;
    cpu_->rip() = r.eip;
    const bool on = (r.eflags & kIf) != 0;
    // The current IF bit is carried over and then changed through setIf, so that the emulator sees
    // the step from the old value to the saved one. loadFrame does the same.
    cpu_->eflags = (r.eflags & ~kIf) | (cpu_->eflags & kIf);
    setIf(on);
}

void V86Ports::placeTrap() {
    // The outermost call starts at the top of the stack page, while a nested one goes on below the
    // stack it interrupted.
    if (stackReady_ == 0) {
        realSegment(&cpu_->ss, static_cast<u16>((stackTop_ >> 16 & 0xF) << 12));
        cpu_->gpr(kGuestRsp) = stackTop_ & 0xFFFF;
        stackReady_ = 1;
    }
    // With stackTop_ at 0x9FFFF, SS:SP starts as 0x9000:0xFFFF and the trap goes to 0x9FFFB. CS:IP
    // and SS:SP then both become 0x9000:0xFFFB, so the firmware's pushes grow downwards from the
    // trap and do not overwrite it.
    const u32 t = static_cast<u32>(cpu_->ss.base + (cpu_->gpr(kGuestRsp) & 0xFFFF) - 4);
    emuWriteLinear(cpu_, t, sizeof kV86Trap, kV86Trap);
    const u16 segment = static_cast<u16>((t & 0xF0000) >> 4);
    realSegment(&cpu_->cs, segment);
    realSegment(&cpu_->ss, segment);
    cpu_->rip() = t & 0xFFFF;
    cpu_->gpr(kGuestRsp) = t & 0xFFFF;
    cpu_->eflags = (cpu_->eflags & ~0x802Au) | 2;  // bits 3, 5 and 15 clear, bit 1 set
    setIf(false);
}

void V86Ports::loadFrame(VbiosRegFrame* frame) {
    // Without a BIOS the frame is filled with ones and no interrupt is started, so the level stays
    // kV86Idle.
    if (!host_->biosPresent()) {
        __builtin_memset(frame, 0xFF, sizeof *frame);
        return;
    }
    message_->running = 1;
    realSegment(&cpu_->ds, frame->ds);
    realSegment(&cpu_->es, frame->es);
    realSegment(&cpu_->fs, frame->fs);
    realSegment(&cpu_->gs, frame->gs);
    cpu_->gpr(kGuestRdi) = frame->edi;
    cpu_->gpr(kGuestRsi) = frame->esi;
    cpu_->gpr(kGuestRbp) = frame->ebp;
    cpu_->gpr(kGuestRbx) = frame->ebx;
    cpu_->gpr(kGuestRdx) = frame->edx;
    cpu_->gpr(kGuestRcx) = frame->ecx;
    cpu_->gpr(kGuestRax) = frame->eax;
    // Clears bits 1, 3, 5 and 15 of the caller's flags and sets bit 1 again, which reads as 1 on
    // x86.
    const u32 flags = (frame->flags & 0x7FD5u) | 2;
    cpu_->eflags = (flags & ~kIf) | (cpu_->eflags & kIf);
    setIf((flags & kIf) != 0);
    placeTrap();
    // This has to follow placeTrap: the interrupt pushes the current CS:IP, and that must be the
    // trap for the firmware's IRET to land there.
    emuDeliverInterrupt(cpu_, frame->vector & 0xFF);
    // This state is what makes checkReturnTrap copy the registers back into the frame.
    levels_[levelIndex()].state = kV86CallRunning;
}

void V86Ports::deliverVector(u32 vector) {
    Level& level = levels_[levelIndex()];
    // An idle level needs a trap of its own to show when the vector's handler ends. On a level
    // already at work the handler simply returns into the interrupted code.
    if (level.state == kV86Idle) {
        placeTrap();
        cpu_->eflags = 2;
        level.state = kV86VectorDelivered;
        message_->running = 1;
    }
    emuDeliverInterrupt(cpu_, vector & 0xFF);
}

void V86Ports::onMessage(u32 eventKind, VbiosMessage* message) {
    // Done before the message is looked at, because a new call saves the CPU's registers as those
    // of the call it interrupts, and these have to be the restored ones.
    if (restorePending_ != 0 && levelCount_ >= 1) {
        restorePending_ = 0;
        // The guest had control since the nested trap: no attention is due
        // for the interrupt flag coming back.
        const u8 irq = callerIrqPending_;
        // The mark is set aside because restoreRegs may switch IF from 0 to 1, on which ifChanged
        // would suspend the call.
        callerIrqPending_ = 0;
        restoreRegs(&levels_[levelIndex()]);
        callerIrqPending_ = irq;
    }
    if (eventKind == 1 && message != nullptr) {
        callerIrqPending_ = message->guestIrqPending;
        // A message that is not new continues the present call: it sets IF and may inject a
        // vector, but opens no level and leaves message_ alone.
        if (message->isNew == 0) {
            setIf(message->interruptFlag != 0);
            if (message->kind == kVbiosMsgVector) deliverVector(message->vector);
            return;
        }
        message_ = message;
        if (message->kind == kVbiosMsgFrame || message->kind == kVbiosMsgVector) {
            if (levelCount_ >= 1) {
                // Saved before levelCount_ goes up, while levelIndex() still names the interrupted
                // level.
                saveRegs(&levels_[levelIndex()]);
                levels_[levelIndex()].frame = callFrame_;
            } else {
                stackReady_ = 0;
            }
            if (levelCount_ < kV86MaxLevels) ++levelCount_;
            // Idle makes deliverVector place a trap for the new level.
            levels_[levelIndex()].state = kV86Idle;
            if (message->kind == kVbiosMsgFrame) {
                callFrame_ = message->frame;
                loadFrame(callFrame_);
            } else {
                deliverVector(message->vector);
            }
        }
        return;
    }
    if (eventKind == 3 && levelCount_ >= 1 && levels_[levelIndex()].state == kV86Idle)
        restoreRegs(&levels_[levelIndex()]);
}

bool V86Ports::checkReturnTrap() {
    u8 bytes[4] = {};
    const u64 at = cpu_->cs.base + (cpu_->rip() & 0xFFFF);
    // The trap is known by its bytes, not by its address, so the level's state has to tell whether
    // a call was really ending.
    if (emuReadLinear(cpu_, at, sizeof bytes, bytes) != 0 || __builtin_memcmp(bytes, kV86Trap, 4) != 0) return false;
    Level& level = levels_[levelIndex()];
    if (level.state == kV86CallRunning && callFrame_ != nullptr) {
        callFrame_->ds = static_cast<u16>(cpu_->ds.selector);
        callFrame_->es = static_cast<u16>(cpu_->es.selector);
        callFrame_->fs = static_cast<u16>(cpu_->fs.selector);
        callFrame_->gs = static_cast<u16>(cpu_->gs.selector);
        callFrame_->edi = static_cast<u32>(cpu_->gpr(kGuestRdi));
        callFrame_->esi = static_cast<u32>(cpu_->gpr(kGuestRsi));
        callFrame_->ebp = static_cast<u32>(cpu_->gpr(kGuestRbp));
        callFrame_->ebx = static_cast<u32>(cpu_->gpr(kGuestRbx));
        callFrame_->edx = static_cast<u32>(cpu_->gpr(kGuestRdx));
        callFrame_->ecx = static_cast<u32>(cpu_->gpr(kGuestRcx));
        callFrame_->eax = static_cast<u32>(cpu_->gpr(kGuestRax));
        callFrame_->flags = static_cast<u16>(cpu_->eflags);
        if (message_ != nullptr) message_->kind = kVbiosMsgDone;
    } else if (message_ != nullptr) {
        // A finished vector comes here as well, since it has no frame to take results.
        message_->kind = kVbiosMsgStray;
    }
    // Read before the state is reset. A trap met on an idle level must not close a level that it
    // did not end.
    const bool ended = level.state != kV86Idle;
    level.state = kV86Idle;
    if (message_ != nullptr) message_->running = 0;
    if (ended) closeLevel();
    return true;
}

void V86Ports::closeLevel() {
    if (levelCount_ <= 1) {
        // The outermost call is over: the next one starts at the top of the
        // stack page again.
        levelCount_ = 0;
        restorePending_ = 0;
        return;
    }
    // Lowered first so that levelIndex() names the interrupted level, whose frame is needed next.
    --levelCount_;
    // The interrupted call goes on where the nested one found it, once the
    // machine is next handed a message: its virtual CPU still writes back
    // the trap's state as it leaves.
    callFrame_ = levels_[levelIndex()].frame;
    restorePending_ = 1;
}

bool V86Ports::completeOnTrap() {
    if (!checkReturnTrap()) return false;
    // A stray trap is handed back too: the caller ignores it.
    if (message_ != nullptr) host_->resumeCaller(message_);
    return true;
}

VbiosMessage* V86Ports::abandon() {
    for (Level& l : levels_) l.state = kV86Idle;
    levelCount_ = 0;
    stackReady_ = 0;
    restorePending_ = 0;
    callerIrqPending_ = 0;
    // Without a frame, a trap reached late cannot write registers into the memory of a call that
    // has already failed.
    callFrame_ = nullptr;
    VbiosMessage* message = message_;
    if (message != nullptr) {
        message->kind = kVbiosMsgFailed;
        message->running = 0;
    }
    return message;
}

VbiosMessage V86Ports::makeIfRequest() const {
    VbiosMessage m{};
    m.kind = kVbiosMsgAttention;
    m.isNew = 0;
    // Before start has run there is no CPU, and the flag is reported as 0.
    m.interruptFlag = cpu_ != nullptr && (cpu_->eflags & kIf) != 0 ? 1 : 0;
    return m;
}

u8 V86Ports::ifChanged(EmuCpu* cpu, void* self, void* record) {
    V86Ports* p = static_cast<V86Ports*>(self);
    const EmuIfChange* change = static_cast<const EmuIfChange*>(record);
    if (p->message_ != nullptr) p->message_->interruptFlag = change->newIf;
    // The guest is called back just on a change from 0 to 1 with an interrupt pending. Clearing
    // the mark first gives one callback for each time it was raised.
    if (change->oldIf == 0 && change->newIf != 0 && p->callerIrqPending_ != 0) {
        p->callerIrqPending_ = 0;
        p->reply_ = {};
        p->reply_.kind = kVbiosMsgAttention;
        p->reply_.isNew = 0;
        p->reply_.interruptFlag = change->newIf;
        p->host_->resumeCaller(&p->reply_);
        // The queued event takes the machine out of its virtual CPU, so that the guest can get
        // control.
        emuQueueEvent(cpu, kEmuEvLeave);
    }
    return 0;
}

// ---- The machine as the virtual BIOS sees it ------------------------------------------

V86CallMachine::V86CallMachine(V86Ports* ports, V86MachineCore* core, const GuestMemory* memory, u32 bounceLinear,
                               u32 bounceSize)
    : ports_(ports), core_(core), memory_(memory), bounceLinear_(bounceLinear), bounceSize_(bounceSize) {}

bool V86CallMachine::present() { return ports_ != nullptr && core_ != nullptr && core_->machinePresent(); }

bool V86CallMachine::resume(VbiosMessage* message) {
    if (message == nullptr || !present()) return false;
    // The CPU is loaded before the core switches, so the machine wakes up at the start of the
    // call. A null message or an absent machine has returned above with nothing changed.
    ports_->onMessage(1, message);
    return core_->runMachine();
}

bool V86CallMachine::inBounce(u32 offset, u32 size) const {
    // Added in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFFF with size 2 would come
    // out as 1 and pass. A range that ends exactly at bounceSize_ is accepted.
    return memory_ != nullptr && static_cast<u64>(offset) + size <= bounceSize_;
}

u32 V86CallMachine::bounceRead(u32 offset, void* buffer, u32 size) {
    if (!inBounce(offset, size)) return kErrVbiosNoMemory;
    return gmRead(memory_, static_cast<u64>(bounceLinear_) + offset, buffer, size);
}

u32 V86CallMachine::bounceWrite(u32 offset, const void* buffer, u32 size) {
    if (!inBounce(offset, size)) return kErrVbiosNoMemory;
    return gmWrite(memory_, static_cast<u64>(bounceLinear_) + offset, buffer, size);
}
