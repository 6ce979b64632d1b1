// The fatal stop every CPU takes when the hypervisor cannot go on.
#include "kernel/stop.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"

namespace {

constexpr u32 kLocStop = 0x0101A001;

constexpr u32 kStopFrameLevels = 5;
constexpr u32 kMaxFrameDistance = 0x10000;  // one CPU stack

StopHooks hooks;

// How far each CPU got on its way down, by local APIC id.
enum StopStage : u8 { kStageRunning = 0, kStageStopping, kStageReported };
constexpr u32 kCpuSlots = 256;
u8 stage[kCpuSlots];
u8 leaveTried[kCpuSlots];

u32 currentSlot() { return cpuGetApicId() % kCpuSlots; }

[[noreturn]] void haltHere() {
    for (;;) {
        hwCli();
        hwHalt();
    }
}

void callHook(void (*hook)()) {
    if (hook != nullptr) hook();
}

// Return addresses of the stop's callers, nearest last: walks the saved
// frame pointers outward, and only while they move up within one stack.
void collectCallers(u32* words, const u32* frame) {
    for (u32 i = 0; i < kStopFrameLevels; ++i) words[i] = 0;
    for (u32 level = 0; level < kStopFrameLevels && frame != nullptr; ++level) {
        if ((reinterpret_cast<uintptr_t>(frame) & 3) != 0) break;
        words[kStopFrameLevels - 1 - level] = frame[1];
        const u32* outer = reinterpret_cast<const u32*>(static_cast<uintptr_t>(frame[0]));
        if (outer <= frame ||
            reinterpret_cast<uintptr_t>(outer) - reinterpret_cast<uintptr_t>(frame) > kMaxFrameDistance)
            break;
        frame = outer;
    }
}

}  // namespace

void sysSetStopHooks(const StopHooks* table) { hooks = table != nullptr ? *table : StopHooks{}; }

bool sysStopLeaveOnce() {
    u8& tried = leaveTried[currentSlot()];
    if (tried != 0) return false;
    tried = 1;
    return true;
}

void sysStopForgetCpu() {
    const u32 slot = currentSlot();
    stage[slot] = kStageRunning;
    leaveTried[slot] = 0;
}

void sysStopCpu() {
    u8& at = stage[currentSlot()];
    if (at == kStageReported) haltHere();
    const bool first = at == kStageRunning;
    at = kStageStopping;
    if (first) callHook(hooks.serveOthers);
    hwCli();
    if (sysStopLeaveOnce()) callHook(hooks.leaveVirtualization);

    u32 callers[kStopFrameLevels];
    collectCallers(callers, static_cast<const u32*>(__builtin_frame_address(0)));
    errSet(kErrHypervisorBootFailed, kLocStop, callers[0], callers[1], callers[2], callers[3], callers[4]);
    at = kStageReported;
    errDumpHistory();
    callHook(hooks.saveTrace);
    callHook(hooks.redrawScreen);
    callHook(hooks.resetOnEarlyError);
    cpuHaltForever();
}
