/*
 * Tests the Ethernet log sink from its registry settings down to the bytes of the frames it sends.
 * A fake card stands in for the hardware: frames sent by the sink are kept in card.tx and handed
 * to Peer, which plays the log host and, if asked, a DHCP server by queueing answers in card.rx.
 * Opening takes two steps in a fixed order: ethLogInit finds the card and, without a static
 * address, runs DHCP; ethLogResolveHost then asks for the host's hardware address by ARP. After
 * that each ethLogWrite is judged by the datagrams found on the wire and by the sent and dropped
 * counters.
 */
#include "netlog/ethlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/log.h"
#include "netlog/dhcp_client.h"
#include "netlog/net_ipv4.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/netlog/fake_card.h"

namespace {

using namespace nettest;

constexpr u32 kOwn = ip(10, 0, 2, 15);
constexpr u32 kHost = ip(10, 0, 2, 2);
constexpr u32 kLease = ip(10, 0, 2, 16);
constexpr u32 kMask = ip(255, 255, 255, 0);
constexpr u32 kDns = ip(10, 0, 2, 3);
constexpr u64 kTicksPerMs = 1000;  // a TSC of 1 MHz

// Offsets count from the start of the Ethernet frame: type at 12, ARP opcode at 20 (1 is a
// request), target address at 38. An ARP frame is 14 + 28 = 42 bytes before padding, hence the
// size check.
bool isArpRequestFor(const Bytes& f, u32 target) {
    return f.size() >= 42 && get16(f, 12) == 0x0806 && get16(f, 20) == 1 && getIp(f, 38) == target;
}
// Assumes an IPv4 header of 20 bytes without options, which puts the UDP header at 34 and its
// destination port at 36.
bool isUdpTo(const Bytes& f, u16 port) {
    return f.size() >= 42 && get16(f, 12) == 0x0800 && f[23] == 17 && get16(f, 36) == port;
}
// The end comes from the UDP length and not from the frame size, so padding is left out. That
// length includes the 8 header bytes: for a 9-byte payload it is 17, and the range runs from 42 to
// 34 + 17 = 51. Use it on frames that isUdpTo accepts.
Bytes udpPayload(const Bytes& f) {
    const u32 udpLength = get16(f, 38);
    return Bytes(f.begin() + 42, f.begin() + 34 + udpLength);
}
// Options begin at 240, after the fixed part and the cookie. Each step skips code, length and
// data; the bound keeps the first data byte inside the payload. Gives 0 when there is no message
// type. Pad bytes are not handled, so it suits messages built without them.
u8 dhcpType(const Bytes& payload) {
    for (size_t at = 240; at + 2 < payload.size() && payload[at] != 255; at += 2 + payload[at + 1])
        if (payload[at] == 53) return payload[at + 2];
    return 0;
}

// The other end of the wire: the log host, which answers ARP for its
// address, and optionally a DHCP server on it.
struct Peer {
    explicit Peer(FakeCard& wire) : card(wire) {}
    FakeCard& card;
    bool answersArp = true;
    bool dhcpServer = false;
    bool offers = true;
    std::vector<Bytes> dhcpSeen;

