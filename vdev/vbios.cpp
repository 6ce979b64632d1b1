/*
 * Gives a guest's BIOS image its memory map, firmware tables and INT services. start builds the
 * E820 map first, because the ACPI tables are allocated inside it. After that the guest writes a
 * request block's address to the service port, which opens a slot and runs the request, and reads
 * the port to poll or close it. Interrupt calls that need the real firmware are checked, pointed
 * at a bounce buffer and handed to the BIOS-call machine; callDone later merges the answer into
 * the guest's original registers. Slots, message_ and the two register frames are shared by all
 * these steps, so other CPUs pass their port accesses to the boot CPU.
 */
#include "vdev/vbios.h"

#include "kernel/error.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "vdev/fwt_mp_table.h"
#include "vdev/fwt_pir_table.h"

namespace {

constexpr u32 kLocE820 = 0x08130001;
constexpr u32 kLocAllocTop = 0x08130002;
constexpr u32 kLocForward = 0x08170001;
constexpr u32 kLocPort = 0x08130003;

constexpr u64 kOneMb = 0x100000;
constexpr u64 k16Mb = 0x1000000;
constexpr u64 k4Mb = 0x400000;
constexpr u64 k2Mb = 0x200000;
constexpr u64 k4Gb = 0x100000000ull;
constexpr u32 kPage = 0x1000;
// Bounds each of the two waits in crossCpuAccess. At 10 us a step, 100000 steps make one second,
// so a single port access can hold a CPU for about two.
constexpr u32 kCrossCpuSteps = 100000;
// What a read that the boot CPU did not answer in time gives: "the call is
// still running", so the image asks again.
constexpr u32 kCrossCpuRetry = 1;
constexpr u32 kSector = 512;
constexpr u32 kDiskBufferLimit = kVbiosEbda;  // guest disk buffers end below the EBDA
// Caps what INT 13h function 48h copies in either direction at 66 bytes, however large a size the
// guest writes into its buffer.
constexpr u32 kEddResultMax = 0x42;
constexpr u32 kVbeBlockSize = 512;
// Far pointers of the controller block that may point into it.
constexpr u32 kVbePointers[] = {0x06, 0x0E, 0x16, 0x1A, 0x1E, 0x24};
// Stands in for the boot selection's partition types when that list is empty or has more than 8
// entries.
constexpr u8 kDefaultTypes[] = {0x07, 0x0B, 0x0C, 0x06, 0x83};

// Shared by every Vbios object: the first successful VBE 4F00h answer is kept here and later calls
// are answered from it. Its pointers still name the bounce segment of the capture, so a block kept
// across a move of the bounce buffer would no longer be recognised as pointing into itself.
u8 vbeBlock[kVbeBlockSize];
bool vbeCaptured;

inline u8 ah(const VbiosRegFrame* f) { return static_cast<u8>(f->eax >> 8); }
inline u8 al(const VbiosRegFrame* f) { return static_cast<u8>(f->eax); }
inline u8 bl(const VbiosRegFrame* f) { return static_cast<u8>(f->ebx); }
inline u8 cl(const VbiosRegFrame* f) { return static_cast<u8>(f->ecx); }
inline u8 dl(const VbiosRegFrame* f) { return static_cast<u8>(f->edx); }
inline u16 ax(const VbiosRegFrame* f) { return static_cast<u16>(f->eax); }
inline void setAh(VbiosRegFrame* f, u8 v) { f->eax = (f->eax & 0xFFFF00FFu) | static_cast<u32>(v) << 8; }
inline void setAl(VbiosRegFrame* f, u8 v) { f->eax = (f->eax & 0xFFFFFF00u) | v; }
// Firmware answers are 16 bits wide. The upper half of the guest's 32-bit register has to survive
// them, so just the low word is replaced.
inline u32 low16(u32 r, u32 v) { return (r & 0xFFFF0000u) | (v & 0xFFFF); }
// Reports an error the way INT 13h does, with the code in AH and carry set; AL and the other flags
// keep their values.
inline void fail(VbiosRegFrame* f, u8 code) {
    setAh(f, code);
    f->flags = static_cast<u16>(f->flags | kVbiosCf);
}
// For sector reads and writes, where AL returns the number of sectors moved: a refused call moved
// none.
inline void failAl0(VbiosRegFrame* f, u8 code) {
    fail(f, code);
    setAl(f, 0);
}
// Real-mode address: 1234:0010 gives 12350h. The offset is cut to 16 bits because callers pass
// whole 32-bit registers whose upper half may hold anything.
inline u64 linear(u16 segment, u32 offset) { return static_cast<u64>(segment) * 16 + (offset & 0xFFFF); }

// The INT 13h extensions' disk address packet, exchanged byte for byte with guest and firmware,
// hence packed and checked at 16 bytes.
struct __attribute__((packed)) EddPacket {
    u8 size;
    u8 reserved;
    u16 count;
    u16 offset;
    u16 segment;
    u64 lba;
};
static_assert(sizeof(EddPacket) == 16, "disk address packet");

// Sum modulo 256. Storing its negative in a checksum byte that was zero before makes the whole
// structure sum to 0: a sum of 2Fh needs D1h.
u8 byteSum(const void* data, u32 size) {
    u8 sum = 0;
    for (u32 i = 0; i < size; ++i) sum = static_cast<u8>(sum + static_cast<const u8*>(data)[i]);
    return sum;
}

}  // namespace

// The stale bytes stay in vbeBlock but are not used again; the next successful 4F00h call
// overwrites them.
void vbiosForgetVbeBlock() { vbeCaptured = false; }

Vbios::Vbios(VbiosHost* host, VmIoBus* bus, const FwtMpTable* mp, const FwtPirTable* pir, VbiosCallMachine* machine)
    : host_(host), bus_(bus), mp_(mp), pir_(pir), machine_(machine) {
    for (Slot& s : slots_) s.request.function = 8;
    const bool bios = host_->biosPresent() && machine_ != nullptr;
    // The physical disk is reachable only with a host BIOS, a machine to run it in and no drive
    // disk supplied by the host object. Both flags being false without a machine is what lets the
    // bounce helpers use machine_ unchecked.
    realDisk_ = bios && !host_->hasDriveDisk();
    // After a GPU reset the host's video BIOS is used in mode 3 alone; int10 narrows this further
    // for modes 1 and 2.
    realVideo_ = bios && (!host_->gpuWasReset() || host_->videoBiosMode() == 3);
    if (bus_ == nullptr) return;
    IoTrapDesc desc{};
    desc.first = kVbiosPort;
    desc.last = kVbiosPortLast;
    desc.handler = portHandlerBind(this, &Vbios::portAccess);
    desc.owner = this;
    // A refused port range is recorded as an error, but the object stays usable for building the
    // map and the tables.
    if (!vioAddHandler(bus_, &desc)) errSet(kErrVbiosPort, kLocPort);
}

Vbios::~Vbios() {
    // The port handler is bound to this object, so it has to leave the bus before the object's
    // memory goes.
    if (bus_ != nullptr) vioRemoveHandlers(bus_, this);
    free(e820_);
}

// ---- Guest memory map --------------------------------------------------------------------

