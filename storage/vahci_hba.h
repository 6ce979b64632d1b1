// The virtual AHCI HBA of one guest on one shared host controller: global
// and port registers held in memory, the guest's command slots decoded from
// its command FIS into ATA requests for the device layer, and completions
// reported back as received FISes, PxIS bits, PRD byte counts, cleared
// PxCI bits and interrupt requests. Every guest region (command list,
// command table, received-FIS area) is checked through the OS's
// guest-memory view and copied once before it is used; a refused region
// sets PxIS.HBFS and stops that port alone.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "storage/ahci_regs.h"
#include "storage/ata_request.h"
#include "storage/guest_transfer.h"

struct PciDevice;
struct AtaDev;
struct DriveRecord;
struct VahciHba;

constexpr u32 kVahciNoSlot = 0xEEEEEEEEu;
constexpr u32 kVahciSlots = 32;
constexpr u32 kVahciPorts = kAhciMaxPorts;
constexpr u32 kVahciWindowBytes = ahciPortOffset(kVahciPorts);  // 0x1100
constexpr u32 kVahciReasonHba = 33;                             // interrupt callback: the HBA itself
constexpr u32 kVahciAllOnes = 0xFFFFFFFFu;

// The regions the HBA reads and writes in guest memory.
constexpr u32 kVahciCommandListBytes = kVahciSlots * sizeof(AhciCommandHeader);  // 1 KB
constexpr u32 kVahciFisAreaBytes = sizeof(AhciReceivedFis);                      // 256
constexpr u32 kVahciMaxPrds = kAtaMaxPrdEntries;

// Global register values at creation.
constexpr u32 kVahciCapNpMask = 0x1F;
constexpr u32 kVahciCapNcs32 = 31u << kAhciCapNcsShift;
constexpr u32 kVahciCapSam = 1u << 18;
constexpr u32 kVahciCapIssGen1 = 1u << 20;
constexpr u32 kVahciVersion = 0x00010000;

// Guest-writable masks of the port registers.
constexpr u32 kVahciPxIeWritable = 0xFDC000FF;
constexpr u32 kVahciPxCmdWritable = 0xFF82001F;
constexpr u32 kVahciPxCmdKept = 0x007DFFE0;
constexpr u32 kVahciPxCmdPod = 1u << 2;
constexpr u32 kVahciGhcWritable = kAhciGhcHr | kAhciGhcIe;
constexpr u32 kVahciSstsBound = 0x00000113;  // DET 3, SPD 1, IPM 1
constexpr u32 kVahciPxSntf = 0x3C;
constexpr u32 kVahciPxFbs = 0x40;
constexpr u32 kVahciPxDevslp = 0x44;

// Software-reset states.
constexpr u8 kVahciSrstIdle = 2;
constexpr u8 kVahciSrstAsserted = 1;

// Port lock: the holder's budget and the waits per budget unit (10 ns each).
constexpr u16 kVahciLockBudget = 100;
constexpr u32 kVahciLockWaits = 65520;

// Device-to-host register FIS and PIO setup FIS as the HBA posts them.
struct __attribute__((packed)) VahciFisD2h {
    u8 type;   // 0x34
    u8 flags;  // I bit
    u8 status;
    u8 error;
    u8 lba0, lba1, lba2;
    u8 device;
    u8 lba3, lba4, lba5;
    u8 reserved0;
    u8 countLow;
    u8 countHigh;
    u8 reserved1[6];
};
static_assert(sizeof(VahciFisD2h) == 20, "a D2H register FIS is five dwords");
struct __attribute__((packed)) VahciFisPioSetup {
    u8 type;   // 0x5F
    u8 flags;  // I and D bits
    u8 status;
    u8 error;
    u8 lba0, lba1, lba2;
    u8 device;
    u8 lba3, lba4, lba5;
    u8 reserved0;
    u8 countLow;
    u8 countHigh;
    u8 reserved1;
    u8 endStatus;
    u16 transferCount;
    u8 reserved2[2];
};
static_assert(sizeof(VahciFisPioSetup) == 20 && offsetof(VahciFisPioSetup, transferCount) == 16,
              "a PIO setup FIS is five dwords, the transfer count at byte 16");
