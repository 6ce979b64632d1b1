// The simulated machine behind the hardware seam in host tests: port
// handlers with a write log, an MSR file that can refuse accesses with #GP,
// a CPUID table, sparse physical memory and a controllable TSC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/hw.h"

// Thrown by hwHalt (and by a #GP from the non-safe MSR forms): the kernel's
// code has no way back from there, so the test regains control this way.
struct SimHalted {};
// Thrown by hwEnterApStart: the CPU went back into the start code.
struct SimApStart {};
struct SimGeneralProtection {
    u32 msr;
};

// A call of an assembly routine that has no host form: the simulated machine
// notes it (routine name and arguments) and does nothing else.
struct SimStubCall {
    const char* routine;
    u64 args[5];
};

struct SimPortAccess {
    u16 port;
    u8 width;  // 1, 2 or 4
    bool write;
    u32 value;
};

class SimMachine {
public:
    using PortRead = std::function<u32(u16 port, u8 width)>;
    using PortWrite = std::function<void(u16 port, u8 width, u32 value)>;
    using MmioRead = std::function<u64(u64 address, u8 width)>;
    using MmioWrite = std::function<void(u64 address, u8 width, u64 value)>;

    SimMachine();

    // Everything back to power-on: no handlers, empty memory, TSC 0.
    void reset();

    // Ports without a handler read all ones and ignore writes; every access
    // is logged.
    void onPortRead(u16 port, PortRead handler) { portReads_[port] = std::move(handler); }
    void onPortWrite(u16 port, PortWrite handler) { portWrites_[port] = std::move(handler); }
    // A port that reads a fixed value.
    void setPortValue(u16 port, u32 value);
    const std::vector<SimPortAccess>& portLog() const { return portLog_; }
    std::vector<SimPortAccess> portWrites(u16 port) const;
    std::string portBytes(u16 port) const;  // the bytes written to a port, as text
    void clearPortLog() { portLog_.clear(); }

    // MSRs: an MSR not in the file raises #GP.
    void setMsr(u32 msr, u64 value) { msrs_[msr] = value; }
    void removeMsr(u32 msr) { msrs_.erase(msr); }
    bool hasMsr(u32 msr) const { return msrs_.count(msr) != 0; }
    u64 msr(u32 msr) const { return msrs_.at(msr); }
    void refuseMsrWrite(u32 msr) { readOnlyMsrs_[msr] = true; }
    // Writes to that MSR succeed but leave it as it was.
    void dropMsrWrites(u32 msr) { droppedMsrs_[msr] = true; }

    // CPUID: leaves not in the table read all zeros.
    void setCpuid(u32 leaf, u32 subleaf, CpuidRegs regs) { cpuid_[key(leaf, subleaf)] = regs; }
    CpuidRegs cpuid(u32 leaf, u32 subleaf) const;

    // Physical memory: 4 KB pages created on first touch, zeroed. The page
    // that served last is looked at inline.
    u8* page(u64 address) {
        const PageHit& hit = recentPages_[lastRecent_];
        if (hit.bytes != nullptr && hit.base == (address & ~0xFFFull)) return hit.bytes;
        return lookUpPage(address);
    }
    void writeBytes(u64 address, const void* data, size_t length);
    void readBytes(u64 address, void* data, size_t length);
    std::string readString(u64 address, size_t maxLength = 4096);

    // Device registers: sized accesses (hwPhysRead8..64, hwPhysWrite8..64)
    // inside [base, base + size) go to the handlers instead of memory; an
    // absent handler reads all ones or drops the write. The bulk forms
    // (hwPhysRead, hwPhysWrite, hwPhysFill) always reach memory.
    void onMmio(u64 base, u64 size, MmioRead read, MmioWrite write);
    bool mmioRead(u64 address, u8 width, u64* value);
    bool mmioWrite(u64 address, u8 width, u64 value);

    // TSC: advances by tscStep on every read; tests may move it directly.
    u64 tsc = 0;
    u64 tscStep = 1;

