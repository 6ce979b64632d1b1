#include "vm/vm_fwt_makers.h"

#include "config/bootinfo.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/memmap.h"
#include "os/loaders/efi.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "platform/gpu_freq.h"
#include "vdev/fwt_mmio_page.h"
#include "vdev/fwt_smbios.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vm/vm_second_level.h"
#include "vmm/vm_bus.h"

namespace {

constexpr u32 kMemoryTypeRam = 1;

// True when the OS may write the first and the last byte of the loader's
// framebuffer: it owns the display, so its stage may offer the screen.
bool writesFramebuffer(const VmOs* owner, const GuestMemory* memory, u64 address, u64 size) {
    if (size == 0) return false;
    const VmMmioBus* bus = owner->bus != nullptr ? &owner->bus->mmio : nullptr;
    const u64 ends[] = {address, address + size - 1};
    for (const u64 at : ends) {
        const VmSecondLevelPlan plan = vmSecondLevelPlan(bus, memory, at, false, true, owner->os->bootCpu);
        if (plan.action != VmSecondLevelAction::Map || plan.write == 0) return false;
    }
    return true;
}

u32 buildTables(void* context, FwtAllocator* area, const u8** rsdp, u32* rsdpLength) {
    VmFwtAreaPart* part = static_cast<VmFwtAreaPart*>(context);
    const u32 error = vmGuestAcpiBuild(&part->acpi, part->vm, area);
    if (error != 0) return error;
    *rsdp = part->acpi.builder.rsdp;
    *rsdpLength = part->acpi.builder.rsdpLength;
    return 0;
}

// The OS's own ranges of the working map in list order, as many as the
// parameter block holds.
u32 ownRanges(const OsRecord* os, EfiStageMemoryEntry* out) {
    u32 n = 0;
    for (const MemRange* r = memGetMap(); r != nullptr && n < kEfiStageMaxMemoryEntries; r = r->next) {
        if (r->type != os->bootCpu || r->size == 0) continue;
        const u64 base = r->guestAddress != kMemNoGuestAddress ? r->guestAddress : r->base;
        out[n++] = EfiStageMemoryEntry{base, r->size, kMemoryTypeRam, 0};
    }
    return n;
}

}  // namespace

bool vmFwtAreaPlacement(VmOs* vm, FwtAreaConfig* config) {
    const OsRecord* os = vm->os;
    const EfiLoadContext* c = ldrEfiContextOf(os);
    const OsModeRecord* mode = os->modeRecord;
    if (c == nullptr || mode == nullptr || c->workArea == 0 || c->workAreaSize == 0) return false;
    config->areaBase = c->workArea;
    config->areaSize = c->workAreaSize;
    config->smbiosBase = c->smbiosCopy;
    config->smbiosSize = c->smbiosCopySize;
    // The loader hands the stage its parameter page in ECX.
    config->stageParams = mode->ecx;
    FwtStageInputs& s = config->stage;
    s.pageTableBase = mode->cr3;
    s.descriptorRegionBase = mode->gdtBase;
    s.stageImageBase = static_cast<u32>(c->stageAddress);
    s.stageImageSize = c->stageSize;
    s.osImageBase = c->osImage;
    s.osImageSize = c->osImageSize;
    s.osImageEntry = c->osEntry;
    s.linuxParamsBase = c->bootParams;
    s.linuxParamsSize = c->bootParamsSize;
    s.graphicsEnable = os->graphics != 0;
    s.videoBiosMode = mode->videoBiosMode;
    // The located-file record is five words.
    s.locatedFile = static_cast<const u32*>(c->bootFile);
    s.bootline = c->bootline;
    s.bootlineLength = c->bootlineLength;
    return true;
}

VmFwtAreaPart::~VmFwtAreaPart() { free(ranges); }

void VmFwtAreaPart::start(VmOs* owner) {
    FwtAreaConfig config{};
    if (!vmFwtAreaPlacement(owner, &config)) {
        vmOsObsStop(owner);
        return;
    }
    osGuestMemory(owner->os, &memory);
    config.memory = &memory;
    // The SMBIOS copy is made after the area; it is there by the start.
    const VmComponents* parts = vmComponents(owner);
    config.smbios = parts != nullptr ? static_cast<const FwtSmbios*>(parts->slot[kVmcSmbios]) : nullptr;
    FwtStageInputs& s = config.stage;
    s.tscKhz = cpuGetTscFrequency();
    const BootOptions* options = bootGetOptions();
    s.logThreshold = options != nullptr && options->quiet != 0 ? 0 : logGetLevel();
    s.gpuWasReset = gpuWasReset();
    // The boot loader's framebuffer; the area passes it on only to an OS
    // with graphics that owns the display.
    u32 pixelsPerLine = 0;
    if (bootInfoFramebuffer(&s.fbAddress, &s.fbWidth, &s.fbHeight, &pixelsPerLine)) s.fbPitch = pixelsPerLine * 4;
    if (!writesFramebuffer(owner, &memory, s.fbAddress, u64{s.fbPitch} * s.fbHeight)) {
        s.fbAddress = 0;
        s.fbWidth = s.fbHeight = s.fbPitch = 0;
    }
    s.memory = ranges;
    s.memoryCount = ranges != nullptr ? ownRanges(owner->os, ranges) : 0;
    config.buildTables = buildTables;
    config.buildContext = this;
    config.machine = vmComponentsMachine(owner);
    fwtAreaInit(&area, config);
    if (fwtAreaPopulate(&area) != 0) {
        vmOsObsStop(owner);
        return;
    }
    // The stage's entry EDX is 0.
    owner->os->modeRecord->edx = 0;
}

u32 vmMakeFwtArea(VmOs* vm, VmComponents*, u32, KitObject** out) {
    VmFwtAreaPart* part = new VmFwtAreaPart;
    if (part == nullptr) return kVmMakeNoMemory;
    *out = part;
    part->vm = vm;
    FwtAreaConfig placement{};
    // An EFI guest the EFI loaders did not place has no area to fill.
    if (!vmFwtAreaPlacement(vm, &placement)) return 1;
    part->ranges = static_cast<EfiStageMemoryEntry*>(calloc(kEfiStageMaxMemoryEntries, sizeof(EfiStageMemoryEntry)));
    if (part->ranges == nullptr) return kVmMakeNoMemory;
    if (dlgRegister(vm, part, &VmFwtAreaPart::start) == nullptr) return kVmMakeNoMemory;
    return 0;
}

u32 vmMakeMmioPage(VmOs* vm, VmComponents*, u32, KitObject** out) {
    FwtMmioPage* page = new FwtMmioPage;
    if (page == nullptr) return kVmMakeNoMemory;
    *out = page;
    return fwtMmioPageInit(page, vm->bus != nullptr ? &vm->bus->mmio : nullptr) ? 0 : kVmMakeNoMemory;
}
