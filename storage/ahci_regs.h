// AHCI register layout: the HBA's global registers, the per-port registers
// and their bits, and the memory structures the HBA reads and writes (the
// command list, the received-FIS area, the command table and its PRD
// entries). Everything the HBA or its device writes there is device input.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

// ---- HBA registers (offsets in the ABAR window) -----------------------------------

constexpr u32 kAhciCap = 0x00;
constexpr u32 kAhciGhc = 0x04;
constexpr u32 kAhciIs = 0x08;
constexpr u32 kAhciPi = 0x0C;
constexpr u32 kAhciVs = 0x10;
constexpr u32 kAhciCap2 = 0x24;

constexpr u32 kAhciCapNcsShift = 8;  // number of command slots - 1, bits 8-12
constexpr u32 kAhciCapNcsMask = 0x1F;
constexpr u32 kAhciCapSclo = 1u << 24;  // command list override supported
constexpr u32 kAhciCapSss = 1u << 27;   // staggered spin-up supported

constexpr u32 kAhciGhcHr = 1u << 0;  // HBA reset
constexpr u32 kAhciGhcIe = 1u << 1;  // interrupt enable
constexpr u32 kAhciGhcAe = 1u << 31;

// The versions the driver knows (VS): 0.95, 1.0, 1.1, 1.2, 1.3, 1.3.1.
constexpr u32 kAhciVersions[] = {0x00010000, 0x00000905, 0x00010200, 0x00010100, 0x00010301, 0x00010300};

// ---- Port registers ----------------------------------------------------------------

constexpr u32 kAhciPortBase = 0x100;
constexpr u32 kAhciPortStride = 0x80;
constexpr u32 kAhciMaxPorts = 32;
constexpr u32 ahciPortOffset(u32 port) { return kAhciPortBase + port * kAhciPortStride; }

constexpr u32 kAhciPxClb = 0x00;
constexpr u32 kAhciPxClbu = 0x04;
constexpr u32 kAhciPxFb = 0x08;
constexpr u32 kAhciPxFbu = 0x0C;
constexpr u32 kAhciPxIs = 0x10;
constexpr u32 kAhciPxIe = 0x14;
constexpr u32 kAhciPxCmd = 0x18;
constexpr u32 kAhciPxTfd = 0x20;
constexpr u32 kAhciPxSig = 0x24;
constexpr u32 kAhciPxSsts = 0x28;
constexpr u32 kAhciPxSctl = 0x2C;
constexpr u32 kAhciPxSerr = 0x30;
constexpr u32 kAhciPxSact = 0x34;
constexpr u32 kAhciPxCi = 0x38;

// PxCMD.
constexpr u32 kAhciCmdSt = 1u << 0;
constexpr u32 kAhciCmdSud = 1u << 1;
constexpr u32 kAhciCmdClo = 1u << 3;
constexpr u32 kAhciCmdFre = 1u << 4;
constexpr u32 kAhciCmdFr = 1u << 14;
constexpr u32 kAhciCmdCr = 1u << 15;
constexpr u32 kAhciCmdCcsShift = 8;  // current command slot, bits 8-12
constexpr u32 kAhciCmdCcsMask = 0x1F;
constexpr u32 kAhciCmdRunning = kAhciCmdCr | kAhciCmdFr | kAhciCmdFre | kAhciCmdSt;  // 0xC011

// PxIS (and the matching PxIE enables).
constexpr u32 kAhciIsDhrs = 1u << 0;
constexpr u32 kAhciIsPss = 1u << 1;
constexpr u32 kAhciIsDss = 1u << 2;
constexpr u32 kAhciIsSdbs = 1u << 3;
constexpr u32 kAhciIsUfs = 1u << 4;
constexpr u32 kAhciIsPcs = 1u << 6;
constexpr u32 kAhciIsPrcs = 1u << 22;
constexpr u32 kAhciIsIpms = 1u << 23;
constexpr u32 kAhciIsOfs = 1u << 24;
constexpr u32 kAhciIsInfs = 1u << 26;
constexpr u32 kAhciIsIfs = 1u << 27;
constexpr u32 kAhciIsHbds = 1u << 28;
constexpr u32 kAhciIsHbfs = 1u << 29;
constexpr u32 kAhciIsTfes = 1u << 30;
// The errors that end a polled wait early.
constexpr u32 kAhciIsPollErrors = kAhciIsOfs | kAhciIsIfs | kAhciIsTfes;
// The interrupts the driver enables: the FIS kinds, the link changes and the
// fatal errors.
constexpr u32 kAhciIeDefault = 0x7840004F;

