// Test support: Ethernet frames built and read byte by byte, with their own
// Internet checksum, so that the stack is checked against the wire formats
// rather than against itself.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace nettest {

using Bytes = std::vector<u8>;

// The first octet lands in the low byte, so ip(10, 0, 2, 15) is 0x0F02000A. In little-endian
// memory that is already wire order, which putIp and getIp rely on.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) {
    return static_cast<u32>(a) | static_cast<u32>(b) << 8 | static_cast<u32>(c) << 16 | static_cast<u32>(d) << 24;
}

struct Mac {
    u8 b[6];
};
inline constexpr Mac kOwnMac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
inline constexpr Mac kPeerMac{{0x52, 0x55, 0x0A, 0x00, 0x02, 0x02}};
inline constexpr Mac kBroadcastMac{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Stores big-endian and drops whatever lies above bit 15, so a complemented u32 can be passed in.
// The index is not checked: the frame must already be long enough.
inline void put16(Bytes& f, size_t at, u32 v) {
    f[at] = static_cast<u8>(v >> 8);
    f[at + 1] = static_cast<u8>(v);
}
inline void put32(Bytes& f, size_t at, u32 v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xFFFF);
}
// Copies without swapping, because an address from ip() already lies in wire order. put32 would
// reverse it.
inline void putIp(Bytes& f, size_t at, u32 a) { memcpy(&f[at], &a, 4); }
// Reads through at(), so a frame that is too short throws instead of yielding bytes from behind
// its end.
inline u32 get16(const Bytes& f, size_t at) { return static_cast<u32>(f.at(at)) << 8 | f.at(at + 1); }
inline u32 get32(const Bytes& f, size_t at) { return get16(f, at) << 16 | get16(f, at + 2); }
// The at() on the last of the four bytes guards the memcpy below, which checks nothing itself.
inline u32 getIp(const Bytes& f, size_t at) {
    (void)f.at(at + 3);
    u32 a;
    memcpy(&a, &f[at], 4);
    return a;
}
// The size is tested first, so a short frame simply does not match.
inline bool macAt(const Bytes& f, size_t at, const Mac& m) { return f.size() >= at + 6 && memcmp(&f[at], m.b, 6) == 0; }

