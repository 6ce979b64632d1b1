// The emulated CPU: the architectural state of one guest CPU while it is
// handled in software, shared by the virtual CPUs (which copy registers
// between it and the VMCS or VMCB), the emulator and the virtual devices.
// Besides the register file it holds what the emulator needs between
// instructions: the execution mode, the pending-interrupt queue, the event
// ring the run loop drains, the handler lists through which the rest of the
// system hooks selected instructions and the mode-query delegates.
//
// Guest memory is reached only through the checked layer of the OS the CPU
// belongs to (`memory`); nothing here treats a guest address as a host one.
#pragma once

#include "emu/guest_regs.h"
#include "emu/seg_cache.h"
#include "kernel/kit/counted_list.h"
#include "kernel/kit/delegate.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"

class ExecEngine;
struct EmuCpu;

// Listeners told of a guest-physical access (address, size) that the VM's
// memory handlers left unresolved; each runs on the CPU that registered it.
using EmuUnresolvedListeners = DelegateListOf<u64, u32>;

enum EmuCpuMode : u32 {
    kEmuModeReal = 0,
    kEmuModeProtected = 1,
    kEmuModePaged = 2,
    kEmuModeLongVmx = 3,  // IA-32e under VT-x: the virtual CPU keeps the state
    kEmuModeLongSvm = 4,  // IA-32e under AMD-V
    kEmuModeUnrestricted = 5,
};

// Event codes of the ring: what handlers, devices and other CPUs ask of the
// run loop. Codes 1 and 2 only end the batch; 7 leaves the run after every
// event queued before it; the others named here end the run.
enum EmuEvent : u32 {
    kEmuEvNone = 0,
    kEmuEvJump = 1,            // IP changed other than by falling through
    kEmuEvCsLoaded = 2,        // CS was reloaded
    kEmuEvDeliverPending = 3,  // pending interrupts should be delivered
    kEmuEvPeChanged = 4,
    kEmuEvPgChanged = 5,
    kEmuEvModeCheck = 6,  // the mode must be re-evaluated
    kEmuEvLeave = 7,
    kEmuEvUnsupported = 8,
    kEmuEvUnrestrictedInt = 13,
    kEmuEvNotInterruptGate = 14,
    kEmuEvIntQueueFull = 15,
    kEmuEvFetchFailed = 16,
    kEmuEvTimerStorm = 17,
    kEmuEvStop = 18,  // the OS or this CPU is being stopped
    kEmuEvBiosLeave = 20,
    kEmuEvTimeLimit = 21,  // the run's wall-clock bound passed
};

// Error codes the emulator records.
constexpr u32 kErrEmuUnsupported = 33;
constexpr u32 kErrEmuIntQueueFull = 34;
constexpr u32 kErrEmuTimerStorm = 101;

// The ring holds one slot fewer than it has: equal indices mean empty.
constexpr u32 kEmuEventSlots = 32;
struct EmuEventRing {
    u32 slot[kEmuEventSlots];
    volatile u32 write;
    volatile u32 read;
};

constexpr u32 kEmuIntQueueSlots = 64;
constexpr u32 kEmuIntKindSoftware = 1;

// ---- Handler lists ---------------------------------------------------------------------

// A handler answers kEmuHandled when it dealt with the instruction; results
// are OR-ed and the walk stops once the combination is kEmuHandled.
constexpr u8 kEmuHandled = 255;
using EmuHandlerFn = u8 (*)(EmuCpu* cpu, void* context, void* record);

struct EmuHandlerNode : ListNode {
    EmuHandlerFn handler = nullptr;
    void* context = nullptr;
};

// Owns its nodes.
class EmuHandlerList : public CountedList {
public:
    ~EmuHandlerList() override { clear(); }
    // At the tail; false when the node cannot be allocated.
    bool add(EmuHandlerFn handler, void* context);
    // Deletes every node.
    void clear();
};

// Records the lists pass to their handlers.
struct EmuModeChange {
    u32 oldMode;
    u32 newMode;
};
struct EmuVmxInsn {
    u32 code;  // kEmuVmx*
    u8 advance;
};
enum EmuVmxCode : u32 { kEmuVmcall = 5, kEmuVmlaunch = 6, kEmuVmresume = 7, kEmuVmxoff = 8 };
struct EmuIfChange {
    u8 oldIf;
    u8 newIf;  // a handler may change it
};

u8 emuCallHandlers(EmuHandlerList* list, EmuCpu* cpu, void* record);

