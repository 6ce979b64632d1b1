// The boot modules on top of the boot information: finding the configuration
// file, resolving configured names, listing the modules with their digests
// and forgetting them once the images are loaded.
//
// A module's contents and string are the loader's: read through the seam,
// bounded by the module's own range and the string limit.
#include "config/boot_modules.h"

#include "config/registry.h"
#include "kernel/digest.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/units.h"

namespace {

// Each code names the place of a failure in errSet, so that failures sharing one error number stay
// distinguishable: kErrNoConfigFile goes out with several of them.
constexpr u32 kLocConfigNoModules = 0x0206A001;
constexpr u32 kLocConfigNone = 0x0206A002;
constexpr u32 kLocConfigMultiple = 0x0206A003;
constexpr u32 kLocConfigInvalid = 0x0206A004;
constexpr u32 kLocLocationNoBios = 0x0206A010;
constexpr u32 kLocLookupNoModules = 0x0206A020;
constexpr u32 kLocLookupAmbiguous = 0x0206A021;
constexpr u32 kLocLookupRange = 0x0206A022;
constexpr u32 kLocLookupMissing = 0x0206A023;

// The array's size includes its terminating zero, which a file does not have after the header: 13
// less 1 leaves 12 bytes to compare.
constexpr u32 kConfigHeaderLength = sizeof(kConfigFileHeader) - 1;
// A complete location is at least "(hd0,1)" with its zero.
constexpr u32 kLocationMinLength = 8;

constexpr u32 kSha1Initial[kSha1StateWords] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// One buffer shared by the name comparison and both listings below. Every readModuleString into it
// replaces the previous text, so use a result before anything calls nameMatches.
char stringBuffer[kBootStringMax];

// Copies the module's string (or only its name, which a blank or tab ends),
// bounded by its limit and the buffer.
u32 readModuleString(const BootModule& module, char* buffer, u32 size, bool nameOnly) {
    // One byte is kept for the zero written after the loop: a limit of 20 and a size of 8 read at
    // most 7 characters. A size of 0 would wrap here, so the buffer needs at least one byte.
    u32 limit = module.stringLimit < size - 1 ? module.stringLimit : size - 1;
    u32 n = 0;
    // Address 0 means that there is no string; the result is then an empty text of length 0.
    if (module.string != 0) {
        for (; n < limit; ++n) {
            char c = static_cast<char>(hwPhysRead8(static_cast<u64>(module.string) + n));
            if (c == 0 || (nameOnly && (c == ' ' || c == '\t'))) break;
            buffer[n] = c;
        }
    }
    buffer[n] = 0;
    return n;
}

// The configured name matches the module's name as a whole or as the last
// component of its path: os.bin matches /boot/os.bin, not bios.bin.
bool nameMatches(const BootModule& module, const char* name, u32 n) {
    if (n == 0) return false;
    // Arguments after the name take no part. For "/boot/os.bin debug" the length is 12, and a
    // configured os.bin has n = 6: the six bytes from offset 6 are compared, then offset 5 must
    // hold the slash.
    u32 length = readModuleString(module, stringBuffer, sizeof(stringBuffer), true);
    // The length test has to come first: length - n is unsigned and would wrap for a name longer
    // than the module's.
    if (length < n || memcmp(stringBuffer + length - n, name, n) != 0) return false;
    return length == n || stringBuffer[length - n - 1] == '/';
}

// bootUnusedFilesWarn sets start to 0, so a forgotten module has no contents. Requiring end >
// start also keeps end - start from wrapping where a module is scanned or hashed.
bool hasContents(const BootModule& module) { return module.start != 0 && module.end > module.start; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isConfigFile(const BootModule& module) {
    // Tested before the read, so that the header is not fetched from beyond a module shorter than
    // 12 bytes.
    if (!hasContents(module) || module.end - module.start < kConfigHeaderLength) return false;
    char head[kConfigHeaderLength];
    hwPhysRead(module.start, head, kConfigHeaderLength);
    // Only the prefix counts: "# qvr config v2" is accepted as well, since nothing after the
    // twelfth byte is looked at here.
    for (u32 i = 0; i < kConfigHeaderLength; ++i)
        if (asciiLower(head[i]) != asciiLower(kConfigFileHeader[i])) return false;
    return true;
}

// The line (from 1) of the first byte that is neither printable ASCII nor
// white space, or 0 when the text is clean.
u32 firstInvalidLine(const BootModule& module) {
    u8 chunk[256];
    u32 line = 1;
    u32 length = module.end - module.start;
    // The line count carries over from piece to piece. A module of 600 bytes is read as 256, 256
    // and 88.
    for (u32 done = 0; done < length;) {
        u32 n = length - done < sizeof(chunk) ? length - done : static_cast<u32>(sizeof(chunk));
        hwPhysRead(static_cast<u64>(module.start) + done, chunk, n);
        for (u32 i = 0; i < n; ++i) {
            u8 c = chunk[i];
            bool printable = c >= 0x20 && c <= 0x7E;
            // Codes 9 to 13, tab to carriage return. Only the line feed advances the line, so a CR
            // LF pair counts once; a zero byte is invalid.
            bool whiteSpace = c >= '\t' && c <= '\r';
            if (!printable && !whiteSpace) return line;
            if (c == '\n') ++line;
        }
        done += n;
    }
    return 0;
}

// Expects a module that passed isConfigFile, since the length is end - start. The outputs are
// written only when the whole text is valid.
u32 acceptConfigFile(const BootModule& module, u32* text, u32* length) {
    u32 line = firstInvalidLine(module);
    if (line != 0) {
        logPrint(0, "Non-ASCII character found in config file.\nFirst non-ASCII character found in line %u.\n", line);
        return errSet(kErrNoConfigFile, kLocConfigInvalid, line, module.start);
    }
    *text = module.start;
    *length = module.end - module.start;
    return 0;
}

u32 multipleConfigFiles() {
    logPrint(0, "Multiple Configuration Files loaded.\n");
    logPrint(0, "Please check bootloader configuration.\n");
    return errSet(kErrNoConfigFile, kLocConfigMultiple);
}

// The count is kept in the module's table entry, not in the BootModule copy, so that
// bootUnusedFilesWarn can read it later. Only for Multiboot-1: a Multiboot-2 tag holds other data
// at this offset.
void countUser(const BootModule& module) {
    u64 word = static_cast<u64>(module.entry) + offsetof(Mb1Module, useCount);
    hwPhysWrite32(word, hwPhysRead32(word) + 1);
}

// Multiboot-1: every module is looked at before deciding, once the list is
// known to be sound (a count of 0xFFFFFFFF would otherwise be walked).
u32 findConfigMb1(u32* text, u32* length) {
    if (bootInfoMb1() != 0) {
        const u32 error = bootInfoValidateMb1Modules(bootInfoMb1());
        if (error != 0) {
            logPrint(0, "Invalid module list passed by bootloader.\n");
            logPrint(0, "Please check bootloader configuration.\n");
            return error;
        }
    }
    BootModule module{}, config{};
    u32 modules = 0, configs = 0;
    for (u32 cursor = 0; bootModuleNext(&cursor, &module);) {
        ++modules;
        // The first match is kept while the counting goes on, so that two configuration files end
        // in an error instead of the loader's order choosing one.
        if (isConfigFile(module) && configs++ == 0) config = module;
    }
    if (modules == 0) return errSet(kErrNoConfigFile, kLocConfigNoModules);
    if (configs == 0) return errSet(kErrNoConfigFile, kLocConfigNone, modules);
    if (configs > 1) return multipleConfigFiles();
    u32 error = acceptConfigFile(config, text, length);
    if (error != 0) return error;
    // Without this the configuration file would later be reported as loaded but not used.
    countUser(config);
    return errClear();
}

// Multiboot-2: a second configuration file stops the search.
u32 findConfigMb2(u32* text, u32* length) {
    BootModule module{}, config{};
    bool found = false;
    for (u32 cursor = 0; bootModuleNext(&cursor, &module);) {
        if (!isConfigFile(module)) continue;
        if (found) return multipleConfigFiles();
        found = true;
        config = module;
    }
    if (!found) {
        logPrint(0,
                 "First line in file must start with\n\"# QVR CONFIG\" and only ASCII printable and white space "
                 "characters are allowed in file.\n");
        return errSet(kErrNoConfigFile, kLocConfigNone);
    }
    // No user is counted here: the use count exists only in Multiboot-1 entries, and the warning
    // about unused files is limited to them.
    u32 error = acceptConfigFile(config, text, length);
    if (error != 0) return error;
    return errClear();
}

// SHA-1 of physical memory, block by block through the seam.
void sha1OfPhys(u32 address, u32 length, u8* out) {
    u32 state[kSha1StateWords];
    memcpy(state, kSha1Initial, sizeof(state));
    // Two blocks long because the padding of the last piece can spill into a second one.
    u8 block[2 * kShaBlockSize];
    u32 done = 0;
    // Compares the remaining length rather than done + kShaBlockSize, which could wrap for a
    // length near the top of u32.
    for (; length - done >= kShaBlockSize; done += kShaBlockSize) {
        hwPhysRead(static_cast<u64>(address) + done, block, kShaBlockSize);
        sha1Block(state, block);
    }
    u32 rest = length - done;
    // Clears what the last full block left behind: the bytes between the 0x80 mark and the length
    // field must be zero.
    memset(block, 0, sizeof(block));
    hwPhysRead(static_cast<u64>(address) + done, block, rest);
    block[rest] = 0x80;
    // The mark takes one byte and the bit count eight. A rest of 55 makes exactly 64 and fits one
    // block; a rest of 56 makes 65 and needs two.
    u32 blocks = rest + 9 <= kShaBlockSize ? 1 : 2;
    u64 bits = static_cast<u64>(length) * 8;
    // The bit count is stored big-endian at the end of the last block. For 3 bytes it is 24, so
    // the final byte becomes 0x18 and the seven before it 0.
    for (u32 i = 0; i < 8; ++i) block[blocks * kShaBlockSize - 1 - i] = static_cast<u8>(bits >> (8 * i));
    for (u32 i = 0; i < blocks; ++i) sha1Block(state, block + i * kShaBlockSize);
    // The state words also go out with their highest byte first, whatever the byte order of the
    // machine.
    for (u32 i = 0; i < kSha1StateWords; ++i)
        for (u32 b = 0; b < 4; ++b) out[4 * i + b] = static_cast<u8>(state[i] >> (24 - 8 * b));
}

void printDigest(const u8* digest) {
    char hex[2 * kSha1DigestSize + 1];
    // Each pass writes two digits and a zero which the next pass overwrites; the last zero takes
    // the extra byte of the buffer.
    for (u32 i = 0; i < kSha1DigestSize; ++i) snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned>(digest[i]));
    logPrintNoScreen("%s", hex);
}

}  // namespace

