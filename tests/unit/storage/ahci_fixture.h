// The AHCI driver's test bench: a fake HBA at a fixed ABAR, a PCI record of
// the controller, a small memory map (the hypervisor's low memory, one OS's
// memory, free address space and the device window) and a recording device
// layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "memory/memmap.h"
#include "resources/pci_devices.h"
#include "storage/ahci_cmd.h"
#include "storage/ahci_host.h"
#include "storage/controller_windows.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/resources/pci_fake.h"
#include "tests/unit/storage/ahci_fake_hba.h"

namespace ahci_test {

// The address lies inside the device range that SetUp lists at 0xFEB00000 and is page aligned, so
// the driver can use it without moving it.
constexpr u64 kAbar = 0xFEB10000;
constexpr u8 kBus = 0, kDev = 31, kFn = 2;
constexpr u8 kOsApic = 1;
constexpr u64 kOsBase = 0x4000000;  // the owning OS's memory
constexpr u64 kOsSize = 0x1000000;
constexpr u64 kFreeWindow = 0xE0000000;  // address space nobody listed
constexpr u64 kPortMemoryFirst = 0x1000000;

// A marker that is compared and not dereferenced: a port whose device equals it got there through
// recordBind.
inline AtaDev* const kBound = reinterpret_cast<AtaDev*>(0x1234);
struct BindCall {
    AhciPort* port;
    bool atapi;
    u32 sectorSize;
};
// Shared by the tests of the process, so SetUp empties it before a test counts its binds.
inline std::vector<BindCall> gBinds;
inline AtaDev* recordBind(PciDevice*, AhciPort* port, bool atapi, u32 sectorSize) {
    gBinds.push_back({port, atapi, sectorSize});
    return kBound;
}
inline void ignoreFree(AtaDev*) {}

class AhciHostTest : public ::testing::Test {
protected:
    FakeAhciHba hba;
    PciFake pci;
    PciDevice rec{};

    // Table tests call TearDown and then this again for each row, so it must rebuild the whole
    // bench: a row must not see the ports, map or driver records of the row before.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);
        cpuSetTscFrequency(1000);  // a tick is a microsecond
        sim().tscStep = 100;
        hba = FakeAhciHba{};
        pci = PciFake{};
        rec = PciDevice{};
        pci.attach();
        pci.add(kBus, kDev, kFn, 0x29228086, 0x01060100);
        ahciHostReset();
        storageControllersReset();
        gBinds.clear();
        memSetMap(makeList({{0, kPortMemoryFirst, kMemTypeHypervisor},
                            {kOsBase, kOsSize, kOsApic},
                            {kFreeWindow, 0x10000000, kMemTypeUnlisted},
                            {0xFEB00000, 0x100000, kMemTypeDevice}}));
        hba.attach(kAbar);
        // The slot field is zero-based, so 31 means 32 slots; setSlots later replaces this field
        // and keeps the other capability bits.
        hba.cap = 31u << kAhciCapNcsShift | kAhciCapSclo;
        rec.bus = kBus;
        rec.device = kDev;
        rec.function = kFn;
        rec.owner = kPciOwnerSplit;
        // The driver's record and the PCI fake added above must describe the same function, so
        // both get the same ID and class values.
        rec.setCfg32(0, 0x29228086);
        rec.setCfg32(8, 0x01060100);
        rec.barValue[5] = static_cast<u32>(kAbar);
        rec.barSize[5] = 0x1000;
        // Attach refuses a controller without MSI, so the default record has it.
        rec.caps[kPciCapMsi].present = 1;
        AhciHostHooks hooks{};
        hooks.bindDevice = recordBind;
        hooks.freeDevice = ignoreFree;
        ahciSetHostHooks(&hooks);
    }
    void TearDown() override {
        ahciHostReset();
        storageControllersReset();
        memReset();
        cpuSetTscFrequency(0);
        sim().tscStep = 1;
    }
    // The clock runs at 1000 ticks per millisecond, as set in SetUp.
    u64 nowMs() const { return sim().tsc / 1000; }
    // IDENTIFY words are stored low byte first: word 106 with 0x5000 puts 0x00 in byte 212 and
    // 0x50 in byte 213.
    static void setWord(FakeAhciPort& p, u32 word, u16 value) {
        p.identify[2 * word] = static_cast<u8>(value);
        p.identify[2 * word + 1] = static_cast<u8>(value >> 8);
    }
};

}  // namespace ahci_test
