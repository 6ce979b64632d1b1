/*
 * Chooses one Intel microcode update from a boot module and loads it on each CPU that asks for it.
 * ucodeUpdate reads the running revision, finds the module and hands it, unpacked if necessary, to
 * chooseFrom, which tests a single update or walks an archive with ucodeCheck. The pick lives in
 * updateAddress and updateRevision, which change together and name a range below 4 GB that stays
 * reserved until ucodeRelease. ucodeApplyOnCpu reads that pair, so ucodeUpdate must have finished
 * before the first CPU applies.
 */
#include "cpu/microcode.h"

#include "config/boot_modules.h"
#include "config/registry.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_ident.h"
#include "formats/tar.h"
#include "formats/unpack.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"

namespace {

constexpr u32 kFileNameMax = 256;
// Must stay a multiple of 4, because ucodeChecksumOk sizes its word buffer with it and sums whole
// words of each chunk.
constexpr u32 kCopyChunk = 256;

u32 revisionAtStart = kUcodeNoRevision;
u32 currentRevision = kUcodeNoRevision;
u64 updateAddress;  // the copy to apply, 0 when none
u32 updateRevision = kUcodeNoRevision;

struct WalkContext {
    u32 signature;
    bool found;     // some member was a microcode file
    bool upToDate;  // some member fit but was not newer
    bool chosen;    // some member fit and was newer
    u32 revision;   // of the last up-to-date member
};

void copyPhys(u64 to, u64 from, u32 length) {
    u8 buffer[kCopyChunk];
    for (u32 done = 0; done < length;) {
        u32 n = length - done < kCopyChunk ? length - done : kCopyChunk;
        hwPhysRead(from + done, buffer, n);
        hwPhysWrite(to + done, buffer, n);
        done += n;
    }
}

void ucodeCopy(u64 update, u32 length) {
    u64 base = 0;
    // The new range is reserved while the earlier copy still exists. If that fails the earlier
    // copy is dropped too, and no update remains chosen.
    if (memReserveRange(0, k4GiB, length, kUcodeAlignOrder, kUcodeMemoryType, kMemTopDown, &base) != 0) {
        logPrint(3, "Failed to allocate memory for microcode data\n");
        ucodeRelease();
        return;
    }
    copyPhys(base, update, length);
    // A later fitting update replaces an earlier copy.
    ucodeRelease();
    // Stored only after ucodeRelease, which frees whatever updateAddress names and clears both
    // variables; the other order would free the new copy.
    updateAddress = base;
    updateRevision = hwPhysRead32(base + offsetof(UcodeHeader, updateRevision));
}

void ucodeReport(bool found, bool upToDate, u32 revision) {
    if (!found) {
        logPrint(3, "No microcode update found in archive\n");
    } else if (upToDate) {
        logPrint(5, "Up-to-date microcode file found in archive (revision 0x%X)\n", revision);
    } else {
        logPrint(3, "No appropriate microcode file for your CPU found in archive\n");
    }
}

void ucodeTarEntry(u64 header, u32 sizeLow, u32 sizeHigh, void* context) {
    WalkContext* walk = static_cast<WalkContext*>(context);
    if (sizeHigh != 0) return;
    u64 update = header + kTarBlockSize;
    u32 result = ucodeCheck(update, sizeLow, walk->signature);
    if (result == kUcodeNotMicrocode) return;
    walk->found = true;
    if (result == kUcodeFits) {
        u32 length = 0;
        // Gives the length that ucodeCheck has already accepted. A 4096-byte member whose total
        // size is 2048 is copied as 2048 bytes, without its tail.
        ucodeLength(update, sizeLow, &length);
        walk->chosen = true;
        ucodeCopy(update, length);
    } else if (result == kUcodeUpToDate) {
        walk->upToDate = true;
        walk->revision = hwPhysRead32(update + offsetof(UcodeHeader, updateRevision));
    }
}

// The file as one update, or as an archive of them. An unpacked buffer
// (inPlace) becomes the update to apply itself when its single update fits;
// otherwise the caller releases it.
bool chooseFrom(u64 data, u32 size, u32 signature, bool inPlace) {
    if (tarIsArchive(data, size)) {
        WalkContext walk = {signature, false, false, false, 0};
        tarWalk(data, size, ucodeTarEntry, &walk);
        if (!walk.chosen) ucodeReport(walk.found, walk.upToDate, walk.revision);
        // Chosen members were copied to ranges of their own, so an unpacked archive buffer is
        // still the caller's to release.
        return false;
    }
    u32 result = ucodeCheck(data, size, signature);
    if (result == kUcodeFits) {
        if (inPlace) {
            // The buffer itself becomes the update, and returning true tells chooseFromPacked not
            // to release it.
            ucodeRelease();
            updateAddress = data;
            updateRevision = hwPhysRead32(data + offsetof(UcodeHeader, updateRevision));
            return true;
        }
        u32 length = 0;
        ucodeLength(data, size, &length);
        ucodeCopy(data, length);
        return false;
    }
    u32 revision = size >= kUcodeHeaderSize ? hwPhysRead32(data + offsetof(UcodeHeader, updateRevision)) : 0;
    ucodeReport(result != kUcodeNotMicrocode, result == kUcodeUpToDate, revision);
    return false;
}

// A gzip- or zip-packed file is unpacked below 4 GB and chosen from there.
void chooseFromPacked(u64 data, u32 size, const ImageInspection& look, u64 room, u32 signature) {
    const u32 unpacked = look.unpacked;
    if (look.tooLarge)
        logPrint(3, "Microcode file unpacks to more than the 0x%llX bytes of memory left for it\n",
                 static_cast<unsigned long long>(room));
    u64 buffer = 0;
    if (unpacked == 0 ||
        memReserveRange(0, k4GiB, unpacked, kUcodeAlignOrder, kUcodeMemoryType, kMemTopDown, &buffer) != 0) {
        logPrint(3, "Failed to decompress microcode file\n");
        return;
    }
    if (imageUnpackPhys(data, size, buffer, unpacked, look.packType) != unpacked) {
        logPrint(3, "Failed to decompress microcode file\n");
        memReleaseRangeAt(buffer);
        return;
    }
    if (!chooseFrom(buffer, unpacked, signature, true)) memReleaseRangeAt(buffer);
}

}  // namespace

