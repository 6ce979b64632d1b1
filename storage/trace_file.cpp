// The trace file: the trace buffer written to a FAT partition.
#include "storage/trace_file.h"

#include "kernel/cmdline.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/trace.h"
#include "storage/drive_config.h"
#include "storage/fat_fs.h"
#include "storage/fat_volume.h"

namespace {

constexpr u32 kNameBytes = 256;

PartitionAssignment* gPartition;
char gName[kNameBytes];
bool gKnown;
bool gWritten;
FatVolume gVolume;
FatFile gFile;

// "n:" and "n:name" of a volume.
void volumePath(char* out, u32 bytes, u32 volume, const char* name) {
    if (name == nullptr) snprintf(out, bytes, "%u:", volume);
    else snprintf(out, bytes, "%u:%s", volume, name);
}

// Attach, mount, open for writing, position 0 and truncate; the file stays
// open in gFile. A failure detaches the volume.
u32 openTruncated(PartitionAssignment* partition, const char* name) {
    u32 volume = fatAttachVolume(partition);
    if (volume >= kFatVolumes) return kTraceStepMount + kFatNotEnabled;
    char path[kNameBytes + 4];
    volumePath(path, sizeof path, volume, nullptr);
    u32 r = fatRegisterVolume(&gVolume, path, 1);
    if (r != kFatOk) {
        fatDetachVolume(partition);
        return kTraceStepMount + r;
    }
    volumePath(path, sizeof path, volume, name);
    r = fatOpen(&gFile, path, kFatWrite);
    if (r != kFatOk) {
        fatDetachVolume(partition);
        return kTraceStepOpen + r;
    }
    r = fatSeek(&gFile, 0);
    u32 step = kTraceStepSeek;
    if (r == kFatOk) {
        r = fatTruncate(&gFile);
        step = kTraceStepTruncate;
    }
    if (r != kFatOk) {
        fatClose(&gFile);
        fatDetachVolume(partition);
        return step + r;
    }
    return 0;
}

u32 writeAll(const char* from, u32 length, u32 step) {
    if (length == 0) return 0;
    u32 written = 0;
    u32 r = fatWrite(&gFile, from, length, &written);
    if (r == kFatOk && written != length) r = kFatDenied;  // the volume is full
    return r == kFatOk ? 0 : step + r;
}

u32 writeFile(PartitionAssignment* partition, const char* name) {
    u32 r = openTruncated(partition, name);
    if (r != 0) return r;
    const char* start = nullptr;
    const char* end = nullptr;
    u32 size = 0;
    traceGetBuffer(&start, &end, &size);
    if (start != nullptr && end != nullptr && size != 0 && end >= start && end < start + size) {
        // A wrapped buffer holds its older lines behind the write position:
        // they go first, up to where the text ends.
        const char* older = end + 1;
        if (*older != 0) {
            u32 length = static_cast<u32>(strnlen(older, static_cast<size_t>(start + size - older)));
            r = writeAll(older, length, kTraceStepFirstWrite);
        }
        if (r == 0) r = writeAll(start, static_cast<u32>(end - start), kTraceStepSecondWrite);
        if (r != 0) {
            fatClose(&gFile);
            return r;
        }
    }
    r = fatClose(&gFile);
    return r == kFatOk ? 0 : kTraceStepSecondWrite + r;
}

}  // namespace

u32 traceCheckFile(PartitionAssignment* partition, const char* name) {
    u32 r = openTruncated(partition, name);
    if (r != 0) return r;
    // The truncation stays in the volume's window until the trace is written.
    gPartition = partition;
    strncpy(gName, name, sizeof gName - 1);
    gName[sizeof gName - 1] = 0;
    gKnown = true;
    partition->holdsTraceFile = 1;
    return 0;
}

void traceFindOnDrive(DriveRecord* drive) {
    const char* name = bootGetOptions()->traceFile;
    if (gKnown || name == nullptr || drive == nullptr) return;
    for (PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next) {
        if (p->firstLba == 0 && p->lastLba == 0) continue;  // not in the partition table
        if (!fatIsFatPartitionType(p->type, p->scheme == kPartSchemeGpt)) continue;
        if (traceCheckFile(p, name) == 0) return;
    }
}

bool traceWriteToDisk(u32 verbose) {
    if (gWritten) return true;
    gWritten = true;
    const char* name = bootGetOptions()->traceFile;
    if (name == nullptr) return false;
    if (verbose != 0) logPrint(5, "Writing trace to file '%s'. Do not turn off system.\n", name);
    u32 code = gKnown ? writeFile(gPartition, gName) : kTraceNoPartition;
    if (code == 0) {
        if (verbose != 0) logPrint(5, "Trace has been saved to disk.\n");
        else logPrintNoScreen("Trace has been saved to disk.\n");
        return true;
    }
    if (verbose != 0) logPrint(0, "Failed to write trace file. (%d)\n", static_cast<int>(code));
    return false;
}

void traceSaveAtShutdown() {
    // The lines logged from here on must not change the buffer being saved.
    u32 flags = 0;
    logGetFlags(&flags);
    u8 next = static_cast<u8>(flags & ~kLogSinkTrace);
    logSetFlags(&next);
    const char* name = bootGetOptions()->traceFile;
    if (name == nullptr) return;
    if (gKnown && traceWriteToDisk(1)) return;
    // The stand-alone polled path of the fault case is not part of this
    // build: without a partition found at start-up no disk takes the trace.
    if (gKnown) return;
    logPrint(5, "Writing trace to file '%s'. Do not turn off system.\n", name);
    logPrint(0, "Trace file not found.\n");
}

void traceResetForTest() {
    if (gPartition != nullptr) fatDetachVolume(gPartition);
    gPartition = nullptr;
    gName[0] = 0;
    gKnown = false;
    gWritten = false;
}
