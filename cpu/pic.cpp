// The 8259 pair serves IRQs 0-15 until the I/O APICs take over, and stays
// masked afterwards; the 8254 gives the early tick and a few measurements.
#include "cpu/pic.h"

#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"

namespace {

u8 savedMasterMask = kPicAllMasked;
u8 savedSlaveMask = kPicAllMasked;
u16 pitCalibration = kPitUncalibrated;

// A round ends at most one interrupt per chip and a chip has eight lines, so 16 rounds are ample;
// the bound also ends the loop if the ports never read 0.
constexpr u32 kDrainRounds = 16;
constexpr u32 kCalibrationReads = 9999;

// Interrupts off on this CPU for the lifetime of the guard.
class InterruptsOff {
public:
    InterruptsOff() : flags_(hwGetFlags()) { hwCli(); }
    ~InterruptsOff() {
        // Turned on again only if they were on before, so guards can nest: picProgram inside
        // picRestoreBios leaves them off.
        if ((flags_ & kFlagsIf) != 0) hwSti();
    }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

private:
    u32 flags_;
};

u16 dataPortOf(u8 irq) { return irq < 8 ? kPicMasterData : kPicSlaveData; }
u16 commandPortOf(u8 irq) { return irq < 8 ? kPicMasterCommand : kPicSlaveCommand; }
u8 bitOf(u8 irq) { return static_cast<u8>(1u << (irq & 7)); }

u8 readInService(u16 commandPort) {
    // The command port returns whichever register was selected last, so no handler may select
    // another between the write and the read.
    InterruptsOff off;
    hwOut8(commandPort, kPicOcw3ReadIsr);
    return hwIn8(commandPort);
}

// The 8254 takes a count of 0 as 65536: the slowest rates round to it
// instead of wrapping to a fast one.
u16 pitCountFor(u32 rateHz) {
    u32 count = kPitClockHz / rateHz;
    // 18 Hz gives 66287, which becomes 0; a plain cast would give 751, about 1589 Hz. Callers
    // check the rate first, so there is no division by 0.
    return count > 0xFFFF ? 0 : static_cast<u16>(count);
}

bool pitRateValid(u32 rateHz) { return rateHz >= kPitMinRate && rateHz <= kPitMaxRate; }

u16 pitPortOf(u8 channel) { return static_cast<u16>(kPitChannel0 + channel); }

}  // namespace

// Each call overwrites the saved pair, so a call made after masking loses the masks that
// picRestoreBios would write back.
void picMaskAll() {
    savedMasterMask = hwIn8(kPicMasterData);
    savedSlaveMask = hwIn8(kPicSlaveData);
    hwOut8(kPicMasterData, kPicAllMasked);
    hwOut8(kPicSlaveData, kPicAllMasked);
}

u8 picGetSavedMasterMask() { return savedMasterMask; }
u8 picGetSavedSlaveMask() { return savedSlaveMask; }
void picSetSavedMasks(u8 master, u8 slave) {
    savedMasterMask = master;
    savedSlaveMask = slave;
}

void picProgram(u16 commandPort, u8 icw1, u8 icw2, u8 icw3, u8 icw4) {
    InterruptsOff off;
    u16 dataPort = static_cast<u16>(commandPort + 1);
    // The first word starts the chip's initialisation, and it then expects the other three in this
    // order on the data port; a mask write in between would be taken as one of them.
    hwOut8(commandPort, icw1);
    hwOut8(dataPort, icw2);
    hwOut8(dataPort, icw3);
    hwOut8(dataPort, icw4);
}

void picDrainInService() {
    for (u32 round = 0; round < kDrainRounds; ++round) {
        if (readInService(kPicMasterCommand) == 0 && readInService(kPicSlaveCommand) == 0) return;
        hwOut8(kPicMasterCommand, kPicEoiNonSpecific);
        hwOut8(kPicSlaveCommand, kPicEoiNonSpecific);
    }
}

