// The neutral exit record's reason names and the exit counts' line.
#include "vmm/vm_exit.h"

#include "kernel/klib/klib.h"

namespace {

// Indexed by the numeric value of VmExitReason, so the order must follow the enum; a shorter list
// would still compile and leave null names at the end.
const char* const kReasonNames[kVmExitReasons] = {"other", "io",     "cpuid", "msr",       "cr",    "xsetbv",
                                                  "hlt",   "window", "intr",  "exception", "fault", "task"};

}  // namespace

const char* vmExitReasonName(VmExitReason reason) {
    const u32 index = static_cast<u32>(reason);
    return index < kVmExitReasons ? kReasonNames[index] : "?";
}

u32 vmExitCountsFormat(const VmExitCounts& counts, char* out, u32 size) {
    if (size == 0) return 0;
    int at = snprintf(out, size, "exits");
    // The named reasons first, "other" last.
    for (u32 i = 1; i <= kVmExitReasons && at >= 0 && static_cast<u32>(at) < size; ++i) {
        // With 12 reasons, i = 12 wraps to index 0, which puts "other" last.
        const u32 r = i % kVmExitReasons;
        at += snprintf(out + at, size - static_cast<u32>(at), " %s=%u", kReasonNames[r], counts.count[r]);
    }
    if (at < 0) return 0;
    // A truncated snprintf counts what it wanted to write: with size 8, " io=0" takes at from 5 to
    // 10, and 7 is returned.
    return static_cast<u32>(at) < size ? static_cast<u32>(at) : size - 1;
}
