// Unpacking a 64 MB gzip image with imageUnpack against the gzip tool on the
// same file in the same run: `gzip -dc FILE >/dev/null`. The data is made
// of the machine's own binaries (what a guest image looks like), packed by
// gzip -6. Prints both times (best of five) and the speed ratio.
//
//   unpack_bench [size in MB]
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/unpack.h"

namespace {

using Clock = std::chrono::steady_clock;

// Executables and libraries until `size` bytes are collected; text fills up
// whatever the directories do not have.
std::string imageData(size_t size) {
    std::string data;
    data.reserve(size);
    for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib/i386-linux-gnu"}) {
        DIR* d = opendir(dir);
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            if (data.size() >= size) break;
            std::string path = std::string(dir) + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 4096) continue;
            std::ifstream in(path, std::ios::binary);
            data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    for (unsigned i = 0; data.size() < size; ++i) data += "padding line " + std::to_string(i) + "\n";
    data.resize(size);
    return data;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const size_t size = megabytes << 20;
    const std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    const std::string raw = dir + "/qv_unpack_bench.img";
    {
        std::ofstream out(raw, std::ios::binary);
        const std::string data = imageData(size);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    if (std::system(("gzip -6 -f '" + raw + "'").c_str()) != 0) {
        std::fprintf(stderr, "gzip failed\n");
        return 1;
    }
    const std::string packedPath = raw + ".gz";
    std::ifstream in(packedPath, std::ios::binary);
    const std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const u8* bytes = reinterpret_cast<const u8*>(packed.data());
    const u32 packedSize = static_cast<u32>(packed.size());

    const u32 unpacked = imageUnpackedSize(bytes, packedSize, imagePackType(bytes, packedSize));
    if (unpacked != size) {
        std::fprintf(stderr, "size pass gave %u, expected %zu\n", unpacked, size);
        return 1;
    }
    std::vector<u8> destination(size);
    double ours = 1e9, tool = 1e9;
    const std::string command = "gzip -dc '" + packedPath + "' >/dev/null";
    for (int round = 0; round < 5; ++round) {
        Clock::time_point start = Clock::now();
        if (imageUnpack(bytes, packedSize, destination.data(), unpacked, kImageGzip) != unpacked) {
            std::fprintf(stderr, "imageUnpack failed\n");
            return 1;
        }
        double t = seconds(start);
        if (t < ours) ours = t;
        start = Clock::now();
        if (std::system(command.c_str()) != 0) return 1;
        t = seconds(start);
        if (t < tool) tool = t;
    }
    std::remove(packedPath.c_str());
    std::printf("image: %zu MB unpacked, %.1f MB packed\n", megabytes, packed.size() / 1048576.0);
    std::printf("imageUnpack:  %.3f s  (%.0f MB/s)\n", ours, megabytes / ours);
    std::printf("gzip -dc:     %.3f s  (%.0f MB/s)\n", tool, megabytes / tool);
    std::printf("speed ratio (gzip time / imageUnpack time): %.2f\n", tool / ours);
    return 0;
}
