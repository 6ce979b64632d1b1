/*
 * Builds one flat list of host physical ranges, each marked as memory or device, from the memory
 * map, interrupt controllers, storage and USB windows, shared regions and PCI configuration space.
 * vmHostLayoutCollect fills the input, which only points to the memory map and the I/O APIC table.
 * vmHostLayoutBuild then walks it twice through gather, first to count and then to fill an array
 * of that size, so the input must not change in between. The array is released with
 * vmHostLayoutFree.
 */
#include "vm/vm_host_layout.h"

#include "cpu/apic.h"
#include "cpu/ioapic.h"
#include "kernel/error.h"
#include "resources/pci_config.h"
#include "services/shm.h"
#include "storage/controller_windows.h"
#include "usb/xhci_share.h"

namespace {

constexpr u32 kLocLayout = 0x07621005;
constexpr u64 kPage = 0x1000;
constexpr u64 k4G = 0x100000000ull;
constexpr u64 kEcamBusBytes = 1ull << 20;

// The storage and USB modules' own answers; host tests put others in their place.
constexpr VmHostLayoutHooks storageWindows() {
    VmHostLayoutHooks s{};
    s.ahciAbar = ahciGetControllerAbar;
    s.nvmeBar = nvmeGetControllerBar;
    s.xhciBar = xhciGetControllerBar;
    return s;
}
constexpr VmHostLayoutHooks kStorageWindows = storageWindows();
const VmHostLayoutHooks* gHooks = &kStorageWindows;

bool hypervisorRange(const MemRange* n) {
    return (n->type == kMemTypeHypervisor || n->type == kMemTypeSharedAll || n->type == kMemTypePrivate) &&
           n->base < k4G;
}

// Fills out when it is given, else only counts.
class RangeList {
public:
    explicit RangeList(VmHostRange* out) : out_(out) {}
    void add(u64 base, u64 size, u32 attributes) {
        // Windows that do not exist have size 0 and drop out here, so gather adds them unchecked.
        if (size == 0) return;
        // No bounds check: the array must hold as many ranges as the counting pass found.
        if (out_ != nullptr) out_[count_] = VmHostRange{base, size, attributes};
        ++count_;
    }
    void add(const VmHostWindow& w, u32 attributes) { add(w.base, w.size, attributes); }
    u32 count() const { return count_; }

private:
    VmHostRange* out_;
    u32 count_ = 0;
};

void gather(const VmHostLayoutInput* in, RangeList* list) {
    for (const MemRange* n = in->workingMap; n != nullptr; n = n->next) {
        if (hypervisorRange(n)) list->add(n->base, n->size, kVmHostMemory);
    }
    if (in->localApicPage != 0) list->add(in->localApicPage & ~(kPage - 1), kPage, kVmHostDevice);
    for (u32 i = 0; in->ioApics != nullptr && i < in->ioApics->count; ++i)
        list->add(in->ioApics->records[i].address & ~static_cast<u32>(kPage - 1), kPage, kVmHostDevice);
    for (u32 i = 0; i < in->ahciCount && i < kVmHostMaxControllers; ++i) list->add(in->ahci[i], kVmHostDevice);
    for (u32 i = 0; i < in->nvmeCount && i < kVmHostMaxControllers; ++i) list->add(in->nvme[i], kVmHostDevice);
    list->add(in->sharedXhci, kVmHostDevice);
    list->add(in->vnet, kVmHostMemory);
    list->add(in->registryCopy, kVmHostMemory);
    // One megabyte per bus, counted from bus 0: a last bus of 255 gives 256 MB. Widened to 64 bits
    // before the multiplication.
    if (in->ecamBase != 0)
        list->add(in->ecamBase, (static_cast<u64>(in->ecamLastBus) + 1) * kEcamBusBytes, kVmHostDevice);
}

// Controllers index 0 upward, up to the first index without one.
u32 collectControllers(bool (*window)(u32, u64*, u64*), VmHostWindow* out) {
    // The count doubles as the controller index, so a gap ends the search: with controllers 0 and
    // 2 only 0 is found.
    u32 count = 0;
    while (window != nullptr && count < kVmHostMaxControllers && window(count, &out[count].base, &out[count].size))
        ++count;
    return count;
}

}  // namespace

// The pointer is kept, not the contents, so the hooks must outlive their use; null brings back the
// built-in ones.
void vmHostLayoutSetHooks(const VmHostLayoutHooks* hooks) { gHooks = hooks != nullptr ? hooks : &kStorageWindows; }

void vmHostLayoutCollect(VmHostLayoutInput* in) {
    *in = VmHostLayoutInput{};
    in->workingMap = memGetMap();
    in->localApicPage = apicGetMmioBase();
    in->ioApics = ioApicGetTable();
    in->ahciCount = collectControllers(gHooks->ahciAbar, in->ahci);
    in->nvmeCount = collectControllers(gHooks->nvmeBar, in->nvme);
    // The one controller the hypervisor shares.
    u64 xhciBase = 0, xhciSize = 0;
    // sharedXhci keeps its empty default when there is no hook or no controller.
    if (gHooks->xhciBar != nullptr && gHooks->xhciBar(0, &xhciBase, &xhciSize))
        in->sharedXhci = VmHostWindow{xhciBase, xhciSize};
    in->vnet = VmHostWindow{shmGetVnetBase(), shmGetVnetSize()};
    in->registryCopy = VmHostWindow{shmGetRegistryCopyBase(), shmGetRegistryCopySize()};
    in->ecamBase = pciEcamBase();
    in->ecamLastBus = pciEcamLastBus();
}

u32 vmHostLayoutBuild(const VmHostLayoutInput* in, VmHostLayout* out) {
    *out = VmHostLayout{};
    RangeList counter(nullptr);
    gather(in, &counter);
    // Nothing to list is a success with an empty layout, not an error.
    if (counter.count() == 0) return 0;
    VmHostRange* ranges = new VmHostRange[counter.count()];
    if (ranges == nullptr) return errSet(kErrNotEnoughMemory, kLocLayout, counter.count());
    RangeList list(ranges);
    gather(in, &list);
    out->ranges = ranges;
    out->rangeCount = list.count();
    return 0;
}

// Resetting the layout makes a second call harmless, as delete[] accepts null.
void vmHostLayoutFree(VmHostLayout* layout) {
    delete[] layout->ranges;
    *layout = VmHostLayout{};
}
