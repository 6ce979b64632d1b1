// The board controller's mailbox. The controller answers in the same 63
// bytes it was given the command in; everything it reports (counts, status,
// busy) is bounded here before it decides how far to read.
#include "platform/cgbc.h"

#include "firmware/smbios.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "platform/acpi_devices.h"
#include "platform/bios_call.h"

namespace {

// Location codes passed to errSet with error 129, so a log tells which of the two signature texts
// failed to match.
constexpr u32 kLocCheckBios = 0x03116001;
constexpr u32 kLocCheckBuild = 0x03116002;

struct CgbcPorts {
    u16 port0;
    u16 port1;
    u16 mailbox;
};
constexpr CgbcPorts kDefaultPorts{kCgbcDefaultPort0, kCgbcDefaultPort1, kCgbcDefaultMailbox};
// Shared by every mailbox access through at(). It holds the defaults until cgbcInit succeeds, so a
// command sent earlier goes to the mailbox at 0xC80.
CgbcPorts ports = kDefaultPorts;

u16 at(u32 offset) { return static_cast<u16>(ports.mailbox + offset); }

// Gives up after 100000 polls, which is at least 0.1 s of delay. cgbcCommand calls it twice:
// before writing, so a command in progress is not overwritten, and after starting, so the answer
// is complete when read.
bool waitIdle() {
    for (u32 i = 0; i < kCgbcBusyPolls; ++i) {
        if (hwIn8(at(kCgbcBusy)) == 0) return true;
        delayUs(1);
    }
    return false;
}

u32 checkText(u64 candidate, const char* text, u32 location) {
    char found[kCgbcSignatureLength];
    hwPhysRead(candidate, found, kCgbcSignatureLength);
    // The search key is a four-byte signature, so a chance match is possible; all eight bytes must
    // agree before the candidate counts. Zero means accepted.
    if (memcmp(found, text, kCgbcSignatureLength) == 0) return 0;
    return errSet(kErrSmbios, location, static_cast<u32>(candidate));
}

// A command whose answer data only matters through its status.
bool run(const u8* command, u32 length, u8* status) {
    u8 answer[kCgbcMaxAnswer];
    u32 room = sizeof(answer);
    return cgbcCommand(command, length, answer, &room, status);
}

bool command39(CgbcCommand39Record* record, bool reading) {
    if (record == nullptr) return false;
    u8 command[7] = {kCgbcCmd39, 0, 0, 0, 0, 0, 0};
    u8 answer[kCgbc39Answer];
    u32 room = sizeof(answer);
    u8 status = 0;
    if (!cgbcCommand(command, sizeof(command), answer, &room, &status)) return false;
    if ((status & kCgbc39StatusFailed) != 0) return false;
    const bool set = (status & kCgbc39StatusSet) != 0;
    if (set == reading) return true;
    // Both values go out low byte first: a value32 of 0x11223344 fills command[1] to command[4]
    // with 44 33 22 11.
    for (u32 i = 0; i < 4; ++i) command[1 + i] = static_cast<u8>(record->value32 >> (8 * i));
    command[5] = static_cast<u8>(record->value16);
    command[6] = static_cast<u8>(record->value16 >> 8);
    // The first command replaced room with the number of bytes it delivered, so the full size must
    // be restored before the buffer is used again.
    room = sizeof(answer);
    return cgbcCommand(command, sizeof(command), answer, &room, &status);
}

}  // namespace

u32 cgbcCheckBios(u64 candidate) { return checkText(candidate, kCgbcTextBios, kLocCheckBios); }
u32 cgbcCheckBuild(u64 candidate) { return checkText(candidate, kCgbcTextBuild, kLocCheckBuild); }

bool cgbcFindBios() {
    // Both signatures are required; the second search is skipped when the first finds nothing.
    if (biosSearchSignature(kCgbcSignatureBuild, cgbcCheckBuild) == 0) return false;
    return biosSearchSignature(kCgbcSignatureBios, cgbcCheckBios) != 0;
}

bool cgbcInit() {
    if (!cgbcFindBios()) return false;
    u16 hisb = 0, hicb = 0;
    acpiGetCgbcPorts(&hisb, &hicb);
    // On failure the ports stay as they were. hisb is just tested for presence, since all three
    // ports are derived from hicb.
    if (hisb == 0 || hicb == 0) return false;
    // The other two ports sit at fixed offsets in the 256-port page of hicb: 0xE38 gives page
    // 0xE00, port1 0xE40 and mailbox 0xE80.
    const u16 page = static_cast<u16>(hicb & kCgbcPortPageMask);
    ports = CgbcPorts{hicb, static_cast<u16>(page + kCgbcPort1Offset), static_cast<u16>(page + kCgbcMailboxOffset)};
    return true;
}

