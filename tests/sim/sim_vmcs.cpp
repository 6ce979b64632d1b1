// The host form of the VMX instruction layer (vmm/vmx_access.cpp is the
// hardware's): access objects from the C heap, each a SimVmcs.
#include "tests/sim/sim_vmcs.h"

#include <cstdlib>
#include <new>

void* VmcsAccess::operator new(size_t size) noexcept { return std::malloc(size); }

void VmcsAccess::operator delete(void* object) noexcept { std::free(object); }

bool vmxSelectVmcsAccess(VmcsAccess*& slot) {
    delete slot;
    slot = new SimVmcs;
    return slot != nullptr;
}
