// The ATA device layer: one AtaDev per ATA or ATAPI device behind a driven
// AHCI port. Its dispatcher carries out the device's queued requests one at
// a time: the requesting OS's partition rules first, then the commands that
// must not reach a shared disk answered from the OS's own view of the
// device, the rest passed to the port through its operations table. Also
// each OS's copy of the IDENTIFY data and the hypervisor's own commands.
#pragma once

#include "kernel/types.h"
#include "storage/ahci_cmd.h"
#include "storage/ahci_host.h"
#include "storage/ahci_regs.h"
#include "storage/ata_request.h"
#include "storage/guest_transfer.h"

struct PciDevice;
struct DriveRecord;

constexpr u32 kAtaModelChars = 40;  // words 27-46; at most 39 characters and the end

// ATA status and error bits the dispatcher sets.
constexpr u8 kAtaStatusErr = 0x01;
constexpr u8 kAtaStatusDsc = 0x10;
constexpr u8 kAtaStatusDrdy = 0x40;
constexpr u8 kAtaStatusBsy = 0x80;
constexpr u8 kAtaStatusReady = kAtaStatusDrdy | kAtaStatusDsc;    // 0x50
constexpr u8 kAtaStatusAborted = kAtaStatusDrdy | kAtaStatusErr;  // 0x41
constexpr u8 kAtaErrorAbort = 0x04;
constexpr u8 kAtaDeviceLba = 0x40;

// The 28-bit commands address LBAs below this and move at most 256 sectors.
constexpr u64 kAta28BitLbaLimit = 1ull << 28;

struct AtaDev : AtaDevQueue {
    AhciPort* port;  // reached only through its operations
    u8 atapi;
    u32 sectorSize;
    u8 identified;
    u8 identify[kAtaIdentifyBytes];
    char model[kAtaModelChars];
    PciDevice* controller;
    u32 multipleCount;   // 0: SET MULTIPLE not done or refused
    DriveRecord* drive;  // set when the drive layer binds it
    // The command handed to the port for the active request, the request,
    // the guest PRD list narrowed to the sectors the OS may read from the
    // disk, and the PRD table built for the port's command table.
    AhciCommand portCommand;
    AtaRequest* portRequest;
    AhciPrd trimmedPrd[kAtaMaxPrdEntries];
    AhciPrd portPrds[kAtaMaxPrdEntries];
    AtaDev* next;
};

// ---- Records ---------------------------------------------------------------------------------

// The AHCI driver's bind hook: the device of a started port, identified,
// linked at the head of the list; null with error 145 (IDENTIFY failed) or 2.
AtaDev* atadevCreate(PciDevice* controller, AhciPort* port, bool atapi, u32 sectorSize);
// Unlinks and frees it; false when it is not in the list.
bool atadevFree(AtaDev* device);
// The AHCI driver's free hook.
void atadevRelease(AtaDev* device);
bool atadevIdentify(AtaDev* device);
AtaDev* atadevFindByPort(const PciDevice* controller, u32 port);
AtaDev* atadevFindByIndex(const PciDevice* controller, u32 n);
AtaDev* atadevGetList();

// The drive layer's hooks: binding to the drive, the packet-device flag and
// the CPU that carries out the device's requests.
void atadevBindDrive(AtaDev* device, DriveRecord* drive);
bool atadevIsPacketDevice(const AtaDev* device);
u32 atadevServingCpu(const AtaDev* device);

// The device's own IDENTIFY data for the hypervisor, the OS's copy otherwise
// (null without a view).
const u8* atadevGetIdentify(AtaDev* device, u32 os);
u64 atadevGetMaxLba(AtaDev* device, u32 os);

// ---- The dispatcher --------------------------------------------------------------------------

u32 atadevDispatch(AtaDevQueue* queue);

// ---- The hypervisor's own commands -----------------------------------------------------------

u32 ataSetWriteCache(AtaDev* device, bool enable);
bool ataStandby(AtaDev* device);
u32 ataFlush(AtaDev* device, u32 os);
u32 ataReadWriteSectors(AtaDev* device, u64 lba, u32 count, void* buffer, bool write, u32 os);

// ---- IDENTIFY data ---------------------------------------------------------------------------

// Copies an IDENTIFY string (bytes swapped in every word), non-printable
// bytes as '.', trailing blanks removed, ended at destination[length - 1].
void ataIdString(const u8* source, u32 sourceWords, char* destination, u32 length);
// The first-use adjustment of an OS's IDENTIFY copy (the drive layer's
// adjuster hook).
void ataIdentifyForGuest(u8* identify, u32 os);
// Byte 511 so that the 512 bytes sum to 0 modulo 256.
void ataIdentifyChecksum(u8* identify);

// Host tests: forgets the list.
void atadevResetForTests();
