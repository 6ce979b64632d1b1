// libFuzzer target: the FAT file system on an arbitrary volume. The input is
// the partition; it is mounted and its directory tree walked (every file
// opened and positioned at its end), and the first file found is rewritten,
// truncated and synced on a copy, as the trace file would be.
#include <cstring>
#include <string>
#include <vector>

#include "storage/drive_config.h"
#include "storage/fat_fs.h"
#include "storage/fat_volume.h"

namespace {

std::vector<u8> gImage;

bool imageIo(DriveRecord*, u64 lba, u32 count, void* buffer, bool write) {
    u64 sectors = gImage.size() / kFatSectorSize;
    if (lba >= sectors || count > sectors - lba) __builtin_trap();  // the volume layer must have refused it
    u8* at = gImage.data() + lba * kFatSectorSize;
    if (write) memcpy(at, buffer, static_cast<size_t>(count) * kFatSectorSize);
    else memcpy(buffer, at, static_cast<size_t>(count) * kFatSectorSize);
    return true;
}

bool gRewritten;

void walk(const std::string& path, u32 depth) {
    FatDir dir{};
    if (fatOpenDir(&dir, path.c_str()) != kFatOk) return;
    FatFileInfo info{};
    std::vector<std::string> names;
    std::vector<bool> dirs;
    for (u32 i = 0; i < 64 && fatReadDir(&dir, &info) == kFatOk && info.longName[0] != 0; ++i) {
        names.push_back(info.longName);
        dirs.push_back((info.attr & kFatAttrDirectory) != 0);
    }
    fatCloseDir(&dir);
    for (size_t i = 0; i < names.size(); ++i) {
        std::string child = path + "/" + names[i];
        if (dirs[i]) {
            if (depth < 4) walk(child, depth + 1);
            continue;
        }
        FatFile file{};
        if (fatOpen(&file, child.c_str(), gRewritten ? kFatRead : kFatWrite) != kFatOk) continue;
        fatSeek(&file, file.size);
        if (!gRewritten) {
            gRewritten = true;
            static const char kText[] = "trace line\n";
            u32 written = 0;
            fatSeek(&file, 0);
            fatTruncate(&file);
            for (int k = 0; k < 100; ++k) fatWrite(&file, kText, sizeof kText - 1, &written);
            fatSeek(&file, 700);
            fatTruncate(&file);
        }
        fatClose(&file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < kFatSectorSize) return 0;
    gImage.assign(data, data + size / kFatSectorSize * kFatSectorSize);
    fatSetSectorIo(imageIo);
    PartitionAssignment partition{};
    partition.firstLba = 0;
    partition.lastLba = gImage.size() / kFatSectorSize - 1;
    static FatVolume fs;
    if (fatAttachVolume(&partition) != 0) __builtin_trap();
    gRewritten = false;
    if (fatRegisterVolume(&fs, "0:", 1) == kFatOk) {
        walk("0:", 0);
        fatChdir("0:/..");
    }
    fatRegisterVolume(nullptr, "0:", 0);
    fatDetachVolume(&partition);
    return 0;
}
