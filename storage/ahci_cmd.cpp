#include "storage/ahci_cmd.h"

#include <stdint.h>

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "resources/pci_msi.h"
#include "storage/ahci_host.h"

namespace {

constexpr u32 kErrStorage = 145;
constexpr u32 kLocIrqVector = 0x0C17A001;
constexpr u32 kLocIrqHandler = 0x0C17A002;

constexpr u32 kSlot0 = 1u << 0;
constexpr u32 kNoSlot = 32;
constexpr u32 kCflDwords = kAhciFisH2dDwords;
constexpr u32 kPrdMaxBytes = kAhciPrdCountMask + 1;  // 4 MB
constexpr u32 kRoundsPerMs = 1000;                   // 1 us rounds
constexpr u32 kAllOnes = 0xFFFFFFFF;

// PxIS bits that say the device sent a result, and those an interrupt
// recovers the port from.
constexpr u32 kIsResultBits = kAhciIsDhrs | kAhciIsPss | kAhciIsDss | kAhciIsSdbs | kAhciIsUfs | kAhciIsOfs;
constexpr u32 kIsRecoverBits = kAhciIsTfes | kAhciIsOfs | kAhciIsIfs | kAhciIsHbds | kAhciIsHbfs;

// Byte offsets inside the received register FISes.
constexpr u32 kFisStatusByte = 2;
constexpr u32 kFisErrorByte = 3;

// FIS fields the command path writes.
constexpr u8 kFeatureDma = 1;
constexpr u8 kSetFeaturesDevice = 0xA0;
constexpr u8 kDsmControl = 0x08;
constexpr u64 k28BitLbaLimit = 0x10000000;
constexpr u32 k28BitMaxCount = 256;
constexpr u64 k48BitLbaLimit = 1ull << 48;
constexpr u32 k48BitMaxCount = 0x10000;

constexpr u8 kDmaCommands[] = {0x25, 0x26, 0x35, 0x36, 0x3D, 0x3E, 0x47, 0xC8, 0xCA};
constexpr u8 kReadCommands[] = {0x20, 0x24, 0x25, 0x27, 0x29, 0x2F, 0x40, 0x42,
                                0x47, 0xC4, 0xC8, 0xE0, 0xE7, 0xEA, 0xEF, 0xF8};
constexpr u8 kWriteCommands[] = {0x30, 0x34, 0x35, 0x39, 0x3D, 0xC5, 0xCA, 0xCE};

// SMART feature codes: those issued, and those of them that carry data.
constexpr u8 kSmartReadData = 0xD0;
constexpr u8 kSmartReadThresholds = 0xD1;
constexpr u8 kSmartExecuteOffline = 0xD4;
constexpr u8 kSmartReadLog = 0xD5;
constexpr u8 kSmartEnable = 0xD8;
constexpr u8 kSmartReturnStatus = 0xDA;

template <size_t N>
bool listed(const u8 (&codes)[N], u8 code) {
    for (u8 c : codes)
        if (c == code) return true;
    return false;
}

// done() is tried first and after each of at most `rounds` waits.
template <typename Done>
bool pollUs(u32 rounds, u32 waitUs, Done done) {
    for (u32 i = 0;; ++i) {
        if (done()) return true;
        if (i == rounds) return false;
        delayUs(waitUs);
    }
}

u64 nowUs() {
    const u32 kHz = cpuGetTscFrequency();
    return kHz == 0 ? 0 : hwRdtsc() * 1000 / kHz;
}

u32 elapsedSince(u64 startUs) {
    const u64 now = nowUs();
    const u64 elapsed = now > startUs ? now - startUs : 0;
    return elapsed > kAllOnes ? kAllOnes : static_cast<u32>(elapsed);
}

void clearPortInterrupts(AhciPort* port) {
    ahciPortWrite(port, kAhciPxIs, ahciPortRead(port, kAhciPxIs));
    ahciHbaWrite(port->controller, kAhciIs, 1u << port->number);
}

u64 headerAt(const AhciPort* port, u32 slot) { return port->commandList + slot * sizeof(AhciCommandHeader); }
u32 prdByteCount(const AhciPort* port, u32 slot) {
    return hwPhysRead32(headerAt(port, slot) + offsetof(AhciCommandHeader, prdByteCount));
}

void setTaskFile(AhciCommand* command, u32 tfd) {
    command->status = static_cast<u8>(tfd);
    command->error = static_cast<u8>(tfd >> kAhciTfdErrorShift);
}

// Writes the command table and the command header of slot 0; false when
// the port cannot take the command, before anything reached the device.
bool prepare(AhciPort* port, AhciCommand* command) {
    if (port == nullptr || command == nullptr || port->commandTable == 0) return false;
    // One command at a time: another one is still the port's.
    if (port->active != nullptr && port->active != command) return false;
    // Every HBA has at least one slot (NCS is the count minus one), and the
    // driver's one command table is behind slot 0.
    if (ahciDet(ahciPortRead(port, kAhciPxSsts)) != kAhciDetPresent) return false;
    // A stopped engine never fetches the command: its interrupt would never come.
    if ((ahciPortRead(port, kAhciPxCmd) & kAhciCmdSt) == 0) return false;
    if (((ahciPortRead(port, kAhciPxSact) | ahciPortRead(port, kAhciPxCi)) & kSlot0) != 0) return false;
    // The linear data area is one PRD entry: an even byte count of at most 4 MB.
    if (command->buildPrds == nullptr && (command->byteCount > kPrdMaxBytes || (command->byteCount & 1) != 0))
        return false;

    const u64 table = port->commandTable;
    hwPhysFill(table, 0, sizeof(AhciCommandTableHead));
    hwPhysWrite(table, &command->fis, sizeof(AhciFisH2d));
    const bool atapi = command->atapiPacket != nullptr;
    if (atapi)
        hwPhysWrite(table + offsetof(AhciCommandTableHead, atapiCommand), command->atapiPacket,
                    sizeof(AhciCommandTableHead::atapiCommand));
    u32 prdtl = 0;
    if (command->buildPrds != nullptr) {
        prdtl = command->buildPrds(command->prdContext, table + sizeof(AhciCommandTableHead), kAhciMaxPrds);
        if (prdtl == 0 || prdtl > kAhciMaxPrds) return false;
    } else if (command->byteCount != 0) {
        AhciPrd prd{};
        prd.baseLow = static_cast<u32>(command->data);
        prd.baseHigh = static_cast<u32>(command->data >> 32);
        prd.countAndFlags = command->byteCount - 1;
        hwPhysWrite(table + sizeof(AhciCommandTableHead), &prd, sizeof(prd));
        prdtl = 1;
    }
    AhciCommandHeader header{};
    header.flags = prdtl << kAhciHeaderPrdtlShift | (command->write ? kAhciHeaderWrite : 0) |
                   (atapi ? kAhciHeaderAtapi : 0) | kCflDwords;
    header.tableLow = static_cast<u32>(table);
    header.tableHigh = static_cast<u32>(table >> 32);
    hwPhysWrite(headerAt(port, 0), &header, sizeof(header));
    port->lastSlot = 0;
    return true;
}

void ring(AhciPort* port, AhciCommand* command) {
    hwPhysWrite32(headerAt(port, 0) + offsetof(AhciCommandHeader, prdByteCount), 0);
    command->state = kAhciStateInHardware;
    command->hasResult = false;
    port->issuedMask |= kSlot0;
    ahciPortWrite(port, kAhciPxCi, kSlot0);
}

// Waits for slot 0, at most timeoutMs x 1000 rounds of 1 us (rounds, not
// the clock: a TSC that stands still cannot hang the wait); true when it
// completed without an error.
bool waitSlot(AhciPort* port, u32 timeoutMs, u32* is) {
    const u64 rounds = static_cast<u64>(timeoutMs) * kRoundsPerMs;
    bool cleared = false;
    for (u64 i = 0; i < rounds; ++i) {
        if ((ahciPortRead(port, kAhciPxCi) & kSlot0) == 0) {
            cleared = true;
            break;
        }
        delayUs(1);
        if ((ahciPortRead(port, kAhciPxIs) & kAhciIsPollErrors) != 0) break;
    }
    if (!cleared) cleared = (ahciPortRead(port, kAhciPxCi) & kSlot0) == 0;
    *is = ahciPortRead(port, kAhciPxIs);
    return cleared && (*is & kAhciIsPollErrors) == 0;
}

u32 runPolled(AhciPort* port, AhciCommand* command, u32 timeoutMs) {
    ring(port, command);
    u32 timeout = timeoutMs;
    for (u32 retries = 0;; ++retries) {
        u32 is = 0;
        const bool completed = waitSlot(port, timeout, &is);
        if ((is & kIsResultBits) != 0) command->hasResult = true;
        if (completed) {
            port->issuedMask &= ~kSlot0;
            port->completedMask |= kSlot0;
            ahciCopyTaskFile(port, is);
            command->state = kAhciStateDone;
            clearPortInterrupts(port);
            return kAhciIssueCompleted;
        }
        ++port->polledTimeouts;
        ahciCopyTaskFile(port, is);
        setTaskFile(command, ahciPortRead(port, kAhciPxTfd));
        ahciDumpPortError(port, is, ahciPortRead(port, kAhciPxSerr));
        const bool recovered = ahciPortRecover(port);
        if (recovered && retries < kAhciRetries && command->allowRetry) {
            timeout = kAhciRetryTimeoutMs;
            ring(port, command);
            continue;
        }
        logPrint(0, "   AHCI Port %u (CMD %02Xh) cannot recover from error. Reporting to OS%u.\n", port->number,
                 command->fis.command, command->osNumber);
        command->state = kAhciStateFailed;
        command->transferred = prdByteCount(port, port->lastSlot);
        clearPortInterrupts(port);
        return kAhciIssueFailed;
    }
}

// The active command's completion, once: the port is free for the next
// command before the function runs.
void deliver(AhciPort* port, AhciCommand* command, u32 is, u32 serr) {
    if (command == nullptr) return;
    if (port->active == command) port->active = nullptr;
    if (command->state == kAhciStateInHardware) command->state = kAhciStateDone;
    if (command->complete == nullptr) return;
    ++port->interruptCompleted;
    const u32 elapsed = elapsedSince(port->issueTimeUs);
    if (elapsed > port->longestInterruptUs) port->longestInterruptUs = elapsed;
    command->complete(command->completeArgument, is, serr, 0);
}

void countErrors(AhciPort* port, u32 is) {
    if ((is & kAhciIsTfes) != 0) ++port->tfesCount;
    if ((is & kAhciIsOfs) != 0) ++port->ofsCount;
    if ((is & kAhciIsIfs) != 0) ++port->ifsCount;
    if ((is & kAhciIsHbds) != 0) ++port->hbdsCount;
    if ((is & kAhciIsHbfs) != 0) ++port->hbfsCount;
    ++port->errorInterrupts;
}

bool firstOfKind(AhciPort* port, u32 is, u32 kind) {
    if ((is & kind) == 0 || (port->printedErrors & kind) != 0) return false;
    port->printedErrors |= kind;
    return true;
}

// ---- The controller's vector ---------------------------------------------------------

u32 argumentOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

HandlerResult isrEntry(InterruptFrame*, u32 argument) {
    return ahciControllerIsr(reinterpret_cast<AhciController*>(static_cast<uintptr_t>(argument)));
}

intHandlerRecord handlerOf(const AhciController* controller, u8 cpu) {
    return {isrEntry, argumentOf(controller), -1, kIntFilterAny, cpu, nullptr};
}

}  // namespace

