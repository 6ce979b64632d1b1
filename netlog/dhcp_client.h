// The Ethernet log's DHCP client: DISCOVER, OFFER, REQUEST, ACK on a UDP
// connection of the stack, stepped from the sink's UDP hook. It takes the
// address, netmask and router of the acknowledgement and ends; there is no
// renewal and no release.
#pragma once

#include "kernel/types.h"
#include "netlog/net_frames.h"
#include "netlog/net_ipv4.h"

constexpr u8 kDhcpOpRequest = 1;
constexpr u8 kDhcpOpReply = 2;
constexpr u8 kDhcpHardwareEthernet = 1;
constexpr u16 kDhcpFlagBroadcast = 0x8000;
constexpr u32 kDhcpMagicCookie = 0x63538263;  // 63 82 53 63 as it lies in the message
constexpr u16 kDhcpServerPort = 67;
constexpr u16 kDhcpClientPort = 68;
// The transaction identifier of every message of every run.
constexpr u32 kDhcpXid = 0x51564C31;

constexpr u8 kDhcpOptPad = 0;
constexpr u8 kDhcpOptSubnetMask = 1;
constexpr u8 kDhcpOptRouter = 3;
constexpr u8 kDhcpOptDns = 6;
constexpr u8 kDhcpOptRequestedAddress = 50;
constexpr u8 kDhcpOptLeaseTime = 51;
constexpr u8 kDhcpOptMessageType = 53;
constexpr u8 kDhcpOptServerId = 54;
constexpr u8 kDhcpOptParameterList = 55;
constexpr u8 kDhcpOptEnd = 255;

constexpr u8 kDhcpDiscover = 1;
constexpr u8 kDhcpOffer = 2;
constexpr u8 kDhcpRequest = 3;
constexpr u8 kDhcpAck = 5;

// The client's states.
constexpr u8 kDhcpStateStart = 0;
constexpr u8 kDhcpStateDiscoverSent = 1;
constexpr u8 kDhcpStateRequestSent = 2;
constexpr u8 kDhcpStateBound = 3;

// Steps without progress before DISCOVER again, and the rounds of that.
constexpr u32 kDhcpStepsPerTry = 100;
constexpr s32 kDhcpTries = 5;
constexpr u32 kDhcpStepWaitMs = 100;

// The fixed part of a message (BOOTP layout), at the start of the UDP
// payload; the options follow it.
struct __attribute__((packed)) DhcpMessage {
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    u32 xid;
    u16 secs;
    u16 flags;
    u32 ciaddr;
    u32 yiaddr;
    u32 siaddr;
    u32 giaddr;
    u8 chaddr[16];
    u8 sname[64];
    u8 file[128];
    u32 magic;
};
static_assert(sizeof(DhcpMessage) == 240, "the fixed part of a DHCP message is 240 bytes");
static_assert(offsetof(DhcpMessage, ciaddr) == 12 && offsetof(DhcpMessage, chaddr) == 28 &&
                  offsetof(DhcpMessage, file) == 108 && offsetof(DhcpMessage, magic) == 236,
              "DHCP message field offsets");

constexpr u32 kDhcpDiscoverBytes = 249;
constexpr u32 kDhcpRequestBytes = 256;

// What the last reply parsed gave, each as it lies in the message.
struct DhcpLease {
    u32 serverId;
    u32 leaseTime;
    u32 offered;
    u32 subnetMask;
    u32 dns;
    u32 router;
};

// Records the MAC address and opens the connection from port 68 to port 67
// of 255.255.255.255; the client runs until it is bound or gives up.
void dhcpStart(const u8* mac, u32 length);
// Stops a client that still runs, without a word: the sink's fresh start.
void dhcpStop();
// One step, with the stack's hook flag (kNetAppNewData for a datagram that
// arrived on the client's connection).
void dhcpPoll(u8 flags);
// Whether the client still runs (neither bound nor given up).
bool dhcpRunning();
UdpConn* dhcpConnection();
u8 dhcpState();
const DhcpLease* dhcpLease();

// Writes the 240 fixed bytes of a request into payload.
void dhcpBuildHeader(u8* payload);
// The message type of a reply of length bytes for this client (0 when it is
// none); the lease fields it carries are kept.
u8 dhcpParseReply(const u8* payload, u32 length);
// Own address, netmask and router from the lease; the client ends.
void dhcpApplyLease();
