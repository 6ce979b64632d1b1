// The emulated CPU's state, its queues and lists, and segment loads.
#include "emu/emu_cpu.h"

#include "emu/guest_access.h"
#include "kernel/error.h"
#include "kernel/hw.h"

namespace {

// Location codes, the second argument of errSet. Each kind of failure below has its own, so the
// recorded error tells which check refused.
constexpr u32 kLocDescLimit = 0x0A65C002;
constexpr u32 kLocNoHookException = 0x0A65C003;
constexpr u32 kLocIntQueueFull = 0x0A65C004;
constexpr u32 kLocSegmentLoad = 0x0A65C005;
constexpr u32 kLocSegmentLimit = 0x0A65C006;
constexpr u32 kLocSegmentType = 0x0A65C007;

// The x86 exception vectors raised here: invalid opcode, segment not present, stack fault and
// general protection.
constexpr u32 kVectorUd = 6;
constexpr u32 kVectorNp = 11;
constexpr u32 kVectorSs = 12;
constexpr u32 kVectorGp = 13;

constexpr u32 kEflagsIf = 1u << 9;
constexpr u32 kEflagsVm = 1u << 17;

// Bits of the access byte, byte 5 of a descriptor. The type bits overlap: the value 2 means busy
// in a task state descriptor, writable in a data segment and readable in a code segment, so check
// S and the code bit before reading it.
constexpr u8 kDescAccessS = 1u << 4;
constexpr u8 kDescAccessP = 1u << 7;
constexpr u8 kDescTypeAccessed = 1u << 0;
constexpr u8 kDescTypeBusy = 1u << 1;
constexpr u8 kDescTypeWritable = 1u << 1;  // data; readable for code
constexpr u8 kDescTypeConforming = 1u << 2;
constexpr u8 kDescTypeCode = 1u << 3;
constexpr u8 kDescDplShift = 5;
// These two are bits of byte 6, which shares its low four bits with the top of the limit.
constexpr u8 kDescFlagG = 1u << 7;
constexpr u8 kDescFlagDb = 1u << 6;

void stubExecute(EmuCpu* cpu) { emuUnsupportedOpcode(cpu); }
void stubDeliverPending(EmuCpu*) {}
// Loads CS from its descriptor without any privilege check.
u32 stubLoadCs(EmuCpu* cpu) { return emuLoadSegmentDescriptor(cpu, &cpu->cs); }
// No delivery to the guest exists yet: the OS stops instead.
void stubRaiseException(EmuCpu* cpu, u32 vector, u32 errorCode, bool) {
    emuStopGuest(cpu, kErrEmuUnsupported, kLocNoHookException, vector, errorCode);
}

// The complete default table. The first five entries are never null, the two batch entries are, so
// a caller has to test a batch entry before using it.
constexpr EmuExecHooks stubHooks() {
    EmuExecHooks s{};
    s.execute32 = stubExecute;
    s.execute16 = stubExecute;
    s.deliverPending = stubDeliverPending;
    s.loadCs = stubLoadCs;
    s.raiseException = stubRaiseException;
    s.executeBatch32 = nullptr;
    s.executeBatch16 = nullptr;
    return s;
}
const EmuExecHooks kStubHooks = stubHooks();
// One table shared by all emulated CPUs. It starts as the stubs, and emuSetExecHooks never puts
// null in the first five entries, which is why emuRaiseException calls through it unchecked.
EmuExecHooks gHooks = kStubHooks;

// Interrupts off while a ring index changes: a device interrupt on this CPU
// may push too.
class InterruptsOff {
public:
    InterruptsOff() : flags_(hwGetFlags()) { hwCli(); }
    ~InterruptsOff() {
        // Interrupts come back on only if they were on at construction, so the guard can be nested
        // or used where they are already off.
        if ((flags_ & kFlagsIf) != 0) hwSti();
    }

private:
    u32 flags_;
};

// Writes the register's cached state directly, without reading a descriptor. Clearing the whole
// structure first drops granularity, privilege level and the rest of the previous contents.
void resetSeg(EmuSegCache* c, u32 regCode, u64 base, u16 selector, u16 rights) {
    *c = EmuSegCache{};
    c->loaded = 1;
    c->present = 1;
    c->base = base;
    c->limit = 0xFFFF;
    c->effLimit = 0xFFFF;
    c->selector = selector;
    c->visibleSelector = selector;
    c->regCode = regCode;
    c->accessRights = rights;
}

void resetRegisters(EmuCpu* cpu) {
    cpu->regs = GuestRegs{};
    // Together with the CS base 0xFFFF0000 set below, the first fetch is at 0xFFFFFFF0, the x86
    // reset vector.
    cpu->rip() = 0xFFF0;
    // Bit 1 of EFLAGS always reads as one; all other flags start clear, so interrupts are off.
    cpu->eflags = 2;
    // PE is clear, so segment loads take the real-mode path until the guest sets it.
    cpu->cr0 = 0x10;
    cpu->cr2 = 0;
    cpu->cr3 = 0;
    cpu->cr4 = 0;
    cpu->gdtr = {0xFFFF, 0};
    cpu->idtr = {0xFFFF, 0};
    for (u32& d : cpu->dr) d = 0;
    cpu->dr[6] = 0xFFFF0FF0;
    cpu->pat = kEmuResetPat;
    cpu->xcr0 = 1;
    // The x87 and SSE state at power-up: FCW 0x0040, MXCSR 0x1F80.
    for (u8& b : cpu->fxState) b = 0;
    cpu->fxState[kEmuFxFcw] = 0x40;
    // MXCSR is stored low byte first, hence 0x80 and then 0x1F.
    cpu->fxState[kEmuFxMxcsr] = 0x80;
    cpu->fxState[kEmuFxMxcsr + 1] = 0x1F;
    cpu->fxState[kEmuFxMxcsrMask] = kEmuMxcsrMask & 0xFF;
    cpu->fxState[kEmuFxMxcsrMask + 1] = (kEmuMxcsrMask >> 8) & 0xFF;
    cpu->segOverride = nullptr;
    // This base is not the selector times 16, which would be 0xF0000. It holds until CS is loaded
    // again.
    resetSeg(&cpu->cs, kEmuRegCs, 0xFFFF0000, 0xF000, 0x93);
    resetSeg(&cpu->es, kEmuRegEs, 0, 0x20, 0x93);
    resetSeg(&cpu->ss, kEmuRegSs, 0, 0x20, 0x93);
    resetSeg(&cpu->ds, kEmuRegDs, 0, 0x20, 0x93);
    resetSeg(&cpu->fs, kEmuRegFs, 0, 0x20, 0x93);
    resetSeg(&cpu->gs, kEmuRegGs, 0, 0x20, 0x93);
    resetSeg(&cpu->ldtr, kEmuRegLdtr, 0, 0, 0x82);
    resetSeg(&cpu->tr, kEmuRegTr, 0, 0, 0x83);
    cpu->fetch = EmuFetchCursor{};
    cpu->jumpedInPage = 0;
}

// Frees the six handler lists. The mode query is left out on purpose of scope: it outlives a reset
// and is cleared only in setup and destroy.
void clearLists(EmuCpu* cpu) {
    cpu->swIntHandlers.clear();
    cpu->modeChangeHandlers.clear();
    cpu->ud2Handlers.clear();
    cpu->vmxInsnHandlers.clear();
    cpu->ifChangeHandlers.clear();
    cpu->haltHandlers.clear();
}

void realModeLoad(EmuSegCache* c) {
    // Real-mode addressing: selector 0x1234 gives base 0x12340. No descriptor table is read.
    c->base = static_cast<u64>(c->selector) * 16;
    c->loaded = 1;
    c->dpl = 0;
    c->present = 1;
    c->index = c->selector >> 3;
    if (c->regCode == kEmuRegLdtr) {
        c->accessRights = 0x82;
        return;
    }
    c->granularity = 0;
    c->limit = 0xFFFF;
    c->effLimit = 0xFFFF;
    c->defaultBig = 0;
    c->accessRights = c->regCode == kEmuRegTr ? 0x83 : 0x93;
}

}  // namespace

