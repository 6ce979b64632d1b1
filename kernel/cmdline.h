// The hypervisor's boot command line.
#pragma once

#include "kernel/types.h"

// The first part has the layout of the Ethernet log's settings record, so
// that the record itself can be handed to ethLogInit.
struct BootOptions {
    u32 targetIp;
    u32 hostIp;
    u8 bus;
    u8 device;
    u8 function;
    u8 mac[6];
    u8 spare[2];
    u32 debugFlags;
    u8 quiet;
    u16 port;
    u8 logLevel;
    u32 tboot;
    u16 serial;
    const char* traceFile;
};

constexpr u32 kDbgCompactUdp = 1u << 0;
constexpr u32 kDbgParallelGate = 1u << 2;
constexpr u32 kDbgSyslog = 1u << 3;

bool bootParseCommandLine();
BootOptions* bootGetOptions();
u32 bootParseIpv4(const char* text);

// The Ethernet log's view of the options (addresses, card, flags, port), and
// the card's MAC address it found.
struct EthLogSettings;
void bootGetEthSettings(EthLogSettings* settings);
void bootSetEthMac(const u8* mac);

// Parses an explicit command line (the loader's one in bootParseCommandLine).
void bootParseOptions(const char* line);
