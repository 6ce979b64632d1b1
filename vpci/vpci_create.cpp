/*
 * Chooses what kind of virtual function a host device becomes for one guest and builds it.
 * vpciCreateFromFacts is the callback form; it leads to vpciCreateFunctions, which completes a
 * copy of the facts, lets vpciDecideFunction apply its ordered rules and constructs the class for
 * the result. Kinds that have no class here go to a registered front-end builder. The rest
 * implements the special pass-through functions for I2C, IDE and the interrupt router, whose route
 * bytes the two INTx helpers at the end translate to and from pins.
 */
#include "vpci/vpci_create.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "platform/gpu_freq.h"
#include "resources/pci_config.h"
#include "resources/pci_routing.h"
#include "vpci/vpci_gfx_function.h"
#include "vpci/vpci_ide_channel.h"

namespace {

// These codes have the layout that classCode builds: base class, subclass and programming
// interface, one byte each from high to low.
constexpr u32 kClassAhci = 0x010601;
constexpr u32 kClassNvme = 0x010802;
constexpr u32 kClassXhci = 0x0C0330;
// In an IDE programming interface, bit 0 tells that the primary channel runs in native mode and
// bit 2 says the same of the secondary.
constexpr u8 kProgIfNativePrimary = 1u << 0;
constexpr u8 kProgIfNativeSecondary = 1u << 2;
constexpr u16 kVendorIntel = 0x8086;
constexpr u16 kVendorNvidia = 0x10DE;
constexpr u16 kVendorRealtek = 0x10EC;
constexpr u16 kVendorAmd = 0x1002;
constexpr u8 kClassDisplay = 0x03;
constexpr u8 kInterruptKindMsi = 2;
constexpr u8 kInterruptModeMsiRetrigger = 18;

// Null until vpciSetFrontEndBuilder is called. Until then the kinds left to the builder yield no
// function, so it has to be set before a bus is enumerated.
VpciFrontEndBuilder gFrontEnds = nullptr;

u32 classCode(const PciDevice& r) {
    return static_cast<u32>(r.baseClass()) << 16 | static_cast<u32>(r.subClass()) << 8 | r.progIf();
}

// The flags are positional: 1, 0, 1 hides power management and MSI-X but leaves MSI visible.
VpciDecision decision(VpciKind kind, u8 pm = 0, u8 msi = 0, u8 msix = 0) {
    VpciDecision d;
    d.kind = kind;
    d.hidePm = pm;
    d.hideMsi = msi;
    d.hideMsix = msix;
    return d;
}

bool reserved(const PciDevice& r) { return (r.flags & kPciFlagHypervisorReserved) != 0; }
// Without a callback no controller counts as used, so the AHCI and NVMe front ends are not chosen.
bool usesController(const VpciCreateFacts& f, const PciDevice& r) {
    return f.usesController != nullptr && f.usesController(&r, f.osNumber);
}

// The end of the table: retrigger, the shared view, or the generic function.
VpciDecision lastRule(const VpciCreateFacts& f, const PciDevice& r, bool retrigger) {
    // Tested before ownership; the other order would turn another OS's device with this interrupt
    // mode into a shared view.
    if (retrigger || (r.interruptKind == kInterruptKindMsi && r.interruptMode == kInterruptModeMsiRetrigger))
        return decision(VpciKind::Retrigger);
    if (r.owner != f.osKey && r.owner != kPciOwnerSplit) return decision(VpciKind::SharedView, 1, 1, 1);
    return decision(VpciKind::Generic);
}

// Any one of the three conditions asks for the range device. A generation outside the four listed
// ones becomes the plain graphics kind if it has stolen memory, and is left out of the guest's bus
// otherwise.
VpciDecision graphics(const VpciCreateFacts& f) {
    VpciDecision d;
    d.gfxRange = (f.gpuLimitFrequency || f.gpuFlrSupported || (f.gpuFlags & kVpciGpuFlagNeedsRange) != 0) ? 1 : 0;
    d.hidePm = 1;
    switch (f.gpuGeneration) {
    case 1: d.kind = VpciKind::GfxGen1; break;
    case 3: d.kind = VpciKind::GfxGen3; break;
    case 45: d.kind = VpciKind::GfxGen45; break;
    case 44: d.kind = VpciKind::GfxGen44; break;
    default: d.kind = f.gpuStolenMemory ? VpciKind::Gfx : VpciKind::None; break;
    }
    return d;
}

}  // namespace

