// Handler chains, vector records and the vector map.
// A handler runs on the CPU that took the interrupt, interrupts off, under
// the lock of its vector's chain; exception handlers, which may never return,
// run after the lock is released.
#include "cpu/interrupts.h"

#include "kernel/stop.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/descriptors.h"
#include "cpu/irq_owners.h"
#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/serial.h"

namespace {

// Ties each vector to a chain of handlers and to a record of the operations that drive its
// interrupt source. intDispatchChain walks a chain that intAddHandler and intRemoveHandler edit
// under the same per-vector lock; an empty chain goes to intUnhandled, which reports the
// interrupt, acknowledges or silences it, and stops the CPU once a budget is spent. The vector
// records are separate: a source's operations are installed first, the allocators copy them into a
// free record, and irqControllerCall and its numbered siblings call through that record. The I/O
// APIC mode and the IRQ count decide what irqOfVector can answer.
constexpr u32 kErrHandlerChain = 50;

constexpr u32 kLocAddRange = 0x0118A001;
constexpr u32 kLocAddRecord = 0x0118A002;
constexpr u32 kLocAddMemory = 0x0118A003;
constexpr u32 kLocRemoveRange = 0x0118A004;
constexpr u32 kLocRemoveRecord = 0x0118A005;
constexpr u32 kLocRemoveEmpty = 0x0118A006;
constexpr u32 kLocRemoveMissing = 0x0118A007;
constexpr u32 kLocUnhandled = 0x0118A008;

// Keeps the compiler from moving memory accesses across it. It emits no instruction; x86 itself
// keeps ordinary stores in order.
void compilerBarrier() { asm volatile("" ::: "memory"); }

// Stands in the embedded first record while it is rewritten, so a reader
// never calls a half-written record.
HandlerResult placeholderRoutine(InterruptFrame*, u32) { return kHandlerNotHandled; }

constexpr intHandlerRecord kEmptyRecord = {nullptr, 0, -1, kIntFilterAny, kIntFilterAny, nullptr};

// The first record of each chain is embedded, so a vector's first handler needs no malloc and the
// chain head never moves. A null routine in it marks the chain as empty. The constexpr constructor
// lets the table be filled before any run-time initialisation, so records and lock words are valid
// from the start.
struct ChainTable {
    intHandlerRecord first[kIntVectorCount];
    u32 lock[kIntVectorCount];  // lock words, taken through volatile pointers
    constexpr ChainTable() : first(), lock() {
        for (u32 v = 0; v < kIntVectorCount; ++v) {
            first[v] = kEmptyRecord;
            lock[v] = kLockFree;
        }
    }
};
ChainTable chains;

// Operations of a record without a source: calling them is a fault of the
// caller, and the CPU stops.
u32 defaultMaskOp(u8, u8, void*, u32) { sysStopCpu(); }
u32 defaultRouteOp(u8, u8, u32, void*, u32) { sysStopCpu(); }
u32 defaultQueryOp(u8, u8, void*, u32) { return 0; }

// What a source without that operation does: nothing.
u32 noMaskOp(u8, u8, void*, u32) { return 0; }
u32 noRouteOp(u8, u8, u32, void*, u32) { return 0; }

// The order is disable, query, enable, retarget. With these defaults all but query stop the CPU,
// whereas a source installed with a null member gets an operation that just returns 0.
constexpr IrqOperations kDefaultOperations = {defaultMaskOp, defaultQueryOp, defaultRouteOp, defaultRouteOp};
constexpr irqVectorRecord kFreeVectorRecord = {nullptr,        0,
                                               defaultMaskOp,  defaultQueryOp,
                                               defaultRouteOp, defaultRouteOp,
                                               IrqSource::None};

// Registered has to stay the last enumerator, as it sizes sourceOps, which is indexed by source.
constexpr u32 kSourceCount = static_cast<u32>(IrqSource::Registered) + 1;

struct VectorTable {
    irqVectorRecord record[kIntVectorCount];
    IrqOperations sourceOps[kSourceCount];
    constexpr VectorTable() : record(), sourceOps() {
        for (u32 v = 0; v < kIntVectorCount; ++v) record[v] = kFreeVectorRecord;
        for (u32 s = 0; s < kSourceCount; ++s) sourceOps[s] = kDefaultOperations;
    }
};
VectorTable vectors;

IrqMsiEntry msiTable[kIntMsiLast - kIntMsiFirst + 1];
u8 ioApicMode;
u8 timerVector = kIntDefaultTimerVector;
// One budget for all CPUs and vectors; only intResetState refills it.
u32 unhandledBudget = kIntUnhandledBudget;

u32 irqCount;

u32 savedIvt[kIntIvtEntries];

u16 holderOf(u32 cpu) { return static_cast<u16>(cpu); }

// Makes positions run from 0 without gaps again after a change, since intAddHandler compares a new
// record's position with them.
void renumber(intHandlerRecord* first) {
    s32 position = 0;
    for (intHandlerRecord* r = first; r != nullptr; r = r->next) r->position = position++;
}

// The argument is left out, so two registrations that differ only in it count as the same handler,
// and a removal takes the one nearer the front.
bool sameHandler(const intHandlerRecord* a, const intHandlerRecord* b) {
    return a->routine == b->routine && a->osFilter == b->osFilter && a->cpuFilter == b->cpuFilter;
}

// Rewrites the embedded record behind the placeholder routine.
void rewriteFirst(intHandlerRecord* first, const intHandlerRecord& from, intHandlerRecord* next) {
    // The real routine returns last, when its argument, filters and link are in place. The
    // position is left to renumber.
    first->routine = placeholderRoutine;
    compilerBarrier();
    first->argument = from.argument;
    first->osFilter = from.osFilter;
    first->cpuFilter = from.cpuFilter;
    first->next = next;
    compilerBarrier();
    first->routine = from.routine;
}

void unlockChain(u8 vector, u32 cpu) { lockRelease(&chains.lock[vector], holderOf(cpu)); }

bool inRange(u32 vector, u8 first, u8 last) { return vector >= first && vector <= last; }
bool isFree(u32 vector) { return vectors.record[vector].source == IrqSource::None; }

// Copies the operations the source has now; a later irqInstallOperations does not reach this
// record. The source is written last because isFree looks at it alone.
void takeVector(u32 vector, IrqSource source, void* object, u32 irq) {
    const IrqOperations& ops = vectors.sourceOps[static_cast<u32>(source)];
    irqVectorRecord& r = vectors.record[vector];
    r.object = object;
    r.irq = irq;
    r.disable = ops.disable;
    r.query = ops.query;
    r.enable = ops.enable;
    r.retarget = ops.retarget;
    r.source = source;
}

// Vector 0 is the CPU's divide error, so 0 can mean that none is free. The counter is wider than
// u8 so that the loop also ends when last is 255.
u8 firstFree(u8 first, u8 last) {
    for (u32 v = first; v <= last; ++v) {
        if (isFree(v)) return static_cast<u8>(v);
    }
    return 0;
}

// Controllers the 8259 mode depends on; the other controllers' dumps come
// with their drivers.
void intDumpControllers() {
    u8 saved = 0;
    intSaveAndDisableByte(&saved);
    picDump();
    intRestoreFlags(saved);
}

}  // namespace

