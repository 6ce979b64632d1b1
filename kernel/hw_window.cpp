// The seam's windows onto physical memory, opened through the hypervisor's
// paging; the same in the kernel and in host tests.
#include "kernel/hw.h"

namespace {

HwWindowHooks hooks;

}  // namespace

void hwSetWindowHooks(const HwWindowHooks* newHooks) { hooks = newHooks != nullptr ? *newHooks : HwWindowHooks{}; }

u32 hwOpenWindow(u64 address, u32 size, u32 cpuId) {
    if (hooks.pagingActive == nullptr || hooks.map == nullptr || !hooks.pagingActive()) return 0;
    return hooks.map(address, size, cpuId);
}

void hwCloseWindow(u32 window, u32 size, u32 cpuId) {
    if (hooks.unmap != nullptr) hooks.unmap(window, size, cpuId);
}
