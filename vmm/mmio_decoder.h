// The decoder and executor of one trapped instruction: when a guest touches a
// guest-physical range that a device handles, the instruction is left
// unexecuted; this decodes it from guest memory, performs it against the
// device and the guest's registers and moves the guest past it. It knows the
// data-moving and logic instructions that drivers use on device registers and
// refuses everything else (the caller then stops that OS). It works only
// through GuestCpu, so the same code serves both vendors' monitors and the
// MMIO fallback of virtualized OSes.
#pragma once

#include "kernel/types.h"
#include "vmm/guest_cpu.h"
#include "vmm/vm_mmio_bus.h"

// The device behind the trapped guest-physical address; the monitor
// implements it by dispatching to its range handlers. False when no device
// takes the access.
class MmioRangeAccess {
public:
    virtual ~MmioRangeAccess() = default;
    virtual bool rangeAccess(bool isRead, u64 physical, u32 size, void* buffer) = 0;
};

enum MmioDecodeStatus : u32 {
    kMmioDecodeDone = 0,
    kMmioNotEmulated = 4,      // unknown opcode, or a form this decoder does not perform
    kMmioHookRefused = 8,      // the opcode's own decode step refused its prefix or /r
    kMmioFetchFailed = 9,      // the bytes at RIP could not be read
    kMmioTooLong = 10,         // more than 15 instruction bytes
    kMmioOperandRefused = 11,  // register form, or an address whose segment base is not known
    kMmioAccessFailed = 12,    // a guest or device access failed during execution
};

// Operand types of the opcode tables.
enum MmioOperandType : u32 {
    kMmioOpNone = 2,
    kMmioOpRmWrite = 3,  // r/m memory operand, written without reading it first
    kMmioOpRm = 4,       // r/m memory operand, read (and written back when the result is)
    kMmioOpReg8 = 5,
    kMmioOpReg = 6,
    kMmioOpRegZx = 7,  // register of its own size (MOVZX, MOVSX)
    kMmioOpImm = 8,
    kMmioOpImm8 = 9,
    kMmioOpAcc = 10,
    kMmioOpMoffs = 11,
    kMmioOpStrDst = 12,  // ES:[RDI]
    kMmioOpStrSrc = 13,  // DS:[RSI], segment override honoured
    kMmioOpStack = 14,   // SS:[RSP]
    kMmioOpMmx = 15,
    kMmioOpMem8 = 16,
    kMmioOpXmm = 17,
    kMmioOpMem16 = 18,
};

enum MmioEntryKind : u32 {
    kMmioKindNone = 0,
    kMmioKindInstr = 1,
    kMmioKindPrefix = 2,
    kMmioKindHooked = 3,
    kMmioKindEscape = 4,
};

// Size flags of a table entry: bit 0 scales with the operand-size attribute,
// byte 1 is the base size in bytes (0: no emulation), 0x1000 a 16-byte move.
constexpr u32 kMmioSizeScales = 0x1;
constexpr u32 kMmioSizeLockable = 0x2;  // LOCK is allowed (memory destination written)
constexpr u32 kMmioSize16 = 0x1000;     // base size 16 in byte 1

enum MmioPrefixState : u8 {
    kMmioPrefixNone = 0,
    kMmioPrefix66 = 1,
    kMmioPrefixF2 = 2,
    kMmioPrefixF3 = 3,
    kMmioPrefix66F2 = 4,
};

class MmioDecoder;
using MmioExecFn = void (MmioDecoder::*)();
using MmioHookFn = bool (MmioDecoder::*)();

struct MmioOpEntry {
    const char* mnemonic;
    u32 kind;
    u32 sizeFlags;
    u32 dst;
    u32 src;
    MmioExecFn execute;
    MmioHookFn hook;
};

constexpr u32 kMmioOpcodes = 256;
struct MmioOpTable {
    MmioOpEntry entry[kMmioOpcodes];
};

class MmioDecoder {
public:
    // useGuestMemory: the monitors' decoders (the trapped operand goes to the
    // range device, everything else through readGuest/writeGuest); without
    // it the trapped operand is the value of the access record (the MMIO
    // fallback of virtualized OSes). range may be null: the trapped operand
    // then goes through readGuest/writeGuest at the violation's address.
    MmioDecoder(GuestCpu* cpu, MmioRangeAccess* range, bool useGuestMemory);

    // A virtualized OS's decoder follows the virtual CPU about to run.
    void bind(GuestCpu* cpu) { cpu_ = cpu; }
    GuestCpu* boundCpu() const { return cpu_; }

    // The monitor's path: decode and perform the instruction that met the
    // violation at physical; true when it was performed and RIP advanced
    // (or, for a REP form with elements left, left for the next exit).
    bool decodeAndEmulate(bool isRead, bool isWrite, u64 physical);

    // The fallback path: decode fills the record's size and plain-write
    // flag; execute completes the instruction with the record's value
    // (taken as the memory operand read, replaced by the result written).
    bool decodeAccess(MmioAccessRecord* access);
    bool executeAccess(MmioAccessRecord* access);

