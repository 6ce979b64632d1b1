// The global list of VMs: one entry per virtualized OS that has its VM, in
// creation order, holding the VM and the run contexts of its CPUs. Every CPU
// finds the VM of an OS and the context of a CPU through it; only the OS's
// boot CPU changes it, while it builds or destroys the VM.
#pragma once

#include "kernel/kit/counted_list.h"
#include "kernel/kit/ref_holder.h"
#include "kernel/types.h"

struct OsRecord;
class VmOs;
struct VmOsView;

struct VmEntry : ListNode {
    VmOs* vm = nullptr;  // null while it is built and after it is freed
    LinkList contexts;   // RefHolders of the OsContexts, one per view
};

// Builds the VM of os on its boot CPU: the entry, the VM with its device
// set, a context per view and the boot CPU's VM state, then fires the start
// notification. The entry, or null when the VM was stopped (or refused)
// while it was built; the entry then stays for vmOsDestroy.
VmEntry* vmOsCreateForOs(OsRecord* os);
// Destroys the VM of the OS; 0 when it has none.
u32 vmOsDestroy(u32 osNumber);
VmEntry* vmFindEntry(u32 osNumber);
// The first entry (creation order) of another OS, or null.
VmEntry* vmFindOtherEntry(u32 osNumber);
u32 vmEntryCount();

// The context holder of that CPU of that OS (one reference), or a new
// empty holder.
RefHolder* coreFindOsContext(u32 osNumber, u8 cpu);
// The view's context holder with one more reference.
RefHolder* vmOsRefAcquire(VmOsView* view);
// The context holder of cpu (one reference, a new empty holder when none),
// after making sure the VM state of its view exists.
RefHolder* vmEntryCpuStateCreate(VmEntry* entry, u8 cpu);
// Destroys the VM state of the holder's view.
void vmEntryCpuStateRelease(RefHolder* context);