    // Runs for a frame the card sends and answers by queueing into card.rx, so the sink meets the
    // answer when it next receives. The ARP answer goes to the sender address of the request, read
    // at offset 28.
    void onFrame(const Bytes& f) {
        if (answersArp && isArpRequestFor(f, kHost))
            card.rx.push_back(arpFrame(2, kPeerMac, kHost, kOwnMac, getIp(f, 28)));
        if (dhcpServer && isUdpTo(f, 67)) {
            const Bytes m = udpPayload(f);
            // Recorded before the type is looked at, so a message that gets no answer is still
            // seen by the test.
            dhcpSeen.push_back(m);
            const u8 type = dhcpType(m);
            // The transaction number at offset 4 is echoed, since the client refuses replies with
            // another one.
            if (type == kDhcpDiscover && offers) card.rx.push_back(reply(kDhcpOffer, get32(m, 4)));
            if (type == kDhcpRequest) card.rx.push_back(reply(kDhcpAck, get32(m, 4)));
        }
    }
    Bytes reply(u8 type, u32 xid) const {
        Bytes o;
        addOption(o, 53, Bytes{type});
        addOption(o, 54, ipBytes(kHost));
        addOption(o, 1, ipBytes(kMask));
        addOption(o, 3, ipBytes(kHost));
        addOption(o, 6, ipBytes(kDns));
        // Option 51 is the lease time in seconds: 0x0E10 is 3600, one hour.
        addOption(o, 51, Bytes{0, 0, 0x0E, 0x10});
        o.push_back(255);
        Bytes f = udpFrame(kHost, kIpv4Broadcast, 67, 68, dhcpReply(xid, kOwnMac, kLease, o));
        // Overwrites the destination hardware address so that it matches the broadcast IP address.
        // The checksums do not cover these six bytes and stay valid.
        memcpy(&f[0], kBroadcastMac.b, 6);
        return f;
    }
};

class EthLogTest : public ::testing::Test {
protected:
    FakeCard card;
    // Declared after card because it keeps a reference to it.
    Peer peer{card};

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(static_cast<u32>(kTicksPerMs));
        sim().tscStep = 100 * kTicksPerMs;  // every wait ends at its first look at the clock
        // The opener is a plain static function, so it needs this global pointer to reach the
        // fixture's card.
        FakeCard::active() = &card;
        card.peer = [this](const Bytes& f) { peer.onFrame(f); };
        ethLogSetCardOpener(FakeCard::open);
    }
    // Takes back the global hooks before card and peer are destroyed; otherwise a later log line
    // could reach a card that no longer exists.
    void TearDown() override {
        ethLogSetCardOpener(nullptr);
        logSetEthernetWriter(nullptr);
        FakeCard::active() = nullptr;
        cpuSetTscFrequency(0);
        regRelease();
    }

    // An own address of 0 asks for DHCP, and a port of 0 leaves the choice of port to the sink.
    static EthLogSettings settings(u32 own, u32 modes, u16 port = 0) {
        EthLogSettings s{};
        s.ownIp = own;
        s.hostIp = kHost;
        s.bus = 0;
        s.device = 3;
        s.modeFlags = modes;
        s.port = port;
        return s;
    }
    // Opens the sink as start-up does; true when both steps succeed.
    bool open(EthLogSettings s) { return ethLogInit(&s) && ethLogResolveHost(&s); }

    // Selects by destination port and keeps the sending order, so index 0 is the oldest datagram.
    // ARP and DHCP traffic is left out.
    std::vector<Bytes> datagramsTo(u16 port) const {
        std::vector<Bytes> out;
        for (const Bytes& f : card.tx)
            if (isUdpTo(f, port)) out.push_back(f);
        return out;
    }
};

TEST_F(EthLogTest, NoCardLeavesTheSinkOff) {
    // Two ways to have no card: no opener at all, and an opener that fails. In neither case may
    // resolving the host succeed or a frame go out.
    ethLogSetCardOpener(nullptr);
    EthLogSettings s = settings(kOwn, kEthLogModeBinary);
    EXPECT_FALSE(ethLogInit(&s));
    ethLogSetCardOpener(FakeCard::open);
    card.opens = false;
    EXPECT_FALSE(ethLogInit(&s));
    EXPECT_FALSE(ethLogResolveHost(&s));
    EXPECT_TRUE(card.tx.empty());
}

