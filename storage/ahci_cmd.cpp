#include "storage/ahci_cmd.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "storage/ahci_host.h"

namespace {

constexpr u32 kSlot0 = 1u << 0;
constexpr u32 kCflDwords = kAhciFisH2dDwords;
constexpr u32 kPrdMaxBytes = kAhciPrdCountMask + 1;  // 4 MB
constexpr u32 kRoundsPerMs = 1000;                   // 1 us rounds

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

void clearPortInterrupts(AhciPort* port) {
    ahciPortWrite(port, kAhciPxIs, ahciPortRead(port, kAhciPxIs));
    ahciHbaWrite(port->controller, kAhciIs, 1u << port->number);
}

void errorHeader(const AhciPort* port, const AhciCommand* command, u32 is) {
    if (command->osNumber == kAhciHypervisorOs) {
        logPrint(0, "AHCI Port %u (CMD %02Xh) ERROR detected. (0x%08X)\n", port->number, command->fis.command, is);
    } else {
        logPrint(0, "AHCI Port %u OS%u (CMD %02Xh) ERROR detected. (0x%08X)\n", port->number, command->osNumber,
                 command->fis.command, is);
    }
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
    ahciPortWrite(port, kAhciPxSerr, 0xFFFFFFFF);
}

u32 ahciIssuePolled(AhciPort* port, AhciCommand* command, u32 timeoutMs) {
    if (port == nullptr || command == nullptr || timeoutMs == 0 || port->commandTable == 0) return kAhciIssueFailed;
    // Every HBA has at least one slot (NCS is the count minus one), and the
    // driver's one command table is behind slot 0.
    if (ahciDet(ahciPortRead(port, kAhciPxSsts)) != kAhciDetPresent) return kAhciIssueFailed;
    if (((ahciPortRead(port, kAhciPxSact) | ahciPortRead(port, kAhciPxCi)) & kSlot0) != 0) return kAhciIssueFailed;
    // The data area is one PRD entry: an even byte count of at most 4 MB.
    if (command->byteCount > kPrdMaxBytes || (command->byteCount & 1) != 0) return kAhciIssueFailed;

    hwPhysFill(port->commandTable, 0, sizeof(AhciCommandTableHead));
    hwPhysWrite(port->commandTable, &command->fis, sizeof(AhciFisH2d));
    const bool atapi = command->atapiPacket != nullptr;
    if (atapi)
        hwPhysWrite(port->commandTable + offsetof(AhciCommandTableHead, atapiCommand), command->atapiPacket,
                    sizeof(AhciCommandTableHead::atapiCommand));
    u32 prdtl = 0;
    if (command->byteCount != 0) {
        AhciPrd prd{};
        prd.baseLow = static_cast<u32>(command->data);
        prd.baseHigh = static_cast<u32>(command->data >> 32);
        prd.countAndFlags = command->byteCount - 1;
        hwPhysWrite(port->commandTable + sizeof(AhciCommandTableHead), &prd, sizeof(prd));
        prdtl = 1;
    }
    AhciCommandHeader header{};
    header.flags = prdtl << kAhciHeaderPrdtlShift | (command->write ? kAhciHeaderWrite : 0) |
                   (atapi ? kAhciHeaderAtapi : 0) | kCflDwords;
    header.tableLow = static_cast<u32>(port->commandTable);
    header.tableHigh = static_cast<u32>(port->commandTable >> 32);
    hwPhysWrite(port->commandList, &header, sizeof(header));
    port->lastSlot = 0;

    ++port->polledIssued;
    port->issueTimeUs = nowUs();
    port->issuedMask |= kSlot0;
    ahciPortWrite(port, kAhciPxCi, kSlot0);

    // Bounded by rounds, not by the clock: a TSC that stands still cannot hang the wait.
    const u64 rounds = static_cast<u64>(timeoutMs) * kRoundsPerMs;
    u32 is = 0;
    bool cleared = false;
    for (u64 i = 0; i < rounds; ++i) {
        if ((ahciPortRead(port, kAhciPxCi) & kSlot0) == 0) {
            cleared = true;
            break;
        }
        delayUs(1);
        is = ahciPortRead(port, kAhciPxIs);
        if ((is & kAhciIsPollErrors) != 0) break;
    }
    is = ahciPortRead(port, kAhciPxIs);
    port->lastIs = is;
    const u64 elapsed = nowUs() - port->issueTimeUs;
    if (elapsed > port->longestPolledUs)
        port->longestPolledUs = elapsed > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(elapsed);
    ++port->polledCompleted;
    command->transferred = hwPhysRead32(port->commandList + offsetof(AhciCommandHeader, prdByteCount));
    const u32 tfd = ahciPortRead(port, kAhciPxTfd);
    command->status = static_cast<u8>(tfd);
    command->error = static_cast<u8>(tfd >> kAhciTfdErrorShift);
    if ((is & kAhciIsDhrs) != 0) {
        const u64 d2h = port->receivedFis + offsetof(AhciReceivedFis, d2hRegister);
        command->status = hwPhysRead8(d2h + 2);
        command->error = hwPhysRead8(d2h + 3);
    }
    port->issuedMask &= ~kSlot0;
    if (cleared && (is & kAhciIsPollErrors) == 0) {
        port->completedMask |= kSlot0;
        clearPortInterrupts(port);
        return kAhciIssueCompleted;
    }

    // The port is stopped so that the HBA no longer works on the command
    // table; bringing it back is the recovery's task.
    ++port->polledTimeouts;
    errorHeader(port, command, is);
    ahciPortStop(port->controller, port);
    logPrint(0, "   AHCI Port %u (CMD %02Xh) cannot recover from error. Reporting to OS%u.\n", port->number,
             command->fis.command, command->osNumber);
    clearPortInterrupts(port);
    return kAhciIssueFailed;
}

void ahciResetPortStats(AhciPort* port) {
    if (port == nullptr) return;
    port->polledIssued = 0;
    port->polledCompleted = 0;
    port->longestPolledUs = 0;
    port->polledTimeouts = 0;
}
