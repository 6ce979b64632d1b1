// The guest PCI bus of a virtualized OS: the host topology seen through the
// OS's eyes (every function it may see, bridges with the tables of their
// secondary buses), answered through configuration mechanism #1 at ports
// 0xCF8-0xCFF and through the ECAM window. Guest bus, device and function
// numbers are the host's.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "vmm/vm_io_bus.h"
#include "vmm/vm_mmio_bus.h"
#include "vpci/vpci_function.h"
#include "vpci/vpci_owner.h"

constexpr u32 kVpciBusRanges = 8;
constexpr u32 kVpciDevices = 32;
constexpr u32 kVpciFunctions = 8;
constexpr u32 kVpciLatchReset = 0x80FFFFFCu;
constexpr u16 kVpciResetPort = 0xCF9;
constexpr u32 kVpciResetBits = 0x0E;

struct VpciDeviceSlot : KitObject {
    VpciFunction* functions[kVpciFunctions] = {};
    u8 multiFunction = 0;
};

struct VpciDeviceTable : KitObject {
    // Destroys every function, the secondary tables of bridges first.
    ~VpciDeviceTable() override;
    VpciDeviceSlot* slots[kVpciDevices] = {};
    u8 bus = 0;
};

class VpciBus;
// The start step of every function, in iterator order.
void vpciBusStart(VpciBus* bus);

// Which functions a host device record gets in this OS's bus: null when the
// OS may not see it. Bridges are made by the bus itself.
using VpciCreateFunction = VpciFunction* (*)(void* context, VpciOwner* owner, const PciDevice* record);

// The ECAM window of the bus on the VM's MMIO bus.
class VpciEcamWindow : public VmmioDevice {
public:
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    VpciBus* owner = nullptr;
};

struct VpciBusRange {
    VpciDeviceTable* table = nullptr;
    u8 firstBus = 0;
    u8 lastBus = 0;
};

class VpciBus : public KitObject {
public:
    ~VpciBus() override;
    void onAddressPort(IoAccess* access);
    void onDataPort(IoAccess* access);
    // The VM's start list calls this (whatever it passes) once the VM is built.
    template <typename T>
    void onVmStart(T*) {
        vpciBusStart(this);
    }

    VpciOwner* owner = nullptr;
    VpciBusRange ranges[kVpciBusRanges];
    u32 latch = kVpciLatchReset;
    u64 ecamBase = 0;
    u8 ecamLastBus = 0;
    VpciEcamWindow ecam;
    VpciCreateFunction create = nullptr;
    void* createContext = nullptr;
    u8 startListed = 0;  // the start step is on the VM's start list
};

// Plain decision: the pass-through function for the OS's own devices, the
// shared view for another OS's device that lists this OS.
VpciFunction* vpciCreateDefault(void* context, VpciOwner* owner, const PciDevice* record);

// Builds the bus from the device table, registers the configuration ports
// (a refusal stops the VM) and the ECAM window when ecamBase is nonzero.
// 0 on success, error 2 when memory ran out.
u32 vpciBusInit(VpciBus* bus, VpciOwner* owner, VpciCreateFunction create, void* createContext, u64 ecamBase,
                u8 ecamLastBus);

bool vpciBusSetFunction(VpciDeviceTable* table, u32 device, u32 function, VpciFunction* fn);
VpciFunction* vpciFindFunction(VpciBus* bus, u8 busNumber, u8 devfn);
bool vpciBusFindFunction(VpciDeviceTable* table, u8 busNumber, u32 device, u32 function, VpciFunction** out);
u32 vpciRootBus(const VpciBus* bus, u32 index);  // 0xFFFFFFFF: unused
bool vpciRootBarWindows(VpciBus* bus, u32 rootBus, VpciWindows* windows);

// Whether the OS of osKey may see the record: its own, a bridge every OS
// sees, or named in its visibility list.
bool vpciDeviceVisible(const PciDevice* record, u8 osKey);

// One configuration access through the ECAM window offset (bus, devfn,
// register); reads beyond the dword read 0xFF per byte.
u32 vpciEcamRead(VpciBus* bus, u64 offset, u32 size);
void vpciEcamWrite(VpciBus* bus, u64 offset, u32 size, u32 value);

// ---- Lookups -----------------------------------------------------------------------

u8 vpciBusIoapicInputAt(VpciBus* bus, u8 busNumber, u8 devfn);  // 0xFF: no function
bool vpciBusLocationAt(VpciBus* bus, u8 busNumber, u8 devfn, u8* outDevfn, u8* outBus);

// Depth first: ranges in order, device slots 0-31, functions 0-7, and
// behind every bridge its secondary table right after the bridge.
constexpr u32 kVpciIterDepth = 16;
struct VpciFunctionIter {
    VpciBus* bus;
    u32 range;
    u32 depth;
    VpciDeviceTable* tables[kVpciIterDepth];
    u32 position[kVpciIterDepth];  // device << 3 | function of the next candidate
};
VpciFunction* vpciFunctionIterFirst(VpciFunctionIter* iter, VpciBus* bus);
VpciFunction* vpciFunctionIterNext(VpciFunctionIter* iter);

// The first window of a top-level bridge that the port range [base,
// base + length) overlaps; a range without a window counts as a conflict.
bool vpciFindBridgeIoConflict(VpciBus* bus, u32 base, u32 length, u32* windowBase);

// The interrupt pair of an emulated function: the I/O APIC input (marked in
// inputMask) and the legacy IRQ. sci is the ACPI SCI, hostInputs the host's
// interrupt input count.
u8 vpciAllocFunctionIrq(VpciBus* bus, u64* inputMask, u32 legacyMask, u8 sci, u32 hostInputs, u8* legacyIrq);
