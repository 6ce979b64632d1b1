// The run loop: batches of instructions between events.
#include "emu/emu_engine.h"

#include "emu/emu_step.h"
#include "emu/guest_access.h"
#include "kernel/error.h"
#include "kernel/hw.h"

namespace {

constexpr u32 kLocUnsupported = 0x0A652001;
constexpr u32 kLocLongMode = 0x0A652002;
constexpr u32 kLocTimerStorm = 0x0A652003;
constexpr u32 kLocUnresolved = 0x0A652004;
constexpr u32 kLocNoListener = 0x0A652005;

constexpr u64 kCr0Pg = 1ull << 31;
// The clock is read once per this many instructions of a run.
constexpr u32 kClockStride = 1024;

void changeMode(EmuCpu* cpu, u32 from, u32 to) {
    EmuModeChange change{from, to};
    emuCallHandlers(&cpu->modeChangeHandlers, cpu, &change);
    emuSetCpuMode(cpu, to);
}

// Modes 3 and 4 belong to the virtual CPU: emulating there is a fault of
// ours or of the guest's, and only that OS stops.
void longModeStop(EmuCpu* cpu, u32 mode) { emuStopGuest(cpu, kErrEmuUnsupported, kLocLongMode, mode); }

void reloadCs(EmuCpu* cpu) {
    cpu->cs.loaded = 0;
    emuExecHooks().loadCs(cpu);
}

// Acts on one event; false when the run must end.
bool takeEvent(EmuCpu* cpu, u32 code, u32* last) {
    // Anything but a jump may have reached beyond the emulator: fetch
    // afresh.
    if (code != kEmuEvJump && code != kEmuEvCsLoaded) emuCodePageDrop(cpu);
    switch (code) {
    case kEmuEvJump:
    case kEmuEvCsLoaded: *last = 0; return true;
    case kEmuEvDeliverPending: emuExecHooks().deliverPending(cpu); return true;
    case kEmuEvPeChanged:
        if ((cpu->cr0 & kEmuCr0Pe) == 0) emuQueueEvent(cpu, kEmuEvLeave);
        return true;
    case kEmuEvPgChanged: {
        const u32 m = emuGetCpuMode(cpu);
        if (m == kEmuModePaged) changeMode(cpu, kEmuModePaged, kEmuModeProtected);
        else if (m == kEmuModeProtected) changeMode(cpu, kEmuModeProtected, kEmuModePaged);
        else if (m == kEmuModeLongVmx || m == kEmuModeLongSvm) longModeStop(cpu, m);
        return true;
    }
    case kEmuEvModeCheck: {
        const u32 m = emuGetCpuMode(cpu);
        if (m == kEmuModeReal && (cpu->cr0 & kEmuCr0Pe) != 0) {
            changeMode(cpu, m, (cpu->cr0 & kCr0Pg) != 0 ? kEmuModePaged : kEmuModeProtected);
            reloadCs(cpu);
        } else if ((m == kEmuModeProtected || m == kEmuModePaged) && (cpu->cr0 & kEmuCr0Pe) == 0) {
            changeMode(cpu, m, kEmuModeReal);
            reloadCs(cpu);
        } else if (m == kEmuModeLongVmx || m == kEmuModeLongSvm) {
            longModeStop(cpu, m);
        }
        return true;
    }
    case kEmuEvLeave: {
        EmuEventRing* ring = &cpu->eventRing;
        // Later 7s at the head are the same request.
        while (!emuEventRingEmpty(ring) && ring->slot[ring->read] == kEmuEvLeave) emuDequeueEvent(ring);
        if (emuEventRingEmpty(ring)) return false;
        emuQueueEvent(cpu, kEmuEvLeave);
        return true;
    }
    case kEmuEvUnsupported: {
        // The instruction's address and its first bytes, for the report.
        u32 words[3] = {0, 0, 0};
        const u64 at = emuFetchInsnStart(cpu);
        const EmuFetchCursor& f = cpu->fetch;
        u8* out = reinterpret_cast<u8*>(words);
        for (u64 i = 0; i < sizeof words; ++i)
            if (at + i >= f.bytesAt && at + i - f.bytesAt < f.fill) out[i] = f.bytes[at + i - f.bytesAt];
        emuStopGuest(cpu, kErrEmuUnsupported, kLocUnsupported, static_cast<u32>(at), words[0], words[1], words[2]);
        return true;
    }
    case kEmuEvTimerStorm:
        errSet(kErrEmuTimerStorm, kLocTimerStorm, static_cast<u32>(emuFetchInsnStart(cpu)));
        return false;
    default: return false;
    }
}

bool clockPassed(const EmuEngine* engine, u64 deadline) { return engine->timeLimitTicks != 0 && hwRdtsc() >= deadline; }

}  // namespace

