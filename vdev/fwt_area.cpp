/*
 * Hands out guest addresses by moving a cursor upward, and at the VM's start fills the guest with
 * what an EFI boot needs. fwtAreaInit has to run first, because it sets the base, cursor and end
 * that alloc and write check. fwtAreaPopulate then runs the table builder, which calls back into
 * alloc and write, and adds the RSDP, the SMBIOS copy and the parameter page. Each piece is
 * prepared in host memory and reaches the guest through gmWrite. The first error ends the
 * sequence, and FwtArea::start turns it into a stop of the OS.
 */
#include "vdev/fwt_area.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "vdev/fwt_smbios.h"
#include "vdev/vdev_machine.h"

// Location codes for errSet; the two stage codes tell apart allocation failures that share
// kErrNotEnoughMemory.
constexpr u32 kLocAlloc = 0x0815A001;
constexpr u32 kLocWrite = 0x0815A002;
constexpr u32 kLocStageParams = 0x0815A003;
constexpr u32 kLocStageOptions = 0x0815A004;

namespace {

constexpr u64 k4GiB = 0x100000000ull;
constexpr u32 kVideoBiosModeOn = 3;   // after a GPU reset: use the video BIOS
constexpr u32 kVideoBiosModeOff = 2;  // otherwise: keep off it

// Pixels are 4 bytes wide here, so a pitch of 4096 holds 1024 of them: a width of 1024 passes,
// 1025 does not. The minimum address also rejects 0, which stands for no framebuffer.
bool framebufferUsable(const FwtStageInputs* in) {
    return in->graphicsEnable && in->fbAddress >= kEfiStageMinFramebuffer && in->fbPitch / 4 >= in->fbWidth;
}

// The default depends on the reset: after one only mode 3 gives 1, without one everything but mode
// 2 does. Mode 0 therefore gives 0 after a reset and 1 otherwise.
u32 videoBiosFlag(const FwtStageInputs* in) {
    if (!in->graphicsEnable) return 0;
    if (in->gpuWasReset) return in->videoBiosMode == kVideoBiosModeOn ? 1 : 0;
    return in->videoBiosMode == kVideoBiosModeOff ? 0 : 1;
}

// Having no region, no host table or too small a region is not an error: the result is 0 with
// smbiosCopied still clear, and the caller must look at that flag.
u32 copySmbios(FwtArea* area) {
    const FwtSmbios* smbios = area->config.smbios;
    if (area->smbiosBase == 0 || !fwtSmbiosPresent(smbios) || !fwtSmbiosFits(smbios->tableLength, area->smbiosSize))
        return 0;
    u8 entry[kFwtSmbiosEntrySize];
    // Sealing takes the table's guest address, so it works on a local copy and the host's entry
    // point stays as it was.
    memcpy(entry, smbios->entryCopy, sizeof(entry));
    u32 table = area->smbiosBase + kFwtSmbiosTableOffset;
    fwtSmbiosSeal(entry, table);
    const GuestMemory* gm = area->config.memory;
    u32 error = gmWrite(gm, table, smbios->tableCopy, smbios->tableLength);
    // The entry point goes last, so it is not written when the table behind it failed.
    if (error == 0) error = gmWrite(gm, area->smbiosBase, entry, sizeof(entry));
    if (error != 0) return error;
    area->smbiosCopied = 1;
    return 0;
}

}  // namespace

bool fwtSmbiosFits(u32 tableLength, u32 regionSize) {
    // The comparison is strict: a 0x2000-byte region takes a table of 0xFFF bytes but not of
    // 0x1000. The sum is 64-bit so that a huge length cannot wrap into a fit.
    return static_cast<u64>(tableLength) + kFwtSmbiosTableOffset < regionSize;
}

