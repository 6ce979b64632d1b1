// The trace file: the trace buffer written to a FAT partition.
#include "storage/trace_file.h"

#include "kernel/cmdline.h"
#include "kernel/log.h"

namespace {

// No FAT writer is part of this build: with a trace file named on the command
// line the attempt is reported as failed, never as saved.
constexpr int kTraceFileUnsupported = -1;

bool written;

}  // namespace

u32 traceWriteToDisk(u32) {
    const char* name = bootGetOptions()->traceFile;
    if (name == nullptr || written) return 0;
    written = true;
    logPrint(5, "Writing trace to file '%s'. Do not turn off system.\n", name);
    logPrint(3, "Failed to write trace file. (%d)\n", kTraceFileUnsupported);
    return 1;
}

void traceSaveAtShutdown() { traceWriteToDisk(1); }
