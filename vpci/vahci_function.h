// The guest's AHCI function over a host AHCI controller: the controller's
// register window (ABAR) stays trapped at its own address and every access
// goes to the guest's virtual HBA (ports whose disks the hypervisor shares)
// or, for a controller the OS owns alone under the IOMMU, unchanged to the
// controller. A port of a shared controller is never handed to the guest:
// its commands, ATAPI included, run through the request layer. Also the
// index/data port pair through which a guest may reach the registers of
// its own controller.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "storage/vahci_hba.h"
#include "vmm/vm_io_bus.h"
#include "vpci/vpci_trap_function.h"

constexpr u16 kVahciVendor = 0xFFFC;
constexpr u16 kVahciDevice = 0x4148;
constexpr u32 kVahciIdentity = static_cast<u32>(kVahciDevice) << 16 | kVahciVendor;
constexpr u32 kVahciClass = 0x01060100;  // class 01h, subclass 06h, interface 01h, revision 0
constexpr u32 kVahciAbarBar = 5;
constexpr u32 kVahciErrLoad = 145;
constexpr u32 kVahciForwardAll = 1;  // "/SYSTEM" disk_assignment: every register to the controller

// What the VM's construction knows for the function.
struct VahciFacts {
    u16 osNumber = 0;
    u32 diskAssignment = 0;
    // The controller is this OS's alone (not the hypervisor's, no other
    // OS's drive on it) and the IOMMU keeps its DMA in the OS's memory.
    bool wholeOwned = false;
    bool iommuConfined = false;
    const GuestMemory* memory = nullptr;  // the OS's view
};

class VahciFunction : public VpciTrapFunction {
public:
    VahciFunction(VpciOwner* vmOwner, const PciDevice* record, const VahciFacts& facts);
    ~VahciFunction() override;
    bool mmioRead(u64 address, u32 size, u32* value) override;
    bool mmioWrite(u64 address, u32 size, u32 value) override;
    // The host vector and the HBA's requests: the guest's interrupt when
    // the guest-visible IS holds bits.
    void signalInterrupt(u32 cpu) override;
    u32 visibleIs();
    // The hypervisor's timer: a level interrupt repeats until IS is clear.
    void onTimer(u32 cpu);

    u64 abar = 0;
    u64 abarSize = 0;
    u32 unalignedReads = 0;
    u32 unalignedWrites = 0;
    u32 refusedAccesses = 0;  // outside the window
    u32 cap = 0;
    u32 pi = 0;
    VahciHba* hba = nullptr;
    u8 forward = 0;  // every register goes to the controller
    u8 failed = 0;   // the load failed and the OS was stopped
    u8 timerRegistered = 0;
    u16 osNumber = 0;
    intHandlerRecord timerRecord{};

private:
    u32 readRegister(u32 offset);
};

// Whether [address, address + width) lies wholly in [base, base + size):
// half-open, 64-bit, no wrap.
bool vahciInWindow(u64 address, u32 width, u64 base, u64 size);

// The index/data pair of a host AHCI controller.
class VahciIdp : public KitObject {
public:
    ~VahciIdp() override { release(); }
    // Registers the two one-port handlers; false when refused (the caller
    // stops the OS). owned: the controller's PCI device is the OS's own.
    bool init(VmIoBus* bus, u16 indexPort, u16 dataPort, u64 abarBase, u64 abarSize, bool owned);
    void release();
    void onIndex(IoAccess* access);
    void onData(IoAccess* access);

    VmIoBus* bus = nullptr;
    u16 indexPort = 0;
    u16 dataPort = 0;
    u64 abarBase = 0;
    u64 abarSize = 0;
    u8 owned = 0;
    u32 index = 0;
    // The index is read and used under this lock, so that a write of it on
    // another CPU never slips between the bounds check and the access.
    volatile u32 lock = 0xFFFFFFFFu;
};

// The front-end builder of the guest PCI bus for the AHCI kind; facts
// comes from the caller's getter for the owner.
// gone is told when a function of that OS goes (its memory view with it).
using VahciFactsFn = bool (*)(VpciOwner* owner, const PciDevice* record, VahciFacts* facts);
using VahciGoneFn = void (*)(u16 osNumber);
void vahciSetFactsSource(VahciFactsFn source, VahciGoneFn gone);
VpciFunction* vahciBuildFunction(VpciOwner* owner, const PciDevice* record);
