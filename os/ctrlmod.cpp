// Guest control modules. The hypervisor keeps one checked copy of each
// build and checks it again before every placement; a guest copy lies in
// the guest's own memory, where the guest and its devices can change it at
// any time, so the hypervisor never runs it: the initialisation commands run
// in a private image built from the checked copy, which then replaces the
// guest copy with the state those commands left.
#include "os/ctrlmod.h"

#include "images/ctrlmod/ctrlmod_abi.h"

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/cpu.h"
#include "kernel/digest.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_memory.h"

extern "C" {
extern const u8 ctrlModImage32[];
extern const u32 ctrlModImage32Size;
extern const u8 ctrlModImage64[];
extern const u32 ctrlModImage64Size;
}

namespace {

constexpr u32 kLocGet = 0x05108001;
constexpr u32 kLocLoadState = 0x05108002;
constexpr u32 kLocLoadCopy = 0x05108003;
constexpr u32 kLocPlaceState = 0x05108004;
constexpr u32 kLocPlaceMap = 0x05108005;
constexpr u32 kLocPlaceCheck = 0x05108006;
constexpr u32 kLocPlaceReserve = 0x05108007;
constexpr u32 kLocPlaceGuestMap = 0x05108008;
constexpr u32 kLocCallMap = 0x05108009;
constexpr u32 kLocCallLongMode = 0x0510800A;
constexpr u32 kLocCallAttach = 0x0510800B;
constexpr u32 kLocCallIdentify = 0x0510800C;
constexpr u32 kLocCallBuild = 0x0510800D;
constexpr u32 kLocCallLeave = 0x0510800E;
constexpr u32 kLocCallCopy = 0x0510800F;

constexpr u64 kCopyLimit = 1ull << 48;
constexpr u32 kPageMask = static_cast<u32>(kPageSize4K - 1);

CtrlModState state;

// Host tests may replace the embedded images; null means the embedded one
// (read at run time: no constructor runs before start-up).
const u8* testImage32;
u32 testSize32;
const u8* testImage64;
u32 testSize64;

const u8* image32() { return testImage32 != nullptr ? testImage32 : ctrlModImage32; }
u32 imageSize32() { return testImage32 != nullptr ? testSize32 : ctrlModImage32Size; }
const u8* image64() { return testImage64 != nullptr ? testImage64 : ctrlModImage64; }
u32 imageSize64() { return testImage64 != nullptr ? testSize64 : ctrlModImage64Size; }

}  // namespace

