// The polled driver of the Intel gigabit family (registers in a 64 KB
// memory window): legacy receive descriptors, extended transmit descriptors,
// the PHY through the MDI control register, and the platform-LAN parts'
// software PHY semaphore and low-power exit.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "netlog/nic_driver.h"

// ---- Registers (offsets in the window) ------------------------------------------------

constexpr u32 kE1000Ctrl = 0x0000;
constexpr u32 kE1000Status = 0x0008;
constexpr u32 kE1000Eerd = 0x0014;
constexpr u32 kE1000CtrlExt = 0x0018;
constexpr u32 kE1000Mdic = 0x0020;
constexpr u32 kE1000FextNvm3 = 0x003C;
// Reading this register returns the pending causes and clears them, so a handler reads it once and
// decides on the value it got, as onIntelInterrupt in the interrupt test does.
constexpr u32 kE1000Icr = 0x00C0;
constexpr u32 kE1000Itr = 0x00C4;
// Writing ones here enables causes and zeros leave the others as they are.
constexpr u32 kE1000Ims = 0x00D0;
constexpr u32 kE1000Rctl = 0x0100;
constexpr u32 kE1000Tctl = 0x0400;
constexpr u32 kE1000Tipg = 0x0410;
constexpr u32 kE1000ExtCnfCtrl = 0x0F00;
constexpr u32 kE1000Ert = 0x2008;
constexpr u32 kE1000Rdbal = 0x2800;
constexpr u32 kE1000Rdbah = 0x2804;
constexpr u32 kE1000Rdlen = 0x2808;
constexpr u32 kE1000Rdh = 0x2810;
// Head equal to tail means the card owns no receive descriptor, so at most 7 of the 8 entries can
// be handed over at a time.
constexpr u32 kE1000Rdt = 0x2818;
constexpr u32 kE1000Rdtr = 0x2820;
constexpr u32 kE1000Rxdctl = 0x2828;
constexpr u32 kE1000Radv = 0x282C;
constexpr u32 kE1000Tdbal = 0x3800;
constexpr u32 kE1000Tdbah = 0x3804;
constexpr u32 kE1000Tdlen = 0x3808;
constexpr u32 kE1000Tdh = 0x3810;
constexpr u32 kE1000Tdt = 0x3818;
constexpr u32 kE1000Txdctl0 = 0x3828;
constexpr u32 kE1000Txdctl1 = 0x3928;
constexpr u32 kE1000Mta = 0x5200;
// The table spans 0x200 bytes, that is 128 registers of 4 bytes, and the end is also the offset of
// kE1000Ral0, so a clearing loop that runs one step too far hits the station address.
constexpr u32 kE1000MtaEnd = 0x5400;  // exclusive
constexpr u32 kE1000Ral0 = 0x5400;
constexpr u32 kE1000Rah0 = 0x5404;
constexpr u32 kE1000RxBufferCfg = 0xC00C;
constexpr u32 kE1000WindowSize = 0x10000;

constexpr u32 kE1000CtrlSetLinkUp = 1u << 6;
constexpr u32 kE1000CtrlPhyPcOverride = 1u << 16;
constexpr u32 kE1000CtrlPhyPcValue = 1u << 17;
constexpr u32 kE1000CtrlReset = 1u << 26;
constexpr u32 kE1000StatusLinkUp = 1u << 1;
constexpr u32 kE1000StatusFunctionShift = 2;
// The mask applies after the shift: a status of 0x6 has the link bit set and gives function (0x6
// >> 2) & 3 = 1.
constexpr u32 kE1000StatusFunctionMask = 3;
constexpr u32 kE1000EerdStart = 1u << 0;  // reads 0 again when the word is there
// A request holds the word address above the start bit; word 3 is asked for with 3 << 2 | 1 = 0xD.
constexpr u32 kE1000EerdAddressShift = 2;
constexpr u32 kE1000CtrlExtPhyPowerCycleDone = 1u << 2;
constexpr u32 kE1000CtrlExtForceSmbus = 1u << 11;
constexpr u32 kE1000CtrlExtLowMask = 0xFFFF;
constexpr u32 kE1000MdicPhyShift = 21;
// The register number takes bits 16-20, right below the PHY address, so it must stay under 32.
// Reading register 2 of PHY 1 is 1 << 21 | 2 << 16 | kE1000MdicOpRead = 0x08220000.
constexpr u32 kE1000MdicRegShift = 16;
constexpr u32 kE1000MdicOpWrite = 0x04000000;
constexpr u32 kE1000MdicOpRead = 0x08000000;
constexpr u32 kE1000MdicReady = 1u << 28;
// Meaningful only once the ready bit is set; until then the access is still running.
constexpr u32 kE1000MdicError = 1u << 30;
constexpr u32 kE1000MdicDataMask = 0xFFFF;
constexpr u32 kE1000FextNvm3CounterMask = 0x0C000000;
// The value lies inside the two-bit field of kE1000FextNvm3CounterMask, so the field has to be
// cleared first; OR-ing alone could leave bit 26 set as well.
constexpr u32 kE1000FextNvm3Counter50Ms = 0x08000000;
// Bits 18 and 19 of the interrupt mask; the interrupt test enables exactly the complement,
// 0xFFF3FFFF.
constexpr u32 kE1000ImsKeep = 0xC0000;
constexpr u32 kE1000ExtCnfSwFlag = 1u << 5;
constexpr u32 kE1000ExtCnfGatePhyConfig = 1u << 7;

