// The vendor-independent part of the monitor that watches a privileged OS
// on one of its cores: the guest registers, the port and guest-physical
// range handlers, the I/O-port policy with its once-per-port report, the
// guest page walk and guest memory access, the reactions to second-level
// violations, and the few legacy devices the monitor emulates (the COM port
// whose lines go to the log, the locked RTC and PCI configuration ports).
// The vendor classes supply what lives in the VMCB or VMCS, the
// second-level tables, start-up, the run loop and shut-down.
//
// Guest memory is reached only through the OS's checked view: a guest
// page-table entry or operand outside the OS's share is a failed access.
#pragma once

#include "emu/guest_regs.h"
#include "kernel/control_regs.h"
#include "kernel/kit/counted_list.h"
#include "kernel/kit/kit_object.h"
#include "kernel/msr.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vmm/guest_cpu.h"
#include "vmm/slat.h"
#include "vmm/vm_exit.h"

struct OsRecord;
struct OsModeRecord;
struct OsModeCpu;
class VmMonitor;
// The decoder of trapped memory accesses (vmm/mmio_decoder.h).
class MmioDecoder;
class MonLegacyIde;

constexpr u64 kVmMonAddressLimit = 1ull << 48;
constexpr u32 kVmMonMaxAccess = 64;
constexpr u32 kVmMonComLineLength = 80;
constexpr u16 kVmMonComPorts = 8;
// Elements of a REP INS/OUTS carried out per exit; the rest runs on the
// next exit of the same instruction.
constexpr u32 kVmMonStringChunk = 64;
// The I/O ports, and how many of them a bit of the monitor's map of handled
// ports stands for.
constexpr u32 kVmMonPorts = 0x10000;
constexpr u32 kVmMonPortBlock = 16;
// Budget of the per-OS lock word in the holder's token (about 16.7 s of
// 256 us waits).
constexpr u16 kVmMonLockBudget = 0xFF00;

constexpr u16 kRtcIndexPort = 0x70;
constexpr u16 kRtcDataPort = 0x71;
constexpr u16 kPciConfigAddressPort = 0xCF8;
constexpr u16 kPciResetControlPort = 0xCF9;
constexpr u16 kPciConfigDataPort = 0xCFC;
constexpr u16 kPciConfigLastPort = 0xCFF;
constexpr u32 kPciConfigEnable = 1u << 31;
// Reset-control bits of port 0xCF9: system reset, reset CPU, full reset.
constexpr u32 kPciResetRequestBits = 0x0E;

// The legacy UART registers the COM port answers.
constexpr u16 kUartData = 0;
constexpr u16 kUartInterruptId = 2;
constexpr u16 kUartLineStatus = 5;
constexpr u16 kUartScratch = 7;
constexpr u32 kUartLineStatusIdle = 0x60;  // transmitter empty
constexpr u32 kUartNoInterrupt = 2;

constexpr u32 kRflagsDf = 1u << 10;
constexpr u32 kRflagsVm = 1u << 17;
constexpr u32 kCr0ProtectionEnable = 1u << 0;

// A port range the monitor serves itself instead of blocking it.
class MonPortHandler : public KitObject {
public:
    // value holds the written bytes, or receives the read ones (it starts
    // at 0). True when the access is done; false ends the OS's monitors.
    virtual bool access(bool isRead, u16 port, u32 size, u32* value) = 0;
};

// A guest-physical range the monitor serves itself.
class MonRangeHandler : public KitObject {
public:
    virtual bool access(bool isRead, u64 physical, u32 size, void* buffer) = 0;
};

// The line the OS prints through its COM-to-log port, shared by its cores.
struct MonComLine {
    u32 osNumber;
    char text[kVmMonComLineLength + 1];
    u32 length;
    u8 scratch;
};

