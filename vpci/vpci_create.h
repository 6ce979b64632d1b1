// Which guest function stands for an assigned host device: the decision by
// class, vendor, device id, configuration and record flags (first rule that
// matches wins), and the creation of the function classes of this folder.
// The decision takes the facts it needs from the caller, so it runs apart
// from the configuration and the drivers that know them.
#pragma once

#include "kernel/types.h"
#include "resources/pci_devices.h"
#include "vpci/vpci_function.h"
#include "vpci/vpci_owner.h"

enum class VpciKind : u8 {
    None,
    Ahci,         // a virtual AHCI front end of the storage driver
    Nvme,         // a virtual NVMe front end
    Ide,          // the whole IDE controller
    IdeChannel0,  // only the primary channel
    IdeChannel1,  // only the secondary channel
    IrqRouter,    // the chipset's PCI interrupt router
    Xhci,         // the shared xHCI controller
    I2cFix,
    Retrigger,  // re-signals its interrupt twice after each host interrupt
    Generic,
    SharedView,  // another OS's device listed for this one
    GfxGen1,
    GfxGen3,
    GfxGen44,
    GfxGen45,
    Gfx,
};

struct VpciDecision {
    VpciKind kind = VpciKind::None;
    u8 hidePm = 0;
    u8 hideMsi = 0;
    u8 hideMsix = 0;
    u8 clearIoEnable = 0;  // the I/O-space enable bit is cleared once
    u8 gfxRange = 0;       // the graphics register window is trapped too
};

constexpr u8 kVpciNoChannelKey = 0xFF;  // "/IDE" primary or secondary absent
constexpr u32 kVpciGpuFlagNeedsRange = 1u << 1;

// routerKey until the creation reads it from the firmware's $PIR table.
constexpr u32 kVpciRouterFromPir = 0xFFFFFFFEu;
constexpr u32 kVpciNoRouter = 0xFFFFFFFFu;

// What the VM's construction knows about this OS and the machine.
struct VpciCreateFacts {
    u8 osKey = 0;
    u8 osNumber = 0;
    u32 diskAssignment = 0;  // "/SYSTEM" disk_assignment
    // A drive or partition of the OS (by number) on the controller.
    bool (*usesController)(const PciDevice* record, u32 osNumber) = nullptr;
    u8 ideChannelOwner[2] = {kVpciNoChannelKey, kVpciNoChannelKey};  // "/IDE" primary, secondary
    u32 routerKey = kVpciRouterFromPir;  // pciKey of the host's PCI interrupt router (Intel only)
    u32 xhciKey = 0xFFFFFFFFu;           // pciKey of the shared xHCI controller
    bool i2cResetFix = true;             // the OS's I2C_reset_fix, default 1
    bool gpuLimitFrequency = false;
    bool gpuFlrSupported = false;
    u32 gpuFlags = 0;
    u32 gpuGeneration = 0;
    bool gpuStolenMemory = false;
    u32 hostIrqCount = 0;  // the host's interrupt inputs: an IDE IRQ must lie below
    // Fills the gpu facts for an Intel display device just before its
    // decision (the frequency limit is applied to that device then); null:
    // the facts stay as given.
    void (*gpuFacts)(const PciDevice* record, VpciCreateFacts* facts) = nullptr;
    // The cache partitioning's GPU restriction: whether one is configured,
    // its setting (kGfxCacheByCpuMasks: the processor's masks instead) and
    // how the processor's masks are rewritten.
    bool gpuCacheRestriction = false;
    s32 gpuCacheSetting = 0;
    void (*writeCpuCacheMasks)() = nullptr;
};

VpciDecision vpciDecideFunction(const VpciCreateFacts& facts, const PciDevice& record);
// The key of the router a $PIR table names (null: the firmware's), when the
// host has an Intel device there; kVpciNoRouter otherwise.
u32 vpciRouterKeyFromPir(const u8* table);

// The functions of kinds that other subsystems build (the storage and USB
// front ends): filled by the VM's construction; a kind without a builder
// gets no function.
using VpciFrontEndBuilder = VpciFunction* (*)(VpciKind kind, const VpciDecision& decision, VpciOwner* owner,
                                              const PciDevice* record);
void vpciSetFrontEndBuilder(VpciFrontEndBuilder builder);

// The decision carried out; null when the device stays invisible.
VpciFunction* vpciCreateFunctions(VpciOwner* owner, const VpciCreateFacts& facts, const PciDevice* record);
// The same as the bus's creation callback; context is the VpciCreateFacts.
VpciFunction* vpciCreateFromFacts(void* context, VpciOwner* owner, const PciDevice* record);

// The OS's I2C_reset_fix (/OS/n, default 1) is nonzero.
bool vpciI2cResetFixEnabled(u32 osNumber);

// ---- Device-specific pass-through functions ---------------------------------------

constexpr u32 kI2cResetControl = 0x804;
constexpr u32 kI2cResetAssert = 3;
constexpr u32 kI2cResetSettleUs = 5000;
constexpr u32 kI2cResetRelease = 0x30;

// An I2C controller whose reset leaves it hung unless the register at +0x30
// is cleared once the reset has settled: BAR 0 traps so that the guest's
// reset write is followed by that clear.
class VpciI2cFixFunction : public VpciPtFunction {
public:
    VpciI2cFixFunction(VpciOwner* o, const PciDevice* r);
    bool mmioWrite(u64 address, u32 size, u64 value) override;
    u64 bar0 = 0;  // 0: not usable (absent or above 4 GB)
};

// Re-signals its host interrupt twice after each arrival through the
// router's end-of-interrupt query.
class VpciRetriggerFunction : public VpciPtFunction {
public:
    VpciRetriggerFunction(VpciOwner* o, const PciDevice* r) : VpciPtFunction(o, r, false, false, false) {}
    void signalInterrupt(u32 cpu, bool) override {
        retrigger = 2;
        VpciPtFunction::signalInterrupt(cpu, true);
    }
    bool retriggerPending() override {
        if (retrigger == 0) return false;
        --retrigger;
        return true;
    }
    u8 retrigger = 0;
};

// The IDE controller as a whole: its interrupt counts only when valid.
class VpciIdeFunction : public VpciPtFunction {
public:
    VpciIdeFunction(VpciOwner* o, const PciDevice* r, u32 hostIrqCount);
    u8 legacyIrq() const override { return interruptValid != 0 ? VpciPtFunction::legacyIrq() : 0; }
    u8 ioapicInput() const override { return interruptValid != 0 ? VpciPtFunction::ioapicInput() : 0; }
    u8 interruptValid;
};

constexpr u32 kVpciRouteBytes = 8;
constexpr u16 kVpciRouteLow = 0x60;   // PIRQ A-D
constexpr u16 kVpciRouteHigh = 0x68;  // PIRQ E-H
constexpr u8 kVpciRouteDisabled = 0x80;

// The PCI interrupt router: its route bytes are the guest's.
class VpciIrqRouterFunction : public VpciPtFunction {
public:
    VpciIrqRouterFunction(VpciOwner* o, const PciDevice* r);
    u8 routes[kVpciRouteBytes] = {};
};

// The router input serving a PCI function (96-99 and 104-107 are the route
// bytes' configuration offsets), 0 when none.
u32 vpciRouteIntxPin(const VpciIrqRouterFunction* router, u8 ioapicInput, u8 legacyIrq);
// The IRQ a route input gives, 0 when routing is disabled or it is none.
u32 vpciIntxInputToPin(const VpciIrqRouterFunction* router, u32 input);
