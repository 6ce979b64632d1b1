#include "start/layer_hooks.h"

#include "kernel/cmdline.h"
#include "storage/fat_name.h"

namespace {

const BootOptionHooks kBootOptionHooks = {fatCheckShortName};

}  // namespace

void sysInstallLayerHooks() { bootSetOptionHooks(&kBootOptionHooks); }
