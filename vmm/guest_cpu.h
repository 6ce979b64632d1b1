// The view of one guest CPU that the decoder of trapped accesses works on:
// the monitor of a privileged OS and the virtual CPUs of a virtualized OS
// derive from it. Register numbers are the GuestRegs slots (0-17); addresses
// are guest-virtual unless named physical. Every access that reaches guest
// memory answers whether it succeeded: a guest address outside the OS's
// share is a failed access, never a fault of the hypervisor.
#pragma once

#include "kernel/types.h"

constexpr u32 kGuestCpuFetchBytes = 15;
constexpr u64 kGuestCpuNoTranslation = ~0ull;

enum GuestSegment : u32 {
    kGuestSegEs = 0,
    kGuestSegCs = 1,
    kGuestSegSs = 2,
    kGuestSegDs = 3,
    kGuestSegFs = 4,
    kGuestSegGs = 5,
};

class GuestCpu {
public:
    virtual ~GuestCpu() = default;
    // The 15 bytes at the guest's RIP; false when they cannot be read.
    virtual bool fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) = 0;
    // EFER.LMA of the guest.
    virtual bool isLongMode() = 0;
    // CS.L (64-bit code) and CS.D (32-bit default size).
    virtual void getCodeSize(u8* csL, u8* csD) = 0;
    // CR0.PE of the guest.
    virtual bool isProtectedMode() = 0;
    virtual u32 getFlags() = 0;
    virtual void setFlags(u32 flags) = 0;
    // The whole 64-bit slot.
    virtual u64 getReg(u32 reg) = 0;
    // The low size bytes of the slot, zero-extended.
    virtual u64 readReg(u32 reg, u32 size) = 0;
    virtual void addToReg(u32 reg, u64 addend) = 0;
    virtual void subFromReg(u32 reg, u64 subtrahend) = 0;
    // The low size bytes; with zeroExtend the rest of the slot is cleared.
    virtual void writeReg(u32 reg, u64 value, u32 size, bool zeroExtend) = 0;
    // Advances RIP by length; 0 means the length the exit reported.
    virtual void skipInstruction(u32 length) = 0;
    virtual bool readVirt64(u64 address, u64* value) = 0;
    virtual bool writeVirt(u64 address, u64 value, u32 size) = 0;
    // Segment base plus the register, in the operand size's width.
    virtual u64 linearFromReg(u32 operandSize, u32 segment, u32 reg) = 0;
    // Guest-physical address of a guest-virtual one, or kGuestCpuNoTranslation.
    virtual u64 translate(u64 address) = 0;
    // size 1-64 bytes at the guest-virtual address; physical is its
    // translation when known, else kGuestCpuNoTranslation.
    virtual bool readGuest(u64 address, u64 physical, u32 size, void* buffer) = 0;
    virtual bool writeGuest(u64 address, u64 physical, u32 size, const void* buffer) = 0;
};