// ---- handler chains ----

s32 intVectorLock(volatile u32* word, u16 holder, void (*wait)()) {
    // The parameters ask for a takeover when the wait budget runs out, so that a holder that
    // stopped inside a handler does not block the vector for good.
    const LockParams params = {kIntVectorLockBudget, kIntVectorLockMultiplier, wait, LockExhaustion::TakeOver};
    return lockAcquire(word, holder, params) == kLockTaken ? 0 : -1;
}

volatile u32* intVectorLockWord(u8 vector) { return &chains.lock[vector]; }

// Copies the record, so the caller's may be a local, as in intSetupVectors. In a chain that has a
// handler, position 0 goes first, a negative one last and a positive one second; renumber then
// overwrites the value. Duplicates are accepted.
u32 intAddHandler(u32 vector, const intHandlerRecord* record) {
    if (vector > kIntVectorHighest) return errSet(kErrHandlerChain, kLocAddRange, 1, vector, 0, kIntVectorHighest);
    if (record == nullptr || record->routine == nullptr)
        return errSet(kErrHandlerChain, kLocAddRecord, 2, vector,
                      static_cast<u32>(reinterpret_cast<uintptr_t>(record)));

    // Interrupts go off before the lock is taken. Otherwise this CPU could take the same vector
    // while it holds the lock, and intDispatchChain would wait for the very code it interrupted.
    u8 flag = 0;
    intSaveAndDisableByte(&flag);
    u32 cpu = cpuGetApicId();
    intVectorLock(&chains.lock[vector], holderOf(cpu), delay1Us);

    intHandlerRecord* first = &chains.first[vector];
    if (first->routine == nullptr) {
        first->position = 0;
        rewriteFirst(first, *record, nullptr);
    } else {
        auto* added = static_cast<intHandlerRecord*>(malloc(sizeof(intHandlerRecord)));
        if (added == nullptr) {
            errSet(kErrNotEnoughMemory, kLocAddMemory, sizeof(intHandlerRecord), vector,
                   static_cast<u32>(reinterpret_cast<uintptr_t>(record->routine)));
            // Given back before the stop, or the stopped CPU would keep the vector locked for the
            // others.
            unlockChain(static_cast<u8>(vector), cpu);
            sysStopCpu();
        }
        if (record->position == 0) {
            // The old first record moves into the new allocation, second.
            *added = *first;
            rewriteFirst(first, *record, added);
        } else {
            *added = *record;
            intHandlerRecord* at = first;
            while (at->next != nullptr && record->position < at->position) at = at->next;
            // The new record gets its link before the chain points to it, so a walk cannot run
            // into an unset next.
            added->next = at->next;
            compilerBarrier();
            at->next = added;
        }
    }
    renumber(first);

    unlockChain(static_cast<u8>(vector), cpu);
    intRestoreFlags(flag);
    return 0;
}

