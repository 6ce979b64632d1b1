/*
 * Tests the DHCP client in two ways: through its reply parser alone, and as the network stack
 * drives it. The fixture starts the client afresh on a simulated machine that has no address yet.
 * The parser tests hand over bare DHCP payloads and look at the returned message type and at the
 * lease filled in on the way. The step tests install dhcpPoll as the stack's UDP hook, let one
 * poll send DISCOVER, then put a whole frame in the stack's packet buffer and run an input pass.
 * The poll has to come first, because the reply is judged by the state it leaves.
 */
#include "netlog/dhcp_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/cpu.h"
#include "netlog/net_ipv4.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/netlog/net_test_frames.h"

namespace {

using namespace nettest;

constexpr u32 kServer = ip(10, 0, 2, 2);
constexpr u32 kOffered = ip(10, 0, 2, 16);
constexpr u32 kMask = ip(255, 255, 255, 0);

class DhcpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(1000);
        // At 1000 ticks per millisecond, one step moves the simulated clock on by 100 ms.
        sim().tscStep = 100000;
        netInit();
        netArpInit();
        // The host begins without address, mask or router, so values found there later can only
        // come from a lease.
        netSetHost(0, 0, 0);
        netSetMac(kOwnMac.b);
        dhcpStart(kOwnMac.b, 6);
    }
    void TearDown() override {
        cpuSetTscFrequency(0);
        netInit();
    }
    // Gives back the message type found, or 0 for a reply that is refused; the addresses are left
    // in dhcpLease().
    static u8 parse(const Bytes& payload) { return dhcpParseReply(payload.data(), static_cast<u32>(payload.size())); }
    // Builds a server's options as code, length and data. With end false the closing 255 is left
    // off, so the list stops where the payload stops.
    static Bytes options(u8 type, bool end = true) {
        Bytes o;
        addOption(o, 53, Bytes{type});
        addOption(o, 54, ipBytes(kServer));
        addOption(o, 1, ipBytes(kMask));
        addOption(o, 3, ipBytes(kServer));
        if (end) o.push_back(255);
        return o;
    }
};

TEST_F(DhcpClientTest, StartOpensPort68ToTheServerPortOfBroadcast) {
    UdpConn* c = dhcpConnection();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->localPort, netHtons(68));
    EXPECT_EQ(c->remotePort, netHtons(67));
    EXPECT_EQ(c->remoteAddress, kIpv4Broadcast);
    EXPECT_TRUE(dhcpRunning());
    EXPECT_EQ(dhcpState(), kDhcpStateStart);
}

TEST_F(DhcpClientTest, ReplyForThisClientGivesItsTypeAndLease) {
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpOffer))), kDhcpOffer);
    EXPECT_EQ(dhcpLease()->offered, kOffered);
    EXPECT_EQ(dhcpLease()->serverId, kServer);
    EXPECT_EQ(dhcpLease()->subnetMask, kMask);
    EXPECT_EQ(dhcpLease()->router, kServer);
}

TEST_F(DhcpClientTest, RepliesNotForThisClientAreNone) {
    struct Case {
        const char* what;
        Bytes reply;
    };
    // Apart from the cut one, each case changes a single thing in the reply that the test above
    // accepts, so a failure points at one check.
    Bytes request = dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpOffer));
    // Byte 0 is the op field: 1 is a client's request, 2 a server's reply.
    request[0] = 1;
    Bytes noCookie = dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpOffer));
    // The cookie fills bytes 236 to 239; this spoils its last byte.
    noCookie[239] = 0;
    Mac other = kOwnMac;
    other.b[5] ^= 1;
    Bytes cut = dhcpReply(kDhcpXid, kOwnMac, kOffered, {});
    // The fixed part with its cookie takes 240 bytes, so this is one byte short.
    cut.resize(239);
    const Case cases[] = {
        {"a request", request},
        {"another transaction", dhcpReply(kDhcpXid + 1, kOwnMac, kOffered, options(kDhcpOffer))},
        {"chaddr one byte off", dhcpReply(kDhcpXid, other, kOffered, options(kDhcpOffer))},
        {"hlen 16", dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpOffer), 16)},
        {"hlen 4", dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpOffer), 4)},
        {"hlen 0", dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpOffer), 0)},
        {"no cookie", noCookie},
        {"shorter than the fixed part", cut},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.reply), 0u) << c.what;
}

