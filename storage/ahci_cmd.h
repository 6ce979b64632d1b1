// The AHCI command path, polled half: stopping and resetting a port, and
// one command issued in slot 0 of the port's one command table and polled to
// completion within a fixed time-out.
#pragma once

#include "kernel/types.h"
#include "storage/ahci_regs.h"

struct AhciController;
struct AhciPort;

// Fixed waits of the command path.
constexpr u32 kAhciStopPollsMs = 500;
constexpr u32 kAhciStopCiPolls100Us = 100;
constexpr u32 kAhciStopFrePolls5Ms = 100;
constexpr u32 kAhciComResetPollsMs = 40;

// Results of an issue.
constexpr u32 kAhciIssueFailed = 0;
constexpr u32 kAhciIssueCompleted = 1;

// One command of the hypervisor's own: the FIS, an optional ATAPI packet and
// one data area in the hypervisor's memory (physical, at most 4 MB).
struct AhciCommand {
    AhciFisH2d fis;
    const u8* atapiPacket;  // 16 bytes, or null
    u64 data;
    u32 byteCount;  // 0: no data
    bool write;
    u32 osNumber;
    u32 transferred;   // PRDBC when the command ended
    u8 status, error;  // the task file when it ended
};

bool ahciPortStop(AhciController* controller, AhciPort* port);
void ahciPortComReset(bool reenableInterrupts, AhciPort* port);
// A polled command; timeoutMs must be non-zero. kAhciIssueCompleted or
// kAhciIssueFailed (link down, slot 0 busy, no slots, or a time-out or
// error, after which the port is stopped).
u32 ahciIssuePolled(AhciPort* port, AhciCommand* command, u32 timeoutMs);
// Zeroes the issue, completion and time-out counters and the latency maximum.
void ahciResetPortStats(AhciPort* port);