bool ahciPortStop(AhciController* controller, AhciPort* port) {
    ahciPortWrite(port, kAhciPxCmd, ahciPortRead(port, kAhciPxCmd) & ~kAhciCmdSt);
    if (!pollUs(kAhciStopPollsMs, 1000,
                [port] { return (ahciPortRead(port, kAhciPxCmd) & (kAhciCmdCr | kAhciCmdSt)) == 0; }))
        return false;
    if (!pollUs(kAhciStopCiPolls100Us, 100, [port] { return ahciPortRead(port, kAhciPxCi) == 0; })) return false;
    u32 cmd = ahciPortRead(port, kAhciPxCmd);
    if ((cmd & (kAhciCmdFr | kAhciCmdFre)) == 0) return true;
    cmd &= ~kAhciCmdFre;
    if ((controller->cap & kAhciCapSclo) != 0 && (ahciPortRead(port, kAhciPxTfd) & kAhciTfdBsy) != 0)
        cmd |= kAhciCmdClo;
    ahciPortWrite(port, kAhciPxCmd, cmd);
    return pollUs(kAhciStopFrePolls5Ms, 5000,
                  [port] { return (ahciPortRead(port, kAhciPxCmd) & kAhciCmdRunning) == 0; });
}

void ahciPortComReset(bool reenableInterrupts, AhciPort* port) {
    if ((ahciPortRead(port, kAhciPxCmd) & kAhciCmdSt) != 0) return;
    const u32 ie = ahciPortRead(port, kAhciPxIe);
    ahciPortWrite(port, kAhciPxIe, ie & ~(kAhciIsPcs | kAhciIsPrcs));
    const u32 sctl = ahciPortRead(port, kAhciPxSctl) & ~kAhciDetMask;
    ahciPortWrite(port, kAhciPxSctl, sctl | kAhciSctlDetInit);
    delayMs(1);
    ahciPortWrite(port, kAhciPxSctl, sctl);
    delayUs(100);
    pollUs(kAhciComResetPollsMs, 1000, [port] { return ahciDet(ahciPortRead(port, kAhciPxSsts)) != 0; });
    ahciPortWrite(port, kAhciPxIe, ie);
    port->issuedMask = 0;
    if (reenableInterrupts) ahciPortWrite(port, kAhciPxIe, kAhciIeDefault);
    ahciPortWrite(port, kAhciPxSerr, kAllOnes);
}