u32 intRemoveHandler(u32 vector, const intHandlerRecord* record) {
    if (vector > kIntVectorHighest) return errSet(kErrHandlerChain, kLocRemoveRange, 4, vector, 0, kIntVectorHighest);
    if (record == nullptr) return errSet(kErrHandlerChain, kLocRemoveRecord, 5, vector);

    u8 flag = 0;
    intSaveAndDisableByte(&flag);
    u32 cpu = cpuGetApicId();
    intVectorLock(&chains.lock[vector], holderOf(cpu), delay1Us);

    u32 result = 0;
    intHandlerRecord* first = &chains.first[vector];
    if (first->routine == nullptr) {
        result = errSet(kErrHandlerChain, kLocRemoveEmpty, 6, vector);
    } else if (sameHandler(first, record)) {
        intHandlerRecord* second = first->next;
        if (second != nullptr) {
            // The embedded record cannot be freed, so the second one moves into it: removing A
            // from A, B, C leaves B embedded and linked to C, and B's old allocation is freed.
            rewriteFirst(first, *second, second->next);
            free(second);
        } else {
            // The null routine comes first, so that the chain reads as empty before the other
            // fields change.
            first->routine = nullptr;
            compilerBarrier();
            *first = kEmptyRecord;
        }
    } else {
        intHandlerRecord* before = first;
        while (before->next != nullptr && !sameHandler(before->next, record)) before = before->next;
        intHandlerRecord* match = before->next;
        if (match == nullptr) {
            result = errSet(kErrHandlerChain, kLocRemoveMissing, 7, vector);
        } else {
            before->next = match->next;
            free(match);
        }
    }
    if (first->routine != nullptr) renumber(first);

    unlockChain(static_cast<u8>(vector), cpu);
    intRestoreFlags(flag);
    return result;
}