// With no boot information recorded, the Multiboot-1 path finds an empty module list and returns
// its error for that.
u32 bootConfigFileFind(u32* text, u32* length) {
    if (bootInfoMb2() != 0) return findConfigMb2(text, length);
    return findConfigMb1(text, length);
}

// At the end the cursor stays on the zero, so further calls keep returning kTokenEnd. An unknown
// character is consumed alone as kTokenOther.
u32 bootImageNextToken(const char** cursor, u32* value) {
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    *value = 0;
    *cursor = p + 1;
    switch (*p) {
    case 0: *cursor = p; return kTokenEnd;
    case '(': return kTokenOpen;
    case ',': return kTokenComma;
    case ')': return kTokenClose;
    default: break;
    }
    // Keywords are case-sensitive and matched as prefixes: "hd12" gives the keyword first and the
    // number 12 on the next call.
    if (strncmp(p, "hd", 2) == 0) {
        *cursor = p + 2;
        *value = kLocationBiosDisk;
        return kTokenKeyword;
    }
    if (strncmp(p, "DRIVE", 5) == 0) {
        *cursor = p + 5;
        *value = kLocationDrive;
        return kTokenKeyword;
    }
    if (*p < '0' || *p > '9') return kTokenOther;
    u32 digits = 0, number = 0;
    // The whole run of digits is consumed before it is judged, so "100" is one kTokenOther and not
    // 10 followed by 0. A long run may wrap the number, but more than two digits are refused
    // anyway.
    for (; p[digits] >= '0' && p[digits] <= '9'; ++digits) number = number * 10 + static_cast<u32>(p[digits] - '0');
    *cursor = p + digits;
    // "0", or one or two digits without a leading zero.
    if (digits > 2 || (digits == 2 && p[0] == '0')) return kTokenOther;
    *value = number;
    return kTokenNumber;
}

