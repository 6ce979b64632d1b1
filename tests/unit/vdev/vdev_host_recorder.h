// A recording host side for the interrupt devices: which host lines were
// opened (and towards which CPU) or closed, which IPIs and CPU starts were
// sent, what the calling CPU's timer was given; the calling CPU, the TSC
// and the timer's counts are the test's to set.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "kernel/cpu.h"
#include "vdev/virq_host.h"

struct HostRecorder {
    std::vector<std::pair<u8, u8>> opened;  // vector, destination CPU
    std::vector<u8> closed;
    std::vector<std::pair<u8, u8>> retargeted;
    std::vector<std::pair<u8, u8>> ipis;  // host CPU, vector
    std::vector<u8> started;
    std::set<u32> levelPins;
    std::set<u8> asserting;
    std::vector<u32> timerCounts;
    std::vector<u32> timerDivides;
    u64 tsc = 0;
    u8 cpu = 0;
    u32 timerInitial = 0;  // what the calling CPU's timer reads back
    u32 timerCurrent = 0;
};

inline HostRecorder& recorder() {
    static HostRecorder r;
    return r;
}

inline const VirqHostOps* recordingHostOps() {
    static const VirqHostOps ops = {
        [](u8 v, u8, u8 dest) {
            recorder().opened.push_back({v, dest});
        },
        [](u8 v, u8) {
            recorder().closed.push_back(v);
            return true;
        },
        [](u8 v, u8) { return recorder().asserting.count(v) != 0; },
        [](u8 v, u8, u8 dest) {
            recorder().retargeted.push_back({v, dest});
        },
        [](u32 gsi) { return recorder().levelPins.count(gsi) != 0; },
        [](u32, u8, u8, bool) {},
        [](u8 cpu, u8 v) {
            recorder().ipis.push_back({cpu, v});
        },
        [](u8 cpu) {
            recorder().started.push_back(cpu);
            return 0u;
        },
        [](u32 nibble) { recorder().timerDivides.push_back(nibble); },
        [](u32, bool) {},
        [](u32 count) { recorder().timerCounts.push_back(count); },
        []() { return recorder().tsc; },
        [](u32* initial, u32* current) {
            *initial = recorder().timerInitial;
            *current = recorder().timerCurrent;
        },
    };
    return &ops;
}

// Installs the recorder and makes cpu the calling CPU.
inline void useRecorder() {
    recorder() = HostRecorder{};
    virqSetHostOps(recordingHostOps());
    cpuSetApicIdReader([]() { return static_cast<u32>(recorder().cpu); });
}

inline void dropRecorder() {
    virqSetHostOps(nullptr);
    cpuSetApicIdReader(nullptr);
}