u32 Vbios::buildE820() {
    // Builds the map in two passes: the first picks the RAM range that will give up its top for
    // ACPI tables, the second emits the entries and splits that range. Calling it again discards
    // the old map and resets both allocation cursors.
    const VbiosRange* ranges = nullptr;
    const u32 n = host_->ranges(&ranges);
    free(e820_);
    e820_ = nullptr;
    e820Count_ = 0;
    // Low RAM, a TBOOT area, the EBDA and image windows, one entry per
    // range and the ACPI reclaim and NVS entries.
    e820Capacity_ = n + 6;
    e820_ = static_cast<VbiosE820Entry*>(malloc(e820Capacity_ * sizeof(VbiosE820Entry)));
    if (e820_ == nullptr) return errSet(kErrVbiosNoMemory, kLocE820, e820Capacity_);
    // With n ranges there are at most 4 fixed entries, n - 1 plain ones and 3 from the split
    // range, which is n + 6, so this limit is not reached while the code below keeps that shape.
    auto add = [this](u64 base, u64 length, u32 type) {
        if (e820Count_ >= e820Capacity_) return false;
        e820_[e820Count_++] = {base, length, type, 0};
        return true;
    };
    add(0, kVbiosEbda, kE820Ram);
    u64 tbBase = 0, tbSize = 0;
    if (host_->tbootArea(&tbBase, &tbSize) && tbSize != 0) add(tbBase, tbSize, kE820Reserved);
    add(kVbiosEbda, kVbiosEbdaSize, kE820Reserved);
    add(kVbiosImagesBase, kVbiosImagesSize, kE820Reserved);

    // Whole pages for the VFCT plus 2000h bytes. A length of 1234h gives 3234h, rounded up to
    // 4000h: three pages of ACPI memory and one of NVS. With no VFCT it is one page of each.
    const u64 area = (static_cast<u64>(host_->vfctLength()) + 0x2000 + kPage - 1) & ~static_cast<u64>(kPage - 1);
    s64 chosen = -1;
    // There is no break, so the last range that fits wins. It must end at or below 4 GB because
    // table addresses and both cursors are 32 bits wide; base and size are tested singly first so
    // that their sum cannot wrap.
    for (u32 i = 0; i < n; ++i) {
        const VbiosRange& r = ranges[i];
        if (r.type == kE820Ram && r.size > 0x10000 && r.size > area && r.base < k4Gb && r.size < k4Gb &&
            r.base + r.size <= k4Gb)
            chosen = i;
    }
    if (chosen < 0) return errSet(kErrVbiosNoMemory, kLocE820, n, static_cast<u32>(area));

    bool placed = false;
    for (u32 i = 0; i < n; ++i) {
        const VbiosRange& r = ranges[i];
        // Empty ranges and ranges whose end wraps past 64 bits give no entry.
        if (r.size == 0 || r.base + r.size < r.base) continue;
        const u64 end = r.base + r.size;
        // Memory below 1 MB is already described by the fixed entries above, so ranges are dropped
        // or clipped there to avoid overlaps.
        if (end <= kOneMb) continue;
        u64 base = r.base;
        // RAM of 4 MB or more that starts at or above 16 MB is moved up to a 2 MB boundary: a base
        // of 1010000h becomes 1200000h, and the part skipped is not reported to the guest.
        if (base < kOneMb) base = kOneMb;
        else if (r.type == kE820Ram && r.size >= k4Mb && base >= k16Mb) base = (base + k2Mb - 1) & ~(k2Mb - 1);
        if (base >= end) continue;
        u64 length = end - base;
        if (static_cast<s64>(i) != chosen) {
            add(base, length, r.type);
            continue;
        }
        // The range was chosen by its full size, but clipping and alignment may have eaten into
        // it. If nothing would be left for RAM the build fails below.
        if (length <= area) break;
        // Splits the range from its top. RAM from 100000h to 8000000h with an area of 4000h
        // becomes RAM up to 7FFC000h, ACPI up to 7FFF000h and NVS up to 8000000h. The RAM entry
        // must end exactly where the ACPI entry begins, since alloc moves that border.
        length -= area;
        ramIndex_ = e820Count_;
        add(base, length, r.type);
        acpiIndex_ = e820Count_;
        add(base + length, area - kPage, kE820Acpi);
        nvsIndex_ = e820Count_;
        add(base + length + area - kPage, kPage, kE820Nvs);
        // The two cursors start at the same address, the border of ACPI and NVS memory, and move
        // apart: alloc goes down from it, allocNvs up.
        topCursor_ = static_cast<u32>(e820_[acpiIndex_].base + e820_[acpiIndex_].length);
        nvsCursor_ = static_cast<u32>(e820_[nvsIndex_].base);
        placed = true;
    }
    // The chosen range gave no entry above 1 MB: there is no ACPI area.
    if (!placed) return errSet(kErrVbiosNoMemory, kLocE820, n, static_cast<u32>(area));
    return 0;
}

// Allocates downwards from the top of the ACPI entry and returns the guest address, or 0 on
// failure or when alignment is not a power of two. From 7FFF000h, 24h bytes aligned to 16 give
// 7FFEFD0h. Nothing can be freed again.
u32 Vbios::alloc(u64 size, u32 alignment) {
    if (e820_ == nullptr || alignment == 0 || (alignment & (alignment - 1)) != 0 || size > topCursor_) return 0;
    u64 cursor = (topCursor_ - size) & ~static_cast<u64>(alignment - 1);
    VbiosE820Entry& acpi = e820_[acpiIndex_];
    VbiosE820Entry& ram = e820_[ramIndex_];
    // When the ACPI entry is too small it grows down, page by page, at the expense of the RAM
    // entry just below, so the map keeps matching what has been handed out.
    while (cursor < acpi.base) {
        // At least one page stays in the RAM entry. Pages moved before the failure remain ACPI
        // memory, but topCursor_ does not change, so a later, smaller request can still use them.
        if (ram.length <= kPage) {
            errSet(kErrVbiosNoMemory, kLocAllocTop, static_cast<u32>(size), alignment, static_cast<u32>(ram.length));
            return 0;
        }
        acpi.base -= kPage;
        acpi.length += kPage;
        ram.length -= kPage;
    }
    topCursor_ = static_cast<u32>(cursor);
    return topCursor_;
}

// Allocates upwards inside the single NVS page, which does not grow as the ACPI area does. Returns
// 0 when the request does not fit, leaving the cursor as it was and recording no error.
u32 Vbios::allocNvs(u64 size, u32 alignment) {
    if (e820_ == nullptr || alignment == 0 || (alignment & (alignment - 1)) != 0) return 0;
    const u64 start = (static_cast<u64>(nvsCursor_) + alignment - 1) & ~static_cast<u64>(alignment - 1);
    const u64 end = start + size;
    const VbiosE820Entry& nvs = e820_[nvsIndex_];
    if (size > kPage || end > nvs.base + nvs.length) return 0;
    nvsCursor_ = static_cast<u32>(end);
    return static_cast<u32>(start);
}

// Accepts just memory that alloc or allocNvs has already handed out, so a table must be allocated
// before it is written. The end is computed in 64 bits, so an address near 4 GB cannot wrap into
// range.
u32 Vbios::write(u32 address, const void* data, u32 size) {
    if (e820_ == nullptr) return kErrGuestAddress;
    const u64 end = static_cast<u64>(address) + size;
    const VbiosE820Entry& acpi = e820_[acpiIndex_];
    const VbiosE820Entry& nvs = e820_[nvsIndex_];
    const bool inTop = address >= topCursor_ && end <= acpi.base + acpi.length;
    const bool inNvs = address >= nvs.base && end <= nvsCursor_;
    if (!inTop && !inNvs) return kErrGuestAddress;
    return gmWrite(host_->memory(), address, data, size);
}

u32 Vbios::start() {
    // The map must exist first: buildAcpi is given this object, and alloc, allocNvs and write all
    // refuse to work without a map.
    u32 error = buildE820();
    if (error != 0) return error;
    rsdpLength_ = host_->buildAcpi(this, rsdp_, sizeof rsdp_);
    // A length beyond the buffer is treated as no RSDP at all, so that fillInfo does not read past
    // rsdp_.
    if (rsdpLength_ > sizeof rsdp_) rsdpLength_ = 0;
    return 0;
}

// ---- Service port -------------------------------------------------------------------

bool Vbios::guestRead(u64 address, void* buffer, u32 size) {
    return gmRead(host_->memory(), address, buffer, size) == 0;
}

bool Vbios::guestWrite(u64 address, const void* buffer, u32 size) {
    return gmWrite(host_->memory(), address, buffer, size) == 0;
}