// For "(hd0,1)" the values at 1, 2 and 4 become kLocationBiosDisk, 0 and 1. The closing kTokenEnd
// refuses trailing text. The scan runs to the zero, not to nameLength, so the name must be
// terminated; on a mismatch the outputs stay untouched.
bool bootImageParseLocation(const char* name, u32 nameLength, u32* disk, u32* partition, u32* kind) {
    if (name == nullptr || nameLength < kLocationMinLength) return false;
    const u32 grammar[] = {kTokenOpen, kTokenKeyword, kTokenNumber, kTokenComma, kTokenNumber, kTokenClose, kTokenEnd};
    u32 values[7] = {};
    const char* cursor = name;
    for (u32 i = 0; i < 7; ++i)
        if (bootImageNextToken(&cursor, &values[i]) != grammar[i]) return false;
    *kind = values[1];
    *disk = values[2];
    *partition = values[4];
    return true;
}

u32 bootImageResolveLocation(const char* name, u32 nameLength, bool biosPresent, u32* disk, u32* partition, u32* kind) {
    *disk = kLocationNoDisk;
    *partition = kLocationNoDisk;
    *kind = kLocationModule;
    u32 d = 0, p = 0, k = 0;
    // A name that is no location is not an error: 0 together with kLocationModule leaves it to be
    // looked up as a module.
    if (!bootImageParseLocation(name, nameLength, &d, &p, &k)) return 0;
    // The location was parsed into locals, so this failure leaves the module defaults in the
    // outputs. A "DRIVE" location does not depend on the BIOS and passes.
    if (k == kLocationBiosDisk && !biosPresent) {
        logPrint(0, "Boot from BIOS disk \"%s\" configured but BIOS is not available:\n", name);
        logPrint(0, "Please check Hypervisor configuration.\n");
        return errSet(kErrBiosNotAvailable, kLocLocationNoBios, d, p);
    }
    *disk = d;
    *partition = p;
    *kind = k;
    return errClear();
}