TEST_F(DhcpClientTest, OptionsAreWalkedInsideThePayloadOnly) {
    // Pads are single bytes; a list without an end is read to its end.
    Bytes padded{0, 0, 0};
    const Bytes o = options(kDhcpAck, false);
    padded.insert(padded.end(), o.begin(), o.end());
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, padded)), kDhcpAck);
    EXPECT_EQ(dhcpLease()->router, kServer);

    // A router option whose data runs past the datagram is not taken, nor
    // is anything after it.
    dhcpStart(kOwnMac.b, 6);
    Bytes past;
    addOption(past, 53, Bytes{kDhcpOffer});
    past.push_back(3);
    past.push_back(8);
    past.insert(past.end(), {10, 0, 2, 9});
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, past)), kDhcpOffer);
    EXPECT_EQ(dhcpLease()->router, 0u);

    // Only a length byte left, or a bare code at the end.
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, Bytes{53})), 0u);
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, Bytes{53, 1})), 0u);

    // 32-bit options shorter than four bytes are skipped by their length.
    dhcpStart(kOwnMac.b, 6);
    // The mask has 2 data bytes, so the walk must advance by 4 to land on the next code. Finding
    // the ACK behind two such options proves it stayed in step.
    Bytes shortMask;
    addOption(shortMask, 1, Bytes{255, 255});
    addOption(shortMask, 54, Bytes{10, 0});
    addOption(shortMask, 53, Bytes{kDhcpAck});
    shortMask.push_back(255);
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, shortMask)), kDhcpAck);
    EXPECT_EQ(dhcpLease()->subnetMask, 0u);
    EXPECT_EQ(dhcpLease()->serverId, 0u);

    // An empty message type is none; the last type seen counts.
    Bytes types;
    addOption(types, 53, Bytes{kDhcpOffer});
    addOption(types, 53, Bytes{});
    addOption(types, 53, Bytes{kDhcpAck});
    EXPECT_EQ(parse(dhcpReply(kDhcpXid, kOwnMac, kOffered, types)), kDhcpAck);
}

// The client's steps as the stack's hook takes them.
using DhcpStepsTest = DhcpClientTest;

TEST_F(DhcpStepsTest, AckWithoutOfferIsTaken) {
    // Fetched while the port is still open, so that the end of the test can see it given up.
    UdpConn* c = dhcpConnection();
    const Bytes ack = udpFrame(kServer, kIpv4Broadcast, 67, 68,
                               dhcpReply(kDhcpXid, kOwnMac, kOffered, options(kDhcpAck)));
    netProcess(kNetProcessUdpPoll, 0);  // no hook: nothing
    netSetUdpHook([](u8 flags) { dhcpPoll(flags); });
    netProcess(kNetProcessUdpPoll, 0);
    // 28 is the IPv4 header of 20 bytes plus the UDP header of 8; the Ethernet header is not
    // counted.
    EXPECT_EQ(netLength(), 28u + kDhcpDiscoverBytes);
    EXPECT_EQ(dhcpState(), kDhcpStateDiscoverSent);
    // Input is taken from the packet buffer, so both the frame and its length must be in place
    // before the pass.
    memcpy(netPacketBuffer(), ack.data(), ack.size());
    netSetLength(static_cast<u32>(ack.size()));
    netProcess(kNetProcessInput, 0);
    netSetUdpHook(nullptr);
    EXPECT_EQ(dhcpState(), kDhcpStateBound);
    EXPECT_FALSE(dhcpRunning());
    EXPECT_EQ(netOwnAddress(), kOffered);
    EXPECT_EQ(netNetmask(), kMask);
    EXPECT_EQ(netRouter(), kServer);
    EXPECT_EQ(c->localPort, 0u);
}

TEST_F(DhcpStepsTest, ANakOrAStrangersReplyIsAStepWithoutProgress) {
    netSetUdpHook([](u8 flags) { dhcpPoll(flags); });
    netProcess(kNetProcessUdpPoll, 0);  // DISCOVER
    // Type 6 is a NAK. The second reply is an ACK that carries another machine's hardware address.
    // Neither may change the state or leave anything to send.
    for (const Bytes& reply : {dhcpReply(kDhcpXid, kOwnMac, kOffered, options(6)),
                               dhcpReply(kDhcpXid, Mac{{1, 2, 3, 4, 5, 6}}, kOffered, options(kDhcpAck))}) {
        const Bytes f = udpFrame(kServer, kIpv4Broadcast, 67, 68, reply);
        memcpy(netPacketBuffer(), f.data(), f.size());
        netSetLength(static_cast<u32>(f.size()));
        netProcess(kNetProcessInput, 0);
        EXPECT_EQ(netLength(), 0u);
        EXPECT_EQ(dhcpState(), kDhcpStateDiscoverSent);
    }
    netSetUdpHook(nullptr);
    EXPECT_EQ(netOwnAddress(), 0u);
    EXPECT_TRUE(dhcpRunning());
}

}  // namespace