void picInit(u8 masterBase, u8 slaveBase) {
    // Saved by hand, not with the guard, because interrupts are opened below whatever the caller's
    // state was. Handlers for the new vectors must therefore be in place before the call.
    u32 flags = hwGetFlags();
    hwCli();
    picDrainInService();
    picProgram(kPicMasterCommand, kPicIcw1, masterBase, kPicIcw3Master, kPicIcw4);
    picProgram(kPicSlaveCommand, kPicIcw1, slaveBase, kPicIcw3Slave, kPicIcw4);
    // Initialisation clears the mask registers, so the lines are masked again afterwards.
    hwOut8(kPicMasterData, kPicAllMasked);
    hwOut8(kPicSlaveData, kPicAllMasked);
    // Let anything that was pending under the old layout arrive, then clear
    // its in-service bit so it cannot block the lines.
    hwSti();
    delayMs(1);
    hwCli();
    picDrainInService();
    if ((flags & kFlagsIf) != 0) hwSti();
}

void picInitDefault() { picInit(kPicMasterBase, kPicSlaveBase); }

void picRestoreBios() {
    InterruptsOff off;
    hwOut8(kPicMasterCommand, kPicEoiNonSpecific);
    hwOut8(kPicSlaveCommand, kPicEoiNonSpecific);
    picProgram(kPicMasterCommand, kPicIcw1, kPicBiosMasterBase, kPicIcw3Master, kPicIcw4);
    picProgram(kPicSlaveCommand, kPicIcw1, kPicBiosSlaveBase, kPicIcw3Slave, kPicIcw4);
    hwOut8(kPicMasterData, savedMasterMask);
    hwOut8(kPicSlaveData, savedSlaveMask);
}

bool picMaskIrq(u8 irq) {
    if (irq >= kPicIrqCount) return false;
    InterruptsOff off;
    u16 port = dataPortOf(irq);
    u8 mask = hwIn8(port);
    // The cascade line is left as it is when a slave line is masked, as other slave lines may
    // still need it.
    hwOut8(port, static_cast<u8>(mask | bitOf(irq)));
    return (mask & bitOf(irq)) == 0;
}

bool picUnmaskIrq(u8 irq) {
    if (irq >= kPicIrqCount) return false;
    InterruptsOff off;
    u16 port = dataPortOf(irq);
    u8 mask = hwIn8(port);
    hwOut8(port, static_cast<u8>(mask & ~bitOf(irq)));
    if (irq >= 8) {
        // A slave line reaches the CPU only through the cascade.
        u8 master = hwIn8(kPicMasterData);
        hwOut8(kPicMasterData, static_cast<u8>(master & ~bitOf(kPicCascadeIrq)));
    }
    return (mask & bitOf(irq)) == 0;
}

bool picIsUnmasked(u8 irq) {
    if (irq >= kPicIrqCount) return false;
    return (hwIn8(dataPortOf(irq)) & bitOf(irq)) == 0;
}

bool picIsInService(u8 irq) {
    if (irq >= kPicIrqCount) return false;
    return (readInService(commandPortOf(irq)) & bitOf(irq)) != 0;
}

void picEoi(u8 irq) {
    if (irq >= kPicIrqCount) return;
    if (irq < 8) {
        hwOut8(kPicMasterCommand, static_cast<u8>(kPicEoiSpecific + irq));
        return;
    }
    hwOut8(kPicSlaveCommand, static_cast<u8>(kPicEoiSpecific + (irq - 8)));
    picEoiCascade();
}

void picEoiCascade() { hwOut8(kPicMasterCommand, static_cast<u8>(kPicEoiSpecific + kPicCascadeIrq)); }

void picDump() {
    u8 masterMask = hwIn8(kPicMasterData);
    u8 slaveMask = hwIn8(kPicSlaveData);
    u8 masterRequests = 0, slaveRequests = 0;
    {
        InterruptsOff off;
        hwOut8(kPicMasterCommand, kPicOcw3ReadIrr);
        masterRequests = hwIn8(kPicMasterCommand);
        hwOut8(kPicSlaveCommand, kPicOcw3ReadIrr);
        slaveRequests = hwIn8(kPicSlaveCommand);
    }
    u8 masterInService = readInService(kPicMasterCommand);
    u8 slaveInService = readInService(kPicSlaveCommand);
    logPrint(0, "8259: mask %02X/%02X, requests %02X/%02X, in service %02X/%02X\n", masterMask, slaveMask,
             masterRequests, slaveRequests, masterInService, slaveInService);
}