bool ahciPortRecover(AhciPort* port) {
    if (port == nullptr) return false;
    AhciController* c = port->controller;
    u32 ci = ahciPortRead(port, kAhciPxCi);
    const u32 cmd = ahciPortRead(port, kAhciPxCmd);
    const u32 tfd = ahciPortRead(port, kAhciPxTfd);
    if (!ahciPortStop(c, port)) return false;
    const u32 issued = port->issuedMask;
    u32 slot = kNoSlot;
    if (issued != 0 && (issued & (issued - 1)) == 0) {
        slot = static_cast<u32>(__builtin_ctz(issued));
    } else if (issued != 0 && port->active != nullptr) {
        const u32 ccs = (cmd >> kAhciCmdCcsShift) & kAhciCmdCcsMask;
        if ((issued & (1u << ccs)) != 0) slot = ccs;
    }
    if ((cmd & kAhciCmdSt) != 0) {
        if (slot != kNoSlot) {
            port->issuedMask &= ~(1u << slot);
            ci &= ~(1u << slot);
        }
        if (port->active != nullptr) {
            port->active->state = kAhciStateFailed;
            setTaskFile(port->active, tfd);
        }
    }
    ahciPortComReset(false, port);
    port->issuedMask &= ~ci;
    port->recovering = true;
    const bool started = ahciPortStart(c, port);
    port->recovering = false;
    return started;
}