// ---- Handler lists ---------------------------------------------------------------------

bool EmuHandlerList::add(EmuHandlerFn handler, void* context) {
    // The list owns the node and clear() deletes it. The context is only a stored pointer that the
    // list never frees, so it must stay valid while the handler is registered.
    EmuHandlerNode* node = new EmuHandlerNode;
    if (node == nullptr) return false;
    node->handler = handler;
    node->context = context;
    append(node);
    return true;
}

void EmuHandlerList::clear() {
    for (ListNode* node = first(); node != end();) {
        // The successor is saved first because the node is gone after the delete.
        ListNode* next = node->next;
        unlink(node);
        delete static_cast<EmuHandlerNode*>(node);
        node = next;
    }
}

// Calls the handlers in list order and ORs their results until the combined value equals
// kEmuHandled. An empty list gives 0. The next pointer is read after the handler returns, so a
// handler must not delete its own node.
u8 emuCallHandlers(EmuHandlerList* list, EmuCpu* cpu, void* record) {
    u8 result = 0;
    for (ListNode* node = list->first(); node != list->end() && result != kEmuHandled; node = node->next) {
        const EmuHandlerNode* h = static_cast<EmuHandlerNode*>(node);
        result = static_cast<u8>(result | h->handler(cpu, h->context, record));
    }
    return result;
}