// The per-OS object shared by the monitors of all cores of one OS: the lock
// word of its list and of shut-downs, the monitors themselves and the COM
// line.
class VmMonitorOs : public KitObject {
public:
    volatile u32 lock = 0xFFFFFFFFu;
    LinkList monitors;
    MonComLine* com = nullptr;
    void* xhci = nullptr;  // the xHCI sharing layer's device for this OS
    ~VmMonitorOs() override;
};
// Null when it cannot be allocated. The COM line exists when the mode
// record names a COM-to-log port, the xHCI device when that layer makes one.
VmMonitorOs* vmMonitorOsCreate(const OsRecord* os, const OsModeRecord* mode);

// The per-OS lock: a spin-with-takeover lock word, token 0xFF000000 | APIC id.
void vmMonLockAcquire(VmMonitorOs* perOs, u32 apicId);
void vmMonLockRelease(VmMonitorOs* perOs, u32 apicId);

// Port 0x70-0x71 and 0xCF8-0xCFF: served only while the OS holds the
// registry lock that serialises them between OSes. The PCI configuration
// data ports then reach only functions of this OS.
class MonPortGuard : public MonPortHandler {
public:
    MonPortGuard(VmMonitor* monitor, const char* path, const char* key);
    bool access(bool isRead, u16 port, u32 size, u32* value) override;

private:
    bool lockHeld();
    bool configAccess(bool isRead, u16 port, u32 size, u32* value);

    VmMonitor* monitor_;
    const char* path_;
    const char* key_;
    u32 configAddress_ = 0;  // this core's view of 0xCF8
};

// Base port .. base + 7: a UART whose transmitted lines go to the log.
class MonComPort : public MonPortHandler {
public:
    explicit MonComPort(MonComLine* line) : line_(line) {}
    bool access(bool isRead, u16 port, u32 size, u32* value) override;
    void setBase(u16 base) { base_ = base; }

private:
    void put(u8 byte);
    void flush();

    MonComLine* line_;
    u16 base_ = 0;
};

// Bits of the local APIC interrupt command register.
constexpr u32 kIcrDeliveryMask = 7u << 8;
constexpr u32 kIcrDeliverySmi = 2u << 8;
constexpr u32 kIcrDeliveryNmi = 4u << 8;
constexpr u32 kIcrDeliveryInit = 5u << 8;
constexpr u32 kIcrDeliveryStartup = 6u << 8;
constexpr u32 kIcrLogical = 1u << 11;
constexpr u32 kIcrLevelAssert = 1u << 14;
constexpr u32 kIcrTriggerLevel = 1u << 15;
constexpr u32 kIcrShorthandMask = 3u << 18;
constexpr u32 kIcrShorthandSelf = 1u << 18;
constexpr u32 kIcrShorthandAll = 2u << 18;

// What becomes of an interrupt command of the guest's.
enum class MonIcrAction : u8 {
    Send,      // through this core's APIC as written
    Refuse,    // reported and dropped: it may reach another OS's CPUs
    QueueNmi,  // an NMI to this very core, queued for its guest
    // INIT or start-up to the OS's own CPUs, carried out by their monitors
    // (never through the APIC: an INIT would reset a core in host mode)
    StartOwn,
};

// The action for an ICR value of the core self of an OS whose CPUs are
// cpus[0..count). For StartOwn, targets[0..*targetCount) are the OS's CPUs
// it names, self left out (a running core is never restarted); targets
// holds count entries. NMI, SMI, INIT and start-up reach only the OS's own
// CPUs: by physical id, by the self shorthand or, for INIT and start-up, by
// "all excluding self"; fixed and other deliveries are not restricted.
MonIcrAction monIcrDecide(u32 low, u32 destination, u32 self, const u8* cpus, u32 count, u8* targets, u32* targetCount);

// The start-up word a monitor parked for its start-up keeps: set by the
// monitors of the OS's other cores under the per-OS lock.
constexpr u32 kMonStartupInit = 1u << 8;       // an INIT came: a start-up IPI may follow
constexpr u32 kMonStartupRequested = 1u << 9;  // a start-up IPI came, its vector in bits 0-7
// The parked core looks for its start-up this often, while it waits.
constexpr u32 kMonParkedPollUs = 100;

