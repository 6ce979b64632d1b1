#include "storage/controller_windows.h"

#include "config/registry.h"
#include "kernel/error.h"

namespace {

struct Window {
    u64 base;
    u64 size;
};

struct WindowList {
    Window entries[kStorageMaxControllers];
    u32 count;
};

WindowList gAhci{};
WindowList gNvme{};

u32 add(WindowList* list, u64 base, u64 size) {
    if (list->count >= kStorageMaxControllers) return kErrNotEnoughMemory;
    list->entries[list->count++] = Window{base, size};
    return 0;
}

}  // namespace

u32 storageAddAhciController(u64 abar, u64 size) { return add(&gAhci, abar, size); }
u32 storageAddNvmeController(u64 bar, u64 size) { return add(&gNvme, bar, size); }

bool ahciGetControllerAbar(u32 index, u64* base, u64* size) {
    if (gAhci.count == 0) {
        u32 assignment = 0;
        regReadDword("/SYSTEM", "disk_assignment", &assignment);
        if (index != 0 || assignment == 0) return false;
        *base = kAhciEmulatedAbar;
        *size = kAhciEmulatedAbarSize;
        return true;
    }
    if (index >= gAhci.count) return false;
    const Window& w = gAhci.entries[gAhci.count - 1 - index];
    *base = w.base;
    *size = w.size;
    return true;
}

bool nvmeGetControllerBar(u32 index, u64* base, u64* size) {
    if (index >= gNvme.count) return false;
    const Window& w = gNvme.entries[index];
    *base = w.base;
    *size = w.size < kNvmeBarWindowMax ? w.size : kNvmeBarWindowMax;
    return true;
}

void storageControllersReset() {
    gAhci = WindowList{};
    gNvme = WindowList{};
}