// ---- Hooks ---------------------------------------------------------------------------------

void emuSetExecHooks(const EmuExecHooks* hooks) {
    // Every call starts again from the stubs, so nothing of an earlier table remains, and a null
    // argument simply restores the defaults.
    gHooks = kStubHooks;
    if (hooks == nullptr) return;
    if (hooks->execute32 != nullptr) gHooks.execute32 = hooks->execute32;
    if (hooks->execute16 != nullptr) gHooks.execute16 = hooks->execute16;
    if (hooks->deliverPending != nullptr) gHooks.deliverPending = hooks->deliverPending;
    if (hooks->loadCs != nullptr) gHooks.loadCs = hooks->loadCs;
    if (hooks->raiseException != nullptr) gHooks.raiseException = hooks->raiseException;
    // A batch only with the instructions it repeats.
    if (hooks->execute32 != nullptr) gHooks.executeBatch32 = hooks->executeBatch32;
    // With a stub in place of the single-step hook the batch entry stays null. A given batch would
    // otherwise run instructions that the single-step path reports as unsupported.
    if (hooks->execute16 != nullptr) gHooks.executeBatch16 = hooks->executeBatch16;
}

// Returns the live table, so a held reference sees later changes made by emuSetExecHooks.
const EmuExecHooks& emuExecHooks() { return gHooks; }

// ---- Life cycle ----------------------------------------------------------------------------

void emuCpuSetup(EmuCpu* cpu, const GuestMemory* memory) {
    // Only the pointer is kept, so the guest memory object must outlive the CPU. The fields set
    // here before the reset are those that emuCpuReset leaves alone.
    cpu->memory = memory;
    cpu->stopOs = nullptr;
    cpu->stopOsContext = nullptr;
    cpu->currentEngine = nullptr;
    cpu->modeQuery.clear();
    emuCpuReset(cpu);
}