u32 picDisableVectorOp(u8 vector, u8, void*, u32) {
    return picMaskIrq(static_cast<u8>(vector - kPicMasterBase)) ? 1 : 0;
}

u32 picEnableVectorOp(u8 vector, u8, u32, void*, u32) {
    return picUnmaskIrq(static_cast<u8>(vector - kPicMasterBase)) ? 1 : 0;
}

s32 pitSetRate(u32 rateHz) {
    if (!pitRateValid(rateHz)) return -1;
    pitSetCount(pitCountFor(rateHz));
    return 0;
}

void pitSetCount(u16 count) {
    InterruptsOff off;
    hwOut8(kPitMode, kPitModeRateGenerator0);
    hwOut8(kPitChannel0, static_cast<u8>(count));
    hwOut8(kPitChannel0, static_cast<u8>(count >> 8));
}

s32 pitProgram(u32 frequencyHz) {
    if (!pitRateValid(frequencyHz)) return -1;
    u16 count = pitCountFor(frequencyHz);
    InterruptsOff off;
    u8 control = hwIn8(kSysControlPort);
    // Channel 2 counts only with its gate on; clearing the speaker bit keeps the square wave
    // silent. The other bits of the port are kept.
    hwOut8(kSysControlPort, static_cast<u8>((control | kSysControlGate2) & ~kSysControlSpeaker));
    hwOut8(kPitMode, kPitModeSquareWave2);
    hwOut8(kPitChannel2, static_cast<u8>(count));
    hwOut8(kPitChannel2, static_cast<u8>(count >> 8));
    return 0;
}

s32 pitSetChannel(u8 channel, u8 mode, u8 count) {
    if (channel >= kPitChannelCount || mode > 7) return -1;
    InterruptsOff off;
    hwOut8(kPitMode, static_cast<u8>(channel << kPitModeChannelShift | kPitModeLowHigh | mode << kPitModeShift));
    hwOut8(pitPortOf(channel), count);
    // The high byte is fixed at 0, so counts run from 1 to 255, and a count of 0 means 65536.
    hwOut8(pitPortOf(channel), 0);
    return 0;
}

u16 pitReadCounter(u8 channel) {
    if (channel >= kPitChannelCount) return 0;
    InterruptsOff off;
    // Latching freezes the count so that both bytes belong to one moment; without it a count
    // falling from 0x0100 to 0x00FF could be read as 0x0000.
    hwOut8(kPitMode, static_cast<u8>(channel << kPitModeChannelShift));  // latch
    u8 low = hwIn8(pitPortOf(channel));
    u8 high = hwIn8(pitPortOf(channel));
    return static_cast<u16>(low | high << 8);
}

u32 pitCalibrate() {
    // A stored result is kept until pitResetCalibration. The return value is 0 in every case, so
    // callers read the outcome with pitGetCalibration.
    if (pitCalibration != kPitUncalibrated) return 0;
    // Channel 0 counts down to its reload value and starts again: the first
    // count that does not fall is the reload value itself.
    u16 previous = pitReadCounter(0);
    for (u32 n = 0; n < kCalibrationReads; ++n) {
        u16 count = pitReadCounter(0);
        if (count >= previous) {
            // A reading of 0 is not stored, which leaves the value uncalibrated and lets a later
            // call try again.
            if (count != 0) pitCalibration = count;
            return 0;
        }
        previous = count;
    }
    return 0;
}

u16 pitGetCalibration() { return pitCalibration; }
void pitResetCalibration() { pitCalibration = kPitUncalibrated; }

s32 intStartTick(u32 rateHz) {
    if (intIsIoApicMode()) return apicStartPeriodic(rateHz);
    // Rates outside 18 to 1193180 answer -1 on this path, and the timer keeps its earlier setting.
    return pitSetRate(rateHz);
}
