// A host PCI fake with device records made from its configuration spaces,
// the VM's port bus and an owner whose interrupt path records what it gets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resources/io_ranges.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "tests/unit/resources/pci_fake.h"
#include "vmm/vm_io_bus.h"
#include "vpci/vpci_owner.h"

// Gives a test a reset simulated machine with a configuration space fake, a device table, a port
// bus and an owner whose callbacks only append to vectors. Tests place functions in pci, turn them
// into table entries with record and append, and read lines, messages and stops afterwards. A
// derived fixture runs this SetUp before its own steps and this TearDown after them.
constexpr u8 kVpciTestOs = 2;
constexpr u8 kVpciOtherOs = 5;

struct VpciDelivered {
    u32 cpu;
    u8 destination;
    bool logical;
    u8 mode;
    u32 data;
};

class VpciTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        pciConfigReset();
        pciDevicesReset();
        ioRangeReset();
        pci.attach();
        vioBusInitFor(&io, nullptr, kVpciTestOs, false, nullptr);
        owner.io = &io;
        owner.osKey = kVpciTestOs;
        // Static, because the owner keeps a pointer to it. The lambdas capture nothing and find
        // the current fixture through the context argument.
        static const VpciIrqOps ops = {
            [](void* c, u32 cpu, u8 input, u8, u8, bool) {
                // The CPU goes above the low eight bits: CPU 1 with input 22 is stored as 0x116.
                static_cast<VpciTest*>(c)->lines.push_back(cpu << 8 | input);
            },
            [](void* c, u32 cpu, u8 dest, bool logical, u8 mode, u32 data) {
                static_cast<VpciTest*>(c)->messages.push_back({cpu, dest, logical, mode, data});
            }};
        owner.irq = &ops;
        owner.irqContext = this;
        owner.stop = [](void* c, bool reset) { static_cast<VpciTest*>(c)->stops.push_back(reset); };
        owner.stopContext = this;
        ASSERT_EQ(pciTableCreate(), 0u);
    }
    void TearDown() override {
        pciDevicesReset();
        pciConfigReset();
        ioRangeReset();
    }

    // A record of the fake's function as the scan would make it.
    PciDevice record(u32 bus, u32 dev, u32 fn, u8 recordOwner) {
        PciDevice r;
        // Fields not set below stay 0, barSize among them, so a test that needs a BAR size sets it
        // itself.
        std::memset(&r, 0, sizeof r);
        r.bus = static_cast<u8>(bus);
        r.device = static_cast<u8>(dev);
        r.function = static_cast<u8>(fn);
        r.owner = recordOwner;
        // A copy: later changes to the fake's space do not show in the record.
        std::memcpy(r.config, pci.space[PciFake::key(bus, dev, fn)].data(), 256);
        r.p2pBridge = r.headerType() == 1 ? 1 : 0;
        for (u32 i = 0; i < 6; ++i) r.barValue[i] = r.cfg32(0x10 + 4 * i);
        return r;
    }
    // Returns the table's entry, not the argument, so a test can go on changing the record through
    // it.
    PciDevice* append(const PciDevice& r) {
        EXPECT_EQ(pciTableAppend(r), 0u);
        return pciFindDevice(r.bus, r.device, r.function);
    }

    u32 port(u16 p, u16 size) {
        IoAccess a{};
        a.port = p;
        a.size = size;
        a.isRead = 1;
        vioDispatch(&io, &a);
        return a.value;
    }
    void out(u16 p, u16 size, u32 value) {
        IoAccess a{};
        a.port = p;
        a.size = size;
        a.value = value;
        vioDispatch(&io, &a);
    }

    PciFake pci;
    VmIoBus io;
    VpciOwner owner;
    std::vector<u32> lines;
    std::vector<VpciDelivered> messages;
    std::vector<bool> stops;
};
