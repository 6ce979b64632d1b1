// One channel of a compatibility-mode IDE controller whose channels belong
// to different OSes: the guest sees a controller with both channels in
// compatibility mode, drives its own channel's legacy and bus-master ports,
// and finds the other channel's legacy ports silent.
#pragma once

#include "kernel/types.h"
#include "vmm/vm_io_bus.h"
#include "vpci/pci_config_reg.h"
#include "vpci/vpci_function.h"

constexpr u32 kIdeClassCompatBusMaster = 0x01018A00;  // both channels in compatibility mode, bus master
constexpr u16 kIdeCommandMask = 0x07FF;
constexpr u16 kIdeBusMasterPorts = 16;
constexpr u16 kIdeChannelBusMasterPorts = 8;
constexpr u16 kIdeBar5Absent = 4;  // a BAR 5 value below this decodes nothing

struct IdeLegacyPorts {
    u16 command;  // 8 ports
    u16 control;  // 2 ports
};
constexpr IdeLegacyPorts kIdeLegacyPorts[2] = {{0x1F0, 0x3F6}, {0x170, 0x376}};
constexpr u16 kIdeCommandPorts = 8;
constexpr u16 kIdeControlPorts = 2;

// Dword 0x04 of a channel: the command word stays here, since the device's
// decode and bus mastering serve the other channel too; status bits the
// guest clears reach the device.
class PciIdeCommandRegister : public PciConfigRegister {
public:
    explicit PciIdeCommandRegister(u16 initial) : command(initial) {}
    u32 read32(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u16 command;
};

// BAR 4, the bus-master block of both channels: a move takes only the 8
// ports of this channel along.
class PciIdeChanBarRegister : public PciIoBarRegister {
public:
    PciIdeChanBarRegister(VmIoBus* ioBus, u32 barValue, u8 channelIndex);
    bool moveTrap(VpciFunction* fn, u16 oldBase) override;
};

class VpciIdeChannelFunction : public VpciPtFunction {
public:
    VpciIdeChannelFunction(VpciOwner* o, const PciDevice* r, u8 channelIndex);
    // Takes every port handler of the function off the VM's bus.
    ~VpciIdeChannelFunction() override;
    // The channel's interrupt is the legacy line of its own, not the PCI one.
    u8 legacyIrq() const override { return 0; }
    u8 ioapicInput() const override { return 0; }
    // The other channel's legacy ports: reads 0, writes dropped.
    void onOtherChannel(IoAccess* access);
    u8 channel;

protected:
    void passIoBars() override;
};
