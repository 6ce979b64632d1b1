// The service-call function: the emulated PCI function (device 0x5156)
// through which a virtualized guest calls the hypervisor. The guest writes
// the guest-physical address of a request block into a register of its
// 64-port I/O BAR; the request runs on the guest's own CPU before the port
// write completes. The same function carries the event notification: its
// interrupt says an event of the OS is pending, a register hands out the
// pending event ids one by one.
#pragma once

#include "kernel/types.h"
#include "vmm/vm_io_bus.h"
#include "vpci/vpci_emu_function.h"

constexpr u16 kVpciSvcDevice = 0x5156;
constexpr u8 kVpciSvcClass = 0x08;
constexpr u8 kVpciSvcSubClass = 0x80;
constexpr u8 kVpciSvcRevision = 0x01;
constexpr u8 kVpciSvcBarShift = 6;
constexpr u32 kVpciSvcBarPorts = 1u << kVpciSvcBarShift;
// The events module's notification vector for virtualized OSes.
constexpr u8 kVpciSvcEventVector = 0x39;
constexpr u32 kErrVpciSvcNoPorts = 118;

// The register file of the I/O BAR.
constexpr u32 kSvcRegControl = 0x04;
constexpr u32 kSvcRegStatus = 0x08;
constexpr u32 kSvcRegMask = 0x0C;
constexpr u32 kSvcRegRequest = 0x10;
constexpr u32 kSvcRegHold = 0x14;
constexpr u32 kSvcRegEvent = 0x18;
constexpr u32 kSvcControlRaise = 1u << 0;
constexpr u32 kSvcControlWatchdog = 1u << 1;
constexpr u32 kSvcStatusEvent = 1u << 0;

// The service dispatcher lives above this floor: the VM hands in its entry.
struct VpciSvcCalls {
    // The guest's request at a guest-physical address.
    void (*dispatch)(void* context, u64 address);
    // A block the function builds itself (size, code, result, parameters):
    // carried out in place; the result word afterwards.
    u64 (*execute)(void* context, u8* block, u32 size);
    void* context;
    // The doorbell also says a privileged OS's mailbox may hold a request;
    // called in the interrupt handler, it only notes that (null: nothing).
    void (*doorbell)(void* context);
};

class VpciSvcFunction;

// Dword 0x04: the whole dword as written; bit 0 registers the port handler.
class PciSvcCommandRegister : public PciConfigRegister {
public:
    explicit PciSvcCommandRegister(u32 initial) : value(initial) {}
    u32 read32(VpciFunction*, u16) override { return value; }
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(value, offset, 2, v));
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(value, offset, 1, v));
    }
    u32 value;
};

// BAR 0: a moved base moves the registered port handler with it.
class PciSvcBarRegister : public PciEmuIoBarRegister {
public:
    explicit PciSvcBarRegister(u16 base) : PciEmuIoBarRegister(kVpciSvcBarShift) { value = base; }
    u32 read16(VpciFunction* fn, u16 offset) override { return PciConfigRegister::read16(fn, offset); }
    u32 read8(VpciFunction* fn, u16 offset) override { return PciConfigRegister::read8(fn, offset); }
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(read32(fn, offset), offset, 2, v));
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        write32(fn, offset, pciMergeLane(read32(fn, offset), offset, 1, v));
    }
};

class VpciSvcFunction : public VpciEmuFunction {
public:
    // Adds the event handler record for osNumber's boot CPU; a refused
    // record stops the OS.
    VpciSvcFunction(VpciOwner* vmOwner, u8 pin, u8 legacy, u8 input, const VpciSvcCalls& calls, u8 osNumber,
                    u8 bootApic);
    ~VpciSvcFunction() override;

    // The interrupt level: (status AND mask) != 0, with status set first
    // when an event of the OS is pending.
    bool interruptPending() override;
    // The port handler of the I/O BAR.
    void onBarAccess(IoAccess* access);
    // Registers (on) or removes (off) the port handler; false when the
    // range could not be registered.
    bool setRegistered(bool on);
    // The event vector's routine: status bit 0 when an event of the OS is
    // pending, then the level.
    void onEvent();
    u16 barBase() const;
    u32 fileWord(u32 offset) const;

    VpciSvcCalls svc;
    u8 file[kVpciSvcBarPorts] = {};
    u8 registered = 0;
    u8 eventHandlerAdded = 0;
    u8 ownerOs;
    u8 ownerBootApic;

private:
    u32 readFile(u32 offset, u32 size);
    void writeFile(u32 offset, u32 value);
    void setWord(u32 offset, u32 value);
    u64 call(u32 code, u32 size, u32 id = 0);
    void signal();
};

// The VM's start: the I/O BAR at base (the VM's free 64-port range, -1 for
// none), the handler registered and I/O decoding on. No range records
// error 118 and stops the CPU. 0, or 1 when the handler was refused.
u32 vpciSvcAssignBar(VpciSvcFunction* fn, s32 base);
