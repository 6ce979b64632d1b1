// The Ethernet log's card on the emulated machine: the first network
// function is chosen the way the log's settings name it, reserved, opened,
// and sends one UDP broadcast that the host side finds in QEMU's dump of
// the network, then asks for the router's MAC and takes the answer from the
// receive ring. A card without a driver gets its line and the image goes on.
#include <stddef.h>

#include "kernel/hw.h"
#include "kernel/log.h"
#include "memory/paging.h"
#include "netlog/net_card.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

namespace {

constexpr u8 kClassNetwork = 0x02;
constexpr u8 kSubclassEthernet = 0x00;
constexpr u16 kProbePort = 5514;
constexpr u32 kWindow = 0x10000;
constexpr u32 kOwnIp = 0x0A00020F;

struct __attribute__((packed)) ProbeFrame {
    u8 destination[6];
    u8 source[6];
    u16 etherType;  // big-endian, as every field below
    u8 versionIhl;
    u8 tos;
    u16 totalLength;
    u16 id;
    u16 fragment;
    u8 ttl;
    u8 protocol;
    u16 checksum;
    u32 sourceIp;
    u32 destinationIp;
    u16 sourcePort;
    u16 destinationPort;
    u16 udpLength;
    u16 udpChecksum;
    char payload[32];
};
static_assert(offsetof(ProbeFrame, versionIhl) == 14 && offsetof(ProbeFrame, sourcePort) == 34 &&
                  sizeof(ProbeFrame) == 74,
              "Ethernet, IPv4 and UDP headers");

u16 be16(u32 v) { return static_cast<u16>((v >> 8 & 0xFF) | (v & 0xFF) << 8); }
u32 be32(u32 v) { return (v >> 24) | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }

u16 ipChecksum(const void* data, u32 length) {
    const u8* p = static_cast<const u8*>(data);
    u32 sum = 0;
    for (u32 i = 0; i + 1 < length; i += 2) sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return be16(~sum & 0xFFFF);
}

void sendProbe(const u8* mac, const char* text) {
    ProbeFrame f{};
    for (u32 i = 0; i < 6; ++i) {
        f.destination[i] = 0xFF;
        f.source[i] = mac[i];
    }
    f.etherType = be16(0x0800);
    f.versionIhl = 0x45;
    f.totalLength = be16(sizeof(ProbeFrame) - 14);
    f.ttl = 64;
    f.protocol = 17;
    f.sourceIp = be32(kOwnIp);  // slirp's first lease
    f.destinationIp = 0xFFFFFFFFu;
    f.sourcePort = be16(kProbePort);
    f.destinationPort = be16(kProbePort);
    f.udpLength = be16(sizeof(ProbeFrame) - 34);
    for (u32 i = 0; text[i] != 0 && i < sizeof f.payload; ++i) f.payload[i] = text[i];
    f.checksum = ipChecksum(&f.versionIhl, 20);
    const u32 result = netCardSend(&f, sizeof f);
    logPrint(kKtestLogLevel, "KTEST probe sent: result %u, %u timeouts\n", result, netCardSendTimeouts());
    ktestCheck(result == kNetSendOk, "the probe frame was not sent");
}

struct __attribute__((packed)) ArpFrame {
    u8 destination[6];
    u8 source[6];
    u16 etherType;
    u16 hardware;
    u16 protocol;
    u8 hardwareLength;
    u8 protocolLength;
    u16 operation;
    u8 senderMac[6];
    u32 senderIp;
    u8 targetMac[6];
    u32 targetIp;
    u8 pad[18];
};
static_assert(offsetof(ArpFrame, senderMac) == 22 && sizeof(ArpFrame) == 60, "ARP frame");

constexpr u16 kEtherTypeArp = 0x0806;
constexpr u16 kArpRequest = 1;
constexpr u16 kArpReply = 2;
constexpr u32 kGatewayIp = 0x0A000202;  // slirp's router
constexpr u32 kReplyPolls = 2000000;

// Asks the user network for its router's MAC: the answer comes through the
// receive ring.
void askForTheRouter(const u8* mac) {
    ArpFrame a{};
    for (u32 i = 0; i < 6; ++i) {
        a.destination[i] = 0xFF;
        a.source[i] = a.senderMac[i] = mac[i];
    }
    a.etherType = be16(kEtherTypeArp);
    a.hardware = be16(1);
    a.protocol = be16(0x0800);
    a.hardwareLength = 6;
    a.protocolLength = 4;
    a.operation = be16(kArpRequest);
    a.senderIp = be32(kOwnIp);
    a.targetIp = be32(kGatewayIp);
    ktestCheck(netCardSend(&a, sizeof a) == kNetSendOk, "the ARP request was not sent");
    u8 frame[kNetFrameMax];
    for (u32 n = 0; n < kReplyPolls; ++n) {
        const u32 length = netCardReceive(frame, sizeof frame);
        if (length < 42) continue;
        const ArpFrame* r = reinterpret_cast<const ArpFrame*>(frame);
        if (r->etherType != be16(kEtherTypeArp) || r->operation != be16(kArpReply) || r->senderIp != be32(kGatewayIp))
            continue;
        logPrint(kKtestLogLevel, "KTEST ARP reply of %u bytes from %02X:%02X:%02X:%02X:%02X:%02X\n", length,
                 r->senderMac[0], r->senderMac[1], r->senderMac[2], r->senderMac[3], r->senderMac[4], r->senderMac[5]);
        return;
    }
    ktestFail("no ARP reply received");
}

}  // namespace

