// The serial log port: a 16550 UART written by polling, through I/O ports or
// a memory-mapped register block.
#include "kernel/serial.h"

#include "kernel/cmdline.h"
#include "kernel/hw.h"
#include "kernel/log.h"

namespace {

// 16550 registers (index, before the register shift).
constexpr u32 kUartData = 0;       // transmit holding / divisor latch low
constexpr u32 kUartIntEnable = 1;  // interrupt enable / divisor latch high
constexpr u32 kUartFifoControl = 2;
constexpr u32 kUartLineControl = 3;
constexpr u32 kUartLineStatus = 5;

constexpr u8 kLcr8N1 = 0x03;
constexpr u8 kLcrDivisorLatch = 0x80;
constexpr u8 kFcrEnable = 0x01;
constexpr u8 kLsrTransmitEmpty = 0x20;

// A UART that never reports its transmitter empty (none at the configured
// base) must not hold up the CPU that logs: after this many polls the byte is
// written anyway, and later bytes are written without waiting until the
// transmitter reports empty again.
constexpr u32 kTransmitPollLimit = 10000;

constexpr u32 kMaxShift = 3;

const char kAnsiDigits[7] = {'0', '7', '1', '2', '4', '3', '6'};

struct SerialPort {
    bool open;
    u16 ioBase;
    u32 mmioBase;
    u32 shift;
    u32 divisor;
    bool crOnLf;
    bool stuck;
};

SerialPort port = {false, kSerialDefaultBase, 0, 0, 1, false, false};
SerialSettings settings;

u16 defaultIoBase() {
    u16 fromCommandLine = bootGetOptions()->serial;
    return fromCommandLine != 0 ? fromCommandLine : kSerialDefaultBase;
}

void writeRegister(u32 index, u8 value) {
    u32 offset = index << port.shift;
    if (port.mmioBase != 0) hwPhysWrite8(static_cast<u64>(port.mmioBase) + offset, value);
    else hwOut8(static_cast<u16>(port.ioBase + offset), value);
}

u8 readRegister(u32 index) {
    u32 offset = index << port.shift;
    if (port.mmioBase != 0) return hwPhysRead8(static_cast<u64>(port.mmioBase) + offset);
    return hwIn8(static_cast<u16>(port.ioBase + offset));
}

char ansiDigit(u32 index) { return index <= 6 ? kAnsiDigits[index] : '9'; }

}  // namespace

void serialSetIoBase(u16 base) {
    if (base != 0 && !port.open) port.ioBase = base;
}

void serialSetSettings(const SerialSettings* newSettings) {
    settings = newSettings != nullptr ? *newSettings : SerialSettings{};
}

void serialStart() {
    if (settings.hasIoPort) port.ioBase = static_cast<u16>(settings.ioPort);
    if (settings.hasMemoryBase) port.mmioBase = settings.memoryBase;
    if (settings.hasDivisor) port.divisor = settings.divisor;
    if (port.divisor == 0) port.divisor = 1;
    if (settings.hasRegisterAccess)
        port.shift = settings.registerAccess > kMaxShift ? kMaxShift : settings.registerAccess;

    writeRegister(kUartIntEnable, 0);
    writeRegister(kUartLineControl, kLcrDivisorLatch | kLcr8N1);
    writeRegister(kUartData, static_cast<u8>(port.divisor));
    writeRegister(kUartIntEnable, static_cast<u8>(port.divisor >> 8));
    writeRegister(kUartLineControl, kLcr8N1);
    writeRegister(kUartFifoControl, kFcrEnable);

    port.open = true;
    port.stuck = false;
    if (settings.hasCrInLf) port.crOnLf = settings.crInLf != 0;
}

void serialStop() {
    port.open = false;
    port.mmioBase = 0;
    port.ioBase = defaultIoBase();
}

void serialPutChar(u8 c) {
    if (!port.open) return;
    u32 limit = port.stuck ? 1 : kTransmitPollLimit;
    u32 polls = 0;
    while (polls < limit && !(readRegister(kUartLineStatus) & kLsrTransmitEmpty)) ++polls;
    port.stuck = polls == limit;
    writeRegister(kUartData, c);
}

void serialPutString(const char* text) {
    if (!port.open) return;
    if (text == nullptr) text = "(null)\n";
    for (; *text != 0; ++text) {
        if (*text == '\n' && port.crOnLf) serialPutChar('\r');
        serialPutChar(static_cast<u8>(*text));
    }
}

void serialWriteLine(u32, u32, const char* text) { serialPutString(text); }

void serialSetColour(u32 foreground, u32 background, u32 cpuId) {
    char bg = ansiDigit(background);
    char fg = ansiDigit(foreground);
    // Lines of level 7 take their colour from the CPU that printed them.
    if (background == 1 && foreground == 4) {
        bg = '7';
        fg = kAnsiDigits[cpuId % 7];
    }
    const char escape[] = {'\x1b', '[', '4', bg, ';', '1', ';', '3', fg, 'm', 0};
    serialPutString(escape);
}

u16 serialGetPortBase() { return port.open && port.mmioBase == 0 ? port.ioBase : 0; }

void serialPrintConfig() {
    if (!port.open) return;
    logPrintNoScreen(" COM configuration:\n");
    logPrintNoScreen("--------------------\n");
    if (port.mmioBase != 0)
        logPrintNoScreen(" MMIO port base      : 0x%lX\n", static_cast<unsigned long>(port.mmioBase));
    else logPrintNoScreen(" IO port base        : 0x%X\n", port.ioBase);
    logPrintNoScreen(" CR on LF            : %s\n", port.crOnLf ? "on" : "off");
    logPrintNoScreen(" register shift      : %d\n", static_cast<int>(port.shift));
}
