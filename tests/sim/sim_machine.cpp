/*
 * Plays the hardware for tests that run on the host. The free functions with the hw prefix read
 * and change one shared SimMachine reached through sim(), which holds registers, MSRs, ports,
 * device regions and memory pages in ordinary containers. A test sets values and hooks there, runs
 * the code under test, then looks at the logs and counters. Where the processor would stop or
 * fault, a function throws, so that control comes back to the test. State lasts from one test to
 * the next until reset() is called.
 */
#include "tests/sim/sim_machine.h"

#include "cpu/cpu_ident.h"
#include "kernel/msr.h"
#include "kernel/stop.h"
#include <algorithm>
#include <cstring>

SimMachine::SimMachine() { reset(); }

void SimMachine::reset() {
    portReads_.clear();
    portWrites_.clear();
    portLog_.clear();
    msrs_.clear();
    readOnlyMsrs_.clear();
    droppedMsrs_.clear();
    cpuid_.clear();
    pages_.clear();
    // These slots point into buffers that pages_ owned, so they must be emptied along with it; a
    // slot left behind would hand out freed memory.
    for (PageHit& hit : recentPages_) hit = PageHit{};
    mmio_.clear();
    tsc = 0;
    tscStep = 1;
    for (u32& c : cr) c = 0;
    efer = 0;
    // Bit 1 of EFLAGS always reads as one, so 2 is the value with every flag clear.
    flags = 2;
    gif = true;
    vmxOffCount = 0;
    vmxOffInLongMode = false;
    ltrInLongMode = 0;
    onLtr = nullptr;
    stubCalls.clear();
    haltCount = 0;
    breakpointCount = 0;
    // The MXCSR value after a processor reset: all SSE exceptions masked, rounding to nearest.
    mxcsr = 0x1F80;
    memset(xmm, 0, sizeof xmm);
    memset(mmx, 0, sizeof mmx);
    // Bit 0, the x87 state, must always be set in XCR0, so the register never starts at zero.
    xcr0 = 1;
    xsetbvCount = 0;
    xcr0Refused = 0;
    xcrWithoutOsxsave = 0;
    pauseCount = 0;
    monitored = nullptr;
    mwaitCount = 0;
    onMwait = nullptr;
    onCpuid = nullptr;
    onVmrun = nullptr;
    gdt = {};
    idt = {};
    taskRegister = 0;
    ldtRegister = 0;
    segments = HwSegments{0x08, 0x10, 0x10, 0x10, 0x10, 0x10};
    loadedImage.clear();
    onPhysWrite = nullptr;
    onPhysRead = nullptr;
    lockedPhysOps = 0;
    onPause = nullptr;
    onCmpxchg32 = nullptr;
    onMsrRead = nullptr;
}

// The value is kept whole and portRead cuts it to the access: 0x12345678 reads as 0x78 with width
// 1 and as 0x5678 with width 2.
void SimMachine::setPortValue(u16 port, u32 value) {
    onPortRead(port, [value](u16, u8) { return value; });
}

std::vector<SimPortAccess> SimMachine::portWrites(u16 port) const {
    std::vector<SimPortAccess> out;
    for (const SimPortAccess& a : portLog_) {
        if (a.write && a.port == port) out.push_back(a);
    }
    return out;
}

// Takes the low byte of each write, whatever its width, in the order of the log: a 16-bit write of
// 0x4142 adds the single character 0x42.
std::string SimMachine::portBytes(u16 port) const {
    std::string out;
    for (const SimPortAccess& a : portLog_) {
        if (a.write && a.port == port) out.push_back(static_cast<char>(a.value));
    }
    return out;
}

u32 SimMachine::portRead(u16 port, u8 width) {
    // Width 4 needs its own case because shifting a 32-bit one by 32 is undefined. Width 1 gives
    // 0xFF and width 2 gives 0xFFFF. A port without a handler reads as this mask, all ones, like
    // an empty bus.
    u32 mask = width == 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1);
    auto it = portReads_.find(port);
    u32 v = it == portReads_.end() ? mask : (it->second(port, width) & mask);
    portLog_.push_back({port, width, false, v});
    return v;
}