// Sends one command and decodes its answer. On entry *answerLength is the room in answer, on
// return the bytes delivered, so callers must set it again before each call. A rejected command or
// a busy timeout leaves *status and *answerLength untouched.
bool cgbcCommand(const u8* command, u32 length, u8* answer, u32* answerLength, u8* status) {
    u8 ignored = 0;
    if (status == nullptr) status = &ignored;
    // The checksum must land below the busy register.
    if (command == nullptr || length == 0 || length > kCgbcMaxCommand) return false;
    if (!waitIdle()) return false;
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) {
        hwOut8(at(i), command[i]);
        // The checksum is the XOR of the command bytes, so a one-byte command 0x4B is followed by
        // a second 0x4B.
        sum = static_cast<u8>(sum ^ command[i]);
    }
    hwOut8(at(length), sum);
    // Starting comes last, because the controller may read the mailbox from this moment on.
    hwOut8(at(kCgbcBusy), kCgbcStart);
    if (!waitIdle()) return false;

    // The top two bits select the kind of answer; the meaning of the lower bits depends on it.
    const u8 s = hwIn8(at(0));
    // Only a data answer delivers bytes.
    if ((s & kCgbcKindMask) != kCgbcKindData && answerLength != nullptr) *answerLength = 0;
    switch (s & kCgbcKindMask) {
    case kCgbcKindData: {
        const u32 count = s & kCgbcCountMask;
        // Without a length pointer the room is zero, so a data answer is accepted only if it
        // carries no bytes.
        const u32 room = answerLength != nullptr ? *answerLength : 0;
        // A count whose data and checksum would reach the busy register or
        // beyond the mailbox is as wrong as one the caller has no room for.
        if (room < count || count > kCgbcMaxAnswer || (count != 0 && answer == nullptr)) {
            *status = kCgbcStatusBad;
            return false;
        }
        // The checksum covers the status byte too. With s = 0x02 the data is at offsets 1 and 2,
        // and offset 3 must hold 0x02 ^ data0 ^ data1.
        u8 check = s;
        for (u32 i = 0; i < count; ++i) {
            answer[i] = hwIn8(at(1 + i));
            check = static_cast<u8>(check ^ answer[i]);
        }
        // Bytes and count are stored before the checksum is compared, so after a false return the
        // contents of answer must not be used.
        if (answerLength != nullptr) *answerLength = count;
        if (hwIn8(at(count + 1)) != check) {
            *status = kCgbcStatusBad;
            return false;
        }
        *status = s;
        return true;
    }
    case kCgbcKindStatus:
        // With no data, the XOR checksum is the status byte itself. An answer of 0x41 must
        // therefore be followed by 0x41, and yields status 1.
        if (hwIn8(at(1)) != s) {
            *status = kCgbcStatusBad;
            return false;
        }
        *status = static_cast<u8>(s & kCgbcStatusMask);
        return true;
    // The two remaining kinds, 0x80 and 0xC0, count as failure, but their low five bits still
    // reach the caller.
    default: *status = static_cast<u8>(s & kCgbcStatusMask); return false;
    }
}

bool cgbcI2cStatus(u8 bus, u8* status) {
    u8 ignored = 0;
    if (status == nullptr) status = &ignored;
    if (bus > kCgbcI2cBusLast) {
        *status = kCgbcI2cBusy;
        return false;
    }
    // The low three bits of 0x48 are clear, so bus numbers 0 to 7 fit there without changing the
    // command.
    const u8 command = static_cast<u8>(kCgbcCmdI2cStatus | bus);
    for (u32 i = 0; i < kCgbcStatusRepeats; ++i) {
        if (!run(&command, 1, status)) return false;
        if (*status != kCgbcI2cBusy) return true;
    }
    // Still busy after the last repeat: *status keeps kCgbcI2cBusy.
    return false;
}

bool cgbcI2cReadEeprom(u8* buffer, u32 count) {
    // Nothing to read succeeds even with a null buffer.
    if (count == 0) return true;
    if (buffer == nullptr || count > kCgbcEepromSize) return false;
    // Per byte: the index written to the EEPROM's write address, then one
    // byte read from its read address and fetched from the controller.
    for (u32 i = 0; i < count; ++i) {
        const u8 address[] = {kCgbcCmdI2cStart, 0x82, 0x00, 0xA0, static_cast<u8>(i)};
        const u8 read[] = {kCgbcCmdI2cStart, 0xC1, 0x01, 0xA1};
        u8 status = 0;
        if (!run(address, sizeof(address), &status)) return false;
        // The address write must end with status 0 and the read below with status 1; anything else
        // aborts, leaving the bytes fetched so far in buffer.
        if (!cgbcI2cStatus(kCgbcEepromBus, &status) || status != 0) return false;
        if (!run(read, sizeof(read), &status)) return false;
        if (!cgbcI2cStatus(kCgbcEepromBus, &status) || status != 1) return false;
        const u8 data = kCgbcCmdI2cData;
        // One byte of room going in, the delivered count coming out. A status-only answer succeeds
        // with a count of 0, so the length has to be checked as well.
        u32 length = 1;
        if (!cgbcCommand(&data, 1, &buffer[i], &length, &status) || length != 1) return false;
    }
    return true;
}

bool cgbcCommand39Read(CgbcCommand39Record* record) { return command39(record, true); }
bool cgbcCommand39Write(CgbcCommand39Record* record) { return command39(record, false); }

void cgbcGetPorts(u16* port0, u16* port1, u16* mailbox) {
    if (port0 != nullptr) *port0 = ports.port0;
    if (port1 != nullptr) *port1 = ports.port1;
    if (mailbox != nullptr) *mailbox = ports.mailbox;
}

void cgbcReset() { ports = kDefaultPorts; }
