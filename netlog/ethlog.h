// The Ethernet sink of the log, as start-up and the log core see it: every
// log line as one UDP datagram to the log host, in the syslog form or as a
// compact binary record, through the stack and a polled network card.
#pragma once

#include "kernel/types.h"

#include "kernel/cmdline.h"
#include "netlog/eth_card.h"

// The mode flags of the settings.
constexpr u32 kEthLogModeBinary = kDbgCompactUdp;
constexpr u32 kEthLogModeForce10M = 1u << 1;
constexpr u32 kEthLogModeSyslog = kDbgSyslog;
constexpr u32 kEthLogConfigModes = kEthLogModeSyslog | kEthLogModeForce10M;

constexpr u16 kEthLogBinaryPort = 37477;
constexpr u16 kEthLogSyslogPort = 514;

// The binary record: marker, sequence number and text length L (little
// endian), then L bytes of text with its NUL unless it was cut.
constexpr u16 kEthLogMarker = 0x1212;
constexpr u32 kEthLogTextMax = 1446;
struct __attribute__((packed)) EthLogRecord {
    u16 marker;
    u16 sequence;
    u16 length;
};
static_assert(sizeof(EthLogRecord) == 6, "the binary record's header is 6 bytes");

// The syslog form: "<level> MA:CA:DD:RE:SS:ES " and the line's text, no NUL.
// It is not RFC 3164 or 5424 framing (no timestamp, host name or tag); log
// hosts take it leniently. Its header's room (NUL included) and the
// payload's limit:
constexpr u32 kEthLogSyslogHeaderMax = 24;
constexpr u32 kEthLogSyslogMax = 1024;

// Polls before and after an own address is known.
constexpr u32 kEthLogPassLimit = 50;
constexpr u32 kEthLogWaitPassLimit = 1000000000;

// The card the sink drives comes from the driver frame.
void ethLogSetCardOpener(EthCardOpener opener);

// Fills the settings from [/LOG]; the syslog form.
bool ethLogReadConfig(EthLogSettings* settings);
// Opens the card, starts the stack and takes the own address (given, or by
// DHCP); writes the card's MAC address into the settings.
bool ethLogInit(EthLogSettings* settings);
// Chooses the form and port, opens the log connection and waits up to 3 s
// for the log host's ARP entry.
bool ethLogResolveHost(EthLogSettings* settings);
// The log's Ethernet writer; ethLogInit registers it with the log once the
// card is open.
void ethLogWrite(u32 level, u32 cpuId, const char* line);
// The stack's receive and transmit loop: until nothing more happens
// (wait 0), or until DHCP is over (wait 1).
int ethLogPoll(u32 wait);
// "a.b.c.d" of an address in frame order, in the sink's one text buffer.
const char* ethLogFormatIp(u32 address);

// What became of the lines and frames since the card was opened.
struct EthLogCounters {
    u32 linesSent;      // log datagrams the card took
    u32 linesDropped;   // lines lost: link down, card not answering, no ARP entry, send timeout
    u32 framesNotSent;  // frames of any kind the card did not take
};
const EthLogCounters* ethLogCounters();