TEST_F(EthLogTest, BinaryRecordsCarryContiguousNumbersFromZero) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary)));
    EXPECT_EQ(card.opened.device, 3u);
    // Covers ordinary text, a line longer than the syslog limit of 1024 bytes, and a line that is
    // only a newline.
    const std::vector<std::string> lines = {"first line\n", "second\n", std::string(1100, 'x') + "\n", "\n"};
    for (const std::string& line : lines) ethLogWrite(5, 0, line.c_str());

    const std::vector<Bytes> records = datagramsTo(kEthLogBinaryPort);
    ASSERT_EQ(records.size(), lines.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes& f = records[i];
        EXPECT_TRUE(macAt(f, 0, kPeerMac));
        EXPECT_TRUE(macAt(f, 6, kOwnMac));
        EXPECT_EQ(getIp(f, 26), kOwn);
        EXPECT_EQ(getIp(f, 30), kHost);
        EXPECT_EQ(f[22], 64u);
        // Offset 34 is the source port; the sink uses the same number at both ends.
        EXPECT_EQ(get16(f, 34), kEthLogBinaryPort);
        EXPECT_TRUE(ipHeaderVerifies(f));
        EXPECT_TRUE(upperVerifies(f, 17, get16(f, 38)));
        const Bytes p = udpPayload(f);
        // A record has a 6-byte header of three little-endian 16-bit fields: a fixed mark, the
        // sequence number and the text length. The length counts the closing NUL, so "second\n"
        // gives 7 + 1 = 8 and a payload of 14 bytes.
        const u32 length = p[4] | p[5] << 8;
        EXPECT_EQ(p[0] | p[1] << 8, 0x1212);
        EXPECT_EQ(static_cast<u32>(p[2] | p[3] << 8), i) << "sequence of record " << i;
        EXPECT_EQ(length, lines[i].size() + 1);
        EXPECT_LE(length, kEthLogTextMax);
        ASSERT_EQ(p.size(), length + 6);
        EXPECT_EQ(std::string(p.begin() + 6, p.end()), lines[i] + std::string(1, '\0'));
    }
    EXPECT_EQ(ethLogCounters()->linesSent, lines.size());
}

TEST_F(EthLogTest, LongBinaryLineIsCutToTheLimitWithoutItsNul) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary)));
    const std::string line(2000, 'y');
    ethLogWrite(3, 0, line.c_str());
    const std::vector<Bytes> records = datagramsTo(kEthLogBinaryPort);
    ASSERT_EQ(records.size(), 1u);
    const Bytes p = udpPayload(records[0]);
    // The text is cut to 1446 bytes; with the 6-byte header that makes a payload of 1452, and with
    // 42 bytes of Ethernet, IPv4 and UDP headers a frame of 1494. A cut line has no room for its
    // NUL, so a reader must go by the length field.
    EXPECT_EQ(p[4] | p[5] << 8, 1446);
    ASSERT_EQ(p.size(), 1452u);
    EXPECT_EQ(std::count(p.begin() + 6, p.end(), 0), 0);
    EXPECT_LE(records[0].size(), kNetFrameMax);
}

TEST_F(EthLogTest, SyslogLinesCarryLevelAndMacAndAreCutAt1024Bytes) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeSyslog | kEthLogModeForce10M)));
    ethLogWrite(3, 0, "Init CPU\n");
    ethLogWrite(0, 0, "failed\n");
    const std::string longLine = std::string(1023, 'z');
    ethLogWrite(5, 0, longLine.c_str());
    const std::vector<Bytes> lines = datagramsTo(kEthLogSyslogPort);
    ASSERT_EQ(lines.size(), 3u);
    const auto text = [](const Bytes& f) {
        const Bytes p = udpPayload(f);
        return std::string(p.begin(), p.end());
    };
    EXPECT_EQ(text(lines[0]), "<3> 52:54:00:12:34:56 Init CPU\n");
    EXPECT_EQ(text(lines[1]), "<0> 52:54:00:12:34:56 failed\n");
    const std::string cut = text(lines[2]);
    EXPECT_EQ(cut.size(), 1024u);
    // The prefix takes 22 bytes: "<5>" is 3, the hardware address 17, and there are two spaces.
    // That leaves 1002 of the 1023 characters. The limit holds for prefix and text together.
    EXPECT_EQ(cut, "<5> 52:54:00:12:34:56 " + longLine.substr(0, 1024 - 22));
    EXPECT_EQ(get16(lines[0], 34), kEthLogSyslogPort);
}

TEST_F(EthLogTest, BothFormsWithoutPortSendSyslogToTheBinaryPort) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary | kEthLogModeSyslog)));
    ethLogWrite(5, 0, "x\n");
    const std::vector<Bytes> lines = datagramsTo(kEthLogBinaryPort);
    // Asking for both forms does not double the traffic: one line gives one datagram, and its
    // first character shows that it is the syslog form.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(udpPayload(lines[0])[0], '<');
}