void Vbios::portAccess(IoAccess* access) {
    // Other ports of the trapped range and other access sizes act like an empty port: reads give
    // all ones, writes are dropped.
    if (access->port != kVbiosPort || access->size != 4) {
        if (access->isRead) access->value = 0xFFFFFFFF;
        return;
    }
    // The boot CPU works on the slots directly, without a lock. For a read, requestPop has to run
    // first because it is what sets readValue_.
    if (host_->onBootCpu()) {
        if (access->isRead) {
            requestPop();
            access->value = readValue_;
        } else {
            lastWrite_ = access->value;
            requestPush();
        }
        return;
    }
    crossCpuAccess(access);
}

// One call at a time is handed over, each with its own sequence number. A
// call not run within the wait is taken back, so that a vector-60 interrupt
// still on its way finds nothing to run instead of a stale request.
void Vbios::crossCpuAccess(IoAccess* access) {
    u32 sequence = 0;
    // Waits for the single mailbox to become free; a sequence of 0 marks it empty.
    for (u32 i = 0; i < kCrossCpuSteps && sequence == 0; ++i) {
        {
            LockGuard guard(&crossLock_);
            if (crossCall_.sequence == 0) {
                // The counter skips 0 when it wraps, since a call numbered 0 would look like an
                // empty mailbox.
                if (++crossSequence_ == 0) crossSequence_ = 1;
                sequence = crossSequence_;
                crossCall_ = {sequence, static_cast<u8>(access->isRead ? 1 : 0), access->value};
            }
        }
        if (sequence == 0) host_->delay10us();
    }
    if (sequence == 0) {
        // The mailbox never came free: a read is told to ask again, while a write has no way to
        // report this and is lost.
        if (access->isRead) access->value = kCrossCpuRetry;
        return;
    }
    // Sent after the lock is released, because ipiHandler takes the same lock to fetch the call.
    host_->sendBootCpuIpi();
    bool done = false;
    for (u32 i = 0; i < kCrossCpuSteps && !done; ++i) {
        {
            LockGuard guard(&crossLock_);
            done = crossDone_ == sequence;
        }
        if (!done) host_->delay10us();
    }
    LockGuard guard(&crossLock_);
    // Looked at once more under the lock: the handler may have finished after the last poll, and
    // its result must then be used rather than the call withdrawn.
    done = crossDone_ == sequence;
    if (!done && crossCall_.sequence == sequence) crossCall_.sequence = 0;
    if (access->isRead) access->value = done ? crossValue_ : kCrossCpuRetry;
}

// Boot CPU side of crossCpuAccess. It holds crossLock_ while the request runs, so the sender
// cannot withdraw a call that has started, and both the result and the emptied mailbox become
// visible together. An empty mailbox means the call was taken back.
void Vbios::ipiHandler() {
    LockGuard guard(&crossLock_);
    const CrossCpuCall call = crossCall_;
    if (call.sequence == 0) return;
    if (call.read != 0) {
        requestPop();
        crossValue_ = readValue_;
    } else {
        lastWrite_ = call.value;
        requestPush();
    }
    crossDone_ = call.sequence;
    crossCall_.sequence = 0;
}

void Vbios::requestPush() {
    // A request can arrive while an earlier one is suspended. The earlier slot keeps its running
    // flag here, and requestPop restores it when the nested one closes.
    if (depth_ >= 0) slots_[depth_].savedRunning = message_.running;
    // A write that would nest deeper than kVbiosMaxSlots opens no slot and runs nothing.
    if (depth_ + 1 >= static_cast<s32>(kVbiosMaxSlots)) return;
    ++depth_;
    Slot* slot = &slots_[depth_];
    slot->address = lastWrite_;
    slot->reads = 0;
    if (!guestRead(slot->address, &slot->request, sizeof slot->request)) {
        // An unreadable block runs nothing; the next read closes the slot.
        slot->request.function = 8;
        slot->request.tag = 0;
        slot->request.key = 0;
    }
    // forward sets pending_ when the machine has accepted a call, so clearing it here makes the
    // test after execute mean that this very request is now in the machine.
    pending_ = 0;
    if (execute(slot) && pending_ != 0) {
        // Chooses how the guest waits for a forwarded call: a 32-bit caller, or any caller with a
        // non-zero CPU mode, gets a resume event, the rest an interrupt window.
        if (slot->request.tag == kVbiosTag32) {
            host_->queueEvent(kVbiosEvResume);
        } else if (host_->cpuMode() != 0) {
            // The TPR is raised once for a whole nest of requests; tprSlot_ remembers which slot
            // did it, so that requestPop lowers it when that slot closes and not earlier.
            if (tprSlot_ < 0) {
                host_->raiseTpr();
                tprSlot_ = depth_;
            }
            host_->queueEvent(kVbiosEvResume);
        } else {
            host_->queueEvent(kVbiosEvInterruptWindow);
        }
    }
    pending_ = 0;
}

// Serves a read of the port. While a call is running it reports callState and keeps the slot open;
// otherwise it returns 0, writes the request block back and closes the slot. With no open slot
// readValue_ keeps its last value.
void Vbios::requestPop() {
    if (depth_ < 0) return;
    Slot* slot = &slots_[depth_];
    if (message_.running != 0) {
        readValue_ = slot->request.callState;
        // The first read just reports the state. From the second on, the guest is evidently still
        // waiting, so each read also sends the machine on with an idle message.
        if (slot->reads++ != 0) {
            slot->request.function = kVbiosFnResume;
            message_.kind = kVbiosMsgIdle;
            host_->queueEvent(kVbiosEvResume);
            forward(kVbiosMsgIdle);
        }
        return;
    }
    readValue_ = 0;
    // The answers were gathered in the slot's copy of the block; the guest sees results, lengths
    // and values through this write.
    guestWrite(slot->address, &slot->request, sizeof slot->request);
    if (depth_ > 0) message_.running = slots_[depth_ - 1].savedRunning;
    // The call that raised the TPR has ended: the host takes interrupts again.
    if (tprSlot_ >= depth_) {
        host_->restoreTpr();
        tprSlot_ = -1;
    }
    --depth_;
}

// Runs one request and returns whether it was recognised, not whether it succeeded: success is in
// r.result. False means a wrong tag or key, or a call its tag may not make.
bool Vbios::execute(Slot* slot) {
    VbiosRequest& r = slot->request;
    const bool tag32 = r.tag == kVbiosTag32 && r.key == kVbiosKey32;
    const bool tag16 = (r.tag & 0xFFFF) == kVbiosTag16 && (r.key & 0xFFFF) == kVbiosKey16;
    if (!tag32 && !tag16) return false;
    // A tag equal to kVbiosTag16 in all 32 bits may ask for an interrupt call alone. One that
    // matches in its low half goes on to the other functions, which is how a 16-bit caller reaches
    // kVbiosFnInfo.
    if (r.tag == kVbiosTag16 && r.function != kVbiosFnInterrupt) return false;
    if (r.function == kVbiosFnMessage) {
        message(r.value);
        r.result = 1;
        return true;
    }
    // An unknown function is answered with result 0, so the image learns that it is not offered.
    if (r.function > kVbiosFnBootFailed) {
        r.result = 0;
        return true;
    }
    switch (r.function) {
    case kVbiosFnProbe:
        r.value = 255;
        r.result = 1;
        return true;
    case kVbiosFnComPort:
        r.value = host_->comPort();
        r.result = 1;
        return true;
    case kVbiosFnInterrupt: return interruptCall(slot);
    case kVbiosFnTscKhz:
        r.value = host_->tscKhz();
        r.result = 1;
        return true;
    case kVbiosFnInfo: {
        // The 32-bit protocol passes a linear address; the 16-bit one an
        // offset from the caller's stack segment plus 16 x CX.
        u64 address = r.value;
        if (!tag32) address += host_->callerSsBase() + static_cast<u64>(host_->callerCx()) * 16;
        VbiosInfo info{};
        // When either copy of the block fails, r.result is left as the guest sent it. fillInfo
        // also writes the tables themselves to guest memory, before the block that describes them
        // goes back.
        if (!guestRead(address, &info, sizeof info)) return true;
        fillInfo(&info);
        if (guestWrite(address, &info, sizeof info)) r.result = 1;
        return true;
    }
    case kVbiosFnHwVector:
        r.result = 1;
        // The vectors at which a PC BIOS places IRQ 0-7 and IRQ 8-15. Others are ignored, though
        // the request still reports 1.
        if ((r.value >= 8 && r.value <= 15) || (r.value >= 0x70 && r.value <= 0x77)) {
            if (machineReady(r.value)) {
                hwVector_ = r.value;
                message_.vector = hwVector_;
                // No frame goes along, which clears frameCall_; completeFailed then knows there
                // are no registers to answer.
                forward(kVbiosMsgVector);
            }
        }
        return true;
    case kVbiosFnFatal:
        logPrint(0, "An error occurred during BIOS execution. Code 0x%lX\n", static_cast<unsigned long>(r.value));
        host_->stopOs();
        return true;
    case kVbiosFnPciBios: {
        u32 regs[5] = {};
        VbiosRegFrame f{};
        if (!guestRead(kVbiosFrameLinear, &f, sizeof f)) return true;
        // If pciBios declines, the frame goes back as it was read, and the request still counts as
        // served.
        if (host_->pciBios(regs)) {
            f.eax = regs[0];
            f.ebx = regs[1];
            f.ecx = regs[2];
            f.edx = regs[3];
            f.edi = regs[4];
        }
        if (guestWrite(kVbiosFrameLinear, &f, sizeof f)) r.result = 1;
        return true;
    }
    case kVbiosFnNothing: return true;
    case kVbiosFnBootFailed: host_->bootFailedStop(); return true;
    default: r.result = 0; return true;
    }
}

