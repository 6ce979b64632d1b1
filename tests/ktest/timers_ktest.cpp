// Kernel test of the clocks and the timer service on a real (or emulated)
// processor: the TSC and local APIC timer frequencies measured against the
// PIT, the 1 kHz PIT tick through the 8259 and the entry routine of vector
// 32, then the timer service on the local APIC timer: one-shot timers run in
// deadline order whatever the order they were created in, a periodic timer
// repeats, and deleted timers stay silent.
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/pic.h"
#include "cpu/timer.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "memory/mem_init.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

namespace {

constexpr u32 kTickRateHz = 1000;
constexpr u32 kTickCount = 200;  // 200 ms at 1 kHz
// TCG runs the guest at an uneven pace: the tick only has to keep roughly
// to the TSC, not to the microsecond.
constexpr u32 kTickMinMs = kTickCount / 2;
constexpr u32 kTickMaxMs = kTickCount * 2;
constexpr u8 kPitIrq = 0;

constexpr u32 kOneShots = 3;
// Deadlines in milliseconds from the start, in the order of creation.
constexpr u32 kOneShotMs[kOneShots] = {30, 10, 20};
constexpr u32 kPeriodicMs = 5;
constexpr u32 kRunMs = 60;  // every one-shot due, the periodic one about 12 times
constexpr u32 kQuietMs = 30;

volatile u32 ticks;
volatile u32 tickVectorWrong;

HandlerResult countTick(InterruptFrame* frame, u32) {
    if (frame == nullptr || frame->vector != kIntPicFirst + kPitIrq) tickVectorWrong = tickVectorWrong + 1;
    ticks = ticks + 1;
    return kHandlerHandled;
}

// What the timer callbacks saw: the order the one-shots ran in, when, and
// how often the periodic one ran.
volatile u32 fired;
volatile u32 firedOrder[kOneShots + 1];
volatile u64 firedAt[kOneShots];
volatile u32 firedTwice;
volatile u32 periodicRuns;
u64 oneShotDeadline[kOneShots];

void oneShotCallback(timerRecord*, u32 index) {
    if (index >= kOneShots) return;
    if (firedAt[index] != 0) firedTwice = firedTwice + 1;
    firedAt[index] = hwRdtsc();
    if (fired <= kOneShots) firedOrder[fired] = index;
    fired = fired + 1;
}

void periodicCallback(timerRecord*, u32) { periodicRuns = periodicRuns + 1; }

u64 msToTsc(u32 ms) { return static_cast<u64>(cpuGetTscFrequency()) * ms; }

// Interrupts on for ms of TSC time.
void runFor(u32 ms) {
    const u64 end = hwRdtsc() + msToTsc(ms);
    hwSti();
    while (hwRdtsc() < end) hwPause();
}

void setUp() {
    startRunUpTo("Init memory", "Read configuration");
    ktestCheck(apicDetect() == 0, "apicDetect failed");
    ktestCheck(apicInit() == 0, "apicInit failed");
    ktestCheck(!intIsIoApicMode() && irqGetTimerVector() == kIntDefaultTimerVector, "not in 8259 mode");
}

// Ten PIT ticks at 20 Hz through IRQ 0 against the TSC and the local APIC
// timer (CPUID leaf 0x15 instead, where the processor reports its crystal).
void testFrequencies() {
    const u32 apicKhz = cpuGetTimerFrequency();
    const u32 tscKhz = cpuGetTscFrequency();
    logPrint(kKtestLogLevel, "KTEST frequencies: TSC %u kHz, local APIC timer %u kHz\n", tscKhz, apicKhz);
    if (apicKhz == 0) {
        ErrRecord e{};
        errCopyLast(&e);
        logPrint(kKtestLogLevel, "KTEST measurement error %u at 0x%08X (%u %u %u)\n", e.code, e.location, e.detail[0],
                 e.detail[1], e.detail[2]);
    }
    ktestCheck(apicKhz != 0 && apicKhz == apicGetTimerFrequency(), "local APIC timer frequency not measured");
    // Anything from 100 MHz to 20 GHz passes: a wrong PIT count or a lost
    // tick is off by far more.
    ktestCheck(tscKhz >= 100000 && tscKhz <= 20000000, "TSC frequency implausible");
    ktestCheck(apicKhz >= 1000 && apicKhz <= 20000000, "local APIC timer frequency implausible");
}

// The hypervisor's tick in 8259 mode: PIT channel 0 at 1 kHz, IRQ 0 on
// vector 32, the 8259 acknowledged by the entry routine.
void testPitTick() {
    hwCli();
    const intHandlerRecord record = {countTick, 0, 0, kIntFilterAny, kIntFilterAny, nullptr};
    ktestCheck(intAddHandler(kIntPicFirst + kPitIrq, &record) == 0, "tick handler not added");
    ktestCheck(intStartTick(kTickRateHz) == 0, "intStartTick failed");
    ktestCheck(pitCalibrate() == 0, "pitCalibrate failed");
    ticks = 0;
    picUnmaskIrq(kPitIrq);

    const u64 limit = msToTsc(kTickMaxMs * 5);
    hwSti();
    // The first tick starts the clock: the wait for it is no tick period.
    u64 start = hwRdtsc();
    while (ticks == 0 && hwRdtsc() - start < limit) hwPause();
    ktestCheck(ticks != 0, "no PIT tick arrived");
    const u32 first = ticks;
    start = hwRdtsc();
    while (ticks - first < kTickCount && hwRdtsc() - start < limit) hwPause();
    const u64 elapsed = hwRdtsc() - start;
    const u32 counted = ticks - first;
    hwCli();
    picMaskIrq(kPitIrq);

    const u32 ms = static_cast<u32>(elapsed / cpuGetTscFrequency());
    logPrint(kKtestLogLevel, "KTEST PIT tick: %u ticks in %u ms of TSC time (PIT reload %u)\n", counted, ms,
             pitGetCalibration());
    ktestCheck(counted >= kTickCount, "PIT ticks stopped");
    ktestCheck(tickVectorWrong == 0, "a tick came on another vector");
    ktestCheck(ms >= kTickMinMs && ms <= kTickMaxMs, "PIT tick rate does not match the TSC");
    ktestCheck(!picIsInService(kPitIrq), "IRQ 0 left in service");
    ktestCheck(intRemoveHandler(kIntPicFirst + kPitIrq, &record) == 0, "tick handler not removed");
    logPrint(kKtestLogLevel, "KTEST PIT tick ok\n");
}

// The timer service runs on the local APIC timer, whose vector is 48 once
// the 8259 no longer serves the tick (only there does the entry routine end
// the interrupt at the local APIC).
void switchToApicTimerVector() {
    hwCli();
    picMaskIrq(kPitIrq);
    intSetIoApicMode(true);
    irqSetTimerVector(kIntLapicTimerVector);
    ktestCheck(irqGetTimerVector() == kIntLapicTimerVector, "timer vector not 48");
}

void testTimers() {
    const u32 cpu = apicReadId();
    ktestCheck(timerInit(cpu) == 0, "timerInit failed");
    ktestCheck(timerGetCpu() == cpu, "timer CPU not recorded");
    logPrint(kKtestLogLevel, "KTEST timer service: %s mode, slack %u TSC ticks\n",
             timerGetMode() == kApicTimerTscDeadline ? "TSC-deadline" : "one-shot", static_cast<u32>(TimerSlack()));

    timerRecord* oneShot[kOneShots] = {};
    const u64 now = hwRdtsc();
    for (u32 i = 0; i < kOneShots; ++i) {
        oneShotDeadline[i] = now + msToTsc(kOneShotMs[i]);
        oneShot[i] = timerCreate(oneShotDeadline[i], 0, oneShotCallback, i);
        ktestCheck(oneShot[i] != nullptr, "one-shot timer not created");
    }
    timerRecord* periodic = timerCreate(now + msToTsc(kPeriodicMs), msToTsc(kPeriodicMs), periodicCallback, 0);
    ktestCheck(periodic != nullptr, "periodic timer not created");
    const u64 remaining = timerGetRemaining(oneShot[0]);
    ktestCheck(remaining > 0 && remaining <= msToTsc(kOneShotMs[0]), "remaining time of a pending timer wrong");

    runFor(kRunMs);
    hwCli();
    logPrint(kKtestLogLevel, "KTEST timers fired: %u one-shot (order %u %u %u), periodic %u times\n", fired,
             firedOrder[0], firedOrder[1], firedOrder[2], periodicRuns);
    ktestCheck(fired == kOneShots && firedTwice == 0, "one-shot timers did not run once each");
    // Creation order 30, 10, 20 ms: deadline order is the second, the third, the first.
    ktestCheck(firedOrder[0] == 1 && firedOrder[1] == 2 && firedOrder[2] == 0, "one-shot timers out of deadline order");
    for (u32 i = 0; i < kOneShots; ++i)
        ktestCheck(firedAt[i] + TimerSlack() >= oneShotDeadline[i], "a one-shot timer ran before its deadline");
    logPrint(kKtestLogLevel, "KTEST one-shot timers in deadline order ok\n");
    // 60 ms at 5 ms: about 12 runs; TCG may stall, so a third of that passes.
    ktestCheck(periodicRuns >= kRunMs / kPeriodicMs / 3, "periodic timer did not repeat");
    ktestCheck(periodicRuns <= kRunMs / kPeriodicMs + 1, "periodic timer ran too often");
    logPrint(kKtestLogLevel, "KTEST periodic timer ok\n");

    for (u32 i = 0; i < kOneShots; ++i) ktestCheck(timerDelete(oneShot[i]) == 0, "timerDelete failed");
    ktestCheck(timerDelete(periodic) == 0, "timerDelete failed");
    ktestCheck(timerGetList() == nullptr, "timers left in the list");
    const u32 runsBefore = periodicRuns;
    runFor(kQuietMs);
    hwCli();
    ktestCheck(periodicRuns == runsBefore, "a deleted timer ran");
    ktestCheck(!apicAnyInService(), "an interrupt left in service at the local APIC");
    timerShutdown();
    logPrint(kKtestLogLevel, "KTEST timers deleted ok\n");
}

}  // namespace

void bootContinue() {
    ktestStart();
    setUp();
    testFrequencies();
    testPitTick();
    switchToApicTimerVector();
    testTimers();
    ktestPass();
}
