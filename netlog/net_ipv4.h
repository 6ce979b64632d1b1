// The Ethernet log's IPv4 stack: one packet buffer for receive and transmit,
// ARP, IPv4 without options or fragments, ICMP echo, UDP connections and a
// TCP part that opens nothing and answers every segment with a reset. It
// runs only inside the sink's poll, so its state needs no lock; replies are
// built in place in the packet buffer.
#pragma once

#include "kernel/types.h"
#include "netlog/net_frames.h"

constexpr u32 kNetArpEntries = 8;
constexpr u32 kNetUdpConns = 10;
constexpr u32 kNetTcpConns = 20;
constexpr u32 kNetTcpListenPorts = 20;

// The flags handed to the UDP application hook.
constexpr u8 kNetAppNewData = 2;
constexpr u8 kNetAppPoll = 8;

// What netProcess does with the packet buffer.
constexpr u32 kNetProcessInput = 1;     // the received IPv4 frame in the buffer
constexpr u32 kNetProcessTcpTimer = 2;  // the TCP timer of one slot
constexpr u32 kNetProcessUdpPoll = 5;   // poll one UDP connection

// The most an application may send in one datagram: the buffer after the
// Ethernet, IPv4 and UDP headers.
constexpr u32 kNetUdpPayloadMax = kNetFrameMax - kNetUdpDataOffset;

struct ArpEntry {
    u32 address;  // 0: a free entry
    u8 mac[kNetMacBytes];
};

struct UdpConn {
    u32 remoteAddress;  // 0.0.0.0 or 255.255.255.255 accept any sender
    u16 localPort;      // network order; 0: a free slot
    u16 remotePort;     // network order; 0: any
    u8 ttl;
};

// Clears the listening ports and the UDP connections (no TCP connection is
// ever opened); the next local port is 1025.
void netInit();
void netArpInit();

void netSetMac(const u8* mac);
const u8* netOwnMac();
// Own address, netmask and default router, each in frame order.
void netSetHost(u32 address, u32 netmask, u32 router);
u32 netOwnAddress();
u32 netNetmask();
u32 netRouter();

// A UDP connection to remote (0 for none) and remotePort (network order) in
// the first free slot, with the next local port; null when all are taken.
UdpConn* netUdpNew(u32 remote, u16 remotePort);
UdpConn* netUdpConn(u32 index);
// The connection the hook runs for.
UdpConn* netCurrentUdp();

// The UDP application hook: called with kNetAppNewData for a datagram that
// arrived on the current connection (netAppData, netAppLength) and with
// kNetAppPoll when the connection is polled; what it passes to netSendBuffer
// goes out on the current connection.
using NetUdpHook = void (*)(u8 flags);
void netSetUdpHook(NetUdpHook hook);

// mode is one of kNetProcess*; slot names the TCP slot or UDP connection of
// the timer and the poll. Afterwards a non-zero netLength means a datagram
// (from the IPv4 header on) is ready for netArpOut.
void netProcess(u32 mode, u32 slot);

// A received ARP frame in the buffer; afterwards a non-zero netLength means
// a reply frame is ready to send.
void netArpIn();
// Puts the Ethernet header in front of the datagram in the buffer, or, when
// its next hop is unknown, replaces it by an ARP request for that hop (then
// true). netLength is the frame's length afterwards.
bool netArpOut();
bool netArpLookup(u32 address);
const ArpEntry* netArpTable();

// The datagram the hook sends: length bytes, copied to the payload area
// unless they are already there. More than kNetUdpPayloadMax sends nothing.
void netSendBuffer(const void* data, u32 length);

// The packet buffer (kNetFrameMax bytes) and the length of what it holds:
// the received frame before netProcess/netArpIn, the datagram or frame after.
u8* netPacketBuffer();
u32 netLength();
void netSetLength(u32 length);

// The payload of the UDP datagram the hook runs for, and its length.
u8* netAppData();
u32 netAppLength();

// The Internet checksum's ones'-complement sum of data over 16-bit
// big-endian words, added to sum and folded; 0 is reported as 0xFFFF.
u16 netChecksum(u32 sum, const u8* data, u32 length);