TEST_F(EthLogTest, LinesFromTheLogCoreReachTheHost) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeSyslog, 1514)));
    // Both sinks are switched on together, so the same line must turn up on the wire and on the
    // serial port, there without a check on its prefix.
    const u8 sinks = kLogSinkSerial | kLogSinkEthernet;
    logSetFlags(&sinks);
    logPrint(3, "hello %d\n", 7);
    const std::vector<Bytes> lines = datagramsTo(1514);
    ASSERT_EQ(lines.size(), 1u);
    const Bytes p = udpPayload(lines[0]);
    EXPECT_EQ(std::string(p.begin(), p.end()), "<3> 52:54:00:12:34:56 hello 7\n");
    EXPECT_NE(serialText().find("hello 7"), std::string::npos);
}

TEST_F(EthLogTest, UnreachableHostFailsAfterThreeArpRequestsAndSaysSo) {
    peer.answersArp = false;
    EthLogSettings s = settings(kOwn, kEthLogModeBinary);
    // With a static address nothing has to be asked of the network yet, so this step succeeds and
    // the silent host only shows in the next one.
    ASSERT_TRUE(ethLogInit(&s));
    EXPECT_FALSE(ethLogResolveHost(&s));
    u32 requests = 0;
    for (const Bytes& f : card.tx) requests += isArpRequestFor(f, kHost) ? 1 : 0;
    EXPECT_EQ(requests, 3u);
    EXPECT_NE(serialText().find("[/LOG] destination not found \"host_IP\"=\"10.0.2.2\""), std::string::npos);
    // A line after a failed resolution goes nowhere but costs nothing.
    ethLogWrite(5, 0, "lost\n");
    EXPECT_TRUE(datagramsTo(kEthLogBinaryPort).empty());
}

TEST_F(EthLogTest, DhcpExchangeLeasesTheAddressItUsesAfterwards) {
    peer.dhcpServer = true;
    EthLogSettings s = settings(0, kEthLogModeBinary);
    ASSERT_TRUE(ethLogInit(&s));
    EXPECT_EQ(dhcpConnection()->localPort, 0u);  // released
    ASSERT_TRUE(ethLogResolveHost(&s));
    ASSERT_EQ(peer.dhcpSeen.size(), 2u);
    const Bytes& discover = peer.dhcpSeen[0];
    const Bytes& request = peer.dhcpSeen[1];
    // 240 fixed bytes, 3 for the message type, 5 for the parameter list and 1 for the end make
    // 249. The request has 240 + 3 + 6 + 6 + 1 = 256, with server and offered address at 6 bytes
    // each.
    EXPECT_EQ(discover.size(), 249u);
    EXPECT_EQ(dhcpType(discover), kDhcpDiscover);
    EXPECT_EQ(request.size(), 256u);
    EXPECT_EQ(dhcpType(request), kDhcpRequest);
    // REQUEST: 53 = 3, 54 = the server, 50 = the offered address, end.
    EXPECT_EQ(Bytes(request.begin() + 243, request.end()), (Bytes{54, 4, 10, 0, 2, 2, 50, 4, 10, 0, 2, 16, 255}));
    EXPECT_EQ(Bytes(discover.begin() + 240, discover.end()), (Bytes{53, 1, 1, 55, 3, 1, 3, 6, 255}));
    for (const Bytes& m : peer.dhcpSeen) {
        EXPECT_EQ(m[0], 1u);
        EXPECT_EQ(m[2], 6u);
        // The broadcast flag asks the server to answer by broadcast, as the client has no address
        // to receive on yet.
        EXPECT_EQ(get16(m, 10), 0x8000u);
        EXPECT_EQ(memcmp(&m[28], kOwnMac.b, 6), 0);
    }
    const Bytes& first = card.tx[0];
    EXPECT_TRUE(macAt(first, 0, kBroadcastMac));
    EXPECT_EQ(getIp(first, 26), 0u);
    EXPECT_EQ(getIp(first, 30), kIpv4Broadcast);
    EXPECT_EQ(get16(first, 34), 68u);
    EXPECT_EQ(get16(first, 36), 67u);

    EXPECT_EQ(netOwnAddress(), kLease);
    EXPECT_EQ(netNetmask(), kMask);
    EXPECT_EQ(netRouter(), kHost);
    EXPECT_EQ(dhcpState(), kDhcpStateBound);
    EXPECT_NE(serialText().find("Acquiring IP address via DHCP"), std::string::npos);

    // The lease must be in real use and not just stored: the record's source address has to be the
    // leased one.
    ethLogWrite(5, 0, "leased\n");
    const std::vector<Bytes> records = datagramsTo(kEthLogBinaryPort);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(getIp(records[0], 26), kLease);
}

