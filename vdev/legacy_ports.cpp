/*
 * Answers a guest's accesses to the CMOS, keyboard controller, system control and FCH index/data
 * ports, either from state kept per VM or by touching the real port. Each init function fills in
 * the device's fields and traps its ports with a member function as handler; that member serves
 * reads and writes alike and tells them apart by isRead. The ownership flags are worked out once
 * at init, not per access. Guest resets go out through the VdevGuestReset callback, and port B
 * drives the timer through VdevPitChannel2.
 */
#include "vdev/legacy_ports.h"

#include "cpu/irq_owners.h"
#include "kernel/hw.h"
#include "platform/cmos.h"
#include "resources/io_ranges.h"

namespace {

template <typename T>
void addTrap(VmIoBus* bus, T* owner, void (T::*member)(IoAccess*), u16 first, u16 last) {
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = last;
    desc.handler = portHandlerBind(owner, member);
    desc.owner = owner;
    vioAddHandler(bus, &desc);
}

void removeTraps(VmIoBus* bus, const void* owner) {
    if (bus != nullptr) vioRemoveHandlers(bus, owner);
}

u8 byteOf(const IoAccess* access) { return static_cast<u8>(access->value); }

void resetGuest(const VdevGuestReset& reset) {
    if (reset.reset != nullptr) reset.reset(reset.context);
}

bool portUsable(u16 port, u8 osKey) {
    const u32 owner = ioPortGetOwner(port);
    return owner == kIoOwnerNone || owner == kIoOwnerShared || owner == osKey;
}

// A command that pulses output lines pulses reset when bit 0 is clear.
bool isResetPulse(u8 command) { return command >= kVkbcCmdPulseFirst && (command & kVkbcOutputReset) == 0; }

// The controller takes a data byte only once its input buffer is empty; the
// wait is bounded so that a missing controller cannot hold the CPU.
void waitInputEmpty() {
    for (u32 i = 0; i < kVkbcInputPolls; ++i) {
        if ((hwIn8(kVkbcCommandPort) & kVkbcStatusInputFull) == 0) return;
    }
}

}  // namespace

bool vdevOwnsKeyboard(u8 osKey) {
    return irqGetOwner(kVkbcIrqKeyboard) == osKey && irqGetOwner(kVkbcIrqMouse) == osKey &&
           ioPortGetOwner(kVkbcDataPort) == osKey && ioPortGetOwner(kVkbcCommandPort) == osKey;
}

// ---- RTC and CMOS -----------------------------------------------------------------------

Vrtc::~Vrtc() { removeTraps(bus, this); }

void vrtcInit(Vrtc* rtc, VmIoBus* bus, u8 osKey, const VdevIrqSink& irq) {
    rtc->bus = bus;
    rtc->irq = irq;
    rtc->osKey = osKey;
    rtc->allowed = portUsable(kVrtcIndexPort, osKey) && portUsable(kVrtcDataPort, osKey) &&
                           irqGetOwner(kVrtcIrq) == osKey
                       ? 1
                       : 0;
    // A status B of 0x42 is written back as 0x02: the alarm, periodic and update enables go, while
    // the other mode bits stay as the host set them.
    if (rtc->allowed != 0) {
        // The guest enables the RTC's interrupts itself when it wants them.
        const u8 statusB = cmosRead(kVrtcStatusB, osKey);
        if ((statusB & kVrtcInterruptEnables) != 0) {
            cmosWrite(kVrtcStatusB, osKey, static_cast<u8>(statusB & ~kVrtcInterruptEnables));
        }
    }
    addTrap(bus, rtc, &Vrtc::indexPort, kVrtcIndexPort, kVrtcIndexPort);
    addTrap(bus, rtc, &Vrtc::dataPort, kVrtcDataPort, kVrtcDataPort);
}

void Vrtc::indexPort(IoAccess* access) {
    // The NMI mask bit stays here: the hypervisor owns the NMI switch.
    if (access->isRead != 0) {
        access->value = 0;
        return;
    }
    // The byte is kept whole and dataPort masks it; nothing is written to the hardware index port
    // here.
    index = byteOf(access);
}

void Vrtc::dataPort(IoAccess* access) {
    const u8 reg = static_cast<u8>(index & kCmosIndexMask);
    // The shadowed array holds one bit per register: register 0x0F uses byte 1, bit 7.
    const u8 bit = static_cast<u8>(1u << (reg & 7));
    if (access->isRead != 0) {
        if (allowed == 0) {
            access->value = 0;
        } else if ((shadowed[reg >> 3] & bit) != 0) {
            access->value = shadow[reg];
        } else {
            access->value = cmosRead(reg, osKey);
        }
        return;
    }
    if (allowed == 0) return;
    if (reg <= kVrtcLastRtcRegister) {
        cmosWrite(reg, osKey, byteOf(access));
        return;
    }
    // From the first write on, reads of this register come from the shadow; until then they show
    // the host's value.
    shadow[reg] = byteOf(access);
    shadowed[reg >> 3] = static_cast<u8>(shadowed[reg >> 3] | bit);
}