void SimMachine::portWrite(u16 port, u8 width, u32 value) {
    // Logged before the handler runs, so the handler finds its own write in the log already, and
    // the entry stays even if it throws.
    portLog_.push_back({port, width, true, value});
    auto it = portWrites_.find(port);
    if (it != portWrites_.end()) it->second(port, width, value);
}

void SimMachine::onMmio(u64 base, u64 size, MmioRead read, MmioWrite write) {
    mmio_.push_back({base, size, std::move(read), std::move(write)});
}

// The first region registered wins where two overlap. Only the start of an access is checked, so
// one that begins inside a region belongs to it entirely.
const SimMachine::MmioRegion* SimMachine::mmioAt(u64 address) const {
    for (const MmioRegion& r : mmio_) {
        // Subtracting rather than comparing with base + size keeps a region that ends at the top
        // of the address space working, where that sum would wrap to zero.
        if (address >= r.base && address - r.base < r.size) return &r;
    }
    return nullptr;
}

// False means that no device is there and leaves *value alone, so the caller can go on to memory.
// A region without a read handler gives all ones, cut to the width.
bool SimMachine::mmioRead(u64 address, u8 width, u64* value) {
    const MmioRegion* r = mmioAt(address);
    if (r == nullptr) return false;
    u64 mask = width == 8 ? ~0ull : ((1ull << (width * 8)) - 1);
    *value = (r->read ? r->read(address, width) : ~0ull) & mask;
    return true;
}

bool SimMachine::mmioWrite(u64 address, u8 width, u64 value) {
    const MmioRegion* r = mmioAt(address);
    if (r == nullptr) return false;
    // A region without a write handler still claims the address: the value is dropped and does not
    // reach the memory beneath.
    if (r->write) r->write(address, width, value);
    return true;
}

// A leaf that no test has set gives four zeros; no error is raised.
CpuidRegs SimMachine::cpuid(u32 leaf, u32 subleaf) const {
    auto it = cpuid_.find(key(leaf, subleaf));
    if (it == cpuid_.end()) return CpuidRegs{0, 0, 0, 0};
    return it->second;
}

// Returns the start of the 4 KiB buffer that holds the address; the caller adds the offset. The
// first touch, even for a read, creates the page filled with zeros. The pointer stays good until
// pages_ is cleared, because the map owns the buffers through unique_ptr and adding other pages
// does not move them.
u8* SimMachine::lookUpPage(u64 address) {
    u64 base = address & ~0xFFFull;
    // The last pages looked up first: an emulated guest touches a few pages
    // over and over, and the map's walk would dwarf the emulator's cost.
    for (u32 i = 0; i < kRecentPages; ++i) {
        // An empty slot has base 0, which is also the base of the first page; the null check keeps
        // the two apart.
        if (recentPages_[i].bytes == nullptr || recentPages_[i].base != base) continue;
        lastRecent_ = i;
        return recentPages_[i].bytes;
    }
    auto it = pages_.find(base);
    if (it == pages_.end()) {
        std::unique_ptr<u8[]> p(new u8[4096]);
        std::memset(p.get(), 0, 4096);
        it = pages_.emplace(base, std::move(p)).first;
    }
    // Slots are replaced in turn, the oldest filled first, no matter how recently a page was hit.
    recentPages_[nextRecent_] = {base, it->second.get()};
    lastRecent_ = nextRecent_;
    nextRecent_ = (nextRecent_ + 1) % kRecentPages;
    return it->second.get();
}

