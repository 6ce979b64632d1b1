// The two interrupt handlers of the per-core runner: page faults of the
// hypervisor while a VM's host space is switched in (vector 14), and the
// command interrupt of a virtualized OS's boot CPU (vector 0x38); and the
// CPU fact the core context reads (kept apart from the host-space headers,
// which name the control-register bits their own way).
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "os/os_records.h"
#include "vm/core_context.h"
#include "vm/vm_os.h"

namespace {

constexpr u32 kLocCoreHandlers = 0x0761B001;
constexpr u32 kPathSize = 16;
constexpr u32 kPfProtection = 1u << 0;
constexpr u32 kCmdHalt = 2;
constexpr u32 kCmdReset = 5;

CoreContext* coreOf(u32 argument) { return reinterpret_cast<CoreContext*>(static_cast<uintptr_t>(argument)); }

}  // namespace

HandlerResult corePageFaultHandler(InterruptFrame* frame, u32 argument) {
    CoreContext* core = coreOf(argument);
    const u32 address = hwReadCr2();
    if (core->inBiosMonitor == 0) return coreHostSpaceFault(core, frame->eip, address, frame->errorCode);
    // The guest code's own faults end its stretch; only the hypervisor's
    // faults are left below.
    const CoreEngineHooks* hooks = coreEngineHooks();
    if (hooks != nullptr && hooks->biosMonitorFault != nullptr && hooks->biosMonitorFault(core->biosMonitor, frame))
        return kHandlerHandled;
    if ((frame->errorCode & kPfProtection) != 0) {
        logPrint(0, "Unexpected Page Fault. Please contact your technical support representative\n");
        errSet(kErrCoreBiosPageFault, kLocCoreHandlers, frame->errorCode, address, hwReadCr3(),
               coreContextIsHelper(core) ? 1 : 0);
        sysStopCpu();
    }
    // The monitor's own work (reading the guest's memory for a fault or an
    // interrupt of its code) reaches pages the host space maps on demand.
    return coreHostSpaceFault(core, frame->eip, address, frame->errorCode);
}

HandlerResult coreCmdIpiHandler(InterruptFrame*, u32 argument) {
    VmOs* vm = coreCurrentVm(coreOf(argument));
    if (vm == nullptr) return kHandlerNotHandled;
    char path[kPathSize];
    snprintf(path, sizeof path, "/_CORE/%02X", vm->os->bootCpu);
    u32 command = 0;
    if (regReadDword(path, "_OS_cmd", &command) == 0) sysStopCpu();
    if (command == kCmdHalt || command == kCmdReset) vmOsObsStopAlt(vm);
    return kHandlerNotHandled;
}

bool coreCpuHasPcid() {
    const CpuLeaf* info = cpuGetInfoRecord();
    return info != nullptr && (info[1].ecx & kCpuid1EcxPcid) != 0;
}