// A line ends at a line feed; carriage returns and trailing blanks are
// dropped, blank lines left out, other control bytes and bytes above 7Eh
// shown as '.', and the part of a line past its length is cut.
void Vbios::message(u32 linear) {
    // Reads byte by byte, so text that runs into unreadable memory is still shown up to that
    // point. The line buffer outlives the request: a line may be put together from several
    // messages and is given out at its line feed.
    for (u32 i = 0; i < kVbiosMessageRequestMax; ++i) {
        u8 c = 0;
        if (!guestRead(static_cast<u64>(linear) + i, &c, 1) || c == 0) return;
        if (c == '\r') continue;
        if (c == '\n') {
            messageLineEnd();
            continue;
        }
        if (c < ' ' || c > '~') c = '.';
        if (lineLength_ < kVbiosMessageChars) line_[lineLength_++] = static_cast<char>(c);
    }
}

void Vbios::messageLineEnd() {
    u32 length = lineLength_;
    lineLength_ = 0;
    while (length > 0 && line_[length - 1] == ' ') --length;
    // The first line past kVbiosMessageLines is passed on once as a null pointer, which tells the
    // host that output was cut; linesGiven_ then exceeds the limit and all later lines stop here.
    if (length == 0 || linesGiven_ > kVbiosMessageLines) return;
    line_[length] = 0;
    ++linesGiven_;
    host_->biosMessage(linesGiven_ <= kVbiosMessageLines ? line_ : nullptr);
}

// Runs one software interrupt from the register frame in guest memory. It either answers at once
// or leaves the call pending in the machine, with callState 1 and result 0.
bool Vbios::interruptCall(Slot* slot) {
    VbiosRequest& r = slot->request;
    if (!guestRead(kVbiosFrameLinear, &frame_, sizeof frame_)) {
        r.result = 0;
        return true;
    }
    const u16 vector = frame_.vector;
    // Each protocol has its own vectors: the 16-bit one serves 10h and 15h, the 32-bit one
    // everything except 10h.
    if (r.tag == kVbiosTag16 && vector != 0x10 && vector != 0x15) return false;
    if (r.tag == kVbiosTag32 && vector == 0x10) return false;
    frame_.eax &= 0xFFFF;
    // frame_ keeps the guest's registers untouched while the handlers edit result_, even pointing
    // its segments at the bounce buffer. Completion needs the originals to find the guest's own
    // buffers.
    result_ = frame_;
    service_ = VbiosService::kNone;
    bool done = false;
    switch (vector) {
    case 0x10: done = int10(&result_); break;
    case 0x13: done = int13(&result_); break;
    case 0x15: done = int15(&result_); break;
    case 0x16: done = int16(&result_); break;
    case 0x1A: done = int1A(&result_); break;
    default: break;
    }
    if (pending_ != 0) {
        // The call runs in the BIOS-call machine; callDone completes it.
        r.callState = 1;
        r.result = 0;
        return true;
    }
    // Answered here without the machine, so the registers go back right away; a frame that cannot
    // be written makes the call fail.
    r.result = done && guestWrite(kVbiosFrameLinear, &result_, sizeof result_) ? 1 : 0;
    return true;
}

void Vbios::forward(u32 kind, VbiosRegFrame* frame) {
    // Hands message_ to the machine. For a frame call message_ keeps the pointer, not a copy: the
    // handlers pass result_, and completeCall later reads the firmware's registers from there. An
    // idle message leaves the kind alone, so a failure noted meanwhile is still seen below.
    message_.guestIrqPending = host_->guestIrqPending() ? 1 : 0;
    message_.isNew = 1;
    if (kind == kVbiosMsgFrame || kind == kVbiosMsgVector) message_.kind = kind;
    if (kind == kVbiosMsgFrame) message_.frame = frame;
    if (kind == kVbiosMsgFrame || kind == kVbiosMsgVector) frameCall_ = kind == kVbiosMsgFrame ? 1 : 0;
    if (machine_ != nullptr && kind == kVbiosMsgIdle && message_.kind == kVbiosMsgFailed) {
        // A suspended call whose machine gave up meanwhile: the guest runs on.
        if (depth_ >= 0) completeFailed(&slots_[depth_]);
        return;
    }
    if (machine_ == nullptr || !machine_->resume(&message_)) {
        // Without a machine that takes the call the guest would wait for an answer that cannot
        // come, so the OS is stopped.
        errSet(kErrVbiosForward, kLocForward, kind);
        host_->stopOs();
        return;
    }
    pending_ = 1;
}

// Called with the machine's reply for the innermost slot. A finished or failed call is completed
// in guest memory, but the slot stays open until the guest's next read, which then finds running
// at 0 and closes it.
void Vbios::callDone(const VbiosMessage* reply) {
    if (reply == nullptr || depth_ < 0) return;
    Slot* slot = &slots_[depth_];
    if (reply == &message_ && reply->isNew != 0) {
        if (message_.kind == kVbiosMsgFailed) {
            completeFailed(slot);
            return;
        }
        if (message_.kind != kVbiosMsgDone) return;
        u32 length = 0;
        // Must come before result_ is written to the guest: until then result_ holds the
        // firmware's registers with bounce addresses, not the guest's answer.
        slot->request.result = completeCall(&length);
        slot->request.outLength = length;
        slot->request.callState = 0;
        message_.kind = kVbiosMsgIdle;
        message_.running = 0;
        guestWrite(kVbiosFrameLinear, &result_, sizeof result_);
        guestWrite(slot->address, &slot->request, sizeof slot->request);
        return;
    }
    slot->request.callState = 1;
    if (reply->kind != kVbiosMsgAttention || message_.kind == kVbiosMsgDone || message_.kind == kVbiosMsgStray) return;
    message_.kind = kVbiosMsgIdle;
    // The machine stopped to let an interrupt through. If none is pending for the guest any more,
    // it is simply sent on.
    if (!host_->guestIrqPending()) {
        if (machine_ != nullptr) machine_->resume(&message_);
        return;
    }
    // The guest must take its interrupt first. States 2 and 3 tell it so, 3 when the interrupted
    // code had interrupts enabled, and the next read returns that state.
    slot->request.callState = message_.interruptFlag != 0 ? 3 : 2;
    slot->request.function = kVbiosFnResume;
}

