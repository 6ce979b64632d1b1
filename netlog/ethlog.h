// The Ethernet sink of the log, as start-up and the log core see it.
#pragma once

#include "kernel/types.h"

#include "kernel/cmdline.h"

bool ethLogInit(EthLogSettings* settings);
bool ethLogResolveHost(EthLogSettings* settings);
bool ethLogReadConfig(EthLogSettings* settings);
// The log's Ethernet writer; ethLogInit registers it with the log once the
// card is open.
void ethLogWrite(u32 level, u32 cpuId, const char* line);
