// The AMD-V permission maps that every SVM guest CPU shares: the MSR
// permission map (three 2 KB ranges, two bits per MSR, read intercept then
// write intercept).
#pragma once

#include "kernel/types.h"

// Sets the read and write intercept of one MSR in an 8 KB permission map;
// an MSR outside the three ranges of the map is left alone.
void svmMsrpmSet(u8* map, u32 msr, bool read, bool write);