class VmMonitor : public GuestCpu {
public:
    VmMonitor(u32 apicId, OsRecord* os, OsModeRecord* mode, OsModeCpu* slot, VmMonitorOs* perOs);
    ~VmMonitor() override;

    // ---- GuestCpu ---------------------------------------------------------
    bool fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) override;
    bool isLongMode() override { return exitMode().longMode != 0; }
    void getCodeSize(u8* csL, u8* csD) override;
    bool isProtectedMode() override { return (exitMode().cr0 & 1u) != 0; }
    u32 getFlags() override { return static_cast<u32>(getRflags()); }
    void setFlags(u32 flags) override { setRflags(flags); }
    u64 getReg(u32 reg) override { return reg < kGuestRegSlots ? regs_.slot[reg] : 0; }
    u64 readReg(u32 reg, u32 size) override;
    void writeReg(u32 reg, u64 value, u32 size, bool zeroExtend) override;
    bool readVirt64(u64 address, u64* value) override;
    bool writeVirt(u64 address, u64 value, u32 size) override;
    u64 linearFromReg(u32 operandSize, u32 segment, u32 reg) override;
    u64 translate(u64 address) override;
    bool readGuest(u64 address, u64 physical, u32 size, void* buffer) override;
    bool writeGuest(u64 address, u64 physical, u32 size, const void* buffer) override;

    // ---- vendor slots -----------------------------------------------------
    // Host-physical address of a guest-physical one through the second-level
    // tables; all ones when unmapped.
    virtual u64 guestPhysToHost(u64 physical) = 0;
    virtual u64 getCr0() = 0;
    virtual u64 getCr3() = 0;
    virtual u64 getCr4() = 0;
    virtual u64 getEfer() = 0;
    virtual u64 getRflags() = 0;
    virtual void setRflags(u64 flags) = 0;
    // The base of segment ES, CS, SS, DS, FS or GS (GuestSegment).
    virtual u64 getSegmentBase(u32 segment) = 0;
    // One 4 KB page in the OS's second-level tables; the table pool is
    // mapped at poolWindow() during the call. False when no table page is
    // left.
    virtual bool mapPage(u64 physical, u64 host, bool read, bool write, bool execute, bool flag4) = 0;
    // Clears a page mapPage mapped to host and gives back the tables that
    // leaves empty; false when the page maps elsewhere. The pool as for mapPage.
    virtual bool unmapPage(u64 physical, u64 host) = 0;
    virtual bool init() = 0;
    virtual bool run() = 0;
    virtual bool shutdown() = 0;
    // An NMI the OS sends to this very core: it goes into the guest, never
    // through the APIC to the hypervisor's own NMI handler.
    virtual void queueNmi() = 0;

    u64 getDsBase() { return getSegmentBase(kGuestSegDs); }
    u64 getEsBase() { return getSegmentBase(kGuestSegEs); }
    u64 getSsBase() { return getSegmentBase(kGuestSegSs); }

    // ---- handlers and exits -----------------------------------------------
    bool addPortHandler(u16 first, u16 last, MonPortHandler* handler);
    bool addMmioHandler(u64 first, u64 last, MonRangeHandler* handler);
    // A trapped IN or OUT: a handler or the blocked-port report.
    bool portAccess(bool isRead, u16 port, u32 size, u32* value);
    // An I/O exit; its segment is the one a prefix of OUTS names (DS
    // without), its address size the width of RSI/RDI/RCX (2, 4 or 8). True
    // when the guest may continue.
    bool ioExit(const VmExitIo& io);
    // An IN or OUT (not INS or OUTS) of size 1, 2 or 4 through RAX, as
    // ioExit takes it but without moving RIP: the vendors' straight path
    // for the exit guests make most, RIP moved by the exit's own length.
    bool portExit(bool isRead, u16 port, u32 size) {
        return blockedWriteReported(isRead, port, size) || portTransfer(isRead, port, size);
    }
    // A blocked OUT whose ports were all reported before: dropped, nothing
    // to do. Two looks at maps, inline on the path of every port exit.
    bool blockedWriteReported(bool isRead, u16 port, u32 size) const {
        return !isRead && !portMayBeHandled(port) && reportedBefore(port, size);
    }
    // portExit past that look: the handler or the report, and RAX for an IN.
    bool portTransfer(bool isRead, u16 port, u32 size);
    // A second-level violation at physical; false when the OS is to stop.
    bool memViolation(bool read, bool write, bool execute, u64 physical);

    bool startCore();
    bool runCore() { return run(); }
    // The exits of this core by reason, as one log line (when its run ends).
    void reportExitCounts();
    bool shutdownCore();

    u32 apicId() const { return cpu_; }
    const OsRecord* os() const { return os_; }
    OsModeRecord* mode() const { return mode_; }
    OsModeCpu* slot() const { return slot_; }
    VmMonitorOs* perOs() const { return perOs_; }
    u32 osNumber() const;
    bool bootCore() const { return bootCore_ != 0; }
    GuestRegs& regs() { return regs_; }
    MmioDecoder* decoder() const { return decoder_; }
    const VmExitCounts& exitCounts() const { return exitCounts_; }

    // An interrupt command of the guest's: INIT, start-up and NMI only to the
    // OS's own CPUs (else reported and dropped); an NMI to this core alone is
    // queued for its guest, INIT and start-up are carried out by the
    // monitors of the cores they name; the rest is sent by this core.
    bool writeIcr(u32 low, u32 high, bool x2apic);

    // The core waits in its parking loop for the OS's INIT and start-up.
    bool waitingForStartup() const { return waitingSipi_ != 0; }
    void setWaitingForStartup(bool waiting) { waitingSipi_ = waiting ? 1 : 0; }
    // An INIT or start-up IPI of the OS's for this parked core (ICR low
    // word); ignored once the core runs, as the CPU ignores it then.
    void deliverStartup(u32 low);
    // On a parked core: the start-up vector the OS sent after its INIT, the
    // core no longer parked; false while none came.
    bool takeStartup(u8* vector);
    u32 startupWord() const { return startup_; }
    // Whether the monitor of the OS's boot core runs its guest.
    bool bootMonitorRunning() const;