u32 ucodeReadRevision() {
    u64 value = 0;
    switch (cpuGetVendor()) {
    case kCpuVendorIntel: {
        // The register is filled by the CPUID that follows the write.
        hwWrmsrSafe(kMsrBiosSignId, 0);
        CpuidRegs regs{};
        hwCpuid(1, 0, &regs);
        if (!hwRdmsrSafe(kMsrBiosSignId, &value)) return kUcodeNoRevision;
        // Intel keeps the revision in the upper half: 0x0000002A00000000 gives 0x2A. AMD's patch
        // level is in the lower half.
        return static_cast<u32>(value >> 32);
    }
    case kCpuVendorAmd:
        if (!hwRdmsrSafe(kMsrBiosSignId, &value)) return kUcodeNoRevision;
        return static_cast<u32>(value);
    default: return kUcodeNoRevision;
    }
}

bool ucodeLength(u64 update, u64 available, u32* length) {
    if (available < kUcodeHeaderSize) return false;
    u32 dataSize = hwPhysRead32(update + offsetof(UcodeHeader, dataSize));
    u32 totalSize = hwPhysRead32(update + offsetof(UcodeHeader, totalSize));
    u32 n = kUcodeDefaultSize;
    if (dataSize != 0) {
        // The minimum is tested before the subtraction, which would wrap for a smaller total: 40 -
        // 48 becomes 4294967288 and would admit nearly any data size. Multiples of 4 let
        // ucodeChecksumOk sum whole words.
        if (dataSize % 4 != 0 || totalSize % 4 != 0 || totalSize < kUcodeHeaderSize ||
            dataSize > totalSize - kUcodeHeaderSize)
            return false;
        n = totalSize;
    }
    if (n > available) return false;
    *length = n;
    return true;
}

bool ucodeChecksumOk(u64 update, u64 available) {
    u32 length = 0;
    if (available < kUcodeHeaderSize || hwPhysRead32(update) != kUcodeHeaderVersion) return false;
    if (!ucodeLength(update, available, &length)) return false;
    u32 words[kCopyChunk / 4];
    u32 sum = 0;
    for (u32 done = 0; done < length;) {
        u32 n = length - done < kCopyChunk ? length - done : kCopyChunk;
        hwPhysRead(update + done, words, n);
        // The sum wraps at 32 bits, and the checksum field is set so that a whole update adds up
        // to 0. The default 2048 bytes take eight chunks of 64 words.
        for (u32 i = 0; i < n / 4; ++i) sum += words[i];
        done += n;
    }
    return sum == 0;
}

u32 ucodeCheckHeader(const UcodeHeader* header, u32 signature, u32 platformId, u32 revision) {
    if (header->headerVersion != kUcodeHeaderVersion) return kUcodeHeaderVersionBad;
    if (header->processorSignature != signature) return kUcodeSignatureMismatch;
    // Platform id 4 needs bit 4, so flags of 0x10 match and 0x0F do not.
    if ((header->processorFlags & (1u << platformId)) == 0) return kUcodePlatformMismatch;
    // An equal revision is not applied again. When the running revision could not be read it is
    // 0xFFFFFFFF, which no update exceeds, so nothing is chosen.
    if (header->updateRevision <= revision) return kUcodeUpToDate;
    return kUcodeFits;
}