// Gives the guest an error answer when the machine could not finish the call, so that its BIOS
// code runs on instead of waiting.
void Vbios::completeFailed(Slot* slot) {
    message_.running = 0;
    slot->request.callState = 0;
    if (frameCall_ == 0) {
        // A hardware vector: nothing to answer.
        guestWrite(slot->address, &slot->request, sizeof slot->request);
        return;
    }
    // Starts from the guest's own frame, since result_ may still carry the redirected segments of
    // the bounce buffer.
    result_ = frame_;
    switch (frame_.vector) {
    case 0x13:
        fail(&result_, 0xAA);  // drive not ready
        break;
    case 0x16:
        result_.eax = 0;
        result_.ecx = 0;
        result_.flags = static_cast<u16>(result_.flags | kVbiosCf);
        break;
    default:
        result_.eax = result_.ebx = result_.ecx = result_.edx = 0;
        result_.flags = static_cast<u16>(result_.flags | kVbiosCf);
        break;
    }
    // The request itself is answered; the failure shows in the returned registers and carry flag.
    slot->request.result = 1;
    slot->request.outLength = 0;
    guestWrite(kVbiosFrameLinear, &result_, sizeof result_);
    guestWrite(slot->address, &slot->request, sizeof slot->request);
}

// Merges the firmware's answer into the guest's original registers, so that bounce addresses do
// not leak into them. Returns 0 for no valid answer, 1 for registers alone and 2 when *length
// bytes of data were also placed in the transfer area.
u32 Vbios::completeCall(u32* length) {
    const VbiosRegFrame out = result_;  // what the firmware returned
    result_ = frame_;
    *length = 0;
    switch (service_) {
    case VbiosService::kDisk: realDiskComplete(frame_, out, &result_); return 1;
    case VbiosService::kVideo: return realVideoComplete(frame_, out, &result_, length);
    case VbiosService::kKeyboard:
        // Goes by the function the guest asked for: AH in the firmware's frame already holds a
        // result.
        switch (ah(&frame_)) {
        case 0:
        case 2:
        case 5:
        case 0x10:
        case 0x12: result_.eax = low16(result_.eax, out.eax); return 1;
        case 1:
        case 0x11:
        case 3:
            // The status functions answer partly in flags, so ZF and CF come from the firmware;
            // the guest's other flags stay.
            result_.flags = static_cast<u16>((result_.flags & ~(kVbiosZf | kVbiosCf)) |
                                             (out.flags & (kVbiosZf | kVbiosCf)));
            if (ah(&frame_) == 3) result_.ebx = low16(result_.ebx, out.ebx);
            result_.eax = low16(result_.eax, out.eax);
            return 1;
        default: return 0;
        }
    default: return 0;
    }
}

// ---- Interrupt services ------------------------------------------------------------------

bool Vbios::int1A(VbiosRegFrame* f) {
    const u8 fn = ah(f);
    // Functions 0 to 5 return with the registers the guest passed.
    if (fn <= 5) return true;
    // Neither the images nor the platform answer it: an unsupported call.
    fail(f, fn == 0xBB ? 0x86 : 0x81);
    return true;
}

bool Vbios::int16(VbiosRegFrame* f) {
    // Without a machine ready for the keyboard, AX and CX return as 0 with carry set.
    if (machineReady(0x16)) {
        service_ = VbiosService::kKeyboard;
        forward(kVbiosMsgFrame, f);
        return true;
    }
    f->eax = 0;
    f->ecx = 0;
    f->flags = static_cast<u16>(f->flags | kVbiosCf);
    return true;
}

bool Vbios::int13(VbiosRegFrame* f) {
    if (host_->hasDriveDisk()) {
        // The drive number counts from 80h, so driveIndex_ 1 is DL = 81h. Function 8 is passed on
        // for any drive number; other functions for another drive fail with AAh.
        if (dl(f) == 0x80 + driveIndex_ || ah(f) == 8) return host_->driveDiskService(f);
        fail(f, 0xAA);
        return true;
    }
    if (realDisk_ && machineReady(0x13) && realDiskRequest(f)) {
        service_ = VbiosService::kDisk;
        forward(kVbiosMsgFrame, f);
    }
    return true;
}

bool Vbios::int10(VbiosRegFrame* f) {
    const u32 mode = host_->videoBiosMode();
    // Mode 2 keeps the firmware out altogether, mode 1 does so after a GPU reset. A call that
    // realVideoRequest refuses is not forwarded and returns without the error answer below.
    if (realVideo_ && machineReady(0x10) && mode != 2 && !(mode == 1 && host_->gpuWasReset())) {
        if (realVideoRequest(f)) {
            service_ = VbiosService::kVideo;
            forward(kVbiosMsgFrame, f);
        }
        return true;
    }
    f->eax = f->ebx = f->ecx = f->edx = 0;
    f->flags = static_cast<u16>(f->flags | kVbiosCf);
    return true;
}

bool Vbios::int15(VbiosRegFrame* f) {
    // Only the listed video-related calls reach the firmware: a whole
    // INT 15h (block moves among them) would reach memory of others.
    if (realVideo_ && machineReady(0x15) && realVideoRequest(f)) {
        service_ = VbiosService::kVideo;
        forward(kVbiosMsgFrame, f);
        return true;
    }
    // Unlike in int10, a refused call also ends here, so carry tells the guest that the function
    // is not available.
    f->eax = f->ebx = f->ecx = f->edx = 0;
    f->flags = static_cast<u16>(f->flags | kVbiosCf);
    return true;
}

// Copies guest data into the buffer the firmware may use, 512 bytes at a time through the stack.
// Callers check size against the bounce buffer first. On false a part may already have been
// copied, so the call must not be forwarded.
bool Vbios::copyToBounce(u16 segment, u16 offset, u32 size, u32 bounceOffset) {
    u8 buffer[512];
    for (u32 done = 0; done < size;) {
        const u32 n = size - done < sizeof buffer ? size - done : static_cast<u32>(sizeof buffer);
        if (!guestRead(linear(segment, offset) + done, buffer, n)) return false;
        if (machine_->bounceWrite(bounceOffset + done, buffer, n) != 0) return false;
        done += n;
    }
    return true;
}

// The way back, used on completion with the guest's original segment and offset.
bool Vbios::copyFromBounce(u32 bounceOffset, u16 segment, u16 offset, u32 size) {
    u8 buffer[512];
    for (u32 done = 0; done < size;) {
        const u32 n = size - done < sizeof buffer ? size - done : static_cast<u32>(sizeof buffer);
        if (machine_->bounceRead(bounceOffset + done, buffer, n) != 0) return false;
        if (!guestWrite(linear(segment, offset) + done, buffer, n)) return false;
        done += n;
    }
    return true;
}