namespace {

// The emulator's operands are 1, 2 or 4 bytes: copied inline, not through
// the library's call.
inline void copySmall(void* to, const void* from, size_t length) {
    // A constant length lets the compiler turn each copy into a plain move; other lengths, 8
    // included, take the default.
    switch (length) {
    case 1: __builtin_memcpy(to, from, 1); return;
    case 2: __builtin_memcpy(to, from, 2); return;
    case 4: __builtin_memcpy(to, from, 4); return;
    default: std::memcpy(to, from, length); return;
    }
}

}  // namespace

// A page at a time: one look-up of the page map for each.
void SimMachine::writeBytes(u64 address, const void* data, size_t length) {
    const u8* src = static_cast<const u8*>(data);
    if ((address & 0xFFF) + length <= 0x1000) {
        copySmall(page(address) + (address & 0xFFF), src, length);
        return;
    }
    for (size_t done = 0; done < length;) {
        const u64 at = address + done;
        // Each step stops at the page end. Writing 4 bytes at 0x1FFE copies 2 to the end of page
        // 0x1000, then 2 at 0x2000.
        const size_t n = std::min<size_t>(length - done, 0x1000 - (at & 0xFFF));
        std::memcpy(page(at) + (at & 0xFFF), src + done, n);
        done += n;
    }
}

void SimMachine::readBytes(u64 address, void* data, size_t length) {
    u8* dst = static_cast<u8*>(data);
    if ((address & 0xFFF) + length <= 0x1000) {
        copySmall(dst, page(address) + (address & 0xFFF), length);
        return;
    }
    for (size_t done = 0; done < length;) {
        const u64 at = address + done;
        const size_t n = std::min<size_t>(length - done, 0x1000 - (at & 0xFFF));
        std::memcpy(dst + done, page(at) + (at & 0xFFF), n);
        done += n;
    }
}