// PxTFD: status in bits 0-7, error in bits 8-15.
constexpr u32 kAhciTfdBsy = 0x80;
constexpr u32 kAhciTfdDrq = 0x08;
constexpr u32 kAhciTfdBusy = kAhciTfdBsy | kAhciTfdDrq;
constexpr u32 kAhciTfdErrorShift = 8;
constexpr u32 kAhciTfdErrorMask = 0xFF;

// PxSSTS and PxSCTL fields.
constexpr u32 kAhciDetMask = 0xF;  // bits 0-3
constexpr u32 kAhciSpdShift = 4;   // bits 4-7
constexpr u32 kAhciSpdMask = 0xF;
constexpr u32 kAhciIpmShift = 8;  // bits 8-11
constexpr u32 kAhciIpmMask = 0xF;
constexpr u32 kAhciDetPresent = 3;  // device present, PHY communication established
constexpr u32 kAhciDetOffline = 4;  // interface off
constexpr u32 kAhciIpmActive = 1;
constexpr u32 kAhciSctlDetInit = 1;  // COMRESET
constexpr u32 kAhciSctlIpmNoPartialSlumber = 3;
constexpr u32 kAhciSctlKeepMask = 0xFFFFF000;  // bits 12-31

// PxSERR.
constexpr u32 kAhciSerrDiagN = 1u << 16;  // PhyRdy change
constexpr u32 kAhciSerrDiagX = 1u << 26;  // exchanged: a COMINIT arrived

constexpr u32 kAhciSigAta = 0x00000101;
constexpr u32 kAhciSigAtapi = 0xEB140101;
constexpr u32 kAhciSigNone = 0xFFFFFFFF;

inline u32 ahciDet(u32 ssts) { return ssts & kAhciDetMask; }
inline u32 ahciSpd(u32 ssts) { return (ssts >> kAhciSpdShift) & kAhciSpdMask; }
inline u32 ahciIpm(u32 ssts) { return (ssts >> kAhciIpmShift) & kAhciIpmMask; }

// ---- Memory structures -------------------------------------------------------------

constexpr u8 kFisTypeH2d = 0x27;
constexpr u8 kFisH2dCommand = 0x80;  // C bit: the FIS carries a command
constexpr u8 kFisDeviceLba = 0x40;

// Host-to-device register FIS.
struct __attribute__((packed)) AhciFisH2d {
    u8 type;
    u8 flags;  // C bit and port multiplier
    u8 command;
    u8 featureLow;
    u8 lba0, lba1, lba2;
    u8 device;
    u8 lba3, lba4, lba5;
    u8 featureHigh;
    u8 countLow;
    u8 countHigh;
    u8 icc;
    u8 control;
    u8 reserved[4];
};
static_assert(sizeof(AhciFisH2d) == 20, "a register FIS is five dwords");
static_assert(offsetof(AhciFisH2d, device) == 7 && offsetof(AhciFisH2d, countLow) == 12 &&
                  offsetof(AhciFisH2d, control) == 15,
              "register FIS byte offsets");
constexpr u32 kAhciFisH2dDwords = sizeof(AhciFisH2d) / 4;

// One command-list entry.
struct __attribute__((packed)) AhciCommandHeader {
    u32 flags;  // PRDTL << 16 | W << 6 | A << 5 | CFL
    u32 prdByteCount;
    u32 tableLow;
    u32 tableHigh;
    u32 reserved[4];
};
static_assert(sizeof(AhciCommandHeader) == 32, "a command header is 32 bytes");
static_assert(offsetof(AhciCommandHeader, prdByteCount) == 4 && offsetof(AhciCommandHeader, tableLow) == 8,
              "command header offsets");