u32 EmuEngine::run(u64 budget) { return emuRunLoop(this, budget); }

void EmuEngine::unresolvedAccess(u64 address, u32 size) {
    emuStopGuest(cpu(), kErrGuestAddress, kLocUnresolved, static_cast<u32>(address >> 32), static_cast<u32>(address),
                 size);
}

u32 emuRunLoop(EmuEngine* engine, u64 budget) {
    EmuCpu* cpu = engine->cpu();
    errClear();
    const u64 start = cpu->insnCount;
    cpu->repPrefix = 0;
    cpu->timerIntCount = 0;
    u64 target = start + budget;
    const u64 deadline = engine->timeLimitTicks != 0 ? hwRdtsc() + engine->timeLimitTicks : 0;
    emuEventRingReset(&cpu->eventRing);
    u32 last = 0;
    // Listening for the whole run. A run that cannot listen does not start:
    // an unresolved access would pass unnoticed, so the OS stops instead.
    EmuUnresolvedListeners* listeners = cpu->unresolvedListeners;
    if (listeners != nullptr && dlgRegister(listeners, engine, &EmuEngine::unresolvedAccess) == nullptr) {
        emuStopGuest(cpu, kErrNotEnoughMemory, kLocNoListener);
        emuEventRingReset(&cpu->eventRing);
        return kEmuEvStop;
    }

    const u8 outerArmed = cpu->codePage.armed;
    emuCodePageArm(cpu, 1);
    // Counted across batches: a loop whose every batch is short still
    // meets the clock.
    u32 sinceClock = 0;
    while (cpu->insnCount != target) {
        const EmuExecHooks& hooks = emuExecHooks();
        void (*execute)(EmuCpu*) = nullptr;
        u32 (*batch)(EmuCpu*, u32) = nullptr;
        if (cpu->cs.defaultBig != 0) {
            cpu->addrSize32 = 1;
            cpu->opSize32 = 1;
            execute = hooks.execute32;
            batch = hooks.executeBatch32;
        } else {
            cpu->rip() &= 0xFFFF;
            cpu->addrSize32 = 0;
            cpu->opSize32 = 0;
            execute = hooks.execute16;
            batch = hooks.executeBatch16;
        }
        const EmuSegCache* code = cpu->segOverride != nullptr ? cpu->segOverride : &cpu->cs;
        emuFetchCodeBytes(cpu, code, static_cast<u32>(cpu->rip()));

        // Stretches that end at the clock's stride, the budget or an event.
        while (cpu->insnCount != target && emuEventRingEmpty(&cpu->eventRing)) {
            const u64 remaining = target - cpu->insnCount;
            u32 count = kClockStride - sinceClock;
            if (remaining < count) count = static_cast<u32>(remaining);
            const u32 done = batch != nullptr ? batch(cpu, count) : emuStepBatch(cpu, count, execute);
            sinceClock += done;
            if (sinceClock == kClockStride) {
                sinceClock = 0;
                if (clockPassed(engine, deadline)) emuQueueEvent(cpu, kEmuEvTimeLimit);
            }
        }
        if (emuEventRingEmpty(&cpu->eventRing) && cpu->insnCount != target && clockPassed(engine, deadline))
            emuQueueEvent(cpu, kEmuEvTimeLimit);
        // Jumps that stayed in the code page stand for their event 1.
        if (cpu->jumpedInPage != 0) {
            cpu->jumpedInPage = 0;
            last = 0;
        }

        while (!emuEventRingEmpty(&cpu->eventRing)) {
            const u32 code32 = emuDequeueEvent(&cpu->eventRing);
            last = code32;
            if (!takeEvent(cpu, code32, &last)) target = cpu->insnCount;
        }
    }
    // Deferred to the end of a walk that is under way, so no call reaches
    // the engine once it has gone.
    if (listeners != nullptr) listeners->unsubscribe(engine);
    emuCodePageArm(cpu, outerArmed);
    return last;
}

void emuJump(EmuCpu* cpu, u64 ip) {
    cpu->rip() = ip;
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
}
