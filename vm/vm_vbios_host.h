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
#include "vdev/timer_svc.h"
#include "vdev/v86_ports.h"
#include "vdev/vbios.h"
#include "vdev/vbios_memory.h"

class VmOs;
class VmGuestAcpi;
struct DriveRecord;
struct MemRange;
class VmV86PortsPart;
class VmIoBus;
class CoreContext;
class RefHolder;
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

// The BIOS-call machine a guest's virtual BIOS forwards to: the helper
// machine's context on the guest's core, looked up at each call (the
// helper's VM is built after the guest's). It runs only where the helper's
// virtual CPU catches the return trap; elsewhere it is absent and the
// forwarded calls are answered "not handled".
class VmBiosCallMachine : public VbiosCallMachine, public V86MachineCore {
public:
    // The bounce buffer: the helper's BIOS buffer area (linear = physical).
    VmBiosCallMachine(u32 bounceLinear, u32 bounceSize) : bounceLinear_(bounceLinear), bounceSize_(bounceSize) {}
    bool present() override;
    bool resume(VbiosMessage* message) override;
    // Disk and video calls (INT 15h only for its video functions). The
    // firmware's hardware-interrupt handlers are not run: the images count
    // the tick and send the timer's and keyboard's EOIs themselves, so the
    // firmware's would be a second non-specific EOI on the guest's PIC, and
    // the other handlers acknowledge the firmware's own devices through
    // ports that reach the host's hardware. Without its keyboard interrupt
    // the firmware's key buffer never fills, so INT 16h is not run either
    // (a key read would wait in the helper for ever).
    bool runsVector(u32 vector) override { return vector == 0x10 || vector == 0x13 || vector == 0x15; }
    u32 bounceLinear() override { return bounceLinear_; }
    u32 bounceSize() override { return bounceSize_; }
    u32 bounceRead(u32 offset, void* buffer, u32 size) override;
    u32 bounceWrite(u32 offset, const void* buffer, u32 size) override;
    bool machinePresent() override;
    bool runMachine() override;
    // The excursion to the helper ended: its wake-up timer goes.
    void endBound();

    // The guest's timer service on this core. A firmware loop that causes
    // no exit keeps the core in the helper until its interrupt, a little
    // past the call's bound, makes the virtual CPU come back.
    TimerSvc* timers = nullptr;

private:
    struct Found {
        CoreContext* core;
        RefHolder* helper;  // one reference, released by the caller
        VmV86PortsPart* ports;
    };
    bool find(Found* out);
    u32 bounceAccess(u32 offset, void* read, const void* write, u32 size);

    u32 bounceLinear_;
    u32 bounceSize_;
    TimerSvcTimer* bound_ = nullptr;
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
    u32 videoBiosMode() override;
    bool quiet() override;
    bool displayOnBus0() override;
    bool tbootArea(u64* base, u64* size) override;
    void banners(char* version, char* product, char* third) override;
    u32 bootCount() override;
    u32 bootEntry() override;
    void bootSelection(VbiosBootSelection* out) override;
    u32 buildAcpi(FwtAllocator* alloc, u8* rsdp, u32 max) override;
    // The VM's private SMBIOS copy (its SMBIOS component); none without one.
    u32 smbios(const u8** table, const u8** entry) override;
    bool pciBios(u32* regs) override;
    const u32* savedIvt() override;
    // The boot disk's MBR and the boot partition's sectors, as the firmware's
    // own MBR gives them; the other partitions of the disk stay untouched.
    bool diskSectorsAllowed(u8 drive, u64 lba, u32 count) override;
    // Only the boot partition: the MBR is read to find it, never written.
    bool diskWriteAllowed(u8 drive, u64 lba, u32 count) override;
    // The boot drive's geometry as the images probed it (INT 13h AH=08h).
    bool diskGeometry(u8 drive, u32* heads, u32* sectors) override;
    // A boot disk on a configured drive: INT 13h is the block layer's.
    bool hasDriveDisk() override;
    bool driveDiskService(VbiosRegFrame* frame) override;
    u64 callerSsBase() override;
    u16 callerCx() override;
    u32 cpuMode() override;
    void queueEvent(u32 code) override;
    void raiseTpr() override;
    void restoreTpr() override;
    // The calling guest CPU's local APIC has an interrupt it can deliver.
    bool guestIrqPending() override;
    bool onBootCpu() override;
    void sendBootCpuIpi() override;
    void delay10us() override;
    void stopOs() override;
    void bootFailedStop() override;
    // The images' text lines to the hypervisor's log, as "/OS/n <line>", and
    // to the OS's first serial port.
    void biosMessage(const char* line) override;

    // Start delegate: the E820 map and the ACPI tables.
    void start(VmOs* vm);
    // The vector-60 handler is on the boot CPU's chain.
    bool ipiRegistered() const { return ipiAdded_ != 0; }
    // A forwarded call ended: after an admitted read of sector 0, sector0
    // (the firmware's answer in the bounce buffer) gives the boot
    // partition's sectors.
    bool mbrReadPending() const { return mbrRead_ != 0; }
    void learnBootPartition(const u8* sector0, bool readOk);

