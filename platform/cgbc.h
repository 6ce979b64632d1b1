// The board controller of some embedded boards: found by two signatures in
// the BIOS areas, reached through an I/O-port mailbox whose base the ACPI
// namespace names. The command interface and the I2C operations on it are
// offered to callers.
#pragma once

#include "kernel/types.h"

constexpr u32 kCgbcSignatureBios = 0x42474324;   // "$CGB"
constexpr u32 kCgbcSignatureBuild = 0x45474324;  // "$CGE"
constexpr const char* kCgbcTextBios = "$CGBIOS$";
constexpr const char* kCgbcTextBuild = "$CGEBLD$";
constexpr u32 kCgbcSignatureLength = 8;

constexpr u16 kCgbcDefaultPort0 = 0xC38;
constexpr u16 kCgbcDefaultPort1 = 0xC40;
constexpr u16 kCgbcDefaultMailbox = 0xC80;
constexpr u16 kCgbcPortPageMask = 0xFF00;
constexpr u16 kCgbcPort1Offset = 0x40;
constexpr u16 kCgbcMailboxOffset = 0x80;

// Mailbox offsets. Commands and answers share offsets 0 to 0x3E.
constexpr u16 kCgbcBusy = 0x3F;  // read: non-zero while working; write 1: start
constexpr u8 kCgbcStart = 1;
constexpr u32 kCgbcMaxCommand = 0x3E;   // command bytes plus the checksum fit below the busy register
constexpr u32 kCgbcMaxAnswer = 0x3D;    // answer data plus the checksum fit below the busy register
constexpr u32 kCgbcBusyPolls = 100000;  // one microsecond apart

// The answer status byte.
constexpr u8 kCgbcKindMask = 0xC0;
constexpr u8 kCgbcKindData = 0x00;
constexpr u8 kCgbcKindStatus = 0x40;
constexpr u8 kCgbcCountMask = 0x3F;
constexpr u8 kCgbcStatusMask = 0x1F;
constexpr u8 kCgbcStatusBad = 3;  // size or checksum error

// Commands.
constexpr u8 kCgbcCmdI2cStatus = 0x48;  // | bus
constexpr u8 kCgbcCmdI2cStart = 0x43;
constexpr u8 kCgbcCmdI2cData = 0x53;
constexpr u8 kCgbcCmd39 = 0x39;
constexpr u8 kCgbcI2cBusLast = 7;
constexpr u8 kCgbcI2cBusy = 2;
constexpr u8 kCgbcEepromBus = 3;
constexpr u32 kCgbcEepromSize = 256;       // one address byte
constexpr u32 kCgbcStatusRepeats = 10000;  // bound on "still busy" answers
constexpr u8 kCgbc39Answer = 63;
constexpr u8 kCgbc39StatusFailed = 1u << 1;
constexpr u8 kCgbc39StatusSet = 1u << 0;

struct CgbcCommand39Record {
    u32 value32;
    u16 value16;
};

// "Init devices": true when the controller was found and its ports came
// from ACPI.
bool cgbcInit();
bool cgbcFindBios();
// A BIOS-area candidate whose 8 bytes are not the expected text: error 129
// and non-zero (biosSearchSignature's check routines).
u32 cgbcCheckBios(u64 candidate);
u32 cgbcCheckBuild(u64 candidate);
bool cgbcCommand(const u8* command, u32 length, u8* answer, u32* answerLength, u8* status);
bool cgbcI2cStatus(u8 bus, u8* status);
bool cgbcI2cReadEeprom(u8* buffer, u32 count);
bool cgbcCommand39Read(CgbcCommand39Record* record);
bool cgbcCommand39Write(CgbcCommand39Record* record);
void cgbcGetPorts(u16* port0, u16* port1, u16* mailbox);

// Host tests: the default ports.
void cgbcReset();
