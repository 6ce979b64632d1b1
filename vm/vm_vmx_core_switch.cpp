// The core runner's host switch for the Intel virtual CPU: the core's host
// space as 4-level tables while its guest runs in IA-32e mode, and back.
// Apart from the rest of the vCPU because the host space's paging names
// clash with the kernel's.
#include "vm/core_context.h"
#include "vm/vm_host_space.h"
#include "vm/vm_os.h"
#include "vm/vm_vmx.h"

namespace {

// The calling CPU's core runs in the host space of this CPU state.
bool spaceIsCurrent(const VmCpuState* state) {
    CoreContext* core = coreGet(0xFF);
    const OsContext* context = core != nullptr ? osContextOf(core->current) : nullptr;
    return context != nullptr && context->view != nullptr && context->view->cpuState == state &&
           state->hostSpace != nullptr;
}

bool coreToLong(void* context, u32* saved) {
    const VmCpuState* state = static_cast<const VmCpuState*>(context);
    return spaceIsCurrent(state) && coreSetHostPagingLong(coreGet(0xFF), saved);
}

void coreBack(void* context, u32 saved) {
    VmCpuState* state = static_cast<VmCpuState*>(context);
    if (spaceIsCurrent(state)) coreSetHostPaging(coreGet(0xFF), saved);
    else if (state->hostSpace != nullptr) vmHostSpaceSetType(state->hostSpace, saved);  // not loaded: the tables alone
}

}  // namespace

VmVmxHostSwitch vmVmxCoreHostSwitch(VmCpuState* state) { return VmVmxHostSwitch{state, coreToLong, coreBack}; }
