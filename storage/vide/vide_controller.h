// The virtual legacy IDE controller of a privileged OS under the monitor:
// two channels of two drives each (the OS's drives 0 to 3), the task-file,
// control and bus-master ports, PIO through a per-drive buffer and DMA
// through a copy of the guest's PRD table, the commands carried out as ATA
// requests of the drives' devices, and the channel's interrupt sent to the
// CPU the OS programmed into its I/O APIC entry for IRQ 14 or 15.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "storage/ata_request.h"
#include "storage/guest_transfer.h"

struct AtaDev;
struct DriveRecord;

constexpr u32 kVideChannels = 2;
constexpr u32 kVideDrivesPerChannel = 2;
constexpr u32 kVideDriveBufferBytes = 0x40000;  // 256 KB per drive
constexpr u32 kVidePrdMaxEntries = 8192;        // a 64 KB table
constexpr u16 kVideBusMasterPorts = 16;
constexpr const char* kVideDmaKey = "_vide_dma";

// Legacy ports of both channels.
constexpr u16 kVidePrimaryBase = 0x1F0;
constexpr u16 kVidePrimaryControl = 0x3F6;
constexpr u16 kVideSecondaryBase = 0x170;
constexpr u16 kVideSecondaryControl = 0x376;
constexpr u16 kVideTaskFilePorts = 8;

// Task-file registers (offsets from the channel's base).
constexpr u16 kVideRegData = 0;
constexpr u16 kVideRegError = 1;  // features when written
constexpr u16 kVideRegCount = 2;
constexpr u16 kVideRegLbaLow = 3;
constexpr u16 kVideRegLbaMid = 4;
constexpr u16 kVideRegLbaHigh = 5;
constexpr u16 kVideRegDevice = 6;
constexpr u16 kVideRegStatus = 7;  // command when written

// Status, error, device and device-control bits.
constexpr u8 kVideStatusErr = 0x01;
constexpr u8 kVideStatusDrq = 0x08;
constexpr u8 kVideStatusDsc = 0x10;
constexpr u8 kVideStatusDrdy = 0x40;
constexpr u8 kVideStatusBsy = 0x80;
constexpr u8 kVideStatusReady = kVideStatusDrdy | kVideStatusDsc;    // 0x50
constexpr u8 kVideStatusAborted = kVideStatusDrdy | kVideStatusErr;  // 0x41
constexpr u8 kVideStatusInReset = kVideStatusBsy | kVideStatusDsc;   // 0x90
constexpr u8 kVideErrorAbort = 0x04;
constexpr u8 kVideDeviceSlave = 0x10;
constexpr u8 kVideDeviceMasterMask = 0x4F;
constexpr u8 kVideDeviceMasterBits = 0xA0;
constexpr u8 kVideDeviceSlaveBits = 0xB0;
constexpr u8 kVideDeviceHob = 0x80;
constexpr u8 kVideDeviceLbaHighNibble = 0x0F;
constexpr u8 kVideControlNien = 0x02;
constexpr u8 kVideControlSrst = 0x04;
constexpr u8 kVideAtapiMid = 0x14;
constexpr u8 kVideAtapiHigh = 0xEB;

// Bus-master registers (offsets in a channel's 8 ports) and bits.
constexpr u16 kVideBmCommand = 0;
constexpr u16 kVideBmStatus = 2;
constexpr u16 kVideBmPrdAddress = 4;
constexpr u16 kVideBmChannelPorts = 8;
constexpr u8 kVideBmStart = 0x01;
constexpr u8 kVideBmDirection = 0x08;
constexpr u8 kVideBmActive = 0x01;
constexpr u8 kVideBmError = 0x02;
constexpr u8 kVideBmInterrupt = 0x04;
constexpr u8 kVideBmDrive0Dma = 0x20;
constexpr u8 kVideBmDrive1Dma = 0x40;
constexpr u32 kVidePrdAddressMask = 0xFFFFFFFCu;

// Bits of an I/O APIC redirection entry.
constexpr u32 kVideRteVectorMask = 0xFF;
constexpr u32 kVideRteLogical = 1u << 11;
constexpr u32 kVideRteMasked = 1u << 16;
constexpr u32 kVideRteDestShift = 24;
// Vectors below this are exceptions, never a device's interrupt.
constexpr u32 kVideFirstDeviceVector = 0x20;

