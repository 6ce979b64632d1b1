// Interrupt vectors: the handler chain of every vector, the vector records
// that tie a vector to the controller serving it, the vector map and its
// allocators, and the entry routines and exception handlers that run first
// for every vector.
#pragma once

#include "kernel/types.h"

struct InterruptFrame;  // cpu/descriptors.h

// ---- vector map ----
constexpr u32 kIntVectorCount = 256;
constexpr u8 kIntVectorLowest = 0;
constexpr u8 kIntVectorHighest = 255;

constexpr u8 kIntVectorNmi = 2;
constexpr u8 kIntVectorPageFault = 14;
constexpr u8 kIntVectorGeneralProtection = 13;
constexpr u8 kIntExceptionLast = 31;
constexpr u8 kIntPicFirst = 32;  // 8259 lines: IRQ = vector - 32
constexpr u8 kIntPicLast = 47;
constexpr u8 kIntPicCascadeVector = 34;  // IRQ 2 has no vector
constexpr u8 kIntPicSpuriousMaster = 39;
constexpr u8 kIntPicSpuriousSlave = 47;
constexpr u8 kIntLapicFirst = 48;  // timer, thermal, performance, LINT0, LINT1, error
constexpr u8 kIntLapicLast = 53;
constexpr u8 kIntLapicTimerVector = 48;
constexpr u8 kIntServiceFirst = 54;  // fixed vectors of hypervisor services
constexpr u8 kIntServiceLast = 60;
constexpr u8 kIntNoAckFirst = 61;
constexpr u8 kIntNoAckLast = 63;
constexpr u8 kIntApicSpuriousVector = 63;
constexpr u8 kIntMsiFirst = 64;  // MSI pool and first MSI-X pool
constexpr u8 kIntMsiLast = 111;
constexpr u8 kIntReservedFirst = 112;
constexpr u8 kIntReservedLast = 119;
constexpr u8 kIntIoApicFirst = 120;
constexpr u8 kIntIoApicLast = 254;
constexpr u8 kIntMsixSecondFirst = 144;  // second MSI-X pool
constexpr u8 kIntMsixSecondLast = 254;
constexpr u8 kIntVectorLastNoAck = 255;

constexpr u8 kIntDefaultTimerVector = 32;

// ---- handler chains ----

// What a chain routine answers.
constexpr u32 kHandlerNotHandled = 0;
constexpr u32 kHandlerHandled = 1;
constexpr u32 kHandlerHandledAcked = 2;  // no end of interrupt from the entry routine
constexpr u32 kHandlerCallAgain = 3;     // call once more after the walk

using HandlerResult = u32;
using IntHandlerRoutine = HandlerResult (*)(InterruptFrame* frame, u32 argument);

constexpr s32 kIntFilterAny = -1;

struct intHandlerRecord {
    IntHandlerRoutine routine;  // nullptr in the embedded first record: the chain is empty
    u32 argument;
    s32 position;   // the caller's order key on insertion, then the place in the chain
    s32 osFilter;   // -1 any, else the OS whose CPUs the routine serves
    s32 cpuFilter;  // -1 any, else the local APIC id of the only CPU
    intHandlerRecord* next;
};
static_assert(sizeof(intHandlerRecord) == 24, "a handler record is six words");

// Order key 0 puts the record first; a positive key right after the first;
// a negative key at the end. Returns 0 or error 50 (2 when memory runs out,
// followed by the stop of the CPU).
u32 intAddHandler(u32 vector, const intHandlerRecord* record);
// Removes the first record with that routine, OS filter and CPU filter.
u32 intRemoveHandler(u32 vector, const intHandlerRecord* record);
// Walks the chain for the CPU with that local APIC id; the last result, 1
// when no routine ran. Only the entry routines call it.
HandlerResult intDispatchChain(u8 vector, u32 cpu, InterruptFrame* frame);
// The first record of a vector's chain (for inspection), and its length.
const intHandlerRecord* intGetChain(u8 vector);
u32 intChainLength(u8 vector);

// Vector chain lock: budget 0xFFF0, 65535 waits per unit, the back-off
// routine chosen by the caller. 0 when the lock was taken normally, -1
// after a takeover.
constexpr u16 kIntVectorLockBudget = 0xFFF0;
constexpr u32 kIntVectorLockMultiplier = 65535;
s32 intVectorLock(volatile u32* word, u16 holder, void (*wait)());
volatile u32* intVectorLockWord(u8 vector);

// An interrupt nobody claimed. After 32 that were not in service at the
// local APIC the CPU stops.
constexpr u32 kIntUnhandledBudget = 32;
void intUnhandled(u8 vector, u32 cpu, InterruptFrame* frame);
u32 intUnhandledBudgetLeft();

