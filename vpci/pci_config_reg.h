// Configuration-register objects: one per configuration dword of a guest PCI
// function. Each decides what the guest reads, what of a guest write reaches
// the real device, what is kept and what is dropped. Offsets are the
// configuration offsets exactly as the guest used them; a 16-bit access uses
// lane offset & 2, a byte access lane offset & 3.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

class VpciFunction;
class VmIoBus;
struct IoAccess;

constexpr u32 kVpciCommandIntxDisable = 1u << 10;
constexpr u32 kPciAllOnes = 0xFFFFFFFFu;

inline u32 pciLaneShift16(u16 offset) { return 8u * (offset & 2u); }
inline u32 pciLaneShift8(u16 offset) { return 8u * (offset & 3u); }
// The dword with the addressed lane of `width` bytes replaced by value.
u32 pciMergeLane(u32 dword, u16 offset, u32 width, u32 value);

class PciConfigRegister : public KitObject {
public:
    ~PciConfigRegister() override = default;
    virtual u32 read32(VpciFunction* fn, u16 offset) = 0;
    // Narrow reads take their lane of the dword unless a class says otherwise.
    virtual u32 read16(VpciFunction* fn, u16 offset) {
        return (read32(fn, static_cast<u16>(offset & ~3u)) >> pciLaneShift16(offset)) & 0xFFFFu;
    }
    virtual u32 read8(VpciFunction* fn, u16 offset) {
        return (read32(fn, static_cast<u16>(offset & ~3u)) >> pciLaneShift8(offset)) & 0xFFu;
    }
    virtual void write32(VpciFunction* fn, u16 offset, u32 value) = 0;
    virtual void write16(VpciFunction*, u16, u32) {}
    virtual void write8(VpciFunction*, u16, u32) {}
};

// ---- General-purpose classes -----------------------------------------------------

class PciConfigRegisterZero : public PciConfigRegister {
public:
    u32 read32(VpciFunction*, u16) override { return 0; }
    void write32(VpciFunction*, u16, u32) override {}
};

class PciConfigRegisterRO : public PciConfigRegister {
public:
    explicit PciConfigRegisterRO(u32 v) : value(v) {}
    u32 read32(VpciFunction*, u16) override { return value; }
    void write32(VpciFunction*, u16, u32) override {}
    u32 value;
};

class PciConfigRegisterRW : public PciConfigRegisterRO {
public:
    explicit PciConfigRegisterRW(u32 v) : PciConfigRegisterRO(v) {}
    void write32(VpciFunction*, u16, u32 v) override { value = v; }
    void write16(VpciFunction*, u16 offset, u32 v) override { value = pciMergeLane(value, offset, 2, v); }
    void write8(VpciFunction*, u16 offset, u32 v) override { value = pciMergeLane(value, offset, 1, v); }
};

// An emulated dword with read-only, writable and write-1-to-clear bits: a
// write changes only the writable bits and clears the w1c bits it sets.
class PciConfigRegisterMasked : public PciConfigRegisterRO {
public:
    PciConfigRegisterMasked(u32 v, u32 writable, u32 clearOnOne)
        : PciConfigRegisterRO(v), writableMask(writable), w1cMask(clearOnOne) {}
    void write32(VpciFunction* fn, u16 offset, u32 v) override { apply(fn, offset, 4, v); }
    void write16(VpciFunction* fn, u16 offset, u32 v) override { apply(fn, offset, 2, v); }
    void write8(VpciFunction* fn, u16 offset, u32 v) override { apply(fn, offset, 1, v); }
    u32 writableMask;
    u32 w1cMask;

private:
    void apply(VpciFunction*, u16 offset, u32 width, u32 v);
};

// Reads the real device at the same offset and width; writes dropped.
class PciConfigRegisterPhys : public PciConfigRegister {
public:
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction*, u16, u32) override {}
};

// Reads and writes the real device at the same offset and width.
class PciConfigRegisterPassThrough : public PciConfigRegisterPhys {
public:
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
};

// ---- Header registers of pass-through functions ---------------------------------

// While active (the device's host interrupt is none or MSI) the device keeps
// INTx disabled whatever the guest writes; the guest reads its own bit 10.
class PciCommandRegister : public PciConfigRegisterPhys {
public:
    explicit PciCommandRegister(bool isActive) : active(isActive ? 1 : 0) {}
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u8 active;
    u8 guestIntxDisable = 0;
};

// The revision byte comes from the record's copy and cannot be written.
class PciClassRevisionRegister : public PciConfigRegisterPassThrough {
public:
    explicit PciClassRevisionRegister(u8 rev) : revision(rev) {}
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u8 revision;
};

// Bit 7 of the header-type byte is the guest slot's multi-function mark.
class PciHeaderTypeRegister : public PciConfigRegisterPassThrough {
public:
    explicit PciHeaderTypeRegister(u8 type) : headerType(type) {}
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u8 headerType;  // from the record's copy, bit 7 clear
};

