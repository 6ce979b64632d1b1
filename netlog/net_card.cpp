// Network-card selection and the driver frame: the driver table, the card
// taken from the operating systems, bus mastering on the bridges above it,
// the DMA area, init and open; then the narrow interface the protocol layer
// sends and receives through.
#include "netlog/net_card.h"

#include "kernel/log.h"
#include "netlog/nic_bcm4401.h"
#include "netlog/nic_driver.h"
#include "netlog/nic_e1000.h"
#include "netlog/nic_i225.h"
#include "netlog/nic_rtl8139.h"
#include "netlog/nic_rtl8168.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"

namespace {

// The card writes here with the addresses the drivers give it: the image is
// identity-mapped, and the card is the hypervisor's own function, which the
// IOMMU leaves untranslated (its pass-through domain).
alignas(kNicDmaAreaAlign) u8 nicDmaArea[kNicDmaAreaSize];

constexpr u16 kPciCfgHeaderType = 0x0E;
constexpr u16 kPciCommandIoMemMaster = kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster;
constexpr u32 kModeSpeed10 = 1u << 1;

// Null while no card is open. ethLogInitDevice clears it first and sets it as its last step, so a
// failed open leaves nothing to call.
const NicDriverOps* gOps = nullptr;
u8 gMac[kNetMacBytes];
u32 gTimeouts = 0;

// Every bridge on a bus below the card's whose bus range holds the card's
// bus forwards its DMA: bus mastering on.
void enableBridgesAbove(u8 cardBus) {
    for (u32 b = 0; b < cardBus; ++b) {
        for (u32 d = 0; d <= kPciMaxDevice; ++d) {
            const u8 bus = static_cast<u8>(b), dev = static_cast<u8>(d);
            // Function 0 must exist on a device that is present, so an absent one rules out the
            // others.
            if (pciCfgRead16(bus, dev, 0, kPciCfgVendorDevice) == 0xFFFF) continue;
            for (u8 f = 0; f <= kPciMaxFunction; ++f) {
                if (pciCfgRead16(bus, dev, f, kPciCfgVendorDevice) == 0xFFFF) continue;
                if ((pciCfgRead8(bus, dev, f, kPciCfgHeaderType) & kPciHeaderTypeMask) != kPciHeaderBridge) continue;
                // One register holds the primary, secondary and subordinate bus from the low byte
                // up. With 0x00030201 on bus 1 the secondary is 2 and the subordinate 3, so a card
                // on bus 3 lies behind this bridge and one on bus 4 does not.
                const u32 numbers = pciCfgRead32(bus, dev, f, kPciCfgBridgeBuses);
                const u32 secondary = (numbers >> 8) & 0xFF;
                const u32 subordinate = (numbers >> 16) & 0xFF;
                if (secondary > b && cardBus >= secondary && cardBus <= subordinate) pciBridgeEnableMaster(bus, dev, f);
            }
        }
    }
}

void reportOpenFailure() {
    logPrint(3, "Failed to initialize ethernet logging device.\nPlease check your hardware.\n");
    logPauseIfShown(3);
}

void checkConfigurationAndPause() {
    logPrint(3, "Please check Configuration File and hardware.\n");
    logPauseIfShown(3);
}

constexpr u16 kRtl8139Ids[] = {0x8139};
constexpr u16 kRtl8168Ids[] = {0x8168, 0x8169};
constexpr u16 kE1000Ids[] = {0x105E, 0x107C, 0x108C, 0x1096, 0x109A, 0x10B9, 0x10C9, 0x10CC, 0x10D3, 0x10DE,
                             0x10EA, 0x10EB, 0x10F0, 0x10F5, 0x1502, 0x1521, 0x1533, 0x1539, 0x153A, 0x153B,
                             0x155A, 0x156F, 0x1570, 0x157B, 0x15A2, 0x15A3, 0x15B7, 0x15B8, 0x15B9, 0x15BB,
                             0x15BC, 0x15BD, 0x15BE, 0x15D7, 0x15DF, 0x15E1, 0x15E2, 0x15FB};
constexpr u16 kIntel25Ids[] = {0x15F2, 0x15F3};
constexpr u16 kBroadcomIds[] = {0x4401, 0x4402, 0x170C};
constexpr u16 kVendorBroadcom = 0x14E4;
constexpr u16 kVendorRealtek = 0x10EC;
constexpr u16 kVendorIntel = 0x8086;

// The row with vendor 0 ends the search, and the counts must match the ID arrays, which carry no
// end mark. A window of 0 skips both the 64-bit BAR check and pciSetRange in ethLogInitDevice.
const NetCardDriver kTable[] = {
    {kVendorRealtek, 1, kRtl8139Ids, &kRtl8139Ops, 0},
    {kVendorRealtek, 2, kRtl8168Ids, &kRtl8168Ops, 0},
    {kVendorIntel, sizeof(kE1000Ids) / sizeof(kE1000Ids[0]), kE1000Ids, &kE1000Ops, kE1000WindowSize},
    {kVendorIntel, 2, kIntel25Ids, &kIntel15f2Ops, kI225WindowSize},
    {kVendorBroadcom, 3, kBroadcomIds, &kBcm4401Ops, kBcmWindowSize},
    {0, 0, nullptr, nullptr, 0},
};

}  // namespace