protected:
    // The xAPIC page mapped read-only for the guest, so that its writes exit
    // and the interrupt command is checked before it reaches the APIC; true
    // in x2APIC mode or without a page.
    bool guardApicPage();
    // INIT or start-up (ICR low word) to the OS's cores targets[0..count),
    // through their monitors.
    void startOwnCores(u32 low, const u8* targets, u32 count);

    // The segment a prefix of the string I/O instruction at RIP names (DS
    // without one) and its address size; false unless its opcode lies in
    // [firstOpcode, 0x6F] (INS 0x6C-0x6D, OUTS 0x6E-0x6F) after at most 15
    // bytes of prefixes.
    bool stringIoPrefixes(u8 firstOpcode, u32* segment, u32* addressSize);

    // The length of the instruction at RIP from its bytes, in the code size
    // of the exit's mode; 0 when it cannot be read or is no whole
    // instruction. What skips an instruction the exit names no length for.
    u32 decodedLength();

    // The guest's mode at the exit being handled: read from the vendor's
    // state at its first use, as most exits (ports, CPUID) decode nothing.
    struct ExitMode {
        u8 longMode;
        u8 csL;
        u8 csD;
        u32 cr0;
    };
    const ExitMode& exitMode() {
        if (exitModeRead_ == 0) {
            readExitMode(&exitMode_);
            exitModeRead_ = 1;
        }
        return exitMode_;
    }
    // At each exit, before its handler runs.
    void newExit() { exitModeRead_ = 0; }
    virtual void readExitMode(ExitMode* mode) = 0;

    VmExitCounts exitCounts_{};
    GuestRegs regs_{};
    // Set while a non-boot core waits in its parking loop for its start-up.
    u8 waitingSipi_ = 0;
    u32 poolWindow() const { return poolWindow_; }
    // The table pool for one change of the second-level tree: the exit's
    // window, or one mapped for the call (*own set); 0 when there is none.
    u32 openTablePool(bool* own);
    void closeTablePool(u32 window, bool own);
    // The OS's memory through a private copy of its ranges, taken at the
    // first use: other CPUs change and free nodes of the working map while
    // this OS runs, and the checked layer walks its list without a lock.
    const GuestMemory* guestMemory();

