// Real-mode BIOS services: the call of a BIOS interrupt in virtual-8086 mode
// with its small monitor, the BIOS data area copy and the 32-bit PCI BIOS.
// Whether a BIOS may be used and the signature search through its areas
// live on lower floors and come with this header.
#pragma once

#include "config/bios_presence.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "firmware/bios_areas.h"
#include "kernel/error.h"
#include "kernel/types.h"
#include "memory/memmap.h"

constexpr u32 kErrBiosTimeout = 101;  // "Timeout in execution of 16-bit code."

// Low-memory window of the call areas.
constexpr u64 kBiosAreaLow = 0x20000;
constexpr u64 kBiosAreaSize = 0x5E000;
constexpr u32 kBiosDataBufferSize = 0x10000;
constexpr u32 kBiosSmallBufferSize = 16;

// Trampoline page layout: the return frame below the UD2 end marker.
constexpr u32 kBiosEndMarkerOffset = 0xFFE;
constexpr u32 kBiosFlagsOffset = 0xFFC;
constexpr u32 kBiosSegmentOffset = 0xFFA;
constexpr u32 kBiosIpOffset = 0xFF8;
constexpr u16 kBiosEndMarker = 0x0B0F;  // bytes 0x0F 0x0B

constexpr u32 kBiosCallEflags = 0x20002;  // virtual-8086 mode, interrupts off
constexpr u32 kEflagsIf = 1u << 9;
constexpr u32 kEflagsCarry = 1u << 0;

// Bounds of one call: a BIOS handler that loops on the monitor or never
// returns ends the call with error 101 instead of holding the CPU.
constexpr u32 kBiosMaxMonitorEvents = 4000000;
constexpr u32 kBiosMaxInstructionBytes = 15;
constexpr u32 kBiosMaxCallMs = 10000;  // checked at each monitor entry, TSC time

// Enters the prepared frame (cpuEnterSavedContext in the kernel).
using BiosEnterRoutine = void (*)(InterruptFrame* frame);
void biosSetEnterRoutine(BiosEnterRoutine routine);

u32 biosCallInterrupt(InterruptFrame* frame, u32 interrupt, u16 extraMask);
HandlerResult biosV86Monitor(InterruptFrame* frame, u32 argument);

// The first megabyte, where BIOS code runs and every buffer it exchanges
// lies: once the hypervisor runs paged it is mapped, for the seam and for
// virtual-8086 code, only from an open to its close. Opens nest; calls and
// their buffer accesses happen inside one.
void biosOpenLowMemory();
void biosCloseLowMemory();

u32 biosAllocBuffers();
u32 biosFreeBuffers();
u32 biosGetDataBuffer();  // physical address, 0 when not reserved
u32 biosGetSmallBuffer();

// The trampoline page the monitor compares against (tests set it).
u32 biosGetTrampolinePage();
void biosSetTrampolinePage(u32 page);
// Set by the monitor when it ended the call on its own (timeout or stack
// bounds); read and cleared by the call.
u32 biosTakeMonitorError();
void biosResetMonitorBudget();

// BIOS32 service directory and 32-bit PCI BIOS.
constexpr u32 kBios32Signature = 0x5F32335F;   // "_32_"
constexpr u32 kBios32PciService = 0x49435024;  // "$PCI"
constexpr u32 kPciSignatureEdx = 0x20494350;   // "PCI "
constexpr u32 kErrBios32Directory = 53;
constexpr u32 kErrBios32Service = 54;
constexpr u32 kErrPciBios = 55;
u32 bios32DirectoryCheck(u64 candidate);
bool biosFindPciBios(InterruptFrame* result);
// Registers of a 32-bit far call into the firmware; carry returned in eflags.
using BiosFarCallRegs = HwFarCallRegs;
using BiosFarCallRoutine = void (*)(u32 entry, BiosFarCallRegs* regs);
void biosSetFarCallRoutine(BiosFarCallRoutine routine);
void biosResetPciBios();

void biosDataAreaCopy();
void biosEnsureDataAreaCopy();
const u8* biosGetDataAreaCopy();
u32 biosEbdaStart();
u32 biosGetSystemConfig();

// INT 15h E820 through the buffer at 0x7C00: at most 129 entries, read until
// the BIOS's continuation value is 0.
constexpr u32 kBiosE820Buffer = 0x7C00;
constexpr u32 kBiosE820Function = 0xE820;
constexpr u32 kBiosE820Signature = 0x534D4150;  // "SMAP"
constexpr u32 kBiosE820MaxEntries = 129;
struct __attribute__((packed)) BiosE820Entry {
    u64 base;
    u64 length;
    u32 type;
    u32 attributes;  // bit 0: the entry is valid
};
static_assert(sizeof(BiosE820Entry) == 24, "an E820 answer is 24 bytes");
static_assert(__builtin_offsetof(BiosE820Entry, attributes) == 0x14, "E820 entry layout");
// The BIOS memory map as a new list; none without a PC BIOS or when any call
// fails (error 2 when a node cannot be allocated).
MemRange* biosE820Map();
void biosStub(u32 a, u32 b);
