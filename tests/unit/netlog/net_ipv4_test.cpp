/*
 * Drives the ARP, IPv4, ICMP, TCP and UDP code with hand-built frames and checks what it leaves
 * behind. Everything passes through one packet buffer: a test loads a frame and its length, the
 * stack handles it in place, and a length of 0 afterwards means nothing is to be sent. IPv4
 * processing leaves a length without the Ethernet header, and netArpOut then adds those 14 bytes
 * or puts an ARP request in the datagram's place. UDP payloads reach a recording hook, which can
 * answer with prepared bytes. The stack's state is global, so the fixture sets it up again around
 * each test.
 */
#include "netlog/net_ipv4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/netlog/net_test_frames.h"

namespace {

using namespace nettest;

constexpr u32 kOwn = ip(10, 0, 2, 15);
constexpr u32 kPeer = ip(10, 0, 2, 2);
constexpr u32 kRouter = ip(10, 0, 2, 1);
constexpr u32 kMask = ip(255, 255, 255, 0);
constexpr u32 kFar = ip(192, 168, 7, 9);

// The payload is a copy, so it can be compared after the packet buffer has been used again.
struct HookCall {
    u8 flags;
    UdpConn* conn;
    Bytes payload;
};
std::vector<HookCall> hookCalls;
Bytes hookReply;  // what the hook sends from the payload area

// Records the call before sending, since the reply may be built over the payload just read. With
// hookReply empty it does not call netSendBuffer, which stands for an application with nothing to
// say.
void recordingHook(u8 flags) {
    hookCalls.push_back({flags, netCurrentUdp(), Bytes(netAppData(), netAppData() + netAppLength())});
    if (!hookReply.empty()) netSendBuffer(hookReply.data(), static_cast<u32>(hookReply.size()));
}

class NetStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        netInit();
        netArpInit();
        netSetMac(kOwnMac.b);
        netSetHost(kOwn, kMask, kRouter);
        hookCalls.clear();
        hookReply.clear();
        netSetUdpHook(recordingHook);
    }
    // Takes the hook out and clears the host address, so that later tests in the same program do
    // not inherit them.
    void TearDown() override {
        netSetUdpHook(nullptr);
        netSetHost(0, 0, 0);
        netInit();
        netArpInit();
    }

    // A length past the buffer is only claimed: the bytes that fit are copied.
    static void load(const Bytes& f) {
        // For a frame of kNetFrameMax + 1 bytes this copies kNetFrameMax but still reports the
        // full size, so the stack's own length check is tested without overrunning the buffer.
        memcpy(netPacketBuffer(), f.data(), f.size() < kNetFrameMax ? f.size() : kNetFrameMax);
        netSetLength(static_cast<u32>(f.size()));
    }
    // The IPv4 input of a frame; the datagram it left (Ethernet header
    // included), empty when it left none.
    static Bytes input(const Bytes& f) {
        load(f);
        netProcess(kNetProcessInput, 0);
        if (netLength() == 0) return {};
        // The length left by netProcess starts at the IPv4 header, hence the 14 added: a datagram
        // of 30 bytes is returned as 44.
        return Bytes(netPacketBuffer(), netPacketBuffer() + 14 + netLength());
    }
    static Bytes arpIn(const Bytes& f) {
        load(f);
        netArpIn();
        // ARP answers are counted with their Ethernet header, so nothing is added here, unlike in
        // input().
        return Bytes(netPacketBuffer(), netPacketBuffer() + netLength());
    }
    // Teaches a mapping by an ARP reply addressed to this host. The ASSERT leaves only this helper
    // when it fails; the calling test records the failure and goes on.
    static void learn(u32 address, const Mac& mac) {
        arpIn(arpFrame(2, mac, address, kOwnMac, kOwn));
        ASSERT_TRUE(netArpLookup(address));
    }
};

// ---- ARP -------------------------------------------------------------------

