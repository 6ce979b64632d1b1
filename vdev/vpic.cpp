/*
 * Emulates a cascaded pair of 8259 interrupt controllers for a guest. Port traps and the vpic
 * functions change the chip registers under one lock, while the chip helpers only note follow-up
 * work in releasedLines and signalOutput. flush then takes those notes, drops the lock, reports
 * the lines to the router and fires the output, after which a subscriber can fetch the vector
 * through vpicAcknowledge. Code that changes chip state therefore belongs between taking the lock
 * and calling flush. vpicInit must run first, because it links both chips to their Vpic and sets
 * their line bases.
 */
#include "vdev/vpic.h"

#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_host.h"
#include "vdev/virq_router.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u32 kPicLines = 8;
constexpr u32 kFirstElcrLine = 3;

u8 bitOf(u32 index) { return static_cast<u8>(1u << index); }

// The argument must not be zero, as __builtin_ctz is undefined for it; callers test first.
u32 lowestBit(u32 bits) { return static_cast<u32>(__builtin_ctz(bits)); }

// The line to present: none (0) when a line of higher or equal priority is
// in service.
u8 chipHighest(const VpicChip* chip) {
    for (u32 i = 0; i < kPicLines; ++i) {
        const u8 bit = bitOf(i);
        if ((chip->isr & bit) != 0) return 0;
        if ((chip->irr & bit) != 0 && (chip->imr & bit) == 0) return bit;
    }
    return 0;
}

// A slave request sits on master line 2; a master request signals the
// output once the lock is released.
void evaluate(Vpic* pic) {
    if (chipHighest(&pic->slave) != 0) pic->master.irr = static_cast<u8>(pic->master.irr | bitOf(kVpicCascadeLine));
    if (chipHighest(&pic->master) != 0) pic->signalOutput = 1;
}

// Ends service of one line and notes it for the router as a bit of the 16-line set: slave bit 0x10
// shifted by 8 becomes 0x1000, IRQ 12. The new evaluation lets requests that this line held back
// signal the output.
void chipEoi(VpicChip* chip, u8 bit) {
    chip->isr = static_cast<u8>(chip->isr & ~bit);
    chip->pic->releasedLines = static_cast<u16>(chip->pic->releasedLines | (bit << chip->lineBase));
    evaluate(chip->pic);
}

// The acknowledge cycle under the lock; *line gets the presented line.
u8 chipAcknowledge(VpicChip* chip, u32* line) {
    // In poll mode a normal acknowledge gets nothing; chipReadCommand lifts the bit while it makes
    // its own.
    if ((chip->ocw3 & kVpicOcw3Poll) != 0) return 0;
    const u8 bit = chipHighest(chip);
    if (bit == 0) return 0;
    const u32 index = lowestBit(bit);
    u8 vector = 0;
    if (chip == &chip->pic->master && index == kVpicCascadeLine) {
        u32 slaveLine = 0;
        vector = chipAcknowledge(&chip->pic->slave, &slaveLine);
    } else {
        vector = static_cast<u8>(chip->icw2 + index);
    }
    // Zero stands for no vector, so the request stays latched in irr and nothing enters service on
    // this chip.
    if (vector == 0) return 0;
    chip->irr = static_cast<u8>(chip->irr & ~bit);
    chip->isr = static_cast<u8>(chip->isr | bit);
    if ((chip->icw4 & kVpicIcw4AutoEoi) != 0) chipEoi(chip, bit);
    *line = index;
    return vector;
}

void abortInit(VpicChip* chip) {
    chip->icw1 = chip->icw2 = chip->icw3 = chip->icw4 = 0;
    chip->initialising = 0;
}

void chipOcw2(VpicChip* chip, u8 value) {
    chip->lastOcw2 = value;
    switch (value >> 5) {
    case 1:  // non-specific EOI
    case 5:  // rotate on non-specific EOI
        if (chip->isr != 0) chipEoi(chip, bitOf(lowestBit(chip->isr)));
        break;
    case 3:  // specific EOI
    case 7:  // rotate on specific EOI
        if ((chip->isr & bitOf(value & 7u)) != 0) chipEoi(chip, bitOf(value & 7u));
        break;
    default: break;
    }
}

