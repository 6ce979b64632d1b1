/*
 * Asks the video BIOS for its display modes, chooses one for a graphics request and switches to
 * it. Requests go through vbeCall, which carries 16-bit registers into a BIOS interrupt and back.
 * Calls that return a block first reserve a low-memory buffer and copy the answer out before
 * releasing it. The mode list is fetched anew by each search and kept in one shared heap copy, so
 * a pointer to it lasts only until the next successful fetch or vesaReset. The recorded mode is a
 * note of what was set, not a reading of the hardware.
 */
#include "platform/vesa.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/mem_reserve.h"
#include "platform/bios_call.h"

namespace {

constexpr u32 kLocVesa = 0x0310B001;

VesaCallRoutine callRoutine = nullptr;
// Nonzero replaces the reserved buffer. It must not change between reserveBuffer and
// releaseBuffer, since both look at it to decide whether memory was really reserved.
u32 testBuffer = 0;
u16 recordedMode = 0;
// Owned here and allocated with malloc; null until the first successful fetch, and closed by
// kVbeListEnd from then on.
u16* modeList = nullptr;
u8 controllerInfo[kVbeControllerInfoSize];

u32 callBios(InterruptFrame* frame) {
    VesaCallRoutine routine = callRoutine != nullptr ? callRoutine : biosCallInterrupt;
    return routine(frame, kVbeInterrupt, 0);
}

// The call buffer is 64 KB-aligned so that ES alone addresses it (DI = 0).
// While it is held the first megabyte stays open: the buffer and the mode
// list the BIOS points to are read there around the calls.
u32 reserveBuffer() {
    u64 base = testBuffer;
    if (base == 0 && memReserveRange(kVbeBufferLow, kVbeBufferHigh - 1, kVbeBufferSize, kVbeBufferOrder,
                                     kVbeBufferMemType, kMemBottomUp, &base) != 0)
        return 0;
    biosOpenLowMemory();
    return static_cast<u32>(base);
}

// Counterpart of reserveBuffer, needed on every path after a successful reservation; otherwise low
// memory stays open. A buffer of 0 means nothing was opened, so nothing is closed.
void releaseBuffer(u32 buffer) {
    if (buffer == 0) return;
    biosCloseLowMemory();
    if (testBuffer == 0) memReleaseRangeAt(buffer);
}

// A real-mode segment counts 16-byte units: a buffer at 0x20000 gives segment 0x2000.
u16 segmentOf(u32 buffer) { return static_cast<u16>(buffer >> 4); }

// Function 0x4F00 into the reserved buffer; true for a VBE 2.0+ answer.
bool controllerInfoCall(u32 buffer) {
    // Clearing first keeps leftovers of an earlier call from passing as an answer: a version the
    // BIOS did not write reads as 0 and fails the check below.
    hwPhysFill(buffer, 0, kVbeControllerInfoSize);
    // The signature in the buffer tells the BIOS that the caller wants the VBE 2.0 form of the
    // block, so it has to be written after the fill and before the call.
    hwPhysWrite32(buffer, kVbeRequestSignature);
    u16 ax = kVbeFnControllerInfo, bx = 0, cx = 0, dx = 0, es = segmentOf(buffer);
    u16 result = vbeCall(&ax, &bx, &cx, &dx, &es);
    return result == kVbeSuccess && hwPhysRead16(buffer + kVbeInfoVersion) >= kVbeMinVersion;
}

struct ModeInfo {
    u16 pitch, x, y;
    u8 planes, bpp;
    // Size and position pairs in the order red, green, blue; the sizes are therefore at 0, 2 and
    // 4.
    u8 colours[6];
    u32 framebuffer;
};

ModeInfo parseModeInfo(const u8* block) {
    ModeInfo m;
    // The fields are copied bytewise because the block is a plain byte array with no promised
    // alignment.
    memcpy(&m.pitch, block + kVbeModePitch, 2);
    memcpy(&m.x, block + kVbeModeXRes, 2);
    memcpy(&m.y, block + kVbeModeYRes, 2);
    m.planes = block[kVbeModePlanes];
    m.bpp = block[kVbeModeBpp];
    memcpy(m.colours, block + kVbeModeRedSize, sizeof(m.colours));
    memcpy(&m.framebuffer, block + kVbeModeFramebuffer, 4);
    return m;
}

void storeChoice(VesaGraphicsRequest* request, const ModeInfo& m, u16 mode) {
    request->framebuffer = m.framebuffer;
    request->mode = mode;
    request->xResolution = m.x;
    request->yResolution = m.y;
    request->bytesPerScanLine = m.pitch;
    request->redMaskSize = m.colours[0];
    request->redFieldPosition = m.colours[1];
    request->greenMaskSize = m.colours[2];
    request->greenFieldPosition = m.colours[3];
    request->blueMaskSize = m.colours[4];
    request->blueFieldPosition = m.colours[5];
}

}  // namespace