TEST_F(EthLogTest, WithoutDhcpServerFiveDiscoversGoOut101StepsApartAndTheSinkStaysOff) {
    peer.answersArp = false;
    EthLogSettings s = settings(0, kEthLogModeBinary);
    EXPECT_FALSE(ethLogInit(&s));
    ASSERT_EQ(card.tx.size(), 5u);
    for (size_t i = 0; i < card.tx.size(); ++i) {
        EXPECT_TRUE(isUdpTo(card.tx[i], 67));
        EXPECT_EQ(dhcpType(udpPayload(card.tx[i])), kDhcpDiscover);
        // One pass sends DISCOVER, 101 passes take a step each.
        if (i > 0) {
            // The card notes how many receive calls had been made at each send, which measures the
            // distance in passes and not in time.
            EXPECT_EQ(card.txAtReceiveCall[i] - card.txAtReceiveCall[i - 1], 102u);
        }
    }
    EXPECT_FALSE(ethLogResolveHost(&s));
}

TEST_F(EthLogTest, DhcpTimeoutHoldsUnderAFloodOfFrames) {
    peer.answersArp = false;
    card.flood = [] { return udpFrame(kHost, ip(10, 0, 2, 99), 1, 2, Bytes(8)); };
    EthLogSettings s = settings(0, kEthLogModeBinary);
    EXPECT_FALSE(ethLogInit(&s));
    EXPECT_EQ(card.tx.size(), 5u);
    EXPECT_FALSE(dhcpRunning());
}

TEST_F(EthLogTest, PingAndTcpSynAreAnsweredWhileLogging) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary)));
    // Queued after opening, so that the exchange with the host does not use them up. Clearing
    // card.tx then makes index 0 the first frame sent during the write.
    card.rx.push_back(icmpEcho(kHost, kOwn, 0x77, 1, Bytes(32, 0xAB)));
    card.rx.push_back(tcpFrame(kHost, kOwn, 5555, 80, 1000, 0, 0x02));
    card.tx.clear();
    ethLogWrite(5, 0, "line\n");
    ASSERT_GE(card.tx.size(), 3u);
    EXPECT_EQ(card.tx[0][34], 0u);  // echo reply
    EXPECT_EQ(card.tx[0].size(), 14u + 20 + 8 + 32);
    // The TCP header starts at 34, so its flags are at 47 and its acknowledgement number at 42.
    // 0x14 is RST with ACK. The SYN counts as one byte, so sequence 1000 is acknowledged with
    // 1001.
    EXPECT_EQ(card.tx[1][47], 0x14u);  // reset
    EXPECT_EQ(get32(card.tx[1], 42), 1001u);
    EXPECT_EQ(datagramsTo(kEthLogBinaryPort).size(), 1u);
}

TEST_F(EthLogTest, ShortFramesArePaddedToTheMinimum) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary)));
    card.rx.push_back(arpFrame(1, kPeerMac, kHost, Mac{}, kOwn));
    card.tx.clear();
    ethLogWrite(5, 0, "a\n");
    ASSERT_GE(card.tx.size(), 2u);
    EXPECT_EQ(card.tx[0].size(), kNetFrameMin);  // the ARP reply
    // The ARP reply ends at byte 42; what follows must be zeros and not leftovers of an earlier
    // frame.
    EXPECT_TRUE(std::all_of(card.tx[0].begin() + 42, card.tx[0].end(), [](u8 b) { return b == 0; }));
    // The record is 6 header bytes, 2 of text and the NUL; with 42 bytes of headers that is 51,
    // below the minimum.
    EXPECT_EQ(card.tx[1].size(), kNetFrameMin);  // a 9-byte record
}

