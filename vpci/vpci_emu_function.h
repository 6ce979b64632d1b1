// The emulated function base: a guest PCI function that stands for no host
// device (vendor 0xFFFC). It presents a fixed header, zeros elsewhere, and a
// level-triggered INTx that is raised again at every end of interrupt on
// its line while the subclass still reports it pending.
#pragma once

#include "vpci/vpci_function.h"

constexpr u16 kVpciEmuVendor = 0xFFFC;
// The router reports the end of a vPIC line as the line plus this.
constexpr u32 kVpciEoiPicLine = 0x100;

// What the interrupt router calls at each guest end of interrupt.
class VpciEoiListener {
public:
    virtual void onEoi(u32 line, u32 cpu) = 0;

protected:
    ~VpciEoiListener() = default;
};

class VpciEmuFunction : public VpciFunction, public VpciEoiListener {
public:
    VpciEmuFunction(VpciOwner* vmOwner, u16 deviceId, u8 baseClass, u8 subClass, u8 revision, u8 pin, u8 legacy,
                    u8 input);
    u8 legacyIrq() const override { return legacyLine; }
    u8 ioapicInput() const override { return input; }
    virtual bool interruptPending() = 0;
    void onEoi(u32 line, u32 cpu) override;
    // Raises the function's own line from cpu.
    void raise(u32 cpu) { vpciRaiseInterrupt(this, cpu, 0, false); }

    u8 legacyLine;
    u8 input;
};

// Run once after the VM is built: the guest input the router serves the
// function with (without a PCI interrupt router function: the legacy IRQ).
void vpciEmuFunctionStart(VpciEmuFunction* fn, u8 routedInput);

// Dword 0x3C: the line is the guest's, the pin fixed.
class PciEmuIntLineRegister : public PciConfigRegister {
public:
    PciEmuIntLineRegister(u8 intPin, u8 intLine) : pin(intPin), line(intLine) {}
    u32 read32(VpciFunction*, u16) override { return static_cast<u32>(pin) << 8 | line; }
    void write32(VpciFunction*, u16, u32 v) override { line = static_cast<u8>(v); }
    void write16(VpciFunction*, u16 offset, u32 v) override {
        if ((offset & 2) == 0) line = static_cast<u8>(v);
    }
    void write8(VpciFunction*, u16 offset, u32 v) override {
        if ((offset & 3) == 0) line = static_cast<u8>(v);
    }
    u8 pin;
    u8 line;
};

// An emulated I/O BAR of 2^sizeShift ports.
class PciEmuIoBarRegister : public PciConfigRegister {
public:
    explicit PciEmuIoBarRegister(u8 sizeShift) : shift(sizeShift) {}
    u32 read32(VpciFunction*, u16) override { return (value & 0xFFFCu) | 1u; }
    u32 read16(VpciFunction*, u16) override { return 0xFFFF; }
    u32 read8(VpciFunction*, u16) override { return 0xFF; }
    void write32(VpciFunction*, u16, u32 v) override {
        value = v == kPciAllOnes ? static_cast<u16>((0u - (1u << shift)) & ~3u) : static_cast<u16>(v & ~3u);
    }
    u16 value = 0;
    u8 shift;
};
