// The hook tables through which the lower floors reach the upper ones, filled
// once at start-up right after the service tables.
#pragma once

void sysInstallLayerHooks();
