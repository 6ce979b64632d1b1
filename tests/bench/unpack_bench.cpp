// Unpacking a 64 MB image as the boot path does against the host's tools on
// the same file in the same run. The data is made of the machine's own
// binaries (what a guest image looks like), packed by gzip -6 and zip -6.
// For gzip: imageUnpack alone, and the boot path (the size pass of
// imageInspect, then the one unpack whose copy the probe and the load share)
// against `gzip -dc FILE >/dev/null`; for zip the boot path against
// `unzip -p FILE >/dev/null`. Prints the times (best of five) and the ratios.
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

// Best of five of a callable; false from it ends the run.
template <typename Run>
double bestOf(Run run) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        Clock::time_point start = Clock::now();
        if (!run()) return -1;
        double t = seconds(start);
        if (t < best) best = t;
    }
    return best;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void report(const char* what, double ours, const char* tool, double theirs, size_t megabytes) {
    std::printf("%-28s %.3f s  (%.0f MB/s)   %-10s %.3f s  (%.0f MB/s)   ratio %.2f\n", what, ours, megabytes / ours,
                tool, theirs, megabytes / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const size_t size = megabytes << 20;
    const std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    const std::string raw = dir + "/qv_unpack_bench.img";
    const std::string gzPath = raw + ".gz", zipPath = raw + ".zip";
    {
        std::ofstream out(raw, std::ios::binary);
        const std::string data = imageData(size);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::remove(zipPath.c_str());
    if (std::system(("gzip -6 -k -f '" + raw + "' && zip -q -6 -j '" + zipPath + "' '" + raw + "'").c_str()) != 0) {
        std::fprintf(stderr, "gzip or zip failed\n");
        return 1;
    }
    std::remove(raw.c_str());
    const std::string gz = slurp(gzPath), zip = slurp(zipPath);
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const u8*>(s.data()); };
    const auto length = [](const std::string& s) { return static_cast<u32>(s.size()); };
    std::vector<u8> destination(size);

    const ImageInspection gzLook = imageInspect(bytes(gz), length(gz), size);
    const ImageInspection zipLook = imageInspect(bytes(zip), length(zip), size);
    if (gzLook.packType != kImageGzip || gzLook.unpacked != size || zipLook.packType != kImageZip ||
        zipLook.unpacked != size) {
        std::fprintf(stderr, "inspection gave %u/%u and %u/%u, expected %zu\n", gzLook.packType, gzLook.unpacked,
                     zipLook.packType, zipLook.unpacked, size);
        return 1;
    }
    const auto unpack = [&](const std::string& file, u32 type) {
        return imageUnpack(bytes(file), length(file), destination.data(), static_cast<u32>(size), type) == size;
    };
    // The boot path: one look for the type and size, then the one copy.
    const auto bootPath = [&](const std::string& file, u32 type) {
        const ImageInspection look = imageInspect(bytes(file), length(file), size);
        return look.packType == type && look.unpacked == size && unpack(file, type);
    };
    const auto tool = [](const std::string& command) {
        return [command] { return std::system(command.c_str()) == 0; };
    };

    const double gzUnpack = bestOf([&] { return unpack(gz, kImageGzip); });
    const double gzBoot = bestOf([&] { return bootPath(gz, kImageGzip); });
    const double gzTool = bestOf(tool("gzip -dc '" + gzPath + "' >/dev/null"));
    const double zipBoot = bestOf([&] { return bootPath(zip, kImageZip); });
    const double zipTool = bestOf(tool("unzip -p '" + zipPath + "' >/dev/null"));
    std::remove(gzPath.c_str());
    std::remove(zipPath.c_str());
    if (gzUnpack < 0 || gzBoot < 0 || gzTool < 0 || zipBoot < 0 || zipTool < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("image: %zu MB unpacked, gzip %.1f MB, zip %.1f MB packed\n", megabytes, gz.size() / 1048576.0,
                zip.size() / 1048576.0);
    report("imageUnpack (gzip)", gzUnpack, "gzip -dc", gzTool, megabytes);
    report("boot path (gzip)", gzBoot, "gzip -dc", gzTool, megabytes);
    report("boot path (zip)", zipBoot, "unzip -p", zipTool, megabytes);
    std::printf("ratio = tool time / our time (at least 0.8 wanted on the boot path)\n");
    return 0;
}