// True: forward the (redirected) frame. False: f holds the answer.
bool Vbios::realDiskRequest(VbiosRegFrame* f) {
    const u32 bounce = machine_->bounceLinear();
    const u32 bounceSize = machine_->bounceSize();
    // A real-mode segment can name the buffer exactly only if it starts on a 16-byte boundary
    // below 1 MB.
    const u16 bounceSeg = static_cast<u16>(bounce / 16);
    const u8 fn = ah(f);
    // Function 8 asks for drive parameters and is let through for any drive but 0, with ES:DI
    // cleared; other functions must name the guest's own drive.
    if (dl(f) != 0x80 + driveIndex_ || fn == 8) {
        if (fn != 8) {
            fail(f, 0xAA);
            return false;
        }
        if (dl(f) == 0) {
            failAl0(f, 1);
            return false;
        }
        f->es = 0;
        f->edi = low16(f->edi, 0);
        return true;
    }
    switch (fn) {
    case 0x00:
    case 0x15:
    case 0x41: return true;
    case 0x02:
    case 0x03: {
        // AL sectors of 512 bytes. A count of 0, or more than the bounce buffer holds, is refused
        // before anything else is looked at.
        const u32 n = static_cast<u32>(al(f)) * kSector;
        if (n == 0 || n > bounceSize) {
            failAl0(f, 1);
            return false;
        }
        if (linear(f->es, f->ebx) + n > kDiskBufferLimit) {
            failAl0(f, 4);
            return false;
        }
        u32 heads = 0, sectors = 0;
        // The cylinder has its low 8 bits in CH and its top two in bits 6-7 of CL, the sector in
        // the rest of CL: CX = 45C3h is cylinder 345h, sector 3.
        const u32 cyl = static_cast<u32>(f->ecx >> 8 & 0xFF) | (f->ecx & 0xC0) << 2;
        const u32 sec = f->ecx & 0x3F;
        const u32 head = f->edx >> 8 & 0xFF;
        if (!host_->diskGeometry(driveIndex_, &heads, &sectors) || sectors == 0 || sec == 0 || head >= heads ||
            sec > sectors) {
            failAl0(f, 1);
            return false;
        }
        // Sectors count from 1, cylinders and heads from 0. With 255 heads and 63 sectors,
        // cylinder 1, head 2, sector 3 is (255 + 2) * 63 + 2 = 16193.
        const u64 lba = (static_cast<u64>(cyl) * heads + head) * sectors + sec - 1;
        // The firmware acts on the whole physical disk, so the entire sector range must be allowed
        // for this guest before the call leaves; writes have their own, separate check.
        const bool admitted = fn == 3 ? host_->diskWriteAllowed(driveIndex_, lba, al(f))
                                      : host_->diskSectorsAllowed(driveIndex_, lba, al(f));
        if (!admitted) {
            failAl0(f, 1);
            return false;
        }
        // The firmware will read from the bounce buffer, so data to be written must be there
        // before the call is forwarded.
        if (fn == 3 && !copyToBounce(f->es, static_cast<u16>(f->ebx), n)) {
            failAl0(f, 1);
            return false;
        }
        f->es = bounceSeg;
        f->ebx = low16(f->ebx, 0);
        return true;
    }
    case 0x42:
    case 0x43: {
        EddPacket p{};
        if (!guestRead(linear(f->ds, f->esi), &p, sizeof p) || p.count == 0) {
            // A write of zero sectors ends here with the registers unchanged, while a read of zero
            // sectors fails with code 1.
            if (fn == 0x43 && p.count == 0) return false;
            fail(f, 1);
            return false;
        }
        const u64 n = static_cast<u64>(p.count) * kSector;
        // FFFF:FFFF announces a 64-bit buffer address behind the 16-byte packet, which is not
        // supported. The packet shares the bounce buffer with the data: 64 KB hold 127 sectors
        // (65024 + 16 bytes), but not 128.
        if ((p.offset == 0xFFFF && p.segment == 0xFFFF) || n + 16 > bounceSize) {
            fail(f, 1);
            return false;
        }
        if (linear(p.segment, p.offset) + n > kDiskBufferLimit) {
            fail(f, 4);
            return false;
        }
        const bool admitted = fn == 0x43 ? host_->diskWriteAllowed(driveIndex_, p.lba, p.count)
                                         : host_->diskSectorsAllowed(driveIndex_, p.lba, p.count);
        if (!admitted) {
            fail(f, 1);
            return false;
        }
        if (fn == 0x43 && !copyToBounce(p.segment, p.offset, static_cast<u32>(n))) {
            fail(f, 1);
            return false;
        }
        // Kept so that realDiskComplete can put the guest's own buffer address back into the
        // packet it returns.
        savedBuffer_ = static_cast<u32>(p.segment) << 16 | p.offset;
        p.segment = bounceSeg;
        p.offset = 0;
        if (machine_->bounceWrite(bounceSize - 16, &p, sizeof p) != 0) {
            fail(f, 1);
            return false;
        }
        // DS:SI now names the packet copy in the last 16 bytes: a buffer at 20000h of 10000h bytes
        // gives segment 2FFFh. This needs a buffer size that is a multiple of 16.
        f->ds = static_cast<u16>((bounce + bounceSize - 16) / 16);
        f->esi = low16(f->esi, 0);
        return true;
    }
    case 0x48: {
        u16 size = 0;
        if (!guestRead(linear(f->ds, f->esi), &size, sizeof size)) {
            fail(f, 1);
            return false;
        }
        // The buffer begins with its own size, which the firmware reads, so the contents are
        // copied in although the call returns data.
        const u32 n = size < kEddResultMax ? size : kEddResultMax;
        if (!copyToBounce(f->ds, static_cast<u16>(f->esi), n)) {
            fail(f, 1);
            return false;
        }
        f->ds = bounceSeg;
        f->esi = low16(f->esi, 0);
        return true;
    }
    default: fail(f, 1); return false;
    }
}

// Here in is the guest's original frame, out the firmware's, and f starts as a copy of in. Each
// function merges the registers it returns; ES, DS, SI and other redirected ones keep the guest's
// values.
void Vbios::realDiskComplete(const VbiosRegFrame& in, const VbiosRegFrame& out, VbiosRegFrame* f) {
    f->flags = out.flags;
    const bool ok = (out.flags & kVbiosCf) == 0;
    switch (ah(&in)) {
    case 0x00:
    case 0x03: f->eax = low16(f->eax, out.eax); return;
    case 0x02:
        // Data goes to the guest when carry is clear, with the size taken from the request and not
        // from what the firmware returned in AL.
        if (ok) copyFromBounce(0, in.es, static_cast<u16>(in.ebx), static_cast<u32>(al(&in)) * kSector);
        f->eax = low16(f->eax, out.eax);
        return;
    case 0x08:
    case 0x41:
        f->eax = low16(f->eax, out.eax);
        f->ebx = low16(f->ebx, out.ebx);
        f->ecx = low16(f->ecx, out.ecx);
        f->edx = low16(f->edx, out.edx);
        return;
    case 0x15:
        f->eax = low16(f->eax, out.eax);
        f->ecx = low16(f->ecx, out.ecx);
        f->edx = low16(f->edx, out.edx);
        return;
    case 0x42:
    case 0x43: {
        EddPacket guest{};
        EddPacket p{};
        const u32 size = machine_->bounceSize();
        if (ok && guestRead(linear(in.ds, in.esi), &guest, sizeof guest) &&
            machine_->bounceRead(size - 16, &p, sizeof p) == 0) {
            // The firmware's count never widens the copy past the request.
            const u16 count = p.count < guest.count ? p.count : guest.count;
            p.count = count;
            // The copy in the bounce buffer points at the bounce buffer. The guest's address is
            // restored before the packet, with the count actually moved, replaces the guest's own.
            p.offset = static_cast<u16>(savedBuffer_);
            p.segment = static_cast<u16>(savedBuffer_ >> 16);
            guestWrite(linear(in.ds, in.esi), &p, sizeof p);
            if (ah(&in) == 0x42) copyFromBounce(0, p.segment, p.offset, static_cast<u32>(count) * kSector);
        }
        f->eax = low16(f->eax, out.eax);
        f->ebx = low16(f->ebx, out.ebx);
        return;
    }
    case 0x48: {
        u16 size = 0;
        if (ok && guestRead(linear(in.ds, in.esi), &size, sizeof size)) {
            const u32 n = size < kEddResultMax ? size : kEddResultMax;
            copyFromBounce(0, in.ds, static_cast<u16>(in.esi), n);
        }
        f->eax = low16(f->eax, out.eax);
        return;
    }
    default: fail(f, 1); return;
    }
}

