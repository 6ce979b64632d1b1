/*
 * Emulates a two-channel IDE controller for a guest OS: accesses to its task-file, control and
 * bus-master ports become register changes, buffer transfers and ATA requests for the device
 * layer. A command byte reaches execute(), which submits a request or parks the code until the
 * guest has delivered its PIO data or started the bus master; writeData() and busMasterCommand()
 * then call execute() again with the parked code. Results return through onRequestDone() to
 * completeRequest(), which sets the registers and raises the guest's interrupt. Port handlers and
 * completions may run on different CPUs, so channel state is changed under the channel lock, while
 * the list lock covers the controller list and its reference counts. videAttach() comes first, and
 * interrupts reach the guest only after videSetIrqRouting().
 */
#include "storage/vide/vide_controller.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "storage/ata_device.h"
#include "storage/block_device.h"
#include "storage/drive_config.h"
#include "storage/partition_table.h"

namespace {

constexpr u32 kLocAlloc = 0x0C2A0001;
constexpr u32 kLocBuffer = 0x0C2A0002;
// "/_CORE/" takes 7 characters and the terminator 1, which leaves room for four hex digits.
constexpr u32 kCorePathSize = 12;
constexpr u32 kSectorBytes = 512;
constexpr u32 k28BitZeroCount = 256;
constexpr u32 k48BitZeroCount = 65536;
constexpr u8 kCmdDeviceReset = 0x08;
constexpr u8 kCmdExecuteDiagnostic = 0x90;
constexpr u8 kCmdIdentify = 0xEC;
constexpr u8 kSmartReadData = 0xD0;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
// What every task-file register of an empty slot holds after resetDrive().
constexpr u8 kAbsent = 0xFF;

// A null member means the default function, so a caller may replace a single hook and leave the
// rest zero.
VideHooks hooks{};
volatile u32 listLock = kLockFree;
VideController* controllers = nullptr;

DriveRecord* defaultFindOsDrive(u32 os, u32 number) { return drvFindOsDrive(os, number); }
u32 defaultOsOfCpu(u32 apicId) { return partitionIdOfCpu(apicId); }
u32 defaultSendIpi(u32 apicId, u8 vector) { return apicSendIpi(apicId, vector); }

DriveRecord* findOsDrive(u32 os, u32 n) {
    return hooks.findOsDrive != nullptr ? hooks.findOsDrive(os, n) : defaultFindOsDrive(os, n);
}
const GuestMemory* viewOf(u16 os) { return hooks.viewOf != nullptr ? hooks.viewOf(os) : ataGuestViewOf(os); }
u32 osOfCpu(u32 apicId) { return hooks.osOfCpu != nullptr ? hooks.osOfCpu(apicId) : defaultOsOfCpu(apicId); }
u32 sendIpi(u32 apicId, u8 vector) {
    return hooks.sendIpi != nullptr ? hooks.sendIpi(apicId, vector) : defaultSendIpi(apicId, vector);
}

// Cut to 16 bits because ChannelLock compares it with the low 16 bits of the lock word, where the
// holder's ID sits.
u32 self() { return cpuGetApicId() & 0xFFFFu; }
void waitTenNs() { delay10Ns(); }

// ---- Locks -----------------------------------------------------------------------------

// The channel lock. A completion that runs on the CPU already holding it
// (a request carried out where it was submitted) does not take it again.
class ChannelLock {
public:
    // The word may be read before the lock is held: it can match only if this CPU stored its own
    // ID there, further up the same call chain. The nested guard then leaves taken_ false, so its
    // destructor does not release the lock under the outer guard.
    explicit ChannelLock(VideChannel* ch) : ch_(ch), cpu_(self()) {
        const u32 word = __atomic_load_n(&ch->lock, __ATOMIC_ACQUIRE);
        if (word != kLockFree && (word & 0xFFFFu) == cpu_) return;
        lockAcquireTakeoverScaled(&ch->lock, cpu_, kVideLockBudget, kVideLockTries, waitTenNs);
        taken_ = true;
    }
    ~ChannelLock() {
        if (taken_) lockReleaseOwner(&ch_->lock, cpu_);
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

private:
    VideChannel* ch_;
    u32 cpu_;
    bool taken_ = false;
};

// Unlike ChannelLock this guard does not look for its own CPU as holder, so nothing called while
// it is held may construct another one.
class ListLock {
public:
    ListLock() : cpu_(self()) {
        lockAcquireTakeoverScaled(&listLock, cpu_, kVideLockBudget, kVideLockTries, waitTenNs);
    }
    ~ListLock() { lockReleaseOwner(&listLock, cpu_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    u32 cpu_;
};

// ---- Drive slots -----------------------------------------------------------------------

VideDrive& selected(VideChannel* ch) { return ch->drive[ch->selected & 1u]; }
bool usable(const VideDrive& d) { return d.present != 0 && d.dev != nullptr; }
bool busyOrDrq(const VideDrive& d) { return (d.status & (kVideStatusBsy | kVideStatusDrq)) != 0; }

// Takes the record off the device before giving it back, then clears every flag that described it,
// so the slot can accept a new command. The register values are left to the caller. It must not
// run while the device still works on the record; dropRequest() makes that distinction.
void releaseRequest(VideDrive& d) {
    AtaRequest* r = d.request;
    if (r == nullptr) return;
    ataUnlinkRequest(d.dev, r, 0);
    ataReleaseRequest(r, 0);
    d.request = nullptr;
    d.withDevice = 0;
    d.cancelled = 0;
    d.requestIsDma = 0;
    d.bounce = 0;
}

// A request still with the device is only marked: its done function
// releases it.
bool requestWithDevice(const VideDrive& d) { return d.request != nullptr && d.withDevice != 0; }

void dropRequest(VideDrive& d) {
    if (d.request == nullptr) return;
    if (requestWithDevice(d)) {
        // The record stays in d.request, so execute() aborts new commands for this drive until
        // completeRequest() sees the mark and releases it without touching the registers.
        d.cancelled = 1;
        return;
    }
    releaseRequest(d);
}

// Puts the slot into its state after a reset. A request still with its device outlives this,
// marked as cancelled; everything else about the last command is forgotten.
void resetDrive(VideDrive& d) {
    dropRequest(d);
    d.lastCommand = 0;
    d.pendingDma = 0;
    d.pendingPioOut = 0;
    d.dataPos = 0;
    d.dataLen = 0;
    d.dataIn = 0;
    d.features = d.device = 0;
    d.prevFeatures = d.prevCount = d.prevLbaLow = d.prevLbaMid = d.prevLbaHigh = 0;
    // Count 1 and LBA low 1 begin the signature a guest reads after reset; LBA mid and high
    // complete it below and tell a disk (0, 0) from an ATAPI device.
    d.count = 1;
    d.lbaLow = 1;
    if (!usable(d)) {
        // Overwrites the signature bytes set just above, so an empty slot does not look like a
        // device.
        d.status = d.error = d.count = d.lbaLow = d.lbaMid = d.lbaHigh = kAbsent;
        return;
    }
    // After a reset the error register holds a diagnostic code, and 1 means the device passed.
    d.error = 1;
    if (d.atapi != 0) {
        d.lbaMid = kVideAtapiMid;
        d.lbaHigh = kVideAtapiHigh;
        d.status = 0;
    } else {
        d.lbaMid = d.lbaHigh = 0;
        d.status = kVideStatusReady;
    }
}

// ---- Interrupts ------------------------------------------------------------------------

// The OS's entry decides where the interrupt goes; an entry naming a CPU of
// another OS, a masked one or one without a usable vector sends nothing.
void raiseIrq(VideChannel* ch, bool clearBusy) {
    VideDrive& d = selected(ch);
    // BSY has to go before the interrupt is sent, since the guest's handler may read the status on
    // another CPU at once.
    if (clearBusy) d.status = static_cast<u8>(d.status & ~kVideStatusBsy);
    ++d.interrupts;
    // No routing has been set yet: the interrupt is counted in interrupts but not in dropped.
    if (ch->irqLow == nullptr || ch->irqHigh == nullptr) return;
    // Each word is read once into a local, so the checks and the send below work on the same
    // values even if the guest rewrites the entry meanwhile.
    const u32 low = *ch->irqLow;
    const u32 high = *ch->irqHigh;
    const u32 vector = low & kVideRteVectorMask;
    const u32 dest = high >> kVideRteDestShift;
    if (vector < kVideFirstDeviceVector || (low & kVideRteLogical) != 0 || (low & kVideRteMasked) != 0 ||
        (ch->deviceControl & kVideControlNien) != 0 || osOfCpu(dest) != ch->os) {
        ++d.dropped;
        return;
    }
    sendIpi(dest, static_cast<u8>(vector));
}

// Ends the data phase and shows the guest an aborted command. It sends no interrupt and releases
// no request: callers do both where needed. The abort bit is added to d.error, so error bits from
// the device survive if the caller stored them first.
void abortCommand(VideChannel* ch, VideDrive& d, bool dma) {
    d.dataPos = 0;
    d.dataLen = 0;
    d.dataIn = 0;
    d.status = kVideStatusAborted;
    d.error = static_cast<u8>(d.error | kVideErrorAbort);
    ++d.errors;
    if (dma) {
        // The bus master stops with its error and interrupt bits set, so a handler that reads only
        // this register still learns that the transfer failed.
        ch->bmStatus = static_cast<u8>((ch->bmStatus | kVideBmError | kVideBmInterrupt) & ~kVideBmActive);
    }
}

// ---- PRD tables ------------------------------------------------------------------------

u32 entryBytes(const IdePrdEntry& e) {
    const u32 bytes = e.count & kIdePrdCountMask;
    return bytes != 0 ? bytes : kIdePrdZeroCountBytes;
}

// The bounce buffer's bytes into the guest's regions, each checked writable.
bool copyOutThroughPrd(const VideChannel* ch, const VideDrive& d, u32 bytes) {
    const GuestMemory* view = viewOf(ch->os);
    if (view == nullptr) return false;
    u32 done = 0;
    for (u32 i = 0; i < ch->prdCount && done < bytes; ++i) {
        const IdePrdEntry& e = ch->prd[i];
        u32 piece = entryBytes(e);
        if (piece > bytes - done) piece = bytes - done;
        if (!gmWritable(view, e.address, piece) || gmWrite(view, e.address, d.buffer + done, piece) != 0) {
            logPrint(3, "ATA DMA memory target is not assigned to OS%u (0x%08llX Size: 0x%X)\n", ch->os,
                     static_cast<unsigned long long>(e.address), piece);
            return false;
        }
        done += piece;
    }
    // A table that describes fewer bytes than the transfer ends the loop early and counts as a
    // failure.
    return done == bytes;
}

// ---- Completion ------------------------------------------------------------------------

// The request has left the device (done or failed): its result reaches the
// registers, unless the bus master was stopped meanwhile. Channel lock held.
void completeRequest(VideChannel* ch, VideDrive& d) {
    AtaRequest* r = d.request;
    if (r == nullptr) return;
    // The acquire load pairs with the release store in onHardwareDone(), so status and error read
    // below belong to this state.
    const u32 state = __atomic_load_n(&r->state, __ATOMIC_ACQUIRE);
    if (state == kAtaStateInHardware) return;
    // The guest stopped or reset this command and has already seen its result, so only the record
    // is cleaned up, without registers or interrupt.
    if (d.cancelled != 0) {
        releaseRequest(d);
        return;
    }
    const bool dma = d.requestIsDma != 0;
    bool ok = state == kAtaStateDone;
    // Has to come before releaseRequest(), which clears d.bounce and gives up the record holding
    // the byte count. A failed copy turns a good read into an aborted command.
    if (ok && d.bounce != 0) ok = copyOutThroughPrd(ch, d, r->cmd.byteCount);
    const u8 oldStatus = d.status;
    // The device's own DRQ is dropped because the guest's data phase runs from the buffer; DRQ is
    // set again below only when there is data to fetch.
    u8 status = static_cast<u8>(r->status & ~kVideStatusDrq);
    const u8 error = r->error;
    const u32 code = r->cmd.command;
    const u32 feature = r->cmd.features;
    const u32 pioBytes = r->cmd.byteCount;
    // All that is needed from the record was copied to locals above, because it may be reused from
    // here on.
    releaseRequest(d);
    ++d.completions;
    if (!ok) {
        d.error = error;
        abortCommand(ch, d, dma);
        raiseIrq(ch, true);
        return;
    }
    status = static_cast<u8>(status & ~kVideStatusBsy);
    status = static_cast<u8>(status | (oldStatus & kVideStatusDrq) | kVideStatusDrdy | kVideStatusDsc);
    d.error = error;
    // The data already lies in d.buffer. Setting position, length and direction together with DRQ
    // lets readData() hand it out; the interrupt below announces the first sector.
    if (ataIsPioReadCommand(code) || smartIsDataIn(code, feature)) {
        d.dataPos = 0;
        d.dataLen = pioBytes;
        d.dataIn = 1;
        status = static_cast<u8>(status | kVideStatusDrq | kVideStatusDrdy);
    }
    if (code == kCmdExecuteDiagnostic) {
        // For this command the error register carries the diagnostic code, where 1 means passed.
        d.error = 1;
        if (d.atapi != 0) status = 0;
    }
    d.status = status;
    // Set before the interrupt goes out, so the handler finds the bus master's interrupt bit when
    // it looks for the cause.
    if (dma) ch->bmStatus = static_cast<u8>((ch->bmStatus | kVideBmInterrupt) & ~kVideBmActive);
    raiseIrq(ch, true);
}

// Idle drives hold a null request, so a null argument must be ruled out or it would match one of
// them.
VideDrive* driveOfRequest(VideChannel* ch, const AtaRequest* r) {
    for (VideDrive& d : ch->drive)
        if (d.request == r && r != nullptr) return &d;
    return nullptr;
}

// The request's done function, on whichever CPU finished it.
void onRequestDone(AtaRequest* r) {
    auto* ch = static_cast<VideChannel*>(r->owner);
    if (ch == nullptr) return;
    ChannelLock lock(ch);
    VideDrive* d = driveOfRequest(ch, r);
    if (d == nullptr) return;  // stale: no drive of this channel waits for it any more
    // The device has let go of the record, so from here it may be released rather than only
    // marked.
    d->withDevice = 0;
    completeRequest(ch, *d);
}

// The port's interrupt for a request carried out by interrupt: only the
// request this drive has with its device now is finished, so a late
// interrupt never completes a record reused meanwhile.
void onHardwareDone(void* argument, u32 pxis, u32, u32) {
    // The argument is the drive slot that execute() stored in irqArgument, not the request, which
    // is why the current request has to be looked up and checked under the lock.
    auto* d = static_cast<VideDrive*>(argument);
    if (d == nullptr || d->channel == nullptr) return;
    VideChannel* ch = d->channel;
    AtaDev* dev = nullptr;
    {
        ChannelLock lock(ch);
        AtaRequest* r = d->request;
        if (r == nullptr || d->withDevice == 0 || d->dev == nullptr || d->dev->active != r ||
            __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) != kAtaStateInHardware)
            return;
        // A numeric comparison rather than a mask test: it holds whenever a bit above the highest
        // of the done bits is set.
        const bool failed = pxis > kVideHardwareDoneBits;
        r->status = failed ? kVideStatusAborted : kVideStatusReady;
        r->error = failed ? kVideErrorAbort : 0;
        // Stored last and with release order, so a CPU that sees the new state also sees the
        // status and error written before it.
        __atomic_store_n(&r->state, failed ? kAtaStateFailed : kAtaStateDone, __ATOMIC_RELEASE);
        // Copied under the lock, since the drive slot must not be read once the lock is gone.
        dev = d->dev;
    }
    // The done function takes the channel lock itself; the dispatcher that
    // follows may start other OSes' requests and runs without it.
    ataFinishActive(dev, false);
}

// ---- Commands --------------------------------------------------------------------------

u64 taskFileLba(const VideDrive& d, bool lba48) {
    // In 48-bit mode the earlier write to each register supplies bits 24 to 47 and the latest one
    // bits 0 to 23. With prevLbaLow 0x01, lbaHigh 0x02, lbaMid 0x03, lbaLow 0x04 and the other two
    // 0, the LBA is 0x01020304.
    if (lba48) {
        return static_cast<u64>(d.prevLbaHigh) << 40 | static_cast<u64>(d.prevLbaMid) << 32 |
               static_cast<u64>(d.prevLbaLow) << 24 | static_cast<u64>(d.lbaHigh) << 16 |
               static_cast<u64>(d.lbaMid) << 8 | d.lbaLow;
    }
    // A 28-bit address takes its top four bits, 24 to 27, from the low nibble of the device
    // register.
    return static_cast<u64>(d.device & kVideDeviceLbaHighNibble) << 24 | static_cast<u64>(d.lbaHigh) << 16 |
           static_cast<u64>(d.lbaMid) << 8 | d.lbaLow;
}

u32 sectorCountOf(const VideDrive& d, bool lba48) {
    // A zero count means the maximum. For 48-bit commands prevCount 1 and count 0 give 256
    // sectors, and both 0 give 65536; for 28-bit commands count 0 gives 256.
    const u32 n = lba48 ? (static_cast<u32>(d.prevCount) << 8 | d.count) : d.count;
    if (n != 0) return n;
    return lba48 ? k48BitZeroCount : k28BitZeroCount;
}

bool isSmartData(u32 code, u32 feature) { return code == kAtaCmdSmart && smartHasDataPhase(code, feature); }

void execute(VideChannel* ch, VideDrive& d, u8 code);

void startPioOut(VideDrive& d, u8 code, u32 bytes) {
    // Stored as code + 1 so that 0 can mean nothing is parked; pendingDma uses the same form.
    d.pendingPioOut = static_cast<u8>(code + 1);
    d.dataPos = 0;
    d.dataLen = bytes;
    d.dataIn = 0;
    // DRQ alone asks the guest for the first sector; no interrupt is raised for it.
    d.status = static_cast<u8>((d.status & ~kVideStatusBsy) | kVideStatusDrq);
}

// Runs a command for a drive, from the guest's register write or again for a parked code. PIO
// writes and DMA commands therefore pass through twice: the first pass records the code and
// returns, the second builds and submits the request. Channel lock held.
void execute(VideChannel* ch, VideDrive& d, u8 code) {
    if (!usable(d)) return;
    // writeData() sets dataLen to 0 once the last byte is in. If the guest merely writes the same
    // code again during the data phase, dataLen is still above 0 and the busy check below rejects
    // it.
    const bool pioOutNow = d.pendingPioOut == code + 1 && d.dataLen == 0;
    if (busyOrDrq(d) && code != kCmdDeviceReset && !pioOutNow) return;
    // A stopped request still with its device keeps the drive until it
    // comes back.
    if (d.request != nullptr) {
        abortCommand(ch, d, false);
        raiseIrq(ch, true);
        return;
    }
    d.lastCommand = code;
    ++d.commands;
    const bool lba48 = ataIs48BitCommand(code);
    const bool lbaTransfer = ataIsLbaTransferCommand(code);
    const bool dma = ataIsDmaCommand(code);
    const bool write = ataIsWriteCommand(code);
    const u32 sectors = lbaTransfer ? sectorCountOf(d, lba48) : 0;
    const bool smartData = isSmartData(code, d.features);
    const bool dataPhase = ataHasDataPhase(code) || smartData;
    // The largest transfer, 65536 sectors of 512 bytes, is 32 MB and fits 32 bits. Other commands
    // with a data phase move one sector.
    u32 bytes = lbaTransfer ? sectors * kSectorBytes : (dataPhase ? kSectorBytes : 0);
    if (smartData) bytes = kSectorBytes;
    const bool pio = !dma && dataPhase;
    // PIO data passes through d.buffer as a whole, so a longer transfer is refused before anything
    // can run past its end.
    if (pio && bytes > d.bufferBytes) {
        abortCommand(ch, d, false);
        raiseIrq(ch, true);
        return;
    }
    d.status = static_cast<u8>(d.status & ~kVideStatusErr);
    // First pass of a PIO write: there is nothing to send yet, so the guest is asked for the data.
    if (pio && write && d.pendingPioOut != code + 1) {
        startPioOut(d, code, bytes);
        return;
    }
    if (dma) {
        // First pass of a DMA command: it waits for the guest to start the bus master, and
        // busMasterCommand() brings it back here.
        if (d.pendingDma != code + 1) {
            d.pendingDma = static_cast<u8>(code + 1);
            return;
        }
        if ((ch->bmStatus & kVideBmActive) == 0) return;
        // One bus master per channel: its table copy serves one transfer.
        if (ch->drive[0].requestIsDma != 0 || ch->drive[1].requestIsDma != 0) {
            abortCommand(ch, d, true);
            raiseIrq(ch, true);
            return;
        }
    }
    // The command goes ahead now, so neither parked form may trigger it again.
    d.pendingDma = 0;
    d.pendingPioOut = 0;

    AtaRequest* r = ataAllocRequest(0, ch->os);
    if (r == nullptr) return;
    r->priority = kAtaPriorityFlush;
    r->state = kAtaStateNew;
    r->osNumber = ch->os;
    r->cpu = static_cast<u16>(ch->cpu);
    r->owner = ch;
    r->done = onRequestDone;
    r->irqComplete = onHardwareDone;
    // The slot lies inside the controller's allocation, which videDetach() keeps while a request
    // is with its device, so the pointer stays valid for a late interrupt.
    r->irqArgument = &d;
    // The count combines both writes of the register: prevCount 0x01 and count 0x08 give 0x0108.
    r->taskFile = AtaTaskFile{d.features,     d.device,     static_cast<u16>(d.prevCount << 8 | d.count),
                              d.lbaLow,       d.lbaMid,     d.lbaHigh,
                              d.prevFeatures, d.prevLbaLow, d.prevLbaMid,
                              d.prevLbaHigh};
    AtaCmd& c = r->cmd;
    c.command = code;
    c.features = d.features;
    c.osNumber = ch->os;
    c.lba48 = lba48 ? 1 : 0;
    c.lba = lbaTransfer ? taskFileLba(d, lba48) : 0;
    // Without an LBA transfer the count register is passed on as the guest wrote it, except for
    // SMART data, which is one sector.
    c.sectorCount = lbaTransfer ? sectors : (smartData ? 1 : d.count);
    c.byteCount = bytes;
    // Everything completes through the request's functions: the guest's
    // CPU never waits for the device.
    c.interruptCompletion = 1;
    c.retryAllowed = 1;
    // PIO uses the drive's buffer in both directions: already filled by the guest for a write,
    // drained by readData() after a read.
    if (dataPhase && !dma) {
        c.dataKind = kAtaDataHvLinear;
        c.linearAddress = reinterpret_cast<uintptr_t>(d.buffer);
    } else if (dma) {
        const GuestMemory* view = viewOf(ch->os);
        // The guest's table is copied into ch->prd here, and later steps use only the copy. 0
        // entries means that no view exists or the table was not accepted.
        const u32 n = view != nullptr ? ataReadIdePrdTable(view, ch->prdAddress, bytes, ch->prd, kVidePrdMaxEntries)
                                      : 0;
        if (n == 0) {
            logPrint(3, "Detected ATA cmd %02Xh with invalid SG list.\n", code);
            // The record is not yet stored in d.request, so it is released directly;
            // releaseRequest() would not find it.
            ataReleaseRequest(r, 0);
            abortCommand(ch, d, true);
            raiseIrq(ch, true);
            return;
        }
        ch->prdCount = n;
        c.dataKind = kAtaDataIdePrd;
        c.idePrd = ch->prd;
        c.prdCount = n;
        if (lbaTransfer && !write && d.drive != nullptr) {
            // The device layer leaves IDE lists to us: a read the OS may not
            // make whole from the disk runs through the buffer under the
            // device's full read rule.
            u64 start = 0;
            u32 run = 0;
            // A true result sends the read through the buffer; a false one lets the device write
            // straight to the guest's regions and records in readChecked that the check was made.
            if (drvCheckReadAllowed(d.drive, ch->os, c.lba, sectors, &start, &run)) {
                // The detour needs room for the whole transfer, so a read longer than the buffer
                // is aborted.
                if (bytes > d.bufferBytes) {
                    ataReleaseRequest(r, 0);
                    abortCommand(ch, d, true);
                    raiseIrq(ch, true);
                    return;
                }
                // The request now describes only the buffer, while ch->prd and ch->prdCount keep
                // the guest's regions for copyOutThroughPrd() at completion.
                c.dataKind = kAtaDataHvLinear;
                c.linearAddress = reinterpret_cast<uintptr_t>(d.buffer);
                c.idePrd = nullptr;
                c.prdCount = 0;
                d.bounce = 1;
            } else {
                r->readChecked = 1;
            }
        }
    }
    // The slot must be complete before ataSubmit(): a done function that runs inside it finds the
    // drive by d.request and reads requestIsDma, and a BSY set afterwards would never be cleared.
    d.request = r;
    d.withDevice = 1;
    d.requestIsDma = dma ? 1 : 0;
    d.status = static_cast<u8>(d.status | kVideStatusBsy | kVideStatusDrdy);
    d.error = 0;
    AtaDev* dev = d.dev;
    // The device may finish it at once, here: the done function sees our
    // lock as its own.
    ataSubmit(dev, r);
}

void writeDeviceControl(VideChannel* ch, u8 value) {
    // Software reset works on the edges of SRST: setting it shows both drives in reset, clearing
    // it carries the reset out. Writing the same value again does neither.
    const bool wasReset = (ch->deviceControl & kVideControlSrst) != 0;
    const bool isReset = (value & kVideControlSrst) != 0;
    if (wasReset && !isReset) {
        for (VideDrive& d : ch->drive) resetDrive(d);
    } else if (isReset && !wasReset) {
        for (VideDrive& d : ch->drive) {
            if (!usable(d)) continue;
            d.status = kVideStatusInReset;
            d.error = static_cast<u8>(d.error | 1u);
        }
    }
    // The whole byte is kept because raiseIrq() also tests the interrupt-disable bit in it.
    ch->deviceControl = value;
}

void writeRegister(VideChannel* ch, u16 reg, u8 value) {
    if (reg == kVideRegDevice) {
        // Both slots take the value, each with its own fixed bits, and selection changes even
        // while a drive is busy because this comes before the busy check.
        ch->drive[0].device = static_cast<u8>((value & kVideDeviceMasterMask) | kVideDeviceMasterBits);
        ch->drive[1].device = static_cast<u8>(value | kVideDeviceSlaveBits);
        ch->selected = (value & kVideDeviceSlave) != 0 ? 1 : 0;
        return;
    }
    // The status register's port is the command register when written; execute() makes its own
    // busy check, since a device reset has to get past it.
    if (reg == kVideRegStatus) {
        execute(ch, selected(ch), value);
        return;
    }
    if (busyOrDrq(selected(ch))) return;
    // Both drives on a channel latch the task file, whichever is selected. Each write moves the
    // old value to its prev field, so two writes build a 16-bit pair: 0x01 then 0x00 to the count
    // register gives prevCount 1 and count 0.
    for (VideDrive& d : ch->drive) {
        switch (reg) {
        case kVideRegError:
            d.prevFeatures = d.features;
            d.features = value;
            break;
        case kVideRegCount:
            d.prevCount = d.count;
            d.count = value;
            break;
        case kVideRegLbaLow:
            d.prevLbaLow = d.lbaLow;
            d.lbaLow = value;
            break;
        case kVideRegLbaMid:
            d.prevLbaMid = d.lbaMid;
            d.lbaMid = value;
            break;
        case kVideRegLbaHigh:
            d.prevLbaHigh = d.lbaHigh;
            d.lbaHigh = value;
            break;
        default: break;
        }
        d.device = static_cast<u8>(d.device & ~kVideDeviceHob);
    }
}

bool anyDrive(const VideChannel* ch) { return usable(ch->drive[0]) || usable(ch->drive[1]); }

u8 readRegister(VideChannel* ch, u16 reg) {
    if (!anyDrive(ch)) return 0;
    VideDrive& d = selected(ch);
    // An empty slave beside a present master reads status and error as 0 instead of the stored
    // 0xFF, which would look busy forever to a polling guest.
    const bool absentSlave = ch->selected == 1 && !usable(d);
    switch (reg) {
    case kVideRegError: return absentSlave ? 0 : d.error;
    case kVideRegCount: return d.count;
    case kVideRegLbaLow: return d.lbaLow;
    case kVideRegLbaMid: return d.lbaMid;
    case kVideRegLbaHigh: return d.lbaHigh;
    case kVideRegDevice: return d.device;
    case kVideRegStatus: return absentSlave ? 0 : d.status;
    default: return 0;
    }
}

// ---- PIO data --------------------------------------------------------------------------

u32 readData(VideChannel* ch, u32 size) {
    VideDrive& d = selected(ch);
    if ((d.status & kVideStatusDrq) == 0 || d.dataIn == 0 || d.buffer == nullptr) return 0;
    // An access is served whole or not at all: 4 bytes asked with 2 left returns 0 and leaves the
    // position alone.
    if (d.dataPos >= d.dataLen || size > d.dataLen - d.dataPos) return 0;
    u32 value = 0;
    memcpy(&value, d.buffer + d.dataPos, size);
    d.dataPos += size;
    if (d.dataPos >= d.dataLen) {
        d.dataPos = 0;
        d.dataLen = 0;
        d.dataIn = 0;
        // The last byte ends the data phase without another interrupt.
        d.status = static_cast<u8>(d.status & ~kVideStatusDrq);
    } else if (d.dataPos % kSectorBytes == 0) {
        // One more sector is ready. A 1024-byte read interrupts at completion and again after byte
        // 512, but not after byte 1024.
        raiseIrq(ch, false);
    }
    return value;
}

void writeData(VideChannel* ch, u32 size, u32 value) {
    VideDrive& d = selected(ch);
    if ((d.status & kVideStatusDrq) == 0 || d.dataIn != 0 || d.buffer == nullptr) return;
    if (d.dataPos >= d.dataLen || size > d.dataLen - d.dataPos) return;
    memcpy(d.buffer + d.dataPos, &value, size);
    d.dataPos += size;
    if (d.dataPos < d.dataLen) {
        // A sector is in and more are expected, so the guest is told to send the next one.
        if (d.dataPos % kSectorBytes == 0) raiseIrq(ch, false);
        return;
    }
    d.dataPos = 0;
    d.dataLen = 0;
    d.status = static_cast<u8>(d.status & ~kVideStatusDrq);
    // Position, length and DRQ are cleared first, while pendingPioOut stays set: execute()
    // recognises the finished data phase by exactly that combination.
    if (d.pendingPioOut != 0) execute(ch, d, static_cast<u8>(d.pendingPioOut - 1));
}

// ---- Bus master ------------------------------------------------------------------------

void busMasterCommand(VideChannel* ch, u8 value) {
    // Only changes of the start bit act; rewriting the same value just updates the stored
    // direction.
    const bool wasStarted = (ch->bmCommand & kVideBmStart) != 0;
    const bool start = (value & kVideBmStart) != 0;
    ch->bmCommand = static_cast<u8>(value & (kVideBmStart | kVideBmDirection));
    VideDrive& d = selected(ch);
    if (start && !wasStarted) {
        if ((ch->bmStatus & kVideBmActive) != 0) return;
        // Must be set before execute(), which leaves a DMA command parked while the bus master is
        // inactive.
        ch->bmStatus = static_cast<u8>(ch->bmStatus | kVideBmActive);
        if (d.pendingDma != 0) execute(ch, d, static_cast<u8>(d.pendingDma - 1));
        return;
    }
    if (!start && wasStarted) {
        // The channel has one bus master, so stopping it drops the DMA request of either drive,
        // selected or not. A transfer already with its device is only marked and finishes unseen
        // by the guest.
        for (VideDrive& each : ch->drive)
            if (each.requestIsDma != 0) dropRequest(each);
        ch->bmStatus = static_cast<u8>(ch->bmStatus & ~kVideBmActive);
        d.status = static_cast<u8>(d.status & ~kVideStatusBsy);
        drvKickStorageCpu();
    }
}

// Error and interrupt bits are cleared by writing 1, the two drive DMA bits are stored as written,
// and the active bit cannot be changed here. Writing the interrupt bit alone thus clears it and
// both drive DMA bits as well.
void busMasterStatus(VideChannel* ch, u8 value) {
    constexpr u8 kClear = kVideBmError | kVideBmInterrupt;
    constexpr u8 kTaken = kVideBmDrive0Dma | kVideBmDrive1Dma;
    u8 s = static_cast<u8>(ch->bmStatus & ~(value & kClear));
    s = static_cast<u8>((s & ~kTaken) | (value & kTaken));
    ch->bmStatus = s;
}

// Port to channel: the task-file block, or the control port (reg 8).
constexpr u16 kControlReg = 8;
// Finds the channel a port belongs to and its register number relative to the block: base + 2
// gives register 2. On false the outputs are left untouched.
bool decodePort(VideController* c, u16 port, VideChannel** ch, u16* reg) {
    const struct {
        u16 base, control;
    } ports[kVideChannels] = {{kVidePrimaryBase, kVidePrimaryControl}, {kVideSecondaryBase, kVideSecondaryControl}};
    for (u32 i = 0; i < kVideChannels; ++i) {
        if (port >= ports[i].base && port < ports[i].base + kVideTaskFilePorts) {
            *ch = &c->channel[i];
            *reg = static_cast<u16>(port - ports[i].base);
            return true;
        }
        if (port == ports[i].control) {
            *ch = &c->channel[i];
            *reg = kControlReg;
            return true;
        }
    }
    return false;
}

// Also bounds the copies in readData() and writeData(), which move this many bytes to or from a
// u32.
bool validSize(u32 size) { return size == 1 || size == 2 || size == 4; }

// Works on a half-built controller too, because calloc left the pointers not yet set as null. No
// request may be with a device, since the buffers it uses are freed here.
void freeController(VideController* c) {
    for (VideChannel& ch : c->channel) {
        for (VideDrive& d : ch.drive) {
            resetDrive(d);
            free(d.buffer);
        }
        free(ch.prd);
    }
    free(c);
}

}  // namespace

// ---- Interface -------------------------------------------------------------------------

void videSetHooks(const VideHooks* h) { hooks = h != nullptr ? *h : VideHooks{}; }

// An OS has one controller: a further attach only adds a reference and ignores its cpu, translate
// and context arguments. The list lock is held throughout, so two CPUs attaching the same OS
// cannot both build one.
VideController* videAttach(u32 cpu, u32 os, VideTranslateFn translate, void* context) {
    ListLock lock;
    for (VideController* c = controllers; c != nullptr; c = c->next) {
        if (c->os != os) continue;
        ++c->references;
        return c;
    }
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", partitionBootApicOfId(os));
    u32 base = 0;
    // The value must be a full dword, not zero, and low enough for the last bus-master port to
    // stay within 16 bits; otherwise the OS gets no controller.
    if (regReadDword(path, kVideDmaKey, &base) != sizeof(base) || base == 0 ||
        base > 0xFFFFu - (kVideBusMasterPorts - 1))
        return nullptr;
    auto* c = static_cast<VideController*>(calloc(1, sizeof(VideController)));
    if (c == nullptr) {
        errSet(kErrNotEnoughMemory, kLocAlloc, sizeof(VideController));
        return nullptr;
    }
    c->os = static_cast<u16>(os);
    c->busMasterBase = static_cast<u16>(base);
    c->translate = translate;
    c->translateContext = context;
    for (u32 i = 0; i < kVideChannels; ++i) {
        VideChannel& ch = c->channel[i];
        ch.number = static_cast<u8>(i);
        ch.os = static_cast<u16>(os);
        ch.owner = c;
        ch.cpu = cpu;
        ch.lock = kLockFree;
        ch.prd = static_cast<IdePrdEntry*>(calloc(kVidePrdMaxEntries, sizeof(IdePrdEntry)));
        if (ch.prd == nullptr) {
            errSet(kErrNotEnoughMemory, kLocAlloc, kVidePrdMaxEntries * sizeof(IdePrdEntry));
            freeController(c);
            return nullptr;
        }
        for (u32 j = 0; j < kVideDrivesPerChannel; ++j) {
            VideDrive& d = ch.drive[j];
            d.channel = &ch;
            // Drives are numbered across the channels: channel 1, drive 0 is position 2, shown as
            // drive 3 in the log.
            const u32 position = i * kVideDrivesPerChannel + j;
            DriveRecord* drive = findOsDrive(os, position);
            AtaDev* dev = drive != nullptr ? drive->ataDevice : nullptr;
            // The slot keeps present at 0, so resetDrive() below gives it the register values of
            // an empty slot.
            if (dev == nullptr) continue;
            if (dev->atapi != 0) {
                logPrint(3, "Drive %u access by RTOS is not supported. No disk drive.\n", position + 1);
                continue;
            }
            d.buffer = static_cast<u8*>(calloc(1, kVideDriveBufferBytes));
            if (d.buffer == nullptr) {
                errSet(kErrNotEnoughMemory, kLocBuffer, kVideDriveBufferBytes);
                freeController(c);
                return nullptr;
            }
            d.bufferBytes = kVideDriveBufferBytes;
            d.dev = dev;
            d.drive = drive;
            d.present = 1;
            ++c->driveCount;
            ch.bmStatus = static_cast<u8>(ch.bmStatus | (j == 0 ? kVideBmDrive0Dma : kVideBmDrive1Dma));
        }
        // Runs after present and dev are set, because resetDrive() chooses between the signature
        // and the empty-slot values by them.
        for (VideDrive& d : ch.drive) resetDrive(d);
    }
    c->references = 1;
    // Linked in only when complete, so a failure above can free the controller without touching
    // the list.
    c->next = controllers;
    controllers = c;
    return c;
}

void videDetach(u32, VideController* controller) {
    if (controller == nullptr) return;
    ListLock lock;
    if (--controller->references != 0) return;
    // Walking the links rather than the nodes lets the head be removed like any other entry. Once
    // unlinked, the controller is no longer found by videAttach(), even if it has to stay
    // allocated below.
    for (VideController** at = &controllers; *at != nullptr; at = &(*at)->next) {
        if (*at != controller) continue;
        *at = controller->next;
        break;
    }
    // Requests still with a device keep their channel: the controller stays
    // allocated rather than be freed under them.
    for (const VideChannel& ch : controller->channel)
        for (const VideDrive& d : ch.drive)
            if (requestWithDevice(d)) return;
    freeController(controller);
}

u16 videGetBusMasterBase(const VideController* controller) {
    return controller != nullptr ? controller->busMasterBase : 0;
}

void videSetIrqRouting(VideController* controller, u32 cpu, const u64 (&words)[4]) {
    if (controller == nullptr) return;
    for (u32 i = 0; i < kVideChannels; ++i) {
        VideChannel& ch = controller->channel[i];
        ChannelLock lock(&ch);
        ch.cpu = cpu;
        // The first two words are the addresses of the low halves of the interrupt entries, the
        // last two those of the high halves: channel 1 takes words[1] and words[3]. raiseIrq()
        // reads through them on each interrupt, so the memory must stay mapped.
        ch.irqLow = reinterpret_cast<const volatile u32*>(static_cast<uintptr_t>(words[i]));
        ch.irqHigh = reinterpret_cast<const volatile u32*>(static_cast<uintptr_t>(words[kVideChannels + i]));
    }
}

u32 videReadPort(u32, VideController* controller, u16 port, u32 size) {
    VideChannel* ch = nullptr;
    u16 reg = 0;
    // Reads that match nothing return all ones, as from a port no device answers.
    if (controller == nullptr || !validSize(size) || !decodePort(controller, port, &ch, &reg)) return kAllOnes;
    ChannelLock lock(ch);
    if (reg == kVideRegData) return readData(ch, size);
    // Only the data register accepts wider accesses; the others are one byte each.
    if (size != 1) return kAllOnes;
    // The control port reads as the status register. Neither path acknowledges anything, so both
    // give the same value and leave the state alone.
    if (reg == kControlReg) return readRegister(ch, kVideRegStatus);
    return readRegister(ch, reg);
}

void videWritePort(u32, VideController* controller, u16 port, u32 size, u32 value) {
    VideChannel* ch = nullptr;
    u16 reg = 0;
    if (controller == nullptr || !validSize(size) || !decodePort(controller, port, &ch, &reg)) return;
    ChannelLock lock(ch);
    if (reg == kVideRegData) {
        writeData(ch, size, value);
        return;
    }
    if (size != 1) return;
    if (reg == kControlReg) {
        writeDeviceControl(ch, static_cast<u8>(value));
        return;
    }
    writeRegister(ch, reg, static_cast<u8>(value));
}

u32 videBusMasterRead(VideController* controller, u16 port, u32 size) {
    // The lower bound is tested first, so the subtraction cannot go below zero.
    if (controller == nullptr || !validSize(size) || port < controller->busMasterBase ||
        port - controller->busMasterBase >= kVideBusMasterPorts)
        return kAllOnes;
    const u32 offset = port - controller->busMasterBase;
    VideChannel* ch = &controller->channel[offset / kVideBmChannelPorts];
    ChannelLock lock(ch);
    switch (offset % kVideBmChannelPorts) {
    case kVideBmCommand: return ch->bmCommand;
    case kVideBmStatus: return ch->bmStatus;
    // Narrower reads get the low 16 bits of the table address.
    case kVideBmPrdAddress: return size == 4 ? ch->prdAddress : ch->prdAddress & 0xFFFFu;
    default: return kAllOnes;
    }
}

void videBusMasterAccess(u32, VideController* controller, u16 port, u32 size, u32 value) {
    if (controller == nullptr || !validSize(size) || port < controller->busMasterBase ||
        port - controller->busMasterBase >= kVideBusMasterPorts)
        return;
    const u32 offset = port - controller->busMasterBase;
    VideChannel* ch = &controller->channel[offset / kVideBmChannelPorts];
    ChannelLock lock(ch);
    switch (offset % kVideBmChannelPorts) {
    case kVideBmCommand: busMasterCommand(ch, static_cast<u8>(value)); break;
    case kVideBmStatus: busMasterStatus(ch, static_cast<u8>(value)); break;
    case kVideBmPrdAddress:
        // Only the address is kept: the table is read afresh, entry by
        // entry, when a command runs.
        if (size == 4) ch->prdAddress = value & kVidePrdAddressMask;
        break;
    default: break;
    }
}

// Forgets the list without freeing its controllers and without taking the lock, so no other CPU
// may be using this code at that moment.
void videResetForTests() {
    controllers = nullptr;
    listLock = kLockFree;
    hooks = VideHooks{};
}