// The first matching rule wins, so the order matters: storage front ends come before the reserved
// check, which would otherwise hide the controllers the hypervisor drives, and vendor rules come
// after the router and xHCI matches.
VpciDecision vpciDecideFunction(const VpciCreateFacts& f, const PciDevice& r) {
    const u32 cls = classCode(r);
    // An AHCI or NVMe controller that is neither reserved nor covered by a disk assignment falls
    // through to the later rules like an ordinary device.
    const bool frontEnd = reserved(r) || f.diskAssignment != 0;
    if (cls == kClassAhci && frontEnd) {
        // AHCI has an extra condition that NVMe lacks: the controller must sit on bus 0 or on a
        // bus that pciBusOnRoot accepts.
        const bool reachable = r.bus == 0 || pciBusOnRoot(r.bus);
        return decision(reachable && usesController(f, r) ? VpciKind::Ahci : VpciKind::None);
    }
    if (cls == kClassNvme && frontEnd) return decision(usesController(f, r) ? VpciKind::Nvme : VpciKind::None);
    // A device the hypervisor keeps for itself is never passed through.
    if (reserved(r)) return decision(VpciKind::None);
    // Matches IDE controllers with both channels in legacy mode. One native bit is enough to send
    // the controller on to the later rules.
    if (r.baseClass() == 0x01 && r.subClass() == 0x01 &&
        (r.progIf() & (kProgIfNativePrimary | kProgIfNativeSecondary)) == 0) {
        if (r.sharedController == 0) return decision(VpciKind::Ide, 1, 0, 1);
        // A shared controller is split by channel, and a channel without an owner key counts as
        // ours. With owners 1 and 2, OS 2 gets only the second channel and OS 3 gets no function.
        bool ours[2];
        for (u32 c = 0; c < 2; ++c)
            ours[c] = f.ideChannelOwner[c] == kVpciNoChannelKey || f.ideChannelOwner[c] == f.osNumber;
        if (ours[0] && ours[1]) return decision(VpciKind::Ide, 1, 0, 1);
        if (ours[0]) return decision(VpciKind::IdeChannel0, 1, 0, 1);
        if (ours[1]) return decision(VpciKind::IdeChannel1, 1, 0, 1);
        return decision(VpciKind::None);
    }
    if (r.key() == f.routerKey) return decision(VpciKind::IrqRouter, 1, 0, 0);
    // Only the controller named by xhciKey gets the front end. Other xHCI controllers continue,
    // and an Intel one ends at the USB rule below with power management hidden.
    if (cls == kClassXhci && r.key() == f.xhciKey) return decision(VpciKind::Xhci);
    const u16 vendor = r.vendorId(), device = r.deviceId();
    if (vendor == kVendorNvidia) {
        if (device == 0x0DF8 || device == 0x0DDA) return lastRule(f, r, true);
        if (device == 0x1CB6) {
            VpciDecision d = decision(VpciKind::Generic);
            d.clearIoEnable = 1;
            return d;
        }
        return lastRule(f, r, false);
    }
    if (vendor == kVendorRealtek && device == 0x8168) return decision(VpciKind::Generic, 0, 0, 1);
    if (vendor == kVendorAmd && (device == 0x6779 || device == 0x954F)) return lastRule(f, r, true);
    if (vendor == kVendorIntel) {
        if (r.baseClass() == kClassDisplay) return graphics(f);
        // Class 0x0C, subclass 0x03 covers USB controllers of every programming interface. The
        // rule returns before lastRule, so the retrigger test is not applied to them.
        if (r.baseClass() == 0x0C && r.subClass() == 0x03) return decision(VpciKind::Generic, 1, 0, 0);
        if (device == 0x0F41 && f.i2cResetFix) return decision(VpciKind::I2cFix);
    }
    return lastRule(f, r, false);
}

void vpciSetFrontEndBuilder(VpciFrontEndBuilder builder) { gFrontEnds = builder; }