// True: forward. Register-only calls pass, calls with a buffer of a known
// bounded size are bounced, the rest never reach the firmware.
bool Vbios::realVideoRequest(VbiosRegFrame* f) {
    const u32 bounceSize = machine_->bounceSize();
    const u16 bounceSeg = static_cast<u16>(machine_->bounceLinear() / 16);
    // Copies the guest's buffer in and redirects ES:DI to it. The contents matter because some
    // calls take input there, such as the signature a caller of 4F00h leaves to ask for VBE 2
    // data.
    auto bounceEsDi = [&](u32 size) {
        if (size > bounceSize || !copyToBounce(f->es, static_cast<u16>(f->edi), size)) return false;
        f->es = bounceSeg;
        f->edi = low16(f->edi, 0);
        return true;
    };
    if (f->vector == 0x10) {
        const u8 fn = ah(f);
        const u8 sub = al(f);
        switch (fn) {
        case 0x4F:
            switch (sub) {
            case 0x00: f->ebp = f->ebx = f->edx = f->ecx = f->esi = 0; return bounceEsDi(kVbeBlockSize);
            case 0x01:
            case 0x02: return bounceEsDi(kVbeBlockSize);
            case 0x03:
            case 0x05:
            case 0x06:
            case 0x07:
            case 0x08:
            case 0x10: return true;
            case 0x15:
                // Display data channel call: BL = 0 uses registers alone, 1 and 2 work on a
                // 128-byte block.
                if (bl(f) == 0) return true;
                if (bl(f) == 1 || bl(f) == 2) return bounceEsDi(128);
                return false;
            default: return false;
            }
        case 0x10:
            // Palette calls with an ES:DX table stay here.
            return sub == 0x00 || sub == 0x01 || sub == 0x03 || sub == 0x07 || sub == 0x08 || sub == 0x10 ||
                   sub == 0x13 || sub == 0x15 || sub == 0x1A || sub == 0x1B;
        case 0x11:
            if (sub == 0x00 || sub == 0x10) {
                // A user font: CX glyphs of BH bytes at ES:BP.
                const u32 size = (f->ecx & 0xFFFF) * (f->ebx >> 8 & 0xFF);
                // CX = 256 glyphs of BH = 16 bytes make 4096 bytes. An empty font or one larger
                // than the bounce buffer is not forwarded.
                if (size == 0 || size > bounceSize || !copyToBounce(f->es, static_cast<u16>(f->ebp), size))
                    return false;
                f->es = bounceSeg;
                f->ebp = low16(f->ebp, 0);
                return true;
            }
            return sub == 0x01 || sub == 0x02 || sub == 0x03 || sub == 0x04 || sub == 0x11 || sub == 0x12 ||
                   sub == 0x14 || sub == 0x30;
        // clang-format off
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x06: case 0x08: case 0x09: case 0x0A:
        case 0x0E: case 0x0F: case 0x12: case 0x1A: case 0x20: case 0x5F:
            return true;
        // clang-format on
        default: return false;
        }
    }
    if (f->vector != 0x15) return false;
    switch (ax(f)) {
    case 0x5F45: return bounceEsDi(128);
    case 0x5F53: return bounceEsDi(256);
    // CL entries of 3 bytes each. The sizes of these three calls must agree with those computed
    // again in realVideoComplete.
    case 0x5F54: return bounceEsDi(static_cast<u32>(cl(f)) * 3);
    case 0x5F33:
    case 0x5F38:
    case 0x5F70:
    case 0x5F80: return true;
    case 0x5F14: return (f->ebx & 0xFFFF) == 0x078F;
    default: return false;
    }
}

// Returns the same 0, 1 or 2 as completeCall. Returned buffers are not written to the caller's
// ES:DI here: they go to the transfer area with their size in *length.
u32 Vbios::realVideoComplete(const VbiosRegFrame& in, const VbiosRegFrame& out, VbiosRegFrame* f, u32* length) {
    f->flags = out.flags;
    auto copyRegs = [&](bool a, bool b, bool c, bool d) {
        if (a) f->eax = low16(f->eax, out.eax);
        if (b) f->ebx = low16(f->ebx, out.ebx);
        if (c) f->ecx = low16(f->ecx, out.ecx);
        if (d) f->edx = low16(f->edx, out.edx);
    };
    auto toTransfer = [&](u32 size) {
        u8 buffer[kVbeBlockSize];
        // The limit is the 512-byte stack buffer: for 5F54h a CL of 170 gives 510 bytes and
        // passes, 171 gives 513 and the call is answered with 0.
        if (size > sizeof buffer || machine_->bounceRead(0, buffer, size) != 0 ||
            !guestWrite(kVbiosTransferLinear, buffer, size))
            return 0u;
        *length = size;
        return 2u;
    };
    const u16 okAx = static_cast<u16>(out.eax);
    if (in.vector == 0x10) {
        switch (ah(&in)) {
        case 0x01:
        case 0x02:
        case 0x06:
        case 0x09:
        case 0x0A: return 1;
        case 0x00:
        case 0x08: copyRegs(true, false, false, false); return 1;
        case 0x03: copyRegs(true, false, true, true); return 1;
        case 0x0E:
        case 0x0F:
        case 0x12:
            copyRegs(true, true, true, true);
            f->esi = low16(f->esi, out.esi);
            return 1;
        case 0x10:
        case 0x20: copyRegs(true, true, true, true); return 1;
        case 0x11:
            copyRegs(true, true, true, true);
            f->es = in.es;  // a bounced font's segment is the firmware's
            if (al(&in) == 0x30) {
                // Function 1130h returns the address of a font as ES:BP, so here the firmware's
                // segment is the real answer.
                f->es = out.es;
                f->ebp = low16(f->ebp, out.ebp);
            }
            return 1;
        case 0x1A: copyRegs(true, true, false, false); return 1;
        case 0x5F:
            if (al(&in) == 0x01 || al(&in) == 0x11) copyRegs(true, false, false, false);
            return 1;
        case 0x4F:
            switch (al(&in)) {
            case 0x00: {
                copyRegs(true, false, false, false);
                if (okAx != 0x004F) return 1;
                // The block is read from the firmware's answer once; later successful calls reuse
                // the saved one, though the firmware has run again.
                if (!vbeCaptured) {
                    if (machine_->bounceRead(0, vbeBlock, kVbeBlockSize) != 0) return 0;
                    vbeCaptured = true;
                }
                u8 block[kVbeBlockSize];
                // Works on a copy, because the pointers below are adjusted to this caller's buffer
                // and the next caller may use another.
                memcpy(block, vbeBlock, sizeof block);
                const u16 seg = static_cast<u16>(machine_->bounceLinear() / 16);
                for (u32 at : kVbePointers) {
                    u16 off = 0, s = 0;
                    memcpy(&off, block + at, 2);
                    memcpy(&s, block + at + 2, 2);
                    // Far pointers into the block itself must follow it to the guest's buffer.
                    // With the bounce segment at 2000h and the guest's buffer at 3000:0200,
                    // 2000:0100 becomes 3000:0300. Pointers elsewhere, for instance into the video
                    // ROM, stay.
                    if (s != seg || off >= kVbeBlockSize) continue;
                    off = static_cast<u16>(off + in.edi);
                    memcpy(block + at, &off, 2);
                    memcpy(block + at + 2, &in.es, 2);
                }
                if (!guestWrite(kVbiosTransferLinear, block, sizeof block)) return 0;
                *length = kVbeBlockSize;
                return 2;
            }
            case 0x01:
            // 512 bytes went into the bounce buffer, 256 come back, and just when AX reports
            // success (004Fh).
            case 0x02: copyRegs(true, false, false, false); return okAx == 0x004F ? toTransfer(256) : 1;
            case 0x03:
            case 0x10: copyRegs(true, true, false, false); return 1;
            case 0x05:
            case 0x06:
            case 0x07:
            case 0x08: copyRegs(true, true, true, true); return 1;
            case 0x15:
                copyRegs(true, false, false, false);
                if (okAx != 0x004F) return 1;
                if (bl(&in) == 0) {
                    copyRegs(false, true, false, false);
                    return 1;
                }
                return toTransfer(128);
            default: return 0;
            }
        default: return 0;
        }
    }
    switch (ax(&in)) {
    case 0x5F45:
    case 0x5F53:
    case 0x5F54: {
        copyRegs(true, true, false, false);
        // Either of these two AX values brings the data along; with another one the guest gets the
        // registers alone.
        if (okAx != 0x005F && okAx != 0x015F) return 1;
        const u32 size = ax(&in) == 0x5F45 ? 128 : ax(&in) == 0x5F53 ? 256 : static_cast<u32>(cl(&in)) * 3;
        return toTransfer(size);
    }
    case 0x5F33:
    case 0x5F38: copyRegs(true, false, false, false); return 1;
    case 0x5F14:
    case 0x5F70: copyRegs(true, false, true, false); return 1;
    case 0x5F80: copyRegs(true, true, true, false); return 1;
    default: return 0;
    }
}