void chipCommand(VpicChip* chip, u8 value) {
    if ((value & kVpicIcw1Init) != 0) {
        // chipWriteData reads zero as a word not yet received, so these must be cleared for the
        // sequence to start again at ICW2.
        chip->icw2 = chip->icw3 = chip->icw4 = 0;
        chip->icw1 = value;
        chip->initialising = 1;
        return;
    }
    if ((value & kVpicOcw3Select) != 0) {
        // The whole word is replaced, so an OCW3 without the poll bit ends poll mode.
        chip->ocw3 = value;
        return;
    }
    chipOcw2(chip, value);
}

// First unmasks share the releasedLines set with EOIs, so flush reports both to the router in the
// same way.
void reportUnmasked(VpicChip* chip, u8 lines) {
    chip->pic->releasedLines = static_cast<u16>(chip->pic->releasedLines | (lines << chip->lineBase));
}

void chipWriteImr(VpicChip* chip, u8 mask) {
    chip->imr = mask;
    const u8 newly = static_cast<u8>(chip->neverUnmasked & ~mask);
    chip->neverUnmasked = static_cast<u8>(chip->neverUnmasked & mask);
    Vpic* pic = chip->pic;
    // Slave lines stay unreported until the cascade input is first unmasked.
    if (chip == &pic->slave && (pic->master.neverUnmasked & bitOf(kVpicCascadeLine)) != 0) {
        evaluate(pic);
        return;
    }
    if (chip == &pic->master && (newly & bitOf(kVpicCascadeLine)) != 0) {
        reportUnmasked(&pic->slave, static_cast<u8>(~pic->slave.neverUnmasked));
    }
    reportUnmasked(chip, newly);
    evaluate(pic);
}

void chipWriteData(VpicChip* chip, u8 value) {
    if (chip->initialising == 0) {
        chipWriteImr(chip, value);
        return;
    }
    if (chip->icw2 == 0) {
        // The low three bits must be clear because chipAcknowledge adds the line index, 0 to 7, to
        // this base. A value such as 0x73 abandons the sequence, and the next data write is a mask
        // again.
        if ((value & 7u) == 0) {
            chip->icw2 = value;
        } else {
            abortInit(chip);
        }
        return;
    }
    // A chip set up as single gets no ICW3, so its next word is tried as ICW4.
    if ((chip->icw1 & kVpicIcw1Single) == 0 && chip->icw3 == 0) {
        chip->icw3 = value;
        if ((chip->icw1 & kVpicIcw1NeedIcw4) == 0) chip->initialising = 0;
        return;
    }
    if (chip->icw4 == 0 && (chip->icw1 & kVpicIcw1NeedIcw4) != 0) {
        chip->icw4 = value;
        chip->initialising = 0;
        return;
    }
    abortInit(chip);
}

u8 chipReadCommand(VpicChip* chip) {
    if ((chip->ocw3 & kVpicOcw3Poll) != 0) {
        chip->ocw3 = static_cast<u8>(chip->ocw3 & ~kVpicOcw3Poll);
        u32 line = 0;
        const u8 vector = chipAcknowledge(chip, &line);
        chip->ocw3 = static_cast<u8>(chip->ocw3 | kVpicOcw3Poll);
        return vector != 0 ? static_cast<u8>(line | kVpicPollValid) : 0;
    }
    if ((chip->ocw3 & kVpicOcw3ReadRegister) == 0) return 0;
    return (chip->ocw3 & kVpicOcw3ReadIsr) != 0 ? chip->isr : chip->irr;
}

// Each chip starts with a full set of initialisation words, so it has a vector base before the
// guest programs it.
void chipInit(VpicChip* chip, Vpic* pic, VpicChip* partner, u32 lineBase, u8 icw2, u8 icw3) {
    *chip = VpicChip{};
    chip->pic = pic;
    chip->partner = partner;
    chip->lineBase = lineBase;
    chip->icw1 = kPicIcw1;
    chip->icw2 = icw2;
    chip->icw3 = icw3;
    chip->icw4 = kPicIcw4;
}