// Host tests install their own call.
u32 ctrlModDirectCall(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3) {
    return hwCallEntry(entry, is64, command, a1, a2, a3);
}
namespace {

CtrlModEntryCall entryCall = ctrlModDirectCall;
// Where each OS's module keeps its mailbox, by boot CPU: an address of the
// OS's view, learnt from the private image; 0 for none.
u64 mailboxes[256];
CtrlModHooks hooks{};

// Without the shared-memory part the registry has no shared copy: 0 and 0.
u32 registryCopyBase() { return hooks.registryCopyBase != nullptr ? hooks.registryCopyBase() : 0; }
u32 registryCopySize() { return hooks.registryCopySize != nullptr ? hooks.registryCopySize() : 0; }

u32 roundPage(u32 size) { return (size + kPageMask) & ~kPageMask; }

// SHA-256 of bytes [32, size) at a mapped address equals the first 32.
bool digestMatches(u64 at, u32 size) {
    if (size <= kCtrlModCodeOffset) return false;
    u8* bytes = static_cast<u8*>(malloc(size));
    if (bytes == nullptr) return false;
    hwPhysRead(at, bytes, size);
    u8 digest[kSha256DigestSize];
    sha256(bytes + kCtrlModDigestedFrom, size - kCtrlModDigestedFrom, digest);
    const bool match = memcmp(digest, bytes, kSha256DigestSize) == 0;
    memset(digest, 0, sizeof(digest));
    free(bytes);
    return match;
}

// The header fields of a checked copy, for the requested width.
bool headerValid(u64 at, bool is64) {
    CtrlModHeader h;
    hwPhysRead(at, &h, sizeof(h));
    return h.reserved0 == 0 && h.magic1 == kCtrlModMagic1 && h.magic2 == kCtrlModMagic2 && h.is64 == (is64 ? 1u : 0u) &&
           h.build >= kCtrlModMinBuild && h.entryOffset >= kCtrlModGuestCodeOffset;
}

bool copyChecked(const u8* image, u32 size, u8 apicId, u64* base, u32* outSize) {
    if (image == nullptr || size <= kCtrlModMissingSize) return false;
    u64 at = 0;
    if (memReserveRange(0, kCopyLimit, roundPage(size), kMemPageOrder, kMemTypePrivate, kMemTopDown, &at) != 0)
        return false;
    const u32 window = memMapPhys(at, size, apicId);
    if (window == 0) return false;
    hwPhysWrite(window, image, size);
    if (!digestMatches(window, size)) {
        hwPhysFill(window, 0, size);
        memUnmap(window, size, apicId);
        return false;
    }
    memUnmap(window, size, apicId);
    *base = at;
    *outSize = size;
    return true;
}

bool copiesExist() { return state.size32 != 0 && state.size64 != 0 && state.base32 != 0 && state.base64 != 0; }

// Room in hypervisor memory where a build's initialisation commands run.
bool runAreaReserved(u32 size, u64* base) {
    return memReserveRange(0, kCopyLimit, ctrlModGuestSizeOf(size), kMemPageOrder, kMemTypePrivate, kMemTopDown,
                           base) == 0;
}

// The guest copy's image of a checked copy mapped at `source`: the head, then
// the code, zeros up to the guest size. False when the copy no longer checks.
bool buildRunImage(u32 source, u32 size, bool is64, u32 run) {
    if (!digestMatches(source, size) || !headerValid(source, is64)) return false;
    CtrlModHeader header;
    hwPhysRead(source, &header, sizeof(header));
    const u32 g = ctrlModGuestSizeOf(size);
    if (header.entryOffset >= g) return false;
    const u32 codeBytes = size - kCtrlModCodeOffset;
    u8* code = static_cast<u8*>(malloc(codeBytes));
    if (code == nullptr) return false;
    hwPhysRead(source + kCtrlModCodeOffset, code, codeBytes);
    CtrlModGuestHead head;
    memset(&head, 0, sizeof(head));
    head.jump = kCtrlModJump;
    head.displacement = header.entryOffset - 5;
    head.is64 = header.is64;
    hwPhysFill(run, 0, g);
    hwPhysWrite(run + kCtrlModGuestCodeOffset, code, codeBytes);
    hwPhysWrite(run, &head, sizeof(head));
    free(code);
    return true;
}

// Copies `size` bytes between two mapped windows.
void copyWindow(u32 to, u32 from, u32 size) {
    u8 chunk[256];
    for (u32 done = 0; done < size; done += sizeof(chunk)) {
        const u32 n = size - done < sizeof(chunk) ? size - done : static_cast<u32>(sizeof(chunk));
        hwPhysRead(from + done, chunk, n);
        hwPhysWrite(to + done, chunk, n);
    }
}

}  // namespace

u32 ctrlModGet64(const u8** image, u32* size) {
    if (imageSize64() <= kCtrlModMissingSize) return errSet(kErrCtrlMod, kLocGet, 64, imageSize64());
    if (image != nullptr) *image = image64();
    if (size != nullptr) *size = imageSize64();
    return 0;
}

u32 ctrlModGet32(const u8** image, u32* size) {
    if (imageSize32() <= kCtrlModMissingSize) return errSet(kErrCtrlMod, kLocGet, 32, imageSize32());
    if (image != nullptr) *image = image32();
    if (size != nullptr) *size = imageSize32();
    return 0;
}

