// The AMD-V permission maps and the VMCB's intercept and injection fields.
#include "vmm/svm_intercepts.h"

#include "kernel/klib/klib.h"
#include "vmm/vmcb.h"

namespace {

// Each range covers 0x2000 MSRs of two bits, so 0x800 bytes of the map. The order of the bases is
// the order of the ranges in the map, because svmMsrpmLocate turns the array index into a word
// offset.
constexpr u32 kMsrRangeSize = 0x2000;
constexpr u32 kMsrRangeBase[] = {0x00000000, 0xC0000000, 0xC0010000};

// The map is a plain byte pointer, so memcpy reads the word without assuming alignment.
u32 loadWord(const u8* map, u32 word) {
    u32 value;
    memcpy(&value, map + word * 4, 4);
    return value;
}

void storeWord(u8* map, u32 word, u32 value) { memcpy(map + word * 4, &value, 4); }

}  // namespace

// True sets an intercept here and false clears it, the opposite sense to the pass flags of
// svmMsrpmSetEmu. MSR 0xC0000080, for example, has offset 0x800 and index 0x100, hence byte 0x820,
// bits 0 and 1.
void svmMsrpmSet(u8* map, u32 msr, bool read, bool write) {
    u32 offset = 0;
    if (msr <= 0x1FFF) offset = 0;
    else if (msr >= 0xC0000000 && msr <= 0xC0001FFF) offset = 0x800;
    else if (msr >= 0xC0010000 && msr <= 0xC0011FFF) offset = 0x1000;
    else return;
    const u32 index = (msr & 0x1FFF) * 2;
    u8& byte = map[offset + index / 8];
    // The index is even, so its remainder is at most 6 and the write bit above it stays in the
    // same byte.
    const u8 readBit = static_cast<u8>(1u << (index % 8));
    const u8 writeBit = static_cast<u8>(2u << (index % 8));
    byte = static_cast<u8>((byte & ~(readBit | writeBit)) | (read ? readBit : 0) | (write ? writeBit : 0));
}

// ---- MSR permission map --------------------------------------------------------------------

bool svmMsrpmLocate(u32 msr, u32* word, u32* bit) {
    for (u32 range = 0; range < 3; ++range) {
        // The lower bound is tested first, as the unsigned subtraction would wrap for an MSR below
        // the base.
        if (msr < kMsrRangeBase[range] || msr - kMsrRangeBase[range] >= kMsrRangeSize) continue;
        // For 0xC0000080 in range 1 the index is 256, which gives word 512 + 8 = 520 and bit 0.
        // The bit is at most 30, so the write intercept above it falls in the same word.
        const u32 index = 2 * (msr - kMsrRangeBase[range]);
        *word = range * kSvmMsrpmRangeWords + index / 32;
        *bit = index % 32;
        return true;
    }
    return false;
}

void svmMsrpmInterceptAll(u8* map) { memset(map, 0xFF, kSvmMsrPermissionMapSize); }

u32 svmMsrpmSetEmu(u8* map, bool passRead, bool passWrite, u32 msr) {
    u32 word = 0, bit = 0;
    if (!svmMsrpmLocate(msr, &word, &bit)) return kErrSvmMsrOutsideMap;
    u32 value = loadWord(map, word);
    // A false flag leaves its bit as it was, so a later call cannot take back access granted
    // earlier; svmMsrpmSet can.
    if (passRead) value &= ~(1u << bit);
    if (passWrite) value &= ~(2u << bit);
    storeWord(map, word, value);
    return 0;
}

bool svmMsrpmIntercepts(const u8* map, u32 msr, bool write) {
    u32 word = 0, bit = 0;
    if (!svmMsrpmLocate(msr, &word, &bit)) return true;
    return ((loadWord(map, word) >> (bit + (write ? 1 : 0))) & 1u) != 0;
}

// ---- I/O permission map --------------------------------------------------------------------

void svmIopmInterceptAll(u8* map) { memset(map, 0xFF, kSvmIoPermissionMapSize); }

// Answers for a single port: 0x3F8 is bit 0 of byte 0x7F. A wider access also depends on the bits
// of the ports that follow.
bool svmIopmIntercepts(const u8* map, u16 port) { return ((map[port / 8] >> (port % 8)) & 1u) != 0; }

// ---- Intercept set-up ----------------------------------------------------------------------

void svmSetUpIntercepts(Vmcb* vmcb, const SvmGuestIntercepts& extra) {
    // The words are assigned, not merged: a repeated call drops a VINTR intercept requested
    // meanwhile, and any CR or DR intercept has to be added after this call.
    vmcb->interceptCrRead = 0;
    vmcb->interceptCrWrite = 0;
    vmcb->interceptDrRead = 0;
    vmcb->interceptDrWrite = 0;
    vmcb->interceptExceptions = kVmcbExceptionDb | kVmcbExceptionSx |
                                (extra.undefinedOpcode != 0 ? kVmcbExceptionUd : 0);
    // INVD would drop the host's dirty cache lines with the guest's.
    vmcb->intercept3 = kVmcbIntercept3Intr | kVmcbIntercept3Nmi | kVmcbIntercept3Init | kVmcbIntercept3Cpuid |
                       kVmcbIntercept3Invd | kVmcbIntercept3TaskSwitch | kVmcbIntercept3Shutdown |
                       kVmcbIntercept3IoioProt | kVmcbIntercept3MsrProt | (extra.halt != 0 ? kVmcbIntercept3Hlt : 0);
    // XSETBV would change the host's XCR0.
    vmcb->intercept4 = kVmcbIntercept4Vmrun | kVmcbIntercept4Vmmcall | kVmcbIntercept4Vmload | kVmcbIntercept4Vmsave |
                       kVmcbIntercept4Stgi | kVmcbIntercept4Clgi | kVmcbIntercept4Skinit | kVmcbIntercept4Wbinvd |
                       kVmcbIntercept4Xsetbv | (extra.mwait != 0 ? kVmcbIntercept4Monitor | kVmcbIntercept4Mwait : 0);
}

