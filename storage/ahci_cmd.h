// The AHCI command path: one command at a time in slot 0 of a port's one
// command table, finished polled within a fixed time-out or by the
// controller's interrupt on the storage CPU; the error dump, the port's
// recovery and the retries after a failed command.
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
constexpr u32 kAhciRetries = 3;  // after the first issue
constexpr u32 kAhciRetryTimeoutMs = 2500;
constexpr u32 kAhciSmartTimeoutMs = 5000;

// Results of an issue.
constexpr u32 kAhciIssueFailed = 0;
constexpr u32 kAhciIssueCompleted = 1;
constexpr u32 kAhciIssueWaiting = 2;  // in hardware; the interrupt completes it

// States of the command a port works on.
constexpr u8 kAhciStateFailed = 0;
constexpr u8 kAhciStateDone = 1;
constexpr u8 kAhciStateInHardware = 2;

// ATA command codes the command path builds a FIS for itself.
constexpr u8 kAtaDataSetManagement = 0x06;
constexpr u8 kAtaPacket = 0xA0;
constexpr u8 kAtaSmart = 0xB0;
constexpr u8 kAtaReadDma = 0xC8;
constexpr u8 kAtaWriteDma = 0xCA;
constexpr u8 kAtaSetFeatures = 0xEF;

// The fields of a request's command block and task-file image that the
// FIS is built from.
struct AhciAtaFields {
    u8 command;
    u8 features;
    u8 device;  // the task file's device byte (DSM, SMART)
    u32 count;  // sectors; the task file's count for DSM and SMART
    u64 lba;
    bool lba48;
    u16 packetBytes;  // PACKET: the byte count limit
};

// Writes at most `room` PRD entries at `table` for the command's data and
// returns how many; 0 refuses the transfer.
using AhciPrdBuilder = u32 (*)(void* context, u64 table, u32 room);
// Called once when a command issued for interrupt completion has finished.
using AhciCompletion = void (*)(void* argument, u32 is, u32 serr, u32 zero);

// One command and its result. A command issued for interrupt completion
// stays the port's active command, in the caller's memory, until its
// completion function has been called.
struct AhciCommand {
    AhciFisH2d fis;  // built by ahciPortSubmit from `ata`, else by the caller
    AhciAtaFields ata;
    const u8* atapiPacket;  // 16 bytes, or null
    // The data: one area in the hypervisor's memory (physical, an even
    // count of at most 4 MB), or a PRD builder for a request's description.
    u64 data;
    u32 byteCount;  // 0: no linear area
    AhciPrdBuilder buildPrds;
    void* prdContext;
    bool write;
    bool allowRetry;
    u32 timeoutMs;  // 0: interrupt completion
    u32 osNumber;
    AhciCompletion complete;
    void* completeArgument;
    // The result.
    u8 state;
    bool hasResult;
    u32 transferred;   // PRDBC when the command ended
    u8 status, error;  // the task file when it ended
};

bool ahciPortStop(AhciController* controller, AhciPort* port);
void ahciPortComReset(bool reenableInterrupts, AhciPort* port);
// Stops the port, resets its link and starts it again; the active command
// is marked failed with the task file of the failure. False when the port
// could not be stopped or started.
bool ahciPortRecover(AhciPort* port);

// Issues the command's FIS with the command's data and write flag:
// timeoutMs 0 for interrupt completion (kAhciIssueWaiting), else polled
// with recovery and up to three retries when the command allows them.
// kAhciIssueFailed without touching the device when the link is down, the
// engine is not running, slot 0 is busy or the data is refused.
u32 ahciIssueCommand(AhciPort* port, AhciCommand* command, u32 timeoutMs);
// A polled command; timeoutMs must be non-zero.
u32 ahciIssuePolled(AhciPort* port, AhciCommand* command, u32 timeoutMs);

// Builds the FIS from command->ata by the command code and issues it:
// operation 1 of a port's operations table.
u32 ahciPortSubmit(AhciPort* port, AhciCommand* command);
u32 ahciIssueAtaCommand(AhciPort* port, AhciCommand* command, bool write);
u32 ahciIssueDsm(AhciPort* port, AhciCommand* command);
u32 ahciIssueSmart(AhciPort* port, AhciCommand* command);

// Stores PxIS in the port and copies the task file the device returned
// into the active command, with PRDBC of the slot last used.
void ahciCopyTaskFile(AhciPort* port, u32 is);
void ahciDumpPortError(AhciPort* port, u32 is, u32 serr);

// Interrupts: the handler of a controller's vector, one port's share of
// it, and the poll that runs the handler without an interrupt.
u32 ahciControllerIsr(AhciController* controller);
void ahciPortIsr(AhciController* controller, u32 port);
void ahciPortPoll(AhciPort* port);
// Installs the handler of every driven controller on the CPU with that
// local APIC id, directs the controller's MSI there and enables its
// interrupt; error 145 with the vector when a handler cannot be added.
u32 ahciInstallIrq(u8 cpu);
void ahciReleaseIrq(AhciController* controller, u8 cpu);

// Zeroes the issue and completion counters and both latency maxima, and
// the error counters when an error was counted.
void ahciResetPortStats(AhciPort* port);