u32 ahciIssueCommand(AhciPort* port, AhciCommand* command, u32 timeoutMs) {
    if (!prepare(port, command)) return kAhciIssueFailed;
    port->active = command;
    port->issueTimeUs = nowUs();
    if (timeoutMs == 0) {
        ++port->interruptIssued;
        ring(port, command);
        return kAhciIssueWaiting;
    }
    ++port->polledIssued;
    port->polling = true;
    const u32 result = runPolled(port, command, timeoutMs);
    port->polling = false;
    port->active = nullptr;
    const u32 elapsed = elapsedSince(port->issueTimeUs);
    if (elapsed > port->longestPolledUs) port->longestPolledUs = elapsed;
    ++port->polledCompleted;
    command->transferred = prdByteCount(port, port->lastSlot);
    return result;
}

u32 ahciIssuePolled(AhciPort* port, AhciCommand* command, u32 timeoutMs) {
    if (timeoutMs == 0) return kAhciIssueFailed;
    return ahciIssueCommand(port, command, timeoutMs);
}

// ---- Commands from a request's command block ------------------------------------------

u32 ahciIssueAtaCommand(AhciPort* port, AhciCommand* command, bool write) {
    if (port == nullptr || command == nullptr) return kAhciIssueFailed;
    const AhciAtaFields& a = command->ata;
    // The LBA and the count must fit the command's register set, checked in
    // 64 bits so that no sum wraps; a count of 0 is the register set's most.
    const u32 most = a.lba48 ? k48BitMaxCount : k28BitMaxCount;
    const u64 limit = a.lba48 ? k48BitLbaLimit : k28BitLbaLimit;
    const u64 sectors = a.count == 0 ? most : a.count;
    if (a.count > most || a.lba >= limit || a.lba + sectors > limit) return kAhciIssueFailed;
    AhciFisH2d& f = command->fis;
    f = AhciFisH2d{};
    f.type = kFisTypeH2d;
    f.flags = kFisH2dCommand;
    f.command = a.command;
    const bool setFeatures = a.command == kAtaSetFeatures;
    f.featureLow = listed(kDmaCommands, a.command) ? kFeatureDma : setFeatures ? a.features : 0;
    f.lba0 = static_cast<u8>(a.lba);
    f.lba1 = static_cast<u8>(a.lba >> 8);
    f.lba2 = static_cast<u8>(a.lba >> 16);
    if (setFeatures) f.device = kSetFeaturesDevice;
    else f.device = static_cast<u8>(kFisDeviceLba | (a.lba48 ? 0 : (a.lba >> 24) & 0xF));
    if (a.lba48) {
        f.lba3 = static_cast<u8>(a.lba >> 24);
        f.lba4 = static_cast<u8>(a.lba >> 32);
        f.lba5 = static_cast<u8>(a.lba >> 40);
        f.countHigh = static_cast<u8>(a.count >> 8);
    }
    f.countLow = static_cast<u8>(a.count);
    command->write = write;
    return ahciIssueCommand(port, command, command->timeoutMs);
}

