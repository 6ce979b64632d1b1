// The trapped function: the base of every guest function whose device the
// hypervisor drives or emulates. Its header comes from the device record,
// but nothing the guest writes reaches the device: the command register is
// kept here, memory BARs stay at the host addresses, MSI and MSI-X are held
// in emulated registers and a shadow table, and an I/O BAR the guest moves
// takes the function's own port handler with it.
#pragma once

#include "vmm/vm_mmio_bus.h"
#include "vpci/vpci_function.h"

class VpciTrapFunction;

// The function's ranges on the VM's MMIO bus.
class VpciTrapMmio : public VmmioDevice {
public:
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    VpciTrapFunction* function = nullptr;
};

class PciMsixControlRegister;

class VpciTrapFunction : public VpciHwFunction {
public:
    VpciTrapFunction(VpciOwner* vmOwner, const PciDevice* record, bool hideMsi, bool hideMsix);
    ~VpciTrapFunction() override;

    virtual void msixAddressChanged(u32, u32, u32) {}
    virtual void msixDataChanged(u32, u32, u32) {}
    // The host vector's handler: INTx unless the guest disabled it, and MSI.
    virtual void signalInterrupt(u32 cpu);
    // The MSI-X table and pending bits; every other address is the
    // subclass's (false: not handled).
    virtual bool mmioRead(u64 address, u32 size, u32* value);
    virtual bool mmioWrite(u64 address, u32 size, u32 value);
    virtual bool retriggerPending() { return false; }
    // Ports of an I/O BAR, wherever the guest put it: offset into the BAR.
    // Unhandled: reads all ones, writes dropped.
    virtual bool ioRead(u32 bar, u32 offset, u32 size, u32* value);
    virtual bool ioWrite(u32 bar, u32 offset, u32 size, u32 value);
    bool getBarWindows(VpciWindows* windows) override;
    void start() override;

    VpciTrapMmio mmio;
    u64 msixTable = 0;
    u64 msixPba = 0;
    u32 msixCount = 0;
    u16 msixOffset = 0;     // capability offset; 0 when MSI-X is hidden
    u32 msixTableSize = 0;  // entries the device's capability offers
    VpciMsixEntry* shadow = nullptr;
    PciMsixControlRegister* msixControl = nullptr;
    PciMsiControlRegister* msiControl = nullptr;
    u16 msiOffset = 0;
    u8 msiDataAt = 0;
    u8 hostHooked = 0;              // the handler is on the device's host vector
    irqVectorRecord savedRecord{};  // the vector's controller before this one

private:
    void hookHostVector();
};

// The handler on a trapped function's host vector: its signalInterrupt on
// the CPU the vector arrived on.
HandlerResult vpciTrapVectorRoutine(InterruptFrame* frame, u32 argument);

// Sets up the shadow table with at most requested entries; the count, 0
// when MSI-X is hidden; error through allocFailed when memory ran out.
u32 vpciMsixSetupTable(VpciTrapFunction* fn, u32 requested);
// Sends entry from cpu when the guest enabled MSI-X and unmasked it.
bool vpciMsixSignal(VpciTrapFunction* fn, u32 entry, u32 cpu);
// The host CPU of the guest CPU that entry's address designates, seen from
// cpu: where the subclass signals it; -1 when none of the OS's CPUs would.
s32 vpciMsixTargetCpu(VpciTrapFunction* fn, u32 entry, u32 cpu);

// The command register of a trapped function, kept in memory.
class PciEmuCommandRegister : public PciConfigRegisterRW {
public:
    explicit PciEmuCommandRegister(u32 v) : PciConfigRegisterRW(v) {}
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        if ((offset & 2) == 0) PciConfigRegisterRW::write16(fn, offset, v);
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        if ((offset & 3) < 2) PciConfigRegisterRW::write8(fn, offset, v);
    }
};

// {id 0x11, next, message control}: only function mask and enable change.
class PciMsixControlRegister : public PciConfigRegisterRO {
public:
    explicit PciMsixControlRegister(u32 v) : PciConfigRegisterRO(v) {}
    void write32(VpciFunction*, u16, u32 v) override { value = (value & 0x3FFFFFFFu) | (v & 0xC0000000u); }
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        if ((offset & 2) != 0) write32(fn, offset, v << 16);
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        if ((offset & 3) == 3) write32(fn, offset, v << 24);
    }
};

// An I/O BAR of a trapped function: moving it moves the function's own
// handler; the device's ports are never reached.
class PciTrapIoBarRegister : public PciIoBarRegister {
public:
    PciTrapIoBarRegister(VmIoBus* ioBus, u32 barValue, u16 portCount, VpciTrapFunction* owner, u32 barIndex);
    bool moveTrap(VpciFunction* fn, u16 oldBase) override;
    void onPorts(IoAccess* access);
    VpciTrapFunction* function;
    u32 index;
};

VpciTrapFunction* vpciTrapFunctionCreate(VpciOwner* owner, const PciDevice* record, bool hideMsi, bool hideMsix);