// ---- Keyboard controller ----------------------------------------------------------------

Vkbc::~Vkbc() { removeTraps(bus, this); }

void vkbcInit(Vkbc* kbc, VmIoBus* bus, u8 osKey, const VdevGuestReset& reset) {
    kbc->bus = bus;
    kbc->reset = reset;
    kbc->owner = vdevOwnsKeyboard(osKey) ? 1 : 0;
    addTrap(bus, kbc, &Vkbc::dataPort, kVkbcDataPort, kVkbcDataPort);
    addTrap(bus, kbc, &Vkbc::statusPort, kVkbcCommandPort, kVkbcCommandPort);
    // A controller that keeps its output buffer full after 16 reads is taken
    // as missing.
    u32 reads = 0;
    // An absent controller typically reads 0xFF, which has the output-full bit set, so only the
    // bound ends the loop and working becomes 0.
    while ((hwIn8(kVkbcCommandPort) & kVkbcStatusOutputFull) != 0 && reads < kVkbcDrainReads) {
        hwIn8(kVkbcDataPort);
        ++reads;
    }
    kbc->working = reads < kVkbcDrainReads ? 1 : 0;
}

void Vkbc::statusPort(IoAccess* access) {
    if (access->isRead != 0) {
        if (working != 0) {
            access->value = hwIn8(kVkbcCommandPort);
        } else if (blocked != 0) {
            access->value = 0;
        } else {
            statusSeen = 1;
            const u8 status = hwIn8(kVkbcCommandPort);
            // A status of 0xFF would look like a full input buffer and hold up a guest waiting to
            // send; 0x04 shows both buffers empty.
            access->value = status == 0xFF ? kVkbcNoControllerStatus : status;
        }
        return;
    }
    const u8 command = byteOf(access);
    // Any new command cancels a held 0xD1, so a later data byte is not mistaken for its operand.
    pendingCommand = 0;
    // Command 0xFE has bit 0 clear and resets the guest; 0xFF has it set, pulses nothing and goes
    // on to the checks below.
    if (isResetPulse(command)) {
        resetGuest(reset);
        return;
    }
    if (command == kVkbcCmdWriteOutput) {
        // Held until its data byte shows whether it asserts reset.
        pendingCommand = command;
        return;
    }
    if (command == kVkbcCmdA20Off || command == kVkbcCmdA20On) {
        // The guest's A20 state is recorded whoever owns the controller, but the command goes to
        // the hardware only for the owner.
        a20 = command == kVkbcCmdA20On ? 1 : 0;
        if (owner != 0) hwOut8(kVkbcCommandPort, command);
        return;
    }
    if (command >= kVkbcCmdPulseFirst) {
        if (owner != 0) hwOut8(kVkbcCommandPort, command);
        return;
    }
    hwOut8(kVkbcCommandPort, command);
}

void Vkbc::dataPort(IoAccess* access) {
    if (access->isRead == 0) {
        const u8 value = byteOf(access);
        if (pendingCommand != kVkbcCmdWriteOutput) {
            hwOut8(kVkbcDataPort, value);
            return;
        }
        pendingCommand = 0;
        // As output-port values, 0xFE resets the guest, 0xDD turns A20 off and 0xDF turns it on.
        if ((value & kVkbcOutputReset) == 0) {
            resetGuest(reset);
            return;
        }
        a20 = (value & kVkbcOutputA20) != 0 ? 1 : 0;
        if (owner == 0) return;
        // The command was withheld in statusPort, so it is sent here first, and the controller
        // needs time to take it before the data byte follows.
        hwOut8(kVkbcCommandPort, kVkbcCmdWriteOutput);
        waitInputEmpty();
        hwOut8(kVkbcDataPort, value);
        return;
    }
    if (working != 0) {
        access->value = hwIn8(kVkbcDataPort);
        return;
    }
    if (blocked != 0) {
        access->value = 0;
        return;
    }
    // A guest polling a missing controller would spin for ever: after 32
    // polled reads both ports go quiet.
    if (statusSeen != 0) ++dataReads;
    // Only data reads that follow a status read are counted; the 33rd sets blocked, though it
    // still returns the hardware byte itself.
    if (dataReads > kVkbcMaxPolledReads) blocked = 1;
    statusSeen = 0;
    access->value = hwIn8(kVkbcDataPort);
}

// ---- Port A -----------------------------------------------------------------------------