u32 ahciIssueDsm(AhciPort* port, AhciCommand* command) {
    if (port == nullptr || command == nullptr) return kAhciIssueFailed;
    const AhciAtaFields& a = command->ata;
    AhciFisH2d& f = command->fis;
    f = AhciFisH2d{};
    f.type = kFisTypeH2d;
    f.flags = kFisH2dCommand;
    f.command = kAtaDataSetManagement;
    f.featureLow = a.features;
    f.device = a.device;
    f.countLow = static_cast<u8>(a.count);
    f.countHigh = static_cast<u8>(a.count >> 8);
    f.control = kDsmControl;
    command->write = true;
    command->allowRetry = true;
    command->timeoutMs = 0;
    return ahciIssueCommand(port, command, 0);
}

u32 ahciIssueSmart(AhciPort* port, AhciCommand* command) {
    if (port == nullptr || command == nullptr) return kAhciIssueFailed;
    const AhciAtaFields& a = command->ata;
    const u8 feature = a.features;
    const bool withData = feature == kSmartReadData || feature == kSmartReadThresholds || feature == kSmartReadLog;
    const bool withoutData = feature == kSmartExecuteOffline || feature == kSmartEnable ||
                             feature == kSmartReturnStatus;
    if (!withData && !withoutData) return kAhciIssueFailed;
    AhciFisH2d& f = command->fis;
    f = AhciFisH2d{};
    f.type = kFisTypeH2d;
    f.flags = kFisH2dCommand;
    f.command = kAtaSmart;
    f.featureLow = feature;
    f.lba0 = static_cast<u8>(a.lba);
    f.lba1 = static_cast<u8>(a.lba >> 8);
    f.lba2 = static_cast<u8>(a.lba >> 16);
    f.device = a.device;
    f.countLow = static_cast<u8>(a.count);
    command->write = false;
    if (withData) {
        command->timeoutMs = kAhciSmartTimeoutMs;
        return ahciIssueCommand(port, command, kAhciSmartTimeoutMs);
    }
    command->data = 0;
    command->byteCount = 0;
    command->buildPrds = nullptr;
    command->timeoutMs = 0;
    return ahciIssueCommand(port, command, 0);
}