private:
    struct PortNode : ListNode {
        u16 first;
        u16 last;
        MonPortHandler* handler;
    };
    struct RangeNode : ListNode {
        u64 first;
        u64 last;
        MonRangeHandler* handler;
    };

    ExitMode exitMode_{};
    u8 exitModeRead_ = 0;

    void buildIoPolicy();
    void createOwnedHandlers();
    MonRangeHandler* rangeHandlerAt(u64 physical);
    bool pieceReachable(u64 physical, u32 size);
    bool guestPiece(bool isWrite, u64 address, u64 physical, u32 size, u8* bytes);
    bool fetchKept(u64 address, u8* bytes);
    bool readTableEntry(u64 physical, u32 size, u64* entry);
    u64 lowerWalk(u64 pdptEntryAddress, u64 address, bool gigaPages);
    // Whether every port of the access and the header were reported already.
    bool reportedBefore(u16 port, u32 size) const {
        if (reportHeader_ != 0 || reported_ == nullptr) return false;
        // At most four ports from bit port % 8 on: within two bytes of the
        // map; ports past 0xFFFF do not exist and count as reported.
        const u32 bit = port % 8;
        const u32 wanted = ((1u << size) - 1) << bit;
        u32 window = reported_[port / 8];
        if (wanted > 0xFFu) window |= (port < kVmMonPorts - 8 ? reported_[port / 8 + 1] : 0xFFu) << 8;
        return (window & wanted) == wanted;
    }

    // Whether a handler's range may hold port: its block of ports holds a
    // handler's port (false: the port is blocked, no handler to look for).
    bool portMayBeHandled(u16 port) const {
        const u32 block = port / kVmMonPortBlock;
        return ((portHandlerBlocks_[block / 32] >> (block % 32)) & 1u) != 0;
    }
    // The report of a blocked access not reported before (the caller checks).
    void blockedReport(bool isRead, u16 port, u32 size, u32* value);
    bool stringElement(bool isRead, u16 port, u32 size, u32 segment, u32 addressSize);

    MmioDecoder* decoder_ = nullptr;
    GuestMemory memory_{};
    MemRange* memoryRanges_ = nullptr;
    u8 memoryKept_ = 0;
    // The page of the OS's memory the last instruction came from, kept
    // mapped: an exit reads its instruction through it instead of mapping a
    // window of its own each time.
    GuestMapping codeWindow_{};
    u64 codePage_ = 0;
    u32 constOne_ = 1;
    u64 constAllOnes_ = ~0ull;
    u32 cpu_;
    OsRecord* os_;
    OsModeRecord* mode_;
    OsModeCpu* slot_;
    VmMonitorOs* perOs_;
    CountedList portHandlers_;
    // One bit a block of kVmMonPortBlock ports: set where a handler's range
    // reaches into the block.
    u32 portHandlerBlocks_[kVmMonPorts / kVmMonPortBlock / 32] = {};
    CountedList rangeHandlers_;
    u8 portsReady_ = 0;
    u8 reportHeader_ = 1;
    // The mode record's map of the ports reported (its I/O bitmap mapping).
    u8* reported_ = nullptr;
    u8 bootCore_ = 0;
    u32 poolWindow_ = 0;
    SlatRefusals refusals_{};  // the last redirected reads
    MonPortGuard* rtcGuard_ = nullptr;
    MonPortGuard* pciGuard_ = nullptr;
    MonComPort* com_ = nullptr;
    MonLegacyIde* ide_ = nullptr;
    MonRangeHandler* xhci_ = nullptr;
    MonRangeHandler* apicGuard_ = nullptr;
    u8* scratch_ = nullptr;
    u32 icrHigh_ = 0;           // the guest's last write of the high half
    volatile u32 startup_ = 0;  // kMonStartup... and the vector

    friend class MonApicGuard;
};
