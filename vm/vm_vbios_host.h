// The legacy-firmware parts of a VM: the guest MP and $PIR tables, the
// virtual BIOS memory windows, the virtual BIOS with its service port, and
// the BIOS-call machine's port forwarder, each made by its maker in the
// construction's order and holding the host object that answers it from the
// VM (guest memory, the OS's ranges, the CPU that made the request, the
// platform). A part's start delegate runs with the VM's start notification.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vdev/fwt_mp_table.h"
#include "vdev/fwt_pir_table.h"
#include "vdev/v86_ports.h"
#include "vdev/vbios.h"
#include "vdev/vbios_memory.h"

class VmOs;
class VmGuestAcpi;
struct VmComponents;

// Other CPUs of the OS hand their service-port accesses to the boot CPU
// with this vector.
constexpr u8 kVmVbiosIpiVector = 60;
constexpr u32 kVmVbiosMaxRanges = 64;

class VmMpTablePart : public KitObject {
public:
    explicit VmMpTablePart(const FwtMpInput& input) : table(input) {}
    FwtMpTable table;
};

class VmPirTablePart : public KitObject {
public:
    explicit VmPirTablePart(const FwtPirInput& input) : table(input) {}
    FwtPirTable table;
};

// The OS's view of guest memory with the low windows once they are mapped.
// Built afresh on every use: the working map may change between requests.
class VmVbiosView {
public:
    explicit VmVbiosView(VmOs* vm) : vm_(vm) {}
    const GuestMemory* memory();
    // The window [guest, guest + size) backed by host joins the view.
    bool addWindow(u64 guest, u64 host, u64 size);
    u32 windowCount() const { return windowCount_; }

private:
    VmOs* vm_;
    GuestMemory gm_{};
    GuestWindow windows_[kGmMaxWindows] = {};
    u32 windowCount_ = 0;
};

class VmBiosMemoryPart : public KitObject, public VbiosMemoryHost {
public:
    explicit VmBiosMemoryPart(VmOs* vm);
    ~VmBiosMemoryPart() override;

    u64 lowBase() override;
    u32 mapWindow(u64 guest, u64 host, u64 size) override;
    u64 image(u32 segment) override;
    u32 comPorts(u16* bases, bool* owned, u32 max) override;
    u32 lptPorts(u16* bases, bool* owned, u32 max) override;
    void stopOs() override;
    // Start delegate: fills and maps the windows.
    void start(VmOs* vm);

    VmOs* vm;
    VmVbiosView view;
    VbiosMemory memory;
};

class VmBiosPart : public KitObject, public VbiosHost {
public:
    // low: the VM's BIOS memory part (its view carries the windows).
    VmBiosPart(VmOs* vm, VmBiosMemoryPart* low, const FwtMpTable* mp, const FwtPirTable* pir,
               VbiosCallMachine* machine);
    ~VmBiosPart() override;

    const GuestMemory* memory() override;
    u32 ranges(const VbiosRange** list) override;
    u32 vfctLength() override;
    u16 comPort() override;
    u32 tscKhz() override;
    bool biosPresent() override;
    bool gpuWasReset() override;
    u32 bootCount() override;
    u32 bootEntry() override;
    void bootSelection(VbiosBootSelection* out) override;
    u32 buildAcpi(FwtAllocator* alloc, u8* rsdp, u32 max) override;
    // The VM's private SMBIOS copy (its SMBIOS component); none without one.
    u32 smbios(const u8** table, const u8** entry) override;
    bool pciBios(u32* regs) override;
    const u32* savedIvt() override;
    u64 callerSsBase() override;
    u16 callerCx() override;
    u32 cpuMode() override;
    void queueEvent(u32 code) override;
    void raiseTpr() override;
    void restoreTpr() override;
    bool onBootCpu() override;
    void sendBootCpuIpi() override;
    void delay10us() override;
    void stopOs() override;
    void bootFailedStop() override;

    // Start delegate: the E820 map and the ACPI tables.
    void start(VmOs* vm);
    // The vector-60 handler is on the boot CPU's chain.
    bool ipiRegistered() const { return ipiAdded_ != 0; }

    VmOs* vm;
    VmBiosMemoryPart* low;
    VbiosRange rangeList[kVmVbiosMaxRanges] = {};
    Vbios bios;
    // The guest ACPI built into the BIOS's top-of-RAM area, kept for the
    // fixed-hardware traps it installed; null before the build.
    VmGuestAcpi* acpi = nullptr;

private:
    EmuCpu* caller();
    intHandlerRecord ipi_{};
    u8 ipiAdded_ = 0;
    u32 savedTpr_ = 0;
    u8 tprRaised_ = 0;
};

class VmV86PortsPart : public KitObject, public V86PortsHost {
public:
    VmV86PortsPart(VmOs* vm, u32 stackBase);
    bool callerPortAccess(IoAccess* access) override;
    void realPortAccess(IoAccess* access) override;
    bool biosPresent() override;
    void resumeCaller(const VbiosMessage* reply) override;
    // Start delegate: the machine's emulated CPU on this core.
    void start(VmOs* vm);

    VmOs* vm;
    V86Ports ports;
};

// The makers of the component table.
u32 vmMakeMpTable(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakePirTable(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeBiosMemory(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeBios(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeV86Ports(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);

// The virtual BIOS of the OS with that boot CPU, null when none.
VmBiosPart* vmBiosOfCpu(u8 bootCpu);
