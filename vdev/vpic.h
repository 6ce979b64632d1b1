// The guest's 8259 pair at ports 0x20/0x21 and 0xA0/0xA1 with the ELCR at
// 0x4D0/0x4D1: fixed priority, edge-latched lines, the slave cascaded on
// master line 2, automatic EOI, poll and register reads through OCW3.
// Rotation, special mask and special fully nested mode are not modelled.
// The master's output goes to LINT0 of the boot guest CPU's local APIC; the
// router hears of each line at its first unmask and at every EOI of it.
//
// Several guest CPUs reach the registers (port writes, raises from the
// router, the boot CPU's acknowledge): they change under the pair's lock,
// and what the changes tell the router and the output subscribers is
// called after the lock is released.
#pragma once

#include "kernel/types.h"
#include "vdev/virq_controller.h"

class Vpic;
class VirqRouter;
struct IoAccess;
class VmIoBus;

constexpr u16 kVpicMasterCommand = 0x20;
constexpr u16 kVpicMasterData = 0x21;
constexpr u16 kVpicSlaveCommand = 0xA0;
constexpr u16 kVpicSlaveData = 0xA1;
constexpr u16 kVpicElcr0 = 0x4D0;
constexpr u16 kVpicElcr1 = 0x4D1;

constexpr u8 kVpicIcw1Init = 1u << 4;
constexpr u8 kVpicIcw1NeedIcw4 = 1u << 0;
constexpr u8 kVpicIcw1Single = 1u << 1;
constexpr u8 kVpicIcw4AutoEoi = 1u << 1;
constexpr u8 kVpicOcw3Select = 1u << 3;
constexpr u8 kVpicOcw3ReadIsr = 1u << 0;
constexpr u8 kVpicOcw3ReadRegister = 1u << 1;
constexpr u8 kVpicOcw3Poll = 1u << 2;
constexpr u8 kVpicPollValid = 0x80;
constexpr u8 kVpicCascadeLine = 2;

class VpicChip {
public:
    u8 irr = 0;
    u8 isr = 0;
    u8 imr = 0xFF;
    u8 neverUnmasked = 0xFF;  // lines masked in every IMR written so far
    u32 lineBase = 0;         // 0 master, 8 slave
    Vpic* pic = nullptr;
    VpicChip* partner = nullptr;
    u8 icw1 = 0, icw2 = 0, icw3 = 0, icw4 = 0;
    u8 lastOcw2 = 0;
    u8 ocw3 = kVpicOcw3ReadRegister;
    u8 initialising = 0;
};

class Vpic : public VirqController {
public:
    ~Vpic() override;
    u8 acknowledge() override;
    u32 firstInput() const override { return 0; }
    u32 lastInput() const override { return 15; }

    void onMasterCommand(IoAccess* access);
    void onMasterData(IoAccess* access);
    void onSlaveCommand(IoAccess* access);
    void onSlaveData(IoAccess* access);
    void onElcr(IoAccess* access);
    void onMachineStart(VdevMachine* machine);

    VpicChip master;
    VpicChip slave;
    u8 elcr0 = 0;
    u8 elcr1 = 0;

    VirqRouter* router = nullptr;
    VmIoBus* bus = nullptr;
    volatile u32 lock = 0;
    // Work found under the lock, done after it: lines to report to the
    // router, and whether the master's output is to be signalled.
    u16 releasedLines = 0;
    u8 signalOutput = 0;
    u8 resignal = 0;  // set by a nested signal of the walking CPU
};

// Builds the pair with a PC BIOS's initialisation (vectors 0x08 and 0x70),
// traps its ports on bus (may be null), reads the real ELCR, sets the real
// inputs of edge lines 3-15 to edge and subscribes the reset to the start
// of the boot guest CPU.
void vpicInit(Vpic* pic, VdevMachine* machine, VirqRouter* router, VmIoBus* bus);

// Latches a request of line 0-15; 1 when its IRR bit was newly set.
u32 vpicRaise(Vpic* pic, u32 line);
// The master's acknowledge cycle: a vector, 0 when none.
u8 vpicAcknowledge(Vpic* pic);
// Evaluates the master's output again and signals it.
void vpicUpdate(Vpic* pic);
// The port accesses, as the bus gives them (value in the low byte).
u8 vpicReadPort(Vpic* pic, u16 port);
void vpicWritePort(Vpic* pic, u16 port, u8 value);
// Writes the masks the real 8259s had at boot, as the BIOS left them.
void vpicReset(Vpic* pic);