// ---- Entries the instruction layer fills -----------------------------------------------

// The run loop and the memory layer reach decoding, interrupt delivery and
// the far CS load through this table. Until the instruction layer installs
// its own, every entry is a stub: execution queues the unsupported event,
// delivery does nothing, the CS load is a plain descriptor load and a guest
// exception stops the OS (there is no delivery to the guest yet).
struct EmuExecHooks {
    // Decodes and executes one instruction of 32-bit (table A) or 16-bit
    // (table B) code, consuming its bytes through emuFetchCodeByte.
    void (*execute32)(EmuCpu* cpu);
    void (*execute16)(EmuCpu* cpu);
    // Event 3.
    void (*deliverPending)(EmuCpu* cpu);
    // Reload of CS from its selector at a mode change; 0 on success.
    u32 (*loadCs)(EmuCpu* cpu);
    // An architectural exception caused by the current instruction.
    void (*raiseException)(EmuCpu* cpu, u32 vector, u32 errorCode, bool hasErrorCode);
    // Up to `count` instructions of 32-bit or 16-bit code, each taken as
    // the run loop takes one (emuStepInstruction), stopping once an event
    // is queued; answers how many ran. Given together with the execute
    // entry it repeats; without one the run loop steps through execute.
    u32 (*executeBatch32)(EmuCpu* cpu, u32 count);
    u32 (*executeBatch16)(EmuCpu* cpu, u32 count);
};
// Installs hooks (null: the stubs again). Entries left null keep the stub.
void emuSetExecHooks(const EmuExecHooks* hooks);
const EmuExecHooks& emuExecHooks();

// What an OS's virtual machine does when guest input makes going on
// impossible: its stop path (the observation word, the other CPUs). The
// CPU itself never stops for the guest's sake.
using EmuStopOsFn = void (*)(void* context, EmuCpu* cpu);

// The guest's port I/O (IN, OUT, INS, OUTS): the OS's virtual machine fills
// it with its port bus. size is 1, 2 or 4; a read stores into *value. 0, or
// an error after which the instruction stops (the hook raised the guest's
// exception or stopped the OS).
using EmuPortFn = u32 (*)(void* context, EmuCpu* cpu, u16 port, u32 size, bool write, u32* value);
// The VM's memory handlers, for a guest-physical access that the OS's memory
// does not cover (device registers, pages of no one): 0 when a device took
// it; otherwise an error after which the instruction stops, the handlers
// having told the unresolved-access listeners (or stopped the OS).
using EmuPhysFn = u32 (*)(void* context, EmuCpu* cpu, u64 physical, u32 size, bool write, void* buffer);
// The VM's CPUID model: takes the leaf from EAX (subleaf ECX) and writes
// EAX, EBX, ECX and EDX.
using EmuCpuidFn = void (*)(void* context, EmuCpu* cpu);
// The VM's model-specific registers: true when the model answered the read
// (into *value) or took the write.
using EmuMsrFn = bool (*)(void* context, EmuCpu* cpu, u32 msr, bool write, u64* value);
// The guest CPU's interrupt controller: the next external vector to
// deliver, 0 when none.
using EmuAcceptIntFn = u32 (*)(void* context, EmuCpu* cpu);

// ---- The state --------------------------------------------------------------------------

struct EmuTableReg {
    u16 limit;
    u64 base;
};

// The instruction fetch: code bytes are copied out of one guest page at a
// time and the cursor translates again at each page boundary, so it never
// reads past the page that was checked.
constexpr u32 kEmuFetchBytes = 64;
// The longest instruction the processor accepts; a longer one is #GP.
constexpr u32 kEmuMaxInsnBytes = 15;
// The next byte's linear address is bytesAt + pos and the instruction's
// first byte is at insnPos, counted from bytes[0] like pos (below 0, as
// u32, once a refill mid-instruction moved the window on): a fetch moves
// one 32-bit index only.
struct EmuFetchCursor {
    u64 bytesAt;  // linear address of bytes[0]
    u64 host;     // host address of bytes[0]: what a write is compared with
    u32 fill;     // bytes held in `bytes`
    u32 pos;      // next byte of `bytes`
    u32 insnPos;  // the instruction's first byte
    // Where the inline fetch hands over to the checked one: the end of the
    // bytes held, or the instruction's 15-byte bound once prefixes could
    // make it longer.
    u32 stop;
    // The bytes came from the run's code page without paging: a jump
    // among them needs only the page's own checks.
    u8 fromPage;
    // Room beyond the bytes held: the decoded-instruction look compares a
    // dword at any position, masked to the instruction.
    u8 bytes[kEmuFetchBytes + 4];
};