const NetCardDriver* netCardTable() { return kTable; }

// A vendor can have several rows, so a device missing from one row's IDs moves on to the next:
// 0x8086/0x15F3 passes the kE1000Ids row and matches in kIntel25Ids. Null means that no driver
// fits.
const NetCardDriver* netCardFindDriver(u16 vendorId, u16 deviceId) {
    for (const NetCardDriver* d = netCardTable(); d->vendorId != 0; ++d) {
        if (d->vendorId != vendorId) continue;
        for (u32 i = 0; i < d->deviceCount; ++i)
            if (d->deviceIds[i] == deviceId) return d;
    }
    return nullptr;
}

// Checks that only read configuration space come before the steps that change it, so a card
// refused for its address, ID or BAR has not been reserved or written to. The old state goes
// first: a second call that fails leaves no card open.
bool ethLogInitDevice(EthLogSettings* settings) {
    gOps = nullptr;
    gTimeouts = 0;
    for (u8& b : gMac) b = 0;
    if (settings == nullptr) return false;
    const u8 bus = settings->bus, dev = settings->device, fn = settings->function;
    if (dev > kPciMaxDevice || bus == kPciMaxBus || fn > kPciMaxFunction) return false;

    const u32 id = pciCfgRead32(bus, dev, fn, kPciCfgVendorDevice);
    if (id == kPciAbsent) {
        logPrint(3, "Specified device for ethernet logging not present (%u/%u/%u).\n", bus, dev, fn);
        checkConfigurationAndPause();
        return false;
    }
    // The vendor is the low half: 0x816810EC splits into vendor 0x10EC and device 0x8168.
    const u16 vendorId = static_cast<u16>(id), deviceId = static_cast<u16>(id >> 16);
    const NetCardDriver* driver = netCardFindDriver(vendorId, deviceId);
    if (driver == nullptr) {
        logPrint(3, "Specified device (%u/%u/%u) for ethernet logging not supported (0x%04X/0x%04X).\n", bus, dev, fn,
                 vendorId, deviceId);
        checkConfigurationAndPause();
        return false;
    }

    const u32 bar0 = pciCfgRead32(bus, dev, fn, kPciCfgBar0);
    const u32 base = bar0 & kPciBarAddressMask;
    // An unassigned BAR would point the driver at low memory, and a window
    // above 4 GB (which the hypervisor cannot reach) at whatever lies at
    // its low half.
    const bool above4G = driver->window != 0 && (bar0 & (kPciBarIo | kPciBarTypeMask)) == kPciBarType64 &&
                         pciCfgRead32(bus, dev, fn, static_cast<u16>(kPciCfgBar0 + 4)) != 0;
    if (base == 0 || above4G) {
        reportOpenFailure();
        return false;
    }
    pciReserveForHypervisor(bus, dev, fn);
    if (driver->window != 0) pciSetRange(base, driver->window);
    enableBridgesAbove(bus);

    const NicDriverOps* ops = driver->ops;
    // The driver gets the DMA area before open and before the command register is written below; a
    // driver without init skips this. A failure here returns without a message of this function's
    // own.
    if (ops->init != nullptr && !ops->init(reinterpret_cast<uintptr_t>(nicDmaArea), kNicDmaAreaSize)) return false;
    // The 16-bit write back touches the command half alone. Status bits beside it are cleared by
    // writing ones, so writing them back as read would lose them.
    const u16 command = pciCfgRead16(bus, dev, fn, kPciCfgCommandStatus);
    if ((command & kPciCommandIoMemMaster) != kPciCommandIoMemMaster)
        pciCfgWrite16(bus, dev, fn, kPciCfgCommandStatus, static_cast<u16>(command | kPciCommandIoMemMaster));

    const u32 speed = (settings->modeFlags & kModeSpeed10) != 0 ? 10 : 100;
    // open fills settings->mac, which is why gMac is copied after it.
    if (!ops->open(base, settings->mac, speed, deviceId)) {
        reportOpenFailure();
        return false;
    }
    for (u32 i = 0; i < kNetMacBytes; ++i) gMac[i] = settings->mac[i];
    gOps = ops;
    return true;
}