constexpr u8 kVahciFisD2h = 0x34;
constexpr u8 kVahciFisPioSetup = 0x5F;
constexpr u8 kVahciFisInterrupt = 0x40;
constexpr u8 kVahciFisToHost = 0x20;
constexpr u8 kVahciFisPmPortBits = 0x7F;  // port multiplier and reserved bits of byte 1
constexpr u8 kVahciControlSrst = 1u << 2;

// The command table as the HBA copied it from the guest: the head and the
// PRD entries the header announced.
struct VahciCommandTable {
    AhciCommandTableHead head;
    AhciPrd prd[kVahciMaxPrds];
};

// What every request of a port carries as its owner.
struct VahciRequestOwner {
    VahciHba* hba;
    u32 port;
};

struct VahciPortStats {
    u32 commands;
    u32 dataCommands;
    u32 otherCommands;
    u32 refused;  // guest regions refused
    u32 submitted;
    u32 completions;
    u32 withoutFis;
    u8 lastCommand;
    u8 lastFeature;
};

struct VahciPort {
    u8 atapi;
    u32 number;
    // Registers; PxIS is set by the completion path and cleared by the
    // guest: both only by atomic updates.
    u32 clb, clbu, fb, fbu;
    volatile u32 is;
    u32 ie, cmd;
    u8 tfdStatus, tfdError;
    u32 sig, ssts, sctl;
    volatile u32 serr;
    u32 sact;
    volatile u32 ci;
    u32 sntf, fbs, devslp;
    u64 commandList;  // 0: none
    u64 fisArea;      // 0: none
    // A guest region was refused: the port runs nothing until it is reset
    // or restarted by the guest.
    u8 halted;
    AhciCommandHeader header;  // the copy of the header being processed
    u32 headerSlot;
    u32 slotInProgress;
    u32 previousSlot;
    u8 srstState;
    AtaDev* device;
    DriveRecord* drive;
    VahciHba* hba;
    VahciPortStats stats;
    u32 lastPxis, lastPxserr;
    AtaRequest* slotRequest[kVahciSlots];
    u8 slotBusy[kVahciSlots];
    VahciRequestOwner owner;
    VahciCommandTable* table;  // heap, for a bound port only
    volatile u32 lock;
};

using VahciIrqCallback = void (*)(void* user, u32 reason, u32 unused1, u32 unused2);

struct VahciHba {
    const PciDevice* controller;
    u16 osNumber;
    const GuestMemory* memory;  // the OS's view; null refuses every region
    u32 boundPorts;
    u32 highestBoundPort;
    u32 cap, ghc;
    volatile u32 is;
    u32 pi, vs, cap2;
    volatile u32 lastIs;
    VahciIrqCallback callback;
    void* callbackUser;
    VahciPort ports[kVahciPorts];
};

// Which ATA device and drive an OS has on a port of the controller: false
// when none. The default asks the drive list (drvFindAccessibleDrive).
struct VahciBinding {
    AtaDev* device;
    DriveRecord* drive;
    u8 atapi;
};
using VahciBindFn = bool (*)(const PciDevice* controller, u32 os, u32 port, VahciBinding* out);
void vahciSetBinder(VahciBindFn bind);

// The HBA with every port reset; null with error 2 when memory ran out.
VahciHba* vahciCreate(const PciDevice* controller, u16 os, u32 pi, u32 controllerCap, const GuestMemory* memory);
void vahciDestroy(VahciHba* hba);
// Accesses are 32 bits wide at 4-byte aligned offsets of the window.
u32 vahciReadRegister(VahciHba* hba, u32 offset);
void vahciWriteRegister(VahciHba* hba, u32 offset, u32 value);
void vahciSetInterruptCallback(VahciHba* hba, VahciIrqCallback callback, void* user);

void vahciHbaReset(VahciHba* hba);
void vahciPortReset(VahciPort* port);
void vahciProcessPort(VahciPort* port, u32 newBits);
void vahciUpdateInterrupt(VahciHba* hba);
// Sets status bits of a port (the completion path's only way to PxIS).
void vahciRaisePortStatus(VahciPort* port, u32 bits);

// The request layer's callbacks of a virtual AHCI request.
void vahciOnDataPhase(AtaRequest* request, u32 slot, u32 event, AtaCmd* cmd);
void vahciOnRequestStep(void* port, u32 pxis, u32 pxserr, u32 zero);
void vahciOnRequestDone(AtaRequest* request);

// Slots with a request outstanding or busy.
u32 vahciBusySlots(const VahciPort* port);