// What the locked change left to do: the router's line reports, then the
// output signal. A signal raised by a subscriber of the same CPU (through
// an acknowledge it made) is repeated by the outer walk, not nested in it.
void flush(Vpic* pic, LockGuard* guard) {
    // Both notes are taken and cleared while the lock is held, so each is handled by one flush.
    // The lock must be gone before the calls below, since a subscriber may acknowledge and take it
    // again.
    const u16 released = pic->releasedLines;
    const u8 signal = pic->signalOutput;
    pic->releasedLines = 0;
    pic->signalOutput = 0;
    guard->release();

    const u8 cpu = static_cast<u8>(cpuGetApicId());
    const u8 boot = pic->machine != nullptr ? pic->machine->osBootCpu : cpu;
    for (u32 bits = released; bits != 0; bits &= bits - 1) {
        if (pic->router != nullptr) virqEndOfInterrupt(pic->router, cpu, lowestBit(bits), pic, boot);
    }
    if (signal == 0) return;
    if (pic->output.walkedByCaller()) {
        pic->resignal = 1;
        return;
    }
    do {
        // Cleared before firing, so that a signal raised during the walk is seen by the loop
        // condition.
        pic->resignal = 0;
        pic->output.fire(kVirqDeliveryExtInt, 0);
    } while (pic->resignal != 0);
}

IoTrapDesc portTrap(Vpic* pic, u16 port, void (Vpic::*member)(IoAccess*)) {
    IoTrapDesc desc{};
    desc.first = port;
    desc.last = port;
    desc.handler = portHandlerBind(pic, member);
    desc.cpu = static_cast<u8>(cpuGetApicId());
    desc.owner = pic;
    return desc;
}

}  // namespace

// Unhooks the start event and the port traps, which hold this object's address, so the machine and
// the bus must outlive it.
Vpic::~Vpic() {
    if (machine != nullptr) machine->startEvent.unsubscribe(this);
    if (bus != nullptr) vioRemoveHandlers(bus, this);
}

u8 Vpic::acknowledge() { return vpicAcknowledge(this); }

// The port handlers only turn a trapped access into a port read or write; locking and flushing
// happen in vpicReadPort and vpicWritePort.
void Vpic::onMasterCommand(IoAccess* access) {
    if (access->isRead != 0) {
        access->value = vpicReadPort(this, kVpicMasterCommand);
        return;
    }
    vpicWritePort(this, kVpicMasterCommand, static_cast<u8>(access->value));
}

void Vpic::onMasterData(IoAccess* access) {
    if (access->isRead != 0) {
        access->value = vpicReadPort(this, kVpicMasterData);
        return;
    }
    vpicWritePort(this, kVpicMasterData, static_cast<u8>(access->value));
}

void Vpic::onSlaveCommand(IoAccess* access) {
    if (access->isRead != 0) {
        access->value = vpicReadPort(this, kVpicSlaveCommand);
        return;
    }
    vpicWritePort(this, kVpicSlaveCommand, static_cast<u8>(access->value));
}

void Vpic::onSlaveData(IoAccess* access) {
    if (access->isRead != 0) {
        access->value = vpicReadPort(this, kVpicSlaveData);
        return;
    }
    vpicWritePort(this, kVpicSlaveData, static_cast<u8>(access->value));
}

void Vpic::onElcr(IoAccess* access) {
    // One handler serves both ELCR ports, so the port number comes from the access.
    const u16 port = static_cast<u16>(access->port);
    if (access->isRead != 0) {
        access->value = vpicReadPort(this, port);
        return;
    }
    vpicWritePort(this, port, static_cast<u8>(access->value));
}

void Vpic::onMachineStart(VdevMachine*) { vpicReset(this); }

