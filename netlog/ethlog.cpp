// The Ethernet log as start-up sees it. This build has no network-card
// driver, so no card is ever found, the log's writer is never registered
// and the sink stays off.
#include "netlog/ethlog.h"

#include "kernel/log.h"

namespace {

bool openCard(EthLogSettings*) { return false; }

}  // namespace

bool ethLogInit(EthLogSettings* settings) {
    if (!openCard(settings)) return false;
    logSetEthernetWriter(ethLogWrite);
    return true;
}
bool ethLogResolveHost(EthLogSettings*) { return false; }
bool ethLogReadConfig(EthLogSettings*) { return false; }
void ethLogWrite(u32, u32, const char*) {}
