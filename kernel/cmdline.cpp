// The hypervisor's boot command line: a few options that must work before
// the configuration file is read.
#include "kernel/cmdline.h"

#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/serial.h"

// bootGetEthSettings copies the front of BootOptions byte for byte into an EthLogSettings, so
// fields with different names must share offsets: debugFlags arrives as modeFlags. Moving a
// checked field in one struct alone stops the build here.
static_assert(offsetof(BootOptions, hostIp) == offsetof(EthLogSettings, hostIp), "shared layout");
static_assert(offsetof(BootOptions, bus) == offsetof(EthLogSettings, bus), "shared layout");
static_assert(offsetof(BootOptions, mac) == offsetof(EthLogSettings, mac), "shared layout");
static_assert(offsetof(BootOptions, debugFlags) == offsetof(EthLogSettings, modeFlags), "shared layout");
static_assert(offsetof(BootOptions, port) == offsetof(EthLogSettings, port), "shared layout");
static_assert(sizeof(EthLogSettings) <= sizeof(BootOptions), "shared layout");

namespace {

constexpr u32 kMaxCommandLine = 4096;
constexpr u32 kTraceNameSize = 13;
// Binary 1010: kDbgSyslog and bit 1 are set, kDbgCompactUdp and kDbgParallelGate are clear.
constexpr u32 kDefaultDebugFlags = 10;

// Kept when the loader passes no command line.
const BootOptions kInitialOptions = {0, 0, 255, 255, 0, {0, 0, 0, 0, 0, 0}, {0, 0}, 0, 1, 0, 255, 0, 0, nullptr};

BootOptions options = kInitialOptions;
char traceName[kTraceNameSize];
char lineCopy[kMaxCommandLine];
BootOptionHooks hooks;

bool isSeparator(char c) { return c == ' ' || c == '\t'; }

// The value of the first token that begins with the option's name, or null.
const char* findOption(const char* line, const char* name) {
    size_t nameLength = strlen(name);
    for (const char* p = line; *p != 0;) {
        while (isSeparator(*p)) ++p;
        if (*p == 0) break;
        // Compared only at the start of a token, so port= is not found inside xport=5. The result
        // points into the line itself, not at a separate string.
        if (strncmp(p, name, nameLength) == 0) return p + nameLength;
        while (*p != 0 && !isSeparator(*p)) ++p;
    }
    return nullptr;
}

// The base is chosen here, so a leading zero alone does not mean octal: 0x3F8 gives 1016, 010
// gives 10.
unsigned long parseNumber(const char* value) {
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) return strtoul(value + 2, nullptr, 16);
    return strtoul(value, nullptr, 10);
}

template <typename T>
void numberOption(const char* line, const char* name, T* field, T fallback) {
    const char* value = findOption(line, name);
    *field = value != nullptr ? static_cast<T>(parseNumber(value)) : fallback;
}

u32 ipv4Option(const char* line, const char* name) {
    const char* value = findOption(line, name);
    return value != nullptr ? bootParseIpv4(value) : 0;
}

}  // namespace

u32 bootParseIpv4(const char* text) {
    u32 address = 0;
    const char* p = text;
    for (u32 part = 0; part < 4; ++part) {
        if (*p < '0' || *p > '9') return 0;
        u32 number = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + static_cast<u32>(*p++ - '0');
            // Tested after each digit, so a long run of digits is refused before number can
            // overflow.
            if (number > 255) return 0;
        }
        address |= number << (8 * part);
        bool last = part == 3;
        if (!last && *p != '.') return 0;
        // A separator may end the address because ipv4Option passes a pointer into the whole
        // command line.
        if (last && *p != 0 && !isSeparator(*p)) return 0;
        ++p;
    }
    return address == 0xFFFFFFFFu ? 0 : address;
}

// Fields whose option is absent get their default again, so nothing from an earlier parse remains
// except mac and spare, which are not touched.
void bootParseOptions(const char* line) {
    options.hostIp = ipv4Option(line, "host=");
    options.targetIp = ipv4Option(line, "target=");
    numberOption<u16>(line, "port=", &options.port, 0);
    numberOption<u8>(line, "bus=", &options.bus, 255);
    numberOption<u8>(line, "dev=", &options.device, 255);
    numberOption<u8>(line, "func=", &options.function, 0);
    numberOption<u32>(line, "dbgflags=", &options.debugFlags, kDefaultDebugFlags);
    options.quiet = findOption(line, "quiet") != nullptr ? 1 : 0;

    const char* level = findOption(line, "loglevel=");
    unsigned long levelValue = level != nullptr ? parseNumber(level) : 255;
    // The range is tested before narrowing to u8: 264 gives 255, not 8.
    options.logLevel = levelValue <= 8 ? static_cast<u8>(levelValue) : 255;

    numberOption<u32>(line, "tboot=", &options.tboot, 0);
    numberOption<u16>(line, "serial=", &options.serial, 0);

    options.traceFile = nullptr;
    memset(traceName, 0, sizeof(traceName));
    const char* trace = findOption(line, "tracefile=");
    u32 length = 0;
    // The hooks must be installed before parsing, or the name is ignored. At most 12 characters
    // are copied, so the cleared buffer keeps a terminating zero.
    if (trace != nullptr && hooks.shortNameCheck != nullptr && hooks.shortNameCheck(trace, &length) &&
        length <= kTraceNameSize - 1) {
        memcpy(traceName, trace, length);
        options.traceFile = traceName;
    }

    if (options.serial != 0) serialSetIoBase(options.serial);
}

void bootSetOptionHooks(const BootOptionHooks* newHooks) {
    hooks = newHooks != nullptr ? *newHooks : BootOptionHooks{};
}

bool bootParseCommandLine(u32 address) {
    if (address == 0) {
        options = kInitialOptions;
        return false;
    }
    // The loader's string is copied with a bound: nothing it holds can make
    // the parser read past the copy.
    u32 n = 0;
    // Stops at 4095 characters, which leaves the last byte of lineCopy for the zero.
    for (; n + 1 < kMaxCommandLine; ++n) {
        char c = static_cast<char>(hwPhysRead8(address + n));
        if (c == 0) break;
        lineCopy[n] = c;
    }
    lineCopy[n] = 0;
    bootParseOptions(lineCopy);
    return true;
}

BootOptions* bootGetOptions() { return &options; }

void bootGetEthSettings(EthLogSettings* settings) { memcpy(settings, &options, sizeof(EthLogSettings)); }

void bootSetEthMac(const u8* mac) { memcpy(options.mac, mac, sizeof(options.mac)); }
