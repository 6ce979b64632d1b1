// The virtual BIOS of a legacy-booting OS, hypervisor side: the service port
// 0x5258 through which the two BIOS images ask for what they cannot do alone
// (memory map, firmware tables, boot selection, TSC frequency, BIOS
// interrupt calls), the guest's E820 map with the top-of-RAM area the ACPI
// tables come from, and the BIOS interrupt services that are answered here
// or forwarded to the real firmware in the BIOS-call machine.
//
// Every guest byte is reached through the OS's guest-memory view; the
// request blocks, frames and buffers are guest-controlled and checked
// before anything is copied.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vdev/fwt_allocator.h"
#include "vmm/vm_io_bus.h"

class FwtMpTable;
class FwtPirTable;

// ---- Guest-visible formats -------------------------------------------------------------

constexpr u16 kVbiosPort = 0x5258;
constexpr u16 kVbiosPortLast = 0x525B;
constexpr u32 kVbiosTag32 = 0xBB94C234;
constexpr u16 kVbiosTag16 = 0x1484;
// The guard values the images carry (F000:0232 and E000:2008).
constexpr u32 kVbiosKey32 = 0x5156B105;
constexpr u16 kVbiosKey16 = 0x7C3A;

constexpr u32 kVbiosFrameLinear = 0xFFE00;
constexpr u32 kVbiosTransferLinear = 0xE8000;
constexpr u32 kVbiosTransferSize = 0x8000;
constexpr u32 kVbiosInfoLinear = 0xE43E0;
constexpr u32 kVbiosEbda = 0x86000;
constexpr u32 kVbiosEbdaSize = 0x1A000;
constexpr u32 kVbiosImagesBase = 0xE0000;
constexpr u32 kVbiosImagesSize = 0x20000;
constexpr u32 kVbiosSmbiosSlot = 0xF5F90;
constexpr u32 kVbiosPirSlot = 0xF5FB0;
// The image keeps this part of the F000 segment free for the SMBIOS entry
// point, the $PIR table and the RSDP.
constexpr u32 kVbiosTableSlotEnd = 0xF8000;
constexpr u32 kVbiosMaxSlots = 16;

enum VbiosFunction : u32 {
    kVbiosFnProbe = 0,
    kVbiosFnComPort = 1,
    kVbiosFnInterrupt = 2,
    kVbiosFnTscKhz = 3,
    kVbiosFnInfo = 4,
    kVbiosFnHwVector = 6,
    kVbiosFnFatal = 7,
    kVbiosFnPciBios = 9,
    kVbiosFnNothing = 10,
    kVbiosFnBootFailed = 11,
    kVbiosFnResume = 12,   // a suspended forwarded call continues
    kVbiosFnMessage = 13,  // text the images show, for the hypervisor's log
};

// The images' texts as the log takes them: lines of at most this many
// characters, and at most this many lines in the life of the VM, so that a
// guest cannot flood the log through the BIOS's messages.
constexpr u32 kVbiosMessageChars = 80;
constexpr u32 kVbiosMessageLines = 32;
// The most text one request may hand over.
constexpr u32 kVbiosMessageRequestMax = 256;

struct __attribute__((packed)) VbiosRequest {
    u32 key;
    u32 function;
    u32 tag;
    u32 result;  // 0 not done, 1 done, 2 done with output at 0xE8000
    u32 outLength;
    u32 value;
    u32 callState;  // 1 forwarded call running, 2/3 stopped for a guest interrupt
};
static_assert(sizeof(VbiosRequest) == 28, "request block");
static_assert(__builtin_offsetof(VbiosRequest, value) == 0x14, "request value");

