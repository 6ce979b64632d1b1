// The printout of a cache plan: per package and cache instance one bar of
// segments for each OS, the segments it shares with others and the GPU's.
#include "resources/cache_segments.h"

#include "kernel/klib/klib.h"
#include "kernel/log.h"

namespace {

// Length matters: printf's "%.*s" cuts this string to the wanted number of stars, and a 32-bit
// mask needs at most 32 of the 50.
const char kStars[] = "**************************************************";  // 50

// The stars run from the lowest to the highest set bit, so gaps inside the mask are drawn as
// filled, while the number behind the bar counts only set bits. With 11 segments, mask 0x0B0 gives
// first 4, span 4 and 3 blanks after it, yet "3 segments". With a size the line ends itself and
// tail is ignored.
void printBar(const char* head, u32 mask, u32 segments, const char* tail, const char* size) {
    mask &= catFullMask(segments);
    u32 first = catLowestBit(mask);
    u32 span = 0;
    for (u32 b = first; b < 32 && b < segments; ++b) {
        if ((mask & (1u << b)) != 0) span = b - first + 1;
    }
    if (mask == 0) first = 0;
    int after = static_cast<int>(segments) - static_cast<int>(first + span);
    // printf takes a negative "*" width as left-justified padding of that size, so it must not get
    // one.
    if (after < 0) after = 0;
    if (size != nullptr) {
        logPrintNoScreen("%s|%*s%.*s%*s|  %d segments = %s\n", head, static_cast<int>(first), "",
                         static_cast<int>(span), kStars, after, "", static_cast<int>(catBitCount(mask)), size);
    } else {
        logPrintNoScreen("%s|%*s%.*s%*s|  %d segments%s", head, static_cast<int>(first), "", static_cast<int>(span),
                         kStars, after, "", static_cast<int>(catBitCount(mask)), tail);
    }
}

}  // namespace

// Records are read in order: a resource record sets the level, segment count and size that the OS
// blocks after it are drawn with.
void catPrintPlan(const CatPlanRecord* plan, u32 planCount, bool withGpu) {
    if (planCount == 0) return;
    logPrintNoScreen("Cache allocation:\n");
    u32 segments = 0, size = 0, level = 0;
    u32 perLevel[4] = {};
    // Runs before the next package or resource overwrites the level and segments it uses, and once
    // more after the loop for the last resource.
    auto gpuLine = [&] {
        if (withGpu && level == 3 && catGetGpuRestrictionMask() != 0) {
            printBar("      GPU   ", catGetGpuRestrictionMask(), segments, "\n", nullptr);
        }
    };
    for (u32 i = 0; i < planCount; ++i) {
        const CatPlanRecord& p = plan[i];
        char text[32];
        if (p.kind == kCatPlanPackage) {
            gpuLine();
            level = 0;
            memset(perLevel, 0, sizeof(perLevel));
            logPrintNoScreen("  Package %d\n", static_cast<int>(p.value[0]));
        } else if (p.kind == kCatPlanResource) {
            gpuLine();
            level = p.value[0];
            segments = p.value[2];
            size = p.value[3];
            u32 number = level < 4 ? ++perLevel[level] : 1;
            catFormatCacheSize(size, text, sizeof(text));
            logPrintNoScreen("    L%d #%-2d (%d segments)  %s\n", static_cast<int>(level), static_cast<int>(number),
                             static_cast<int>(segments), text);
        } else if (p.kind == kCatPlanOsBlock) {
            u32 count = p.value[1] > 32 ? 32 : p.value[1];
            // Share in proportion to segments: 4 of 12 segments of a 12 MB cache give 4 MB. The
            // product is 64-bit because size times count can pass 4 GB.
            u32 share = segments != 0 ? static_cast<u32>(static_cast<u64>(size) * count / segments) : 0;
            catFormatCacheSize(share, text, sizeof(text));
            char head[24];
            snprintf(head, sizeof(head), "      OS %2d ", static_cast<int>(p.value[2]));
            // Shifting a 32-bit value by 32 or more is undefined, so such a start counts as 0.
            printBar(head, catFullMask(count) << (p.value[0] < 32 ? p.value[0] : 0), segments, nullptr, text);
            if (p.value[3] != 0) printBar("      Other ", p.value[3], segments, "\n", nullptr);
        }
    }
    gpuLine();
}

// Hundredths are cut off, not rounded: 0x180000 bytes print as "1.50 MB", 1029 bytes as "1 KB".
void catFormatCacheSize(u32 bytes, char* out, u32 size) {
    if (bytes < 1024) {
        snprintf(out, size, "%u Bytes", bytes);
        return;
    }
    u32 unit = bytes < 0x100000 ? 1024 : 0x100000;
    const char* name = unit == 1024 ? "KB" : "MB";
    u32 whole = bytes / unit;
    u32 hundredths = static_cast<u32>(static_cast<u64>(bytes % unit) * 100 / unit);
    if (hundredths == 0) {
        snprintf(out, size, "%u %s", whole, name);
    } else {
        snprintf(out, size, "%u.%02u %s", whole, hundredths, name);
    }
}
