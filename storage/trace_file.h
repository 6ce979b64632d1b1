// The trace file on a FAT partition.
#pragma once

#include "kernel/types.h"

u32 traceWriteToDisk(u32 atShutdown);
void traceSaveAtShutdown();