constexpr u32 kAhciHeaderPrdtlShift = 16;
constexpr u32 kAhciHeaderWrite = 1u << 6;
constexpr u32 kAhciHeaderAtapi = 1u << 5;

// One PRD entry: a data area of at most 4 MB, byte count - 1 in bits 0-21.
struct __attribute__((packed)) AhciPrd {
    u32 baseLow;
    u32 baseHigh;
    u32 reserved;
    u32 countAndFlags;
};
static_assert(sizeof(AhciPrd) == 16, "a PRD entry is 16 bytes");
constexpr u32 kAhciPrdCountMask = 0x3FFFFF;
constexpr u32 kAhciPrdInterrupt = 1u << 31;

// The command table's head; the PRD entries follow it.
struct __attribute__((packed)) AhciCommandTableHead {
    u8 commandFis[64];
    u8 atapiCommand[16];
    u8 reserved[48];
};
static_assert(sizeof(AhciCommandTableHead) == 0x80, "PRD entries start at 0x80");
static_assert(offsetof(AhciCommandTableHead, atapiCommand) == 0x40, "ATAPI command at 0x40");
constexpr u32 kAhciMaxPrds = 600;

// The received-FIS area (PxFB).
struct __attribute__((packed)) AhciReceivedFis {
    u8 dmaSetup[28];
    u8 reserved0[4];
    u8 pioSetup[20];
    u8 reserved1[12];
    u8 d2hRegister[20];
    u8 reserved2[4];
    u8 setDeviceBits[8];
    u8 unknown[64];
    u8 reserved3[96];
};
static_assert(sizeof(AhciReceivedFis) == 256, "the received-FIS area is 256 bytes");
static_assert(offsetof(AhciReceivedFis, pioSetup) == 0x20 && offsetof(AhciReceivedFis, d2hRegister) == 0x40 &&
                  offsetof(AhciReceivedFis, setDeviceBits) == 0x58,
              "received-FIS offsets");

// ---- The port memory block ---------------------------------------------------------

constexpr u32 kAhciCommandHeadersPerBlock = 8;  // the command list grows by 256 bytes per 8 slots
constexpr u32 kAhciReceivedFisBytes = sizeof(AhciReceivedFis);
constexpr u32 kAhciCommandTableBytes = sizeof(AhciCommandTableHead) + kAhciMaxPrds * sizeof(AhciPrd);
constexpr u32 kAhciInternalBufferBytes = 0x400;
static_assert(kAhciCommandTableBytes == 0x2600, "one command table of 600 PRD entries");

// The command list's size for an NCS field (slots - 1): 256 to 1024 bytes.
constexpr u32 ahciCommandListBytes(u32 ncs) {
    return ((ncs >> 3) + 1) * kAhciCommandHeadersPerBlock * static_cast<u32>(sizeof(AhciCommandHeader));
}
constexpr u32 ahciPortBlockBytes(u32 ncs) {
    return ahciCommandListBytes(ncs) + kAhciReceivedFisBytes + kAhciCommandTableBytes + kAhciInternalBufferBytes;
}
static_assert(ahciPortBlockBytes(8) == 0x2D00 && ahciPortBlockBytes(31) == 0x2F00, "port block sizes");

// ---- IDENTIFY data -----------------------------------------------------------------

constexpr u8 kAtaIdentifyDevice = 0xEC;
constexpr u8 kAtaIdentifyPacketDevice = 0xA1;
constexpr u32 kAtaIdentifyBytes = 512;
constexpr u32 kAtaIdentifyIntegrityByte = 510;
constexpr u8 kAtaIdentifyIntegritySignature = 0xA5;
constexpr u32 kAtaSectorBytes = 512;
constexpr u32 kAtapiSectorBytes = 2048;
// Word 106: the physical/logical sector size word; valid when bit 14 is set
// and bit 15 clear; bit 12 says the logical sector is longer than 256 words,
// its length in words then in words 117-118.
constexpr u32 kAtaIdWordSectorSize = 106;
constexpr u16 kAtaSectorSizeValidMask = 0xC000;
constexpr u16 kAtaSectorSizeValid = 0x4000;
constexpr u16 kAtaLongLogicalSector = 1u << 12;
constexpr u32 kAtaIdWordLogicalSectorWords = 117;
