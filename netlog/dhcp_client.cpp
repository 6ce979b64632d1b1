// The DHCP client of the Ethernet log. A reply is outside input: it must
// name this client (reply, transaction, a six-byte hardware address that is
// ours), and every option it carries must lie inside the datagram.
#include "netlog/dhcp_client.h"

#include "kernel/delay.h"
#include "kernel/klib/klib.h"

namespace {

// Obtains an IPv4 address through a small state machine that moves on only when dhcpPoll is
// called. dhcpStart prepares the state, the first poll sends DISCOVER, an accepted OFFER leads to
// REQUEST, and an ACK ends the run by handing the lease to the stack. Replies are parsed into one
// shared lease record, from which the REQUEST takes its server and address. Replies are read and
// messages built at netAppData(), so whatever is needed from a reply is copied into the lease
// before the next send.
constexpr u8 kParameterList[] = {kDhcpOptSubnetMask, kDhcpOptRouter, kDhcpOptDns};
constexpr u32 kAddressOptionBytes = 4;

u8 state;
UdpConn* connection;
u8 clientMac[kNetMacBytes];
DhcpLease lease;
u32 steps;
s32 triesLeft;
bool running;

// Writes code, length and data, and returns the position for the next option; the caller provides
// the room.
u8* putOption(u8* p, u8 code, const void* data, u8 length) {
    *p++ = code;
    *p++ = length;
    memcpy(p, data, length);
    return p + length;
}

// DISCOVER comes to 240 + 3 + 5 + 1 = 249 bytes, REQUEST to 240 + 3 + 6 + 6 + 1 = 256. The lease
// fields go out without a byte swap because they are kept as they lay in the OFFER.
void sendMessage(u8 type) {
    u8* payload = netAppData();
    dhcpBuildHeader(payload);
    u8* p = payload + sizeof(DhcpMessage);
    p = putOption(p, kDhcpOptMessageType, &type, 1);
    if (type == kDhcpRequest) {
        p = putOption(p, kDhcpOptServerId, &lease.serverId, kAddressOptionBytes);
        p = putOption(p, kDhcpOptRequestedAddress, &lease.offered, kAddressOptionBytes);
    } else {
        p = putOption(p, kDhcpOptParameterList, kParameterList, sizeof(kParameterList));
    }
    *p++ = kDhcpOptEnd;
    netSendBuffer(payload, static_cast<u32>(p - payload));
}

// A shorter option leaves the field as it was; of a longer one, such as a list of three routers in
// 12 bytes, only the first address is taken.
void takeAddress(u32* field, const u8* data, u32 length) {
    if (length >= kAddressOptionBytes) memcpy(field, data, kAddressOptionBytes);
}

}  // namespace

void dhcpStart(const u8* mac, u32 length) {
    // Clearing first leaves zeros behind an address shorter than six bytes.
    memset(clientMac, 0, sizeof(clientMac));
    memcpy(clientMac, mac, length < kNetMacBytes ? length : kNetMacBytes);
    memset(&lease, 0, sizeof(lease));
    steps = 0;
    triesLeft = kDhcpTries;
    state = kDhcpStateStart;
    connection = netUdpNew(kIpv4Broadcast, netHtons(kDhcpServerPort));
    if (connection != nullptr) connection->localPort = netHtons(kDhcpClientPort);
    running = connection != nullptr;
}

void dhcpPoll(u8 flags) {
    if (!running) return;
    if (state == kDhcpStateStart) {
        state = kDhcpStateDiscoverSent;
        steps = 0;
        sendMessage(kDhcpDiscover);
        return;
    }
    if (state == kDhcpStateBound) return;

    if ((flags & kNetAppNewData) != 0) {
        const u8 type = dhcpParseReply(netAppData(), netAppLength());
        if (type == kDhcpOffer) {
            state = kDhcpStateRequestSent;
            steps = 0;
            sendMessage(kDhcpRequest);
            return;
        }
        if (type == kDhcpAck) {
            state = kDhcpStateBound;
            dhcpApplyLease();
            connection->localPort = 0;
            return;
        }
    }

    // A step without progress paces the client.
    ++steps;
    // With no reply at all, the 101st step ends a try after about 10.1 seconds, and the fifth such
    // try ends the client.
    delayMs(kDhcpStepWaitMs);
    if (steps > kDhcpStepsPerTry) {
        state = kDhcpStateStart;
        --triesLeft;
    }
    if (triesLeft <= 0) running = false;
}

void dhcpStop() {
    running = false;
    connection = nullptr;
}

bool dhcpRunning() { return running; }
UdpConn* dhcpConnection() { return connection; }
u8 dhcpState() { return state; }
const DhcpLease* dhcpLease() { return &lease; }

void dhcpBuildHeader(u8* payload) {
    memset(payload, 0, sizeof(DhcpMessage));
    auto* m = reinterpret_cast<DhcpMessage*>(payload);
    m->op = kDhcpOpRequest;
    m->htype = kDhcpHardwareEthernet;
    m->hlen = kNetMacBytes;
    m->xid = netHtonl(kDhcpXid);
    // Asks the server to broadcast its replies, since the client has no address of its own yet.
    m->flags = netHtons(kDhcpFlagBroadcast);
    m->ciaddr = netOwnAddress();
    memcpy(m->chaddr, clientMac, kNetMacBytes);
    m->magic = kDhcpMagicCookie;
}

u8 dhcpParseReply(const u8* payload, u32 length) {
    if (length < sizeof(DhcpMessage)) return 0;
    const auto* m = reinterpret_cast<const DhcpMessage*>(payload);
    if (m->op != kDhcpOpReply || m->xid != netHtonl(kDhcpXid) || m->magic != kDhcpMagicCookie) return 0;
    // Only a six-byte Ethernet address can be ours.
    if (m->hlen != kNetMacBytes || memcmp(m->chaddr, clientMac, kNetMacBytes) != 0) return 0;
    // The ACK's address replaces the OFFER's, so dhcpApplyLease uses the acknowledged one.
    lease.offered = m->yiaddr;

    u8 type = 0;
    u32 at = sizeof(DhcpMessage);
    while (at < length) {
        const u8 code = payload[at];
        if (code == kDhcpOptPad) {
            ++at;
            continue;
        }
        if (code == kDhcpOptEnd) break;
        // An option whose length byte or data would lie past the datagram
        // ends the walk.
        if (length - at < 2) break;
        const u32 size = payload[at + 1];
        const u8* data = payload + at + 2;
        // The check above keeps this subtraction from wrapping. With 10 bytes left, a size of 8
        // fits and 9 ends the walk.
        if (size > length - at - 2) break;
        switch (code) {
        case kDhcpOptSubnetMask: takeAddress(&lease.subnetMask, data, size); break;
        case kDhcpOptRouter: takeAddress(&lease.router, data, size); break;
        case kDhcpOptDns: takeAddress(&lease.dns, data, size); break;
        case kDhcpOptLeaseTime: takeAddress(&lease.leaseTime, data, size); break;
        case kDhcpOptServerId: takeAddress(&lease.serverId, data, size); break;
        case kDhcpOptMessageType:
            if (size >= 1) type = data[0];
            break;
        default: break;
        }
        at += 2 + size;
    }
    return type;
}

void dhcpApplyLease() {
    netSetHost(lease.offered, lease.subnetMask, lease.router);
    running = false;
}