void vesaSetCallRoutine(VesaCallRoutine routine) { callRoutine = routine; }
void vesaSetBuffer(u32 physical) { testBuffer = physical; }

// Frees the list, so pointers from vesaGetModeList become invalid. The call routine and the test
// buffer stay as set.
void vesaReset() {
    free(modeList);
    modeList = nullptr;
    recordedMode = 0;
    memset(controllerInfo, 0, sizeof(controllerInfo));
}

u16 vbeCall(u16* ax, u16* bx, u16* cx, u16* dx, u16* es) {
    InterruptFrame frame;
    // Zeroing the frame also makes DI 0, which the ES-only buffer address relies on.
    memset(&frame, 0, sizeof(frame));
    frame.eax = *ax;
    frame.ebx = *bx;
    frame.ecx = *cx;
    frame.edx = *dx;
    frame.v86Es = *es;
    callBios(&frame);
    *ax = static_cast<u16>(frame.eax);
    *bx = static_cast<u16>(frame.ebx);
    *cx = static_cast<u16>(frame.ecx);
    *dx = static_cast<u16>(frame.edx);
    *es = static_cast<u16>(frame.v86Es);
    return *ax;
}

u32 vesaGetControllerInfo(u8* destination) {
    if (destination == nullptr) return static_cast<u32>(-1);
    u32 buffer = reserveBuffer();
    if (buffer == 0) return kErrNotEnoughMemory;
    bool ok = controllerInfoCall(buffer);
    if (ok) hwPhysRead(buffer, destination, kVbeControllerInfoSize);
    releaseBuffer(buffer);
    return ok ? 0 : static_cast<u32>(-1);
}

// Returns the BIOS status, or 0 if no buffer could be reserved. The block is copied out whatever
// the status, so callers must check the result before using it.
u16 vesaGetModeInfo(u8* destination, u16 mode) {
    u32 buffer = reserveBuffer();
    if (buffer == 0) return 0;
    hwPhysFill(buffer, 0, kVbeModeInfoSize);
    u16 ax = kVbeFnModeInfo, bx = 0, cx = mode, dx = 0, es = segmentOf(buffer);
    u16 result = vbeCall(&ax, &bx, &cx, &dx, &es);
    if (destination != nullptr) hwPhysRead(buffer, destination, kVbeModeInfoSize);
    releaseBuffer(buffer);
    return result;
}

u32 vesaGetCurrentMode(u16* mode) {
    u16 ax = kVbeFnCurrentMode, bx = 0, cx = 0, dx = 0, es = 0;
    if (vbeCall(&ax, &bx, &cx, &dx, &es) != kVbeSuccess) return static_cast<u32>(-1);
    if (mode != nullptr) *mode = bx;
    return 0;
}

// When the buffer, the BIOS call or the allocation fails, the previous list is returned, which is
// null if there has never been one.
const u16* vesaGetModeList() {
    u32 buffer = reserveBuffer();
    if (buffer == 0) return modeList;
    if (!controllerInfoCall(buffer)) {
        releaseBuffer(buffer);
        return modeList;
    }
    hwPhysRead(buffer, controllerInfo, kVbeControllerInfoSize);
    u16 offset = 0, segment = 0;
    memcpy(&offset, controllerInfo + kVbeInfoModeList, 2);
    memcpy(&segment, controllerInfo + kVbeInfoModeList + 2, 2);
    // The BIOS gives a real-mode far pointer: C000:0100 becomes 0xC0100.
    u64 list = static_cast<u64>(segment) * 16 + offset;
    // A list without a terminator inside the bound, or running past the
    // first megabyte, is cut there.
    u32 entries = 0;
    // The bounds are tested before the read, and the + 2 makes sure both bytes of the entry lie
    // inside the first megabyte.
    while (entries < kVbeMaxModes && list + 2ull * entries + 2 <= kBiosFirstMbEnd &&
           hwPhysRead16(list + 2ull * entries) != kVbeListEnd)
        ++entries;
    u16* copy = static_cast<u16*>(malloc(2u * (entries + 1)));
    if (copy != nullptr) {
        for (u32 i = 0; i < entries; ++i) copy[i] = hwPhysRead16(list + 2ull * i);
        copy[entries] = kVbeListEnd;
        // The old list is freed only once the new one is complete, so a failed allocation leaves
        // it usable.
        free(modeList);
        modeList = copy;
    }
    releaseBuffer(buffer);
    return modeList;
}

// mode is both input and output: a listed number is kept, any other is replaced by the first
// entry. destination is written only on success.
u32 vesaListModes(u8* destination, u16* mode) {
    if (mode == nullptr) return static_cast<u32>(-1);
    const u16* list = vesaGetModeList();
    if (list == nullptr || list[0] == kVbeListEnd) {
        *mode = kVbeListEnd;
    } else {
        bool listed = false;
        for (u32 i = 0; list[i] != kVbeListEnd; ++i)
            if (list[i] == *mode) listed = true;
        if (!listed) *mode = list[0];
    }
    u8 block[kVbeModeInfoSize];
    if (vesaGetModeInfo(block, *mode) != kVbeSuccess) {
        logPrint(3, "No VESA compliant video adapter detected.\n");
        return static_cast<u32>(-1);
    }
    if (destination != nullptr) memcpy(destination, block, kVbeModeInfoSize);
    return 0;
}

