// The Ethernet log's IPv4 stack. A received frame is outside input: every
// length is checked against what arrived before a header is read, and a
// frame that fails a check is dropped without a word (buffer length 0).
#include "netlog/net_ipv4.h"

#include "kernel/klib/klib.h"

namespace {

// netUdpNew adds one before it compares, so the first port given is 1025; after 31999 the count
// goes on at 4096.
constexpr u16 kFirstLocalPort = 1024;
constexpr u16 kLocalPortWrap = 32000;
constexpr u16 kLocalPortRestart = 4096;
constexpr u16 kIcmpTypeStep = 0x0800;  // echo request 8 to reply 0 in the type/code word
constexpr u8 kMacBroadcast[kNetMacBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One buffer for both directions: a received frame is answered in place, so building output
// overwrites what came in, and fields still needed must be read first.
alignas(4) u8 packet[kNetFrameMax];
// On entry to the input functions this is the length of the received frame, on return that of the
// frame to send; 0 means nothing to send.
u32 packetLength;
u32 sendLength;
u32 appLength;

// 0 until an address is known. Until then ipv4Input accepts any destination, but no ping, ARP
// request or TCP segment is answered.
u32 ownAddress;
u32 netmask;
u32 router;
u8 ownMac[kNetMacBytes];

u16 ipIdentification;
u16 lastLocalPort = kFirstLocalPort;

UdpConn* currentUdp;
ArpEntry arpTable[kNetArpEntries];
UdpConn udpConns[kNetUdpConns];
u16 tcpListenPorts[kNetTcpListenPorts];
NetUdpHook udpHook;

EthHeader* eth() { return reinterpret_cast<EthHeader*>(packet); }
ArpPacket* arp() { return reinterpret_cast<ArpPacket*>(packet + kNetIpOffset); }
Ipv4Header* ip() { return reinterpret_cast<Ipv4Header*>(packet + kNetIpOffset); }
UdpHeader* udp() { return reinterpret_cast<UdpHeader*>(packet + kNetL4Offset); }
TcpHeader* tcp() { return reinterpret_cast<TcpHeader*>(packet + kNetL4Offset); }
IcmpEcho* icmp() { return reinterpret_cast<IcmpEcho*>(packet + kNetL4Offset); }

// Adds big-endian 16-bit words; an odd last byte counts as a high half. Carries gather in the
// upper 16 bits until fold, with ample room for a frame's 759 words.
u32 sumBytes(u32 sum, const u8* data, u32 length) {
    for (; length > 1; data += 2, length -= 2) sum += static_cast<u32>(data[0]) << 8 | data[1];
    if (length == 1) sum += static_cast<u32>(data[0]) << 8;
    return sum;
}

// Repeats because adding the carry can carry again: 0x2FFFE gives 0x10000, then 1. Zero comes back
// as 0xFFFF, the other zero of ones' complement, so callers compare with one value.
u16 fold(u32 sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0 ? 0xFFFF : static_cast<u16>(sum);
}

// The upper-layer sum with its pseudo-header, over the segment after the
// IPv4 header.
u16 upperSum(u8 protocol, u32 length) {
    u32 sum = sumBytes(0, reinterpret_cast<const u8*>(&ip()->source), 2 * sizeof(u32));
    sum += protocol;
    sum += length;
    return fold(sumBytes(sum, packet + kNetL4Offset, length));
}

u16 headerSum() { return fold(sumBytes(0, packet + kNetIpOffset, sizeof(Ipv4Header))); }

// Expects total length, TTL, protocol and addresses already set, as the checksum covers them. The
// length it leaves counts from the IPv4 header; netArpOut adds the 14 Ethernet bytes.
void ipv4Output() {
    Ipv4Header* h = ip();
    h->versionIhl = kIpv4VersionIhl;
    h->typeOfService = 0;
    h->fragment = 0;
    h->identification = netHtons(++ipIdentification);
    h->checksum = 0;
    h->checksum = netHtons(static_cast<u16>(~headerSum()));
    packetLength = netHtons(h->totalLength);
}

void udpOutput(const UdpConn* conn) {
    if (sendLength == 0) {
        packetLength = 0;
        return;
    }
    Ipv4Header* h = ip();
    const u32 udpLength = sendLength + sizeof(UdpHeader);
    h->totalLength = netHtons(static_cast<u16>(udpLength + sizeof(Ipv4Header)));
    h->ttl = conn->ttl;
    h->protocol = kIpProtoUdp;
    h->source = ownAddress;
    h->destination = conn->remoteAddress;
    UdpHeader* u = udp();
    u->sourcePort = conn->localPort;
    u->destinationPort = conn->remotePort;
    u->length = netHtons(static_cast<u16>(udpLength));
    u->checksum = 0;
    const u16 sum = static_cast<u16>(~upperSum(kIpProtoUdp, udpLength));
    // A UDP checksum of 0 means that none was computed, so a computed 0 goes out as 0xFFFF.
    u->checksum = netHtons(sum == 0 ? 0xFFFF : sum);
    ipv4Output();
}

// Ports are compared as they lie in the frame. A broadcast remote matches any sender, since an
// answer to a broadcast comes from the answering host's own address.
bool udpAccepts(const UdpConn& c, const UdpHeader* u, u32 source) {
    if (c.localPort == 0 || c.localPort != u->destinationPort) return false;
    if (c.remotePort != 0 && c.remotePort != u->sourcePort) return false;
    return c.remoteAddress == 0 || c.remoteAddress == kIpv4Broadcast || c.remoteAddress == source;
}

void udpInput(u32 total) {
    packetLength = 0;
    const UdpHeader* u = udp();
    const u32 udpLength = netHtons(u->length);
    // The UDP length must fit the IPv4 datagram and hold its own header.
    if (udpLength < sizeof(UdpHeader) || udpLength > total - sizeof(Ipv4Header)) return;
    // A zero field means the sender computed no checksum; otherwise the sum over the segment,
    // field included, must be 0xFFFF.
    if (u->checksum != 0 && upperSum(kIpProtoUdp, udpLength) != 0xFFFF) return;

    for (UdpConn& c : udpConns) {
        if (!udpAccepts(c, u, ip()->source)) continue;
        currentUdp = &c;
        appLength = udpLength - sizeof(UdpHeader);
        sendLength = 0;
        // The hook may queue a reply with netSendBuffer; udpOutput sends it to the connection's
        // remote address, not to the sender's.
        if (udpHook != nullptr) udpHook(kNetAppNewData);
        udpOutput(&c);
        return;
    }
}

void icmpInput(u32 total) {
    packetLength = 0;
    IcmpEcho* e = icmp();
    // No reply from an address the stack does not have yet.
    if (e->type != kIcmpEchoRequest || ownAddress == 0) return;
    e->type = kIcmpEchoReply;
    // Only the type changes, from 8 to 0, so the checksum grows by 0x0800 instead of being summed
    // again: 0xF900 becomes 0x10100, folded to 0x0101. One fold is enough, as the carry is at most
    // 1.
    u32 sum = static_cast<u32>(netHtons(e->checksum)) + kIcmpTypeStep;
    sum = (sum & 0xFFFF) + (sum >> 16);
    e->checksum = netHtons(static_cast<u16>(sum));
    // Swapping the two addresses keeps the header sum; TTL and identification stay.
    Ipv4Header* h = ip();
    h->destination = h->source;
    h->source = ownAddress;
    packetLength = total;
}

bool tcpListened(u16 port) {
    for (u16 p : tcpListenPorts)
        if (p != 0 && p == port) return true;
    return false;
}

void tcpInput(u32 total) {
    packetLength = 0;
    if (upperSum(kIpProtoTcp, total - sizeof(Ipv4Header)) != 0xFFFF) return;
    TcpHeader* t = tcp();
    // No connection is ever open and no port listened on: every segment but
    // a reset is answered by one.
    if (tcpListened(t->destinationPort)) return;
    // Answering a reset with a reset could go on without end between two hosts.
    if ((t->flags & kTcpFlagRst) != 0 || ownAddress == 0) return;

    // The acknowledgement received becomes the sequence number sent. A SYN takes one sequence
    // number, so one with sequence 1000 is answered with acknowledgement 1001.
    const u32 sequence = netHtonl(t->sequence);
    t->sequence = t->acknowledgement;
    t->acknowledgement = netHtonl(sequence + 1);
    t->flags = kTcpFlagRst | kTcpFlagAck;
    t->dataOffset = kTcpDataOffsetNoOptions;
    const u16 port = t->sourcePort;
    t->sourcePort = t->destinationPort;
    t->destinationPort = port;
    t->urgent = 0;

    Ipv4Header* h = ip();
    constexpr u32 kResetBytes = sizeof(Ipv4Header) + sizeof(TcpHeader);
    h->totalLength = netHtons(static_cast<u16>(kResetBytes));
    h->destination = h->source;
    h->source = ownAddress;
    h->ttl = kIpv4DefaultTtl;
    // The addresses are set before this sum, which covers them through the pseudo-header. The
    // length is the bare header, as options and data are cut off.
    t->checksum = 0;
    t->checksum = netHtons(static_cast<u16>(~upperSum(kIpProtoTcp, sizeof(TcpHeader))));
    ipv4Output();
}

void ipv4Input() {
    const u32 frame = packetLength;
    packetLength = 0;
    if (frame < kNetL4Offset || frame > kNetFrameMax) return;
    const Ipv4Header* h = ip();
    if (h->versionIhl != kIpv4VersionIhl) return;
    const u32 total = netHtons(h->totalLength);
    // A short datagram is padded to the 60-byte frame minimum, so the frame may be longer than the
    // total but not shorter.
    if (total < sizeof(Ipv4Header) || total > frame - kNetIpOffset) return;
    // There is no reassembly. The don't-fragment flag, 0x4000, is outside the mask and passes.
    if ((netHtons(h->fragment) & (kIpv4MoreFragments | kIpv4FragmentOffsetMask)) != 0) return;

    // Without an own address any destination passes, so a DHCP answer sent to the offered address
    // gets in.
    if (ownAddress != 0) {
        const bool broadcastUdp = h->destination == kIpv4Broadcast && h->protocol == kIpProtoUdp;
        if (!broadcastUdp && h->destination != ownAddress) return;
    }
    if (headerSum() != 0xFFFF) return;

    // Each protocol's own header must lie inside the datagram.
    switch (h->protocol) {
    case kIpProtoUdp:
        if (total >= sizeof(Ipv4Header) + sizeof(UdpHeader)) udpInput(total);
        return;
    case kIpProtoTcp:
        if (total >= sizeof(Ipv4Header) + sizeof(TcpHeader)) tcpInput(total);
        return;
    case kIpProtoIcmp:
        if (total >= sizeof(Ipv4Header) + sizeof(IcmpEcho)) icmpInput(total);
        return;
    default: return;
    }
}

void udpPoll(u32 slot) {
    packetLength = 0;
    if (slot >= kNetUdpConns || udpConns[slot].localPort == 0) return;
    currentUdp = &udpConns[slot];
    sendLength = 0;
    appLength = 0;
    if (udpHook != nullptr) udpHook(kNetAppPoll);
    udpOutput(currentUdp);
}

bool portInUse(u16 port) {
    const u16 wire = netHtons(port);
    for (const UdpConn& c : udpConns)
        if (c.localPort == wire) return true;
    return false;
}

void arpUpdate(u32 address, const u8* mac) {
    if (address == 0 || address == kIpv4Broadcast) return;
    // An address with a zero half is never matched: it takes a new entry.
    const bool matchable = (address & 0xFFFF) != 0 && (address >> 16) != 0;
    for (ArpEntry& e : arpTable) {
        if (matchable && e.address == address) {
            memcpy(e.mac, mac, kNetMacBytes);
            return;
        }
    }
    ArpEntry* slot = &arpTable[0];
    for (ArpEntry& e : arpTable) {
        if (e.address == 0) {
            slot = &e;
            break;
        }
    }
    slot->address = address;
    memcpy(slot->mac, mac, kNetMacBytes);
}

const ArpEntry* arpFind(u32 address) {
    if (address == 0) return nullptr;
    for (const ArpEntry& e : arpTable)
        if (e.address == address) return &e;
    return nullptr;
}

// Built over the datagram that wanted the address, which is lost; its sender has to send it again.
void arpRequest(u32 nextHop) {
    EthHeader* e = eth();
    memcpy(e->destination, kMacBroadcast, kNetMacBytes);
    memcpy(e->source, ownMac, kNetMacBytes);
    e->type = netHtons(kEtherTypeArp);
    ArpPacket* a = arp();
    a->hardwareType = netHtons(kArpHardwareEthernet);
    a->protocolType = netHtons(kEtherTypeIpv4);
    a->hardwareLength = kNetMacBytes;
    a->protocolLength = kArpIpv4Bytes;
    a->operation = netHtons(kArpOpRequest);
    memcpy(a->senderMac, ownMac, kNetMacBytes);
    a->senderIp = ownAddress;
    memset(a->targetMac, 0, kNetMacBytes);
    a->targetIp = nextHop;
    packetLength = kNetArpFrameBytes;
}

}  // namespace

// Clears connections, listen ports and lengths. Own address, MAC, ARP table, identification
// counter and hook stay, so they may be set before or after it.
void netInit() {
    memset(tcpListenPorts, 0, sizeof(tcpListenPorts));
    memset(udpConns, 0, sizeof(udpConns));
    currentUdp = nullptr;
    lastLocalPort = kFirstLocalPort;
    packetLength = 0;
    sendLength = 0;
    appLength = 0;
}

void netArpInit() { memset(arpTable, 0, sizeof(arpTable)); }

void netSetMac(const u8* mac) { memcpy(ownMac, mac, kNetMacBytes); }
const u8* netOwnMac() { return ownMac; }

void netSetHost(u32 address, u32 mask, u32 defaultRouter) {
    ownAddress = address;
    netmask = mask;
    router = defaultRouter;
}
u32 netOwnAddress() { return ownAddress; }
u32 netNetmask() { return netmask; }
u32 netRouter() { return router; }

// The remote port is stored as given and so must be in network order. A nonzero localPort is what
// marks the slot as taken; null means that no slot is free.
UdpConn* netUdpNew(u32 remote, u16 remotePort) {
    UdpConn* slot = nullptr;
    for (UdpConn& c : udpConns) {
        if (c.localPort == 0) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    // At most one lap of the port range: a port a connection holds is skipped.
    for (u32 tries = 0; tries < kLocalPortWrap; ++tries) {
        if (++lastLocalPort >= kLocalPortWrap) lastLocalPort = kLocalPortRestart;
        if (!portInUse(lastLocalPort)) break;
    }
    slot->localPort = netHtons(lastLocalPort);
    slot->remotePort = remotePort;
    slot->remoteAddress = remote;
    slot->ttl = kIpv4DefaultTtl;
    return slot;
}

UdpConn* netUdpConn(u32 index) { return index < kNetUdpConns ? &udpConns[index] : nullptr; }
UdpConn* netCurrentUdp() { return currentUdp; }
void netSetUdpHook(NetUdpHook hook) { udpHook = hook; }

// For input, the frame must lie in netPacketBuffer with its length set by netSetLength. Afterwards
// a nonzero netLength is an IPv4 datagram that still needs netArpOut before it goes out.
void netProcess(u32 mode, u32 slot) {
    switch (mode) {
    case kNetProcessInput: ipv4Input(); return;
    case kNetProcessTcpTimer:
        // Nothing opens a TCP connection, so no slot has anything to send.
        packetLength = 0;
        return;
    case kNetProcessUdpPoll: udpPoll(slot); return;
    default: packetLength = 0; return;
    }
}

void netArpIn() {
    const u32 frame = packetLength;
    packetLength = 0;
    if (frame < kNetArpFrameBytes || frame > kNetFrameMax) return;
    ArpPacket* a = arp();
    if (a->hardwareType != netHtons(kArpHardwareEthernet) || a->protocolType != netHtons(kEtherTypeIpv4) ||
        a->hardwareLength != kNetMacBytes || a->protocolLength != kArpIpv4Bytes)
        return;
    if (ownAddress == 0 || a->targetIp != ownAddress) return;

    const u16 op = netHtons(a->operation);
    if (op == kArpOpReply) {
        arpUpdate(a->senderIp, a->senderMac);
        return;
    }
    if (op != kArpOpRequest) return;
    arpUpdate(a->senderIp, a->senderMac);
    a->operation = netHtons(kArpOpReply);
    // The sender's fields move to the target's before they are overwritten. The Ethernet type
    // stays as received.
    memcpy(a->targetMac, a->senderMac, kNetMacBytes);
    a->targetIp = a->senderIp;
    memcpy(a->senderMac, ownMac, kNetMacBytes);
    a->senderIp = ownAddress;
    memcpy(eth()->destination, a->targetMac, kNetMacBytes);
    memcpy(eth()->source, ownMac, kNetMacBytes);
    packetLength = kNetArpFrameBytes;
}

// True when the buffer now holds an ARP request in place of the datagram, false when the datagram
// is framed and ready.
bool netArpOut() {
    const u32 destination = ip()->destination;
    EthHeader* e = eth();
    if (destination == kIpv4Broadcast) {
        memcpy(e->destination, kMacBroadcast, kNetMacBytes);
    } else {
        const u32 nextHop = ((ownAddress ^ destination) & netmask) == 0 ? destination : router;
        const ArpEntry* entry = arpFind(nextHop);
        if (entry == nullptr) {
            arpRequest(nextHop);
            return true;
        }
        memcpy(e->destination, entry->mac, kNetMacBytes);
    }
    memcpy(e->source, ownMac, kNetMacBytes);
    e->type = netHtons(kEtherTypeIpv4);
    packetLength = netHtons(ip()->totalLength) + kNetIpOffset;
    return false;
}

bool netArpLookup(u32 address) { return arpFind(address) != nullptr; }
const ArpEntry* netArpTable() { return arpTable; }

// Too long a payload is refused whole, not cut. Data may overlap the packet, as when a hook passes
// on part of what it received, hence memmove.
void netSendBuffer(const void* data, u32 length) {
    if (length > kNetUdpPayloadMax) {
        sendLength = 0;
        return;
    }
    u8* payload = packet + kNetUdpDataOffset;
    if (data != payload) memmove(payload, data, length);
    sendLength = length;
}

u8* netPacketBuffer() { return packet; }
u32 netLength() { return packetLength; }
void netSetLength(u32 length) { packetLength = length; }
u8* netAppData() { return packet + kNetUdpDataOffset; }
u32 netAppLength() { return appLength; }

// Returns the sum itself in host order, not its complement. The sum passed in lets several pieces
// be joined, if those before the last have even lengths.
u16 netChecksum(u32 sum, const u8* data, u32 length) { return fold(sumBytes(sum, data, length)); }