// Values the set-up writes.
constexpr u32 kE1000RctlEnable = 0x8112;  // enable, multicast, broadcast, threshold
constexpr u32 kE1000RxdctlAdvanced = 0x2010A0C;
constexpr u32 kE1000RxdctlOther = 0x1010114;
constexpr u32 kE1000TxdctlI219 = 0x3410110;
constexpr u32 kE1000TxdctlAdvanced = 0x2000000;
constexpr u32 kE1000TxdctlOther = 0x1080404;
constexpr u32 kE1000TipgValue = 0x301004;
constexpr u32 kE1000TctlAdvanced = 0x100000A;
constexpr u32 kE1000TctlOther = 0x3003F0FA;
constexpr u32 kE1000ItrValue = 3906;
constexpr u32 kE1000ErtValue = 8;
constexpr u32 kE1000RxBufferCfgValue = 0x400;

// ---- PHY registers -------------------------------------------------------------------

constexpr u32 kPhyControl = 0;
constexpr u32 kPhyStatus = 1;
constexpr u32 kPhyId1 = 2;
constexpr u32 kPhyId2 = 3;
constexpr u32 kPhyAdvertise = 4;
constexpr u32 kPhyGigControl = 9;
constexpr u32 kPhyPchTweak = 25;
constexpr u32 kPhyPchPowerControl = 23;
constexpr u32 kPhyPage = 31;
constexpr u32 kPhyRegisterCount = 32;
constexpr u16 kPhyControlReset = 1u << 15;
constexpr u16 kPhyControlAutoNeg = 1u << 12;
constexpr u16 kPhyControlRestartAutoNeg = 1u << 9;
// By the Ethernet PHY standard this bit latches low: after a link loss the first read still
// reports the loss and the second gives the present state.
constexpr u16 kPhyStatusLink = 1u << 2;
constexpr u16 kPhyAdvertiseMask = 0x1E0;  // bits 5-8
// Covers half and full duplex at 1000 Mbit/s. Clearing both before setting kPhyGigFull leaves full
// duplex as the only gigabit mode on offer.
constexpr u16 kPhyGigMask = 0x300;        // bits 8-9
constexpr u16 kPhyGigFull = 1u << 9;
constexpr u16 kPhyPchTweakValue = 0x400;
constexpr u16 kPhyPchLowPowerPage = 0x6020;
constexpr u16 kPhyPchPowerDown = 1u << 0;

// Advertisement flags of e1000PhySetup.
constexpr u32 kE1000Adv10Half = 1u << 0;
constexpr u32 kE1000Adv10Full = 1u << 1;
constexpr u32 kE1000Adv100Half = 1u << 2;
constexpr u32 kE1000Adv100Full = 1u << 3;
// Bit 4 is skipped, so the flags are not contiguous and there is none for 1000 Mbit/s half duplex.
constexpr u32 kE1000Adv1000Full = 1u << 5;
// The sum of the five flags above: 1 + 2 + 4 + 8 + 32 = 47. The low four, moved up by 5 bits, fill
// kPhyAdvertiseMask exactly: 15 << 5 = 0x1E0.
constexpr u32 kE1000AdvDefault = 47;