// The stack image the images' interrupt entry builds.
struct __attribute__((packed)) VbiosRegFrame {
    u16 ds, es, fs, gs, ss;
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
    u16 vector, ip, cs, flags;
};
static_assert(sizeof(VbiosRegFrame) == 50, "register frame");
static_assert(__builtin_offsetof(VbiosRegFrame, edi) == 0x0A, "frame EDI");
static_assert(__builtin_offsetof(VbiosRegFrame, ebx) == 0x1A, "frame EBX");
static_assert(__builtin_offsetof(VbiosRegFrame, eax) == 0x26, "frame EAX");
static_assert(__builtin_offsetof(VbiosRegFrame, vector) == 0x2A, "frame vector");
static_assert(__builtin_offsetof(VbiosRegFrame, flags) == 0x30, "frame FLAGS");

constexpr u16 kVbiosCf = 1u << 0;
constexpr u16 kVbiosZf = 1u << 6;

struct __attribute__((packed)) VbiosInfo {
    u32 ebda;
    u32 freeBase;
    u32 cursor;
    u32 freeSize;
    u32 pirAddress;
    u32 pirLength;
    u32 rsdpAddress;
    u32 rsdpLength;
    u32 smbiosEntry;
    u32 smbiosEntryLength;
    u32 smbiosTable;
    u32 smbiosTableLength;
    u32 mpFloating;
    u32 mpFloatingLength;
    u32 mpTable;
    u32 mpTableLength;
    u32 e820Address;
    u32 e820Count;
    u32 bootDrive;
    u32 bootPartition;
    u8 partitionTypes[8];
    u32 partitionTypeCount;
    u32 bootEntry;
    char locationName[0x40];
    char version[128];
    char product[128];
    char banner3[128];
    u32 bootCount;
    u8 quiet;
    u8 gpuWasReset;
    u8 noDisplay;
    u8 reserved;
};
static_assert(sizeof(VbiosInfo) == 552, "information block");
static_assert(__builtin_offsetof(VbiosInfo, e820Address) == 0x40, "info E820");
static_assert(__builtin_offsetof(VbiosInfo, bootDrive) == 0x48, "info drive");
static_assert(__builtin_offsetof(VbiosInfo, partitionTypes) == 0x50, "info types");
static_assert(__builtin_offsetof(VbiosInfo, bootEntry) == 0x5C, "info entry");
static_assert(__builtin_offsetof(VbiosInfo, locationName) == 0x60, "info name");
static_assert(__builtin_offsetof(VbiosInfo, version) == 0xA0, "info version");
static_assert(__builtin_offsetof(VbiosInfo, product) == 0x120, "info product");
static_assert(__builtin_offsetof(VbiosInfo, banner3) == 0x1A0, "info banner");
static_assert(__builtin_offsetof(VbiosInfo, bootCount) == 0x220, "info boot count");
static_assert(__builtin_offsetof(VbiosInfo, quiet) == 0x224, "info flags");

enum VbiosE820Type : u32 { kE820Ram = 1, kE820Reserved = 2, kE820Acpi = 3, kE820Nvs = 4 };

struct __attribute__((packed)) VbiosE820Entry {
    u64 base;
    u64 length;
    u32 type;
    u32 zero;
};
static_assert(sizeof(VbiosE820Entry) == 24, "E820 entry");

// One memory range of the OS, as the resource map gives it.
struct VbiosRange {
    u64 base;
    u64 size;
    u32 type;  // an E820 type
};

// ---- What the virtual BIOS asks of the rest of the system --------------------------------

// The longest boot location the BIOS names: "(DRIVE99,99)".
constexpr u32 kVbiosNameMax = 12;

struct VbiosBootSelection {
    u8 drive = 255;      // BIOS drive index, 255 none
    u8 partition = 255;  // 255 none
    char name[kVbiosNameMax + 1] = {};
    u8 types[8] = {};  // accepted partition types; none: the defaults
    u32 typeCount = 0;
};

