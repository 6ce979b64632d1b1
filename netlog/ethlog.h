// The Ethernet sink of the log, as start-up and the log core see it.
#pragma once

#include "kernel/types.h"

// Shares its layout with the start of the boot options record.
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

bool ethLogInit(EthLogSettings* settings);
bool ethLogResolveHost(EthLogSettings* settings);
bool ethLogReadConfig(EthLogSettings* settings);
void ethLogWrite(u32 level, u32 cpuId, const char* line);