// Returns the CPU to its power-up state. It also drops every handler in the six lists, so handlers
// have to be registered again after each reset, while the stop callback and the mode query stay.
u32 emuCpuReset(EmuCpu* cpu) {
    cpu->intRead = cpu->intWrite = 0;
    cpu->intPending = 0;
    cpu->timerIntCount = 0;
    cpu->shadowOpen = 0;
    cpu->deliveryDeferred = 0;
    emuEventRingReset(&cpu->eventRing);
    clearLists(cpu);
    resetRegisters(cpu);
    cpu->insnCount = 0;
    cpu->insnFaulted = 0;
    cpu->repPrefix = 0;
    cpu->tscOffset = 0;
    // The mode has to agree with CR0, which resetRegisters has just set with PE clear.
    emuSetCpuMode(cpu, kEmuModeReal);
    cpu->addrSize32 = 0;
    cpu->opSize32 = 0;
    return 0;
}

void emuCpuDestroy(EmuCpu* cpu) {
    clearLists(cpu);
    cpu->modeQuery.clear();
}

void emuSetCpuMode(EmuCpu* cpu, u32 mode) { cpu->mode = mode; }

// Not a plain getter: in the two long modes the subscribers of modeQuery receive a pointer to a
// copy of the mode and may change it, and the answer is stored back. Other modes are returned as
// they are.
u32 emuGetCpuMode(EmuCpu* cpu) {
    if (cpu->mode == kEmuModeLongVmx || cpu->mode == kEmuModeLongSvm) {
        u32 mode = cpu->mode;
        cpu->modeQuery.fire(&mode);
        cpu->mode = mode;
    }
    return cpu->mode;
}

// Records the error, marks the instruction as faulted, calls the stop callback if one is set and
// then queues the stop event. The error is returned so that a caller can pass it on.
u32 emuStopGuest(EmuCpu* cpu, u32 code, u32 location, u32 d1, u32 d2, u32 d3, u32 d4) {
    const u32 error = errSet(code, location, d1, d2, d3, d4);
    cpu->insnFaulted = 1;
    if (cpu->stopOs != nullptr) cpu->stopOs(cpu->stopOsContext, cpu);
    emuQueueEvent(cpu, kEmuEvStop);
    return error;
}

// Marks the instruction as faulted before the hook runs. Nothing unwinds the caller, so it must
// return itself without storing further results.
void emuRaiseException(EmuCpu* cpu, u32 vector, u32 errorCode, bool hasErrorCode) {
    cpu->insnFaulted = 1;
    gHooks.raiseException(cpu, vector, errorCode, hasErrorCode);
}

// ---- Event ring and interrupt queue ------------------------------------------------------

bool emuQueueEvent(EmuEventRing* ring, u32 code) {
    InterruptsOff off;
    const u32 at = ring->write;
    // One slot always stays free, because equal indexes mean an empty ring. It holds at most
    // kEmuEventSlots - 1 events, and a further one is refused with false and not stored.
    const u32 next = (at + 1) % kEmuEventSlots;
    if (next == ring->read) return false;
    // The slot is filled before the write index moves past it, so a reader never finds an index
    // that covers an unwritten slot.
    ring->slot[at] = code;
    ring->write = next;
    return true;
}

// Takes the oldest event. 0 stands for an empty ring, so 0 cannot serve as an event code.
u32 emuDequeueEvent(EmuEventRing* ring) {
    InterruptsOff off;
    const u32 at = ring->read;
    if (at == ring->write) return 0;
    const u32 code = ring->slot[at];
    ring->read = (at + 1) % kEmuEventSlots;
    return code;
}

void emuEventRingReset(EmuEventRing* ring) {
    InterruptsOff off;
    ring->read = 0;
    ring->write = 0;
}

// Appends an interrupt and queues an event asking for its delivery. When the queue is full the new
// interrupt is dropped, those already waiting are kept, and an error and a separate event report
// it.
bool emuQueueInterrupt(EmuCpu* cpu, u32 vector, u8 kind) {
    const u32 next = (cpu->intWrite + 1) % kEmuIntQueueSlots;
    if (next == cpu->intRead) {
        errSet(kErrEmuIntQueueFull, kLocIntQueueFull, vector);
        emuQueueEvent(cpu, kEmuEvIntQueueFull);
        return false;
    }
    cpu->intVector[cpu->intWrite] = vector;
    cpu->intKind[cpu->intWrite] = kind;
    cpu->intWrite = next;
    emuQueueEvent(cpu, kEmuEvDeliverPending);
    return true;
}