u32 bootModuleLookup(const char* name, u32 nameLength, BootModule* out) {
    // Stops at the zero or at nameLength, whichever comes first. A null or empty name gives n = 0,
    // which matches no module.
    u32 n = name != nullptr ? static_cast<u32>(strnlen(name, nameLength)) : 0;
    BootModule module{}, match{};
    bool any = false, found = false;
    for (u32 cursor = 0; bootModuleNext(&cursor, &module);) {
        any = true;
        if (!nameMatches(module, name, n)) continue;
        // The walk goes on after a match to find a second one. With /a/os.bin and /b/os.bin
        // loaded, os.bin is ambiguous while /a/os.bin is not.
        if (found) return errSet(kErrBootInfo, kLocLookupAmbiguous, match.start, module.start);
        found = true;
        match = module;
    }
    if (!any) return errSet(kErrBootInfo, kLocLookupNoModules);
    if (!found) return errSet(kErrBootInfo, kLocLookupMissing, n);
    // Multiboot-2 names survive bootUnusedFilesWarn, so a lookup after it ends here with start and
    // end 0.
    if (!hasContents(match)) return errSet(kErrBootInfo, kLocLookupRange, match.start, match.end);
    if (bootInfoMb1() != 0) countUser(match);
    *out = match;
    return errClear();
}