    // The segment (OUTS honours its prefix) and address size of the string
    // I/O instruction at RIP; false when it cannot be read or is too long.
    bool decodeStringIo(u32* segment, u32* addressSize);

    u32 status() const { return status_; }
    u32 length() const { return next_; }
    const char* mnemonic() const { return entry_.mnemonic; }
    bool fetchFailed() const { return fetchFailed_ != 0; }

private:
    friend struct MmioDecoderTables;

    struct Address {
        u64 linear;
        bool known;  // the segment base is known; else only the trapped page is reachable
    };

    bool refuse(u32 status);
    bool begin();
    bool decode();
    bool prefixes();
    bool fetchByte(u8* byte);
    bool fetchImmediate(u32 size, u64* value);
    bool parseModRm();
    void computeSizes();
    void effectiveAddress();
    u64 segmentBase(u32 segment, bool* known);
    Address stringAddress(u32 segment, u32 reg, u64 offsetBias);
    bool isMemory(u32 type) const;
    bool isTrapped(u32 type) const;
    bool planAccesses();
    bool execute();
    bool readOperand(u32 type, u64* value);
    bool writeDestination();
    bool readTrapped(Address at, u32 size, void* buffer);
    bool writeTrapped(Address at, u32 size, const void* buffer);
    u32 regNumber() const;
    u32 stackSize() const;
    Address stackAddress(bool push);
    u64 readReg8(u32 reg);
    void writeReg8(u32 reg, u64 value);
    bool isString() const;
    static bool isVector(u32 type);
    bool moveVector();

    // Decode hooks.
    bool hookGroup1();
    bool hookGroupF6();
    bool hookGroupFf();
    bool hookPop();
    bool hookMovImm();
    bool hookGroupBa();
    bool hookMmxMove();
    bool hookXmmMove();

    // Execute handlers.
    void execAdd();
    void execOr();
    void execAnd();
    void execXor();
    void execSub();
    void execCmp();
    void execTest();
    void execMov();
    void execMovsx();
    void execMovs();
    void execStos();
    void execPush();
    void execBt();
    void execBts();
    void execBtr();
    void execBtc();
    void setResultFlags(u64 result, bool logic);
    void setArithFlags(u64 dst, u64 src, u64 result, bool sub);
    u64 sizeMask() const;

    GuestCpu* cpu_;
    MmioRangeAccess* range_;
    MmioOpEntry entry_{};
    u8 prefixState_ = kMmioPrefixNone;
    u8 fetchFailed_ = 0;
    u8 useGuestMemory_;
    u8 next_ = 0;
    u8 opSize_ = 0;
    u8 dstRegSize_ = 0;
    u8 addrSize_ = 0;
    u8 rep_ = 0;
    u8 segment_ = kGuestSegDs;
    u8 bytes_[kGuestCpuFetchBytes]{};
    u8 writeBack_ = 0;
    u8 rex_ = 0;
    u8 mode64_ = 0;
    u8 modRm_ = 0;
    u8 sib_ = 0;
    u8 hasModRm_ = 0;
    u8 lock_ = 0;
    u8 segmentOverride_ = 0;
    u8 decoded_ = 0;
    u8 addressPending_ = 0;  // memory_ still to be computed from the decoded operand
    u8 has66_ = 0;           // kept apart from the prefix state: 0xF3 after 0x66 keeps the size
    u8 addrOverride_ = 0;    // 0x67
    u8 protected_ = 0;       // CR0.PE and not virtual-8086
    u8 csD_ = 0;
    u8 multiplier_ = 0;
    u64 displacement_ = 0;
    u64 immediate_ = 0;
    u64 srcValue_ = 0;
    u64 dstValue_ = 0;
    u32 flags_ = 0;
    u32 status_ = kMmioDecodeDone;
    Address memory_{};  // the r/m or moffs operand
    // The trapped access: its guest-physical address and direction, or the
    // fallback's record.
    u64 physical_ = 0;
    bool trappedWrite_ = false;
    MmioAccessRecord* record_ = nullptr;
    // Register effects, applied only after every access succeeded.
    s64 rsiDelta_ = 0;
    s64 rdiDelta_ = 0;
    s64 rspDelta_ = 0;
};

// The length of the instruction at the guest's RIP when it is one of the
// moves drivers use most (MOV between a register or an immediate and memory,
// 16- and 32-bit code, no prefix but operand size, address size and segment),
// as the decoder would find it; 0 for anything else, which the caller then
// decodes in full. What skips a refused write without performing it.
u32 mmioMoveLength(GuestCpu* cpu);
// The same of the instruction bytes: protectedMode as the decoder takes it
// (CR0.PE without EFLAGS.VM), codeDefault32 the code segment's D bit.
u32 mmioMoveLengthOf(const u8 (&bytes)[kGuestCpuFetchBytes], bool protectedMode, bool codeDefault32);

// The monitor's entry: see MmioDecoder::decodeAndEmulate.
bool vmMonDecodeAndEmulate(MmioDecoder* decoder, bool isRead, bool isWrite, u64 physical);

// The operations the VM's MMIO bus reaches the fallback decoder through.
extern const VmmioDecoderOps kMmioDecoderOps;
