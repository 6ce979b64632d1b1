// The hooks of the VM CPUs' host address spaces, apart from the rest of the
// wiring because the space's walker names clash with the host's paging.
#include "storage/controller_windows.h"
#include "vm/vm_host_layout.h"

namespace {

// Each VM CPU's host space maps the windows of the storage controllers the
// hypervisor drives.
const VmHostLayoutHooks kHostLayoutHooks = {ahciGetControllerAbar, nvmeGetControllerBar};

}  // namespace

void wireHostSpaceHooks();
void wireHostSpaceHooks() { vmHostLayoutSetHooks(&kHostLayoutHooks); }
