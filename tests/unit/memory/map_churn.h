// Test support: another CPU's start, which reserves and releases pages of the
// working map in front of an OS's memory on a thread of its own while the
// test reads that OS's memory, until the object goes.
#pragma once

#include <atomic>
#include <thread>

#include "kernel/types.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "tests/unit/kit/kit_cpu.h"

class MapChurn {
public:
    explicit MapChurn(u8 cpu)
        : thread_([this, cpu] {
              kittest::currentApicId = cpu;
              while (!done_.load()) {
                  u64 base = 0;
                  if (memReserveRange(0x10000, 0x100000, 0x1000, 12, kMemTypePrivate, kMemBottomUp, &base) != 0) break;
                  if (memReleaseRangeAt(base) != 0) break;
                  cycles_.fetch_add(1);
              }
          }) {}
    ~MapChurn() { stop(); }
    // Ends the churn; the number of reserve-release cycles it ran.
    u32 stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return cycles_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<u32> cycles_{0};
    std::thread thread_;
};
