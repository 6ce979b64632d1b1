// The trace file: the trace buffer saved into an existing file in the root
// directory of a FAT partition of a configured drive (boot option
// tracefile=), found while the drives are configured and written once.
#pragma once

#include "kernel/types.h"

struct DriveRecord;
struct PartitionAssignment;

// Codes of "Failed to write trace file. (%d)": no partition, or the step
// plus the file system's code.
constexpr u32 kTraceNoPartition = 1;
constexpr u32 kTraceStepMount = 100;
constexpr u32 kTraceStepOpen = 200;
constexpr u32 kTraceStepSeek = 300;
constexpr u32 kTraceStepTruncate = 400;
constexpr u32 kTraceStepFirstWrite = 500;
constexpr u32 kTraceStepSecondWrite = 600;

// Looks for the file on the drive's FAT partitions once its partition table
// is read; the first partition in the system that holds it is kept.
void traceFindOnDrive(DriveRecord* drive);
// 0 when the file is on the partition (then it is kept, truncated), else
// the step and the file system's code.
u32 traceCheckFile(PartitionAssignment* partition, const char* name);
// Writes the file once: true when written now or before.
bool traceWriteToDisk(u32 verbose);
void traceSaveAtShutdown();
// Forgets the partition and the written-once flag (host tests).
void traceResetForTest();
