// A small virtual machine for the interrupt devices: guest CPUs on host
// CPUs 0..n-1 with APIC ids 0..n-1, each with its local APIC over its own
// page, the router with its vPIC and one 24-pin I/O APIC at GSI 0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cpu/interrupts.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/vdev/vdev_host_recorder.h"
#include "vdev/vdev_machine.h"
#include "vdev/vioapic.h"
#include "vdev/virq_router.h"
#include "vdev/vlapic.h"

// One timer tick is 20 TSC ticks, a whole number, so expected times convert without rounding.
constexpr u32 kTestTimerKhz = 100000;  // 100 MHz
constexpr u32 kTestTscKhz = 2000000;   // 2 GHz

// Counts the events one local APIC raises. The probes are registered by address, so the vector
// holding them must not grow once build has run.
struct EventProbe {
    u32 pending = 0;
    u32 nmis = 0;
    std::vector<u32> thresholds;
    void onPending(Vlapic*) { ++pending; }
    void onNmi(Vlapic*) { ++nmis; }
    void onThreshold(u32 t) { thresholds.push_back(t); }
};

class VdevMachineTest : public ::testing::Test {
public:
    void SetUp() override {
        sim().reset();
        // Has to come before build, so that the devices reach the recorder from their first host
        // call on.
        useRecorder();
        cpuSetTscFrequency(kTestTscKhz);
        intResetState();
    }
    void TearDown() override {
        for (u32 i = 0; i < lapics.size(); ++i) {
            // Each local APIC is destroyed as if on its own CPU, just as it was created. The
            // router and the machine go after the APICs that refer to them, and the recorder is
            // dropped last because the destructors may still call the host.
            recorder().cpu = static_cast<u8>(i);
            lapics[i].reset();
        }
        lapics.clear();
        router.reset();
        machine.reset();
        dropRecorder();
    }

    // Meant to be called once per test, as it appends to lapics. A failed ASSERT in here ends just
    // this function, not the calling test.
    void build(u32 cpus, TimerSvc* timers = nullptr) {
        machine = std::make_unique<VdevMachine>();
        machine->osBootCpu = 0;
        router = std::make_unique<VirqRouter>();
        recorder().cpu = 0;
        virqRouterInit(router.get(), machine.get(), nullptr);
        auto* ioapic = new Vioapic;
        ASSERT_TRUE(vioapicInit(ioapic, machine.get(), router.get(), nullptr, 2, 0, 24, 0xFEC00000));
        virqAddIoapic(router.get(), ioapic);
        // Sized before the loop because the APICs keep pointers into the pages, and the delegates
        // into the probes.
        pages.assign(cpus, std::vector<u8>(kVlapicPageSize));
        probes.assign(cpus, EventProbe{});
        for (u32 i = 0; i < cpus; ++i) {
            VdevCpu* cpu = vdevAddCpu(machine.get(), static_cast<u8>(i), static_cast<u8>(i));
            recorder().cpu = static_cast<u8>(i);
            lapics.push_back(std::make_unique<Vlapic>());
            // The timer service goes to CPU 0 alone; the others get null.
            vlapicInit(lapics[i].get(), machine.get(), cpu, pages[i].data(), i == 0 ? timers : nullptr, nullptr,
                       kTestTimerKhz, kTestTscKhz, true);
        }
        // Registered after all APICs are up, so nothing raised during their init is counted.
        for (u32 i = 0; i < cpus; ++i) {
            recorder().cpu = static_cast<u8>(i);
            dlgRegister(&lapics[i]->interruptPending, &probes[i], &EventProbe::onPending);
            dlgRegister(&lapics[i]->nmiPendingEvent, &probes[i], &EventProbe::onNmi);
            dlgRegister(&lapics[i]->tprThreshold, &probes[i], &EventProbe::onThreshold);
        }
        // Back to CPU 0 and without the timer writes of the init, so a test finds just what it
        // caused itself.
        recorder().cpu = 0;
        recorder().timerCounts.clear();
        recorder().timerDivides.clear();
    }

    Vioapic* ioapic() { return router->ioapics[0]; }
    Vlapic* lapic(u32 i) { return lapics[i].get(); }
    // A guest write of the register at offset on CPU i.
    void poke(u32 i, u32 offset, u32 value) {
        // Register accesses act on the calling CPU's APIC, so the recorder has to name CPU i
        // first.
        recorder().cpu = static_cast<u8>(i);
        *reinterpret_cast<u32*>(pages[i].data() + offset) = value;
        // Takes the offset alone and finds the value in the page, so the store above has to come
        // first.
        vlapicWrite(lapic(i), offset);
    }
    u32 peek(u32 i, u32 offset) {
        recorder().cpu = static_cast<u8>(i);
        // Lets the APIC bring the register in the page up to date before it is read.
        vlapicRead(lapic(i), offset);
        return *reinterpret_cast<u32*>(pages[i].data() + offset);
    }
    // The IRR is held as 32-bit words: vector 0x31 is bit 17 of word 1.
    bool irrHas(u32 i, u8 v) const { return (lapics[i]->irr[v / 32] & (1u << (v % 32))) != 0; }
    void ioapicWrite(u32 index, u32 value) { vioapicWriteRegister(ioapic(), index, value); }
    u32 ioapicRead(u32 index) { return vioapicReadRegister(ioapic(), index); }

    std::unique_ptr<VdevMachine> machine;
    std::unique_ptr<VirqRouter> router;
    std::vector<std::vector<u8>> pages;
    std::vector<std::unique_ptr<Vlapic>> lapics;
    std::vector<EventProbe> probes;
};