// The ones'-complement sum of the bytes [from, from + n) with an initial sum.
inline u32 onesSum(const Bytes& f, size_t from, size_t n, u32 sum = 0) {
    // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums as 0x0102
    // + 0x0300 = 0x0402.
    for (size_t i = 0; i < n; i += 2) sum += static_cast<u32>(f[from + i]) << 8 | (i + 1 < n ? f[from + i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // By now the carries are folded back into 16 bits, for example 0x1FFFE to 0xFFFF.
    return sum;
}
// The eight bytes at 26 are both IPv4 addresses, so they must be in the frame before this is
// called. Protocol and length enter as the initial sum.
inline u32 pseudoSum(const Bytes& f, u8 proto, u32 length) { return onesSum(f, 26, 8, proto + length); }
// Whether the IPv4 header at 14 and the upper-layer checksum verify.
inline bool ipHeaderVerifies(const Bytes& f) { return onesSum(f, 14, 20) == 0xFFFF; }
// A segment summed together with its own checksum gives 0xFFFF. The length is that of the segment
// alone, without any Ethernet padding.
inline bool upperVerifies(const Bytes& f, u8 proto, u32 length) {
    return onesSum(f, 34, length, pseudoSum(f, proto, length)) == 0xFFFF;
}

inline void ethHeader(Bytes& f, const Mac& dst, const Mac& src, u16 type) {
    memcpy(&f[0], dst.b, 6);
    memcpy(&f[6], src.b, 6);
    put16(f, 12, type);
}

inline Bytes arpFrame(u16 op, const Mac& sender, u32 senderIp, const Mac& target, u32 targetIp) {
    Bytes f(42);
    // A request (op 1) is broadcast, anything else goes straight to the target. The ARP body
    // carries the given target MAC in both cases.
    ethHeader(f, op == 1 ? kBroadcastMac : target, sender, 0x0806);
    put16(f, 14, 1);
    put16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    put16(f, 20, op);
    memcpy(&f[22], sender.b, 6);
    putIp(f, 28, senderIp);
    memcpy(&f[32], target.b, 6);
    putIp(f, 38, targetIp);
    return f;
}

// An IPv4 frame with a correct header checksum around an upper-layer
// segment (whose checksum the caller fills, see udpFrame/tcpFrame).
inline Bytes ipv4Frame(u32 src, u32 dst, u8 proto, const Bytes& segment, u16 id = 0x1234, u8 ttl = 64,
                       const Mac& dstMac = kOwnMac) {
    // 14 bytes of Ethernet and 20 of IPv4 header precede the segment. The vector starts zeroed, so
    // fields not set below are 0.
    Bytes f(34 + segment.size());
    ethHeader(f, dstMac, kPeerMac, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<u32>(20 + segment.size()));
    put16(f, 18, id);
    f[22] = ttl;
    f[23] = proto;
    putIp(f, 26, src);
    putIp(f, 30, dst);
    // Must follow all other header fields, and the checksum field itself must still be zero while
    // the header is summed.
    put16(f, 24, ~onesSum(f, 14, 20) & 0xFFFF);
    std::copy(segment.begin(), segment.end(), f.begin() + 34);
    return f;
}
inline void fixIpChecksum(Bytes& f) {
    // The old checksum would otherwise be counted in the new one.
    put16(f, 24, 0);
    put16(f, 24, ~onesSum(f, 14, 20) & 0xFFFF);
}

inline Bytes udpFrame(u32 src, u32 dst, u16 sport, u16 dport, const Bytes& payload, bool checksum = true) {
    Bytes seg(8 + payload.size());
    put16(seg, 0, sport);
    put16(seg, 2, dport);
    put16(seg, 4, static_cast<u32>(seg.size()));
    std::copy(payload.begin(), payload.end(), seg.begin() + 8);
    Bytes f = ipv4Frame(src, dst, 17, seg);
    if (checksum) {
        // Summed over the finished frame rather than the bare segment, because the pseudo-header
        // needs the addresses ipv4Frame wrote.
        u32 sum = ~onesSum(f, 34, seg.size(), pseudoSum(f, 17, static_cast<u32>(seg.size()))) & 0xFFFF;
        // In UDP a zero field means that no checksum was sent, so a computed 0 goes out as 0xFFFF.
        // With checksum false the field stays 0.
        put16(f, 40, sum == 0 ? 0xFFFF : sum);
    }
    return f;
}

inline Bytes tcpFrame(u32 src, u32 dst, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 window = 0x7210,
                      const Bytes& data = {}) {
    Bytes seg(20 + data.size());
    put16(seg, 0, sport);
    put16(seg, 2, dport);
    put32(seg, 4, seq);
    put32(seg, 8, ack);
    // A header of five 32-bit words, that is 20 bytes without options.
    seg[12] = 0x50;
    seg[13] = flags;
    put16(seg, 14, window);
    std::copy(data.begin(), data.end(), seg.begin() + 20);
    Bytes f = ipv4Frame(src, dst, 6, seg);
    put16(f, 50, ~onesSum(f, 34, seg.size(), pseudoSum(f, 6, static_cast<u32>(seg.size()))) & 0xFFFF);
    return f;
}

inline Bytes icmpEcho(u32 src, u32 dst, u16 ident, u16 seq, const Bytes& data) {
    Bytes seg(8 + data.size());
    seg[0] = 8;
    put16(seg, 4, ident);
    put16(seg, 6, seq);
    std::copy(data.begin(), data.end(), seg.begin() + 8);
    Bytes f = ipv4Frame(src, dst, 1, seg, 0x4321);
    // ICMP has no pseudo-header, so the sum starts from zero.
    put16(f, 36, ~onesSum(f, 34, seg.size()) & 0xFFFF);
    return f;
}

// A DHCP reply (op 2) with the given options after the cookie.
inline Bytes dhcpReply(u32 xid, const Mac& chaddr, u32 yiaddr, const Bytes& options, u8 hlen = 6) {
    Bytes m(240);
    m[0] = 2;
    m[1] = 1;
    m[2] = hlen;
    put32(m, 4, xid);
    putIp(m, 16, yiaddr);
    memcpy(&m[28], chaddr.b, 6);
    m[236] = 0x63;
    m[237] = 0x82;
    m[238] = 0x53;
    m[239] = 0x63;
    // Taken over as they are: no end marker is added, so a test that wants one puts it into the
    // options.
    m.insert(m.end(), options.begin(), options.end());
    return m;
}
// The length is a single byte, so the data may hold at most 255.
inline void addOption(Bytes& o, u8 code, const Bytes& data) {
    o.push_back(code);
    o.push_back(static_cast<u8>(data.size()));
    o.insert(o.end(), data.begin(), data.end());
}
inline Bytes ipBytes(u32 a) {
    return Bytes{static_cast<u8>(a), static_cast<u8>(a >> 8), static_cast<u8>(a >> 16), static_cast<u8>(a >> 24)};
}

}  // namespace nettest