// Decoded instructions: the common forms with a ModR/M byte (the ALU
// operations and MOV between registers and memory) and the operand-size
// prefixed INC and DEC, decoded once and indexed by the low bits of their
// linear address. An entry serves only while the bytes at the cursor, all
// of them held there, are the bytes it was decoded from for the same code
// size: whatever changed the code (a write the fetch's line drop saw, a
// new mapping or layout, which refetch the bytes) changes what is
// compared, so the new bytes run.
struct EmuDecoded;
using EmuDecodedFn = void (*)(EmuCpu* cpu, const EmuDecoded& d);
constexpr u32 kEmuDecodedSlots = 256;
// The longest form an entry holds: one compare of a dword tells its bytes.
constexpr u32 kEmuDecodedBytes = 4;
struct EmuDecoded {
    u32 bytes;  // the instruction's bytes, zero beyond its length
    u32 mask;   // ones over its length
    EmuDecodedFn run;
    u8 length;
    u8 code;  // the code size it was decoded for, plus 1 (0: empty)
    u8 reg;   // the register operand (the destination of a register form)
    u8 rm;    // the r/m register, or the source of a register form
    u8 base;  // the memory operand's registers (kEmuDecodedNoReg: none)
    u8 index;
    u8 stack;  // SS by default
    u32 disp;
};
// The register number of no register (the general registers are 0-7).
constexpr u8 kEmuDecodedNoReg = 8;

// The code page a run fetches from: a copy of one guest-physical page, its
// 64-byte lines read through the OS's checked memory as the fetch first
// needs them. It holds while the checked layer's generation is the one it
// was made at and the CPU's view is the same (the CPU's own writes beside
// it keep it); every other event than a jump and every run's start and end
// drop it, so it never outlives the run.
constexpr u32 kEmuCodePageBytes = 4096;
constexpr u32 kEmuCodeLineBytes = 64;
struct EmuCodePage {
    u64 physical;  // of byte 0
    u64 host;      // its host address: a write through any window onto the frame drops lines
    u64 lines;     // bit n: line n is held
    const GuestMemory* memory;
    u32 generation;
    u8 armed;  // a run is in progress
    u8 valid;
    u8 bytes[kEmuCodePageBytes];
};

// Windows a run keeps open onto the guest-physical pages its operands and
// code lines touch, so an access re-checks only that it still lies in a
// page of the OS's memory as laid out when the window was opened (the
// guest's paging is walked for every access as before). Opened only while
// a run is in progress; its start and end close them.
constexpr u32 kEmuDataWindows = 4;
struct EmuDataWindows {
    GuestPageWindow slot[kEmuDataWindows];
    u32 next;  // the slot a miss takes next
    u32 last;  // the slot that served last
    u32 prev;  // the one that served before it (a stack beside the data)
};

// CR0.PE: protected mode.
constexpr u64 kEmuCr0Pe = 1;

constexpr u64 kEmuResetPat = 0x0007040600070406ull;

// The guest's x87 and SSE state while it is emulated, in the FXSAVE layout;
// the virtual CPU loads it from and stores it to the physical FPU around
// emulation.
constexpr u32 kEmuFxAreaBytes = 512;
constexpr u32 kEmuFxFcw = 0;
constexpr u32 kEmuFxFsw = 2;
constexpr u32 kEmuFxFtw = 4;
constexpr u32 kEmuFxMxcsr = 24;
constexpr u32 kEmuFxMxcsrMask = 28;
// MXCSR bits the emulated processor implements (DAZ included).
constexpr u32 kEmuMxcsrMask = 0xFFFF;

struct EmuCpu {
    // Pending guest interrupts.
    u32 intVector[kEmuIntQueueSlots] = {};
    u8 intKind[kEmuIntQueueSlots] = {};
    u32 intRead = 0;
    u32 intWrite = 0;
    u32 timerIntCount = 0;
    volatile u8 intPending = 0;
    // An interrupt shadow (STI that set IF, a load of SS) opened by the
    // instruction counted as shadowAt: external interrupts wait until the
    // instruction after it completed. deliveryDeferred asks the run loop
    // for delivery again after that instruction.
    u64 shadowAt = 0;
    u8 shadowOpen = 0;
    u8 deliveryDeferred = 0;

