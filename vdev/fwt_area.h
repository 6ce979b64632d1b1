// The firmware-table area of an OS that boots through the EFI boot stage:
// a bump allocator over the 4 MB its loader reserved, into which the ACPI
// tables are built at the VM's start, followed by the RSDP copy, the SMBIOS
// copy in its own region and the boot stage's parameter block. Every byte
// reaches the guest through the OS's checked guest-memory view.
#pragma once

#include <stddef.h>

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vdev/fwt_allocator.h"

class FwtSmbios;
class VdevMachine;

// An area exhausted or an alignment that wraps (details: size, alignment,
// cursor, end).
constexpr u32 kErrFwtArea = 118;

constexpr u32 kFwtAreaRsdpAlignment = 8;
// The SMBIOS region: the entry point at its base, the table one page on.
constexpr u32 kFwtSmbiosTableOffset = 0x1000;

// ---- The boot stage's parameter block --------------------------------------------------

constexpr u32 kEfiStageParamsSize = 0xC88;
constexpr u32 kEfiStagePageTableSize = 0x7000;
constexpr u32 kEfiStageDescriptorRegionSize = 0x200000;
constexpr u32 kEfiStageMaxMemoryEntries = 128;
constexpr u32 kEfiStageLocatedFileWords = 5;
constexpr u64 kEfiStageMinFramebuffer = 0x100000;

struct __attribute__((packed)) EfiStageMemoryEntry {
    u64 base;
    u64 size;
    u32 type;
    u32 flags;
};
static_assert(sizeof(EfiStageMemoryEntry) == 24, "a memory-map entry is 24 bytes");

struct __attribute__((packed)) EfiStageParams {
    u32 blockSize;
    u32 pageTableBase;
    u32 pageTableSize;
    u32 descriptorRegionBase;
    u32 descriptorRegionSize;
    u32 stageImageBase;
    u32 stageImageSize;
    u32 osImageBase;
    u32 osImageSize;
    u32 osImageEntry;
    u32 areaBase;
    u32 areaUsed;
    u32 rsdp;
    u32 smbiosBase;
    u32 smbiosSize;
    u32 reserved3c;
    u32 reserved40;
    u32 linuxParamsBase;
    u32 linuxParamsSize;
    u32 tscKhz;
    u32 fbWidth;
    u32 fbHeight;
    u32 fbPixelsPerLine;
    u32 memoryEntryCount;
    u32 useVideoBios;
    u32 reserved64;
    u32 logThreshold;
    u64 fbAddress;
    u32 locatedFile[kEfiStageLocatedFileWords];
    EfiStageMemoryEntry memory[kEfiStageMaxMemoryEntries];
};
static_assert(sizeof(EfiStageParams) == kEfiStageParamsSize, "the parameter block is 0xC88 bytes");
static_assert(offsetof(EfiStageParams, areaBase) == 0x28 && offsetof(EfiStageParams, smbiosSize) == 0x38 &&
                  offsetof(EfiStageParams, linuxParamsBase) == 0x44 &&
                  offsetof(EfiStageParams, memoryEntryCount) == 0x5C &&
                  offsetof(EfiStageParams, logThreshold) == 0x68 && offsetof(EfiStageParams, fbAddress) == 0x6C &&
                  offsetof(EfiStageParams, locatedFile) == 0x74 && offsetof(EfiStageParams, memory) == 0x88,
              "parameter block offsets");

// The OS's bootline as the stage hands it to the application in its
// loaded image's load options, as firmware does for a boot option's
// arguments: UCS-2 with its terminating zero, in the parameter page right
// behind the block.
constexpr u32 kEfiStageOptionsOffset = kEfiStageParamsSize;
constexpr u32 kEfiStageOptionsChars = 440;  // the terminating zero included
constexpr u32 kEfiStageParamsPage = 0x1000;

struct __attribute__((packed)) EfiStageOptions {
    u32 size;  // bytes of text, its zero included; 0: no options
    u16 text[kEfiStageOptionsChars];
};
static_assert(sizeof(EfiStageOptions) == 884, "the load options are 884 bytes");
static_assert(kEfiStageOptionsOffset + sizeof(EfiStageOptions) <= kEfiStageParamsPage,
              "the load options fit in the parameter page");