u32 netCardSend(const void* frame, u32 length) {
    if (gOps == nullptr) return kNetSendNoCard;
    if (length > kNetFrameMax) return kNetSendTooLong;
    // Driver results other than success and timeout are all reported as too long.
    const u32 r = gOps->send(frame, length);
    if (r == kNicSendOk) return kNetSendOk;
    if (r == kNicSendTimeout) {
        ++gTimeouts;
        return kNetSendTimeout;
    }
    return kNetSendTooLong;
}

u32 netCardReceive(void* buffer, u32 capacity) {
    if (gOps == nullptr || buffer == nullptr) return 0;
    return gOps->receive(buffer, capacity);
}

bool netCardMac(u8 mac[kNetMacBytes]) {
    for (u32 i = 0; i < kNetMacBytes; ++i) mac[i] = gOps != nullptr ? gMac[i] : 0;
    return gOps != nullptr;
}

// Down is also the answer with no card open or with a driver that has no linkUp.
bool netCardLinkUp() { return gOps != nullptr && gOps->linkUp != nullptr && gOps->linkUp(); }

u32 netCardSendTimeouts() { return gTimeouts; }

namespace {

// The log's stack takes a byte count, so the reason for a failure stops here; timeouts can still
// be read from netCardSendTimeouts.
u32 sendForLog(const u8* frame, u32 length) { return netCardSend(frame, length) == kNetSendOk ? length : 0; }

u32 receiveForLog(u8* buffer, u32 capacity) { return netCardReceive(buffer, capacity); }

}  // namespace

// On failure card is left untouched. After success gOps is set, so its linkUp can be read without
// a check.
bool netCardOpenForLog(EthLogSettings* settings, EthCard* card) {
    if (!ethLogInitDevice(settings)) return false;
    card->send = sendForLog;
    card->receive = receiveForLog;
    // A driver that cannot tell its link leaves the log taking it as up.
    card->linkUp = gOps->linkUp != nullptr ? netCardLinkUp : nullptr;
    netCardMac(card->mac);
    return true;
}

u64 netCardDmaArea() { return reinterpret_cast<uintptr_t>(nicDmaArea); }

// Forgets the card without telling it: no driver call is made, and the PCI settings and the
// reservation stay as they are.
void netCardReset() {
    gOps = nullptr;
    gTimeouts = 0;
    for (u8& b : gMac) b = 0;
}
