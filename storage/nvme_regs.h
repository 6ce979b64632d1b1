// NVMe 1.x controller registers, queue entries and the Identify fields the
// host driver reads, named once.
#pragma once

#include "kernel/types.h"

// ---- Controller registers (BAR 0) ----
constexpr u32 kNvmeCap = 0x00;  // 64 bits
constexpr u32 kNvmeVs = 0x08;
constexpr u32 kNvmeCc = 0x14;
constexpr u32 kNvmeCsts = 0x1C;
constexpr u32 kNvmeAqa = 0x24;
constexpr u32 kNvmeAsq = 0x28;  // 64 bits
constexpr u32 kNvmeAcq = 0x30;  // 64 bits
constexpr u32 kNvmeDoorbellBase = 0x1000;

// CAP.
constexpr u64 kNvmeCapMqesMask = 0xFFFF;
constexpr u32 kNvmeCapToShift = 24;
constexpr u64 kNvmeCapToMask = 0xFF;
constexpr u32 kNvmeCapDstrdShift = 32;
constexpr u64 kNvmeCapDstrdMask = 0xF;
constexpr u32 kNvmeCapCssShift = 37;
constexpr u64 kNvmeCapCssMask = 0xFF;
constexpr u64 kNvmeCapCssNvm = 1;
constexpr u32 kNvmeCapMpsminShift = 48;
constexpr u64 kNvmeCapMpsminMask = 0xF;

// VS.
constexpr u32 kNvmeVsMajorShift = 16;
constexpr u32 kNvmeVsMinorShift = 8;
constexpr u32 kNvmeVsByteMask = 0xFF;
constexpr u32 kNvmeVsMajorSupported = 1;

// CC: IOCQES 4 (16-byte entries), IOSQES 6 (64-byte entries), MPS 0, CSS 0.
constexpr u32 kNvmeCcEnable = 1u << 0;
constexpr u32 kNvmeCcQueueEntrySizes = 0x00460000;
constexpr u32 kNvmeCcShnMask = 0x3u << 14;
constexpr u32 kNvmeCcShnNormal = 0x1u << 14;

// CSTS.
constexpr u32 kNvmeCstsReady = 1u << 0;
constexpr u32 kNvmeCstsShstMask = 0x3u << 2;
constexpr u32 kNvmeCstsShstDone = 0x2u << 2;

// AQA: two entries in each admin queue (zero-based).
constexpr u32 kNvmeAqaTwoEntries = 0x00010001;

// ---- Opcodes ----
constexpr u8 kNvmeAdminDeleteSq = 0x00;
constexpr u8 kNvmeAdminCreateSq = 0x01;
constexpr u8 kNvmeAdminGetLogPage = 0x02;
constexpr u8 kNvmeAdminDeleteCq = 0x04;
constexpr u8 kNvmeAdminCreateCq = 0x05;
constexpr u8 kNvmeAdminIdentify = 0x06;
constexpr u8 kNvmeAdminAbort = 0x08;
constexpr u8 kNvmeAdminSetFeatures = 0x09;
constexpr u8 kNvmeAdminGetFeatures = 0x0A;

constexpr u8 kNvmeCmdFlush = 0x00;
constexpr u8 kNvmeCmdWrite = 0x01;
constexpr u8 kNvmeCmdRead = 0x02;
constexpr u8 kNvmeCmdDsm = 0x09;

// Identify CNS values and feature ids.
constexpr u32 kNvmeCnsNamespace = 0;
constexpr u32 kNvmeCnsController = 1;
constexpr u32 kNvmeFidInterruptCoalescing = 0x08;
constexpr u32 kNvmeFidWriteCache = 0x06;
constexpr u32 kNvmeFidQueueCount = 0x07;
constexpr u32 kNvmeFidHostMemoryBuffer = 0x0D;

// Queue creation (CDW11): physically contiguous, interrupts enabled, the
// submission queue's priority and completion queue.
constexpr u32 kNvmeQueueContiguous = 1u << 0;
constexpr u32 kNvmeCqInterrupts = 1u << 1;
constexpr u32 kNvmeCqVectorShift = 16;
constexpr u32 kNvmeSqPriorityMedium = 0x2u << 1;
constexpr u32 kNvmeSqCqidShift = 16;
constexpr u32 kNvmeQueueSizeShift = 16;  // CDW10: size minus 1