namespace {

// Exception handlers (the NMI among them) may stop the CPU or jump away for
// good; their chain is copied out so the lock is not kept by a dead walk.
constexpr u32 kUnlockedWalkMax = 16;

// Holds values and no pointer into the chain, so the walk does not care if intRemoveHandler frees
// a record after the unlock.
struct ChainCall {
    IntHandlerRoutine routine;
    u32 argument;
};

// The partition is looked up at most once per walk, when the first record with an OS filter passes
// its CPU filter; osLooked and os carry the answer to the later records.
bool runsHere(const intHandlerRecord* r, u32 cpu, bool* osLooked, u32* os) {
    if (r->cpuFilter != kIntFilterAny && static_cast<u32>(r->cpuFilter) != cpu) return false;
    if (r->osFilter == kIntFilterAny) return true;
    if (!*osLooked) {
        *os = partitionIdOfCpu(cpu);
        *osLooked = true;
    }
    return static_cast<u32>(r->osFilter) == *os;
}

// Copies the records that run on this CPU; false when they do not fit.
bool copyCalls(const intHandlerRecord* first, u32 cpu, ChainCall* out, u32* count) {
    bool osLooked = false;
    u32 os = 0;
    u32 n = 0;
    for (const intHandlerRecord* r = first; r != nullptr; r = r->next) {
        if (!runsHere(r, cpu, &osLooked, &os)) continue;
        // Tested only when another record is due, so sixteen calls fit and the seventeenth fails.
        // The caller's count is then left as it was.
        if (n == kUnlockedWalkMax) return false;
        out[n++] = ChainCall{r->routine, r->argument};
    }
    *count = n;
    return true;
}

// Follows the same rules as the locked walk in intDispatchChain. Only the last routine that asked
// for it is called again, and the result of that second call is dropped: if A returns
// kHandlerCallAgain and B kHandlerHandled, the calls are A, B, A and the result is
// kHandlerHandled.
HandlerResult walkCopied(const ChainCall* calls, u32 count, InterruptFrame* frame) {
    HandlerResult result = kHandlerHandled;
    const ChainCall* again = nullptr;
    for (u32 i = 0; i < count; ++i) {
        result = calls[i].routine(frame, calls[i].argument);
        if (result == kHandlerCallAgain) {
            again = &calls[i];
        } else if (result == kHandlerHandled || result == kHandlerHandledAcked) {
            break;
        }
    }
    if (again != nullptr) again->routine(frame, again->argument);
    return result;
}

}  // namespace

// The entry routines use the result to decide on the end of interrupt: kHandlerHandledAcked means
// that it needs no further one. When the filters leave no record to run, the result is
// kHandlerHandled and intUnhandled is not called.
HandlerResult intDispatchChain(u8 vector, u32 cpu, InterruptFrame* frame) {
    intVectorLock(&chains.lock[vector], holderOf(cpu), delay10Ns);

    intHandlerRecord* first = &chains.first[vector];
    if (first->routine == nullptr) {
        // Nothing in the chain touched; the lock is not needed to report.
        unlockChain(vector, cpu);
        intUnhandled(vector, cpu, frame);
        return kHandlerHandled;
    }

    if (vector <= kIntExceptionLast) {
        ChainCall copied[kUnlockedWalkMax];
        u32 count = 0;
        if (copyCalls(first, cpu, copied, &count)) {
            unlockChain(vector, cpu);
            return walkCopied(copied, count, frame);
        }
        // More than fit: the locked walk below keeps them all in order.
    }

    HandlerResult result = kHandlerHandled;
    intHandlerRecord* again = nullptr;
    bool osLooked = false;
    u32 os = 0;
    for (intHandlerRecord* r = first; r != nullptr; r = r->next) {
        if (!runsHere(r, cpu, &osLooked, &os)) continue;
        IntHandlerRoutine routine = r->routine;
        result = routine(frame, r->argument);
        if (result == kHandlerCallAgain) {
            again = r;
        } else if (result == kHandlerHandled || result == kHandlerHandledAcked) {
            break;
        }
    }
    // Still under the lock, since intRemoveHandler could otherwise free the record that is called
    // again.
    if (again != nullptr) again->routine(frame, again->argument);

    unlockChain(vector, cpu);
    return result;
}