u32 ctrlModLoad(u8 apicId) {
    if (state.size32 != 0) {
        if (copiesExist()) return 0;
        return errSet(kErrCtrlMod, kLocLoadState, 1);
    }
    if (state.size64 != 0 || state.base64 != 0 || state.base32 != 0) return errSet(kErrCtrlMod, kLocLoadState, 2);
    const u8* image = nullptr;
    u32 size = 0;
    if (ctrlModGet64(&image, &size) != 0 || !copyChecked(image, size, apicId, &state.base64, &state.size64))
        return errSet(kErrCtrlMod, kLocLoadCopy, 64);
    if (ctrlModGet32(&image, &size) != 0 || !copyChecked(image, size, apicId, &state.base32, &state.size32) ||
        state.size32 == 0)
        return errSet(kErrCtrlMod, kLocLoadCopy, 32);
    if (!runAreaReserved(state.size64, &state.run64)) return errSet(kErrCtrlMod, kLocLoadCopy, 64);
    if (!runAreaReserved(state.size32, &state.run32)) return errSet(kErrCtrlMod, kLocLoadCopy, 32);
    return 0;
}

u32 ctrlModGuestSizeOf(u32 imageSize) {
    if (imageSize <= kCtrlModMissingSize) return 0;
    return roundPage(imageSize - kCtrlModGuestSizeBias);
}

u32 ctrlModGuestSize64() { return ctrlModGuestSizeOf(state.size64); }
u32 ctrlModGuestSize32() { return ctrlModGuestSizeOf(state.size32); }

u32 ctrlModPlaceInGuest(u64 guestStart, u64 guestEnd, u8 bootCpu, u32* guestSize, bool is64, bool relocation,
                        u32 numaMask, u64* guestAddress, u64* hostAddress) {
    if (!copiesExist()) return errSet(kErrCtrlMod, kLocPlaceState, is64 ? 64 : 32);
    const u64 copy = is64 ? state.base64 : state.base32;
    const u32 size = is64 ? state.size64 : state.size32;
    const u32 cpu = cpuGetApicId();

    const u32 window = memMapPhys(copy, size, cpu);
    if (window == 0) return errGetLast();
    if (!digestMatches(window, size) || !headerValid(window, is64)) {
        memUnmap(window, size, cpu);
        return errSet(kErrCtrlMod, kLocPlaceCheck, static_cast<u32>(copy), size, is64 ? 1 : 0);
    }
    CtrlModHeader header;
    hwPhysRead(window, &header, sizeof(header));

    const u32 g = ctrlModGuestSizeOf(size);
    if (g > state.largestGuestSize) state.largestGuestSize = g;

    const u32 owner = kMemTypeOsUseFirst + bootCpu;
    u64 host = 0;
    (void)guestEnd;
    bool placed = false;
    if (relocation) {
        // The OS sees the module at guestStart; host memory of the OS's
        // nodes backs it wherever it is free.
        u64 guest = guestStart;
        placed = memReserveAligned(guestStart, guestStart + g, g, kMemPageOrder, kMemBottomUp, owner, numaMask, &guest,
                                   &host) == 0 &&
                 guest == guestStart;
    } else {
        placed = memReserveRange(guestStart, guestStart + g, g, 0, owner, kMemBottomUp, &host) == 0 &&
                 host == guestStart;
    }
    if (!placed) {
        memUnmap(window, size, cpu);
        return errSet(kErrCtrlMod, kLocPlaceReserve, static_cast<u32>(guestStart), g, bootCpu);
    }
    if (guestAddress != nullptr) *guestAddress = guestStart;

    // The copy goes into the range just reserved for the OS, through its view.
    GuestMemory view;
    osGuestMemoryOf(bootCpu, &view);
    if (!gmContains(&view, guestStart, g)) {
        memUnmap(window, size, cpu);
        return errSet(kErrCtrlMod, kLocPlaceGuestMap, static_cast<u32>(host), g);
    }
    const u32 codeBytes = size - kCtrlModCodeOffset;
    u8* code = static_cast<u8*>(malloc(codeBytes));
    if (code == nullptr) {
        memUnmap(window, size, cpu);
        return errSet(kErrNotEnoughMemory, kLocPlaceMap, codeBytes);
    }
    hwPhysRead(window + kCtrlModCodeOffset, code, codeBytes);
    CtrlModGuestHead head;
    memset(&head, 0, sizeof(head));
    head.jump = kCtrlModJump;
    head.displacement = header.entryOffset - 5;
    head.is64 = header.is64;
    u32 error = gmZero(&view, guestStart, g);
    if (error == 0) error = gmWrite(&view, guestStart + kCtrlModGuestCodeOffset, code, codeBytes);
    if (error == 0) error = gmWrite(&view, guestStart, &head, sizeof(head));
    free(code);
    memUnmap(window, size, cpu);
    if (error != 0) return errSet(kErrCtrlMod, kLocPlaceGuestMap, static_cast<u32>(host), g);

    if (is64 && state.longModeRoot == 0) state.longModeRoot = memCreatePdpt();

    if (guestSize != nullptr) *guestSize = g;
    if (hostAddress != nullptr) *hostAddress = host;
    return 0;
}