// A memory BAR: the guest probes the size but cannot move it. With writeBack
// a write of the current address is repeated to the device (pass-through);
// a trapped function keeps it in memory.
class PciMemBarRegister : public PciConfigRegister {
public:
    PciMemBarRegister(u32 barIndex, u32 current, u32 probe, bool high, bool writeBack)
        : index(barIndex), value(current), probeAnswer(probe), highHalf(high ? 1 : 0), writesBack(writeBack ? 1 : 0) {}
    u32 read32(VpciFunction*, u16) override { return probing != 0 ? probeAnswer : value; }
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    u32 index;
    u32 value;
    u32 probeAnswer;
    u8 highHalf;
    u8 writesBack;
    u8 probing = 0;
};
// Probe answers of the low and the high dword of a memory BAR of size bytes.
u32 pciMemBarProbeLow(u32 barValue, u64 size);
u32 pciMemBarProbeHigh(u64 size);

// An I/O BAR the guest may move; where the ports are served after a move is
// the subclass's rule (moveTrap). Every trap it registers has the register
// object as owner, and it removes no other.
class PciIoBarRegister : public PciConfigRegister {
public:
    PciIoBarRegister(VmIoBus* ioBus, u32 barValue, u16 portCount);
    ~PciIoBarRegister() override;
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    // Called after the base changed; false when the new range could not be
    // registered (the guest then finds nothing there).
    virtual bool moveTrap(VpciFunction* fn, u16 oldBase);
    u16 base() const { return static_cast<u16>(value & 0xFFFCu); }
    // Handlers of the registered ranges.
    void onTranslated(IoAccess* access);
    void onClosed(IoAccess* access);

    VmIoBus* bus;
    u16 value;         // base | 1
    u16 physicalBase;  // where the device decodes its ports
    u16 probeAnswer;
    u16 size;
    u8 probing = 0;
    // The ports of the BAR this register serves after a move (all of them
    // unless a subclass shares the BAR with another function).
    u16 windowOffset = 0;
    u16 windowCount;

protected:
    void setValue(VpciFunction* fn, u16 next);
    bool registerRange(u16 first, u16 count, void (PciIoBarRegister::*member)(IoAccess*));
    // The move of the window: its physical ports closed while it is
    // elsewhere, the new ports translated onto them.
    bool moveWindow();
};

// Dword 0x34 with the first visible capability in bits 0-7.
class PciCapPointerRegister : public PciConfigRegisterPassThrough {
public:
    explicit PciCapPointerRegister(u8 first) : next(first) {}
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u8 next;
};

// A capability header with the next visible capability in bits 8-15; the id
// and the pointer never reach the device.
class PciCapHeaderRegister : public PciConfigRegisterPassThrough {
public:
    explicit PciCapHeaderRegister(u8 following) : next(following) {}
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
    u8 next;
};

// PCI Express Device Control: Max_Payload_Size (bits 5-7) stays the host's.
class PcieDeviceControlRegister : public PciConfigRegisterPassThrough {
public:
    void write32(VpciFunction* fn, u16 offset, u32 v) override;
    void write16(VpciFunction* fn, u16 offset, u32 v) override;
    void write8(VpciFunction* fn, u16 offset, u32 v) override;
};
constexpr u32 kPcieMaxPayloadMask = 0xE0;

// The expansion ROM register of a device-backed function: the host address
// stays, the guest may only probe the size; nothing reaches the device.
class PciRomBarRegister : public PciConfigRegister {
public:
    PciRomBarRegister(u32 current, u32 romSize) : value(current), probeAnswer((0u - romSize) & kPciRomAddressMask) {}
    u32 read32(VpciFunction*, u16) override { return probing != 0 ? probeAnswer | (value & 1u) : value; }
    void write32(VpciFunction*, u16, u32 v) override { probing = (v | 1u) == kPciAllOnes ? 1 : 0; }
    static constexpr u32 kPciRomAddressMask = 0xFFFFF800u;
    u32 value;
    u32 probeAnswer;
    u8 probing = 0;
};

// Command register of a device seen but not owned: the guest's decode and
// master bits are kept here and nothing is written to the device.
class PciMirrorCommandRegister : public PciConfigRegisterPhys {
public:
    u32 read32(VpciFunction* fn, u16 offset) override;
    u32 read16(VpciFunction* fn, u16 offset) override;
    u32 read8(VpciFunction* fn, u16 offset) override;
    void write32(VpciFunction*, u16, u32 v) override { kept = static_cast<u16>(v & kKeptBits); }
    void write16(VpciFunction*, u16 offset, u32 v) override {
        if ((offset & 2) == 0) kept = static_cast<u16>(v & kKeptBits);
    }
    void write8(VpciFunction*, u16 offset, u32 v) override {
        if ((offset & 3) == 0) kept = static_cast<u16>(v & kKeptBits & 0xFFu);
        else if ((offset & 3) == 1) kept = static_cast<u16>((kept & 0xFFu) | ((v << 8) & kKeptBits));
    }
    static constexpr u32 kKeptBits = 0x0407;  // I/O, memory, bus master, INTx disable
    u16 kept = 0;
};
