// libFuzzer target: the Ethernet log's receive path on frames from the
// wire. The input is a flag byte and a list of frames (a 16-bit length,
// then that many bytes); the sink is opened with a static address and its
// log host resolved, then, as the flags say, the DHCP client is started
// (every destination taken, replies parsed) and a line is logged while the
// frames arrive. Whatever the frames, every frame sent has a length between
// the shortest and the longest frame, the sink's poll takes no more passes
// than it allows, and the sanitizer catches any access past a buffer.
#include <cstring>
#include <deque>
#include <vector>

#include "kernel/cpu.h"
#include "netlog/dhcp_client.h"
#include "netlog/ethlog.h"
#include "netlog/net_ipv4.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kOwn = 0x0F02000A;   // 10.0.2.15
constexpr u32 kHost = 0x0202000A;  // 10.0.2.2
constexpr u8 kOwnMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr u8 kHostMac[6] = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};
constexpr u8 kFlagDhcp = 1u << 0;
constexpr u8 kFlagSyslog = 1u << 1;
constexpr u8 kFlagLine = 1u << 2;
constexpr u32 kMaxFrames = 64;

std::deque<std::vector<u8>> wire;
bool arpAnswer;  // before the frames: the host answers its ARP request
u32 receives;

u32 send(const u8* frame, u32 length) {
    if (length < kNetFrameMin || length > kNetFrameMax) __builtin_trap();
    const auto* eth = reinterpret_cast<const EthHeader*>(frame);
    if (arpAnswer && eth->type == netHtons(kEtherTypeArp)) {
        std::vector<u8> reply(kNetArpFrameBytes);
        auto* re = reinterpret_cast<EthHeader*>(reply.data());
        memcpy(re->destination, kOwnMac, 6);
        memcpy(re->source, kHostMac, 6);
        re->type = netHtons(kEtherTypeArp);
        auto* a = reinterpret_cast<ArpPacket*>(reply.data() + sizeof(EthHeader));
        a->hardwareType = netHtons(kArpHardwareEthernet);
        a->protocolType = netHtons(kEtherTypeIpv4);
        a->hardwareLength = 6;
        a->protocolLength = 4;
        a->operation = netHtons(kArpOpReply);
        memcpy(a->senderMac, kHostMac, 6);
        a->senderIp = kHost;
        memcpy(a->targetMac, kOwnMac, 6);
        a->targetIp = kOwn;
        wire.push_back(reply);
    }
    return length;
}

u32 receive(u8* buffer, u32 capacity) {
    ++receives;
    if (wire.empty()) return 0;
    std::vector<u8> frame = wire.front();
    wire.pop_front();
    if (frame.empty() || frame.size() > capacity) return 0;
    memcpy(buffer, frame.data(), frame.size());
    return static_cast<u32>(frame.size());
}

bool open(EthLogSettings*, EthCard* card) {
    card->send = send;
    card->receive = receive;
    card->linkUp = nullptr;
    memcpy(card->mac, kOwnMac, 6);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    sim().reset();
    cpuSetTscFrequency(1000);
    sim().tscStep = 1000000;  // every wait ends at its first look at the clock
    const u8 flags = data[0];
    ++data;
    --size;

    wire.clear();
    arpAnswer = true;
    ethLogSetCardOpener(open);
    EthLogSettings settings{};
    settings.ownIp = kOwn;
    settings.hostIp = kHost;
    settings.modeFlags = (flags & kFlagSyslog) ? kEthLogModeSyslog : kEthLogModeBinary;
    if (!ethLogInit(&settings) || !ethLogResolveHost(&settings)) __builtin_trap();
    arpAnswer = false;
    wire.clear();

    if (flags & kFlagDhcp) {
        netSetHost(0, 0, 0);
        dhcpStart(kOwnMac, 6);
    }
    u32 frames = 0;
    while (size >= 2 && frames < kMaxFrames) {
        size_t length = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
        data += 2;
        size -= 2;
        if (length > size) length = size;
        wire.emplace_back(data, data + length);
        data += length;
        size -= length;
        ++frames;
    }

    // A line polls at most the pass limit; the rest of the frames go
    // through plain polls.
    for (u32 round = 0; round <= kMaxFrames && !wire.empty(); ++round) {
        receives = 0;
        if (flags & kFlagLine) {
            ethLogWrite(5, 0, "fuzz line\n");
        } else {
            ethLogPoll(0);
        }
        if (receives > kEthLogPassLimit) __builtin_trap();
    }
    return 0;
}
