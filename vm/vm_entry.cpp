/*
 * Keeps the list of VMs and drives each one from construction to teardown. Building appends an
 * entry, creates the VM, wraps one context per view in a counted holder, makes the boot CPU's
 * state and then announces the start. Lookups walk the list by OS number and hand out holders with
 * an extra reference, which the caller must release. Destruction waits for the contexts to finish
 * before it frees the VM and drops the entry's own references.
 */
#include "vm/vm_entry.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/stop.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "vm/core_context.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"

namespace {

constexpr u32 kLocVmEntry = 0x0762C001;
constexpr u32 kDestroyPollMs = 200;

CountedList* gVmList = nullptr;

[[noreturn]] void noMemory() {
    errSet(kErrVmNoMemory, kLocVmEntry, 1);
    sysStopCpu();
}

CountedList* vmList() {
    if (gVmList == nullptr) gVmList = new CountedList;
    if (gVmList == nullptr) noMemory();
    return gVmList;
}

// Stands in for "not found", so callers of coreFindOsContext can release the result without a null
// check; they test the context inside instead.
RefHolder* emptyHolder() {
    RefHolder* holder = refHolderCreate(nullptr);
    if (holder == nullptr) noMemory();
    return holder;
}

RefHolder* holderOfLink(ListNode* node) { return static_cast<RefHolder*>(static_cast<ListLink*>(node)->element); }

PagePool* poolOf(VmOs* vm) {
    VmComponents* parts = vmComponents(vm);
    return parts != nullptr ? parts->pagePool : nullptr;
}

}  // namespace

u32 vmEntryCount() { return gVmList != nullptr ? gVmList->count() : 0; }

// An entry whose vm is still null is skipped, so an OS can't be found while vmOsCreate is running
// for it.
VmEntry* vmFindEntry(u32 osNumber) {
    if (gVmList == nullptr) return nullptr;
    for (ListNode* node = gVmList->first(); node != gVmList->end(); node = node->next) {
        VmEntry* entry = static_cast<VmEntry*>(node);
        if (entry->vm != nullptr && entry->vm->os->osNumber == osNumber) return entry;
    }
    return nullptr;
}

VmEntry* vmFindOtherEntry(u32 osNumber) {
    if (gVmList == nullptr) return nullptr;
    for (ListNode* node = gVmList->first(); node != gVmList->end(); node = node->next) {
        VmEntry* entry = static_cast<VmEntry*>(node);
        if (entry->vm != nullptr && entry->vm->os->osNumber != osNumber) return entry;
    }
    return nullptr;
}

RefHolder* coreFindOsContext(u32 osNumber, u8 cpu) {
    VmEntry* entry = vmFindEntry(osNumber);
    if (entry != nullptr) {
        for (ListNode* node = entry->contexts.first(); node != entry->contexts.end(); node = node->next) {
            RefHolder* holder = holderOfLink(node);
            OsContext* context = osContextOf(holder);
            if (context != nullptr && context->view->hostCpu == cpu) {
                refTake(holder);
                return holder;
            }
        }
    }
    return emptyHolder();
}

// Unlike coreFindOsContext, this returns null, with no reference taken, when the view has no
// context.
RefHolder* vmOsRefAcquire(VmOsView* view) {
    if (view->context != nullptr) refTake(view->context);
    return view->context;
}

RefHolder* vmEntryCpuStateCreate(VmEntry* entry, u8 cpu) {
    RefHolder* holder = coreFindOsContext(entry->vm->os->osNumber, cpu);
    OsContext* context = osContextOf(holder);
    // The state is made only when the view has none, so a repeated call just takes another
    // reference.
    if (context != nullptr && context->view->cpuState == nullptr) vmCpuStateCreate(entry->vm, cpu, poolOf(entry->vm));
    return holder;
}

// The reference on holder is not dropped here; that remains the caller's job.
void vmEntryCpuStateRelease(RefHolder* holder) {
    OsContext* context = osContextOf(holder);
    if (context == nullptr || context->view->cpuState == nullptr) return;
    vmCpuStateRelease(context->view->vm, context->view->hostCpu);
}

VmEntry* vmOsCreateForOs(OsRecord* os) {
    VmEntry* entry = new VmEntry;
    if (entry == nullptr) noMemory();
    vmList()->append(entry);
    VmOs* vm = vmOsCreate(os);
    // Must be set before the CPU state is made below, because that step finds its context through
    // vmFindEntry, which matches on entry->vm.
    entry->vm = vm;
    for (u32 i = 0; i < vm->viewCount; ++i) {
        VmOsView* view = &vm->views[i];
        OsContext* context = osContextCreate(entry, view);
        if (context == nullptr) noMemory();
        RefHolder* holder = refHolderCreate(context);
        if (holder == nullptr || !entry->contexts.add(holder)) noMemory();
        view->context = holder;  // the entry's reference is shared with the view
    }
    // Only the lookup's extra reference is given back; the entry's own keeps the holder alive.
    refRelease(vmEntryCpuStateCreate(entry, os->bootCpu));
    vmOsNotifyStarted(vm);
    if (vm->stopping != 0) return nullptr;
    osMarkBootedIfNotSignalled(os);
    return entry;
}

u32 vmOsDestroy(u32 osNumber) {
    VmEntry* entry = vmFindEntry(osNumber);
    if (entry == nullptr) return 0;
    for (ListNode* node = entry->contexts.first(); node != entry->contexts.end(); node = node->next) {
        RefHolder* holder = holderOfLink(node);
        OsContext* context = osContextOf(holder);
        if (context == nullptr) continue;
        // Another CPU still runs this context: it gives back its VM state
        // and then reaches state 4 when its runner ends. That CPU alone
        // releases the state of a context that ran; vmOsFree takes the rest.
        while (coreStateValue(context) != kCoreStateNew && coreStateValue(context) != kCoreStateEnd)
            delayMs(kDestroyPollMs);
    }
    VmOs* vm = entry->vm;
    // The views only borrow the entry's references, so their pointers are cleared before those
    // references are released below.
    for (u32 i = 0; i < vm->viewCount; ++i) vm->views[i].context = nullptr;
    vmOsFree(vm);
    entry->vm = nullptr;
    vmList()->unlink(entry);
    for (ListNode* node = entry->contexts.first(); node != entry->contexts.end(); node = node->next)
        refRelease(holderOfLink(node));
    delete entry;
    return 1;
}
