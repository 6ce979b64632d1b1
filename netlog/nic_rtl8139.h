// The polled driver of the RTL8139 (I/O ports at BAR 0): the chip's four
// transmit slots and its contiguous receive ring.
#pragma once

#include "kernel/types.h"
#include "netlog/nic_driver.h"

// ---- Ports (offsets from the I/O base) --------------------------------------------------

constexpr u16 kRtlMac = 0x00;
constexpr u16 kRtlMulticast = 0x08;
constexpr u16 kRtlTxStatus = 0x10;   // + 4 i
constexpr u16 kRtlTxAddress = 0x20;  // + 4 i
constexpr u16 kRtlRxStart = 0x30;
constexpr u16 kRtlCommand = 0x37;
// Holds the read offset minus kRtlCaprLag, modulo 65536.
constexpr u16 kRtlCapr = 0x38;
constexpr u16 kRtlIntMask = 0x3C;
// Writing a 1 clears that bit.
constexpr u16 kRtlIntStatus = 0x3E;
constexpr u16 kRtlTxConfig = 0x40;
constexpr u16 kRtlRxConfig = 0x44;
constexpr u16 kRtlMediaStatus = 0x58;
constexpr u16 kRtlBasicControl = 0x62;
constexpr u16 kRtlBasicStatus = 0x64;
constexpr u16 kRtlAdvertise = 0x66;
constexpr u16 kRtlPartner = 0x68;

constexpr u8 kRtlCmdRxEmpty = 1u << 0;
constexpr u8 kRtlCmdTxEnable = 1u << 2;
constexpr u8 kRtlCmdRxEnable = 1u << 3;
constexpr u8 kRtlCmdReset = 1u << 4;
// Either this bit or kRtlTxDone makes a slot free for the next send.
constexpr u32 kRtlTxOwnedByHost = 1u << 13;
constexpr u32 kRtlTxDone = 1u << 15;
constexpr u16 kRtlIntTxOk = 1u << 2;
constexpr u16 kRtlIntTxError = 1u << 3;
constexpr u16 kRtlIntAll = 0xFFFF;
constexpr u8 kRtlMediaLinkFail = 1u << 2;
constexpr u16 kRtlBmcrSpeed100 = 1u << 13;
constexpr u16 kRtlBmcrAutoNeg = 1u << 12;
constexpr u16 kRtlBmcrFullDuplex = 1u << 8;
// Clears bits 8, 12 and 13: full duplex, auto-negotiation and speed 100.
constexpr u16 kRtlBmcr10HalfMask = 0xCEFF;
constexpr u16 kRtlBmsrAutoNegDone = 1u << 5;
constexpr u16 kRtlBmsrLink = 1u << 2;
// Contains the ability bits 0x100, 0x80 and 0x40 below, but not kRtlAbility100T4.
constexpr u16 kRtlAdvertiseAll = 0x1E1;
constexpr u16 kRtlAbility100Full = 0x100;
constexpr u16 kRtlAbility100Half = 0x80;
constexpr u16 kRtlAbility100T4 = 0x200;
constexpr u16 kRtlAbility10Full = 0x40;
constexpr u32 kRtlTxConfigValue = 0x3000600;
constexpr u16 kRtlRxOk = 1u << 0;

constexpr u32 kRtlTxSlots = 4;
constexpr u32 kRtlTxSlotBytes = 1536;
// 6144 bytes at the front of the area; the receive ring follows directly.
constexpr u32 kRtlTxArea = kRtlTxSlots * kRtlTxSlotBytes;
// Without the CRC, which brings the frame to 64 bytes.
constexpr u32 kRtlMinFrame = 60;
// Counted in the length of a received entry and taken off before the frame is returned.
constexpr u32 kRtlCrcBytes = 4;
constexpr u32 kRtlEntryHeader = 4;
constexpr u32 kRtlCaprLag = 16;

// Call this before rtl8139Open, which needs the ring it lays out.
bool rtl8139Init(u64 area, u32 size);
bool rtl8139Open(u64 base, u8* mac, u32 speed, u16 deviceId);
// Returns one of the kNicSend codes.
u32 rtl8139Send(const void* frame, u32 length);
// Returns the length of one frame, or 0 when there is none to deliver.
u32 rtl8139RxPoll(void* buffer, u32 capacity);
bool rtl8139LinkUp();
// Needs the I/O base that rtl8139Open stores.
bool rtl8139Reset();
bool rtl8139LinkSetup(u32 speed);
// The receive ring the layout chose, in bytes (0 before init).
u32 rtl8139RingSize();
extern const NicDriverOps kRtl8139Ops;
