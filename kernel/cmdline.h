// The hypervisor's boot command line.
#pragma once

#include "kernel/types.h"

// The Ethernet log's settings: the addresses, card and flags the boot options
// give it, and the card's MAC address it finds.
struct EthLogSettings {
    u32 ownIp;
    u32 hostIp;
    u8 bus;
    u8 device;
    u8 function;
    u8 mac[6];
    u8 spare[2];
    u32 modeFlags;
    u8 reserved;
    u16 port;
};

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

// What the options take from the file system: whether a `tracefile=` value
// is a short name the trace file can have (and its length). Without the
// check no trace file is taken.
struct BootOptionHooks {
    bool (*shortNameCheck)(const char* text, u32* length);
};
void bootSetOptionHooks(const BootOptionHooks* hooks);

// Parses the loader's command line at that physical address; without one (0)
// the initial options stay and the result is false.
bool bootParseCommandLine(u32 address);
BootOptions* bootGetOptions();
u32 bootParseIpv4(const char* text);

// The Ethernet log's view of the options (addresses, card, flags, port), and
// the card's MAC address it found.
void bootGetEthSettings(EthLogSettings* settings);
void bootSetEthMac(const u8* mac);

// Parses an explicit command line (the loader's one in bootParseCommandLine).
void bootParseOptions(const char* line);