// Never null: for an empty chain it is the embedded record with a null routine. No lock is taken.
const intHandlerRecord* intGetChain(u8 vector) { return &chains.first[vector]; }

u32 intChainLength(u8 vector) {
    const intHandlerRecord* first = &chains.first[vector];
    if (first->routine == nullptr) return 0;
    u32 n = 0;
    for (const intHandlerRecord* r = first; r != nullptr; r = r->next) ++n;
    return n;
}

void intUnhandled(u8 vector, u32 cpu, InterruptFrame* frame) {
    if (frame == nullptr) {
        errSet(kErrUnexpectedInterrupt, kLocUnhandled, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
        intDumpControllers();
        sysStopCpu();
    }
    // CPU and vector share one word: CPU 2 with vector 0x30 is reported as 0x00020030.
    errSet(kErrUnexpectedInterrupt, kLocUnhandled, cpu << 16 | vector, frame->errorCode, frame->eip, frame->eflags);

    if (apicAnyInService()) {
        apicEoi();
        return;
    }
    // A vector that was never handed out has no source to silence.
    if (!isFree(vector)) irqControllerCall2(vector, static_cast<u8>(cpu));
    // Reached only when no APIC interrupt was in service. With n left, n more such interrupts
    // return and the next one stops the CPU.
    if (unhandledBudget > 0) {
        --unhandledBudget;
        return;
    }
    intDumpControllers();
    sysStopCpu();
}

u32 intUnhandledBudgetLeft() { return unhandledBudget; }

// ---- interrupt flag ----

void intSaveAndDisableByte(u8* saved) {
    *saved = (hwGetFlags() & kFlagsIf) != 0 ? 1 : 0;
    // Comes after the flag was read, or the saved byte would always be 0. Pairs can nest: the
    // inner one saves 0, so interrupts stay off until the outer restore.
    hwCli();
}

void intSaveAndEnable(u8* saved) {
    *saved = (hwGetFlags() & kFlagsIf) != 0 ? 1 : 0;
    hwSti();
}

void intSaveFlag(u8* saved) { *saved = (hwGetFlags() & kFlagsIf) != 0 ? 1 : 0; }

void intRestoreFlags(u8 saved) {
    if (saved == 0) {
        hwCli();
    } else {
        hwSti();
    }
}

bool intIsIoApicMode() { return ioApicMode != 0; }
void intSetIoApicMode(bool on) { ioApicMode = on ? 1 : 0; }

// ---- vector records ----

void irqInstallOperations(IrqSource source, const IrqOperations& operations) {
    if (source == IrqSource::None) return;
    IrqOperations& ops = vectors.sourceOps[static_cast<u32>(source)];
    ops.disable = operations.disable != nullptr ? operations.disable : noMaskOp;
    ops.query = operations.query != nullptr ? operations.query : defaultQueryOp;
    ops.enable = operations.enable != nullptr ? operations.enable : noRouteOp;
    ops.retarget = operations.retarget != nullptr ? operations.retarget : noRouteOp;
}

const irqVectorRecord* irqGetVectorRecord(u8 vector) { return &vectors.record[vector]; }

irqVectorRecord* irqRegisterController(u8 vector, void* object, u32 irq, IrqMaskOp disable, IrqRouteOp enable,
                                       IrqMaskOp query, IrqRouteOp retarget) {
    irqSetVectorOperations(vector, IrqSource::Registered, irq, {disable, query, enable, retarget});
    // Set afterwards, because irqSetVectorOperations clears the object.
    vectors.record[vector].object = object;
    return &vectors.record[vector];
}

void irqSetVectorOperations(u8 vector, IrqSource source, u32 irq, const IrqOperations& operations) {
    irqVectorRecord& r = vectors.record[vector];
    if (source == IrqSource::None) {
        r = kFreeVectorRecord;
        return;
    }
    r.object = nullptr;
    r.irq = irq;
    r.disable = operations.disable != nullptr ? operations.disable : noMaskOp;
    r.query = operations.query != nullptr ? operations.query : defaultQueryOp;
    r.enable = operations.enable != nullptr ? operations.enable : noRouteOp;
    r.retarget = operations.retarget != nullptr ? operations.retarget : noRouteOp;
    r.source = source;
}

u8 irqAllocIoApicVector(u32 irq) {
    // One vector per IRQ: a second pin programmed with the same IRQ would
    // leave the first vector's handlers deaf.
    for (u32 v = kIntIoApicFirst; v <= kIntIoApicLast; ++v) {
        const irqVectorRecord& r = vectors.record[v];
        if (r.source == IrqSource::IoApic && r.irq == irq) return 0;
    }
    // A result of 0 covers both failures: the IRQ already has a vector, or the range is used up.
    u8 v = firstFree(kIntIoApicFirst, kIntIoApicLast);
    if (v != 0) takeVector(v, IrqSource::IoApic, nullptr, irq);
    return v;
}

// The second pool serves only when the first is full. The MSI-X index lands in the record's irq
// field, which is why lookups by IRQ check the source too.
u8 irqAllocVector(void* device, u32 msixIndex) {
    u8 v = firstFree(kIntMsiFirst, kIntMsiLast);
    if (v == 0) v = firstFree(kIntMsixSecondFirst, kIntMsixSecondLast);
    if (v != 0) takeVector(v, IrqSource::Msix, device, msixIndex);
    return v;
}

u8 irqAllocLowVector(void* device) {
    u8 v = firstFree(kIntMsiFirst, kIntMsiLast);
    if (v != 0) takeVector(v, IrqSource::Msi, device, 0);
    return v;
}

// Vectors outside the two pools are ignored. The handler chain is not touched, so handlers have to
// be removed separately.
void irqFreeVector(u8 vector) {
    if (!inRange(vector, kIntMsiFirst, kIntMsiLast) && !inRange(vector, kIntMsixSecondFirst, kIntMsixSecondLast))
        return;
    // The default operations, not empty pointers: a stray call stops the
    // CPU instead of jumping to address 0.
    vectors.record[vector] = kFreeVectorRecord;
}

u32 irqCountFreeVectors() {
    u32 n = 0;
    for (u32 v = kIntMsiFirst; v <= kIntMsiLast; ++v) n += isFree(v) ? 1 : 0;
    for (u32 v = kIntMsixSecondFirst; v <= kIntMsixSecondLast; ++v) n += isFree(v) ? 1 : 0;
    return n;
}

s32 irqFindVectorOfIrq(u32 irq) {
    // irqCount starts at 0, so nothing is found until irqSetCount has run.
    if (irq >= irqCount) return -1;
    for (u32 v = kIntIoApicFirst; v <= kIntIoApicLast; ++v) {
        const irqVectorRecord& r = vectors.record[v];
        if (r.source == IrqSource::IoApic && r.irq == irq) return static_cast<s32>(v);
    }
    return -1;
}

// The four calls reach enable, disable, query and retarget, in this order. On a free vector query
// gives 0 and the other three stop the CPU.
u32 irqControllerCall(u8 vector, u8 cpu, u32 destination) {
    const irqVectorRecord& r = vectors.record[vector];
    return r.enable(vector, cpu, destination, r.object, r.irq);
}

u32 irqControllerCall2(u8 vector, u8 cpu) {
    const irqVectorRecord& r = vectors.record[vector];
    return r.disable(vector, cpu, r.object, r.irq);
}

u32 irqControllerCall3(u8 vector, u8 cpu) {
    const irqVectorRecord& r = vectors.record[vector];
    return r.query(vector, cpu, r.object, r.irq);
}

u32 irqControllerCall4(u8 vector, u8 cpu, u32 destination) {
    const irqVectorRecord& r = vectors.record[vector];
    return r.retarget(vector, cpu, destination, r.object, r.irq);
}

s32 irqLegacyToVector(u32 irq) {
    if (irq >= kPicIrqCount || irq == kPicCascadeIrq) return -1;
    return static_cast<s32>(irq + kIntPicFirst);
}

s32 irqOfVector(u32 vector) {
    if (vector > kIntVectorHighest) return -1;
    if (ioApicMode != 0) {
        // Only a record that serves a pin names a GSI; a free one or an
        // MSI-X entry of the second pool has no IRQ here.
        const irqVectorRecord& r = vectors.record[vector];
        // The number comes from the record, not from the vector's offset, as vectors are handed
        // out in order of request: if IRQ 20 is the first to ask, it gets kIntIoApicFirst, and
        // that vector answers 20, not 0.
        if (vector >= kIntIoApicFirst && vector - kIntIoApicFirst < irqCount && r.source == IrqSource::IoApic)
            return static_cast<s32>(r.irq);
        if (inRange(vector, kIntLapicFirst, kIntLapicLast)) return static_cast<s32>(vector - kIntLapicFirst);
    }
    if (inRange(vector, kIntMsiFirst, kIntMsiLast)) return msiTable[vector - kIntMsiFirst].irq;
    if (inRange(vector, kIntPicFirst, kIntPicLast) && vector != kIntPicCascadeVector)
        return static_cast<s32>(vector - kIntPicFirst);
    return -1;
}

IrqMsiEntry* irqMsiEntry(u8 vector) {
    if (!inRange(vector, kIntMsiFirst, kIntMsiLast)) return nullptr;
    return &msiTable[vector - kIntMsiFirst];
}

u8 irqGetTimerVector() { return timerVector; }

void irqSetTimerVector(u8 vector) {
    // In 8259 mode the request is dropped: neither timerVector nor the APIC changes.
    if (ioApicMode == 0) return;
    timerVector = vector;
    apicSetTimerVector(vector);
}

// ---- IRQ count ----

u32 irqGetCount() { return irqCount; }
void irqSetCount(u32 count) { irqCount = count; }

// ---- saved real-mode vector table ----

void intSaveIvt() { hwPhysRead(0, savedIvt, sizeof(savedIvt)); }
const u32* intGetSavedIvt() { return savedIvt; }
// Gives 0 for an n past the table, and for every entry until intSaveIvt has run.
u32 intGetSavedIvtEntry(u32 n) { return n < kIntIvtEntries ? savedIvt[n] : 0; }

// ---- reset ----

void intResetState() {
    for (u32 v = 0; v < kIntVectorCount; ++v) {
        // Only the records behind the embedded one came from malloc. No lock is taken, so no chain
        // may be in use meanwhile.
        intHandlerRecord* r = chains.first[v].next;
        while (r != nullptr) {
            intHandlerRecord* next = r->next;
            free(r);
            r = next;
        }
        chains.first[v] = kEmptyRecord;
        chains.lock[v] = kLockFree;
        vectors.record[v] = kFreeVectorRecord;
    }
    for (IrqOperations& ops : vectors.sourceOps) ops = kDefaultOperations;
    for (IrqMsiEntry& e : msiTable) e = IrqMsiEntry{0, 0};
    ioApicMode = 0;
    timerVector = kIntDefaultTimerVector;
    unhandledBudget = kIntUnhandledBudget;
    irqOwnersReset();
    irqCount = 0;
}
