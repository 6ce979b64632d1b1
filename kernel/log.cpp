// The log core. Every message passes the level filter, is formatted once,
// cut at its newlines and collected per CPU; finished lines go to the sinks
// switched on in the flag byte.
#include "kernel/log.h"

#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/lpt.h"
#include "kernel/partition.h"
#include "kernel/screen.h"
#include "kernel/serial.h"
#include "kernel/stop.h"
#include "kernel/trace.h"

namespace {

constexpr u32 kLocAllocCpuBuffers = 0x0103A001;
constexpr u32 kMaxLineChars = kLogLineSize - 2;  // room for the newline and the zero

// Indexed by message level; the screen and serial sinks use the same pair.
const LogColour kLevelColours[8] = {
    {6, 0}, {2, 1}, {5, 1}, {5, 0}, {3, 0}, {1, 0}, {0, 1}, {4, 1},
};

u32 threshold = kLogDefaultThreshold;
bool parallelGate;
bool ready;
u32 sinkFlags;
LogLineWriter ethernetWriter;  // registered by the Ethernet log
LogLineBuffer sharedLine;
LogLineBuffer* cpuLines;
u32 cpuLineCount;
char messageBuffer[kLogMessageSize];
char noScreenBuffer[kLogLineSize];
// Held while a message is formatted and written out, because messageBuffer and sharedLine are
// common to all CPUs.
volatile u32 printLock = kLockFree;
// Separate from printLock because logPrintNoScreen calls logPrint while holding it; with one lock
// the CPU would wait for itself. The order is noScreenLock first, then printLock.
volatile u32 noScreenLock = kLockFree;

// Falls back to the shared line until the per-CPU buffers exist, and for an APIC id without a
// valid index.
LogLineBuffer* lineBufferOf(u32 apicId) {
    if (cpuLines == nullptr) return &sharedLine;
    s32 index = partitionCpuIndexOfApic(apicId);
    if (index < 0 || static_cast<u32>(index) >= cpuLineCount) return &sharedLine;
    return &cpuLines[index];
}

void flush(LogLineBuffer* line, u32 cpuId) {
    // At most 1022 characters stay, so the newline goes no further than text[1022] and the zero no
    // further than text[1023], the last byte.
    if (line->length > kMaxLineChars) line->length = kMaxLineChars;
    line->text[line->length++] = '\n';
    line->text[line->length] = 0;

    const LogColour& colour = kLevelColours[line->level & 7];
    if (sinkFlags & kLogSinkScreen) screenWrite(line->text, colour.foreground, colour.background);
    if (sinkFlags & kLogSinkSerial) {
        serialSetColour(colour.foreground, colour.background, cpuId);
        serialWriteLine(line->level, cpuId, line->text);
    }
    if (sinkFlags & kLogSinkTrace) traceWrite(line->text);
    if ((sinkFlags & kLogSinkEthernet) && ethernetWriter != nullptr) ethernetWriter(line->level, cpuId, line->text);

    line->length = 0;
    line->text[0] = 0;
}

// Flushes only when text is left over. With 1000 characters in the line and 100 to add, 22 are
// copied, the line goes out and 78 start the next one. A line that is exactly full waits; the next
// call then finds no room, copies nothing and flushes first.
void append(LogLineBuffer* line, const char* text, u32 length, u32 cpuId) {
    while (length > 0) {
        u32 room = kMaxLineChars - line->length;
        u32 n = length < room ? length : room;
        memcpy(line->text + line->length, text, n);
        line->length += n;
        line->text[line->length] = 0;
        text += n;
        length -= n;
        if (length > 0) flush(line, cpuId);
    }
}

bool printable(u32 level) {
    // Lower levels matter more: a message passes when its level is below the threshold, so a
    // threshold of 0 silences everything.
    if (!ready || level >= threshold) return false;
    // Other levels are dropped whatever the threshold; the default of 7 lets these four through.
    if (level != 0 && level != 3 && level != 4 && level != 5) return false;
    // With the gate on, messages pass only while the parallel port reports busy.
    if (parallelGate && !lptIsBusy()) return false;
    return true;
}

}  // namespace

u32 logInit(const u8* flags) {
    const BootOptions* options = bootGetOptions();
    // 8 is accepted because the threshold is exclusive; anything larger falls back to the default.
    threshold = options->logLevel <= 8 ? options->logLevel : kLogDefaultThreshold;
    parallelGate = (options->debugFlags & kDbgParallelGate) != 0;
    printLock = kLockFree;
    noScreenLock = kLockFree;
    cpuLines = nullptr;
    cpuLineCount = 0;
    logSetFlags(flags);
    sharedLine.length = 0;
    sharedLine.text[0] = 0;
    // Set last: until then printable drops every message, so none reaches a line or sink that is
    // still being set up.
    ready = true;
    return 0;
}