// ---- Virtual interrupts and event injection -------------------------------------------------

void svmRequestIntWindow(Vmcb* vmcb, bool extIntPending, u8 highestVector, u8* waiting) {
    // Sampled before the intercept is set below. With the window already open, a further request
    // passes the test and refreshes the priority.
    const bool windowOn = (vmcb->intercept3 & kVmcbIntercept3Vintr) != 0;
    if ((vmcb->virtualInterrupt & kVmcbVIrq) != 0 && !windowOn) return;
    // The priority class is the vector's upper four bits: 0x51 gives 5. ExtINT takes 15, the
    // highest value the field holds.
    const u64 priority = extIntPending ? 15u : static_cast<u64>(highestVector >> 4);
    vmcb->virtualInterrupt = (vmcb->virtualInterrupt & ~kVmcbVIntrPrioMask) | kVmcbVIrq |
                             (priority << kVmcbVIntrPrioShift);
    vmcb->intercept3 |= kVmcbIntercept3Vintr;
    if (waiting != nullptr) *waiting = 1;
}

void svmSetVirtualVector(Vmcb* vmcb, u8 vector) {
    vmcb->intercept3 &= ~kVmcbIntercept3Vintr;
    u64 v = vmcb->virtualInterrupt;
    if (vector == 0) {
        // Only the request, its priority and its vector go; the other bits of the word, such as
        // V_TPR and V_INTR_MASKING, survive.
        vmcb->virtualInterrupt = v & ~(kVmcbVIrq | kVmcbVIntrPrioMask | kVmcbVIntrVectorMask);
        return;
    }
    const u64 priority = (v & kVmcbVIntrPrioMask) >> kVmcbVIntrPrioShift;
    const u64 wanted = static_cast<u64>(vector >> 4);
    // The priority is raised but never lowered: after a window requested at 15, vector 0x31 (class
    // 3) keeps 15, while a stored 2 would become 3.
    if (priority < wanted) v = (v & ~kVmcbVIntrPrioMask) | (wanted << kVmcbVIntrPrioShift);
    v = (v & ~kVmcbVIntrVectorMask) | (static_cast<u64>(vector) << kVmcbVIntrVectorShift);
    vmcb->virtualInterrupt = v | kVmcbVIrq;
}

void svmInjectNmi(Vmcb* vmcb) {
    vmcb->eventInjection = (vmcb->eventInjection & ~kSvmEventTypeMask) | kSvmEventNmi | kSvmEventValid;
}

void svmInjectException(Vmcb* vmcb, u8 vector, bool hasErrorCode, u32 errorCode) {
    // The field is built from nothing and replaces whatever event was there, whereas svmInjectNmi
    // changes just the type and the valid bit. The error code occupies the upper 32 bits.
    u64 event = kSvmEventValid | kSvmEventException | vector;
    if (hasErrorCode) event |= kSvmEventErrorValid | (static_cast<u64>(errorCode) << 32);
    vmcb->eventInjection = event;
}

// ---- VMRUN consistency --------------------------------------------------------------------------

u32 svmVmcbCheck(const Vmcb* vmcb) {
    constexpr u64 kCr0Pe = 1u << 0;
    constexpr u64 kCr0Nw = 1u << 29;
    constexpr u64 kCr0Cd = 1u << 30;
    constexpr u64 kCr0Pg = 1u << 31;
    constexpr u64 kCr4Pae = 1u << 5;
    constexpr u64 kEferSvme = 1u << 12;
    constexpr u64 kEferLme = 1u << 8;
    constexpr u64 kEferDefined = 0xFFFF;
    constexpr u16 kAttrL = 1u << 9;
    constexpr u16 kAttrD = 1u << 10;
    // The tests run in a fixed order and the first failure is returned, so a VMCB that breaks
    // several rules reports one at a time.
    if ((vmcb->efer & kEferSvme) == 0) return kSvmVmcbNoSvme;
    if ((vmcb->cr0 & kCr0Nw) != 0 && (vmcb->cr0 & kCr0Cd) == 0) return kSvmVmcbCr0CacheBits;
    if ((vmcb->cr0 >> 32) != 0 || (vmcb->cr4 >> 32) != 0 || (vmcb->dr6 >> 32) != 0 || (vmcb->dr7 >> 32) != 0)
        return kSvmVmcbUpperBits;
    if ((vmcb->efer & ~kEferDefined) != 0) return kSvmVmcbEferReserved;
    // LME alone does not make long mode active; paging must be on too. The three rules below
    // therefore do not apply to a guest that has set LME but not yet CR0.PG.
    const bool longMode = (vmcb->efer & kEferLme) != 0 && (vmcb->cr0 & kCr0Pg) != 0;
    if (longMode && (vmcb->cr4 & kCr4Pae) == 0) return kSvmVmcbLongWithoutPae;
    if (longMode && (vmcb->cr0 & kCr0Pe) == 0) return kSvmVmcbLongWithoutPe;
    if (longMode && (vmcb->cs.attributes & kAttrL) != 0 && (vmcb->cs.attributes & kAttrD) != 0)
        return kSvmVmcbLongCodeAnd32;
    if ((vmcb->intercept4 & kVmcbIntercept4Vmrun) == 0) return kSvmVmcbNoVmrunIntercept;
    // ASID 0 belongs to the host, so a guest needs a nonzero one.
    if (vmcb->guestAsid == 0) return kSvmVmcbAsidZero;
    return kSvmVmcbConsistent;
}