// The OS, its guest CPU and the platform, given by the VM's construction.
// Every answer has a neutral default, so a test or a partial VM fills only
// what it has.
class VbiosHost {
public:
    virtual ~VbiosHost() = default;
    // The OS's view of guest memory (the windows of VbiosMemory included).
    virtual const GuestMemory* memory() = 0;
    // The OS's memory ranges in list order; the count.
    virtual u32 ranges(const VbiosRange** list) = 0;
    virtual bool tbootArea(u64* base, u64* size) { return (void)base, (void)size, false; }
    virtual u32 vfctLength() { return 0; }
    // I/O base of the first ACPI serial port the OS owns, 0 when none.
    virtual u16 comPort() { return 0; }
    virtual u32 tscKhz() { return 0; }
    virtual bool biosPresent() { return false; }
    virtual bool gpuWasReset() { return false; }
    virtual u32 videoBiosMode() { return 0; }
    virtual bool quiet() { return false; }
    virtual bool displayOnBus0() { return true; }
    virtual u32 bootCount() { return 0; }
    virtual u32 bootEntry() { return 0x7C00; }
    virtual void bootSelection(VbiosBootSelection* out) { (void)out; }
    virtual void banners(char* version, char* product, char* third) { (void)version, (void)product, (void)third; }
    // The SMBIOS structure table and its 31-byte entry point; 0 when none.
    virtual u32 smbios(const u8** table, const u8** entry) { return (void)table, (void)entry, 0; }
    // Builds the guest's ACPI tables from alloc; the RSDP's length (0 none).
    virtual u32 buildAcpi(FwtAllocator* alloc, u8* rsdp, u32 max) { return (void)alloc, (void)rsdp, (void)max, 0; }
    // EAX, EBX, ECX, EDX, EDI of the host's INT 1Ah AX=B101h.
    virtual bool pciBios(u32* regs) { return (void)regs, false; }
    // The host's 256 saved real-mode vectors, null when none.
    virtual const u32* savedIvt() { return nullptr; }
    // The hypervisor's own BIOS disk service for the OS's boot drive; none:
    // no drive of the OS's own.
    virtual bool hasDriveDisk() { return false; }
    virtual bool driveDiskService(VbiosRegFrame* frame) { return (void)frame, false; }
    // Real-BIOS disk: the OS's partition assignment admits [lba, lba+count)
    // on the drive, and the drive's geometry for CHS calls.
    virtual bool diskSectorsAllowed(u8 drive, u64 lba, u32 count) { return (void)drive, (void)lba, (void)count, false; }
    // Writes: where the assignment admits them (by default wherever reads
    // are).
    virtual bool diskWriteAllowed(u8 drive, u64 lba, u32 count) { return diskSectorsAllowed(drive, lba, count); }
    virtual bool diskGeometry(u8 drive, u32* heads, u32* sectors) {
        return (void)drive, (void)heads, (void)sectors, false;
    }
    // The guest CPU that made the request.
    virtual u64 callerSsBase() { return 0; }
    virtual u16 callerCx() { return 0; }
    virtual u32 cpuMode() { return 0; }
    virtual void queueEvent(u32 code) { (void)code; }
    // Holds off the host's interrupts while a 16-bit call leaves the guest
    // for the BIOS-call machine; restoreTpr puts back what raiseTpr found.
    virtual void raiseTpr() {}
    virtual void restoreTpr() {}
    virtual bool guestIrqPending() { return false; }
    // Cross-CPU hand-over to the OS's boot CPU (vector 60).
    virtual bool onBootCpu() { return true; }
    virtual void sendBootCpuIpi() {}
    virtual void delay10us() {}
    // The OS's stop path; function 11 also marks the OS stopped after a
    // failed boot.
    virtual void stopOs() {}
    virtual void bootFailedStop() { stopOs(); }
    // One line of the images' texts (printable, at most kVbiosMessageChars);
    // null after the last line the log takes: the rest are left out.
    virtual void biosMessage(const char* line) { (void)line; }
};

// The forward message shared with the BIOS-call machine.
enum VbiosMessageKind : u32 {
    kVbiosMsgIdle = 1,
    kVbiosMsgFrame = 2,
    kVbiosMsgVector = 3,
    kVbiosMsgAttention = 4,
    kVbiosMsgDone = 5,
    kVbiosMsgStray = 6,
    // The machine could not finish the call (it stopped, faulted or ran
    // over its time); it takes no further calls.
    kVbiosMsgFailed = 7,
};