u32 ahciPortSubmit(AhciPort* port, AhciCommand* command) {
    if (port == nullptr || command == nullptr) return kAhciIssueFailed;
    const u8 code = command->ata.command;
    if (code == kAtaDataSetManagement) return ahciIssueDsm(port, command);
    if (code == kAtaSmart) return ahciIssueSmart(port, command);
    if (code == kAtaPacket) {
        if (command->atapiPacket == nullptr) return kAhciIssueFailed;
        AhciFisH2d& f = command->fis;
        f = AhciFisH2d{};
        f.type = kFisTypeH2d;
        f.flags = kFisH2dCommand;
        f.command = kAtaPacket;
        f.lba1 = static_cast<u8>(command->ata.packetBytes);
        f.lba2 = static_cast<u8>(command->ata.packetBytes >> 8);
        command->write = false;
        return ahciIssueCommand(port, command, command->timeoutMs);
    }
    if (listed(kReadCommands, code)) return ahciIssueAtaCommand(port, command, false);
    if (listed(kWriteCommands, code)) return ahciIssueAtaCommand(port, command, true);
    return kAhciIssueFailed;
}

// ---- Results and errors ---------------------------------------------------------------

void ahciCopyTaskFile(AhciPort* port, u32 is) {
    if (port == nullptr) return;
    port->lastIs = is;
    AhciCommand* command = port->active;
    if (command == nullptr) return;
    const u64 d2h = port->receivedFis + offsetof(AhciReceivedFis, d2hRegister);
    const u64 pio = port->receivedFis + offsetof(AhciReceivedFis, pioSetup);
    const u64 sdb = port->receivedFis + offsetof(AhciReceivedFis, setDeviceBits);
    const bool d2hResult = (is & kAhciIsDhrs) != 0 ||
                           ((is & (kAhciIsPss | kAhciIsSdbs | kAhciIsUfs | kAhciIsDss)) == 0 && (is & kAhciIsOfs) != 0);
    if (d2hResult) {
        command->status = hwPhysRead8(d2h + kFisStatusByte);
        command->error = hwPhysRead8(d2h + kFisErrorByte);
    } else if ((is & kAhciIsPss) != 0) {
        command->status = static_cast<u8>(hwPhysRead8(pio + kFisStatusByte) & ~kAhciTfdDrq);
        command->error = hwPhysRead8(pio + kFisErrorByte);
    } else if ((is & kAhciIsSdbs) != 0) {
        command->error = hwPhysRead8(sdb + kFisErrorByte);
    }
    command->transferred = prdByteCount(port, port->lastSlot);
}