// ---- Information block -----------------------------------------------------------------

// The block's tables go only into its announced free area, or into the
// images' table slot of the F000 segment, and through the guest's memory.
bool Vbios::infoWrite(const VbiosInfo* info, u32 address, const void* data, u32 size) {
    // The ends are computed in 64 bits, so a block whose base, size or address lies near 4 GB
    // cannot wrap around and appear to fit.
    const u64 end = static_cast<u64>(address) + size;
    const u64 freeEnd = static_cast<u64>(info->freeBase) + info->freeSize;
    const bool inFree = address >= info->freeBase && end <= freeEnd;
    const bool inSlot = address >= kVbiosSmbiosSlot && end <= kVbiosTableSlotEnd;
    if (!inFree && !inSlot) return false;
    return guestWrite(address, data, size);
}

// Fills the information block and lays the tables out one after another in its free area, each on
// a 16-byte boundary. A table that does not fit gets length 0 and does not move the cursor, so the
// next one takes its place.
u32 Vbios::fillInfo(VbiosInfo* info) {
    if (host_->biosPresent()) {
        info->quiet = host_->quiet() ? 1 : 0;
        info->gpuWasReset = host_->gpuWasReset() ? 1 : 0;
        info->noDisplay = !host_->gpuWasReset() && !host_->displayOnBus0() ? 1 : 0;
        host_->banners(info->version, info->product, info->banner3);
        // Ends each banner whatever its length, in the last byte of its field.
        info->version[127] = info->product[127] = info->banner3[127] = 0;
    } else {
        info->quiet = 1;
        info->gpuWasReset = 1;
        info->noDisplay = 0;
    }
    info->bootCount = host_->bootCount();
    info->bootEntry = host_->bootEntry();
    info->cursor = info->freeBase;
    // Without a free area the guest gets the flags and boot counters above, but no boot selection,
    // tables or vectors.
    if (info->freeBase == 0 || info->freeSize == 0) return 0;

    VbiosBootSelection boot;
    host_->bootSelection(&boot);
    info->bootDrive = boot.drive;
    info->bootPartition = boot.partition;
    memset(info->locationName, 0, sizeof info->locationName);
    for (u32 i = 0; i < kVbiosNameMax && boot.name[i] != 0; ++i) info->locationName[i] = boot.name[i];
    // The disk services compare DL with this index, so the information request has to come before
    // the guest's first INT 13h.
    driveIndex_ = boot.drive;
    if (boot.typeCount == 0 || boot.typeCount > 8) {
        memcpy(info->partitionTypes, kDefaultTypes, sizeof kDefaultTypes);
        info->partitionTypeCount = sizeof kDefaultTypes;
    } else {
        memcpy(info->partitionTypes, boot.types, boot.typeCount);
        info->partitionTypeCount = boot.typeCount;
    }

    u64 cursor = info->freeBase;
    info->mpFloating = static_cast<u32>(cursor);
    info->mpFloatingLength = 16;
    cursor += 16;
    const u8* smTable = nullptr;
    const u8* smEntry = nullptr;
    const u32 smLength = host_->smbios(&smTable, &smEntry);
    // The first 16-byte boundary that leaves the floating pointer's 16 bytes alone: a free area at
    // 9000h puts the table at 9020h, and so does one at 9004h.
    info->smbiosTable = static_cast<u32>((static_cast<u64>(info->mpFloating) + 32) & ~15ull);
    info->smbiosTableLength = 0;
    if (smLength != 0 && smTable != nullptr && smEntry != nullptr &&
        infoWrite(info, info->smbiosTable, smTable, smLength)) {
        info->smbiosTableLength = smLength;
        cursor = static_cast<u64>(info->smbiosTable) + smLength;
        u8 entry[31];
        // The entry point is patched in a copy, as the table now lies at a new address.
        memcpy(entry, smEntry, sizeof entry);
        memcpy(entry + 0x18, &info->smbiosTable, 4);
        const u16 len16 = static_cast<u16>(smLength);
        memcpy(entry + 0x16, &len16, 2);
        // The inner checksum covers 15 bytes from offset 10h and comes first, because the outer
        // one at offset 4 sums over it. Each byte is zeroed before its own sum is taken.
        entry[0x15] = 0;
        entry[0x15] = static_cast<u8>(-byteSum(entry + 0x10, 15));
        entry[0x04] = 0;
        entry[0x04] = static_cast<u8>(-byteSum(entry, entry[0x05] <= 31 ? entry[0x05] : 31));
        // The length comes from the guest's block, so it is cut to the 31 bytes that exist here.
        const u32 n = info->smbiosEntryLength <= sizeof entry ? info->smbiosEntryLength
                                                              : static_cast<u32>(sizeof entry);
        infoWrite(info, info->smbiosEntry, entry, n);
    }
    info->pirLength = 0;
    if (pir_ != nullptr && pir_->length() != 0 && infoWrite(info, info->pirAddress, pir_->table(), pir_->length()))
        info->pirLength = pir_->length();
    // The next 16-byte boundary after the PIR table, where searches for an RSDP look: a table of
    // 60h bytes at F1000h gives F1070h.
    info->rsdpAddress = static_cast<u32>((static_cast<u64>(info->pirAddress) + info->pirLength + 16) & ~15ull);
    info->rsdpLength = 0;
    if (rsdpLength_ != 0 && infoWrite(info, info->rsdpAddress, rsdp_, rsdpLength_)) info->rsdpLength = rsdpLength_;

    info->mpTable = 0;
    info->mpTableLength = 0;
    if (mp_ != nullptr && mp_->length() != 0) {
        const u32 at = static_cast<u32>((cursor + 16) & ~15ull);
        if (infoWrite(info, at, mp_->table(), mp_->length())) {
            info->mpTable = at;
            info->mpTableLength = mp_->length();
            cursor = static_cast<u64>(at) + mp_->length();
            // The MP floating pointer: signature, table address, length in 16-byte units, revision
            // and checksum. Its place was set aside at the start of the area, but it is filled
            // once the table is written, so it does not point at nothing.
            u8 fp[16] = {'_', 'M', 'P', '_'};
            memcpy(fp + 4, &at, 4);
            fp[8] = 1;
            fp[9] = 4;
            fp[10] = static_cast<u8>(-byteSum(fp, 16));
            infoWrite(info, info->mpFloating, fp, 16);
        }
    }
    const u32 e820At = static_cast<u32>((cursor + 16) & ~15ull);
    info->e820Address = e820At;
    info->e820Count = 0;
    // Copies the map as it stands now. A later alloc that moves the border of RAM and ACPI memory
    // would not show in the guest's copy, so the tables must be allocated before this request.
    if (e820_ != nullptr && infoWrite(info, e820At, e820_, e820Count_ * static_cast<u32>(sizeof(VbiosE820Entry)))) {
        info->e820Count = e820Count_;
        cursor = e820At + static_cast<u64>(e820Count_) * sizeof(VbiosE820Entry);
    }
    info->cursor = static_cast<u32>(cursor);

    // Saved interrupt vectors make sense only while the host's video BIOS is still the one that
    // set them up, which a GPU reset ends.
    const u32* ivt = host_->biosPresent() && !host_->gpuWasReset() ? host_->savedIvt() : nullptr;
    if (ivt != nullptr) {
        for (u32 v = 0; v < 256; ++v) {
            const u64 target = static_cast<u64>(ivt[v] >> 16) * 16 + (ivt[v] & 0xFFFF);
            // Restores just the vectors that point into C0000h-C7FFFh, the usual place of the
            // video ROM: C0000014h is C000:0014, or C0014h. Vector v lies at address 4 * v, and
            // the rest of the guest's table stays its own.
            if (target >= 0xC0000 && target < 0xC8000) guestWrite(static_cast<u64>(v) * 4, &ivt[v], 4);
        }
    }
    return 0;
}