void vpicInit(Vpic* pic, VdevMachine* machine, VirqRouter* router, VmIoBus* bus) {
    pic->machine = machine;
    pic->router = router;
    pic->bus = bus;
    chipInit(&pic->master, pic, &pic->slave, 0, kPicBiosMasterBase, kPicIcw3Master);
    chipInit(&pic->slave, pic, &pic->master, 8, kPicBiosSlaveBase, kPicIcw3Slave);
    if (bus != nullptr) {
        IoTrapDesc traps[] = {
            portTrap(pic, kVpicMasterCommand, &Vpic::onMasterCommand),
            portTrap(pic, kVpicMasterData, &Vpic::onMasterData),
            portTrap(pic, kVpicSlaveCommand, &Vpic::onSlaveCommand),
            portTrap(pic, kVpicSlaveData, &Vpic::onSlaveData),
            portTrap(pic, kVpicElcr0, &Vpic::onElcr),
            portTrap(pic, kVpicElcr1, &Vpic::onElcr),
        };
        for (const IoTrapDesc& trap : traps) vioAddHandler(bus, &trap);
    }
    // The hardware registers seed the virtual copies; later guest writes change the copies alone.
    pic->elcr0 = hwIn8(kVpicElcr0);
    pic->elcr1 = hwIn8(kVpicElcr1);
    const u16 elcr = static_cast<u16>(pic->elcr0 | (pic->elcr1 << 8));
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    const u8 boot = machine != nullptr ? machine->osBootCpu : cpu;
    for (u32 irq = kFirstElcrLine; irq < kPicIrqCount; ++irq) {
        // A clear ELCR bit means edge-triggered. With elcr1 at 0x0C the combined value has bits 10
        // and 11 set, so those two IRQs are passed over.
        if ((elcr & (1u << irq)) == 0) virqHost()->setPinTrigger(irq, cpu, boot, false);
    }
    if (machine != nullptr) dlgRegister(&machine->startEvent, pic, &Vpic::onMachineStart);
}

u32 vpicRaise(Vpic* pic, u32 line) {
    if (line >= kPicIrqCount) return 0;
    LockGuard guard(&pic->lock);
    VpicChip* chip = line < kPicLines ? &pic->master : &pic->slave;
    const u8 bit = bitOf(line - chip->lineBase);
    if ((chip->irr & bit) != 0) return 0;
    chip->irr = static_cast<u8>(chip->irr | bit);
    evaluate(pic);
    flush(pic, &guard);
    return 1;
}

u8 vpicAcknowledge(Vpic* pic) {
    LockGuard guard(&pic->lock);
    u32 line = 0;
    const u8 vector = chipAcknowledge(&pic->master, &line);
    // Needed here as well, because automatic EOI may have released lines during the acknowledge.
    flush(pic, &guard);
    return vector;
}

// Signals the output again if a request can still be presented, without changing a mask or ending
// a line.
void vpicUpdate(Vpic* pic) {
    LockGuard guard(&pic->lock);
    evaluate(pic);
    flush(pic, &guard);
}

u8 vpicReadPort(Vpic* pic, u16 port) {
    LockGuard guard(&pic->lock);
    u8 value = 0xFF;
    switch (port) {
    case kVpicMasterCommand: value = chipReadCommand(&pic->master); break;
    case kVpicMasterData: value = pic->master.imr; break;
    case kVpicSlaveCommand: value = chipReadCommand(&pic->slave); break;
    case kVpicSlaveData: value = pic->slave.imr; break;
    case kVpicElcr0: value = pic->elcr0; break;
    case kVpicElcr1: value = pic->elcr1; break;
    default: break;
    }
    // Even a read needs the flush, since a poll read acknowledges a line.
    flush(pic, &guard);
    return value;
}

void vpicWritePort(Vpic* pic, u16 port, u8 value) {
    LockGuard guard(&pic->lock);
    switch (port) {
    case kVpicMasterCommand: chipCommand(&pic->master, value); break;
    case kVpicMasterData: chipWriteData(&pic->master, value); break;
    case kVpicSlaveCommand: chipCommand(&pic->slave, value); break;
    case kVpicSlaveData: chipWriteData(&pic->slave, value); break;
    case kVpicElcr0: pic->elcr0 = value; break;
    case kVpicElcr1: pic->elcr1 = value; break;
    default: break;
    }
    flush(pic, &guard);
}

// Going through the port path gives the saved masks the same first-unmask reports and evaluation
// as a guest's own writes.
void vpicReset(Vpic* pic) {
    vpicWritePort(pic, kVpicMasterData, picGetSavedMasterMask());
    vpicWritePort(pic, kVpicSlaveData, picGetSavedSlaveMask());
}