void fwtFillStageParams(EfiStageParams* params, const FwtStageInputs* in, u32 areaBase, u32 areaUsed, u32 rsdp,
                        u32 smbiosBase, u32 smbiosSize) {
    // Clearing first gives the reserved words, an unusable framebuffer, a missing located file and
    // unused memory entries their zero values.
    memset(params, 0, sizeof(*params));
    params->blockSize = kEfiStageParamsSize;
    params->pageTableBase = in->pageTableBase;
    params->pageTableSize = kEfiStagePageTableSize;
    params->descriptorRegionBase = in->descriptorRegionBase;
    params->descriptorRegionSize = kEfiStageDescriptorRegionSize;
    params->stageImageBase = in->stageImageBase;
    params->stageImageSize = in->stageImageSize;
    params->osImageBase = in->osImageBase;
    params->osImageSize = in->osImageSize;
    params->osImageEntry = in->osImageEntry;
    params->areaBase = areaBase;
    params->areaUsed = areaUsed;
    params->rsdp = rsdp;
    params->smbiosBase = smbiosBase;
    params->smbiosSize = smbiosSize;
    params->linuxParamsBase = in->linuxParamsBase;
    params->linuxParamsSize = in->linuxParamsSize;
    params->tscKhz = in->tscKhz;
    if (framebufferUsable(in)) {
        params->fbWidth = in->fbWidth;
        params->fbHeight = in->fbHeight;
        params->fbPixelsPerLine = in->fbPitch / 4;
        params->fbAddress = in->fbAddress;
    }
    params->useVideoBios = videoBiosFlag(in);
    params->logThreshold = in->logThreshold;
    if (in->locatedFile != nullptr) memcpy(params->locatedFile, in->locatedFile, sizeof(params->locatedFile));
    // A null list counts as empty, and entries past 128 are dropped; the stored count is that of
    // the entries really copied.
    u32 count = in->memory == nullptr ? 0 : in->memoryCount;
    if (count > kEfiStageMaxMemoryEntries) count = kEfiStageMaxMemoryEntries;
    for (u32 i = 0; i < count; ++i) params->memory[i] = in->memory[i];
    params->memoryEntryCount = count;
}

void fwtFillStageOptions(EfiStageOptions* options, const char* bootline, u32 length) {
    memset(options, 0, sizeof(*options));
    // n counts the usable bytes, at most 439 so that one character is left for the terminating
    // zero, and then backs off over trailing blanks and tabs.
    u32 n = 0;
    while (bootline != nullptr && n < length && n < kEfiStageOptionsChars - 1 && bootline[n] != 0) ++n;
    while (n > 0 && (bootline[n - 1] == ' ' || bootline[n - 1] == '\t')) --n;
    if (n == 0) return;
    // The cast to u8 prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (u32 i = 0; i < n; ++i) options->text[i] = static_cast<u8>(bootline[i]);
    // The zero left by the memset is counted too: two characters give (2 + 1) * 2 = 6 bytes.
    options->size = (n + 1) * static_cast<u32>(sizeof(options->text[0]));
}

void fwtAreaInit(FwtArea* area, const FwtAreaConfig& config) {
    area->config = config;
    area->base = config.areaBase;
    area->cursor = config.areaBase;
    u64 end = static_cast<u64>(config.areaBase) + config.areaSize;
    // A base of 0xFFC00000 with 4 MB ends exactly at 4 GB and is accepted. One byte more sets end
    // to the base, and every alloc of a nonzero size then fails.
    area->end = end <= k4GiB ? end : config.areaBase;
    area->rsdp = 0;
    area->smbiosBase = config.smbiosBase;
    area->smbiosSize = config.smbiosSize;
    area->smbiosCopied = 0;
    area->populated = 0;
}