// Removes the oldest interrupt. On an empty queue it returns false and leaves both outputs
// untouched.
bool emuTakeInterrupt(EmuCpu* cpu, u32* vector, u8* kind) {
    if (cpu->intRead == cpu->intWrite) return false;
    *vector = cpu->intVector[cpu->intRead];
    *kind = cpu->intKind[cpu->intRead];
    cpu->intRead = (cpu->intRead + 1) % kEmuIntQueueSlots;
    return true;
}

void emuUnsupportedOpcode(EmuCpu* cpu) {
    // Nothing more is consumed; the run loop reports the instruction, and
    // IP stays on it.
    cpu->insnFaulted = 1;
    emuQueueEvent(cpu, kEmuEvUnsupported);
}

// Changes the guest's interrupt flag after offering the change to the handlers, which see the old
// and the requested value.
void emuSetGuestIf(EmuCpu* cpu, u8 newIf) {
    EmuIfChange change{static_cast<u8>((cpu->eflags & kEflagsIf) != 0 ? 1 : 0), newIf};
    const u8 result = emuCallHandlers(&cpu->ifChangeHandlers, cpu, &change);
    // The value a handler left in the record counts only if the change was reported as handled.
    // Otherwise the caller's value is used, even if a handler altered the record.
    const u8 value = result == kEmuHandled ? change.newIf : newIf;
    cpu->eflags = value != 0 ? cpu->eflags | kEflagsIf : cpu->eflags & ~kEflagsIf;
    // Interrupts may have been waiting for IF, so enabling it asks for a delivery pass. A handled
    // change queues no event here.
    if (result != kEmuHandled && value != 0) emuQueueEvent(cpu, kEmuEvDeliverPending);
}

void emuVmxInstruction(EmuCpu* cpu, u32 code) {
    EmuVmxInsn record{code, 0};
    const u8 result = emuCallHandlers(&cpu->vmxInsnHandlers, cpu, &record);
    // Three outcomes: handled with advance keeps the bytes consumed; handled without it rewinds,
    // so IP stays on the instruction; unhandled rewinds and raises #UD.
    if (result == kEmuHandled && record.advance != 0) return;
    emuFetchRewind(cpu);
    if (result != kEmuHandled) emuRaiseException(cpu, kVectorUd, 0, false);
}

// ---- Segments --------------------------------------------------------------------------

namespace {

// The 8 bytes of the descriptor a selector names, as the table holds them;
// *linear gets their address.
u32 fetchDescriptor(EmuCpu* cpu, u16 selector, u8 out[8], u64* linear) {
    const bool local = (selector & kEmuSelectorTi) != 0;
    const u64 base = local ? cpu->ldtr.base : cpu->gdtr.base;
    const u64 limit = local ? cpu->ldtr.effLimit : cpu->gdtr.limit;
    // Offset of the descriptor's last byte, which must lie within the limit. Selector 0x2B is
    // entry 5 and ends at byte 47, so a limit of 0x2F accepts it and 0x2E does not.
    const u64 last = static_cast<u64>(selector >> 3) * 8 + 7;
    if (last > limit) {
        // Outside its table: #GP with the selector, as the processor would.
        emuRaiseException(cpu, kVectorGp, selector & kEmuSelectorNoRpl, true);
        return errSet(kErrGuestAddress, kLocDescLimit, selector, static_cast<u32>(limit));
    }
    *linear = base + (last - 7);
    return emuReadLinear(cpu, *linear, 8, out);
}

// Raises the fault with the selector as its error code, RPL bits removed, and returns an error so
// that a check can end in one return statement.
u32 segmentFault(EmuCpu* cpu, u32 vector, u16 selector) {
    emuRaiseException(cpu, vector, selector & kEmuSelectorNoRpl, true);
    return errSet(kErrGuestAddress, kLocSegmentLoad, vector, selector);
}

}  // namespace

