// Test support for device set-up and device reset: a machine with two
// operating systems (OS 0 on APIC 0x20, OS 2 on APIC 0x22), a fake PCI
// configuration space mirrored by the device table, the port table, the IRQ
// owner table and the log captured from the serial port.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/os_records.h"
#include "platform/bios_call.h"
#include "resources/dev_init.h"
#include "resources/io_ranges.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"
#include "usb/xhci_share.h"

constexpr u8 kOs0 = 0x20;
constexpr u8 kOs2 = 0x22;

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class DevTest : public ::testing::Test {
protected:
    PciFake pci;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        resetAll();
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        twoOses();
        cpuSetTscFrequency(1000);  // one tick per microsecond
        sim().tscStep = 1000;
        pci.space.clear();
        pci.writableMask.clear();
        pci.writes.clear();
        pci.attach();
        ASSERT_EQ(pciTableCreate(), 0u);
        irqSetCount(24);
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
        sim().clearPortLog();
    }
    void TearDown() override { resetAll(); }

    void resetAll() {
        ioRangeReset();
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        pciDevicesReset();
        pciConfigReset();
        intResetState();
        devInitReset();
        xhciShareReset();
        biosSetPresent(false);
        regRelease();
    }

    void twoOses() {
        sim().setCpuid(0, 0, CpuidRegs{0x17, 0x756E6547, 0x6C65746E, 0x49656E69});
        sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 0, kCpuid1EdxTsc});
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 0xA, 0, 0, 0});
        ASSERT_EQ(cpuDetect(), 0u);
        u8 ids[4] = {kOs0, kOs0 + 1, kOs2, kOs2 + 1};
        ASSERT_EQ(partitionBuildCpuTable(ids, 4, false), 0u);
        u8 cpus0[] = {1, 2}, cpus2[] = {3, 4};
        ASSERT_NE(regWriteString("/OS/0", "name", "zero", 5), -1);
        ASSERT_NE(regWriteBinary("/OS/0", "CPU", cpus0, 2), -1);
        ASSERT_NE(regWriteString("/OS/2", "name", "two", 4), -1);
        ASSERT_NE(regWriteBinary("/OS/2", "CPU", cpus2, 2), -1);
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        ASSERT_EQ(partitionBootApicOfId(2), kOs2);
        errReset();
    }

    // A function in the fake configuration space and in the device table
    // (the table's copy is taken now); returns the table's record.
    PciDevice* addDevice(u8 bus, u8 device, u8 function, u32 id, u32 classCode, u8 owner = kPciOwnerNone) {
        pci.add(bus, device, function, id, classCode);
        PciDevice r;
        std::memset(&r, 0, sizeof(r));
        r.bus = bus;
        r.device = device;
        r.function = function;
        r.realFunction = function;
        r.owner = owner;
        for (u32 i = 0; i < 256; ++i) r.config[i] = pci.space[PciFake::key(bus, device, function)][i];
        EXPECT_EQ(pciTableAppend(r), 0u);
        return pciDeviceAt(pciDeviceCount() - 1);
    }

    void setDword(const char* path, const char* key, u32 value) { ASSERT_NE(regWriteDword(path, key, value), -1); }

    u32 owner(u16 port) { return ioPortGetOwner(port); }
};