// The options for the first length bytes of bootline (up to a zero byte),
// its trailing blanks left out, cut to what the options hold; no text (or
// only blanks) gives size 0.
void fwtFillStageOptions(EfiStageOptions* options, const char* bootline, u32 length);

// What the OS load context and the configuration give the parameter block.
struct FwtStageInputs {
    u32 pageTableBase;
    u32 descriptorRegionBase;
    u32 stageImageBase, stageImageSize;
    u32 osImageBase, osImageSize, osImageEntry;
    u32 linuxParamsBase, linuxParamsSize;  // 0 for guests other than Linux
    u32 tscKhz;
    u32 logThreshold;  // 0 when the boot command line has "quiet"
    // The OS's graphics_enable and video_BIOS_mode; whether the GPU was
    // reset before.
    bool graphicsEnable;
    u32 videoBiosMode;
    bool gpuWasReset;
    // The framebuffer the boot loader reported (address 0: none); pitch in
    // bytes.
    u64 fbAddress;
    u32 fbWidth, fbHeight, fbPitch;
    const u32* locatedFile;  // kEfiStageLocatedFileWords words, null when none
    // The OS's own memory ranges in list order.
    const EfiStageMemoryEntry* memory;
    u32 memoryCount;
    // The OS's bootline, bootlineLength bytes (null: none).
    const char* bootline;
    u32 bootlineLength;
};

// Fills the parameter block for an area in the state given.
void fwtFillStageParams(EfiStageParams* params, const FwtStageInputs* in, u32 areaBase, u32 areaUsed, u32 rsdp,
                        u32 smbiosBase, u32 smbiosSize);

// ---- The area --------------------------------------------------------------------------------

// Runs the ACPI table builder into the area (the builder lives above the
// virtual devices, so the VM hands it in): 0 with the RSDP the builder kept
// (rsdpLength 0: the host has none and no tables were made), or the
// builder's error.
using FwtBuildTables = u32 (*)(void* context, FwtAllocator* area, const u8** rsdp, u32* rsdpLength);

struct FwtAreaConfig {
    const GuestMemory* memory;   // the OS's view; the area and regions lie in it
    u32 areaBase, areaSize;      // from the OS load context
    u32 smbiosBase, smbiosSize;  // 0, 0 without an SMBIOS region
    u32 stageParams;             // guest address of the parameter block page, 0: none
    const FwtSmbios* smbios;     // null: no SMBIOS copy
    FwtStageInputs stage;
    FwtBuildTables buildTables;
    void* buildContext;
    VdevMachine* machine;  // its OS is stopped when the start fails; may be null
};

class FwtArea : public KitObject, public FwtAllocator {
public:
    u32 alloc(u64 size, u32 alignment) override;
    u32 allocNvs(u64 size, u32 alignment) override;
    u32 write(u32 address, const void* data, u32 size) override;
    // The start delegate (DelegateListOf<VdevMachine*>): populates the area
    // and stops the OS when that fails.
    void start(VdevMachine* machine);

    FwtAreaConfig config{};
    u32 base = 0;
    // 64-bit: an area may end at 4 GB, and the cursor with it.
    u64 cursor = 0;
    u64 end = 0;
    u32 rsdp = 0;
    u32 smbiosBase = 0, smbiosSize = 0;
    u8 smbiosCopied = 0;
    u8 populated = 0;
};

// The area over [areaBase, areaBase + areaSize) of the configuration; an
// area that would end above 4 GB is empty. The VM appends fwtAreaPopulate
// to its start delegates.
void fwtAreaInit(FwtArea* area, const FwtAreaConfig& config);
// At the VM's start, once, on the OS's boot CPU: the ACPI tables, the RSDP
// copy, the SMBIOS copy and the parameter block. 0, or the first error (the
// VM stops the OS); a second call does nothing.
u32 fwtAreaPopulate(FwtArea* area);
// Whether the SMBIOS copy fits the region: the table plus the page before
// it must stay below the region's size.
bool fwtSmbiosFits(u32 tableLength, u32 regionSize);