u32 logPrintV(u32 level, const char* format, va_list args) {
    // Filtered messages return before the lock is taken or anything is formatted.
    if (!printable(level)) return 0;

    u32 cpuId = cpuGetApicId();
    LogLineBuffer* line = lineBufferOf(cpuId);
    u16 holder = static_cast<u16>(cpuId);
    lockAcquire(&printLock, holder, kLogLock);

    int n = vsnprintf(messageBuffer, sizeof(messageBuffer), format, args);
    // A negative result means a bad format: the message is dropped and a partial line collected
    // earlier stays as it was.
    if (n >= 0) {
        // An unfinished line takes the level of the latest message added to it.
        line->level = level;
        const char* text = messageBuffer;
        // Each newline ends a line. "a\nb" sends out "a" and leaves "b" in the buffer until a
        // later message completes the line.
        for (const char* newline; (newline = strchr(text, '\n')) != nullptr; text = newline + 1) {
            append(line, text, static_cast<u32>(newline - text), cpuId);
            flush(line, cpuId);
        }
        append(line, text, static_cast<u32>(strlen(text)), cpuId);
    }

    lockRelease(&printLock, holder);
    return 0;
}

u32 logPrint(u32 level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logPrintV(level, format, args);
    va_end(args);
    return 0;
}

u32 logPrintNoScreen(const char* format, ...) {
    u16 holder = static_cast<u16>(cpuGetApicId());
    lockAcquire(&noScreenLock, holder, kLogLock);

    va_list args;
    va_start(args, format);
    vsnprintf(noScreenBuffer, sizeof(noScreenBuffer), format, args);
    va_end(args);

    u32 screen = sinkFlags & kLogSinkScreen;
    sinkFlags &= ~static_cast<u32>(kLogSinkScreen);
    // Passed as an argument, so percent signs in the finished text are not read as conversions
    // again. Level 5 still has to pass the filter.
    logPrint(5, "%s", noScreenBuffer);
    // Restores the saved bit only, so a screen sink that was off stays off.
    sinkFlags |= screen;

    lockRelease(&noScreenLock, holder);
    return 0;
}

void logGetFlags(u32* flags) { *flags = sinkFlags; }

void logSetFlags(const u8* flags) {
    u8 next = *flags;
    // Starts the port only when the flag goes from off to on, before sinkFlags lets lines through
    // to it; setting the same flags again does not restart it.
    if ((next & kLogSinkSerial) && !(sinkFlags & kLogSinkSerial)) serialStart();
    if (!(next & kLogSinkSerial)) serialStop();
    sinkFlags = next;
}

u32 logGetLevel() { return threshold; }

void logSetLevel(u32 value) {
    if (value <= 8) threshold = value;
}

void logPauseIfShown(u32 level) {
    if (level < threshold) delayMs(3000);
}

u32 logAllocCpuBuffers() {
    u32 count = partitionCpuCount();
    // A single CPU keeps using the shared line.
    if (count <= 1) return 0;
    u32 bytes = count * static_cast<u32>(sizeof(LogLineBuffer));
    // The buffers must start zeroed, since append reads a line's length before anything else has
    // set it.
    auto* buffers = static_cast<LogLineBuffer*>(calloc(count, sizeof(LogLineBuffer)));
    if (buffers == nullptr) {
        errSet(kErrNotEnoughMemory, kLocAllocCpuBuffers, bytes, 0, 0, 0, ERR_RETURN_ADDRESS());
        sysStopCpu();
    }
    // Stored before the pointer, because lineBufferOf takes a non-null cpuLines to mean that the
    // count is valid.
    cpuLineCount = count;
    cpuLines = buffers;
    return 0;
}

void logInitScreen(const LogFramebuffer* framebuffer) {
    if (framebuffer != nullptr) {
        screenUseFramebuffer(framebuffer->address, framebuffer->width, framebuffer->height, framebuffer->pixelsPerLine);
    } else {
        screenUseVgaText();
    }
}

void logSetEthernetWriter(LogLineWriter writer) { ethernetWriter = writer; }

void logRefreshScreen() {
    if (sinkFlags & kLogSinkScreen) fbConsoleRedraw();
}

const LogColour* logLevelColours() { return kLevelColours; }