    u32 cr[5] = {0, 0, 0, 0, 0};
    u64 efer = 0;
    u32 flags = 2;
    bool gif = true;      // AMD-V global interrupt flag
    u32 vmxOffCount = 0;  // VMXOFF executed, the last one from long mode or not
    bool vmxOffInLongMode = false;
    u32 haltCount = 0;
    u32 breakpointCount = 0;
    u32 mxcsr = 0x1F80;
    u8 xmm[8][16] = {};
    u8 mmx[8][8] = {};
    // XCR0 as XSETBV left it, the XSETBVs, and XGETBV/XSETBV executed with
    // CR4.OSXSAVE clear (the processor's #UD).
    u64 xcr0 = 1;
    u32 xsetbvCount = 0;
    u64 xcr0Refused = 0;  // XCR0 bits hwXsetbvSafe refuses as the processor would
    u32 xcrWithoutOsxsave = 0;
    u32 pauseCount = 0;
    DescriptorPointer gdt{}, idt{};
    u16 taskRegister = 0;
    // LTRs executed with long mode active, and a hook called on every LTR
    // (a test raises the processor's fault from there).
    u32 ltrInLongMode = 0;
    std::function<void(u16 selector)> onLtr;
    u16 ldtRegister = 0;
    // The selectors the CPU runs with: the hypervisor's flat ones.
    HwSegments segments{0x08, 0x10, 0x10, 0x10, 0x10, 0x10};

    // What hwLoadedImage answers: the hypervisor's own unchanged image bytes
    // (empty unless a test places an image).
    std::vector<u8> loadedImage;

    // Called before every memory write through the seam (hwPhysWrite*,
    // hwPhysFill), not for a test's own writeBytes: harnesses trap writes
    // outside the range they gave the code under test.
    std::function<void(u64 address, u64 length)> onPhysWrite;
    // The same before every memory read through the seam (hwPhysRead*).
    std::function<void(u64 address, u64 length)> onPhysRead;
    // Locked compare-exchanges on physical memory (hwPhysCmpxchg32/64).
    u32 lockedPhysOps = 0;
    // Calls of the world-switch stubs and of cpuCall64Wide, oldest first.
    std::vector<SimStubCall> stubCalls;

    // Called on every hwPause (tests use it to let time pass or a holder release).
    std::function<void()> onPause;
    // Called before every hwCmpxchg32 on its word (a test acts as another CPU
    // between a lock's taking and its release there).
    std::function<void(volatile u32* word)> onCmpxchg32;
    // MONITOR and MWAIT: the last monitored address and the waits, and a hook
    // called on every MWAIT (tests write the monitored line there).
    const volatile void* monitored = nullptr;
    u32 mwaitCount = 0;
    std::function<void()> onMwait;
    // Called on every MSR read, safe or not, before it is answered.
    std::function<void(u32 msr)> onMsrRead;
    // Called on every CPUID after the table's answer, which it may change
    // (leaf 0xD's sizes follow XCR0).
    std::function<void(u32 leaf, u32 subleaf, CpuidRegs* regs)> onCpuid;
    // Called on every VMRUN stub (the test plays the guest up to its exit).
    std::function<void()> onVmrun;

    u32 portRead(u16 port, u8 width);
    void portWrite(u16 port, u8 width, u32 value);

private:
    static u64 key(u32 leaf, u32 subleaf) { return (static_cast<u64>(leaf) << 32) | subleaf; }

    std::map<u16, PortRead> portReads_;
    std::map<u16, PortWrite> portWrites_;
    std::vector<SimPortAccess> portLog_;
    std::map<u32, u64> msrs_;
    std::map<u32, bool> readOnlyMsrs_;
    std::map<u32, bool> droppedMsrs_;
    std::map<u64, CpuidRegs> cpuid_;
    std::map<u64, std::unique_ptr<u8[]>> pages_;
    // Pages stay until reset, so the recent ones can be kept by address.
    struct PageHit {
        u64 base = 0;
        u8* bytes = nullptr;
    };
    static constexpr u32 kRecentPages = 4;
    PageHit recentPages_[kRecentPages];
    u32 nextRecent_ = 0;
    // The one that served last, looked at first.
    u32 lastRecent_ = 0;
    u8* lookUpPage(u64 address);
    struct MmioRegion {
        u64 base, size;
        MmioRead read;
        MmioWrite write;
    };
    std::vector<MmioRegion> mmio_;
    const MmioRegion* mmioAt(u64 address) const;

    friend bool simMsrRead(u32, u64*);
    friend bool simMsrWrite(u32, u64);
};

constexpr u32 kSimCr4Osxsave = 1u << 18;

// The one machine all kernel code in a test process runs on.
SimMachine& sim();

// The paged guest entry: the page the simulation names for it, the last
// block hwEnterPaged32 received and how many it received.
constexpr u32 kSimPagedEntryPage = 0x1003000;
extern HwPagedEntry simPagedEntry;
extern u32 simPagedEntries;
