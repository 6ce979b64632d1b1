// The virtual PCI-to-PCI bridge: holds the device table of its secondary bus
// and presents the bridge's header. A bridge every OS sees keeps its bus
// numbers, command and windows in memory, so one guest cannot reprogram the
// bridge the others depend on; no guest write reaches its command register.
#pragma once

#include "vpci/vpci_function.h"

constexpr u16 kPciCfgBridgeIo = 0x1C;
constexpr u16 kPciCfgBridgeMem = 0x20;
constexpr u16 kPciCfgBridgePref = 0x24;
constexpr u16 kPciCfgBridgePrefBaseHigh = 0x28;
constexpr u16 kPciCfgBridgePrefLimitHigh = 0x2C;
constexpr u16 kPciCfgBridgeIoHigh = 0x30;
constexpr u16 kPciCfgBridgeRom = 0x38;
constexpr u16 kPciCfgBridgeControl = 0x3C;

class PciBusNumberRegister;

class VpciBridge : public VpciHwFunction {
public:
    VpciBridge(VpciOwner* vmOwner, const PciDevice* record);
    // A bridge whose secondary table was never set has nothing behind it.
    bool isBridge() const override { return secondary != nullptr; }
    void setSecondaryBusTable(VpciDeviceTable* table) override { secondary = table; }
    VpciDeviceTable* secondaryBusTable() const override { return secondary; }
    u8 secondaryBus() const override;
    void setSubordinateBus(u8 bus) override;
    u8 subordinateBus() const override;
    bool getBarWindows(VpciWindows* windows) override;

    VpciDeviceTable* secondary = nullptr;
    PciBusNumberRegister* busNumbers = nullptr;
};

VpciBridge* vpciBridgeCreate(VpciOwner* owner, const PciDevice* record);

// Dword 0x18: primary, secondary, subordinate bus and secondary latency,
// kept in memory; a new secondary number renumbers the secondary table.
class PciBusNumberRegister : public PciConfigRegisterRW {
public:
    explicit PciBusNumberRegister(u32 v) : PciConfigRegisterRW(v) {}
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
};

// Command word kept in memory; status (write-1-to-clear) goes to the device.
class PciBridgeCommandRegister : public PciConfigRegister {
public:
    explicit PciBridgeCommandRegister(u16 initial) : command(initial) {}
    u32 read32(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u16 command;
};

// Window registers of a shared bridge; fixedLow are the bits of each word
// (bits 0-3) that keep their value: the addressing capability.
class PciBridgeWindowRegister : public PciConfigRegisterRW {
public:
    PciBridgeWindowRegister(u32 v, u32 fixedBits, u32 forcedValue)
        : PciConfigRegisterRW(v), fixed(fixedBits), forced(forcedValue) {}
    void write32(VpciFunction*, u16, u32 v) override { value = (v & ~fixed) | (forced & fixed); }
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(value, offset, 2, v));
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(value, offset, 1, v));
    }
    u32 fixed;
    u32 forced;
};
