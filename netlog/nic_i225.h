// The polled driver of the Intel 2.5 Gbit/s controllers (registers in a
// 64 KB memory window): advanced descriptors, the PHY through MDIC under the
// software/firmware semaphore, MMD registers through PHY registers 13/14.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "netlog/nic_driver.h"

constexpr u32 kI225Ctrl = 0x0000;
constexpr u32 kI225Status = 0x0008;
constexpr u32 kI225Eec = 0x0010;
constexpr u32 kI225CtrlExt = 0x0018;
constexpr u32 kI225Mdic = 0x0020;
constexpr u32 kI225VlanType = 0x0038;
constexpr u32 kI225Rctl = 0x0100;
constexpr u32 kI225LinkCtrl = 0x01A0;
constexpr u32 kI225Tctl = 0x0400;
constexpr u32 kI225Eicr = 0x1500;
constexpr u32 kI225Eimc = 0x150C;
constexpr u32 kI225Eiac = 0x152C;
constexpr u32 kI225Eiam = 0x1528;
constexpr u32 kI225Rxpbs = 0x2404;
constexpr u32 kI225Txpbs = 0x3404;
constexpr u32 kI225Reg2508 = 0x2508;
constexpr u32 kI225Stats = 0x4000;
constexpr u32 kI225StatsEnd = 0x413C;  // exclusive
constexpr u32 kI225Rxcsum = 0x5004;
constexpr u32 kI225Mta = 0x5200;
constexpr u32 kI225MtaEnd = 0x5400;
// Begins where the multicast table ends, so the exclusive end of that table matters to the
// clearing loop in the open.
constexpr u32 kI225Ral0 = 0x5400;
constexpr u32 kI225Rah0 = 0x5404;
constexpr u32 kI225Wuc = 0x5800;
constexpr u32 kI225Mrqc = 0x5818;
constexpr u32 kI225Swsm = 0x5B50;
constexpr u32 kI225SwFwSync = 0x5B5C;
constexpr u32 kI225Vfta = 0xA000;
constexpr u32 kI225VftaEnd = 0xA200;
constexpr u32 kI225Rdbal = 0xC000;
constexpr u32 kI225Rdbah = 0xC004;
constexpr u32 kI225Rdlen = 0xC008;
constexpr u32 kI225Srrctl = 0xC00C;
constexpr u32 kI225Rdh = 0xC010;
constexpr u32 kI225Rdt = 0xC018;
constexpr u32 kI225Rxdctl = 0xC028;
// Exclusive end of the block that the open clears from kI225Rdlen on.
constexpr u32 kI225RxQueueEnd = 0xC080;
constexpr u32 kI225Tdbal = 0xE000;
constexpr u32 kI225Tdbah = 0xE004;
constexpr u32 kI225Tdlen = 0xE008;
constexpr u32 kI225Tdh = 0xE010;
constexpr u32 kI225Tdt = 0xE018;
constexpr u32 kI225Txdctl = 0xE028;
constexpr u32 kI225WindowSize = 0x10000;

constexpr u32 kI225CtrlMasterDisable = 1u << 2;
constexpr u32 kI225CtrlReset = 1u << 26;
constexpr u32 kI225StatusLinkUp = 1u << 1;
// Stays set while the card may still access memory; after kI225CtrlMasterDisable is written, its
// clearing tells that the accesses have ended.
constexpr u32 kI225StatusMasterEnable = 1u << 19;
constexpr u32 kI225EecAutoRead = 1u << 9;
constexpr u32 kI225SwsmSmbi = 1u << 0;
constexpr u32 kI225SwsmSwesmbi = 1u << 1;
constexpr u32 kI225SwFwPhySw = 1u << 1;
// The firmware's claim on the PHY, 16 bits above the software's own. The driver tests both bits
// but sets and clears only its own.
constexpr u32 kI225SwFwPhyFw = 1u << 17;
constexpr u32 kI225MdicRegShift = 16;
constexpr u32 kI225MdicOpRead = 0x8000000;
constexpr u32 kI225MdicOpWrite = 0x4000000;
constexpr u32 kI225MdicReady = 1u << 28;
constexpr u32 kI225MdicError = 1u << 30;

// PHY registers and the MMD window.
constexpr u32 kI225PhyMmdControl = 13;
constexpr u32 kI225PhyMmdData = 14;
// Function code in the top two bits of the MMD control register: 0 there selects the register
// address, 0x4000 the data. It is combined with the device number, as 0x4007 for device 7.
constexpr u16 kI225MmdData = 0x4000;
constexpr u32 kI225MmdDeviceShift = 16;
// The low four bits are zero because the driver masks off the revision before comparing.
constexpr u32 kI225Phy2500Id = 0x67C9DC00;
constexpr u32 kI225Mmd2500Control = 0x70020;  // device 7, register 0x20
// Bit 7 of that register offers 2.5 Gbit/s to the link partner.
constexpr u16 kI225Mmd2500Advertise = 0x80;

struct __attribute__((packed)) I225TxDesc {
    u64 buffer;
    u32 lengthCommand;
    u32 status;
};
static_assert(sizeof(I225TxDesc) == 16 && offsetof(I225TxDesc, status) == 12, "transmit descriptor");
// The card writes this form over the receive descriptor, so the buffer address in the first 8
// bytes is lost and must be written again before reuse.
struct __attribute__((packed)) I225RxWriteBack {
    u64 words;
    u32 statusErrors;
    u16 length;
    u16 vlan;
};
static_assert(sizeof(I225RxWriteBack) == 16 && offsetof(I225RxWriteBack, length) == 12, "receive write-back");

// Goes above the length in the same word: a 60-byte frame gives 0x0B30003C.
constexpr u32 kI225TxCommand = 0x0B300000;
constexpr u32 kI225TxDone = 1u << 0;
constexpr u32 kI225RxDone = 1u << 0;
constexpr u32 kI225RxEndOfPacket = 1u << 1;
constexpr u32 kI225RxErrors = 0x97000000;
constexpr u32 kI225Entries = 8;
// kI225Entries descriptors of 16 bytes; a change of the entry count must also change this value
// and the two offsets below.
constexpr u32 kI225RingBytes = 128;
constexpr u32 kI225TxSlot = 1522;
constexpr u32 kI225RxSlot = 2048;
// The ring and eight transmit slots come first: 128 + 8 * 1522 = 12304.
constexpr u32 kI225RxBuffers = 12304;  // from the receive ring
// Adds eight receive slots: 12304 + 8 * 2048 = 28688. With the transmit ring in front and up to 15
// bytes of alignment, an area of 28831 bytes always suffices.
constexpr u32 kI225AreaAfterRxRing = 28688;

bool intel15f2InitRings(u64 area, u32 size);
bool intel15f2Open(u64 base, u8* mac, u32 speed, u16 deviceId);
u32 intel15f2Send(const void* frame, u32 length);
u32 intel15f2RxPoll(void* buffer, u32 capacity);
bool intel15f2LinkUp();
void intel15f2SwSemAcquire();
// Undoes intel15f2PhySemAcquire, not intel15f2SwSemAcquire alone: it also clears the software's
// PHY ownership bit.
void intel15f2SwSemRelease();
// Returns 0 once the PHY is owned and -1 when it stayed busy; only after 0 is a release due.
s32 intel15f2PhySemAcquire();
// 0 on success, 1 on a failed access, -1 when the PHY could not be owned.
s32 intel15f2MdiRead(u32 address, u16* value);
s32 intel15f2MdiWrite(u32 address, u16 value);
s32 intel15f2DisableMaster();
u64 intel15f2RxRing();
extern const NicDriverOps kIntel15f2Ops;
