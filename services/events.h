// Events: named binary signals shared by the operating systems. The events
// area is one binary registry value (/EVENTS `_events_memory_area`) that the
// guests' control modules work on directly once the registry lives in shared
// memory; the hypervisor runs the same operations for virtualized guests.
//
// Every byte of the area can be written by a guest. The module keeps the
// sizes, the per-OS entry indices and the notification targets of the
// virtualized OSes privately and bounds everything it reads back. The
// doorbell CPUs it publishes for the control modules are never read back.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kEvtDefaultMax = 32;
constexpr u32 kEvtLimitMax = 100;
constexpr u32 kEvtNameSize = 256;  // at most 255 characters and the NUL
constexpr u32 kEvtRecordTag = 0xDA42BEAE;
constexpr u32 kEvtEntryTag = 0xBABEFADA;
constexpr u32 kEvtVectorLow = 32;
constexpr u32 kEvtVectorHigh = 255;
// The notification vector the service context registers for a virtualized OS.
// It is also the doorbell a privileged OS's control module rings on that
// OS's CPU (/EVENTS `_doorbell_vector`, `_doorbell_cpus` one byte per entry).
constexpr u8 kEvtServiceVector = 0x39;
constexpr u8 kEvtDoorbellNone = 0xFF;
// Area lock: 1000 tries of 10 us before a holder is taken over.
constexpr u16 kEvtLockBudget = 1000;
// Compare-exchange attempts on a user count before an operation gives up.
constexpr u32 kEvtCountAttempts = 10;

// /EVENTS `_events_status`.
constexpr u32 kEvtStatusOff = 0;
constexpr u32 kEvtStatusSettingUp = 1;
constexpr u32 kEvtStatusSetUp = 2;
constexpr u32 kEvtStatusReady = 4;

constexpr u32 kErrEvents = 140;

// evtOpen modes and results.
constexpr u32 kEvtModeCreate = 1;
constexpr u32 kEvtModeOpen = 2;
constexpr u32 kEvtCreated = 1;
constexpr u32 kEvtOpened = 2;
constexpr u32 kEvtNoSuchEvent = 3;
constexpr u32 kEvtBadName = 4;
constexpr u32 kEvtBadMode = 6;
constexpr u32 kEvtUnavailable = 7;

// evtClose results.
constexpr u32 kEvtClosedDeleted = 1;
constexpr u32 kEvtClosed = 2;
constexpr u32 kEvtCloseNotFound = 3;
constexpr u32 kEvtCloseRaced = 4;

struct __attribute__((packed)) EventRecord {
    char name[kEvtNameSize];  // first byte 0: record free
    u32 index;
    u32 tableOffset;  // from this record to its per-OS table
    u32 userCount;    // opens over all OSes
    u32 tag;          // kEvtRecordTag
};
static_assert(sizeof(EventRecord) == 272, "an event record is 272 bytes");
static_assert(offsetof(EventRecord, index) == 256 && offsetof(EventRecord, tableOffset) == 260 &&
                  offsetof(EventRecord, userCount) == 264 && offsetof(EventRecord, tag) == 268,
              "event record field offsets");

// Entry i of a record's table belongs to the i-th configured OS in
// increasing OS number.
struct __attribute__((packed)) EventOsEntry {
    u32 inUse;      // cleared when the OS's last open is dropped
    u32 openCount;  // this OS's opens
    u32 pending;    // 1: set for this OS and not yet acknowledged
    u32 notified;   // 1: a notification was sent
    u32 vector;     // 0: none; else 32..255
    u8 apicId;      // the CPU to notify
    u8 reserved[3];
    u32 tag;  // kEvtEntryTag
};
static_assert(sizeof(EventOsEntry) == 28, "an event OS entry is 28 bytes");
static_assert(offsetof(EventOsEntry, openCount) == 4 && offsetof(EventOsEntry, pending) == 8 &&
                  offsetof(EventOsEntry, notified) == 12 && offsetof(EventOsEntry, vector) == 16 &&
                  offsetof(EventOsEntry, apicId) == 20 && offsetof(EventOsEntry, tag) == 24,
              "event OS entry field offsets");
// The part an event's deletion clears.
constexpr u32 kEvtEntryClearBytes = 16;

// ---- Start-up --------------------------------------------------------------

// The start-up step: with no OS or /EVENTS `events_deactivated` set, writes
// `_events_status` 0; otherwise evtInit for every configured OS.
u32 evtStartup();
// Creates the zeroed area for numOs operating systems: 0 or error 140.
u32 evtInit(u32 numOs);
// Initialises the records at the first attach and activates the module:
// 0 (also when events are off) or error 140.
u32 evtAttach(u32 osNumber);
// Sets the OS's notification vector and the calling CPU as its target in
// every record: 0, or 1 for a vector outside 32..255.
u32 evtSetVector(u32 osNumber, u32 vector);

// ---- Operations ------------------------------------------------------------

// Results as the constants above; *id is 0 unless an event was opened.
u32 evtOpen(u32 osNumber, const char* name, u32* id, u32 mode);
u32 evtClose(u32 osNumber, u32 id);
// value 1 sets the event for every OS and notifies, value 0 acknowledges the
// caller's pending flag: 0, 1 no such event, 2 value above 1.
u32 evtSignal(u32 osNumber, u32 id, u32 value);
// The caller's pending flag into *pending: 0, 1 no such event, 2 no output.
u32 evtRead(u32 osNumber, u32 id, u8* pending);
// The next pending event of the caller, round-robin, or 0: 0, 1 no output.
u32 evtPoll(u32 osNumber, u32* id);
// Drops every open of a stopped OS.
void evtReleaseOfOs(u32 osNumber);

bool evtIsActive();
// Forgets the module state (host tests).
void evtReset();