TEST_F(EthLogTest, AFloodOfFramesNeitherHoldsTheLineBackNorTheCpu) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary)));
    card.flood = [] { return udpFrame(kHost, kOwn, 9, 9, Bytes(8)); };
    // Reset after opening, so the limit below is held against the receive calls of this one write.
    card.receiveCalls = 0;
    ethLogWrite(5, 0, "through\n");
    EXPECT_LE(card.receiveCalls, kEthLogPassLimit);
    EXPECT_EQ(datagramsTo(kEthLogBinaryPort).size(), 1u);
    EXPECT_EQ(ethLogCounters()->linesSent, 1u);
}

// A card that stops taking frames costs a few bounded sends; after them its
// lines are dropped and counted without waiting on it, and the log's other
// sinks carry on.
TEST_F(EthLogTest, DeadCardDropsAndCountsLinesWithoutStallingTheLog) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeBinary)));
    ethLogWrite(5, 0, "alive\n");
    card.dead = true;
    // Each failed send costs 10 ms of simulated time. With the clock step lowered to 1 tick below,
    // failed sends make up nearly all the time measured.
    card.failedSendTicks = 10 * kTicksPerMs;
    card.sendCalls = 0;
    const u32 droppedBefore = ethLogCounters()->linesDropped;  // the ARP REQUEST line of the resolution
    const u8 sinks = kLogSinkSerial | kLogSinkEthernet;
    logSetFlags(&sinks);
    sim().tscStep = 1;
    const u64 start = sim().tsc;
    constexpr u32 kLines = 1000;
    for (u32 i = 0; i < kLines; ++i) logPrint(5, "line %u\n", i);
    EXPECT_EQ(ethLogCounters()->linesDropped - droppedBefore, kLines);
    EXPECT_EQ(ethLogCounters()->linesSent, 1u);
    // A few sends fail before the card is given up, then about one line in 64 is tried as a probe:
    // 3 + 15 + 1 = 19 sends at most. At 10 ms each that is 190 ms, which fits under the 300 ms
    // checked below.
    EXPECT_LE(card.sendCalls, 3 + kLines / 64 + 1);
    EXPECT_LT(sim().tsc - start, 300 * kTicksPerMs);  // not 1000 waits of 10 ms
    EXPECT_NE(serialText().find("line 999"), std::string::npos);

    // Back to life: a probe line finds it and the numbers show the gap.
    card.dead = false;
    // 64 lines are enough to include one probe, whichever line the count stood at.
    for (u32 i = 0; i < 64; ++i) ethLogWrite(5, 0, "again\n");
    const std::vector<Bytes> records = datagramsTo(kEthLogBinaryPort);
    ASSERT_GE(records.size(), 2u);
    const Bytes p = udpPayload(records[1]);
    // The line before the failure had number 0. If dropped lines took no numbers, this one would
    // be 1; a larger number lets the host see that lines are missing.
    EXPECT_GT(static_cast<u32>(p[2] | p[3] << 8), 1u);
}

TEST_F(EthLogTest, LinkDownDropsLinesWithoutTouchingTheCard) {
    ASSERT_TRUE(open(settings(kOwn, kEthLogModeSyslog)));
    card.link = false;
    card.sendCalls = 0;
    card.receiveCalls = 0;
    const u32 droppedBefore = ethLogCounters()->linesDropped;
    for (int i = 0; i < 10; ++i) ethLogWrite(5, 0, "down\n");
    // The link is checked before the card is used, so neither sending nor receiving may be called,
    // yet each line is still counted as dropped.
    EXPECT_EQ(card.sendCalls, 0u);
    EXPECT_EQ(card.receiveCalls, 0u);
    EXPECT_EQ(ethLogCounters()->linesDropped - droppedBefore, 10u);
}

TEST_F(EthLogTest, FormatsAddressesInFrameOrder) {
    EXPECT_STREQ(ethLogFormatIp(ip(192, 168, 0, 254)), "192.168.0.254");
    EXPECT_STREQ(ethLogFormatIp(0), "0.0.0.0");
}

// ---- [/LOG] --------------------------------------------------------------------

