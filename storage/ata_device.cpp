// The ATA devices of driven AHCI ports: their list, the dispatcher with the
// partition rules and the command emulation, the per-OS IDENTIFY copies and
// the hypervisor's own commands.
#include "storage/ata_device.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "storage/drive_config.h"
#include "storage/partition_table.h"

namespace {

// Location codes passed to errSet beside the error number, one for each step of atadevCreate that
// can fail.
constexpr u32 kLocCreateMemory = 0x0C19A001;
constexpr u32 kLocIdentify = 0x0C19A002;
constexpr u32 kLocSectorSize = 0x0C19A003;

constexpr u32 kErrStorage = 145;

// ATA command codes the dispatcher handles itself or builds.
constexpr u32 kCmdNop = 0x00;
constexpr u32 kCmdRecalibrate = 0x10;
constexpr u32 kCmdReadDmaExt = 0x25;
constexpr u32 kCmdReadNativeMaxExt = 0x27;
constexpr u32 kCmdReadMultipleExt = 0x29;
constexpr u32 kCmdReadLogExt = 0x2F;
constexpr u32 kCmdWriteDmaExt = 0x35;
constexpr u32 kCmdWriteMultipleExt = 0x39;
constexpr u32 kCmdReadLogDmaExt = 0x47;
constexpr u32 kCmdSeek = 0x70;
constexpr u32 kCmdDiagnostic = 0x90;
constexpr u32 kCmdInitParameters = 0x91;
constexpr u32 kCmdCheckPowerMode98 = 0x98;
constexpr u32 kCmdPacket = 0xA0;
constexpr u32 kCmdIdentifyPacket = 0xA1;
constexpr u32 kCmdDeviceConfiguration = 0xB1;
constexpr u32 kCmdReadMultiple = 0xC4;
constexpr u32 kCmdWriteMultiple = 0xC5;
constexpr u32 kCmdSetMultiple = 0xC6;
constexpr u32 kCmdReadDma = 0xC8;
constexpr u32 kCmdWriteDma = 0xCA;
constexpr u32 kCmdWriteMultipleFuaExt = 0xCE;
constexpr u32 kCmdStandbyImmediate = 0xE0;
constexpr u32 kCmdIdleImmediate = 0xE1;
constexpr u32 kCmdStandby = 0xE2;
constexpr u32 kCmdIdle = 0xE3;
constexpr u32 kCmdCheckPowerMode = 0xE5;
constexpr u32 kCmdSleep = 0xE6;
constexpr u32 kCmdFlushCache = 0xE7;
constexpr u32 kCmdFlushCacheExt = 0xEA;
constexpr u32 kCmdIdentify = 0xEC;
constexpr u32 kCmdSetFeatures = 0xEF;
constexpr u32 kCmdSecurityFreezeLock = 0xF5;
constexpr u32 kCmdReadNativeMax = 0xF8;

// SMART features.
constexpr u32 kSmartReadData = 0xD0;
constexpr u32 kSmartReadThresholds = 0xD1;
constexpr u32 kSmartAttributeAutosave = 0xD2;
constexpr u32 kSmartOfflineImmediate = 0xD4;
constexpr u32 kSmartReadLog = 0xD5;
constexpr u32 kSmartEnable = 0xD8;
constexpr u32 kSmartDisable = 0xD9;
constexpr u32 kSmartReturnStatus = 0xDA;

// SET FEATURES subcommands.
constexpr u32 kSfWriteCacheOn = 0x02;
constexpr u32 kSfTransferMode = 0x03;
constexpr u32 kSfWriteCacheOff = 0x82;
constexpr u32 kSfSataFeature = 0x10;
constexpr u32 kSfSataFeatureCount = 5;
// SET FEATURES subcommands an OS may send without any effect: guestSetFeatures answers them as
// done and leaves both the device and the OS's IDENTIFY copy alone.
constexpr u8 kSfNoEffect[] = {0x05, 0x07, 0x55, 0x66, 0x85, 0x90, 0xAA, 0xCC};

// The hypervisor's DATA SET MANAGEMENT feature bit: TRIM.
constexpr u32 kDsmTrim = 1u << 0;

// IDENTIFY words and bits.
constexpr u32 kIdMultiple = 47;
constexpr u32 kIdMultipleSetting = 59;
constexpr u16 kIdMultipleValid = 1u << 8;
constexpr u32 kIdLba28 = 60;
constexpr u32 kIdSwDma = 62;
constexpr u32 kIdMwDma = 63;
constexpr u32 kIdAdditionalSupported = 69;
// With TRIM offered, ataIdentifyForGuest masks word 69 down to these two bits, so every other
// additional feature disappears from the OS's copy.
constexpr u16 kIdKeptWithTrim = 1u << 5 | 1u << 14;
constexpr u32 kIdSataCapabilities = 76;
constexpr u16 kIdNcq = 1u << 8 | 1u << 9;
constexpr u32 kIdSataFeatures = 78;
constexpr u32 kIdSataFeaturesEnabled = 79;
constexpr u16 kIdSataFeatureBits = 1u << 3 | 1u << 8;
constexpr u32 kIdCommandSet1 = 82;
constexpr u16 kIdSmartSupported = 1u << 0;
constexpr u16 kIdSecurity = 1u << 1;
constexpr u32 kIdCommandSet2 = 83;
constexpr u16 kIdLba48 = 1u << 10;
constexpr u16 kIdConfigurationOverlay = 1u << 11;
constexpr u32 kIdCommandSetExt = 84;
constexpr u16 kIdSelfTestAndLog = 1u << 1 | 1u << 5;
constexpr u32 kIdEnabled1 = 85;
constexpr u16 kIdSmartEnabled = 1u << 0;
constexpr u16 kIdWriteCacheEnabled = 1u << 5;
constexpr u32 kIdEnabled2 = 86;
// hasFlushExt tests this bit of word 86. It chooses the 48-bit form both for cache flushes and for
// the hypervisor's own sector transfers.
constexpr u16 kIdFlushExt = 1u << 10;
constexpr u32 kIdEnabledExt = 87;
constexpr u16 kIdGeneralLogging = 1u << 5;
constexpr u32 kIdUdma = 88;
constexpr u32 kIdHardwareReset = 93;
constexpr u16 kIdHardwareResetBits = 1u << 0 | 1u << 13 | 1u << 14;
constexpr u32 kIdLba48Count = 100;
constexpr u32 kIdDsmBlocks = 105;
constexpr u32 kIdSecurityStatus = 128;
constexpr u16 kIdSecuritySupported = 1u << 0;
constexpr u32 kIdDsmSupport = 169;
constexpr u16 kIdTrimSupported = 1u << 0;
constexpr u32 kIdModelWord = 27;
constexpr u32 kIdModelWords = 20;

// Transfer-mode values of SET FEATURES 0x03, by mode >> 3.
constexpr u32 kModePioDefault = 0;
constexpr u32 kModePio = 1;
constexpr u32 kModeSwDma = 2;
constexpr u32 kModeMwDma = 4;
constexpr u32 kModeUdma = 8;
// In the mode words bit n stands for mode n, so 7 reports modes 0 to 2 and 0x3F reports UDMA modes
// 0 to 5.
constexpr u16 kModesZeroToTwo = 7;
constexpr u16 kModeLowByte = 0x00FF;
constexpr u16 kUdmaSupportedAll = 0x3F;

// A sector count of 0 in a command means the maximum of its kind; effectiveCount turns the 0 into
// one of these two values.
constexpr u32 k28BitMaxSectors = 256;
constexpr u32 k48BitMaxSectors = 65536;

// A read planned in at most this many runs at a time.
constexpr u32 kPlanRoom = 16;

// Head of the list of created devices, newest first. atadevCreate links a record only after its
// identification succeeded, and atadevFree is where a record leaves the list and its memory is
// released.
AtaDev* gList;

u32 self() { return cpuGetApicId() & 0xFFFFu; }

// IDENTIFY words are little-endian byte pairs: word 83 is bytes 166 (low) and 167 (high). Going
// byte by byte avoids any alignment demand on the buffer.
u16 word(const u8* id, u32 n) { return static_cast<u16>(id[2 * n] | id[2 * n + 1] << 8); }
void setWord(u8* id, u32 n, u16 value) {
    id[2 * n] = static_cast<u8>(value);
    id[2 * n + 1] = static_cast<u8>(value >> 8);
}
void clearBits(u8* id, u32 n, u16 bits) { setWord(id, n, static_cast<u16>(word(id, n) & ~bits)); }
void setBits(u8* id, u32 n, u16 bits) { setWord(id, n, static_cast<u16>(word(id, n) | bits)); }
void setLowByte(u8* id, u32 n, u8 value) { id[2 * n] = value; }
void setHighByte(u8* id, u32 n, u8 value) { id[2 * n + 1] = value; }

// Zero has no bit set and would pass the mask test, so it is excluded first. 16 & 15 is 0 and
// passes; 12 & 11 is 8 and does not.
bool isPowerOfTwo(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

// The downcast holds only because the queue handed to atadevDispatch is the base part of an
// AtaDev, set up by ataDevQueueInit in atadevCreate.
AtaDev* devOf(AtaDevQueue* queue) { return static_cast<AtaDev*>(queue); }

// What the dispatcher makes of a command before the device would see it.
enum class Outcome { Done, Failed, Aborted, Device };

// Queued (NCQ) commands address 48 bits as well.
bool is48Bit(u32 code) { return ataIs48BitCommand(code) || ataIsNcqCommand(code); }

// Count 0 becomes 65536 for 48-bit and queued commands and 256 for the others. The range checks
// need this value; with the raw 0 the last sector would come out below the first.
u32 effectiveCount(const AtaCmd& cmd) {
    if (cmd.sectorCount != 0) return cmd.sectorCount;
    return is48Bit(cmd.command) ? k48BitMaxSectors : k28BitMaxSectors;
}

// The hypervisor reads the device's own IDENTIFY data, an OS the copy kept for it. The result can
// be null for an OS, and the callers check for that.
const u8* identifyFor(AtaDev* dev, u32 os) {
    if (os == kDrvOsHypervisor) return dev->identify;
    return drvGetOsIdentify(dev, os);
}

// The OS's copy, changed by the dispatcher alone; null for the hypervisor,
// whose changes reach the device itself.
u8* viewFor(AtaDev* dev, u32 os) { return os == kDrvOsHypervisor ? nullptr : drvGetOsIdentify(dev, os); }

// Callback through which ataCheckTrim has ranges judged. An empty range, one whose end wraps past
// 64 bits and a device without a bound drive are refused before the partition table is asked.
bool rangeAllowed(const AtaDevQueue* queue, u16 os, u64 first, u64 count) {
    const AtaDev* dev = static_cast<const AtaDev*>(queue);
    if (count == 0 || first + count - 1 < first || dev->drive == nullptr) return false;
    return drvIsRangeAssigned(dev->drive, os, first, first + count - 1);
}

// ---- The command handed to the port ----------------------------------------------------------

// The port's PRD builder for a request's data description: the checked
// table of the guest-transfer layer, copied into the port's command table.
u32 buildPortPrds(void* context, u64 table, u32 room) {
    AtaDev* dev = static_cast<AtaDev*>(context);
    // fillPortCommand sets portRequest before the port can call back here. Returning 0 is the
    // answer for a data area that cannot be described.
    if (dev->portRequest == nullptr) return 0;
    const u32 count = ataBuildPrdTable(&dev->portRequest->cmd, dev->portPrds);
    // The entry count is checked against the port's room before the copy, so the write below stays
    // inside the port's command table.
    if (count == 0 || count > room || count > kAtaMaxPrdEntries) return 0;
    hwPhysWrite(table, dev->portPrds, count * sizeof(AhciPrd));
    return count;
}

// The port's command for a request: the fields its FIS is built from, the
// data (a hypervisor area directly, every other description through the
// checked PRD table) and how it completes.
void fillPortCommand(AtaDev* dev, AtaRequest* r) {
    const AtaCmd& cmd = r->cmd;
    AhciCommand& c = dev->portCommand;
    // The one portCommand of the device is reused for each request. Clearing it keeps a PRD
    // builder, packet pointer or completion function of the previous command from carrying over.
    c = AhciCommand{};
    dev->portRequest = r;
    c.ata.command = static_cast<u8>(cmd.command);
    c.ata.features = static_cast<u8>(cmd.features);
    c.ata.device = r->taskFile.device;
    // For these two commands the count register goes out as the task file holds it, so a sector
    // count that smart() filled in for the data size does not change what the device is told.
    const bool taskFileCount = cmd.command == kAtaDataSetManagement || cmd.command == kAtaSmart;
    c.ata.count = taskFileCount ? r->taskFile.count : cmd.sectorCount;
    c.ata.lba = cmd.lba;
    c.ata.lba48 = cmd.lba48 != 0 || ataIs48BitCommand(cmd.command);
    c.ata.packetBytes = static_cast<u16>(cmd.byteCount);
    c.atapiPacket = cmd.atapi != 0 ? cmd.atapiPacket : nullptr;
    // A hypervisor buffer is passed by address and length. The other data kinds get the builder
    // callback instead, which makes the PRD entries when the port asks for them.
    if (cmd.dataKind == kAtaDataHvLinear) {
        c.data = cmd.linearAddress;
        c.byteCount = cmd.byteCount != 0 ? cmd.byteCount : kAtaLinearDefaultBytes;
    } else if (cmd.dataKind != kAtaDataNone) {
        c.buildPrds = buildPortPrds;
        c.prdContext = dev;
    }
    c.write = ataIsWriteCommand(cmd.command);
    c.allowRetry = cmd.retryAllowed != 0;
    c.osNumber = cmd.osNumber;
    // Polled commands wait as long as a retry does; the others complete at
    // the controller's interrupt through the request's function.
    c.timeoutMs = cmd.interruptCompletion != 0 ? 0 : kAhciRetryTimeoutMs;
    c.complete = r->irqComplete;
    c.completeArgument = r->irqArgument;
}

// Port operation 1; 0 failed, 1 done, 2 in hardware.
u32 submitToPort(AtaDev* dev, AtaRequest* r) {
    // Fills the device's port command and submits it. Status, error and byte count are copied back
    // only when the command has ended; one left in hardware returns early because those fields
    // have no final value yet.
    AhciPort* port = dev->port;
    if (port == nullptr || port->ops.submit == nullptr) return kAtaStateFailed;
    fillPortCommand(dev, r);
    const u32 result = port->ops.submit(port, &dev->portCommand);
    if (result == kAtaStateInHardware) return result;
    r->status = dev->portCommand.status;
    r->error = dev->portCommand.error;
    r->cmd.bytesTransferred += dev->portCommand.transferred;
    return result == kAtaStateDone ? kAtaStateDone : kAtaStateFailed;
}

// ---- The read rules --------------------------------------------------------------------------

// The request's data area narrowed to sectors skip .. skip + take - 1 of the
// original command; false when it cannot be.
bool narrowTo(AtaDev* dev, AtaCmd& cmd, const AtaCmd& original, u32 originalCount, u32 skip, u32 take) {
    // Positions are taken from the original command, not from cmd, which may already be narrowed.
    // With LBA 1000, skip 3 and take 5 the command reads 1003 to 1007 into the buffer from byte
    // 1536 on.
    cmd.lba = original.lba + skip;
    cmd.sectorCount = take;
    cmd.byteCount = take * kAtaSectorBytes;
    switch (original.dataKind) {
    case kAtaDataGuestLinear:
    case kAtaDataHvLinear:
        // The multiplication is done in 64 bits so that a large skip cannot overflow before it is
        // added to the address.
        cmd.linearAddress = original.linearAddress + static_cast<u64>(skip) * kAtaSectorBytes;
        return true;
    case kAtaDataAhciPrd: {
        // The trimmed list lives in the device record and is overwritten by the next narrowing, so
        // the command using it must have ended before another one is narrowed.
        const u32 n = ataTrimPrdList(dev->trimmedPrd, original.ahciPrd, original.prdCount, originalCount, skip, take);
        if (n == 0) return false;
        cmd.ahciPrd = dev->trimmedPrd;
        cmd.prdCount = n;
        return true;
    }
    default: return false;
    }
}

// Copies the OS's substitute sectors into the data area at the place where the disk's data would
// have gone. Offsets count from cmd.lba, so this must run on the command before it is narrowed.
bool substitute(const DriveRecord* drive, const AtaCmd& cmd, u32 os, u64 first, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        const u64 lba = first + i;
        const u8* sector = drvGetSubstituteSector(drive, os, lba);
        if (!ataCopySectorToRequest(sector, static_cast<u32>(lba - cmd.lba) * kAtaSectorBytes, &cmd)) return false;
    }
    return true;
}

// A read that needs more than one run of each kind (the OS's partition in
// the middle, sectors it may not read on both sides): the view's runs are
// placed in the data area, the disk's runs read one by one, polled.
u32 splitRead(AtaDev* dev, AtaRequest* r, u32 count) {
    // Each disk run below rewrites r->cmd, so the untouched copy serves as the base for all
    // offsets. For a read of LBA 100 to 109 whose disk run is 103 to 105, skip is 3 and that run
    // lands at byte 1536.
    const AtaCmd original = r->cmd;
    const u32 os = r->osNumber;
    u32 state = kAtaStateDone;
    u32 moved = 0;
    // Every turn places at least one run, so count bounds the loop.
    for (u32 done = 0; done < count && state == kAtaStateDone;) {
        DrvReadPiece pieces[kPlanRoom];
        const u32 n = drvPlanRead(dev->drive, os, original.lba + done, count - done, pieces, kPlanRoom);
        if (n == kDrvPlanRefused || n == 0) return kAtaStateFailed;
        // The plan can report more runs than the array holds. Only the first 16 are then used, and
        // the next turn plans again from the first sector not yet placed.
        const u32 used = n < kPlanRoom ? n : kPlanRoom;
        for (u32 i = 0; i < used && state == kAtaStateDone; ++i) {
            const DrvReadPiece& p = pieces[i];
            if (p.fromView != 0) {
                if (!substitute(dev->drive, original, os, p.lba, p.count)) state = kAtaStateFailed;
                moved += p.count * kAtaSectorBytes;
            } else {
                r->cmd = original;
                // The runs share one request and one port command, so each must be finished before
                // the next is built. Clearing this flag makes the port wait for it.
                r->cmd.interruptCompletion = 0;
                // submitToPort adds to this field, so it starts at 0 for each run and the sum over
                // the runs is kept in moved.
                r->cmd.bytesTransferred = 0;
                const u32 skip = static_cast<u32>(p.lba - original.lba);
                // A polled piece left in hardware is a port fault: the request fails.
                if (!narrowTo(dev, r->cmd, original, count, skip, p.count) || submitToPort(dev, r) != kAtaStateDone)
                    state = kAtaStateFailed;
                moved += r->cmd.bytesTransferred;
            }
            done += p.count;
        }
    }
    // The front end sees the request as it sent it.
    r->cmd = original;
    r->cmd.bytesTransferred = moved;
    r->cmd.sectorCountBefore = count;
    if (state == kAtaStateDone) r->status = kAtaStatusReady;
    return state;
}

// Continue lets the command go on to the device, possibly rewritten by the read rule. Answered
// means that splitRead has already carried out the whole read and its state is final.
enum class ReadRule { Continue, Failed, Answered };

// Applies the partition rules to an OS's read. Depending on where the substituted sectors lie, the
// command goes on unchanged, shortened to the disk's part, replaced by a one-sector scratch read,
// or is carried out here in pieces.
ReadRule applyReadRule(AtaDev* dev, AtaRequest* r, u32 count, u32* answeredState) {
    AtaCmd& cmd = r->cmd;
    const u32 os = r->osNumber;
    if (os == kDrvOsHypervisor || r->readChecked != 0 || cmd.dataKind == kAtaDataIdePrd) return ReadRule::Continue;
    // Marked before the command is rewritten, because a second pass would judge the narrowed or
    // scratch command instead of the one the OS sent.
    r->readChecked = 1;
    if (dev->drive == nullptr) return ReadRule::Failed;
    u64 start = 0;
    u32 n = 0;
    // A false result means nothing has to be substituted. Otherwise start and n describe the run
    // of sectors to take from the view, and n of 0 says that a single run cannot express the
    // answer.
    if (!drvCheckReadAllowed(dev->drive, os, cmd.lba, count, &start, &n)) return ReadRule::Continue;
    if (n == 0) {
        // Refused, or the read needs splitting: the plan tells them apart.
        DrvReadPiece probe[1];
        // Room for one piece is enough here, since only the refusal matters; splitRead makes its
        // own plan.
        if (drvPlanRead(dev->drive, os, cmd.lba, count, probe, 1) == kDrvPlanRefused) return ReadRule::Failed;
        *answeredState = splitRead(dev, r, count);
        return ReadRule::Answered;
    }
    // Must come before any change to cmd, since the offsets in the data area are measured from the
    // original first LBA.
    if (!substitute(dev->drive, cmd, os, start, n)) return ReadRule::Failed;
    const AtaCmd original = cmd;
    // The rewritten command carries a smaller sector count, so the count the OS asked for is kept
    // here.
    cmd.sectorCountBefore = count;
    if (n == count) {
        // Nothing of it is the disk's: the device reads one sector into the
        // second half of the port's buffer (in the controller's IOMMU
        // domain), so that the request completes as a read would.
        const u64 scratch = dev->port != nullptr ? dev->port->buffer + kAtaSectorBytes : 0;
        cmd.substitute = reinterpret_cast<void*>(static_cast<uintptr_t>(scratch));
        cmd.dataKind = kAtaDataHvLinear;
        cmd.linearAddress = scratch;
        cmd.lba = dev->drive->usableFirst;
        cmd.sectorCount = 1;
        cmd.byteCount = kAtaSectorBytes;
        cmd.ahciPrd = nullptr;
        cmd.prdCount = 0;
        r->status = kAtaStatusReady;
        return ReadRule::Continue;
    }
    // The substituted run lies at the head or the tail of the read. For 8 sectors from LBA 1000, a
    // run of 3 at 1000 gives skip 3 and a disk read of 1003 to 1007; a run of 3 at 1005 gives skip
    // 0 and a disk read of 1000 to 1004.
    const u32 skip = start == original.lba ? n : 0;
    if (!narrowTo(dev, cmd, original, count, skip, count - n)) return ReadRule::Failed;
    return ReadRule::Continue;
}

// ---- The command table -----------------------------------------------------------------------

// With the LBA bit the value goes into the LBA bytes; otherwise *chs asks for CHS.
void putNativeMax(AtaRequest* r, u64 value, bool& chs) {
    AtaTaskFile& t = r->taskFile;
    if ((t.device & kAtaDeviceLba) != 0) {
        t.lba0 = static_cast<u8>(value);
        t.lba1 = static_cast<u8>(value >> 8);
        t.lba2 = static_cast<u8>(value >> 16);
        if (r->cmd.command == kCmdReadNativeMaxExt) {
            t.lba3 = static_cast<u8>(value >> 24);
            t.lba4 = static_cast<u8>(value >> 32);
            t.lba5 = static_cast<u8>(value >> 40);
        } else {
            // The 28-bit form has no fourth LBA byte: bits 24 to 27 go into the low half of the
            // device register and its upper half is kept. A value of 0x0ABCDEF0 gives F0, DE and
            // BC in the LBA bytes and A here.
            t.device = static_cast<u8>((t.device & 0xF0) | ((value >> 24) & 0x0F));
        }
        return;
    }
    chs = true;
}

Outcome readNativeMax(AtaDev* dev, AtaRequest* r) {
    const u64 value = atadevGetMaxLba(dev, r->osNumber);
    AtaTaskFile& t = r->taskFile;
    bool chs = false;
    putNativeMax(r, value, chs);
    if (!chs) return Outcome::Done;
    // CHS from the drive's geometry; a zero geometry has no answer.
    const DriveRecord* drive = dev->drive;
    if (drive == nullptr || drive->chsHeads == 0 || drive->chsSectorsPerTrack == 0) return Outcome::Aborted;
    // With 16 heads and 63 sectors per track a cylinder has 1008 sectors. A value of 10000 gives
    // cylinder 9 with 928 left over, so head 14 and, as sectors count from 1, sector 47.
    const u64 perCylinder = static_cast<u64>(drive->chsHeads) * drive->chsSectorsPerTrack;
    const u64 cylinder = value / perCylinder;
    const u64 rest = value % perCylinder;
    t.lba1 = static_cast<u8>(cylinder);
    t.lba2 = static_cast<u8>(cylinder >> 8);
    t.device = static_cast<u8>((t.device & 0xF0) | ((rest / drive->chsSectorsPerTrack) & 0x0F));
    t.lba0 = static_cast<u8>(rest % drive->chsSectorsPerTrack + 1);
    return Outcome::Done;
}

// Sorts SMART by its feature code: reads of data, thresholds, logs and status reach the device,
// while switching SMART off is answered here.
Outcome smart(AtaDev* dev, AtaRequest* r) {
    AtaCmd& cmd = r->cmd;
    const u32 feature = cmd.features & 0xFF;
    switch (feature) {
    case kSmartReadData:
        // A request that names no size gets that of the one 512-byte sector SMART data occupies,
        // so that a transfer length is set.
        if (cmd.byteCount == 0 || cmd.sectorCount == 0) {
            cmd.byteCount = kAtaSectorBytes;
            cmd.sectorCount = 1;
        }
        return Outcome::Device;
    case kSmartReadThresholds:
    case kSmartAttributeAutosave:
    case kSmartReadLog:
    case kSmartReturnStatus: return Outcome::Device;
    case kSmartOfflineImmediate:
        // Offline tests run on the whole device, so they pass only when the drive is marked for
        // raw access.
        return dev->drive != nullptr && dev->drive->rawAccess != 0 ? Outcome::Device : Outcome::Failed;
    case kSmartEnable: {
        u8* view = viewFor(dev, r->osNumber);
        if (view != nullptr) {
            setBits(view, kIdEnabled1, kIdSmartEnabled);
            ataIdentifyChecksum(view);
        }
        const u8* id = identifyFor(dev, r->osNumber);
        return id != nullptr && (word(id, kIdCommandSet1) & kIdSmartSupported) != 0 ? Outcome::Device : Outcome::Failed;
    }
    // Only the OS's IDENTIFY copy shows SMART as off. No command is sent, so the device keeps
    // SMART running for the others that share it.
    case kSmartDisable: {
        u8* view = viewFor(dev, r->osNumber);
        if (view != nullptr) {
            clearBits(view, kIdEnabled1, kIdSmartEnabled);
            ataIdentifyChecksum(view);
        }
        return Outcome::Done;
    }
    default:
        // D3, D6, D7 and everything outside D0-DA.
        return Outcome::Failed;
    }
}

// The upper five bits of the value choose the kind of transfer and the lower three the mode. For
// 0x45 the kind is 8 (UDMA) and the mode 5, so the high byte of word 88 becomes 0x20. An unknown
// kind returns false with the data unchanged.
bool setTransferMode(u8* id, u32 mode) {
    const u32 bit = mode & 7;
    switch (mode >> 3) {
    case kModePioDefault:
    case kModePio:
        setWord(id, kIdSwDma, kModesZeroToTwo);
        setWord(id, kIdMwDma, kModesZeroToTwo);
        setLowByte(id, kIdUdma, kUdmaSupportedAll);
        return true;
    case kModeSwDma:
        setWord(id, kIdSwDma, static_cast<u16>(kModesZeroToTwo | 1u << (bit + 8)));
        setLowByte(id, kIdMwDma, kModesZeroToTwo);
        setLowByte(id, kIdUdma, kUdmaSupportedAll);
        return true;
    case kModeMwDma:
        setWord(id, kIdSwDma, kModesZeroToTwo);
        setHighByte(id, kIdMwDma, static_cast<u8>(1u << bit));
        setLowByte(id, kIdUdma, kUdmaSupportedAll);
        return true;
    case kModeUdma:
        setHighByte(id, kIdMwDma, kModesZeroToTwo);
        setLowByte(id, kIdUdma, kUdmaSupportedAll);
        setHighByte(id, kIdUdma, static_cast<u8>(1u << bit));
        return true;
    default: return false;
    }
}

// An OS's SET FEATURES changes its own IDENTIFY copy, so one OS cannot change a setting the others
// rely on. The SATA subcommand with count 5 is the case passed on to the device.
Outcome guestSetFeatures(AtaDev* dev, AtaRequest* r) {
    const u32 sub = r->cmd.features & 0xFF;
    u8* view = viewFor(dev, r->osNumber);
    // There is no copy to change for an OS without a view, so the command is aborted instead of
    // reaching the device.
    if (view == nullptr) return Outcome::Aborted;
    switch (sub) {
    case kSfWriteCacheOn: setBits(view, kIdEnabled1, kIdWriteCacheEnabled); break;
    case kSfWriteCacheOff: clearBits(view, kIdEnabled1, kIdWriteCacheEnabled); break;
    case kSfTransferMode:
        if (!setTransferMode(view, r->cmd.sectorCount & 0xFF)) return Outcome::Aborted;
        break;
    case kSfSataFeature: return (r->cmd.sectorCount & 0xFF) == kSfSataFeatureCount ? Outcome::Device : Outcome::Failed;
    default:
        for (u8 code : kSfNoEffect)
            if (code == sub) return Outcome::Done;
        return Outcome::Aborted;
    }
    // Reached only by the subcommands that edited the copy; the others return earlier. Without it
    // the checksum byte would no longer fit the changed words.
    ataIdentifyChecksum(view);
    return Outcome::Done;
}

Outcome identifyCommand(AtaDev* dev, AtaRequest* r) {
    const u8* id = identifyFor(dev, r->osNumber);
    // A packet device is nobody's by partitions: its owner reads its own data.
    if (id == nullptr && dev->atapi != 0 && dev->drive != nullptr && dev->drive->owner == r->osNumber)
        id = dev->identify;
    if (id == nullptr || !ataCopySectorToRequest(id, 0, &r->cmd)) return Outcome::Failed;
    r->status = kAtaStatusReady;
    r->cmd.bytesTransferred = kAtaIdentifyBytes;
    return Outcome::Done;
}

// Decides for each command whether it is answered here or sent on. LBA transfers arrive after
// checkLbaTransfer has passed them and possibly rewritten r->cmd, and a code not listed goes to
// the device.
Outcome handle(AtaDev* dev, AtaRequest* r) {
    AtaCmd& cmd = r->cmd;
    const u32 os = r->osNumber;
    switch (cmd.command) {
    case kCmdNop: return Outcome::Aborted;
    case kAtaCmdDataSetManagement:
        // TRIM destroys data like a write, so the ranges in its payload are checked against the
        // OS's partitions through rangeAllowed before the device sees the command.
        return (cmd.features & kDsmTrim) != 0 && ataCheckTrim(dev, &cmd, rangeAllowed) ? Outcome::Device
                                                                                       : Outcome::Failed;
    case kCmdRecalibrate:
    case kCmdInitParameters: r->status |= kAtaStatusDsc; return Outcome::Done;
    case kCmdReadNativeMaxExt:
    case kCmdReadNativeMax: return readNativeMax(dev, r);
    case kCmdReadMultipleExt:
    case kCmdWriteMultipleExt:
    case kCmdReadMultiple:
    case kCmdWriteMultiple:
    case kCmdWriteMultipleFuaExt: return Outcome::Device;
    case kCmdReadLogExt:
    case kCmdReadLogDmaExt: {
        const u8* id = identifyFor(dev, os);
        // Log reads pass only if bit 5 of word 87 is set in the caller's IDENTIFY data.
        // ataIdentifyForGuest clears that bit, so an OS whose copy went through it is refused
        // here.
        return id != nullptr && (word(id, kIdEnabledExt) & kIdGeneralLogging) != 0 ? Outcome::Device : Outcome::Failed;
    }
    case kCmdSeek:
        if (cmd.lba >= kAta28BitLbaLimit) return Outcome::Aborted;
        // No head is moved. The command succeeds if the target lies within what the OS may address
        // and fails beyond it.
        return cmd.lba <= drvGetOsMaxLba(dev, os) ? Outcome::Done : Outcome::Failed;
    case kCmdDiagnostic:
    case kCmdIdleImmediate:
    case kCmdStandby:
    case kCmdIdle:
    case kCmdSleep:
    // Power-down requests such as STANDBY and SLEEP are answered without reaching the disk, which
    // other OSes may be using.
    case kCmdSecurityFreezeLock: return Outcome::Done;
    case kCmdCheckPowerMode98:
    // In ATA a count of 0xFF means active or idle. The disk is not asked, which matches the
    // power-down commands being answered without effect.
    case kCmdCheckPowerMode: r->taskFile.count = 0xFF; return Outcome::Done;
    case kCmdPacket: return Outcome::Device;
    case kCmdIdentifyPacket: return dev->atapi != 0 ? identifyCommand(dev, r) : Outcome::Failed;
    case kAtaCmdSmart: return smart(dev, r);
    case kCmdDeviceConfiguration: return Outcome::Failed;
    case kCmdSetMultiple: {
        const u32 blocks = cmd.sectorCount & 0xFF;
        // Kept in the device record only, with no command sent. A block count of 16 is stored as
        // it is; one that is not a power of two is stored as 0.
        dev->multipleCount = blocks == 0 || isPowerOfTwo(blocks) ? blocks : 0;
        return Outcome::Done;
    }
    // Only the hypervisor's own request, sent by ataStandby, spins the disk down; an OS just gets
    // a success.
    case kCmdStandbyImmediate: return os == kDrvOsHypervisor ? Outcome::Device : Outcome::Done;
    case kCmdIdentify: return identifyCommand(dev, r);
    case kCmdSetFeatures: {
        if (os == kDrvOsHypervisor) return Outcome::Device;
        Outcome outcome = guestSetFeatures(dev, r);
        if (outcome == Outcome::Aborted) {
            r->status = kAtaStatusAborted;
            r->error = kAtaErrorAbort;
            // An abort is turned into a failure here because the dispatcher's abort branch would
            // overwrite the status and lose the ready bits added below.
            outcome = Outcome::Failed;
        }
        r->status |= kAtaStatusReady;
        return outcome;
    }
    default: return Outcome::Device;
    }
}

// The partition rules of one LBA transfer; false fails it.
bool checkLbaTransfer(AtaDev* dev, AtaRequest* r, u32* answeredState, bool* answered) {
    AtaCmd& cmd = r->cmd;
    const u32 count = effectiveCount(cmd);
    // count is at least 1 here, so this does not go below the first LBA unless the sum wraps past
    // 64 bits, which the check further down catches.
    const u64 last = cmd.lba + count - 1;
    // Every 28-bit command addresses below 2^28 with at most 256 sectors.
    if (!is48Bit(cmd.command) && (count > k28BitMaxSectors || last >= kAta28BitLbaLimit)) return false;
    if (last < cmd.lba) return false;
    if (ataIsWriteCommand(cmd.command)) {
        // The hypervisor may write anywhere. An OS needs the whole range assigned to it; a write
        // that is only partly inside is refused whole and logged, not shortened.
        if (r->osNumber == kDrvOsHypervisor) return true;
        if (dev->drive != nullptr && drvIsRangeAssigned(dev->drive, r->osNumber, cmd.lba, last)) return true;
        if (dev->drive != nullptr) drvLogBlockedWrite(dev->drive, r->osNumber, cmd.lba, last);
        return false;
    }
    const ReadRule rule = applyReadRule(dev, r, count, answeredState);
    if (rule == ReadRule::Answered) *answered = true;
    return rule != ReadRule::Failed;
}

// Ends a request that did not stay in hardware. Status and error must be complete before this
// call: the release store publishes them with the state, and the processed flag follows so that
// whoever sees it also sees the final state. The device's active slot is given up last.
void finish(AtaDev* dev, AtaRequest* r, u32 state) {
    r->status = static_cast<u8>(r->status & ~kAtaStatusBsy);
    __atomic_store_n(&r->state, state, __ATOMIC_RELEASE);
    __atomic_fetch_or(&r->flags, kAtaReqProcessed, __ATOMIC_ACQ_REL);
    ataFinishActive(dev, false);
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

AtaDev* atadevCreate(PciDevice* controller, AhciPort* port, bool atapi, u32 sectorSize) {
    // Packet devices are exempt, as their sectors are not 512 bytes. For disks the whole file
    // computes offsets and byte counts with 512, so another logical size would place data wrongly.
    if (!atapi && sectorSize != kAtaSectorBytes) {
        logPrint(0, "ATA device on port %u: %u-byte sectors are not supported\n", port != nullptr ? port->number : 0,
                 sectorSize);
        errSet(kErrStorage, kLocSectorSize, sectorSize);
        return nullptr;
    }
    auto* dev = static_cast<AtaDev*>(calloc(1, sizeof(AtaDev)));
    if (dev == nullptr) {
        errSet(kErrNotEnoughMemory, kLocCreateMemory, sizeof(AtaDev));
        return nullptr;
    }
    // The storage CPU is the boot CPU of the first virtualized OS.
    u16 cpu = static_cast<u16>(self());
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs) {
        if (os->virtualized == 0) continue;
        cpu = os->bootCpu;
        break;
    }
    ataDevQueueInit(dev, cpu, atadevDispatch);
    dev->port = port;
    dev->atapi = atapi ? 1 : 0;
    dev->sectorSize = sectorSize;
    dev->controller = controller;
    // Identification comes before the record is linked, so a device that does not answer is never
    // found through the list.
    if (!atadevIdentify(dev)) {
        errSet(kErrStorage, kLocIdentify, port != nullptr ? port->number : 0);
        free(dev);
        return nullptr;
    }
    dev->next = gList;
    gList = dev;
    return dev;
}

// Unlinks and frees a record. Searching through the address of each next pointer lets the head be
// removed like any other entry. A pointer that is not in the list is left alone and gives false.
bool atadevFree(AtaDev* device) {
    for (AtaDev** at = &gList; *at != nullptr; at = &(*at)->next) {
        if (*at != device) continue;
        *at = device->next;
        free(device);
        return true;
    }
    return false;
}

void atadevRelease(AtaDev* device) { atadevFree(device); }

// Reads the raw IDENTIFY data through the port into the record and derives the model string from
// it. Later feature checks on the device's own data, such as hasFlushExt, depend on this having
// succeeded.
bool atadevIdentify(AtaDev* device) {
    AhciPort* port = device->port;
    const u32 result = port != nullptr && port->ops.identify != nullptr ? port->ops.identify(port, device->identify)
                                                                        : 0;
    if (result != 1) {
        logPrint(0, "IDENTIFY DEVICE failed for AtaDev 0x%08X\n",
                 static_cast<u32>(reinterpret_cast<uintptr_t>(device)));
        return false;
    }
    device->identified = 1;
    // The model name occupies words 27 to 46, so it starts at byte 54 and is 40 characters long.
    ataIdString(device->identify + 2 * kIdModelWord, kIdModelWords, device->model, kAtaModelChars);
    return true;
}

AtaDev* atadevFindByPort(const PciDevice* controller, u32 port) {
    for (AtaDev* d = gList; d != nullptr; d = d->next) {
        if (d->controller != controller || d->port == nullptr || d->port->ops.portNumber == nullptr) continue;
        if (d->port->ops.portNumber(d->port) == static_cast<s32>(port)) return d;
    }
    return nullptr;
}

// Only this controller's devices are counted. New records go to the front of the list, so index 0
// is the one created last and indexes shift when a device is added.
AtaDev* atadevFindByIndex(const PciDevice* controller, u32 n) {
    for (AtaDev* d = gList; d != nullptr; d = d->next) {
        if (d->controller != controller) continue;
        if (n-- == 0) return d;
    }
    return nullptr;
}

AtaDev* atadevGetList() { return gList; }

// Until a drive is bound the field is null from calloc, and writes and TRIM of an OS are refused
// because no partition can be looked up.
void atadevBindDrive(AtaDev* device, DriveRecord* drive) { device->drive = drive; }
bool atadevIsPacketDevice(const AtaDev* device) { return device->atapi != 0; }
u32 atadevServingCpu(const AtaDev* device) { return device->cpu; }

const u8* atadevGetIdentify(AtaDev* device, u32 os) { return identifyFor(device, os); }

// Bit 10 of word 83 chooses the 48-bit value in words 100 to 103 over the 28-bit one in words 60
// and 61. Without IDENTIFY data the result is 0.
u64 atadevGetMaxLba(AtaDev* device, u32 os) {
    const u8* id = identifyFor(device, os);
    if (id == nullptr) return 0;
    if ((word(id, kIdCommandSet2) & kIdLba48) != 0) {
        u64 value = 0;
        // Starts at the most significant word, 103. With words 100 and 101 holding 0x5678 and
        // 0x1234 and the rest 0, the value is 0x12345678.
        for (u32 i = 4; i > 0; --i) value = value << 16 | word(id, kIdLba48Count + i - 1);
        return value;
    }
    return static_cast<u64>(word(id, kIdLba28 + 1)) << 16 | word(id, kIdLba28);
}

// ---- The dispatcher --------------------------------------------------------------------------

u32 atadevDispatch(AtaDevQueue* queue) {
    AtaDev* dev = devOf(queue);
    if (dev->active != nullptr) {
        if (dev->port != nullptr && dev->port->ops.poll != nullptr) dev->port->ops.poll(dev->port);
        return kAtaDispatchIdle;
    }
    AtaRequest* r = ataTakeNext(dev);
    if (r == nullptr) return kAtaDispatchIdle;
    r->status = static_cast<u8>(r->status & ~kAtaStatusErr);

    Outcome outcome = Outcome::Device;
    // The partition rules run before the command table, so a refused transfer never reaches
    // handle() and thus not the device. A split read has already run its own port commands, so it
    // is finished without being submitted again.
    if (ataIsLbaTransferCommand(r->cmd.command)) {
        u32 answeredState = kAtaStateFailed;
        bool answered = false;
        if (!checkLbaTransfer(dev, r, &answeredState, &answered)) {
            outcome = Outcome::Failed;
        } else if (answered) {
            finish(dev, r, answeredState);
            return answeredState;
        }
    }
    if (outcome == Outcome::Device) outcome = handle(dev, r);

    u32 state = kAtaStateFailed;
    switch (outcome) {
    case Outcome::Done: state = kAtaStateDone; break;
    case Outcome::Failed: break;
    case Outcome::Aborted:
        r->status = kAtaStatusAborted;
        r->error = kAtaErrorAbort;
        break;
    case Outcome::Device: {
        const bool scratchRead = r->cmd.substitute != nullptr;
        // The request shows busy while the port works on it. A polled command then gets the
        // device's status from submitToPort, and one left in hardware stays busy until it
        // completes.
        r->status = kAtaStatusBsy | kAtaStatusDrdy;
        state = submitToPort(dev, r);
        // The request remains the device's active one and is not finished here. Later calls of the
        // dispatcher see it as active and poll the port.
        if (state == kAtaStateInHardware) {
            __atomic_store_n(&r->state, state, __ATOMIC_RELEASE);
            if (r->started != nullptr) r->started(r, r->startedArgument, state, &r->cmd);
            return kAtaDispatchInHardware;
        }
        // The scratch read of a substituted request reports the view's status.
        if (scratchRead && state == kAtaStateDone) r->status |= kAtaStatusReady;
        break;
    }
    }
    finish(dev, r, state);
    return state;
}

// ---- The hypervisor's own commands -----------------------------------------------------------

namespace {

// Allocates, submits on the device's CPU word (the calling CPU dispatches
// and waits), unlinks and releases; 0 when the pool is empty.
u32 runInternal(AtaDev* dev, u32 priority, u32 os, const AtaCmd& cmd) {
    AtaRequest* r = ataAllocRequest(0, os);
    if (r == nullptr) return kAtaStateFailed;
    r->priority = priority;
    // The OS number is set in both places because the partition rules read the request's field
    // while the port command is filled from the command's.
    r->osNumber = static_cast<u16>(os);
    r->cpu = dev->cpu;
    r->cmd = cmd;
    r->cmd.osNumber = static_cast<u16>(os);
    // The result is read right after the submit, so the command must be polled instead of
    // completing at an interrupt.
    r->cmd.interruptCompletion = 0;
    ataSubmit(dev, r);
    const u32 state = __atomic_load_n(&r->state, __ATOMIC_ACQUIRE);
    ataUnlinkRequest(dev, r, 0);
    ataReleaseRequest(r, 0);
    return state;
}

bool hasFlushExt(const AtaDev* dev) { return (word(dev->identify, kIdEnabled2) & kIdFlushExt) != 0; }

}  // namespace

u32 ataSetWriteCache(AtaDev* device, bool enable) {
    AtaCmd cmd{};
    cmd.command = kCmdSetFeatures;
    cmd.features = enable ? kSfWriteCacheOn : kSfWriteCacheOff;
    // Sent under the hypervisor's number, which makes handle() pass it to the device. Under an
    // OS's number only that OS's IDENTIFY copy would change.
    return runInternal(device, kAtaPriorityInternal, kDrvOsHypervisor, cmd);
}

bool ataStandby(AtaDev* device) {
    AtaCmd cmd{};
    cmd.command = kCmdStandbyImmediate;
    return runInternal(device, kAtaPriorityFlush, kDrvOsHypervisor, cmd) == kAtaStateDone;
}

u32 ataFlush(AtaDev* device, u32 os) {
    AtaCmd cmd{};
    // The choice rests on the device's own IDENTIFY data, not on an OS's copy, since the device
    // has to carry out the command.
    cmd.command = hasFlushExt(device) ? kCmdFlushCacheExt : kCmdFlushCache;
    cmd.lba48 = hasFlushExt(device) ? 1 : 0;
    return runInternal(device, kAtaPriorityFlush, os, cmd);
}

// Reads or writes sectors through a hypervisor buffer, waiting for the end. The partition rules
// are applied for the given OS, so a write outside its partitions fails; the hypervisor's number
// is not restricted.
u32 ataReadWriteSectors(AtaDev* device, u64 lba, u32 count, void* buffer, bool write, u32 os) {
    const bool ext = hasFlushExt(device);
    // The limits are 65536 sectors for the 48-bit commands and 256 for the others. The largest
    // transfer is 32 MB, so the byte count below fits in 32 bits.
    if (buffer == nullptr || count == 0 || count > (ext ? k48BitMaxSectors : k28BitMaxSectors)) return kAtaStateFailed;
    AtaCmd cmd{};
    cmd.command = ext ? (write ? kCmdWriteDmaExt : kCmdReadDmaExt) : (write ? kCmdWriteDma : kCmdReadDma);
    cmd.lba48 = ext ? 1 : 0;
    cmd.lba = lba;
    cmd.sectorCount = count;
    cmd.dataKind = kAtaDataHvLinear;
    cmd.linearAddress = reinterpret_cast<uintptr_t>(buffer);
    cmd.byteCount = count * kAtaSectorBytes;
    // A transient disk error is recovered and retried before the caller
    // (the partition-table reads of start-up among them) sees a failure.
    cmd.retryAllowed = 1;
    return runInternal(device, kAtaPrioritySectors, os, cmd);
}

// ---- IDENTIFY data ---------------------------------------------------------------------------

void ataIdString(const u8* source, u32 sourceWords, char* destination, u32 length) {
    if (length == 0) return;
    u32 n = 0;
    for (u32 i = 0; i < sourceWords && n + 1 < length; ++i) {
        const u8 pair[2] = {source[2 * i + 1], source[2 * i]};
        for (u8 c : pair) {
            if (n + 1 >= length) break;
            destination[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
    }
    while (n > 0 && destination[n - 1] == ' ') --n;
    destination[n] = '\0';
    destination[length - 1] = '\0';
}

// Sets the last byte so that all 512 add up to 0 modulo 256. If bytes 0 to 510 sum to 0xA5, byte
// 511 becomes 0x5B. It must be called after every change to the data.
void ataIdentifyChecksum(u8* identify) {
    u8 sum = 0;
    for (u32 i = 0; i + 1 < kAtaIdentifyBytes; ++i) sum = static_cast<u8>(sum + identify[i]);
    identify[kAtaIdentifyBytes - 1] = static_cast<u8>(-sum);
}

// Edits an OS's IDENTIFY copy in place so that it does not offer features such as the security
// set, NCQ, configuration overlay and log reads. It needs complete IDENTIFY data on entry and
// leaves a matching checksum.
void ataIdentifyForGuest(u8* id, u32 os) {
    clearBits(id, kIdCommandSet1, kIdSecurity);
    clearBits(id, kIdEnabled1, kIdSecurity);
    clearBits(id, kIdSecurityStatus, kIdSecuritySupported);
    clearBits(id, kIdCommandSet2, kIdConfigurationOverlay);
    clearBits(id, kIdEnabled2, kIdConfigurationOverlay);
    clearBits(id, kIdMultipleSetting, kIdMultipleValid);
    setLowByte(id, kIdMultiple, 0);
    setLowByte(id, kIdMultipleSetting, 0);
    clearBits(id, kIdCommandSetExt, kIdSelfTestAndLog);
    clearBits(id, kIdEnabledExt, kIdSelfTestAndLog);
    clearBits(id, kIdSataCapabilities, kIdNcq);
    clearBits(id, kIdSataFeatures, kIdSataFeatureBits);
    clearBits(id, kIdSataFeaturesEnabled, kIdSataFeatureBits);
    // Words 69 and 105 keep something only if the device supports TRIM; otherwise they are zeroed
    // so that no trace of it is offered.
    if ((word(id, kIdDsmSupport) & kIdTrimSupported) != 0) {
        setWord(id, kIdAdditionalSupported, static_cast<u16>(word(id, kIdAdditionalSupported) & kIdKeptWithTrim));
    } else {
        setWord(id, kIdAdditionalSupported, 0);
        setWord(id, kIdDsmBlocks, 0);
    }
    const u8 apic = partitionBootApicOfId(os);
    // An OS for which no boot APIC is found counts as not virtualized and gets the narrower
    // feature set below.
    const bool virtualized = apic != kOsNoApic && partitionIsVirtualized(apic);
    if (!virtualized) {
        setBits(id, kIdHardwareReset, kIdHardwareResetBits);
        // Comes after the TRIM test above and overrides it: an OS that is not virtualized sees no
        // TRIM even on a device that supports it.
        clearBits(id, kIdDsmSupport, kIdTrimSupported);
        setWord(id, kIdAdditionalSupported, 0);
        setWord(id, kIdDsmBlocks, 0);
    }
    ataIdentifyChecksum(id);
}

void atadevResetForTests() {
    while (gList != nullptr) atadevFree(gList);
}