struct VbiosMessage {
    u32 kind = kVbiosMsgIdle;
    VbiosRegFrame* frame = nullptr;
    u32 vector = 0;
    u8 guestIrqPending = 0;
    u8 interruptFlag = 0;
    u8 running = 0;
    u8 isNew = 1;
};

// The BIOS-call machine of this core: runs a frame's interrupt or a
// hardware vector in the real firmware. Its monitor answers later through
// Vbios::callDone. The bounce buffer is in the machine's low memory.
class VbiosCallMachine {
public:
    virtual ~VbiosCallMachine() = default;
    // The machine's context on this core exists.
    virtual bool present() = 0;
    // Hands the message to the machine; false when the core refuses.
    virtual bool resume(VbiosMessage* message) = 0;
    // The machine runs the firmware's service or hardware handler of this
    // interrupt vector.
    virtual bool runsVector(u32 vector) { return (void)vector, true; }
    virtual u32 bounceLinear() = 0;  // 16-byte aligned, below 1 MB
    virtual u32 bounceSize() = 0;
    virtual u32 bounceRead(u32 offset, void* buffer, u32 size) = 0;
    virtual u32 bounceWrite(u32 offset, const void* buffer, u32 size) = 0;
};

// ---- The component --------------------------------------------------------------------

constexpr u32 kErrVbiosNoMemory = 2;
constexpr u32 kErrVbiosPort = 118;
constexpr u32 kErrVbiosForward = 137;
constexpr u32 kVbiosEvResume = 20;
constexpr u32 kVbiosEvInterruptWindow = 7;

// What a forwarded call needs back: which service object completes it.
enum class VbiosService : u8 { kNone, kDisk, kVideo, kKeyboard };

class Vbios : public FwtAllocator {
public:
    // bus may be null (tests of the services alone); mp, pir and machine may
    // be null: no such table, no BIOS-call machine.
    Vbios(VbiosHost* host, VmIoBus* bus, const FwtMpTable* mp, const FwtPirTable* pir, VbiosCallMachine* machine);
    ~Vbios() override;
    Vbios(const Vbios&) = delete;
    Vbios& operator=(const Vbios&) = delete;

    // FwtAllocator: the top-of-RAM ACPI area and its NVS page.
    u32 alloc(u64 size, u32 alignment) override;
    u32 allocNvs(u64 size, u32 alignment) override;
    u32 write(u32 address, const void* data, u32 size) override;

    // Start delegate: the E820 map and the ACPI tables. 0 or an error.
    u32 start();
    u32 buildE820();

    void portAccess(IoAccess* access);
    // The vector-60 hand-over on the boot CPU.
    void ipiHandler();
    // The BIOS-call machine handed a message back to this OS.
    void callDone(const VbiosMessage* reply);

    // Services of one interrupt frame; true when processed.
    bool int10(VbiosRegFrame* f);
    bool int13(VbiosRegFrame* f);
    bool int15(VbiosRegFrame* f);
    bool int16(VbiosRegFrame* f);
    bool int1A(VbiosRegFrame* f);
    u32 fillInfo(VbiosInfo* info);

    // State read by tests and the VM.
    const VbiosE820Entry* e820() const { return e820_; }
    u32 e820Count() const { return e820Count_; }
    u32 topCursor() const { return topCursor_; }
    u32 nvsCursor() const { return nvsCursor_; }
    s32 depth() const { return depth_; }
    u8 pending() const { return pending_; }
    const VbiosMessage& message() const { return message_; }
    VbiosService forwardedService() const { return service_; }
    const VbiosRegFrame& result() const { return result_; }

private:
    struct Slot {
        u64 address;
        VbiosRequest request;
        u8 savedRunning;
        u32 reads;
    };