// AHCI interrupt bits a completed command may carry without an error.
constexpr u32 kVideHardwareDoneBits = 0x3;  // DHRS, PSS

// The channel and list locks: kernel form, budget 100, 10 ns waits, taken
// over after 100 x 65 520 tries with the same holder.
constexpr u16 kVideLockBudget = 100;
constexpr u32 kVideLockTries = 65520;

struct VideChannel;
struct VideController;

struct VideDrive {
    AtaDev* dev;
    DriveRecord* drive;
    u8 present;
    u8 atapi;
    // Task file: the current bytes and the previous ones (the high-order
    // bytes of 48-bit commands).
    u8 status, error, features, device, count;
    u8 lbaLow, lbaMid, lbaHigh;
    u8 prevFeatures, prevCount, prevLbaLow, prevLbaMid, prevLbaHigh;
    VideChannel* channel;
    AtaRequest* request;  // the one in progress
    // Submitted and its done function not yet run: only that function may
    // release it, whatever state the device has already given it.
    u8 withDevice;
    // The bus master was stopped while the request ran: it is released when
    // it completes and nothing of it reaches the registers.
    u8 cancelled;
    u8 pendingDma;     // command code + 1, waiting for the bus-master start
    u8 pendingPioOut;  // command code + 1, waiting for the data
    u8 lastCommand;
    u8 requestIsDma;
    // A DMA read served through the buffer (the OS may not read every sector
    // from the disk): copied out to the PRD list on completion.
    u8 bounce;
    u8* buffer;
    u32 bufferBytes;
    u32 dataPos, dataLen;
    u8 dataIn;
    u32 commands, completions, errors, interrupts, dropped;
};

struct VideChannel {
    u8 number;
    u16 os;
    VideController* owner;
    VideDrive drive[kVideDrivesPerChannel];
    u8 selected;
    u8 deviceControl;
    u8 bmCommand, bmStatus;
    u32 prdAddress;  // as the guest wrote it
    u32 cpu;         // the CPU that stored the routing; requests carry it
    // The OS's redirection entry of the channel's IRQ (low and high dword).
    const volatile u32* irqLow;
    const volatile u32* irqHigh;
    // The copy of the guest's table for the request in progress.
    IdePrdEntry* prd;
    u32 prdCount;
    volatile u32 lock;
};

using VideTranslateFn = u64 (*)(void* context, u64 physical);

struct VideController {
    u16 os;
    u32 driveCount;
    u16 busMasterBase;
    VideChannel channel[kVideChannels];
    VideTranslateFn translate;  // kept for the monitor; the PRD table is read through the view
    void* translateContext;
    u32 references;
    VideController* next;
};

// What the controller asks of its neighbours; any member left null takes
// the default (the drive layer's drvFindOsDrive, the transfers' view of
// the OS, the local APIC's IPI, the CPU's OS in the partition table).
struct VideHooks {
    DriveRecord* (*findOsDrive)(u32 os, u32 number);
    const GuestMemory* (*viewOf)(u16 os);
    u32 (*sendIpi)(u32 apicId, u8 vector);
    u32 (*osOfCpu)(u32 apicId);
};
void videSetHooks(const VideHooks* hooks);

// The OS's controller with one more reference, made on first use; null
// when the OS has no `_vide_dma` or memory runs out (error 2).
VideController* videAttach(u32 cpu, u32 os, VideTranslateFn translate, void* context);
void videDetach(u32 cpu, VideController* controller);
u16 videGetBusMasterBase(const VideController* controller);
// words: the addresses of the low dwords of IRQ 14 and 15, then their high
// dwords (0: none).
void videSetIrqRouting(VideController* controller, u32 cpu, const u64 (&words)[4]);

u32 videReadPort(u32 cpu, VideController* controller, u16 port, u32 size);
void videWritePort(u32 cpu, VideController* controller, u16 port, u32 size, u32 value);
u32 videBusMasterRead(VideController* controller, u16 port, u32 size);
void videBusMasterAccess(u32 cpu, VideController* controller, u16 port, u32 size, u32 value);

// Host tests: forgets every controller.
void videResetForTests();