// Interrupt flag of the calling CPU.
void intSaveAndDisableByte(u8* saved);
void intSaveAndEnable(u8* saved);
void intSaveFlag(u8* saved);
void intRestoreFlags(u8 saved);

// I/O APIC mode: off until the system switches from the 8259 to the I/O
// APICs; with it off the 8259 serves the IRQs.
bool intIsIoApicMode();
void intSetIoApicMode(bool on);

// ---- vector records ----

// Operations take the vector and the calling CPU as bytes; each answers
// whether the source had been enabled (or, for the query, is pending).
using IrqMaskOp = u32 (*)(u8 vector, u8 cpu, void* object, u32 irq);
using IrqRouteOp = u32 (*)(u8 vector, u8 cpu, u32 destination, void* object, u32 irq);

// Which operation set a record holds; kNone is a free record with the
// default operations.
enum class IrqSource : u8 { None, IoApic, Msix, Msi, Pic, Lapic, Nmi, Registered };

struct irqVectorRecord {
    void* object;  // the PCI device for MSI and MSI-X, else empty
    u32 irq;       // GSI for the I/O APIC, MSI-X table index, 0 for MSI
    IrqMaskOp disable;
    IrqMaskOp query;
    IrqRouteOp enable;
    IrqRouteOp retarget;
    IrqSource source;
};

struct IrqOperations {
    IrqMaskOp disable;
    IrqMaskOp query;
    IrqRouteOp enable;
    IrqRouteOp retarget;
};

// The operation sets of the I/O APIC pins, MSI-X entries and MSI functions
// are installed by their drivers; until then the allocators hand out
// records with the default operations.
void irqInstallOperations(IrqSource source, const IrqOperations& operations);

const irqVectorRecord* irqGetVectorRecord(u8 vector);
// Fills a record with the caller's operations and returns it.
irqVectorRecord* irqRegisterController(u8 vector, void* object, u32 irq, IrqMaskOp disable, IrqRouteOp enable,
                                       IrqMaskOp query, IrqRouteOp retarget);
// Sets a built-in source's operations (8259, local APIC, NMI).
void irqSetVectorOperations(u8 vector, IrqSource source, u32 irq, const IrqOperations& operations);

u8 irqAllocIoApicVector(u32 irq);
u8 irqAllocVector(void* device, u32 msixIndex);
u8 irqAllocLowVector(void* device);
void irqFreeVector(u8 vector);  // only 64-111 and 144-254
u32 irqCountFreeVectors();
s32 irqFindVectorOfIrq(u32 irq);

u32 irqControllerCall(u8 vector, u8 cpu, u32 destination);   // enable
u32 irqControllerCall2(u8 vector, u8 cpu);                   // disable
u32 irqControllerCall3(u8 vector, u8 cpu);                   // query
u32 irqControllerCall4(u8 vector, u8 cpu, u32 destination);  // retarget

s32 irqLegacyToVector(u32 irq);
s32 irqOfVector(u32 vector);

// MSI vector table: per vector 64-111 the IRQ of the function that uses it
// and a state byte of the MSI query.
struct IrqMsiEntry {
    u8 irq;
    u8 state;
};
static_assert(sizeof(IrqMsiEntry) == 2, "an MSI vector entry is two bytes");
IrqMsiEntry* irqMsiEntry(u8 vector);  // nullptr outside 64-111

u8 irqGetTimerVector();
void irqSetTimerVector(u8 vector);  // acts only in I/O APIC mode

// ---- IRQ owners ----
u32 irqGetCount();
void irqSetCount(u32 count);

// ---- saved real-mode vector table ----
constexpr u32 kIntIvtEntries = 256;
void intSaveIvt();
const u32* intGetSavedIvt();
u32 intGetSavedIvtEntry(u32 n);  // 0 for n beyond the table

// ---- set-up, entry routines and fatal handlers ----
u32 intSetupVectors();

void intEntryNoEoi(InterruptFrame* frame);
void intEntryApicEoi(InterruptFrame* frame);
void intEntryPicEoi(InterruptFrame* frame);
void intEntryPicSpurious(InterruptFrame* frame);

HandlerResult cpuHaltOnException(InterruptFrame* frame, u32 argument);
HandlerResult intNmiHandler(InterruptFrame* frame, u32 argument);

u32 intNmiEnableOp(u8 vector, u8 cpu, u32 destination, void* object, u32 irq);
u32 intNmiDisableOp(u8 vector, u8 cpu, void* object, u32 irq);

// Back to the state at load: empty chains, default records, 8259 mode, no
// owner table.
void intResetState();

// The NMI handler reads the NMI status of system control port B (cpu/pic.h)
// and the CMOS index port, whose bit 7 masks NMIs.
constexpr u16 kNmiCmosIndexPort = 0x70;
