// The IRQ owner table of "Init devices": which OS owns each IRQ, from the
// /IRQ, /IDE and /TIMER keys, finished with the default OS and the serial
// log port, and published as /IRQ `_IRQ_table`.
#pragma once

#include "kernel/types.h"

constexpr u8 kIrqNoOwner = 255;

// One byte per IRQ, all without owner; error 2 when memory runs out.
u32 irqCreateOwnerTable();
u8 irqGetOwner(u32 irq);
u32 irqSetOwner(u32 irq, u8 owner);
void irqCopyOwners(u8* buffer);
// The OS number assigned to an IRQ by the key "IRQ_nn" of /IRQ.
bool irqReadAssignment(u32 irq, u32* osNumber);
// The OS key of the OS named by /IRQ `default`, 255 when none; read once.
u8 irqGetDefaultOwner();

// The NMI switches belong to the CMOS module, which changes port 0x70 under
// the lock it shares with the guests. Start-up fills the table (copied); an
// absent member leaves that switch as it is, null empties the table.
struct IrqOwnerHooks {
    void (*nmiSourcesEnable)();
    void (*nmiEnable)();
};
void irqSetOwnerHooks(const IrqOwnerHooks* hooks);

// "Init devices": switches the NMI sources on (unless /IRQ `enable_NMI` is
// 0) and builds the owner table from /IRQ `IRQ_nn`, /IDE `primary` and
// `secondary` (IRQs 14, 15) and /TIMER `PIT` (IRQs 0, 2). Error 2 when the
// table cannot be allocated, 35 when two keys give one IRQ to different OSes.
u32 irqBuildTable();

// A legacy serial or parallel port as the firmware lists it.
struct IrqPortEntry {
    u8 irq;
    u16 base;
};
// Finishes the owner table: legacy IRQs without owner go to the default OS,
// the serial log port's IRQ and IRQs of COM ports an OS maps to its log lose
// their owner; then publishes /IRQ `_IRQ_table` and prints the assignment.
// comPorts lists the COM ports (count entries, may be null when 0).
u32 irqAssignLogPort(const IrqPortEntry* comPorts, u32 count);

// Forgets the table and the default owner (with the interrupt state).
void irqOwnersReset();