void ahciDumpPortError(AhciPort* port, u32 is, u32 serr) {
    if (port == nullptr) return;
    const AhciCommand* command = port->active;
    if (command == nullptr) {
        logPrint(0, "AHCI Port %u ERROR detected. (0x%08X)\n", port->number, is);
    } else if (command->osNumber == kDrvOsHypervisor) {
        logPrint(0, "AHCI Port %u (CMD %02Xh) ERROR detected. (0x%08X)\n", port->number, command->fis.command, is);
    } else {
        logPrint(0, "AHCI Port %u OS%u (CMD %02Xh) ERROR detected. (0x%08X)\n", port->number, command->osNumber,
                 command->fis.command, is);
    }
    const u32 ssts = ahciPortRead(port, kAhciPxSsts);
    const u32 tfd = ahciPortRead(port, kAhciPxTfd);
    // Each kind's detail line once in the life of the port: a disk that
    // keeps failing must not flood the log.
    if (firstOfKind(port, is, kAhciIsTfes)) logPrint(0, "   TFES 0x%08X 0x%08X 0x%08X 0x%08X\n", is, serr, ssts, tfd);
    if (firstOfKind(port, is, kAhciIsInfs)) logPrint(0, "   INFS 0x%08X 0x%08X 0x%08X 0x%08X\n", is, serr, ssts, tfd);
    if (firstOfKind(port, is, kAhciIsIfs)) logPrint(0, "   IFS  0x%08X 0x%08X 0x%08X 0x%08X\n", is, serr, ssts, tfd);
    if (firstOfKind(port, is, kAhciIsHbds)) logPrint(0, "   HBDS 0x%08X 0x%08X 0x%08X 0x%08X\n", is, serr, ssts, tfd);
    if (firstOfKind(port, is, kAhciIsHbfs)) logPrint(0, "   HBFS 0x%08X 0x%08X 0x%08X 0x%08X\n", is, serr, ssts, tfd);
    if (firstOfKind(port, is, kAhciIsIpms)) logPrint(0, "   IPMS 0x%08X 0x%08X 0x%08X 0x%08X\n", is, serr, ssts, tfd);
    if (firstOfKind(port, is, kAhciIsOfs))
        logPrint(0, "   OFS  0x%08X 0x%08X 0x%08X 0x%08X 0x%08X\n", prdByteCount(port, port->lastSlot), is, serr, ssts,
                 tfd);
}

// ---- Interrupts ---------------------------------------------------------------------

u32 ahciControllerIsr(AhciController* controller) {
    if (controller == nullptr) return kHandlerHandled;
    ++controller->interrupts;
    const u32 is = ahciHbaRead(controller, kAhciIs);
    for (u32 n = 0; n < kAhciMaxPorts; ++n)
        if ((is & (1u << n)) != 0) ahciPortIsr(controller, n);
    return kHandlerHandled;
}

void ahciPortIsr(AhciController* controller, u32 number) {
    if (controller == nullptr || number >= kAhciMaxPorts) return;
    const u32 bit = 1u << number;
    AhciPort* port = ahciFindPort(controller, number);
    if (port == nullptr) {
        ahciHbaWrite(controller, kAhciIs, bit);
        return;
    }
    // A caller waits for the port's command on this CPU: it reads and
    // clears the status itself, and recovering under it would pull the
    // command table from under its wait.
    if (port->polling) return;
    const u32 is = ahciPortRead(port, kAhciPxIs);
    const u32 ci = ahciPortRead(port, kAhciPxCi);
    const u32 serr = ahciPortRead(port, kAhciPxSerr);

    if (port->callback != nullptr) {
        port->callback(port->callbackArgument, number, 0, serr);
        ahciPortWrite(port, kAhciPxIs, is);
        ahciHbaWrite(controller, kAhciIs, bit);
        if ((is & kAhciIsPcs) != 0) ahciPortWrite(port, kAhciPxSerr, kAhciSerrDiagX);
        if ((is & kAhciIsPrcs) != 0) ahciPortWrite(port, kAhciPxSerr, kAhciSerrDiagN);
        return;
    }
    AhciCommand* command = port->active;
    if (port->device == nullptr && command == nullptr) {
        ahciPortWrite(port, kAhciPxIs, is);
        ahciHbaWrite(controller, kAhciIs, bit);
        return;
    }

    if ((is & kIsResultBits) != 0) {
        ahciCopyTaskFile(port, is);
        if (command != nullptr) command->hasResult = true;
        if ((is & kAhciIsUfs) != 0) ++port->unknownFisCount;
    }
    const bool error = (is & kIsRecoverBits) != 0;
    if (error) {
        countErrors(port, is);
        ahciDumpPortError(port, is, serr);
    }
    port->errorFlag = error;
    if ((is & kAhciIsPcs) != 0) {
        ++port->pcsCount;
        ahciPortWrite(port, kAhciPxSerr, kAhciSerrDiagX);
    }
    if ((is & kAhciIsPrcs) != 0) {
        ++port->prcsCount;
        ahciPortWrite(port, kAhciPxSerr, kAhciSerrDiagN);
    }
    if ((is & kAhciIsInfs) != 0) {
        ++port->infsCount;
        ++port->errorInterrupts;
        // One header per interrupt: the detail line goes with it.
        if (!error) ahciDumpPortError(port, is, serr);
    }
    const u32 completed = port->issuedMask & ~ci;
    port->completedMask |= completed;
    port->issuedMask &= ci;
    if (serr != 0) ahciPortWrite(port, kAhciPxSerr, serr);
    ahciPortWrite(port, kAhciPxIs, is);
    ahciHbaWrite(controller, kAhciIs, bit);

    if (error) {
        // The command ends here in every case, with the status of the last
        // try: a request that may not be retried must not wait for an
        // interrupt that will not come.
        if (ahciPortRecover(port) && command != nullptr && command->allowRetry)
            ahciIssueCommand(port, command, kAhciRetryTimeoutMs);
        if (command != nullptr && command->state == kAhciStateInHardware) command->state = kAhciStateFailed;
        deliver(port, command, is, serr);
        return;
    }
    if ((completed & kSlot0) != 0) deliver(port, command, is, serr);
}