u32 ucodeCheck(u64 update, u64 available, u32 signature) {
    if (!ucodeChecksumOk(update, available)) return kUcodeNotMicrocode;
    u64 platform = 0;
    cpuReadMsrSafe(kMsrPlatformId, &platform);
    UcodeHeader header;
    hwPhysRead(update, &header, sizeof(header));
    // The shift binds before the mask: an MSR value with just bit 52 set gives platform id 4, and
    // the result stays within 0-7.
    u32 platformId = static_cast<u32>(platform >> kPlatformIdShift & kPlatformIdMask);
    return ucodeCheckHeader(&header, signature, platformId, revisionAtStart);
}

bool ucodeUpdate(u32 signature) {
    char name[kFileNameMax] = {};
    bool named = regReadString("/SYSTEM", "microcode_file", name, sizeof(name)) != 0 && name[0] != 0;

    if (cpuGetVendor() != kCpuVendorIntel || cpuGetFamily() <= 5 || cpuGetModel() == 0) {
        if (named) logPrint(3, "Microcode updates not supported on this CPU\n");
        return false;
    }
    revisionAtStart = ucodeReadRevision();
    currentRevision = revisionAtStart;
    logPrintNoScreen("CPU microcode revision 0x%X\n", revisionAtStart);
    if (!named) return false;

    logPrint(5, "Updating microcode\n");
    BootModule module{};
    if (bootModuleLookup(name, sizeof(name), &module) != 0) {
        logPrint(3, "Module declared in Hypervisor configuration but not loaded by bootloader:\n  \"%s\"\n", name);
        logPrint(3, "Please check Hypervisor configuration and bootloader configuration.\n");
        return false;
    }
    u64 data = module.start;
    u32 size = module.end - module.start;

    // The unpacked file must fit below 4 GB: a packing bomb is refused
    // before it is inflated whole.
    const u64 room = memLargestFreeInWindow(0, k4GiB, kUcodeAlignOrder);
    const ImageInspection look = imageInspectPhys(data, size, room);
    if (look.packType != kImagePlain) {
        chooseFromPacked(data, size, look, room, signature);
    } else {
        chooseFrom(data, size, signature, false);
    }
    // chooseFrom's result only says who owns the buffer; whether an update was chosen shows in
    // updateAddress.
    return updateAddress != 0;
}

bool ucodeApplyOnCpu(u32 apicId, const LogicalCpuEntry* probeTable) {
    if (cpuGetVendor() != kCpuVendorIntel || updateAddress == 0) return false;
    // APIC id 5 waits for the flag of id 4. Without a table entry to watch, the CPU gives up and
    // leaves the trigger register alone.
    if ((apicId & 1) != 0) {
        if (probeTable == nullptr || apicId >= kCpuProbeEntries) return false;
        const volatile u8* sibling = &probeTable[apicId - 1].microcodeDone;
        u64 start = hwRdtsc();
        u64 budget = cpuNanosecondsToTsc(kUcodeSiblingWaitNs);
        while (*sibling == 0) {
            // Unsigned subtraction keeps the elapsed time right even if the counter wraps. On
            // timeout this CPU stays without the update.
            if (hwRdtsc() - start >= budget) return false;
            hwPause();
        }
    }
    // The register takes the address of the update data, past the 48-byte header: a copy at 0x1000
    // is written as 0x1030.
    if (!hwWrmsrSafe(kMsrBiosUpdateTrigger, updateAddress + kUcodeHeaderSize)) return false;
    // The processor can ignore an update without a fault, so the revision is read back to learn
    // whether it took effect.
    u32 revision = ucodeReadRevision();
    if (revision != updateRevision) return false;
    currentRevision = revision;
    return true;
}

u32 ucodeGetUpdateRevision() { return updateAddress != 0 ? updateRevision : kUcodeNoRevision; }
u32 ucodeGetRevision() { return currentRevision; }
u32 ucodeGetRevisionAtStart() { return revisionAtStart; }
u64 ucodeGetUpdateAddress() { return updateAddress; }

void ucodeRelease() {
    if (updateAddress != 0) memReleaseRangeAt(updateAddress);
    updateAddress = 0;
    updateRevision = kUcodeNoRevision;
}

// Forgets the copy without giving its range back; ucodeRelease does that.
void ucodeReset() {
    updateAddress = 0;
    updateRevision = kUcodeNoRevision;
    revisionAtStart = kUcodeNoRevision;
    currentRevision = kUcodeNoRevision;
}
