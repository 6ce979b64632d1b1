/*
 * Presents one channel of a two-channel IDE controller as a complete controller. The constructor
 * fills the configuration slots and traps the legacy ports of the other channel, while passIoBars
 * hands over this channel's half of the bus-master block. The channel number selects both: channel
 * 1 gets the upper 8 bus-master ports and has 0x1F0 and 0x3F6 trapped.
 */
#include "vpci/vpci_ide_channel.h"

#include "resources/pci_config.h"

namespace {

constexpr u16 kPciCfgStatus = 0x06;
constexpr u16 kIdeBusMasterBar = 0x20;
constexpr u16 kIdeBar5 = 0x24;

}  // namespace

// ---- Command register ------------------------------------------------------------------

u32 PciIdeCommandRegister::read32(VpciFunction* fn, u16) {
    // The low half is the stored word, the high half the device's current status: command 0x0005
    // with status 0x0280 reads 0x02800005.
    return static_cast<u32>(command) | fn->physRead(kPciCfgStatus, 2) << 16;
}

void PciIdeCommandRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    // Each half takes its own route through write16. A write of 0x00000007 changes the command
    // word only, since a zero status half is not sent on.
    write16(fn, static_cast<u16>(offset & ~3u), v & 0xFFFFu);
    write16(fn, static_cast<u16>((offset & ~3u) + 2), v >> 16);
}

void PciIdeCommandRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 2) == 0) {
        command = static_cast<u16>(v & kIdeCommandMask);
        return;
    }
    // PCI status bits are cleared by writing ones, so a zero would have no effect on the device.
    if ((v & 0xFFFFu) != 0) fn->physWrite(kPciCfgStatus, 2, v & 0xFFFFu);
}

void PciIdeCommandRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    const u32 lane = offset & 3u;
    if (lane < 2) {
        command = static_cast<u16>(pciMergeLane(command, static_cast<u16>(lane), 1, v) & kIdeCommandMask);
        return;
    }
    // Lane 2 is the byte at 0x06 and lane 3 the one at 0x07. The one-byte width keeps a write to
    // one from clearing bits in the other.
    if ((v & 0xFFu) != 0) fn->physWrite(static_cast<u16>(kPciCfgStatus + (lane - 2)), 1, v & 0xFFu);
}

// ---- Bus-master BAR --------------------------------------------------------------------

PciIdeChanBarRegister::PciIdeChanBarRegister(VmIoBus* ioBus, u32 barValue, u8 channelIndex)
    : PciIoBarRegister(ioBus, barValue, kIdeBusMasterPorts) {
    windowOffset = static_cast<u16>(kIdeChannelBusMasterPorts * channelIndex);
    windowCount = kIdeChannelBusMasterPorts;
}

bool PciIdeChanBarRegister::moveTrap(VpciFunction*, u16) { return moveWindow(); }

// ---- Function --------------------------------------------------------------------------

VpciIdeChannelFunction::VpciIdeChannelFunction(VpciOwner* o, const PciDevice* r, u8 channelIndex)
    : VpciPtFunction(o, r, true, false, true), channel(static_cast<u8>(channelIndex & 1u)) {
    setSlot(kPciCfgCommandStatus, new PciIdeCommandRegister(r->cfg16(kPciCfgCommandStatus)));
    // The low byte comes from the device, so revision 0x02 gives 0x01018A02.
    setSlot(kPciCfgClass, new PciConfigRegisterRO(kIdeClassCompatBusMaster | r->cfg8(kPciCfgClass)));
    // A value of 1 is a port BAR without an address: compatibility mode uses fixed ports, so BARs
    // 0 to 3 have nothing to report.
    for (u16 at = kPciCfgBar0; at < kIdeBusMasterBar; at = static_cast<u16>(at + 4))
        setSlot(at, new PciConfigRegisterRO(1));
    setSlot(kIdeBusMasterBar, new PciIdeChanBarRegister(owner->io, r->barValue[4], channel));
    if (r->barValue[5] < kIdeBar5Absent) setSlot(kIdeBar5, new PciConfigRegisterRO(1));
    setSlot(0x28, new PciConfigRegisterPhys);
    setSlot(0x2C, new PciConfigRegisterPhys);
    if (owner->io == nullptr) return;
    // The XOR picks the opposite entry: channel 0 traps 0x170 to 0x177 and 0x376 to 0x377.
    const IdeLegacyPorts& other = kIdeLegacyPorts[channel ^ 1u];
    const struct {
        u16 first;
        u16 count;
    } ranges[] = {{other.command, kIdeCommandPorts}, {other.control, kIdeControlPorts}};
    for (const auto& range : ranges) {
        IoTrapDesc desc{};
        desc.first = range.first;
        desc.last = static_cast<u16>(range.first + range.count - 1u);
        desc.handler = portHandlerBind(this, &VpciIdeChannelFunction::onOtherChannel);
        desc.owner = this;
        // A range the VM already closes stays closed.
        vioAddHandler(owner->io, &desc);
    }
}

VpciIdeChannelFunction::~VpciIdeChannelFunction() {
    // The handlers are bound to this object and must be gone before it is.
    if (owner->io != nullptr) vioRemoveHandlers(owner->io, this);
}

void VpciIdeChannelFunction::onOtherChannel(IoAccess* access) {
    if (access->isRead != 0) access->value = 0;
}

void VpciIdeChannelFunction::passIoBars() {
    // Of the bus-master block only this channel's half runs on the device.
    const u32 bar = device->barValue[4];
    if ((bar & kPciBarIo) == 0 || (bar & 0xFFFCu) == 0) return;
    // A BAR of 0xF001 on channel 1 gives ports 0xF008 to 0xF00F.
    const u32 first = (bar & 0xFFFCu) + kIdeChannelBusMasterPorts * static_cast<u32>(channel);
    vpciPassPorts(owner->io, first, kIdeChannelBusMasterPorts);
}