namespace {

// A constructor cannot return an error, so the functions record a failed allocation in
// allocFailed. This turns such a half-built object into null, which enumerate treats as a device
// to skip.
template <typename T>
VpciFunction* checked(T* fn) {
    if (fn != nullptr && fn->allocFailed != 0) {
        delete fn;
        return nullptr;
    }
    return fn;
}

bool intelDisplay(const PciDevice& r) { return r.vendorId() == kVendorIntel && r.baseClass() == kClassDisplay; }

// The shift the graphics window ORs into its cache registers with a
// restriction in force.
constexpr u32 kGfxCacheShift = 2;

// Shared by the graphics classes, which differ only in the type constructed. checked runs last, so
// a failure flagged at any earlier point still discards the function.
template <typename T>
VpciFunction* graphicsFunction(VpciOwner* owner, const VpciCreateFacts& f, const PciDevice* record,
                               const VpciDecision& d) {
    T* fn = new T(owner, record);
    if (fn == nullptr) return nullptr;
    if (d.gfxRange != 0) {
        VpciGfxRangeConfig config;
        const u64 vbt = gpuVbtAddress();
        // The config field has 32 bits. An address above 4 GiB becomes 0xFFFFFFFF instead of being
        // cut to an unrelated low address.
        config.vbtAddress = vbt > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(vbt);
        // Both the switch and a nonzero setting are needed; otherwise the cache fields keep their
        // defaults.
        if (f.gpuCacheRestriction && f.gpuCacheSetting != 0) {
            config.cacheRestrict = 1;
            config.cacheFirst = kGfxCacheShift;
            config.cacheSecond = f.gpuCacheSetting;
            config.writeCpuCacheMasks = f.writeCpuCacheMasks;
        }
        fn->addRangeDevice(config);
    }
    return checked(fn);
}

}  // namespace

// Gives kVpciNoRouter when the table names no location, when no host device is there or when the
// device is not Intel's.
u32 vpciRouterKeyFromPir(const u8* table) {
    u8 bus = 0, device = 0, function = 0;
    if (!pirqGetRouterLocation(table, &bus, &device, &function)) return kVpciNoRouter;
    const PciDevice* router = pciFindDevice(bus, device, function);
    // Only an Intel router's route bytes mean what the router function shows.
    if (router == nullptr || router->vendorId() != kPirqVendorIntel) return kVpciNoRouter;
    return router->key();
}

VpciFunction* vpciCreateFunctions(VpciOwner* owner, const VpciCreateFacts& given, const PciDevice* record) {
    // The caller's facts serve every record of the bus, so the values filled in below go into a
    // copy and do not carry over to the next device.
    VpciCreateFacts facts = given;
    // Must be resolved before the decision, which compares routerKey with the record's own key.
    if (facts.routerKey == kVpciRouterFromPir) facts.routerKey = vpciRouterKeyFromPir(nullptr);
    if (facts.gpuFacts != nullptr && intelDisplay(*record)) facts.gpuFacts(record, &facts);
    const VpciDecision d = vpciDecideFunction(facts, *record);
    switch (d.kind) {
    case VpciKind::None: return nullptr;
    case VpciKind::Generic: {
        VpciPtFunction* fn = vpciPassThroughCreate(owner, record, d.hidePm != 0, d.hideMsi != 0, d.hideMsix != 0);
        if (fn != nullptr && d.clearIoEnable != 0) {
            // Clears the I/O enable bit through the function's own configuration path, with a read
            // first so that the other command bits keep their values.
            const u32 command = vpciConfigRead(fn, kPciCfgCommandStatus, 2);
            vpciConfigWrite(fn, kPciCfgCommandStatus, 2, command & ~kPciCommandIo);
        }
        return fn;
    }
    case VpciKind::SharedView: return vpciSharedViewCreate(owner, record);
    case VpciKind::Retrigger: return checked(new VpciRetriggerFunction(owner, record));
    case VpciKind::Ide: return checked(new VpciIdeFunction(owner, record, facts.hostIrqCount));
    case VpciKind::IrqRouter: return checked(new VpciIrqRouterFunction(owner, record));
    case VpciKind::IdeChannel0:
    case VpciKind::IdeChannel1:
        return checked(new VpciIdeChannelFunction(owner, record, d.kind == VpciKind::IdeChannel0 ? 0 : 1));
    case VpciKind::I2cFix: return checked(new VpciI2cFixFunction(owner, record));
    case VpciKind::GfxGen1: return graphicsFunction<VpciGfxGen1Function>(owner, facts, record, d);
    case VpciKind::GfxGen3: return graphicsFunction<VpciGfxGen3Function>(owner, facts, record, d);
    case VpciKind::GfxGen44: return graphicsFunction<VpciGfxGen44Function>(owner, facts, record, d);
    case VpciKind::GfxGen45: return graphicsFunction<VpciGfxGen45Function>(owner, facts, record, d);
    case VpciKind::Gfx: return graphicsFunction<VpciGfxFunction>(owner, facts, record, d);
    // Ahci, Nvme and Xhci end up here. Null leaves the device out of the guest's bus.
    default: return gFrontEnds != nullptr ? gFrontEnds(d.kind, d, owner, record) : nullptr;
    }
}