// Looks up the page again for each byte, so a string may cross pages, and nothing after the
// terminator is touched. Without a terminator the result ends at maxLength characters.
std::string SimMachine::readString(u64 address, size_t maxLength) {
    std::string out;
    for (size_t i = 0; i < maxLength; ++i) {
        char c = static_cast<char>(page(address + i)[(address + i) & 0xFFF]);
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

// Built on first use, so it is ready even for code that runs during static initialization.
SimMachine& sim() {
    static SimMachine machine;
    return machine;
}

bool simMsrRead(u32 msr, u64* value) {
    SimMachine& m = sim();
    // Called before the look-up, and for unknown MSRs too, so a hook can put in place or change
    // the value that this very read returns.
    if (m.onMsrRead) m.onMsrRead(msr);
    auto it = m.msrs_.find(msr);
    if (it == m.msrs_.end()) return false;
    *value = it->second;
    return true;
}

bool simMsrWrite(u32 msr, u64 value) {
    SimMachine& m = sim();
    if (m.msrs_.count(msr) == 0 || m.readOnlyMsrs_.count(msr) != 0) return false;
    // A dropped MSR accepts the write and reports success but keeps its old value; only a read
    // back shows the difference.
    if (m.droppedMsrs_.count(msr) == 0) m.msrs_[msr] = value;
    return true;
}

// ---- the seam ----

u8 hwIn8(u16 port) { return static_cast<u8>(sim().portRead(port, 1)); }
u16 hwIn16(u16 port) { return static_cast<u16>(sim().portRead(port, 2)); }
u32 hwIn32(u16 port) { return sim().portRead(port, 4); }
void hwOut8(u16 port, u8 value) { sim().portWrite(port, 1, value); }
void hwOut16(u16 port, u16 value) { sim().portWrite(port, 2, value); }
void hwOut32(u16 port, u32 value) { sim().portWrite(port, 4, value); }

// An MSR that is not in the table throws, in place of the general protection fault the instruction
// would raise. The Safe variants return false for the same case.
u64 hwRdmsr(u32 msr) {
    u64 v = 0;
    if (!simMsrRead(msr, &v)) throw SimGeneralProtection{msr};
    return v;
}
void hwWrmsr(u32 msr, u64 value) {
    if (!simMsrWrite(msr, value)) throw SimGeneralProtection{msr};
}
bool hwRdmsrSafe(u32 msr, u64* value) { return simMsrRead(msr, value); }
bool hwWrmsrSafe(u32 msr, u64 value) { return simMsrWrite(msr, value); }
bool hwFixupFault(u32*) { return false; }

void hwCpuid(u32 leaf, u32 subleaf, CpuidRegs* out) {
    *out = sim().cpuid(leaf, subleaf);
    // The hook runs after the table's answer is stored, so it can adjust single registers of it.
    if (sim().onCpuid) sim().onCpuid(leaf, subleaf, out);
}

u32 hwReadCr0() { return sim().cr[0]; }
u32 hwReadCr2() { return sim().cr[2]; }
u32 hwReadCr3() { return sim().cr[3]; }
u32 hwReadCr4() { return sim().cr[4]; }
void hwWriteCr0(u32 value) {
    // As the processor does: long mode becomes active when paging turns on
    // with EFER.LME and CR4.PAE set, and inactive when paging turns off.
    SimMachine& m = sim();
    const bool pagingBefore = (m.cr[0] & kCr0Pg) != 0;
    const bool pagingAfter = (value & kCr0Pg) != 0;
    m.cr[0] = value;
    // Only the change of CR0.PG is looked at, so LME and PAE must be set before paging is turned
    // on; setting them afterwards leaves LMA clear.
    if (!pagingBefore && pagingAfter && (m.efer & kEferLme) != 0 && (m.cr[4] & kCr4Pae) != 0) m.efer |= kEferLma;
    if (pagingBefore && !pagingAfter) m.efer &= ~kEferLma;
}
void hwWriteCr3(u32 value) { sim().cr[3] = value; }
void hwWriteCr4(u32 value) { sim().cr[4] = value; }
// EFER has its own field. The MSR functions look in the MSR table instead, so a value written here
// does not show up through hwRdmsr.
u64 hwReadEfer() { return sim().efer; }
void hwWriteEfer(u64 value) { sim().efer = value; }

// Atomic like the processor's, so that tests may race host threads through
// lock words and busy waits.
u64 hwRdtsc() {
    SimMachine& m = sim();
    // Returns the count before the step: after a reset the reads give 0, 1, 2. Time moves only by
    // being read, which lets a loop that waits for a deadline come to its end.
    return __atomic_fetch_add(&m.tsc, m.tscStep, __ATOMIC_SEQ_CST);
}

void hwPause() {
    SimMachine& m = sim();
    __atomic_fetch_add(&m.pauseCount, 1u, __ATOMIC_RELAXED);
    // The hook can play another CPU or a device and change what the waiting loop is polling.
    if (m.onPause) m.onPause();
}
void hwHalt() {
    ++sim().haltCount;
    // The test takes the CPU back as a new start would: its next stop is a
    // first one.
    sysStopForgetCpu();
    throw SimHalted{};
}
// hwHalt throws, so the test gets control back with the interrupt flag still set.
void hwStiHalt() {
    hwSti();
    hwHalt();
}
void hwMonitor(const volatile void* address) { sim().monitored = address; }
// Returns at once instead of sleeping; onMwait is the place to make the store that would have
// woken the CPU.
void hwMwait() {
    SimMachine& m = sim();
    ++m.mwaitCount;
    if (m.onMwait) m.onMwait();
}
void hwCli() { sim().flags &= ~kFlagsIf; }
void hwSti() { sim().flags |= kFlagsIf; }
void hwStgi() { sim().gif = true; }
void hwClgi() { sim().gif = false; }
bool hwVmxOff(bool longMode) {
    ++sim().vmxOffCount;
    sim().vmxOffInLongMode = longMode;
    return true;
}
u32 hwGetFlags() { return sim().flags; }
// Keeps bit 1 set as the processor does, so writing 0 reads back as 2.
void hwSetFlags(u32 flags) { sim().flags = flags | 2; }

void hwLgdt(const DescriptorPointer* pointer) { sim().gdt = *pointer; }
void hwLidt(const DescriptorPointer* pointer) { sim().idt = *pointer; }
void hwLtr(u16 selector) {
    SimMachine& m = sim();
    // Long mode reads a 16-byte TSS descriptor, which no 32-bit table has.
    if ((m.efer & kEferLma) != 0) ++m.ltrInLongMode;
    // Runs before the register changes, so the hook still sees the previous selector in
    // taskRegister.
    if (m.onLtr) m.onLtr(selector);
    m.taskRegister = selector;
}
void hwLldt(u16 selector) { sim().ldtRegister = selector; }
void hwSgdt(DescriptorPointer* pointer) { *pointer = sim().gdt; }
void hwSidt(DescriptorPointer* pointer) { *pointer = sim().idt; }
u16 hwStr() { return sim().taskRegister; }
u16 hwSldt() { return sim().ldtRegister; }
void hwReadSegments(HwSegments* out) { *out = sim().segments; }
void hwInvlpg(u32) {}
void hwWbinvd() {}
void hwLoadMxcsr(u32 value) { sim().mxcsr = value; }
void hwLoadXmm(u32 reg, u8* buffer16) {
    if (reg < 8) memcpy(sim().xmm[reg], buffer16, 16);
    else memset(buffer16, 0, 16);
}
// Outside 64-bit mode there are eight XMM registers; a higher number fills the buffer with zeros,
// so that it never keeps old contents.
void hwStoreXmm(u32 reg, u8* buffer16) {
    if (reg < 8) memcpy(buffer16, sim().xmm[reg], 16);
    else memset(buffer16, 0, 16);
}
void hwLoadMmx(u32 reg, u8* buffer8) {
    if (reg < 8) memcpy(sim().mmx[reg], buffer8, 8);
    else memset(buffer8, 0, 8);
}
void hwStoreMmx(u32 reg, u8* buffer8) {
    if (reg < 8) memcpy(buffer8, sim().mmx[reg], 8);
    else memset(buffer8, 0, 8);
}
u64 hwXgetbv(u32 index) {
    SimMachine& m = sim();
    // The instruction faults on a processor while CR4.OSXSAVE is clear. Here the access goes
    // through and is counted, for a test to check.
    if ((m.cr[4] & kSimCr4Osxsave) == 0) ++m.xcrWithoutOsxsave;
    return index == 0 ? m.xcr0 : 0;
}
void hwXsetbv(u32 index, u64 value) {
    SimMachine& m = sim();
    if ((m.cr[4] & kSimCr4Osxsave) == 0) ++m.xcrWithoutOsxsave;
    ++m.xsetbvCount;
    if (index == 0) m.xcr0 = value;
}
bool hwXsetbvSafe(u32 index, u64 value) {
    // With xcr0Refused at 4, a value of 7 is turned down: XCR0 and the counters stay as they were.
    if (index == 0 && (value & sim().xcr0Refused) != 0) return false;
    hwXsetbv(index, value);
    return true;
}
void hwBreakpoint() {
    ++sim().breakpointCount;
    // The same exception as for a halt; breakpointCount tells the two apart.
    throw SimHalted{};
}

// Control transfers: the host cannot leave for other code; tests install their
// own routines where they play the transfer.
u32 hwRestartEntry(bool fromLongMode) { return fromLongMode ? 2 : 1; }
void hwRestartFromPaging() {}
u32 hwCallEntry(u32, bool, u32, u32, u32, u32) { return 0xFFFFFFFFu; }
void hwCallEntryNoArgs(u32) {}
void hwEnterGuest32(const GuestEntryFrame*) {}
HwPagedEntry simPagedEntry{};
u32 simPagedEntries = 0;
void hwEnterPaged32(const HwPagedEntry* entry) {
    // Copied, so a test can look at it after the caller's structure is gone. This copy and the
    // count are globals outside SimMachine, and reset() does not clear them.
    simPagedEntry = *entry;
    ++simPagedEntries;
}
u32 hwPagedEntryPage() { return kSimPagedEntryPage; }
void hwEnterSavedContext(InterruptFrame*) {}
void hwEnterApStart() { throw SimApStart{}; }
// Nothing is called: the carry flag and 0xFF in EAX report failure, and the other registers keep
// what the caller put there.
void hwFarCall(u32, u16, HwFarCallRegs* regs) {
    regs->eflags = kFlagsCf;
    regs->eax = 0xFF;
}

// The host has no image of its own: fixed ranges for the memory map, and the
// loaded part a test placed (none by default).
HwImageLayout hwImageLayout() { return {0x1000000, 0x1200000, 0x1200000, 0x1400000}; }
const u8* hwLoadedImage(u32* size) {
    static const u8 kNoImage[1] = {0};
    const std::vector<u8>& image = sim().loadedImage;
    *size = static_cast<u32>(image.size());
    // An empty vector may give a null data pointer, so a dummy byte stands in with a size of 0. A
    // real image's pointer holds only until the test changes loadedImage.
    return image.empty() ? kNoImage : image.data();
}
u32 hwBootStackTop() { return 0; }

u32 hwCmpxchg32(volatile u32* word, u32 expected, u32 desired) {
    // Runs before the exchange, so a test can change the word here and make the comparison fail.
    if (sim().onCmpxchg32) sim().onCmpxchg32(word);
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // On failure the builtin stores the word's current value in expected, so this is the old value
    // either way. With expected 5 and desired 9, a word of 5 becomes 9 and 5 is returned; a word
    // of 7 stays and 7 is returned.
    return expected;
}
u64 hwCmpxchg64(volatile u64* word, u64 expected, u64 desired) {
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

namespace {

template <typename T>
T physRead(u64 a) {
    if (sim().onPhysRead) sim().onPhysRead(a, sizeof(T));
    u64 device = 0;
    if (sim().mmioRead(a, sizeof(T), &device)) return static_cast<T>(device);
    T v;
    sim().readBytes(a, &v, sizeof(T));
    return v;
}

void checkWrite(u64 a, u64 length) {
    if (sim().onPhysWrite) sim().onPhysWrite(a, length);
}

template <typename T>
void physWrite(u64 a, T v) {
    // The hook runs before anything changes, so one that throws keeps the write from happening.
    checkWrite(a, sizeof(T));
    if (!sim().mmioWrite(a, sizeof(T), v)) sim().writeBytes(a, &v, sizeof(T));
}

}  // namespace

u8 hwPhysRead8(u64 a) { return physRead<u8>(a); }
u16 hwPhysRead16(u64 a) { return physRead<u16>(a); }
u32 hwPhysRead32(u64 a) { return physRead<u32>(a); }
u64 hwPhysRead64(u64 a) { return physRead<u64>(a); }
void hwPhysWrite8(u64 a, u8 v) { physWrite(a, v); }
void hwPhysWrite16(u64 a, u16 v) { physWrite(a, v); }
void hwPhysWrite32(u64 a, u32 v) { physWrite(a, v); }
void hwPhysWrite64(u64 a, u64 v) { physWrite(a, v); }
// Block copies go straight to the memory pages: regions set with onMmio are not consulted, and the
// hook is called once for the whole range.
void hwPhysRead(u64 a, void* buffer, u32 length) {
    SimMachine& m = sim();
    if (m.onPhysRead) m.onPhysRead(a, length);
    m.readBytes(a, buffer, length);
}
void hwPhysWrite(u64 a, const void* buffer, u32 length) {
    SimMachine& m = sim();
    if (m.onPhysWrite) m.onPhysWrite(a, length);
    m.writeBytes(a, buffer, length);
}
// Reports both a read and a write, the write even when the comparison then fails. The word must
// lie within one page, since it is reached through a single page buffer, and device regions are
// not consulted.
u32 hwPhysCmpxchg32(u64 a, u32 expected, u32 desired) {
    if (sim().onPhysRead) sim().onPhysRead(a, sizeof(u32));
    checkWrite(a, sizeof(u32));
    auto* word = reinterpret_cast<u32*>(sim().page(a) + (a & 0xFFF));
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    ++sim().lockedPhysOps;
    return expected;
}
u64 hwPhysCmpxchg64(u64 a, u64 expected, u64 desired) {
    if (sim().onPhysRead) sim().onPhysRead(a, sizeof(u64));
    checkWrite(a, sizeof(u64));
    // Callers pass an aligned qword, which lies in one simulated page; the
    // page must exist already when CPUs race on it (threaded tests touch it
    // first), as a lookup is all that is safe then.
    auto* word = reinterpret_cast<u64*>(sim().page(a) + (a & 0xFFF));
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // Atomic because threads may race through here; relaxed order is enough for a plain count.
    __atomic_add_fetch(&sim().lockedPhysOps, 1u, __ATOMIC_RELAXED);
    return expected;
}
// Within one simulated page, and only while no test watches the accesses:
// bytes moved through the pointer pass no hook.
volatile u8* hwPhysDirect(u64 a, u32 length) {
    SimMachine& m = sim();
    // Null tells the caller to use the other access functions. At 0x1FF0 a length of 0x10 just
    // fits, 0xFF0 + 0x10 being 0x1000, while 0x11 gives null.
    if (m.onPhysRead || m.onPhysWrite || (a & 0xFFF) + length > 0x1000) return nullptr;
    return m.page(a) + (a & 0xFFF);
}
void hwPhysFill(u64 a, u8 value, u32 length) {
    // One report for the whole range; the bytes then go in one by one without further hook calls,
    // and may cross pages.
    checkWrite(a, length);
    for (u32 i = 0; i < length; ++i) sim().writeBytes(a + i, &value, 1);
}

// The AMD-V stubs and the call into 64-bit code: no SVM and no long mode
// here, so each call is only noted.
#include "cpu/descriptors.h"
#include "vmm/svm_switch.h"
namespace {
u64 pointerValue(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Arguments a routine does not have are recorded as zeros.
void note(const char* routine, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0) {
    sim().stubCalls.push_back(SimStubCall{routine, {a0, a1, a2, a3, a4}});
}
}  // namespace
extern "C" {
void svmVmrun32(GuestRegs* regs, u32 vmcb) {
    note("svmVmrun32", pointerValue(regs), vmcb);
    // The call is noted first, so the hook, which can play the guest's run and exit, finds it at
    // the end of stubCalls.
    if (sim().onVmrun) sim().onVmrun();
}
void svmVmsave32(u32 address) { note("svmVmsave32", address); }
void svmVmload32(u32 address) { note("svmVmload32", address); }
void svmVmrunLong(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh) {
    note("svmVmrunLong", pointerValue(regs), vmcbLow, vmcbHigh);
    if (sim().onVmrun) sim().onVmrun();
}
void svmVmsave64() { note("svmVmsave64"); }
void svmVmload64() { note("svmVmload64"); }
// The routine is not run; callers get 0 as its result.
u64 cpuCall64Wide(u64 routine, u64 a1, u64 a2, u64 a3, u64 a4) {
    note("cpuCall64Wide", routine, a1, a2, a3, a4);
    return 0;
}
}

// The Multiboot entry's continuation: in host tests control comes back to the
// test that called bootMain.
#include "start/boot_main.h"
// Unlike hwHalt this leaves haltCount alone, so a finished boot and a halt can be told apart.
void bootContinue() { throw SimHalted{}; }
