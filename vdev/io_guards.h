// Guards over the ports of devices that belong to other operating systems:
// serial ports, the I/O BARs of PCI devices and the configured I/O-port
// ranges. Each guard claims the ports on the VM's I/O-port bus with a fixed
// answer (reads a constant, writes are dropped), so that a guest can neither
// disturb nor read them. The VM's own devices are registered earlier and
// keep their ports: the bus refuses overlapping ranges.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "vmm/vm_io_bus.h"

constexpr u8 kIoGuardComLineStatusValue = 0x60;  // transmit holding register and transmitter empty
constexpr u16 kIoGuardComLineStatusOffset = 5;
constexpr u16 kIoGuardComLastOffset = 7;
constexpr u32 kErrIoGuardPciBar = 17;

// A serial port as the firmware lists it, with its owner's OS key.
struct IoGuardComPort {
    u16 base;
    u8 owner;  // 0xFF: none
};

// The owners of the guards' traps; each destructor removes every handler it
// registered.
class IoGuardCom : public KitObject {
public:
    ~IoGuardCom() override;
    void read0(IoAccess* access);
    void lineStatus(IoAccess* access);
    VmIoBus* bus = nullptr;
};

class IoGuardPciBars : public KitObject {
public:
    ~IoGuardPciBars() override;
    void allOnes(IoAccess* access);
    VmIoBus* bus = nullptr;
    u8 osKey = 0;
};

class IoGuardRanges : public KitObject {
public:
    ~IoGuardRanges() override;
    void read(IoAccess* access);
    VmIoBus* bus = nullptr;
};

// Serial ports whose base is not 0 and whose owner is not osKey: offsets 0-4,
// 6 and 7 read 0, offset 5 reads the empty line status. Refusals are
// skipped.
void ioGuardComInitWith(IoGuardCom* guard, VmIoBus* bus, u8 osKey, const IoGuardComPort* ports, u32 count);
// The same over the serial ports of the firmware's namespace.
void ioGuardComInit(IoGuardCom* guard, VmIoBus* bus, u8 osKey);

// The I/O BARs of every PCI device owned by neither a split owner nor osKey
// read all ones. A BAR the bus refuses (it overlaps a device of the VM) is
// error 17 with the BAR index, first << 16 | last, the bus and device << 16
// | function; the caller stops the CPU on it.
u32 ioGuardPciBarsInit(IoGuardPciBars* guard, VmIoBus* bus, u8 osKey);
// The port range of an I/O BAR: the address masked to the 16 ports an x86
// has, the size counted in 64 bits and cut at port 0xFFFF. False for a BAR
// that names no port.
bool ioGuardBarRange(u32 value, u32 size, u16* first, u16* last);

// Every configured range not owned by osKey nor shared reads 0xFFFFFFFF;
// where the VM's devices already trap part of a range, or its configuration
// passes part of it through, the other runs are registered one by one.
// Refusals are skipped.
void ioGuardRangesInit(IoGuardRanges* guard, VmIoBus* bus, u8 osKey);
// The same over one range [first, last] (inclusive, 64-bit arithmetic by the
// caller); used by the walk above.
void ioGuardRangesCover(IoGuardRanges* guard, u16 first, u16 last);