    VmOs* vm;
    VmBiosMemoryPart* low;
    VbiosRange rangeList[kVmVbiosMaxRanges] = {};
    VmBiosCallMachine callMachine;
    Vbios bios;
    // The guest ACPI built into the BIOS's top-of-RAM area, kept for the
    // fixed-hardware traps it installed; null before the build.
    VmGuestAcpi* acpi = nullptr;

private:
    EmuCpu* caller();
    bool inBootPartition(u64 lba, u32 count) const;
    intHandlerRecord ipi_{};
    u8 ipiAdded_ = 0;
    u32 savedTpr_ = 0;
    u8 tprRaised_ = 0;
    u64 partStart_ = 0;
    u64 partSectors_ = 0;
    u8 mbrRead_ = 0;
    u8 comSet_ = 0;  // the OS's serial port: 1 set up for the messages, 2 given up
};

class VmV86PortsPart : public KitObject, public V86PortsHost {
public:
    VmV86PortsPart(VmOs* vm, u32 stackBase);
    bool callerPortAccess(IoAccess* access) override;
    void realPortAccess(IoAccess* access) override;
    bool biosPresent() override;
    void resumeCaller(const VbiosMessage* reply) override;
    bool callOverdue() override;
    // Start delegate: the machine's emulated CPU on this core.
    void start(VmOs* vm);

    VmOs* vm;
    V86Ports ports;
    u64 callStart = 0;  // TSC when the machine last got the core for a call
    u8 failed = 0;      // it failed a call and takes no more
};

// The makers of the component table.
u32 vmMakeMpTable(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakePirTable(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeBiosMemory(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeBios(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeV86Ports(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);

// The OS's boot disk on a configured drive, null when it boots from the
// firmware's disks; registered by the start-up.
using VmBootDriveLookup = DriveRecord* (*)(u32 os);
void vmSetBootDriveLookup(VmBootDriveLookup lookup);

// The system's three banner texts (version, product name, notice line),
// which the virtual BIOS shows at start-up; registered by the start-up.
void vmSetBiosBanners(const char* version, const char* product, const char* third);

// The helper machine vm sits on its return trap: the call it ran is handed
// back to the guest it serves and the excursion ends. False otherwise (a
// #UD of the firmware's own).
bool vmHelperReturnTrap(VmOs* vm);

// A forwarded call may keep the helper machine this long before it is
// failed.
constexpr u32 kVmHelperCallSeconds = 5;

// The helper machine vm, running a call for the guest it serves, has had
// more than its time for it.
bool vmHelperOverdue(VmOs* vm);
// A physical interrupt took the virtual CPU (cpu) of vm out of its guest.
// True when vm is the helper machine and the call it runs is overdue: its
// run ends and the runner fails the call. So a firmware loop that causes no
// exit holds the core no longer than the call's bound.
bool vmHelperEndOverdueRun(VmOs* vm, EmuCpu* cpu);
// The helper machine vm could not finish its call (its virtual CPU stopped,
// faulted or it is overdue): the call fails for the guest, which gets its
// CPU back, and the helper takes no more calls.
void vmHelperFailed(VmOs* vm);

// The helper machine's view of memory: the pages of the host's low megabyte
// that hold firmware (vectors, data areas, the BIOS and option ROMs), device
// memory (the legacy video window) or the helper's own areas (stack, trap,
// bounce buffer) and nothing else but free gaps, one to one; the guests'
// memory stays out of it.
void vmHelperLowView(const MemRange* map, GuestMemory* gm);

// A host device window the helper's firmware drives for the BIOS disks.
struct HelperDeviceWindow {
    u64 base;
    u64 size;
};
constexpr u32 kVmHelperMaxDeviceWindows = 4;
// The low view and, one to one, the device windows that lie above 1 MB and
// below 4 GB in device memory no OS was given, widened to whole pages;
// any other window stays out.
void vmHelperView(const MemRange* map, const HelperDeviceWindow* devices, u32 deviceCount, GuestMemory* gm);
// The memory BARs of the host's mass-storage controllers that no OS owns
// and the hypervisor does not drive: the controllers the firmware serves
// the BIOS disks from. The count written, at most max.
u32 vmHelperDiskWindows(HelperDeviceWindow* out, u32 max);
// The firmware's own memory above 1 MB: the device ranges of map (reserved
// in the boot map) that begin where usable RAM of the boot map ends, where
// the firmware keeps the 32-bit data of its disk services. The view keeps
// those no OS was given. The count written, at most max.
u32 vmHelperFirmwareWindows(const MemRange* map, HelperDeviceWindow* out, u32 max);
// The legacy IDE channels of a compatibility-mode controller that no OS was
// given (the hypervisor holds their ports) pass through the helper's bus, so
// the firmware's disk services reach the drives.
void vmHelperDiskPorts(VmIoBus* bus);

// The virtual BIOS of the OS with that boot CPU, null when none.
VmBiosPart* vmBiosOfCpu(u8 bootCpu);