u32 FwtArea::alloc(u64 size, u32 alignment) {
    // A zero or non-power-of-two alignment is a caller's fault: treat it as
    // the wrap it would cause.
    bool alignmentOk = alignment != 0 && (alignment & (alignment - 1)) == 0;
    // Rounds up: cursor 0x1001 at alignment 0x10 gives 0x1010. The mask must be 64-bit, since a
    // 32-bit one would clear bit 32 and turn a cursor at 4 GB into 0.
    u64 aligned = (cursor + alignment - 1) & ~(static_cast<u64>(alignment) - 1);
    // The last test catches a size so large that the 64-bit sum wraps and would look small. A
    // refused request leaves the cursor where it was.
    if (!alignmentOk || aligned + size > end || aligned + size < aligned) {
        errSet(kErrFwtArea, kLocAlloc, static_cast<u32>(size), alignment, static_cast<u32>(cursor),
               static_cast<u32>(end));
        return 0;
    }
    cursor = aligned + size;
    return static_cast<u32>(aligned);
}

// NVS requests share the one cursor with the others; this area keeps no separate NVS range.
u32 FwtArea::allocNvs(u64 size, u32 alignment) { return alloc(size, alignment); }

// The upper bound is the cursor, not end, so space not yet allocated is refused. The bounds are
// those of the whole span handed out, not of a single allocation.
u32 FwtArea::write(u32 address, const void* data, u32 size) {
    // Only what was handed out, and only through the OS's own view.
    if (address < base || static_cast<u64>(address) + size > cursor)
        return errSet(kErrGuestAddress, kLocWrite, address, size, base, static_cast<u32>(cursor));
    return gmWrite(config.memory, address, data, size);
}

void FwtArea::start(VdevMachine* machine) {
    if (fwtAreaPopulate(this) == 0) return;
    // The machine passed by the delegate wins over the configured one; with neither, nothing is
    // stopped.
    VdevMachine* owner = machine != nullptr ? machine : config.machine;
    if (owner != nullptr) vdevStopOs(owner);
}

u32 fwtAreaPopulate(FwtArea* area) {
    if (area->populated != 0) return 0;
    // Set before any work, so a failed run is not repeated either: a later call returns 0 and
    // allocates nothing more.
    area->populated = 1;
    const FwtAreaConfig& config = area->config;
    if (config.buildTables != nullptr) {
        const u8* rsdp = nullptr;
        u32 rsdpLength = 0;
        u32 error = config.buildTables(config.buildContext, area, &rsdp, &rsdpLength);
        if (error != 0) return error;
        if (rsdp != nullptr && rsdpLength != 0) {
            u32 at = area->alloc(rsdpLength, kFwtAreaRsdpAlignment);
            // alloc has already recorded the details with errSet, so only the code is passed on.
            if (at == 0) return kErrFwtArea;
            error = area->write(at, rsdp, rsdpLength);
            if (error != 0) return error;
            area->rsdp = at;
        }
    }
    u32 error = copySmbios(area);
    if (error != 0) return error;

    if (config.stageParams == 0) return 0;
    EfiStageParams* params = static_cast<EfiStageParams*>(malloc(sizeof(EfiStageParams)));
    if (params == nullptr) return errSet(kErrNotEnoughMemory, kLocStageParams, sizeof(EfiStageParams));
    bool copied = area->smbiosCopied != 0;
    // This must follow the builder and the RSDP copy, because the used size is how far they moved
    // the cursor, alignment padding included.
    fwtFillStageParams(params, &config.stage, area->base, static_cast<u32>(area->cursor - area->base), area->rsdp,
                       copied ? area->smbiosBase : 0, copied ? area->smbiosSize : 0);
    error = gmWrite(config.memory, config.stageParams, params, sizeof(EfiStageParams));
    // Freed before the error is examined, so both outcomes release the block.
    free(params);
    if (error != 0) return error;
    EfiStageOptions* options = static_cast<EfiStageOptions*>(malloc(sizeof(EfiStageOptions)));
    if (options == nullptr) return errSet(kErrNotEnoughMemory, kLocStageOptions, sizeof(EfiStageOptions));
    fwtFillStageOptions(options, config.stage.bootline, config.stage.bootlineLength);
    error = gmWrite(config.memory, static_cast<u64>(config.stageParams) + kEfiStageOptionsOffset, options,
                    sizeof(EfiStageOptions));
    free(options);
    return error;
}
