/*
 * Gives a guest the PCI address and data port pair: the address port handler keeps a latch, and
 * the data port handler splits it into bus, device, function and register for the configuration
 * access. Reads need a device visible to the owner, writes one that it owns. pciCfgPortsInit must
 * come first, because the data handler dereferences the owner it sets.
 */
#include "vpci/pci_cfg_ports.h"

#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "vpci/vpci_bus.h"

PciCfgPorts::~PciCfgPorts() {
    if (owner != nullptr && owner->io != nullptr) vioRemoveHandlers(owner->io, this);
}

void PciCfgPorts::onAddressPort(IoAccess* access) {
    // Byte position within the latch: a 2-byte read at lane 2 shifts by 16 and returns the upper
    // half.
    const u32 lane = access->port - kPciAddressPort;
    if (access->isRead != 0) {
        if (access->size == 4) access->value = latch;
        else if (access->size == 2) access->value = (latch >> (8 * lane)) & 0xFFFFu;
        else if (access->size == 1) access->value = (latch >> (8 * lane)) & 0xFFu;
        else access->value = 0xFFFFFFFFu;
        return;
    }
    // A full write clears the low two bits, so 0x80001906 is latched as 0x80001904.
    if (access->size == 4) latch = access->value & ~3u;
    else if (access->size == 2 || access->size == 1)
        latch = pciMergeLane(latch, static_cast<u16>(lane), access->size, access->value);
}

void PciCfgPorts::onDataPort(IoAccess* access) {
    const u8 bus = static_cast<u8>(latch >> 16);
    const u8 device = static_cast<u8>((latch >> 11) & kPciDeviceMask);
    const u8 function = static_cast<u8>((latch >> 8) & kPciFunctionMask);
    const u16 reg = static_cast<u16>(latch & 0xFFu);
    // Narrow accesses add their port distance: register 4 read through the data port plus 2 gives
    // offset 6.
    const u16 offset = access->size == 4 ? reg : static_cast<u16>(reg + (access->port - kPciDataPort));
    const PciDevice* record = pciFindDevice(bus, device, function);
    const bool visible = record != nullptr && vpciDeviceVisible(record, owner->osKey);
    const bool own = record != nullptr && record->owner == owner->osKey;
    if (access->isRead != 0) {
        // All ones is what a PCI read of an absent device returns, so hidden devices look absent.
        if (!visible || (access->size != 1 && access->size != 2 && access->size != 4)) {
            access->value = 0xFFFFFFFFu;
            return;
        }
        if (access->size == 4) access->value = pciCfgRead32(bus, device, function, offset);
        else if (access->size == 2) access->value = pciCfgRead16(bus, device, function, offset);
        else access->value = pciCfgRead8(bus, device, function, offset);
        return;
    }
    // A visible device may belong to another owner; writes to it are dropped silently.
    if (!own) return;
    if (access->size == 4) pciCfgWrite32(bus, device, function, offset, access->value);
    else if (access->size == 2) pciCfgWrite16(bus, device, function, offset, static_cast<u16>(access->value));
    else if (access->size == 1) pciCfgWrite8(bus, device, function, offset, static_cast<u8>(access->value));
}

namespace {

bool addPorts(PciCfgPorts* ports, u16 first, void (PciCfgPorts::*member)(IoAccess*)) {
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = static_cast<u16>(first + 3);
    desc.handler = portHandlerBind(ports, member);
    // The destructor removes handlers by this same pointer.
    desc.owner = ports;
    return vioAddHandler(ports->owner->io, &desc);
}

}  // namespace

void pciCfgPortsInit(PciCfgPorts* ports, VpciOwner* owner) {
    // Must precede addPorts, which reaches io through it.
    ports->owner = owner;
    ports->latch = 0x80FFFFFCu;
    // Failure is reported only through stop; a first range already added stays until destruction.
    if (!addPorts(ports, kPciAddressPort, &PciCfgPorts::onAddressPort) ||
        !addPorts(ports, kPciDataPort, &PciCfgPorts::onDataPort)) {
        if (owner->stop != nullptr) owner->stop(owner->stopContext, false);
    }
}