    EmuEventRing eventRing = {};

    EmuHandlerList swIntHandlers;       // INT n, INT3, INTO; record: u32 vector
    EmuHandlerList modeChangeHandlers;  // EmuModeChange
    EmuHandlerList ud2Handlers;         // one unused byte
    EmuHandlerList vmxInsnHandlers;     // EmuVmxInsn
    EmuHandlerList ifChangeHandlers;    // EmuIfChange
    EmuHandlerList haltHandlers;        // a HLT the privilege allows; one unused byte

    EmuFetchCursor fetch = {};
    EmuDecoded decoded[kEmuDecodedSlots] = {};
    EmuCodePage codePage = {};
    EmuDataWindows dataWindows = {};
    // A near transfer stayed in the code page without an event: the batch
    // went on, and the run loop counts it as the jump event it replaces.
    u8 jumpedInPage = 0;
    u64 insnCount = 0;
    u32 repPrefix = 0;
    // 1 while the current instruction carries a LOCK prefix.
    u8 lockPrefix = 0;
    // Set when the current instruction faulted: IP stays on it.
    u8 insnFaulted = 0;

    // General registers 0-15, RIP and the CR2 image, in the world switch's
    // layout.
    GuestRegs regs = {};
    EmuSegCache* segOverride = nullptr;
    EmuSegCache es = {}, cs = {}, ss = {}, ds = {}, fs = {}, gs = {}, ldtr = {}, tr = {};
    u32 eflags = 0;
    u64 cr0 = 0;
    u64 cr2 = 0;
    u64 cr3 = 0;
    u32 cr4 = 0;
    EmuTableReg gdtr = {};
    EmuTableReg idtr = {};
    u32 dr[8] = {};
    u32 sysenterEip = 0, sysenterEsp = 0, sysenterCs = 0;
    u32 scratch = 0;
    u64 pat = 0;
    // XCR0 as the guest's XSETBV set it (x87 only from reset); the virtual
    // CPUs load it around each guest run.
    u64 xcr0 = 1;
    u8 fxState[kEmuFxAreaBytes] = {};
    u32 addrSize32 = 0;
    u32 opSize32 = 0;
    // The code segment's default size for the current instruction, which
    // the 66 and 67 prefixes invert.
    u32 codeSize32 = 0;

    // Delegates that recompute `mode` while the guest runs in hardware in
    // IA-32e mode; each runs only on the CPU that registered it.
    DelegateListOf<u32*> modeQuery;

    u32 mode = kEmuModeReal;
    u64 tscOffset = 0;

    // The OS's checked guest-physical memory; every access goes there.
    const GuestMemory* memory = nullptr;
    EmuStopOsFn stopOs = nullptr;
    void* stopOsContext = nullptr;
    // The VM's list of unresolved-access listeners (none outside a VM): a
    // run of the emulator listens on it for its own CPU.
    EmuUnresolvedListeners* unresolvedListeners = nullptr;
    // Without a port hook a read gives all ones and a write is dropped.
    EmuPortFn portAccess = nullptr;
    void* portContext = nullptr;
    // Without memory handlers an access outside the OS's memory stops it.
    EmuPhysFn physAccess = nullptr;
    void* physContext = nullptr;
    // Without a model CPUID answers zeros; MSRs other than the TSC read 0
    // and ignore writes.
    EmuCpuidFn cpuid = nullptr;
    void* cpuidContext = nullptr;
    EmuMsrFn msrAccess = nullptr;
    void* msrContext = nullptr;
    // Asked while intPending is set and the guest's IF is 1.
    EmuAcceptIntFn acceptInterrupt = nullptr;
    void* acceptContext = nullptr;
    // Nesting of exception deliveries: a fault while delivering one is a
    // double fault, a third one stops the OS.
    u8 deliveryDepth = 0;
    // Interrupts and exceptions delivered so far.
    u32 deliveries = 0;

    // Innermost engine of the runs in progress, null when none runs.
    ExecEngine* currentEngine = nullptr;

    u64& gpr(u32 n) { return regs.slot[n]; }
    u64& rip() { return regs.slot[kGuestRip]; }
    // The low half of RIP, the upper one kept: one 32-bit store (the host
    // is little-endian like the guest).
    void setIp32(u32 ip) { __builtin_memcpy(&regs.slot[kGuestRip], &ip, sizeof ip); }
    u64& cr2Image() { return regs.slot[kGuestCr2]; }
};

