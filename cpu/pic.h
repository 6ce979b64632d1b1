// The 8259 interrupt controller pair and the 8254 interval timer.
#pragma once

#include "kernel/types.h"

// 8259 ports.
constexpr u16 kPicMasterCommand = 0x20;
constexpr u16 kPicMasterData = 0x21;
constexpr u16 kPicSlaveCommand = 0xA0;
constexpr u16 kPicSlaveData = 0xA1;

// 8259 initialisation words: edge triggered, cascaded, ICW4 follows; the
// slave hangs on master line 2; 8086 mode.
constexpr u8 kPicIcw1 = 0x11;
constexpr u8 kPicIcw3Master = 0x04;
constexpr u8 kPicIcw3Slave = 0x02;
constexpr u8 kPicIcw4 = 0x01;

// 8259 operation words.
constexpr u8 kPicOcw3ReadIrr = 0x0A;
constexpr u8 kPicOcw3ReadIsr = 0x0B;
constexpr u8 kPicEoiNonSpecific = 0x20;
constexpr u8 kPicEoiSpecific = 0x60;  // + line 0-7

constexpr u8 kPicCascadeIrq = 2;
constexpr u8 kPicIrqCount = 16;
constexpr u8 kPicAllMasked = 0xFF;

// Vector bases: the hypervisor's layout and the real-mode firmware's.
constexpr u8 kPicMasterBase = 0x20;
constexpr u8 kPicSlaveBase = 0x28;
constexpr u8 kPicBiosMasterBase = 0x08;
constexpr u8 kPicBiosSlaveBase = 0x70;

// 8254 ports and mode-register fields.
constexpr u16 kPitChannel0 = 0x40;
constexpr u16 kPitChannel1 = 0x41;
constexpr u16 kPitChannel2 = 0x42;
constexpr u16 kPitMode = 0x43;
constexpr u8 kPitChannelCount = 3;
constexpr u8 kPitModeChannelShift = 6;
constexpr u8 kPitModeLowHigh = 0x30;         // access: low byte, then high byte
constexpr u8 kPitModeShift = 1;              // operating mode in bits 1-3
constexpr u8 kPitModeRateGenerator0 = 0x34;  // channel 0, low/high, mode 2, binary
constexpr u8 kPitModeSquareWave2 = 0xB6;     // channel 2, low/high, mode 3, binary

constexpr u32 kPitClockHz = 1193180;
constexpr u32 kPitMinRate = 18;
constexpr u32 kPitMaxRate = kPitClockHz;
constexpr u16 kPitUncalibrated = 0xFFFF;

// System control port B: gate of channel 2 and speaker data.
constexpr u16 kSysControlPort = 0x61;
constexpr u8 kSysControlGate2 = 1u << 0;
constexpr u8 kSysControlSpeaker = 1u << 1;

// 8259.
void picMaskAll();  // saves both masks, then masks every line
u8 picGetSavedMasterMask();
u8 picGetSavedSlaveMask();
void picSetSavedMasks(u8 master, u8 slave);

void picInit(u8 masterBase, u8 slaveBase);
void picInitDefault();
void picRestoreBios();
void picProgram(u16 commandPort, u8 icw1, u8 icw2, u8 icw3, u8 icw4);
void picDrainInService();

// Lines 0-15; other lines are ignored and answer false.
bool picMaskIrq(u8 irq);    // true when the line had been unmasked
bool picUnmaskIrq(u8 irq);  // true when the line had already been unmasked
bool picIsUnmasked(u8 irq);
bool picIsInService(u8 irq);
void picEoi(u8 irq);   // specific end of interrupt
void picEoiCascade();  // specific end of interrupt for line 2 at the master only
void picDump();        // masks, requests and in-service bits to the log

// Vector-record operations of the 8259 lines (vector = 32 + line); each
// answers whether the line had been unmasked before the call.
u32 picDisableVectorOp(u8 vector, u8 cpu, void* object, u32 irq);
u32 picEnableVectorOp(u8 vector, u8 cpu, u32 destination, void* object, u32 irq);

// 8254. Rates and frequencies outside kPitMinRate..kPitMaxRate answer -1.
s32 pitSetRate(u32 rateHz);                        // channel 0, rate generator
s32 pitProgram(u32 frequencyHz);                   // channel 2, square wave, gate on, speaker off
s32 pitSetChannel(u8 channel, u8 mode, u8 count);  // -1 for channel > 2 or mode > 7
void pitSetCount(u16 count);                       // channel 0, rate generator, raw count
u16 pitReadCounter(u8 channel);                    // 0 for channel > 2
u32 pitCalibrate();
u16 pitGetCalibration();
void pitResetCalibration();

// The hypervisor's periodic tick: the local APIC timer in I/O APIC mode,
// otherwise PIT channel 0.
s32 intStartTick(u32 rateHz);