// Picks the mode that covers the requested size with the least excess width plus height. For
// 1000x700, 1024x768 scores 24 + 68 = 92 and beats 1280x1024 with 280 + 324 = 604. The list stays
// valid during the loop because vesaGetModeInfo does not rebuild it.
u32 vesaPickModeList(VesaGraphicsRequest* request) {
    if (request == nullptr) return kErrVesaMode;
    const u16* list = vesaGetModeList();
    const u8 bpp = static_cast<u8>(request->bitsPerPixel & 0xFF);
    u32 best = 0xFFFFFFFFu;
    bool found = false;
    for (u32 i = 0; list != nullptr && list[i] != kVbeListEnd; ++i) {
        u8 block[kVbeModeInfoSize];
        // A failed query ends the scan, but the best mode found so far still counts.
        if (vesaGetModeInfo(block, list[i]) != kVbeSuccess) break;
        ModeInfo m = parseModeInfo(block);
        if (m.planes != 1 || m.framebuffer == 0 || m.bpp != bpp) continue;
        if (m.x < request->width || m.y < request->height) continue;
        // At 16 bits per pixel only the 5-6-5 layout is accepted; the depth alone does not tell
        // how the colour bits are divided.
        if (bpp == 16 && (m.colours[0] != 5 || m.colours[2] != 6 || m.colours[4] != 5)) continue;
        u32 score = static_cast<u32>(m.x - request->width) + static_cast<u32>(m.y - request->height);
        // On equal scores the earlier entry in the list stays.
        if (score >= best) continue;
        best = score;
        found = true;
        storeChoice(request, m, list[i]);
        request->xResolution = m.x;
        request->yResolution = m.y;
    }
    if (!found) {
        errSet(kErrVesaMode, kLocVesa, request->mode, request->height, request->width, request->bitsPerPixel);
        return kErrVesaMode;
    }
    // The request's size is replaced only after the loop, because each candidate is measured
    // against the size originally asked for.
    request->width = request->xResolution;
    request->height = request->yResolution;
    return 0;
}

// Unlike vesaPickModeList, it takes the first mode of exactly the requested size and depth and
// leaves the request's width and height alone.
u32 vesaFindMode(VesaGraphicsRequest* request) {
    if (request == nullptr) return kErrVesaMode;
    const u16* list = vesaGetModeList();
    const u8 bpp = static_cast<u8>(request->bitsPerPixel & 0xFF);
    for (u32 i = 0; list != nullptr && list[i] != kVbeListEnd; ++i) {
        u8 block[kVbeModeInfoSize];
        if (vesaGetModeInfo(block, list[i]) != kVbeSuccess) break;
        ModeInfo m = parseModeInfo(block);
        if (m.planes != 1 || m.framebuffer == 0 || m.bpp != bpp) continue;
        if (m.x != request->width || m.y != request->height) continue;
        storeChoice(request, m, list[i]);
        return 0;
    }
    errSet(kErrVesaMode, kLocVesa, request->mode, request->height, request->width, request->bitsPerPixel);
    return kErrVesaMode;
}

u32 vesaSetMode(u16 mode) {
    // The linear framebuffer flag goes only to the BIOS; recordedMode keeps the plain number.
    u16 ax = kVbeFnSetMode, bx = static_cast<u16>(mode | kVbeLinearFramebuffer), cx = 0, dx = 0, es = 0;
    if (vbeCall(&ax, &bx, &cx, &dx, &es) != kVbeSuccess) {
        errSet(kErrVesaMode, kLocVesa, mode);
        return kErrVesaMode;
    }
    recordedMode = mode;
    return 0;
}

// Passes the number as given, without adding the linear framebuffer flag. The BIOS status is not
// looked at: the mode is recorded and 0 returned in either case.
u32 vesaSetModeNumber(u16 mode) {
    u16 ax = kVbeFnSetMode, bx = mode, cx = 0, dx = 0, es = 0;
    vbeCall(&ax, &bx, &cx, &dx, &es);
    recordedMode = mode;
    return 0;
}

u16 vesaCurrentMode() { return recordedMode; }
void vesaSetCurrentMode(u16 value) { recordedMode = value; }

// Queries each listed mode and drops the answers; a failed query does not end the walk.
void vesaProbeModes() {
    const u16* list = vesaGetModeList();
    for (u32 i = 0; list != nullptr && list[i] != kVbeListEnd; ++i) {
        u8 block[kVbeModeInfoSize];
        vesaGetModeInfo(block, list[i]);
    }
}