// Matches VpciCreateFunction. The context given to vpciBusInit must point to a VpciCreateFacts
// that stays valid while the bus is enumerated.
VpciFunction* vpciCreateFromFacts(void* context, VpciOwner* owner, const PciDevice* record) {
    return vpciCreateFunctions(owner, *static_cast<const VpciCreateFacts*>(context), record);
}

bool vpciI2cResetFixEnabled(u32 osNumber) {
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", osNumber);
    // Starts at 1, so the fix stays on unless the read stores a zero. OS 2 reads from the path
    // /OS/2.
    u32 value = 1;
    regReadDword(path, "I2C_reset_fix", &value);
    return value != 0;
}

// ---- I2C reset ------------------------------------------------------------------------

VpciI2cFixFunction::VpciI2cFixFunction(VpciOwner* o, const PciDevice* r) : VpciPtFunction(o, r, false, false, false) {
    setSlot(0x28, new PciConfigRegisterPhys);
    setSlot(0x2C, new PciConfigRegisterPhys);
    // The reset is caught by trapping memory accesses, so a BAR 0 in I/O space leaves bar0 at zero
    // and mmioWrite passes everything on.
    if ((r->barValue[0] & kPciBarIo) != 0) return;
    u64 address = 0, size = 0;
    pciGetBarAddress(r, 0, &address);
    pciGetBarSize(r, 0, &size);
    // The BAR must be assigned and lie wholly below 4 GiB; ending exactly at 4 GiB is allowed.
    if (address == 0 || size == 0 || address + size > (1ull << 32)) return;
    bar0 = address;
    if (owner->mmio == nullptr || deviceWritable == 0) return;
    // The device is initialised only if nothing has attached it to a bus yet, so regions
    // registered earlier are kept.
    if (mmio.bus == nullptr) {
        vmmioDeviceInit(&mmio, owner->mmio);
        vmmioSetPriority(&mmio, 0);
    }
    if (vmmioAddRegion(&mmio, address, address + size - 1)) vmmioSetMapped(&mmio, true);
}

// Only a write of exactly the assert value to the reset control register is treated specially.
// Every other write takes the base class path.
bool VpciI2cFixFunction::mmioWrite(u64 address, u32 size, u64 value) {
    // Compares only the bytes actually written: size 4 gives 0xFFFFFFFF. Size 8 is handled apart
    // because a shift by 64 is undefined.
    const u64 mask = size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    if (bar0 == 0 || address != bar0 + kI2cResetControl || (value & mask) != kI2cResetAssert)
        return VpciPtFunction::mmioWrite(address, size, value);
    // The order matters: assert, wait for the block to settle, then write zero to the release
    // register. The guest's write completes only after all three steps.
    hostAccess(address, size, &value, true);
    delayUs(kI2cResetSettleUs);
    u64 release = 0;
    hostAccess(bar0 + kI2cResetRelease, 4, &release, true);
    return true;
}

// ---- IDE ---------------------------------------------------------------------------

VpciIdeFunction::VpciIdeFunction(VpciOwner* o, const PciDevice* r, u32 hostIrqCount)
    : VpciPtFunction(o, r, true, false, true) {
    const u8 legacy = r->cfg8(kPciCfgInterruptLine);
    interruptValid = legacy >= 3 && legacy <= 15 && r->irq != 0 && r->irq < hostIrqCount ? 1 : 0;
    setSlot(0x28, new PciConfigRegisterPhys);
    setSlot(0x2C, new PciConfigRegisterPhys);
}

// ---- Interrupt router -------------------------------------------------------------------

namespace {

// Four route bytes by lane; a byte keeps the disable bit and the IRQ only.
class PciRouteRegister : public PciConfigRegister {
public:
    // Points into the router function's own array and does not own it, so writes change what this
    // guest sees and what the INTx helpers read.
    explicit PciRouteRegister(u8* bytes) : routes(bytes) {}
    u32 read32(VpciFunction*, u16) override {
        return static_cast<u32>(routes[0]) | static_cast<u32>(routes[1]) << 8 | static_cast<u32>(routes[2]) << 16 |
               static_cast<u32>(routes[3]) << 24;
    }
    // Wider writes are broken down to write8, which keeps the masking in one place. Offsets are
    // aligned first, so the lanes come out as 0 to 3.
    void write32(VpciFunction* fn, u16 offset, u32 v) override {
        write16(fn, static_cast<u16>(offset & ~3u), v & 0xFFFFu);
        write16(fn, static_cast<u16>((offset & ~3u) + 2), v >> 16);
    }
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        write8(fn, static_cast<u16>(offset & ~1u), v & 0xFFu);
        write8(fn, static_cast<u16>((offset & ~1u) + 1), (v >> 8) & 0xFFu);
    }
    // Bits 4-6 are dropped: 0xFB is stored as 0x8B, disabled with IRQ 11.
    void write8(VpciFunction*, u16 offset, u32 v) override { routes[offset & 3u] = static_cast<u8>(v & 0x8Fu); }
    u8* routes;
};