void bootContinue() {
    ktestStart();
    // The drivers' waits are meant in real time: with the time-stamp counter
    // measured first they hold under an emulator too (the emulated PHY takes
    // half a second to negotiate).
    startRunUpTo("Init interrupts");
    u8 bus = 0, device = 0, function = 0;
    ktestCheck(pciProbeFindClass(kClassNetwork, kSubclassEthernet, &bus, &device, &function), "no network card");
    const u32 id = pciCfgRead32(bus, device, function, kPciCfgVendorDevice);
    logPrint(kKtestLogLevel, "KTEST card 0x%04X/0x%04X at %u/%u/%u\n", id & 0xFFFF, id >> 16, bus, device, function);
    const u32 bar = pciCfgRead32(bus, device, function, kPciCfgBar0);
    if ((bar & kPciBarIo) == 0 && memPagingActive())
        ktestCheck(memMapIdentityUncached(bar & kPciBarAddressMask, kWindow), "BAR 0 not mapped");

    EthLogSettings settings{};
    settings.bus = bus;
    settings.device = device;
    settings.function = function;
    if (!ethLogInitDevice(&settings)) {
        logPrint(kKtestLogLevel, "KTEST no card opened, start-up goes on\n");
        u8 b = 0, d = 0, f = 0;
        pciGetHvFunction(&b, &d, &f);
        ktestCheck(d == 255, "a card that was not opened is reserved");
        ktestPass();
    }
    u8 b = 0, d = 0, f = 0;
    pciGetHvFunction(&b, &d, &f);
    ktestCheck(b == bus && d == device && f == function, "the card is not reserved for the hypervisor");
    u8 mac[6];
    ktestCheck(netCardMac(mac), "no MAC");
    logPrint(kKtestLogLevel, "KTEST opened, MAC %02X:%02X:%02X:%02X:%02X:%02X, link %u\n", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5], netCardLinkUp() ? 1u : 0u);
    char text[32] = "QVNET probe 0000:0000";
    const char* hex = "0123456789ABCDEF";
    for (u32 i = 0; i < 4; ++i) {
        text[12 + i] = hex[(id >> (12 - 4 * i)) & 0xF];
        text[17 + i] = hex[(id >> (28 - 4 * i)) & 0xF];
    }
    sendProbe(mac, text);
    askForTheRouter(mac);
    ktestPass();
}
