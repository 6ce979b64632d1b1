// The Ethernet log sink. Everything runs by polling on the CPU that logs:
// at start-up, and afterwards inside the log flush under the log lock. So
// every pass is bounded, a frame flood cannot keep a line or DHCP from its
// turn, and a card that stops answering costs a few bounded sends and then
// nothing: its lines are dropped and counted, and the other sinks go on.
#include "netlog/ethlog.h"

#include "config/registry.h"
#include "kernel/delay.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "netlog/dhcp_client.h"
#include "netlog/net_ipv4.h"

namespace {

constexpr u8 kFormNone = 0;
constexpr u8 kFormBinary = 1;
constexpr u8 kFormSyslog = 8;

constexpr u32 kStaticNetmask = 0x00FFFFFF;  // 255.255.255.0 in frame order
constexpr u32 kResolveMs = 3000;
constexpr u32 kArpRequestEveryMs = 1000;
// After this many frame passes in a row one pass polls the connections, so
// that the pending line and the DHCP steps get their turn in a flood.
constexpr u32 kFrameRunMax = 8;
// A card that failed this many sends in a row is taken as not answering:
// the lines are dropped without touching it, and one line in kProbeEvery
// tries it again.
constexpr u32 kQuietAfter = 3;
constexpr u32 kProbeEvery = 64;
constexpr u32 kIpTextMax = 64;

enum class LineOutcome : u8 { kNone, kSent, kLost };

struct Sink {
    u8 form;
    bool connectionOpen;
    bool stackRunning;  // the card is open and the stack has (or seeks) an address
    bool inPoll;
    bool pending;
    bool lineInBuffer;  // the datagram the hook just built carries the line
    LineOutcome outcome;
    const char* pendingText;
    u16 pendingLength;
    u32 pendingLevel;
    u16 sequence;
    UdpConn* connection;
    u32 failedSends;  // in a row
    u32 quietLines;
    EthLogCounters counters;
};

Sink sink;
EthCard card;
EthCardOpener cardOpener;
char ipText[16];

bool linkDown() { return card.linkUp != nullptr && !card.linkUp(); }

// Sends the frame in the packet buffer, padded to the shortest frame.
bool transmit() {
    if (linkDown()) {
        ++sink.counters.framesNotSent;
        return false;
    }
    u8* frame = netPacketBuffer();
    u32 length = netLength();
    if (length < kNetFrameMin) {
        memset(frame + length, 0, kNetFrameMin - length);
        length = kNetFrameMin;
    }
    if (card.send(frame, length) == 0) {
        ++sink.counters.framesNotSent;
        if (sink.failedSends < kQuietAfter) ++sink.failedSends;
        return false;
    }
    sink.failedSends = 0;
    return true;
}

// Frames and sends the datagram the stack produced; true when ARP output
// put a request for its next hop in its place.
bool sendDatagram() {
    const bool line = sink.lineInBuffer;
    sink.lineInBuffer = false;
    const bool replaced = netArpOut();
    const bool sent = transmit();
    if (line) {
        // A line replaced by an ARP request never went towards the host: it
        // gives its number back, so that the host sees no gap for it.
        if (replaced && sink.form == kFormBinary) --sink.sequence;
        sink.outcome = sent && !replaced ? LineOutcome::kSent : LineOutcome::kLost;
    }
    return replaced;
}

void sendPacket() {
    if (!sink.pending) return;
    u8* out = netAppData();
    u32 length = 0;
    if (sink.form == kFormBinary) {
        EthLogRecord record{kEthLogMarker, sink.sequence++, sink.pendingLength};
        memcpy(out, &record, sizeof(record));
        memcpy(out + sizeof(record), sink.pendingText, sink.pendingLength);
        length = sizeof(record) + sink.pendingLength;
    } else {
        const u8* mac = netOwnMac();
        int n = snprintf(reinterpret_cast<char*>(out), kEthLogSyslogHeaderMax, "<%d> %02X:%02X:%02X:%02X:%02X:%02X ",
                         static_cast<int>(sink.pendingLevel), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        const u32 header = n < 0                                           ? 0
                           : n >= static_cast<int>(kEthLogSyslogHeaderMax) ? kEthLogSyslogHeaderMax - 1
                                                                           : static_cast<u32>(n);
        ++sink.sequence;
        u32 text = static_cast<u32>(strlen(sink.pendingText));
        if (text > kEthLogSyslogMax - header) text = kEthLogSyslogMax - header;
        memcpy(out + header, sink.pendingText, text);
        length = header + text;
    }
    netSendBuffer(out, length);
    sink.pending = false;
    sink.lineInBuffer = true;
}

// The stack's UDP hook: the log connection sends the pending line, the
// DHCP connection takes its step.
void appCall(u8 flags) {
    UdpConn* current = netCurrentUdp();
    if (sink.connectionOpen && current == sink.connection) sendPacket();
    if (dhcpRunning() && current == dhcpConnection()) dhcpPoll(flags);
}

// One received frame, if any; sentMark as the pass leaves it.
bool receiveFrame(bool* sentMark) {
    u8* frame = netPacketBuffer();
    const u32 length = card.receive(frame, kNetFrameMax);
    if (length == 0) return false;
    *sentMark = false;
    if (length < sizeof(EthHeader) || length > kNetFrameMax) return true;
    netSetLength(length);
    const u16 type = netHtons(reinterpret_cast<const EthHeader*>(frame)->type);
    if (type == kEtherTypeIpv4) {
        netProcess(kNetProcessInput, 0);
        if (netLength() != 0) {
            sendDatagram();
            *sentMark = true;
        }
    } else if (type == kEtherTypeArp) {
        netArpIn();
        if (netLength() != 0) transmit();
    }
    sink.lineInBuffer = false;
    return true;
}

// The TCP timer and the poll of every UDP connection; busy when one of
// them produced a datagram.
bool pollConnections(bool* sentMark) {
    for (u32 i = 0; i < kNetTcpConns; ++i) {
        netProcess(kNetProcessTcpTimer, i);
        if (netLength() == 0) continue;
        sendDatagram();
        *sentMark = true;
    }
    bool busy = false;
    for (u32 i = 0; i < kNetUdpConns; ++i) {
        netProcess(kNetProcessUdpPoll, i);
        sink.lineInBuffer = sink.lineInBuffer && netLength() != 0;
        if (netLength() == 0) continue;
        busy = true;
        if (sendDatagram()) *sentMark = true;
    }
    return busy;
}

void dropLine() {
    // A lost line keeps its number: the gap tells the host.
    ++sink.sequence;
    ++sink.counters.linesDropped;
}

bool readAddress(const char* key, u32* address) {
    char text[kIpTextMax];
    const u32 stored = regReadString("/LOG", key, text, sizeof(text));
    if (stored == 0) return false;
    *address = stored <= sizeof(text) ? bootParseIpv4(text) : 0;
    return true;
}

}  // namespace

void ethLogSetCardOpener(EthCardOpener opener) { cardOpener = opener; }

bool ethLogReadConfig(EthLogSettings* settings) {
    u32 host = 0;
    if (!readAddress("host_IP", &host)) return false;
    if (host == 0) {
        logPrint(3, "Failed to convert server ip address. Disable Ethernet logging.\n");
        return false;
    }
    u32 bus = 0;
    if (regReadDword("/LOG", "bus", &bus) == 0) {
        logPrint(3, "Key bus number is missing in LOG Section. Disable Ethernet logging.\n");
        return false;
    }
    u32 device = 0;
    if (regReadDword("/LOG", "device", &device) == 0) {
        logPrint(3, "Key device number is missing in LOG Section. Disable Ethernet logging.\n");
        return false;
    }
    u32 function = 0;
    regReadDword("/LOG", "function", &function);

    u32 own = 0;
    if (readAddress("target_IP", &own) && own == 0)
        logPrint(3, "Failed to convert client ip address. Try to use dhcp.\n");
    u32 port = kEthLogSyslogPort;
    regReadDword("/LOG", "host_port", &port);

    settings->hostIp = host;
    settings->ownIp = own;
    settings->bus = static_cast<u8>(bus);
    settings->device = static_cast<u8>(device);
    settings->function = static_cast<u8>(function);
    settings->modeFlags = kEthLogConfigModes;
    settings->port = static_cast<u16>(port);
    return true;
}

bool ethLogInit(EthLogSettings* settings) {
    sink = Sink{};
    card = EthCard{};
    dhcpStop();
    if (cardOpener == nullptr || !cardOpener(settings, &card)) return false;
    if (card.send == nullptr || card.receive == nullptr) return false;
    memcpy(settings->mac, card.mac, kNetMacBytes);

    netSetMac(card.mac);
    netInit();
    netArpInit();
    netSetUdpHook(appCall);
    sink.stackRunning = true;
    if (settings->ownIp != 0) {
        netSetHost(settings->ownIp, kStaticNetmask, 0);
    } else {
        logPrint(5, "Acquiring IP address via DHCP\n");
        netSetHost(0, 0, 0);
        dhcpStart(card.mac, kNetMacBytes);
        ethLogPoll(1);
    }
    // An address without its first two octets is no address.
    if ((netOwnAddress() & 0xFFFF) == 0) {
        sink.stackRunning = false;
        return false;
    }
    logSetEthernetWriter(ethLogWrite);
    return true;
}

bool ethLogResolveHost(EthLogSettings* settings) {
    if (settings == nullptr || !sink.stackRunning) return false;
    const u32 modes = settings->modeFlags;
    if ((modes & (kEthLogModeBinary | kEthLogModeSyslog)) == 0) return false;
    u16 port = settings->port;
    if (modes & kEthLogModeBinary) {
        sink.form = kFormBinary;
        if (port == 0) port = kEthLogBinaryPort;
    }
    if (modes & kEthLogModeSyslog) {
        sink.form = kFormSyslog;
        if (port == 0) port = kEthLogSyslogPort;
    }
    const u32 host = settings->hostIp;
    if (host == 0) return false;

    UdpConn* connection = netUdpNew(host, netHtons(port));
    if (connection == nullptr) return false;
    connection->localPort = netHtons(port);
    sink.connection = connection;
    sink.sequence = 0;
    sink.connectionOpen = true;

    for (u32 ms = kResolveMs;; --ms) {
        if (netArpLookup(host)) return true;
        // Its datagram cannot be addressed yet: an ARP request for the host
        // (or the router) goes out in its place.
        if (ms % kArpRequestEveryMs == 0) ethLogWrite(0, 0, "ARP REQUEST\n");
        if (ms == 1) break;
        ethLogPoll(0);
        delayMs(1);
    }
    logPrint(3, "[/LOG] destination not found \"host_IP\"=\"%s\"\n", ethLogFormatIp(host));
    return false;
}

void ethLogWrite(u32 level, u32, const char* line) {
    if (!sink.connectionOpen || line == nullptr) return;
    if (sink.form != kFormBinary && sink.form != kFormSyslog) return;
    // A line logged from inside the poll, with the link down, or while the
    // card does not answer is dropped, never waited for.
    if (sink.inPoll || !sink.stackRunning || linkDown()) {
        dropLine();
        return;
    }
    if (sink.failedSends >= kQuietAfter && ++sink.quietLines % kProbeEvery != 0) {
        dropLine();
        return;
    }

    u32 length = static_cast<u32>(strlen(line)) + 1;
    if (length > kEthLogTextMax) length = kEthLogTextMax;
    sink.pendingText = line;
    sink.pendingLength = static_cast<u16>(length);
    sink.pendingLevel = level;
    sink.pending = true;
    sink.outcome = LineOutcome::kNone;
    ethLogPoll(0);

    if (sink.pending) {
        sink.pending = false;
        dropLine();
    } else if (sink.outcome == LineOutcome::kSent) {
        ++sink.counters.linesSent;
    } else {
        ++sink.counters.linesDropped;
    }
}

int ethLogPoll(u32 wait) {
    if (!sink.stackRunning || sink.inPoll) return 0;
    sink.inPoll = true;
    bool sentMark = false;
    u32 frameRun = 0;
    u32 passes = 0;
    u32 left = kEthLogPassLimit;
    for (;;) {
        bool busy = frameRun < kFrameRunMax && receiveFrame(&sentMark);
        if (busy) {
            ++frameRun;
        } else {
            frameRun = 0;
            busy = pollConnections(&sentMark);
        }
        ++passes;
        // While DHCP runs, its own steps bound the wait; afterwards, and
        // always for a line, the pass limit does.
        if (wait != 0 && dhcpRunning()) {
            if (passes >= kEthLogWaitPassLimit) break;
            left = kEthLogPassLimit;
            continue;
        }
        if (--left == 0) break;
        if (!sentMark && !busy) break;
    }
    sink.inPoll = false;
    return 0;
}

const char* ethLogFormatIp(u32 address) {
    snprintf(ipText, sizeof(ipText), "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
             address >> 24);
    return ipText;
}

const EthLogCounters* ethLogCounters() { return &sink.counters; }