// ---- Descriptors and the DMA layout ----------------------------------------------------

struct __attribute__((packed)) E1000RxDesc {
    // The card reads this layout straight from memory, so order and sizes are fixed by hardware
    // and the struct is packed to 16 bytes.
    u64 buffer;
    u16 length;
    u16 checksum;
    u8 status;
    u8 errors;
    u16 special;
};
static_assert(sizeof(E1000RxDesc) == 16 && offsetof(E1000RxDesc, status) == 12, "receive descriptor");

struct __attribute__((packed)) E1000TxDesc {
    u64 buffer;
    // For a 60-byte frame of the advanced type the word is 0x2B << 24 | 3 << 20 | 60 = 0x2B30003C;
    // with the data type it is 0x2B10003C.
    u32 lengthCommand;  // length 0-15, type 20-23, command 24-31
    // The payload length shares the word with the status bits: 60 bytes are 60 << 14 = 0xF0000,
    // and the done bit is tested in the low bits.
    u32 statusPayload;  // status 0-3, payload length 14-31
};
static_assert(sizeof(E1000TxDesc) == 16 && offsetof(E1000TxDesc, statusPayload) == 12, "transmit descriptor");

constexpr u8 kE1000RxDone = 1u << 0;
constexpr u8 kE1000RxEndOfPacket = 1u << 1;
// Bits 3 and 4 are left out, so a descriptor with just those set does not count as an error.
constexpr u8 kE1000RxErrorMask = 0xE7;
constexpr u32 kE1000TxCommand = 0x2B;  // end of packet, insert FCS, report status, extended
constexpr u32 kE1000TxCommandShift = 24;
constexpr u32 kE1000TxTypeShift = 20;
constexpr u32 kE1000TxTypeAdvanced = 3;
constexpr u32 kE1000TxTypeData = 1;
constexpr u32 kE1000TxPayloadShift = 14;
constexpr u32 kE1000TxStatusMask = 0x7;
constexpr u32 kE1000TxDone = 1u << 0;

// Eight 16-byte descriptors make 128 bytes, the smallest ring this family takes, as its ring
// length registers count in steps of 128.
constexpr u32 kE1000RingEntries = 8;
constexpr u32 kE1000RingBytes = kE1000RingEntries * 16;
// The largest tagged Ethernet frame: 1518 bytes with header and checksum plus 4 for the VLAN tag.
constexpr u32 kE1000Slot = 1522;
// Transmit buffers fill slots 1-8 and receive buffers 9-16; slot 0 gets none. The area reserves
// one slot more than the count, 256 + 18 * 1522 = 27652 bytes.
constexpr u32 kE1000SlotCount = 17;
// Rings, then the slots behind the receive ring: transmit buffer i in slot
// i + 1, receive buffer k in slot k + 9.
constexpr u32 kE1000AreaNeeded = 2 * kE1000RingBytes + (kE1000SlotCount + 1) * kE1000Slot;

// ---- Device groups --------------------------------------------------------------------

bool e1000IsI219(u16 deviceId);
bool e1000IsPchLan(u16 deviceId);
bool e1000IsAdvanced(u16 deviceId);

// ---- The driver --------------------------------------------------------------------------

bool e1000InitRings(u64 area, u32 size);
// The interrupt test calls this only after e1000InitRings has succeeded, passes room for
// kNetMacBytes at mac, and treats false as a card that did not open.
bool e1000Open(u64 base, u8* mac, u32 speed, u16 deviceId);
u32 e1000Send(const void* frame, u32 length);
u32 e1000RxPoll(void* buffer, u32 capacity);
bool e1000LinkUp();
extern const NicDriverOps kE1000Ops;

// PHY helpers: 0 or a negative result.
s32 e1000MdiRead(u32 phy, u32 reg, u16* value);
s32 e1000MdiWrite(u32 phy, u32 reg, u16 value);
bool e1000PhySemAcquire();
void e1000PhySemRelease();
u32 e1000PhyReadId(u32* revision);
bool e1000PhyFind();
bool e1000PhySetup(u32 flags, bool reset);