// Read and write CDW12.
constexpr u32 kNvmeRwCountMask = 0xFFFF;
constexpr u32 kNvmeRwFua = 1u << 30;
constexpr u32 kNvmeRwLimitedRetry = 1u << 31;
constexpr u32 kNvmeRwDsmHintsMask = 0xFF;  // CDW13
constexpr u32 kNvmeDsmRangesMask = 0xFF;   // CDW10, zero-based

// Command dword 0 byte 1: fused bits 0-1, PSDT bits 6-7.
constexpr u8 kNvmeFuseMask = 0x3;

// ---- Queue entries ----
struct __attribute__((packed)) NvmeSqEntry {
    u8 opcode;
    u8 flags;  // FUSE, PSDT
    u16 cid;
    u32 nsid;
    u32 cdw2;
    u32 cdw3;
    u64 mptr;
    u64 prp1;
    u64 prp2;
    u32 cdw10;
    u32 cdw11;
    u32 cdw12;
    u32 cdw13;
    u32 cdw14;
    u32 cdw15;
};
static_assert(sizeof(NvmeSqEntry) == 64, "a submission entry is 64 bytes");
static_assert(offsetof(NvmeSqEntry, prp1) == 24 && offsetof(NvmeSqEntry, cdw10) == 40, "submission entry layout");

struct __attribute__((packed)) NvmeCqEntry {
    u32 dw0;
    u32 dw1;
    u16 sqHead;
    u16 sqId;
    u16 cid;
    u16 status;  // bit 0 phase, bits 1-8 SC, bits 9-11 SCT
};
static_assert(sizeof(NvmeCqEntry) == 16, "a completion entry is 16 bytes");
static_assert(offsetof(NvmeCqEntry, sqHead) == 8 && offsetof(NvmeCqEntry, status) == 14, "completion entry layout");

constexpr u16 kNvmeCqPhase = 1u << 0;
constexpr u32 kNvmeCqScShift = 1;
constexpr u16 kNvmeCqScMask = 0xFF;
constexpr u32 kNvmeCqSctShift = 9;
constexpr u16 kNvmeCqSctMask = 0x7;

constexpr u32 kNvmeSqEntryBytes = sizeof(NvmeSqEntry);
constexpr u32 kNvmeCqEntryBytes = sizeof(NvmeCqEntry);

// One Host Memory Buffer descriptor.
struct __attribute__((packed)) NvmeHmbDescriptor {
    u64 address;
    u32 pages;
    u32 reserved;
};
static_assert(sizeof(NvmeHmbDescriptor) == 16, "an HMB descriptor is 16 bytes");

// A DSM range.
struct __attribute__((packed)) NvmeDsmRange {
    u32 attributes;
    u32 blocks;
    u64 lba;
};
static_assert(sizeof(NvmeDsmRange) == 16, "a DSM range is 16 bytes");
constexpr u32 kNvmeDsmMaxRanges = 256;

// ---- Identify data ----
constexpr u32 kNvmeIdentifyBytes = 4096;
// Controller.
constexpr u32 kNvmeIdCtrlSerial = 4;
constexpr u32 kNvmeIdCtrlSerialBytes = 20;
constexpr u32 kNvmeIdCtrlModel = 24;
constexpr u32 kNvmeIdCtrlModelBytes = 40;
constexpr u32 kNvmeIdCtrlFirmware = 64;
constexpr u32 kNvmeIdCtrlFirmwareBytes = 8;
constexpr u32 kNvmeIdCtrlMdts = 77;
constexpr u32 kNvmeIdCtrlRtd3e = 88;
constexpr u32 kNvmeIdCtrlHmpre = 272;
constexpr u32 kNvmeIdCtrlHmmin = 276;
constexpr u32 kNvmeIdCtrlNn = 516;
constexpr u32 kNvmeIdCtrlVwc = 525;
// Namespace.
constexpr u32 kNvmeIdNsNsze = 0;
constexpr u32 kNvmeIdNsNcap = 8;
constexpr u32 kNvmeIdNsFlbas = 26;
constexpr u32 kNvmeIdNsLbaf = 128;  // 16 formats of 4 bytes: MS (16 bits), LBADS (8), RP
constexpr u8 kNvmeFlbasFormatMask = 0xF;
constexpr u32 kNvmeLbafBytes = 4;
constexpr u32 kNvmeLbafLbadsByte = 2;
