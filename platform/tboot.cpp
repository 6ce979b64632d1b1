// TBOOT support. The shared page and the log are TBOOT's memory: every field
// read from them is checked against the arrays and the mapped window before
// it is used.
#include "platform/tboot.h"

#include "config/registry.h"
#include "formats/lz.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/paging.h"

namespace {

constexpr u32 kLocLogBuffers = 0x03115001;

constexpr TbootEnterRoutine kDefaultEnter = hwCallEntryNoArgs;

struct TbootState {
    u32 sharedPage;  // 0: not started by TBOOT
    bool uuidMatched;
    u32 logAddress;  // 0: none
};
TbootState state{};
TbootEnterRoutine enter = kDefaultEnter;

bool uuidAt(u32 window, const u8 (&uuid)[kTbootUuidSize]) {
    u8 found[kTbootUuidSize];
    hwPhysRead(window, found, kTbootUuidSize);
    return memcmp(found, uuid, kTbootUuidSize) == 0;
}

// Chunks of at most 511 bytes, each printed as a string: a NUL inside the
// text ends that chunk's line early.
void printText(const u8* text, u32 length) {
    char line[kTbootLineSize];
    u32 at = 0;
    while (at < length) {
        const u32 n = length - at < kTbootLineSize - 1 ? length - at : kTbootLineSize - 1;
        u32 k = 0;
        while (k < n && text[at + k] != 0) {
            line[k] = static_cast<char>(text[at + k]);
            ++k;
        }
        line[k] = 0;
        logPrintNoScreen("%s", line);
        at += n;
    }
}

// The text between the header's fields, each range inside the window; a
// block or tail that does not fit is left out.
void printLogBody(const TbootLogHeader& header, const u8* text, u8* output) {
    if (header.blockCount > kTbootLogBlocks) return;
    const u32 count = header.blockCount;
    for (u32 i = 0; i < count; ++i) {
        const u32 position = header.blockPosition[i];
        const u32 size = header.blockSize[i];
        if (size == 0 || position > kTbootLogTextSize || size > kTbootLogTextSize - position) continue;
        const s32 n = lzDecompress(text + position, output, size, kTbootLogWindow);
        if (n > 0) printText(output, static_cast<u32>(n));
    }
    // A full block table has no slot for the tail's start: it then begins
    // right after the last block.
    const u32 tail = count < kTbootLogBlocks
                         ? header.blockPosition[count]
                         : static_cast<u32>(header.blockPosition[count - 1]) + header.blockSize[count - 1];
    const u32 end = header.currentPosition;
    if (tail <= end && end <= kTbootLogTextSize) printText(text + tail, end - tail);
}

}  // namespace

bool tbootInitAt(u32 sharedPage) {
    state = TbootState{};
    state.sharedPage = sharedPage;
    if (sharedPage == 0) return false;
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(sharedPage, sizeof(TbootSharedPage), cpu);
    state.uuidMatched = window != 0 && uuidAt(window, kTbootSharedUuid);
    if (state.uuidMatched) {
        state.logAddress = hwPhysRead32(window + offsetof(TbootSharedPage, logAddress));
    } else {
        logPrint(3, "Invalid uuid in TBOOT shared area\n");
    }
    if (window != 0) memUnmap(window, sizeof(TbootSharedPage), cpu);
    return state.uuidMatched;
}

bool tbootInit() { return tbootInitAt(bootGetOptions()->tboot); }

bool tbootPresent() { return state.sharedPage != 0; }

void tbootShutdown(u32 type) {
    if (state.sharedPage == 0 || !state.uuidMatched) return;
    const u32 window = memMapPhys(state.sharedPage, sizeof(TbootSharedPage), cpuGetApicId());
    if (window == 0) return;
    const u32 entry = hwPhysRead32(window + offsetof(TbootSharedPage, shutdownEntry));
    // An entry at 0 is no entry: the caller's own reset or power-off follows.
    if (entry == 0) {
        memUnmap(window, sizeof(TbootSharedPage), cpuGetApicId());
        return;
    }
    hwPhysWrite32(window + offsetof(TbootSharedPage, shutdownType), type);
    enter(entry);
    memUnmap(window, sizeof(TbootSharedPage), cpuGetApicId());
}

u32 tbootSharedLogBase() { return state.logAddress; }
u32 tbootSharedSize() { return kTbootLogWindow; }

void tbootPrintLog() {
    if (state.logAddress == 0) {
        logPrintNoScreen("TBOOT LOG not found\n");
        return;
    }
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(state.logAddress, kTbootLogWindow, cpu);
    if (window == 0 || !uuidAt(window, kTbootLogUuid)) {
        logPrintNoScreen("unable to find TBOOT log\n");
        if (window != 0) memUnmap(window, kTbootLogWindow, cpu);
        return;
    }
    u32 enabled = 0;
    regReadDword(kTbootLogPath, kTbootLogKey, &enabled);
    u8* text = enabled != 0 ? static_cast<u8*>(malloc(kTbootLogTextSize)) : nullptr;
    u8* output = text != nullptr ? static_cast<u8*>(malloc(kTbootLogWindow)) : nullptr;
    if (enabled != 0 && output == nullptr) errSet(kErrNotEnoughMemory, kLocLogBuffers, kTbootLogWindow);
    if (output != nullptr) {
        // One copy of the window: the fields and the text are then read once.
        TbootLogHeader header;
        hwPhysRead(window, &header, sizeof(header));
        hwPhysRead(window + sizeof(header), text, kTbootLogTextSize);
        logPrintNoScreen("<<< BEGIN OF TBOOT LOG >>>\n");
        printLogBody(header, text, output);
        logPrintNoScreen("\n");
        logPrintNoScreen("<<< END OF TBOOT LOG>>> \n");
    }
    free(output);
    free(text);
    memUnmap(window, kTbootLogWindow, cpu);
}

void tbootSetEnterRoutine(TbootEnterRoutine routine) { enter = routine != nullptr ? routine : kDefaultEnter; }

void tbootReset() {
    state = TbootState{};
    enter = kDefaultEnter;
}
