// The wire formats of the Ethernet log: Ethernet II, ARP for IPv4, IPv4,
// ICMP echo, UDP and TCP headers. Multi-byte fields are in network order;
// an IPv4 address is kept as it lies in the frame (first octet in the lowest
// byte), the form the boot options and the registry give.
#pragma once

#include "kernel/types.h"

constexpr u32 kNetMacBytes = 6;

// A maximal frame without its check sequence, plus a VLAN tag's room: every
// buffer a frame lands in holds this much.
constexpr u32 kNetFrameMax = 1518;
// The shortest frame on the wire (without its check sequence); shorter ones
// are padded with zeros before they are sent.
constexpr u32 kNetFrameMin = 60;

constexpr u16 kEtherTypeIpv4 = 0x0800;
constexpr u16 kEtherTypeArp = 0x0806;

constexpr u32 kIpv4Broadcast = 0xFFFFFFFFu;

inline u16 netHtons(u16 value) { return static_cast<u16>((value >> 8) | (value << 8)); }
inline u32 netHtonl(u32 value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

struct __attribute__((packed)) EthHeader {
    u8 destination[kNetMacBytes];
    u8 source[kNetMacBytes];
    u16 type;
};
static_assert(sizeof(EthHeader) == 14, "an Ethernet II header is 14 bytes");

constexpr u16 kArpHardwareEthernet = 1;
constexpr u16 kArpOpRequest = 1;
constexpr u16 kArpOpReply = 2;
constexpr u8 kArpIpv4Bytes = 4;

struct __attribute__((packed)) ArpPacket {
    u16 hardwareType;
    u16 protocolType;
    u8 hardwareLength;
    u8 protocolLength;
    u16 operation;
    u8 senderMac[kNetMacBytes];
    u32 senderIp;
    u8 targetMac[kNetMacBytes];
    u32 targetIp;
};
static_assert(sizeof(ArpPacket) == 28, "an ARP packet for IPv4 over Ethernet is 28 bytes");
static_assert(offsetof(ArpPacket, senderIp) == 14 && offsetof(ArpPacket, targetIp) == 24, "ARP field offsets");

constexpr u8 kIpv4VersionIhl = 0x45;  // version 4, five-word header: no options
constexpr u16 kIpv4MoreFragments = 0x2000;
constexpr u16 kIpv4FragmentOffsetMask = 0x1FFF;
constexpr u8 kIpv4DefaultTtl = 64;
constexpr u8 kIpProtoIcmp = 1;
constexpr u8 kIpProtoTcp = 6;
constexpr u8 kIpProtoUdp = 17;

struct __attribute__((packed)) Ipv4Header {
    u8 versionIhl;
    u8 typeOfService;
    u16 totalLength;
    u16 identification;
    u16 fragment;  // flags and fragment offset
    u8 ttl;
    u8 protocol;
    u16 checksum;
    u32 source;
    u32 destination;
};
static_assert(sizeof(Ipv4Header) == 20, "an IPv4 header without options is 20 bytes");
static_assert(offsetof(Ipv4Header, ttl) == 8 && offsetof(Ipv4Header, source) == 12, "IPv4 field offsets");

constexpr u8 kIcmpEchoReply = 0;
constexpr u8 kIcmpEchoRequest = 8;

struct __attribute__((packed)) IcmpEcho {
    u8 type;
    u8 code;
    u16 checksum;
    u16 identifier;
    u16 sequence;
};
static_assert(sizeof(IcmpEcho) == 8, "an ICMP echo header is 8 bytes");

struct __attribute__((packed)) UdpHeader {
    u16 sourcePort;
    u16 destinationPort;
    u16 length;
    u16 checksum;
};
static_assert(sizeof(UdpHeader) == 8, "a UDP header is 8 bytes");

constexpr u8 kTcpFlagRst = 0x04;
constexpr u8 kTcpFlagAck = 0x10;
constexpr u8 kTcpDataOffsetNoOptions = 0x50;  // five words, in the high nibble

struct __attribute__((packed)) TcpHeader {
    u16 sourcePort;
    u16 destinationPort;
    u32 sequence;
    u32 acknowledgement;
    u8 dataOffset;
    u8 flags;
    u16 window;
    u16 checksum;
    u16 urgent;
};
static_assert(sizeof(TcpHeader) == 20, "a TCP header without options is 20 bytes");
static_assert(offsetof(TcpHeader, dataOffset) == 12 && offsetof(TcpHeader, checksum) == 16, "TCP field offsets");

// Where the layers begin in a frame of the stack.
constexpr u32 kNetIpOffset = sizeof(EthHeader);
constexpr u32 kNetL4Offset = kNetIpOffset + sizeof(Ipv4Header);
constexpr u32 kNetUdpDataOffset = kNetL4Offset + sizeof(UdpHeader);       // byte 42
constexpr u32 kNetArpFrameBytes = sizeof(EthHeader) + sizeof(ArpPacket);  // 42
static_assert(kNetUdpDataOffset == 42 && kNetArpFrameBytes == 42, "the stack's fixed frame offsets");
