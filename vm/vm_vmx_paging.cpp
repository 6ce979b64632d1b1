// The guest paging context of an Intel virtual CPU without unrestricted
// guest: the guest's CR0, CR3 and CR4 apart from the processor's, which
// hold the OS's identity directory and 4 MB pages while the guest's paging
// is off.
#include "emu/gmmu_paging.h"
#include "kernel/klib/klib.h"
#include "vm/vm_vmx.h"

namespace {

constexpr u32 kGuestCr0Pg = 1u << 31;

}  // namespace

bool VmVmx::pagingInit(const GuestMemory* memory) {
    paging_ = new GmmuPagingHolder{};
    if (paging_ == nullptr) return false;
    if (gmmuPagingCtxInit(paging_, memory, static_cast<u32>(identityDir_), hostCpu_) != 0) {
        delete paging_;
        paging_ = nullptr;
        return false;
    }
    return true;
}

void VmVmx::pagingDestroy() {
    if (paging_ == nullptr) return;
    gmmuPagingCtxDestroy(paging_);
    delete paging_;
    paging_ = nullptr;
}

bool VmVmx::pagingWrite(PagingReg reg, u64 value, bool longMode) {
    if (paging_ == nullptr) return false;
    const u32 v = static_cast<u32>(value);
    // The guest's contexts take every write; a CR3 of 0 is the guest's own.
    switch (reg) {
    case PagingReg::Cr0: gmmuPagingCtxWriteCr0(paging_, v, longMode); break;
    case PagingReg::Cr3: gmmuPagingCtxWriteCr3(paging_, value); break;
    case PagingReg::Cr4: gmmuPagingCtxWriteCr4(paging_, v); break;
    }
    return paging_->ctx != nullptr;
}

void VmVmx::pagingEffective(u64* cr3, u32* cr4, bool* paged) const {
    const GmmuPagingState& s = gmmuPagingCtxState(paging_);
    *cr3 = s.effCr3;
    *cr4 = s.effCr4;
    *paged = (s.cr0 & kGuestCr0Pg) != 0;
}