// ---- Life cycle and mode -----------------------------------------------------------------

// Empty queues and lists, the reset registers; memory is the OS's view.
void emuCpuSetup(EmuCpu* cpu, const GuestMemory* memory);
// Queues and ring emptied, handler nodes deleted, reset registers, counters
// 0, mode 0. Returns 0.
u32 emuCpuReset(EmuCpu* cpu);
// Deletes every handler and mode-query node.
void emuCpuDestroy(EmuCpu* cpu);

void emuSetCpuMode(EmuCpu* cpu, u32 mode);
// For modes 3 and 4 the calling CPU's mode-query delegates rewrite the mode
// first.
u32 emuGetCpuMode(EmuCpu* cpu);

// The guest's stop path: records the error, stops the OS through the
// installed stop function and ends the run (event 18). Returns the code.
u32 emuStopGuest(EmuCpu* cpu, u32 code, u32 location, u32 d1 = 0, u32 d2 = 0, u32 d3 = 0, u32 d4 = 0);
// Through the installed delivery; marks the instruction as faulted.
void emuRaiseException(EmuCpu* cpu, u32 vector, u32 errorCode, bool hasErrorCode);

// ---- Event ring and pending interrupts ---------------------------------------------------

// Interrupts stay off while the indices change; a push into a full ring is
// dropped (false).
bool emuQueueEvent(EmuEventRing* ring, u32 code);
// 0 when empty. Only the owning CPU pops.
u32 emuDequeueEvent(EmuEventRing* ring);
void emuEventRingReset(EmuEventRing* ring);
inline bool emuEventRingEmpty(const EmuEventRing* ring) { return ring->read == ring->write; }
inline bool emuQueueEvent(EmuCpu* cpu, u32 code) { return emuQueueEvent(&cpu->eventRing, code); }

// Queues a guest interrupt and asks for delivery (event 3); a full queue
// pushes event 15 instead and answers false.
bool emuQueueInterrupt(EmuCpu* cpu, u32 vector, u8 kind);
// The oldest pending interrupt; false when none.
bool emuTakeInterrupt(EmuCpu* cpu, u32* vector, u8* kind);

// The unsupported-instruction handler of every empty opcode-table entry.
void emuUnsupportedOpcode(EmuCpu* cpu);

// A change of EFLAGS.IF by an instruction or interrupt delivery: the
// IF-change handlers may claim it; setting IF asks for delivery. The guest's
// IF never reaches the host CPU's.
void emuSetGuestIf(EmuCpu* cpu, u8 newIf);

// VMCALL, VMLAUNCH, VMRESUME, VMXOFF: the handlers may claim it; otherwise
// #UD with IP on the instruction.
void emuVmxInstruction(EmuCpu* cpu, u32 code);

// ---- Segments --------------------------------------------------------------------------

// Fills the cache from its selector by the rules of the current CR0.PE;
// 0 on success, else an error with `loaded` 0 (the guest was stopped for a
// selector beyond its table or an unreadable table).
u32 emuLoadSegmentDescriptor(EmuCpu* cpu, EmuSegCache* cache);
// The checks of a load of selector into a data segment register or SS by
// an instruction (MOV, POP, LDS and its kind) in protected mode: #GP, #SS
// or #NP with the selector's error code (#GP(0) for a null SS) as the
// processor raises them; 0 when the load may go on. Nothing is loaded.
u32 emuCheckSegmentLoad(EmuCpu* cpu, const EmuSegCache* target, u16 selector);

// A data or stack access at segment:offset the cache's fast test did not
// pass: 0 when it may go on after all, else #SS(0) for the stack segment or
// #GP(0) for another was raised and the error is returned.
u32 emuSegmentAccessSlow(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, bool write);
// 0 when an access of length bytes at segment:offset lies within the
// segment's limit through a usable register whose type admits it (a write
// needs writable data, a read anything but execute-only code); otherwise
// the fault above. Outside protected mode only the limit counts.
inline u32 emuCheckSegmentAccess(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, bool write) {
    if (segment->present != 0 && emuSegTypeAllows(segment, write) && emuSegWithinLimit(segment, offset, length))
        return 0;
    return emuSegmentAccessSlow(cpu, segment, offset, length, write);
}

// The 8 descriptor bytes of selector, with the accessed bit (code and data)
// or the busy bit (available TSS) set in guest memory by a locked update.
u32 emuReadDescriptor(EmuCpu* cpu, u16 selector, u8 out[8]);