VportSysCtrlA::~VportSysCtrlA() { removeTraps(bus, this); }

void vportSysCtrlAInit(VportSysCtrlA* port, VmIoBus* bus, u8 osKey, const VdevGuestReset& reset) {
    port->bus = bus;
    port->reset = reset;
    port->owner = vdevOwnsKeyboard(osKey) ? 1 : 0;
    port->state = static_cast<u8>(hwIn8(kVportSysCtrlAPort) & kVportSysCtrlAA20);
    addTrap(bus, port, &VportSysCtrlA::port, kVportSysCtrlAPort, kVportSysCtrlAPort);
}

void VportSysCtrlA::port(IoAccess* access) {
    if (access->isRead != 0) {
        // The owner sees the live port with the reset bit cleared; another OS sees only the stored
        // A20 bit.
        access->value = owner != 0 ? hwIn8(kVportSysCtrlAPort) & ~kVportSysCtrlAReset : state;
        return;
    }
    const u8 value = byteOf(access);
    // A reset request ends here, so neither the stored state nor the hardware port changes.
    if ((value & kVportSysCtrlAReset) != 0) {
        resetGuest(reset);
        return;
    }
    state = static_cast<u8>(value & kVportSysCtrlAA20);
    if (owner != 0) hwOut8(kVportSysCtrlAPort, value);
}

// ---- Port B -----------------------------------------------------------------------------

VportSysCtrl::~VportSysCtrl() { removeTraps(bus, this); }

void vportSysCtrlInit(VportSysCtrl* port, VmIoBus* bus, const VdevPitChannel2& pit) {
    port->bus = bus;
    port->pit = pit;
    // A host value of 0x31 gives 0x0D: the gate bit is taken over and the two check-disable bits
    // are set.
    port->state = static_cast<u8>((hwIn8(kVportSysCtrlPort) & kVportSysCtrlGate2) | kVportSysCtrlInitial);
    // The timer is told at once, since later writes call setGate only when the gate bit changes.
    if (pit.setGate != nullptr) pit.setGate(pit.pit, (port->state & kVportSysCtrlGate2) != 0);
    addTrap(bus, port, &VportSysCtrl::port, kVportSysCtrlPort, kVportSysCtrlPort);
}

void VportSysCtrl::port(IoAccess* access) {
    if (access->isRead != 0) {
        const bool out2 = pit.output != nullptr && pit.output(pit.pit);
        state = static_cast<u8>(out2 ? state | kVportSysCtrlOut2 : state & ~kVportSysCtrlOut2);
        // The refresh bit comes from the hardware because software may time short delays by
        // watching it toggle; the other bits are the VM's own.
        access->value = (hwIn8(kVportSysCtrlPort) & kVportSysCtrlRefresh) | (state & kVportSysCtrlWritable) |
                        (state & kVportSysCtrlOut2);
        return;
    }
    const u8 value = byteOf(access);
    // Compared before state is overwritten, or the change would never show.
    const bool gateChanged = ((value ^ state) & kVportSysCtrlGate2) != 0;
    state = static_cast<u8>((state & ~kVportSysCtrlWritable) | (value & kVportSysCtrlWritable));
    if (gateChanged && pit.setGate != nullptr) pit.setGate(pit.pit, (value & kVportSysCtrlGate2) != 0);
}

// ---- FCH power-management pair ----------------------------------------------------------------

VportFchPm::~VportFchPm() { removeTraps(bus, this); }

void vportFchPmInit(VportFchPm* port, VmIoBus* bus, u8 index, u16 value) {
    port->bus = bus;
    port->index = index;
    port->value = value;
    port->state = 0;
    addTrap(bus, port, &VportFchPm::port, kVportFchPmIndex, kVportFchPmData);
}

// Steps through a small state machine: writing index selects the low byte, and index + 1 after it
// the high byte. With value 0x0B00 the data reads give 0x00, then 0x0B, and the high read returns
// to idle. Writing index + 1 from idle selects nothing, and data then reads 0.
void VportFchPm::port(IoAccess* access) {
    if (access->port == kVportFchPmIndex) {
        if (access->isRead != 0) {
            access->value = 0xFF;
            return;
        }
        const u8 v = byteOf(access);
        // Once the high byte is selected, the next index write starts over, even if that byte was
        // never read.
        if (state == 2) state = 0;
        if (state == 0) {
            if (v == index) state = 1;
        } else if (v == static_cast<u8>(index + 1)) {
            state = 2;
        }
        return;
    }
    if (access->isRead == 0) return;
    if (state == 1) {
        access->value = value & 0xFFu;
    } else if (state == 2) {
        access->value = value >> 8;
        state = 0;
    } else {
        access->value = 0;
    }
}