// Reads a descriptor for loading and marks it as used, both in the caller's copy and in the
// guest's table. It does not reject a null selector; emuLoadSegmentDescriptor filters that before
// calling.
u32 emuReadDescriptor(EmuCpu* cpu, u16 selector, u8 out[8]) {
    u64 linear = 0;
    const u32 error = fetchDescriptor(cpu, selector, out, &linear);
    if (error != 0) return error;
    const u8 access = out[5];
    u8 bit = 0;
    if ((access & kDescAccessS) != 0) {
        // Code and data segments get the accessed bit. Of the system types only the available task
        // states, 1 and 9, become busy, for example access 0x89 turns into 0x8B. Other system
        // descriptors stay unchanged.
        bit = kDescTypeAccessed;
    } else if ((access & 0xF) == 1 || (access & 0xF) == 9) {
        bit = kDescTypeBusy;
    }
    // With the bit already set the guest's table is not written at all.
    if (bit == 0 || (access & bit) != 0) return 0;
    out[5] = static_cast<u8>(access | bit);
    return emuSetLinearBits8(cpu, linear + 5, bit);
}

// Checks whether a stack or data register may take the selector, raising the fault if not. It
// loads nothing and does not set the accessed bit. Real mode and virtual-8086 mode have no such
// rules and pass at once.
u32 emuCheckSegmentLoad(EmuCpu* cpu, const EmuSegCache* target, u16 selector) {
    if ((cpu->cr0 & kEmuCr0Pe) == 0 || (cpu->eflags & kEflagsVm) != 0) return 0;
    const bool stack = target->regCode == kEmuRegSs;
    const u32 cpl = cpu->cs.visibleSelector & kEmuSelectorRpl;
    const u32 rpl = selector & kEmuSelectorRpl;
    // A null selector leaves a data register unusable; the stack needs one.
    if ((selector & kEmuSelectorNoRpl) == 0) return stack ? segmentFault(cpu, kVectorGp, 0) : 0;
    u8 d[8] = {};
    u64 linear = 0;
    if (const u32 error = fetchDescriptor(cpu, selector, d, &linear); error != 0) return error;
    const u8 access = d[5];
    const u32 dpl = (access >> kDescDplShift) & kEmuSelectorRpl;
    const bool segment = (access & kDescAccessS) != 0;
    const bool code = (access & kDescTypeCode) != 0;
    if (stack) {
        // A writable data segment at the current privilege.
        if (!segment || code || (access & kDescTypeWritable) == 0 || rpl != cpl || dpl != cpl)
            return segmentFault(cpu, kVectorGp, selector);
        // Type and privilege are tested before presence, so a descriptor failing both gives #GP. A
        // missing stack segment raises #SS, where the data registers raise #NP.
        if ((access & kDescAccessP) == 0) return segmentFault(cpu, kVectorSs, selector);
        return 0;
    }
    // Data or readable code; unless conforming, no more privileged than
    // the code and the selector's RPL.
    if (!segment || (code && (access & kDescTypeWritable) == 0)) return segmentFault(cpu, kVectorGp, selector);
    const bool conforming = code && (access & kDescTypeConforming) != 0;
    // Both the code's privilege and the selector's RPL must reach the DPL. Code at level 0 using a
    // selector with RPL 3 is refused a DPL 0 segment.
    if (!conforming && (rpl > dpl || cpl > dpl)) return segmentFault(cpu, kVectorGp, selector);
    if ((access & kDescAccessP) == 0) return segmentFault(cpu, kVectorNp, selector);
    return 0;
}