TEST_F(NetStackTest, ArpRequestForOwnAddressIsAnsweredInPlaceAndLearnt) {
    const Bytes reply = arpIn(arpFrame(1, kPeerMac, kPeer, Mac{}, kOwn));
    // 14 bytes of Ethernet header and 28 of ARP. From offset 22 on follow the sender's MAC and
    // IPv4 address, then the target's at 32 and 38; the answer swaps the two roles and fills in
    // this host's MAC.
    ASSERT_EQ(reply.size(), 42u);
    EXPECT_TRUE(macAt(reply, 0, kPeerMac));
    EXPECT_TRUE(macAt(reply, 6, kOwnMac));
    EXPECT_EQ(get16(reply, 12), 0x0806u);
    EXPECT_EQ(get16(reply, 20), 2u);
    EXPECT_TRUE(macAt(reply, 22, kOwnMac));
    EXPECT_EQ(getIp(reply, 28), kOwn);
    EXPECT_TRUE(macAt(reply, 32, kPeerMac));
    EXPECT_EQ(getIp(reply, 38), kPeer);
    // The request itself carries the asker's mapping, so answering it needs no ARP exchange in the
    // other direction.
    EXPECT_TRUE(netArpLookup(kPeer));
}

TEST_F(NetStackTest, ArpReplyUpdatesTheEntryOfItsAddress) {
    learn(kPeer, kPeerMac);
    const Mac moved{{0x02, 0, 0, 0, 0, 0x77}};
    EXPECT_TRUE(arpIn(arpFrame(2, moved, kPeer, kOwnMac, kOwn)).empty());
    // Counting the entries catches a second one being added for the same address, which a plain
    // lookup would not show.
    u32 entries = 0;
    for (u32 i = 0; i < kNetArpEntries; ++i) {
        const ArpEntry& e = netArpTable()[i];
        if (e.address != kPeer) continue;
        ++entries;
        EXPECT_EQ(memcmp(e.mac, moved.b, 6), 0);
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(NetStackTest, NinthArpMappingOverwritesTheFirstEntry) {
    // Addresses 100 to 108 are learnt in order. The ninth finds the table full and takes slot 0,
    // so 108 replaces 100 while 101 in the next slot stays.
    for (u8 i = 0; i < 9; ++i) learn(ip(10, 0, 2, static_cast<u8>(100 + i)), Mac{{2, 0, 0, 0, 0, i}});
    EXPECT_EQ(netArpTable()[0].address, ip(10, 0, 2, 108));
    EXPECT_FALSE(netArpLookup(ip(10, 0, 2, 100)));
    EXPECT_TRUE(netArpLookup(ip(10, 0, 2, 101)));
}

TEST_F(NetStackTest, ArpFramesNotForUsOrMalformedLeaveTableAndWireAlone) {
    struct Case {
        const char* what;
        Bytes frame;
    };
    // Each malformed frame starts as a request that would be answered and differs in one thing, so
    // that one thing must cause the drop. Here it is one byte less than the 42 a complete frame
    // has.
    Bytes shortFrame = arpFrame(1, kPeerMac, kPeer, Mac{}, kOwn);
    shortFrame.resize(41);
    Bytes longHardware = arpFrame(1, kPeerMac, kPeer, Mac{}, kOwn);
    // Offset 18 is the hardware address length, 6 for Ethernet; the protocol type changed below
    // lies at offset 16.
    longHardware[18] = 8;
    Bytes otherProtocol = arpFrame(1, kPeerMac, kPeer, Mac{}, kOwn);
    put16(otherProtocol, 16, 0x86DD);
    const Case cases[] = {
        {"request for another host", arpFrame(1, kPeerMac, kPeer, Mac{}, ip(10, 0, 2, 99))},
        {"gratuitous", arpFrame(1, kPeerMac, kPeer, Mac{}, kPeer)},
        {"reply for another host", arpFrame(2, kPeerMac, kPeer, kOwnMac, ip(10, 0, 2, 99))},
        {"41 bytes", shortFrame},
        {"hardware length 8", longHardware},
        {"not IPv4", otherProtocol},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so a mapping learnt from one frame cannot be blamed on the next.
        netArpInit();
        EXPECT_TRUE(arpIn(c.frame).empty()) << c.what;
        EXPECT_FALSE(netArpLookup(kPeer)) << c.what;
    }
}

TEST_F(NetStackTest, ArpOutputFramesKnownHopsAndAsksForUnknownOnes) {
    learn(kPeer, kPeerMac);
    load(udpFrame(kOwn, kPeer, 1, 2, Bytes(10)));
    // netArpOut expects the length without the Ethernet header, while load() has set all 52: 20 of
    // IPv4, 8 of UDP and 10 of payload make 38. False means the datagram is ready to send, now 52
    // bytes long again.
    netSetLength(38);
    EXPECT_FALSE(netArpOut());
    EXPECT_EQ(netLength(), 52u);
    Bytes f(netPacketBuffer(), netPacketBuffer() + netLength());
    EXPECT_TRUE(macAt(f, 0, kPeerMac));
    EXPECT_TRUE(macAt(f, 6, kOwnMac));
    EXPECT_EQ(get16(f, 12), 0x0800u);

    // Off the network the next hop is the router, which is not known yet.
    load(udpFrame(kOwn, kFar, 1, 2, Bytes(10)));
    // True means the buffer now holds an ARP request instead. The datagram has been overwritten,
    // so its sender must produce it again once the hop is known.
    EXPECT_TRUE(netArpOut());
    ASSERT_EQ(netLength(), 42u);
    f.assign(netPacketBuffer(), netPacketBuffer() + 42);
    EXPECT_TRUE(macAt(f, 0, kBroadcastMac));
    EXPECT_EQ(get16(f, 12), 0x0806u);
    EXPECT_EQ(get16(f, 20), 1u);
    EXPECT_EQ(getIp(f, 28), kOwn);
    EXPECT_EQ(getIp(f, 38), kRouter);

    // A broadcast needs no ARP entry and no own address: it is framed at once, with source address
    // 0.
    load(udpFrame(0, kIpv4Broadcast, 68, 67, Bytes(10)));
    EXPECT_FALSE(netArpOut());
    f.assign(netPacketBuffer(), netPacketBuffer() + 14);
    EXPECT_TRUE(macAt(f, 0, kBroadcastMac));
}

// ---- ICMP and TCP ------------------------------------------------------------

TEST_F(NetStackTest, EchoRequestIsAnsweredWithSameLengthAndIdentification) {
    const Bytes request = icmpEcho(kPeer, kOwn, 0xBEEF, 7, Bytes{'p', 'i', 'n', 'g', '!'});
    const Bytes reply = input(request);
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(get16(reply, 16), get16(request, 16));  // total length
    EXPECT_EQ(get16(reply, 18), 0x4321u);             // identification kept
    EXPECT_EQ(reply[22], request[22]);                // TTL kept
    EXPECT_EQ(getIp(reply, 26), kOwn);
    EXPECT_EQ(getIp(reply, 30), kPeer);
    EXPECT_TRUE(ipHeaderVerifies(reply));
    EXPECT_EQ(reply[34], 0u);
    // A ones' complement sum that includes a correct checksum field gives 0xFFFF, so the ICMP part
    // is verified without computing the checksum apart.
    EXPECT_EQ(onesSum(reply, 34, reply.size() - 34), 0xFFFFu);
    EXPECT_EQ(get16(reply, 38), 0xBEEFu);
    EXPECT_EQ(get16(reply, 40), 7u);
    // The echoed data starts at 42, after 14 bytes of Ethernet, 20 of IPv4 and 8 of ICMP header.
    EXPECT_TRUE(std::equal(request.begin() + 42, request.end(), reply.begin() + 42));
}

TEST_F(NetStackTest, IcmpOtherThanEchoRequestGetsNoAnswer) {
    Bytes reply = icmpEcho(kPeer, kOwn, 1, 1, Bytes(4));
    reply[34] = 0;
    // The changed type needs a new checksum, and the field must be 0 while the sum runs over it.
    // Otherwise the frame could be dropped for its checksum and the type would go untested.
    put16(reply, 36, 0);
    put16(reply, 36, ~onesSum(reply, 34, reply.size() - 34) & 0xFFFF);
    EXPECT_TRUE(input(reply).empty());
}

TEST_F(NetStackTest, TcpSegmentsAreAnsweredByResetsWithTheirNumbers) {
    struct Case {
        const char* what;
        u16 port;
        u32 seq, ack;
        u8 flags;
        Bytes data;
    };
    const Case cases[] = {
        {"SYN", 22, 0x11223344, 0, 0x02, {}},
        {"SYN to port 0", 0, 0xFFFFFFFF, 0, 0x02, {}},
        {"ACK with data", 80, 1000, 0x55667788, 0x18, {'G', 'E', 'T'}},
    };
    for (const Case& c : cases) {
        const Bytes reset = input(tcpFrame(kPeer, kOwn, 40000, c.port, c.seq, c.ack, c.flags, 0x7210, c.data));
        // 14 of Ethernet, 20 of IPv4 and 20 of TCP: the reset carries no options and no data.
        ASSERT_EQ(reset.size(), 54u) << c.what;
        EXPECT_EQ(get16(reset, 16), 40u) << c.what;
        EXPECT_EQ(reset[22], 64u) << c.what;
        EXPECT_EQ(getIp(reset, 26), kOwn) << c.what;
        EXPECT_EQ(getIp(reset, 30), kPeer) << c.what;
        EXPECT_TRUE(ipHeaderVerifies(reset)) << c.what;
        EXPECT_EQ(get16(reset, 34), c.port) << c.what;
        EXPECT_EQ(get16(reset, 36), 40000u) << c.what;
        EXPECT_EQ(get32(reset, 38), c.ack) << c.what;
        // The reset acknowledges the sequence number plus one, whatever the segment carried: 1000
        // with three data bytes gives 1001, and 0xFFFFFFFF wraps to 0 in 32 bits.
        EXPECT_EQ(get32(reset, 42), c.seq + 1) << c.what;
        // 0x50 is a header of five 32-bit words, and the 0x14 after it is RST with ACK. The window
        // is the peer's own, sent back.
        EXPECT_EQ(reset[46], 0x50u) << c.what;
        EXPECT_EQ(reset[47], 0x14u) << c.what;
        EXPECT_EQ(get16(reset, 48), 0x7210u) << c.what;
        EXPECT_EQ(get16(reset, 52), 0u) << c.what;
        EXPECT_TRUE(upperVerifies(reset, 6, 20)) << c.what;
    }
}

TEST_F(NetStackTest, ResetsAndBadTcpChecksumsGetNoAnswer) {
    // A reset must not be answered by a reset, or two hosts could keep answering each other.
    EXPECT_TRUE(input(tcpFrame(kPeer, kOwn, 40000, 22, 5, 6, 0x04)).empty());
    Bytes bad = tcpFrame(kPeer, kOwn, 40000, 22, 5, 0, 0x02);
    // Offset 50 is the first byte of the TCP checksum, 16 bytes into the header at 34. The segment
    // is otherwise a SYN that would be answered.
    bad[50] ^= 1;
    EXPECT_TRUE(input(bad).empty());
}

TEST_F(NetStackTest, IdentificationCountsFromOne) {
    const Bytes first = input(tcpFrame(kPeer, kOwn, 1, 2, 3, 4, 0x02));
    const Bytes second = input(tcpFrame(kPeer, kOwn, 1, 2, 3, 4, 0x02));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // The two answers are compared with each other rather than with fixed numbers; the mask covers
    // the step from 0xFFFF to 0.
    EXPECT_EQ(get16(second, 18), (get16(first, 18) + 1) & 0xFFFF);
}

// ---- UDP ---------------------------------------------------------------------

TEST_F(NetStackTest, FirstConnectionGetsPort1025AndPortsWrapSkippingUsedOnes) {
    UdpConn* first = netUdpNew(kPeer, netHtons(514));
    ASSERT_NE(first, nullptr);
    // Ports are kept in network byte order; netHtons swaps the bytes, so it serves in both
    // directions.
    EXPECT_EQ(netHtons(first->localPort), 1025u);
    EXPECT_EQ(first->ttl, 64u);
    // Walks the counter up to 31999. Without the slot being given back in each pass, the
    // connection table would be full after a few of them.
    for (u32 port = 1026; port < 32000; ++port) {
        UdpConn* c = netUdpNew(0, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(netHtons(c->localPort), port);
        c->localPort = 0;  // free again: only the port counter moves on
    }
    first->localPort = netHtons(4096);  // as a caller may overwrite it
    UdpConn* wrapped = netUdpNew(0, 0);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(netHtons(wrapped->localPort), 4097u);  // 32000 wraps to 4096, which is taken
}

TEST_F(NetStackTest, TenConnectionsAtMost) {
    for (u32 i = 0; i < kNetUdpConns; ++i) ASSERT_NE(netUdpNew(kPeer, netHtons(static_cast<u16>(i + 1))), nullptr);
    EXPECT_EQ(netUdpNew(kPeer, netHtons(99)), nullptr);
}

TEST_F(NetStackTest, DatagramReachesMatchingConnectionAndItsAnswerGoesBack) {
    UdpConn* c = netUdpNew(kPeer, netHtons(514));
    // Incoming datagrams are matched on the local port, so the one netUdpNew picked is replaced by
    // the port the peer sends to.
    c->localPort = netHtons(514);
    hookReply = {'o', 'k'};
    const Bytes answer = input(udpFrame(kPeer, kOwn, 514, 514, Bytes{'h', 'i'}));
    ASSERT_EQ(hookCalls.size(), 1u);
    EXPECT_EQ(hookCalls[0].flags, kNetAppNewData);
    EXPECT_EQ(hookCalls[0].conn, c);
    EXPECT_EQ(hookCalls[0].payload, (Bytes{'h', 'i'}));
    // Two bytes of payload make a UDP length of 10, an IPv4 length of 30 and a frame of 44.
    ASSERT_EQ(answer.size(), 44u);
    EXPECT_EQ(get16(answer, 16), 30u);
    EXPECT_EQ(getIp(answer, 26), kOwn);
    EXPECT_EQ(getIp(answer, 30), kPeer);
    EXPECT_EQ(get16(answer, 34), 514u);
    EXPECT_EQ(get16(answer, 36), 514u);
    EXPECT_EQ(get16(answer, 38), 10u);
    EXPECT_TRUE(ipHeaderVerifies(answer));
    EXPECT_TRUE(upperVerifies(answer, 17, 10));
    EXPECT_EQ(answer[42], 'o');
}

TEST_F(NetStackTest, UdpPollRunsTheHookAndSendsWhatItAskedFor) {
    UdpConn* c = netUdpNew(kPeer, netHtons(37477));
    netProcess(kNetProcessUdpPoll, 1);  // a free slot does nothing
    EXPECT_TRUE(hookCalls.empty());
    EXPECT_EQ(netLength(), 0u);
    hookReply = Bytes(100, 'x');
    netProcess(kNetProcessUdpPoll, 0);
    ASSERT_EQ(hookCalls.size(), 1u);
    EXPECT_EQ(hookCalls[0].flags, kNetAppPoll);
    EXPECT_EQ(hookCalls[0].conn, c);
    // 100 bytes from the hook, 8 of UDP and 20 of IPv4 header; the Ethernet header is not counted
    // yet.
    EXPECT_EQ(netLength(), 128u);
    hookReply.clear();
    netProcess(kNetProcessUdpPoll, 0);
    // A poll without a reply must bring the length back to 0, or the caller would send the
    // previous datagram once more.
    EXPECT_EQ(netLength(), 0u);
}

TEST_F(NetStackTest, BroadcastAndUnsummedDatagramsAreTakenForeignOnesDropped) {
    // Remote address and port 0 accept any sender. The payload bytes number the datagrams: 1 is a
    // broadcast, 2 has no checksum, 3 is for another host and 4 is for a port without a
    // connection.
    UdpConn* c = netUdpNew(0, 0);
    c->localPort = netHtons(68);
    input(udpFrame(kPeer, kIpv4Broadcast, 67, 68, Bytes{1}));
    input(udpFrame(kPeer, kOwn, 67, 68, Bytes{2}, false));
    input(udpFrame(kPeer, ip(10, 0, 2, 16), 67, 68, Bytes{3}));
    input(udpFrame(kPeer, kOwn, 67, 69, Bytes{4}));
    ASSERT_EQ(hookCalls.size(), 2u);
    EXPECT_EQ(hookCalls[0].payload, Bytes{1});
    EXPECT_EQ(hookCalls[1].payload, Bytes{2});
}

TEST_F(NetStackTest, WithoutAnAddressEveryDestinationIsTakenButNothingAnswered) {
    netSetHost(0, 0, 0);
    UdpConn* c = netUdpNew(0, 0);
    c->localPort = netHtons(68);
    input(udpFrame(kPeer, ip(10, 0, 2, 77), 67, 68, Bytes{9}));
    EXPECT_EQ(hookCalls.size(), 1u);
    EXPECT_TRUE(input(icmpEcho(kPeer, ip(10, 0, 2, 77), 1, 1, Bytes(4))).empty());
    EXPECT_TRUE(input(tcpFrame(kPeer, ip(10, 0, 2, 77), 1, 2, 3, 0, 0x02)).empty());
    // The request asks for address 0, which equals the unset own address. A bare comparison would
    // match and answer it.
    EXPECT_TRUE(arpIn(arpFrame(1, kPeerMac, kPeer, Mac{}, 0)).empty());
}

// Frames are outside input: each of these is dropped without an answer and
// without reaching the connection, whatever its lengths claim.
TEST_F(NetStackTest, ShortAndBogusIpv4AndUdpFramesAreDropped) {
    UdpConn* c = netUdpNew(0, 0);
    c->localPort = netHtons(514);
    // 46 bytes: IPv4 claims 32 and UDP 12, of which 4 are payload. The numbers in the cases below
    // lie just past these limits.
    const Bytes good = udpFrame(kPeer, kOwn, 514, 514, Bytes{'a', 'b', 'c', 'd'});
    struct Case {
        const char* what;
        Bytes frame;
    };
    std::vector<Case> cases;
    // Applies one change to a copy of the good frame. Changes inside the IPv4 header recompute its
    // checksum, except in the case about that checksum, so each drop is due to the field named.
    auto with = [&](const char* what, auto change) {
        Bytes f = good;
        change(f);
        cases.push_back({what, f});
    };
    with("Ethernet header only", [](Bytes& f) { f.resize(14); });
    with("IPv4 header cut", [](Bytes& f) { f.resize(33); });
    with("options (0x46)", [](Bytes& f) {
        f[14] = 0x46;
        fixIpChecksum(f);
    });
    with("version 6", [](Bytes& f) {
        f[14] = 0x65;
        fixIpChecksum(f);
    });
    with("total length past the frame", [](Bytes& f) {
        // Claims 33 bytes where 32 follow the Ethernet header.
        put16(f, 16, static_cast<u32>(f.size() - 14 + 1));
        fixIpChecksum(f);
    });
    with("total length counting the Ethernet header", [](Bytes& f) {
        // IPv4 still claims 32 bytes but only 28 follow the Ethernet header. Comparing the claim
        // with the whole frame of 42 would wrongly let it through.
        f.resize(f.size() - 4);  // the frame ends 4 bytes short of what IPv4 claims
    });
    with("total length below the header", [](Bytes& f) {
        put16(f, 16, 19);
        fixIpChecksum(f);
    });
    with("total length without the UDP header", [](Bytes& f) {
        // One byte less than the 20 of IPv4 and 8 of UDP header together.
        put16(f, 16, 27);
        fixIpChecksum(f);
    });
    with("more fragments", [](Bytes& f) {
        put16(f, 20, 0x2000);
        fixIpChecksum(f);
    });
    with("fragment offset", [](Bytes& f) {
        // The offset counts units of 8 bytes, so this is a later fragment with no UDP header at
        // its start.
        put16(f, 20, 0x0001);
        fixIpChecksum(f);
    });
    with("header checksum", [](Bytes& f) { f[24] ^= 0x40; });
    with("UDP length below its header", [](Bytes& f) {
        put16(f, 38, 7);
        // A UDP checksum of 0 means none was sent, which leaves the bad length as the only reason
        // to drop the datagram.
        put16(f, 40, 0);
    });
    with("UDP length past the datagram", [](Bytes& f) {
        put16(f, 38, 13);
        put16(f, 40, 0);
    });
    with("UDP checksum", [](Bytes& f) { f[41] ^= 1; });
    with("another host", [](Bytes& f) {
        putIp(f, 30, ip(10, 0, 2, 16));
        fixIpChecksum(f);
    });
    with("broadcast TCP", [](Bytes& f) {
        putIp(f, 30, kIpv4Broadcast);
        f[23] = 6;
        fixIpChecksum(f);
    });
    with("ICMP too short for its header", [](Bytes& f) {
        f[23] = 1;
        // Leaves 7 bytes for ICMP, one short of its header, though the type byte says echo
        // request.
        put16(f, 16, 27);
        f[34] = 8;
        fixIpChecksum(f);
    });
    with("TCP too short for its header", [](Bytes& f) {
        // The 32 bytes claimed leave 12 after the IPv4 header, and a TCP header takes at least 20.
        f[23] = 6;
        fixIpChecksum(f);
    });
    with("unknown protocol", [](Bytes& f) {
        f[23] = 47;
        fixIpChecksum(f);
    });
    Bytes huge = good;
    huge.resize(kNetFrameMax + 1);
    cases.push_back({"longer than a frame", huge});

    for (const Case& k : cases) {
        hookCalls.clear();
        EXPECT_TRUE(input(k.frame).empty()) << k.what;
        EXPECT_TRUE(hookCalls.empty()) << k.what;
    }
    hookCalls.clear();
    input(good);
    EXPECT_EQ(hookCalls.size(), 1u);  // the frame they were made from is taken
}

TEST_F(NetStackTest, UdpLengthShorterThanTheDatagramBoundsThePayload) {
    UdpConn* c = netUdpNew(0, 0);
    c->localPort = netHtons(514);
    Bytes f = udpFrame(kPeer, kOwn, 514, 514, Bytes{'a', 'b', 'c', 'd'});
    // 8 of header and 2 of payload, although the datagram carries 4: the hook must see only the
    // first two bytes.
    put16(f, 38, 10);
    put16(f, 40, 0);
    input(f);
    ASSERT_EQ(hookCalls.size(), 1u);
    EXPECT_EQ(hookCalls[0].payload, (Bytes{'a', 'b'}));
}

TEST_F(NetStackTest, SendBufferRefusesMoreThanTheFrameHolds) {
    // Without this mapping netArpOut below would put a 42-byte ARP request in place of the
    // datagram.
    learn(kPeer, kPeerMac);
    netUdpNew(kPeer, netHtons(9));
    hookReply = Bytes(kNetUdpPayloadMax + 1, 'x');
    netProcess(kNetProcessUdpPoll, 0);
    // One byte too many refuses the whole send; nothing is cut down to fit.
    EXPECT_EQ(netLength(), 0u);
    hookReply.resize(kNetUdpPayloadMax);
    netProcess(kNetProcessUdpPoll, 0);
    // The largest payload fills the frame exactly once netArpOut has added the 14 bytes of
    // Ethernet header.
    EXPECT_EQ(netLength(), kNetFrameMax - 14);
    EXPECT_FALSE(netArpOut());
    EXPECT_EQ(netLength(), kNetFrameMax);
}

TEST(NetChecksum, SumsBigEndianWordsWithEndAroundCarry) {
    const u8 data[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    // An IPv4 header with its checksum field at 0. The words add up to 0x2479C, the carry of 2 is
    // added back to give 0x479E, and the complement is 0xB861.
    EXPECT_EQ(static_cast<u16>(~netChecksum(0, data, sizeof(data))), 0xB861u);
    const u8 odd[] = {0x01, 0x02, 0x03};
    // A last odd byte counts as the high half of a word: 0x0102 + 0x0300 = 0x0402.
    EXPECT_EQ(netChecksum(0, odd, 3), 0x0402u);
    EXPECT_EQ(netChecksum(0, odd, 0), 0xFFFFu);  // a sum of 0 is reported as 0xFFFF
}

}  // namespace
