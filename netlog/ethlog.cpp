// The Ethernet log as start-up sees it. This build has no network-card
// driver, so no card is ever found and the sink stays off.
#include "netlog/ethlog.h"

bool ethLogInit(EthLogSettings*) { return false; }
bool ethLogResolveHost(EthLogSettings*) { return false; }
bool ethLogReadConfig(EthLogSettings*) { return false; }
void ethLogWrite(u32, u32, const char*) {}