bool lpcWithoutRcba(u16 id) {
    // Pairs are inclusive; a single ID appears as a pair with equal ends.
    static const u16 ranges[][2] = {
        {0x1C44, 0x1C44}, {0x1C46, 0x1C47}, {0x1C49, 0x1C50}, {0x1C52, 0x1C52}, {0x1C54, 0x1C54}, {0x1C56, 0x1C56},
        {0x1C5C, 0x1C5C}, {0x1E44, 0x1E44}, {0x1E46, 0x1E4A}, {0x1E53, 0x1E53}, {0x1E55, 0x1E59}, {0x1E5D, 0x1E5F},
        {0x27B8, 0x27B9}, {0x27BD, 0x27BD}, {0x2810, 0x2812}, {0x2814, 0x2815}, {0x2840, 0x2841}, {0x2912, 0x2912},
        {0x2914, 0x2914}, {0x2916, 0x2919}, {0x3A14, 0x3A14}, {0x3A1A, 0x3A1A}, {0x3B02, 0x3B03}, {0x3B06, 0x3B0B},
        {0x3B0F, 0x3B0F}, {0x3B12, 0x3B12}, {0x3B14, 0x3B14}, {0x3B16, 0x3B16},
    };
    for (const auto& range : ranges)
        if (id >= range[0] && id <= range[1]) return true;
    return false;
}

}  // namespace

VpciIrqRouterFunction::VpciIrqRouterFunction(VpciOwner* o, const PciDevice* r)
    : VpciPtFunction(o, r, true, false, false) {
    // Two registers share one array: the low one shows route bytes 0-3 and the high one bytes 4-7.
    setSlot(kVpciRouteLow, new PciRouteRegister(&routes[0]));
    setSlot(kVpciRouteHigh, new PciRouteRegister(&routes[4]));
    // For the listed IDs the four dwords at 0x84, 0x88, 0x8C and 0x90 are replaced as well.
    if (lpcWithoutRcba(r->deviceId()))
        for (u16 at = 0x84; at <= 0x90; at = static_cast<u16>(at + 4)) setSlot(at, new PciConfigRegisterZero);
    setSlot(0x28, new PciConfigRegisterPhys);
    setSlot(0x2C, new PciConfigRegisterPhys);
}

// Inputs 16-19 map to 96-99 and 20-23 to 104-107, so 21 gives 105. For other nonzero inputs the
// legacy IRQ is looked up in the route bytes, and the first match decides: byte 5 also gives 105.
// Zero means no pin.
u32 vpciRouteIntxPin(const VpciIrqRouterFunction* router, u8 ioapicInput, u8 legacyIrq) {
    if (ioapicInput == 0) return 0;
    if (ioapicInput >= 16 && ioapicInput <= 19) return ioapicInput + 80u;
    if (ioapicInput >= 20 && ioapicInput <= 23) return ioapicInput + 84u;
    if (legacyIrq == 0 || router == nullptr) return 0;
    for (u32 i = 0; i < 4; ++i)
        if ((router->routes[i] & 0xFu) == legacyIrq) return 96 + i;
    for (u32 i = 4; i < kVpciRouteBytes; ++i)
        if ((router->routes[i] & 0xFu) == legacyIrq) return 104 + (i - 4);
    return 0;
}

// Goes the other way, from 96-99 and 104-107 to route bytes 0-3 and 4-7, and returns the IRQ
// stored there.
u32 vpciIntxInputToPin(const VpciIrqRouterFunction* router, u32 input) {
    // Starts one past the last byte, so an input outside both groups fails the check below and
    // returns 0.
    u32 index = kVpciRouteBytes;
    if (input >= 96 && input <= 99) index = input - 96;
    else if (input >= 104 && input <= 107) index = input - 100;
    if (router == nullptr || index >= kVpciRouteBytes) return 0;
    const u8 route = router->routes[index];
    // A disabled route reports 0: 0x8B gives 0, while 0x0B gives IRQ 11.
    return (route & kVpciRouteDisabled) != 0 ? 0 : route & 0xFu;
}