u32 ctrlModLoadForOs(u64 guestStart, u8 bootCpu, u32* guestSize, bool is64, bool relocation, u32 numaMask,
                     u64* hostAddress) {
    return ctrlModPlaceInGuest(guestStart, 0, bootCpu, guestSize, is64, relocation, numaMask, nullptr, hostAddress);
}

u32 ctrlModInvoke(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3) {
    return entryCall(entry, is64, command, a1, a2, a3);
}

u32 ctrlModCallEntry(u64 hostAddress, u8 bootCpu) {
    const u32 g = state.largestGuestSize;
    const u32 cpu = cpuGetApicId();
    // The copy lies in the OS's memory at that address of its view (its host
    // address, unless the OS runs with memory relocation): only the view may
    // show it.
    GuestMemory view;
    osGuestMemoryOf(bootCpu, &view);
    GuestMapping mapping;
    if (g == 0 || gmMap(&view, hostAddress, g, cpu, &mapping) != 0)
        return errSet(kErrCtrlMod, kLocCallMap, static_cast<u32>(hostAddress), g);
    const u32 window = mapping.window;

    // The guest copy is guest memory: before it runs in ring 0 its code
    // must still be the hypervisor's checked copy, byte for byte.
    CtrlModGuestHead head;
    hwPhysRead(window, &head, sizeof(head));
    const bool is64 = head.is64 != 0;
    const u64 source = is64 ? state.base64 : state.base32;
    const u32 size = is64 ? state.size64 : state.size32;
    bool same = head.jump == kCtrlModJump && head.is64 <= 1 && source != 0 && ctrlModGuestSizeOf(size) <= g &&
                size > kCtrlModCodeOffset;
    if (same) {
        const u32 codeBytes = size - kCtrlModCodeOffset;
        u8* mine = static_cast<u8*>(malloc(codeBytes));
        u8* theirs = static_cast<u8*>(malloc(codeBytes));
        const u32 sourceWindow = mine != nullptr && theirs != nullptr ? memMapPhys(source, size, cpu) : 0;
        CtrlModHeader header;
        if (sourceWindow != 0) {
            hwPhysRead(sourceWindow, &header, sizeof(header));
            hwPhysRead(sourceWindow + kCtrlModCodeOffset, mine, codeBytes);
            hwPhysRead(window + kCtrlModGuestCodeOffset, theirs, codeBytes);
            same = memcmp(mine, theirs, codeBytes) == 0 && head.displacement == header.entryOffset - 5 &&
                   header.entryOffset < ctrlModGuestSizeOf(size);
            memUnmap(sourceWindow, size, cpu);
        } else {
            same = false;
        }
        free(mine);
        free(theirs);
    }
    if (!same) {
        gmUnmap(&mapping);
        return errSet(kErrCtrlMod, kLocCallCopy, static_cast<u32>(hostAddress), bootCpu);
    }

    // The commands run in the private image; DMA into the guest copy can no
    // longer change what runs.
    const u64 runBase = is64 ? state.run64 : state.run32;
    const u32 runSize = ctrlModGuestSizeOf(size);
    const u32 sourceWindow = runBase != 0 ? memMapPhys(source, size, cpu) : 0;
    const u32 run = sourceWindow != 0 ? memMapPhys(runBase, runSize, cpu) : 0;
    const bool built = run != 0 && buildRunImage(sourceWindow, size, is64, run);
    if (sourceWindow != 0) memUnmap(sourceWindow, size, cpu);
    if (!built) {
        if (run != 0) memUnmap(run, runSize, cpu);
        gmUnmap(&mapping);
        return errSet(kErrCtrlMod, kLocCallCopy, static_cast<u32>(hostAddress), bootCpu);
    }

    if (is64) {
        if (!cpuEnableLongMode(state.longModeRoot)) {
            memUnmap(run, runSize, cpu);
            logPrint(3,
                     "Failed to put CPU into x86-64 mode.\n"
                     "Please check if x86-64 mode is supported by the CPU.\n");
            return errSet(kErrCtrlMod, kLocCallLongMode, state.longModeRoot);
        }
        intLoadIdt64();
    }
    const u32 entry = run;
    u32 result = ctrlModInvoke(entry, is64, 900, bootCpu, registryCopyBase(), registryCopySize());
    u32 failure = 0;
    if (result != 0) {
        failure = errSet(kErrCtrlMod, kLocCallAttach, result, bootCpu, registryCopyBase(), registryCopySize());
    }
    if (failure == 0) {
        u32 identity[kCtrlModIdentifySize / 4] = {};
        result = ctrlModInvoke(entry, is64, 0, static_cast<u32>(reinterpret_cast<uintptr_t>(identity)), 0, 0);
        if (result != 0) failure = errSet(kErrCtrlMod, kLocCallIdentify, result, identity[0], identity[1], identity[2]);
    }
    if (failure == 0) {
        result = ctrlModInvoke(entry, is64, 1, 0, 0, 0);
        if (result < kCtrlModMinBuild)
            failure = errSet(kErrCtrlMod, kLocCallBuild, result, kCtrlModMinBuild, kCtrlModOwnBuild);
    }
    if (is64) {
        // A failed call keeps its mappings: the hypervisor's root is not back.
        const bool left = cpuLeaveLongMode();
        if (failure != 0) return failure;
        if (!left) return errSet(kErrCtrlMod, kLocCallLeave, 0);
        memLoadPdpt();
    }
    // The guest gets the module as the commands left it.
    if (failure == 0) copyWindow(window, run, runSize);
    // The mailbox lies at a fixed offset of a copy that holds it.
    mailboxes[bootCpu] = failure == 0 && runSize >= CTRLMOD_MBOX_OFFSET + CTRLMOD_MBOX_SIZE
                             ? hostAddress + CTRLMOD_MBOX_OFFSET
                             : 0;
    memUnmap(run, runSize, cpu);
    if (failure != 0) return failure;
    gmUnmap(&mapping);
    return 0;
}

const CtrlModState& ctrlModGetState() { return state; }

void ctrlModSetImages(const u8* build32, u32 size32, const u8* build64, u32 size64) {
    testImage32 = build32;
    testSize32 = size32;
    testImage64 = build64;
    testSize64 = size64;
}

void ctrlModSetEntryCall(CtrlModEntryCall call) { entryCall = call != nullptr ? call : ctrlModDirectCall; }

void ctrlModSetHooks(const CtrlModHooks* table) { hooks = table != nullptr ? *table : CtrlModHooks{}; }

u64 ctrlModMailboxOf(u8 bootCpu) { return mailboxes[bootCpu]; }

void ctrlModSetMailbox(u8 bootCpu, u64 address) { mailboxes[bootCpu] = address; }

void ctrlModReset() {
    state = CtrlModState{};
    memset(mailboxes, 0, sizeof mailboxes);
    ctrlModSetImages(nullptr, 0, nullptr, 0);
    entryCall = ctrlModDirectCall;
}