// Full check of one access against usability, type and limit. Returns 0 when allowed; otherwise it
// raises #SS for the stack register or #GP for the others, with error code 0.
u32 emuSegmentAccessSlow(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, bool write) {
    // Outside protected mode an unusable register is not checked and the
    // type is not looked at: real-mode and virtual-8086 loads always make
    // it usable, and only the limit applies there.
    const bool protectedMode = (cpu->cr0 & kEmuCr0Pe) != 0 && (cpu->eflags & kEflagsVm) == 0;
    const bool usable = segment->present != 0 || !protectedMode;
    const bool typeAllows = !protectedMode || emuSegTypeAllows(segment, write);
    if (usable && typeAllows && emuSegWithinLimit(segment, offset, length)) return 0;
    emuRaiseException(cpu, segment->regCode == kEmuRegSs ? kVectorSs : kVectorGp, 0, true);
    return errSet(kErrGuestAddress, typeAllows ? kLocSegmentLimit : kLocSegmentType, segment->regCode,
                  static_cast<u32>(offset), length);
}

// Fills the cached register from the selector the caller has already placed in it. No privilege is
// checked here; that is the job of emuCheckSegmentLoad.
u32 emuLoadSegmentDescriptor(EmuCpu* cpu, EmuSegCache* c) {
    if ((cpu->cr0 & kEmuCr0Pe) == 0) {
        realModeLoad(c);
        return 0;
    }
    // Virtual-8086 segments are real-mode segments at privilege 3.
    if ((cpu->eflags & kEflagsVm) != 0 && c->regCode != kEmuRegLdtr && c->regCode != kEmuRegTr) {
        realModeLoad(c);
        c->dpl = 3;
        // Sets both DPL bits in the access rights to match privilege 3: 0x93 becomes 0xF3.
        c->accessRights = static_cast<u16>(c->accessRights | 0x60);
        return 0;
    }
    // A null selector (TI clear: 4 to 7 name the LDT's first entry) leaves
    // the register unusable, whatever it held before.
    if ((c->selector & kEmuSelectorNoRpl) == 0) {
        c->loaded = 0;
        c->present = 0;
        c->base = 0;
        c->limit = 0;
        c->effLimit = 0;
        c->dpl = 0;
        c->defaultBig = 0;
        c->granularity = 0;
        c->accessRights = 0;
        return 0;
    }
    c->everLoaded = 1;
    u8 d[8] = {};
    const u32 error = emuReadDescriptor(cpu, c->selector, d);
    if (error != 0) {
        // Only the loaded mark is cleared on a failure. Base, limit and rights still hold the
        // previous segment's values.
        c->loaded = 0;
        return error;
    }
    // The base is scattered over bytes 2, 3, 4 and 7. The 20-bit limit takes bytes 0 and 1 and the
    // low half of byte 6.
    c->base = static_cast<u64>(d[2]) | static_cast<u64>(d[3]) << 8 | static_cast<u64>(d[4]) << 16 |
              static_cast<u64>(d[7]) << 24;
    c->limit = static_cast<u64>(d[0]) | static_cast<u64>(d[1]) << 8 | static_cast<u64>(d[6] & 0xF) << 16;
    c->index = c->selector >> 3;
    c->dpl = (d[5] >> 5) & 3u;
    c->present = (d[5] & kDescAccessP) != 0 ? 1 : 0;
    c->granularity = (d[6] & kDescFlagG) != 0 ? 1 : 0;
    c->defaultBig = (d[6] & kDescFlagDb) != 0 ? 1 : 0;
    c->loaded = 1;
    // With G set the limit counts 4 KB pages and the last page is included whole: 0xFFFFF becomes
    // 0xFFFFFFFF, and 0 becomes 0xFFF. Access checks need this byte limit, not the raw field.
    c->effLimit = c->granularity != 0 ? (c->limit << 12) | 0xFFF : c->limit;
    // The access byte goes in the low half and the flag bits of byte 6 in bits 12 to 15: 0x9B with
    // 0xCF gives 0xC09B. The limit bits are masked out.
    c->accessRights = static_cast<u16>(d[5] | (d[6] & 0xF0u) << 8);
    return 0;
}