    void requestPush();
    void requestPop();
    bool execute(Slot* slot);
    bool interruptCall(Slot* slot);
    // Hands the message to the BIOS-call machine; a frame call carries the
    // (redirected) frame it is to run.
    void forward(u32 kind, VbiosRegFrame* frame = nullptr);
    // An interrupt of this vector may be forwarded now: the machine exists,
    // runs that vector and can take a call.
    bool machineReady(u32 vector) const {
        return machine_ != nullptr && machine_->runsVector(vector) && machine_->present();
    }
    bool guestRead(u64 linear, void* buffer, u32 size);
    bool guestWrite(u64 linear, const void* buffer, u32 size);
    bool infoWrite(const VbiosInfo* info, u32 address, const void* data, u32 size);
    bool realDiskRequest(VbiosRegFrame* f);
    void realDiskComplete(const VbiosRegFrame& in, const VbiosRegFrame& out, VbiosRegFrame* f);
    bool realVideoRequest(VbiosRegFrame* f);
    u32 realVideoComplete(const VbiosRegFrame& in, const VbiosRegFrame& out, VbiosRegFrame* f, u32* length);
    u32 completeCall(u32* length);
    // The current slot's call ends failed, answered as without a machine.
    void completeFailed(Slot* slot);
    // Function 13: the text at linear into the current line, a completed
    // line to the host.
    void message(u32 linear);
    void messageLineEnd();
    bool copyToBounce(u16 segment, u16 offset, u32 size, u32 bounceOffset = 0);
    bool copyFromBounce(u32 bounceOffset, u16 segment, u16 offset, u32 size);

    VbiosHost* host_;
    VmIoBus* bus_;
    const FwtMpTable* mp_;
    const FwtPirTable* pir_;
    VbiosCallMachine* machine_;

    // A port access of another CPU of the OS, run by the boot CPU's vector-60
    // handler; sequence 0: none waiting.
    struct CrossCpuCall {
        u32 sequence;
        u8 read;
        u32 value;
    };
    // The access of a CPU other than the boot CPU.
    void crossCpuAccess(IoAccess* access);

    u8 pending_ = 0;
    u8 frameCall_ = 0;  // the last forward carried a frame, not a vector
    // Guards the cross-CPU call, its sequence and its answer.
    volatile u32 crossLock_ = 0;
    CrossCpuCall crossCall_{};
    u32 crossSequence_ = 0;  // of the last call handed over
    u32 crossDone_ = 0;      // of the last call run, whose read answer is crossValue_
    u32 crossValue_ = 0;
    u32 lastWrite_ = 0;
    u32 readValue_ = 0xFFFFFFFF;
    VbiosMessage message_{};
    s32 depth_ = -1;
    // The slot whose request raised the host's TPR; -1: not raised.
    s32 tprSlot_ = -1;
    VbiosRegFrame frame_{};
    VbiosRegFrame result_{};
    VbiosService service_ = VbiosService::kNone;
    u32 hwVector_ = 0;

    // E820 map and the ACPI area at the top of the chosen RAM range.
    VbiosE820Entry* e820_ = nullptr;
    u32 e820Capacity_ = 0;
    u32 e820Count_ = 0;
    u32 ramIndex_ = 0;
    u32 acpiIndex_ = 0;
    u32 nvsIndex_ = 0;
    u32 topCursor_ = 0;
    u32 nvsCursor_ = 0;
    u8 rsdp_[36] = {};
    u32 rsdpLength_ = 0;

    // Service objects: the real disk's drive index and the saved guest
    // buffer of an extended call.
    u8 driveIndex_ = 255;
    bool realDisk_ = false;
    bool realVideo_ = false;
    u32 savedBuffer_ = 0;

    Slot slots_[kVbiosMaxSlots] = {};

    // The line of the images' texts being gathered and the lines given.
    char line_[kVbiosMessageChars + 1] = {};
    u32 lineLength_ = 0;
    u32 linesGiven_ = 0;
};

// The 128-byte banner texts are zero-terminated.
// The 512-byte VBE controller block captured once for the whole system
// (host tests forget it).
void vbiosForgetVbeBlock();
