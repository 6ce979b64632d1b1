// SHA-256 and SHA-1 over 64 MB against the system's sha256sum and sha1sum on
// the same data in the same run; prints our throughput as a share of theirs.
// Every boot module is hashed at start-up, so this is boot time. "SHA-1 boot
// path" is the module digest as start-up runs it: each 64-byte block read
// through the physical-memory copy of the hardware seam, then hashed (the
// digest itself over the whole range is not checked against it: the blocks
// are the same bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernel/digest.h"
#include "kernel/phys_copy.h"

namespace {

constexpr size_t kDataSize = 64u << 20;

std::vector<u8>& data() {
    static std::vector<u8> bytes = [] {
        std::vector<u8> v(kDataSize);
        u64 x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < v.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&v[i], &x, 8);
        }
        return v;
    }();
    return bytes;
}

std::string& dataFile() {
    static std::string name;
    return name;
}

std::string hex(const u8* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02x", p[i]);
        s += two;
    }
    return s;
}

// The digest a system tool prints for the data file.
std::string runTool(const char* tool) {
    std::string command = std::string(tool) + " '" + dataFile() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    if (fgets(line, sizeof(line), pipe) == nullptr) line[0] = 0;
    pclose(pipe);
    std::string s(line);
    return s.substr(0, s.find(' '));
}

void BM_Sha256(benchmark::State& state) {
    u8 out[kSha256DigestSize];
    for (auto _ : state) {
        sha256(data().data(), data().size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDataSize));
}

void BM_Sha1(benchmark::State& state) {
    u8 out[kSha1DigestSize];
    for (auto _ : state) {
        sha1OfRange(data().data(), data().size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDataSize));
}

// The block loop of the module digest, with its reads through the seam's copy.
void BM_Sha1BootPath(benchmark::State& state) {
    u32 words[kSha1StateWords];
    alignas(4) u8 block[kShaBlockSize];
    const u8* bytes = data().data();
    for (auto _ : state) {
        for (u32 i = 0; i < kSha1StateWords; ++i) words[i] = 0x67452301u * (i + 1);
        for (size_t done = 0; done + kShaBlockSize <= kDataSize; done += kShaBlockSize) {
            hwCopyPhysBytes(bytes + done, block, kShaBlockSize, false);
            sha1Block(words, block);
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDataSize));
}

void BM_Tool(benchmark::State& state, const char* tool) {
    for (auto _ : state) {
        std::string digest = runTool(tool);
        if (digest.empty()) state.SkipWithError("the tool did not run");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDataSize));
}

BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, sha256sum, "sha256sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, sha1sum, "sha1sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1BootPath)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output, and the throughput of every benchmark by name over all
// its repetitions: the bytes hashed over the real time taken.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Total& t = totals[run.run_name.function_name];
            t.bytes += static_cast<double>(run.iterations) * static_cast<double>(kDataSize);
            t.seconds += run.real_accumulated_time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string& name) const {
        auto t = totals.find(name);
        return t == totals.end() || t->second.seconds <= 0 ? 0 : t->second.bytes / t->second.seconds;
    }

private:
    struct Total {
        double bytes = 0, seconds = 0;
    };
    std::map<std::string, Total> totals;
};

bool verify() {
    u8 d256[kSha256DigestSize], d1[kSha1DigestSize];
    sha256(data().data(), data().size(), d256);
    sha1OfRange(data().data(), data().size(), d1);
    std::string t256 = runTool("sha256sum"), t1 = runTool("sha1sum");
    if (hex(d256, sizeof(d256)) != t256 || hex(d1, sizeof(d1)) != t1) {
        fprintf(stderr, "digest mismatch: sha256 %s / %s, sha1 %s / %s\n", hex(d256, sizeof(d256)).c_str(),
                t256.c_str(), hex(d1, sizeof(d1)).c_str(), t1.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    char name[] = "/tmp/qv_digest_bench_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    dataFile() = name;
    const std::vector<u8>& bytes = data();
    bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    // The first tool run also brings the file into the page cache.
    if (!written || !verify()) {
        unlink(name);
        return 1;
    }

    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    unlink(name);

    struct Pair {
        const char *label, *ours, *tool;
    } pairs[] = {{"SHA-256", "BM_Sha256", "BM_Tool/sha256sum"},
                 {"SHA-1", "BM_Sha1", "BM_Tool/sha1sum"},
                 {"SHA-1 boot path", "BM_Sha1BootPath", "BM_Tool/sha1sum"}};
    printf("\n");
    for (const Pair& p : pairs) {
        double ours = reporter.rate(p.ours), tool = reporter.rate(p.tool);
        if (ours <= 0 || tool <= 0) continue;
        printf("%-16s ours %8.1f MB/s  %-9s %8.1f MB/s  ratio %.2f\n", p.label, ours / 1e6, p.tool + 8, tool / 1e6,
               ours / tool);
    }
    return 0;
}