void ahciPortPoll(AhciPort* port) {
    if (port != nullptr) ahciControllerIsr(port->controller);
}

u32 ahciInstallIrq(u8 cpu) {
    for (u32 i = 0;; ++i) {
        PciDevice* record = ahciGetControllerByIndex(i);
        if (record == nullptr) break;
        AhciController* c = ahciFindController(record);
        // A controller opened for the file search is polled and detached again.
        if (c == nullptr || (record->flags & kPciFlagFileSearch) != 0) continue;
        if (c->irqInstalled) {
            if (c->irqCpu == cpu) continue;
            ahciReleaseIrq(c, c->irqCpu);
        }
        const u8 vector = record->vector;
        const irqVectorRecord* source = irqGetVectorRecord(vector);
        // An exception vector, or one nobody serves, is no controller's interrupt.
        if (vector <= kIntExceptionLast || source->source == IrqSource::None)
            return errSet(kErrStorage, kLocIrqVector, record->key(), vector);
        const intHandlerRecord handler = handlerOf(c, cpu);
        if (intAddHandler(vector, &handler) != 0) return errSet(kErrStorage, kLocIrqHandler, record->key(), vector);
        // The PCI layer's MSI vector has no controller operations: the
        // driver steers the function's MSI itself.
        if (source->source == IrqSource::Msi) msiRegisterFunctionController(vector, record);
        c->irqInstalled = true;
        c->irqVector = vector;
        c->irqCpu = cpu;
        irqControllerCall(vector, cpu, cpu);
        c->ghc |= kAhciGhcIe;
        ahciHbaWrite(c, kAhciGhc, ahciHbaRead(c, kAhciGhc) | kAhciGhcIe);
    }
    return errClear();
}

void ahciReleaseIrq(AhciController* controller, u8 cpu) {
    if (controller == nullptr || !controller->irqInstalled) return;
    irqControllerCall2(controller->irqVector, cpu);
    const intHandlerRecord handler = handlerOf(controller, controller->irqCpu);
    intRemoveHandler(controller->irqVector, &handler);
    controller->irqInstalled = false;
}

void ahciResetPortStats(AhciPort* port) {
    if (port == nullptr) return;
    port->polledIssued = 0;
    port->interruptIssued = 0;
    port->polledCompleted = 0;
    port->interruptCompleted = 0;
    port->polledTimeouts = 0;
    port->longestPolledUs = 0;
    port->longestInterruptUs = 0;
    if (port->errorInterrupts == 0) return;
    port->errorInterrupts = 0;
    port->ofsCount = port->ifsCount = port->infsCount = port->hbdsCount = port->hbfsCount = port->tfesCount = 0;
    port->prcsCount = port->pcsCount = port->unknownFisCount = 0;
}