class EthLogConfigTest : public EthLogTest {
protected:
    void SetUp() override {
        EthLogTest::SetUp();
        ASSERT_TRUE(regCreate());
    }
    static void text(const char* key, const char* value) {
        // The stored size includes the closing NUL.
        regWriteString("/LOG", key, value, static_cast<u32>(strlen(value) + 1));
    }
};

TEST_F(EthLogConfigTest, ReadsAddressesCardAndPortAndChoosesSyslog) {
    text("host_IP", "192.168.1.7");
    text("target_IP", "192.168.1.50");
    // Only the low byte of the bus number is kept: 0x102 becomes 2.
    regWriteDword("/LOG", "bus", 0x102);
    regWriteDword("/LOG", "device", 25);
    regWriteDword("/LOG", "function", 1);
    regWriteDword("/LOG", "host_port", 5140);
    EthLogSettings s{};
    ASSERT_TRUE(ethLogReadConfig(&s));
    EXPECT_EQ(s.hostIp, ip(192, 168, 1, 7));
    EXPECT_EQ(s.ownIp, ip(192, 168, 1, 50));
    EXPECT_EQ(s.bus, 2u);
    EXPECT_EQ(s.device, 25u);
    EXPECT_EQ(s.function, 1u);
    EXPECT_EQ(s.modeFlags, 10u);
    EXPECT_EQ(s.port, 5140u);
    EXPECT_EQ(serialText(), "");
}

TEST_F(EthLogConfigTest, MissingOrBadKeysSayWhat) {
    struct Case {
        const char* host;
        bool bus, device;
        const char* target;
        bool result;
        const char* message;  // null: none
    };
    // A missing host is no error and says nothing: logging was simply not asked for. A bad host,
    // bus or device turns the sink off with a message, while a bad own address such as "10.0.2"
    // only falls back to DHCP and still succeeds.
    const Case cases[] = {
        {nullptr, true, true, nullptr, false, nullptr},
        {"10.0.2.256", true, true, nullptr, false, "Failed to convert server ip address. Disable Ethernet logging.\n"},
        {"10.0.2.2", false, true, nullptr, false,
         "Key bus number is missing in LOG Section. Disable Ethernet logging.\n"},
        {"10.0.2.2", true, false, nullptr, false,
         "Key device number is missing in LOG Section. Disable Ethernet logging.\n"},
        {"10.0.2.2", true, true, "10.0.2", true, "Failed to convert client ip address. Try to use dhcp.\n"},
        {"10.0.2.2", true, true, nullptr, true, nullptr},
    };
    for (const Case& c : cases) {
        // A new registry and an empty log for each row, so that keys and messages of one case
        // cannot decide the next.
        regRelease();
        ASSERT_TRUE(regCreate());
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        if (c.host != nullptr) text("host_IP", c.host);
        if (c.bus) regWriteDword("/LOG", "bus", 0);
        if (c.device) regWriteDword("/LOG", "device", 3);
        if (c.target != nullptr) text("target_IP", c.target);
        EthLogSettings s{};
        // Filled with a value that is not zero, so the check for 0 below proves that the reader
        // wrote the field itself.
        s.ownIp = 0x01010101;
        EXPECT_EQ(ethLogReadConfig(&s), c.result) << (c.host ? c.host : "no host");
        const std::string log = serialText();
        if (c.message == nullptr) {
            EXPECT_EQ(log, "") << (c.host ? c.host : "no host");
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        if (c.result) {
            EXPECT_EQ(s.ownIp, 0u);  // DHCP
            // The port used when host_port is not given.
            EXPECT_EQ(s.port, 514u);
        }
    }
}

TEST_F(EthLogConfigTest, OverlongAddressTextIsRefused) {
    // A valid address followed by 100 spaces, 108 characters in all. Bus and device are set, so
    // the refusal can only come from the address text.
    text("host_IP", ("10.0.2.2" + std::string(100, ' ')).c_str());
    regWriteDword("/LOG", "bus", 0);
    regWriteDword("/LOG", "device", 3);
    EthLogSettings s{};
    EXPECT_FALSE(ethLogReadConfig(&s));
}

}  // namespace