void bootModuleChecksums() {
    // Digests are on unless module_checksum reads as 0; the command line and the module strings
    // are listed either way.
    u32 digests = 1;
    regReadDword("/SYSTEM", "module_checksum", &digests);
    u8 digest[kSha1DigestSize];
    if (digests != 0) {
        // What the image file holds unchanged once loaded (text and read-only
        // data), so that the digest equals the one of the file's bytes.
        u32 image = 0;
        const u8* start = hwLoadedImage(&image);
        sha1OfRange(start, image, digest);
        printDigest(digest);
        logPrintNoScreen(" ");
    }
    u32 line = bootInfoCommandLine();
    if (line != 0) {
        // The command line is a bare address, so it is wrapped in a record with only string and
        // limit set to go through readModuleString.
        BootModule text{};
        text.string = line;
        u64 room = k4GiB - line;
        text.stringLimit = room < kBootStringMax ? static_cast<u32>(room) : kBootStringMax;
        readModuleString(text, stringBuffer, sizeof(stringBuffer), false);
        logPrintNoScreen("%s\n", stringBuffer);
    } else if (digests != 0) {
        logPrintNoScreen("*\n");
    }
    BootModule module{};
    for (u32 cursor = 0; bootModuleNext(&cursor, &module);) {
        if (!hasContents(module)) continue;
        if (digests != 0) {
            sha1OfPhys(module.start, module.end - module.start, digest);
            printDigest(digest);
        }
        if (module.string != 0) {
            readModuleString(module, stringBuffer, sizeof(stringBuffer), false);
            logPrintNoScreen(" %s\n", stringBuffer);
        } else {
            logPrintNoScreen("\n");
        }
    }
}

u32 bootUnusedFilesWarn(BootReleaseRange releaseRange) {
    bool mb1 = bootInfoMb1() != 0;
    BootModule module{};
    // The cursor depends on nothing that is cleared below: it is an index for Multiboot-1 and a
    // tag address for Multiboot-2.
    for (u32 cursor = 0; bootModuleNext(&cursor, &module);) {
        if (module.start == 0) continue;
        // The release needs start, so it comes before the clearing. After an error this module and
        // the following ones keep their entries.
        u32 released = releaseRange != nullptr ? releaseRange(module.start) : 0;
        if (released != 0) return released;
        if (mb1) {
            if (hwPhysRead32(static_cast<u64>(module.entry) + offsetof(Mb1Module, useCount)) == 0) {
                readModuleString(module, stringBuffer, sizeof(stringBuffer), false);
                logPrint(3, "File loaded by bootloader but not used:\n");
                logPrint(3, "  '%s'\n", stringBuffer);
            }
            // The announced count stays, and bootInfoValidateMb1Modules refuses an entry whose
            // string is 0. bootConfigFileFind therefore has to run before this.
            hwPhysWrite32(static_cast<u64>(module.entry) + offsetof(Mb1Module, string), 0);
            hwPhysWrite32(static_cast<u64>(module.entry) + offsetof(Mb1Module, start), 0);
            hwPhysWrite32(static_cast<u64>(module.entry) + offsetof(Mb1Module, end), 0);
        } else {
            // Type and size of the tag are kept, because findTag needs them to step to the tags
            // behind it.
            hwPhysWrite32(static_cast<u64>(module.entry) + offsetof(Mb2ModuleTag, start), 0);
            hwPhysWrite32(static_cast<u64>(module.entry) + offsetof(Mb2ModuleTag, end), 0);
        }
    }
    return errClear();
}
