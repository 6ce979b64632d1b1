// Validation of the parsed configuration as a whole: required keys, references
// to OS sections, numbering limits, uniqueness and conflicting settings. It
// only reads the registry; the first rule that fails ends it.
#include <stdarg.h>

#include "config/cfg.h"
#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"

namespace {

// Checks a configuration that is already in the registry and records whether it passed.
// cfgValidate starts with an empty CfgWork, lets runPhases take it through the checks and frees
// the lists afterwards, whatever the result. The OS sections come first because they fill
// osNumbers, the list that isOs uses to resolve the owners named by interrupts, port ranges, PCI
// sections and single settings. The other lists hold what earlier sections claimed, so that a
// later one can be found to repeat it. A check returns zero to go on or a negated error code,
// which is passed straight up.
constexpr u32 kLocNoMemory = 0x0204A001;
constexpr u32 kLocUniqueByte = 0x0204A002;
constexpr u32 kLocOsName = 0x0204A010;
constexpr u32 kLocOsNameEmpty = 0x0204A011;
constexpr u32 kLocOsNameTwice = 0x0204A012;
constexpr u32 kLocBootPriority = 0x0204A013;
constexpr u32 kLocVirtualized = 0x0204A014;
constexpr u32 kLocPartitionRange = 0x0204A015;
constexpr u32 kLocPartitionMissing = 0x0204A016;
constexpr u32 kLocPartitionTwice = 0x0204A017;
constexpr u32 kLocGraphics = 0x0204A018;
constexpr u32 kLocKeyboard = 0x0204A019;
constexpr u32 kLocCpuWithCores = 0x0204A01A;
constexpr u32 kLocCpuZero = 0x0204A01B;
constexpr u32 kLocRuntimeParent = 0x0204A020;
constexpr u32 kLocImageEmpty = 0x0204A021;
constexpr u32 kLocPartitionTypes = 0x0204A022;
constexpr u32 kLocImageMissing = 0x0204A023;
constexpr u32 kLocRuntimeMissing = 0x0204A024;
constexpr u32 kLocIrqOwner = 0x0204A030;
constexpr u32 kLocIoRangeOwner = 0x0204A040;
constexpr u32 kLocIoBaseMissing = 0x0204A041;
constexpr u32 kLocIoBaseLimit = 0x0204A042;
constexpr u32 kLocIoLengthMissing = 0x0204A043;
constexpr u32 kLocIoLengthZero = 0x0204A044;
constexpr u32 kLocIoRangeLimit = 0x0204A045;
constexpr u32 kLocIoRangeConflict = 0x0204A046;
constexpr u32 kLocPciDefault = 0x0204A050;
constexpr u32 kLocPciNumber = 0x0204A051;
constexpr u32 kLocPciOwner = 0x0204A052;
constexpr u32 kLocPciNoDevice = 0x0204A053;
constexpr u32 kLocPciBusCombination = 0x0204A054;
constexpr u32 kLocPciVendorCombination = 0x0204A055;
constexpr u32 kLocPciSubsystemCombination = 0x0204A056;
constexpr u32 kLocPciBusLimit = 0x0204A057;
constexpr u32 kLocPciDeviceMissing = 0x0204A058;
constexpr u32 kLocPciDeviceLimit = 0x0204A059;
constexpr u32 kLocPciFunctionLimit = 0x0204A05A;
constexpr u32 kLocPciFunctionTwice = 0x0204A05B;
constexpr u32 kLocPciDeviceTwice = 0x0204A05C;
constexpr u32 kLocPciIdsTwice = 0x0204A05D;
constexpr u32 kLocShmNumber = 0x0204A060;
constexpr u32 kLocShmName = 0x0204A061;
constexpr u32 kLocShmNameLong = 0x0204A062;
constexpr u32 kLocShmNameEmpty = 0x0204A063;
constexpr u32 kLocShmNameTwice = 0x0204A064;
constexpr u32 kLocShmSize = 0x0204A065;
constexpr u32 kLocIdeOwner = 0x0204A070;
constexpr u32 kLocIdeIrqConflict = 0x0204A071;
constexpr u32 kLocSingleOwner = 0x0204A072;
constexpr u32 kLocPowerSaveTurnOff = 0x0204A073;

// OS sections are numbered 0 to 99. The same constant sizes the partition arrays in CfgWork, which
// take at most one entry per OS section.
constexpr u32 kOsSections = 100;
constexpr u32 kRuntimeSections = 10;
constexpr u32 kImageKeys = 10;
constexpr u32 kScannedSections = 200;  // I/O ranges, PCI and SHM sections looked at
// Highest number allowed for a PCI or SHM section. The scan runs to 199 on purpose-built loops, so
// a section such as "/PCI/150" is met and refused with a message instead of being passed over. I/O
// range sections are not held to this limit.
constexpr u32 kNumberedLimit = 99;
// Covers the keys IRQ_00 to IRQ_99, which is as far as two digits reach.
constexpr u32 kIrqKeys = 100;
constexpr u32 kMaxVirtualized = 16;
constexpr u32 kMaxPartitionTypes = 8;
// The x86 I/O port space is addressed with 16 bits, so this is the last port.
constexpr u32 kPortLimit = 0xFFFF;
constexpr u32 kShmNameMax = 255;
// The three PCI limits follow from the address format of the bus: 8 bits for the bus, 5 for the
// device and 3 for the function.
constexpr u32 kPciBusLimit = 255;
constexpr u32 kPciDeviceLimit = 31;
constexpr u32 kPciFunctionLimit = 7;
// The conventional interrupts of the two legacy IDE channels, 14 for the primary and 15 for the
// secondary. checkIdeChannel builds the matching /IRQ key from them.
constexpr u32 kIdePrimaryIrq = 14;
constexpr u32 kIdeSecondaryIrq = 15;

constexpr const char* kCheckFile = "Please check Configuration File.\n";
// Takes the key, its section, the text "/OS" and the missing number, in that order. Every reject
// call that uses it has to pass these four arguments.
constexpr const char* kHasToBeOs =
    "Key \"%s\" in section [%s] has to be set to valid OS,\nbut section [%s/%i] has not been found.\n";

// True only after a complete run without a failure; cfgValidate clears it before it starts.
bool validated;

// A node of a working list: up to four numbers and an owned heap string.
struct CfgListNode {
    CfgListNode* next;
    // The meaning depends on the list. Slot 0 is the one listHasValue compares: the OS number or
    // the boot priority. In the PCI lists slot 0 is the section that made the claim, kept for the
    // message, and the comparison uses the slots after it.
    u32 value[4];
    char* text;
};

// Both pointers are null when the list is empty, so a zeroed CfgList is ready for use. The tail
// lets a node be added without walking the list.
struct CfgList {
    CfgListNode* head;
    CfgListNode* tail;
};

// Lives for one run of cfgValidate and must start out zeroed: the lists, counters and flags all
// rely on it.
struct CfgWork {
    CfgList osNumbers;
    CfgList osNames;
    CfgList bootPriorities;
    CfgList shmNames;
    CfgList pciFunctions;  // {section, bus, device, function}
    CfgList pciDevices;    // {section, bus, device}
    CfgList pciIds;        // {section, vendor ID, device ID}
    // Kept apart from the RAM disk numbers, so the uniqueness rule holds for each purpose
    // separately.
    u32 tracePartitions[kOsSections];
    u32 traceCount;
    u32 ramdiskPartitions[kOsSections];
    u32 ramdiskCount;
    bool graphicsSeen;
    bool keyboardSeen;
    u32 virtualizedCount;
    // Set as soon as one owner can be read from /IRQ; it decides whether checkLegacyIrqs prints
    // its warning. pciAssignmentSeen does the same for checkPci.
    bool legacyIrqSeen;
    bool pciAssignmentSeen;
};

// Stores the text pointer without copying it. If the allocation fails, the text still belongs to
// the caller, which is why appendNode frees it.
CfgListNode* cfgListNew(u32 a, u32 b, u32 c, u32 d, char* text) {
    auto* node = static_cast<CfgListNode*>(malloc(sizeof(CfgListNode)));
    if (node == nullptr) return nullptr;
    node->next = nullptr;
    node->value[0] = a;
    node->value[1] = b;
    node->value[2] = c;
    node->value[3] = d;
    node->text = text;
    return node;
}

void cfgListAppend(CfgList* list, CfgListNode* node) {
    // An empty list is recognised by its tail, so head and tail must be reset together, as
    // cfgListFree does.
    if (list->tail == nullptr) list->head = node;
    else list->tail->next = node;
    list->tail = node;
}

void cfgListFree(CfgList* list) {
    CfgListNode* node = list->head;
    while (node != nullptr) {
        // The successor has to be read before the node is freed. Nodes without a string hold null,
        // which free accepts.
        CfgListNode* next = node->next;
        free(node->text);
        free(node);
        node = next;
    }
    *list = CfgList{};
}

// Names each list in CfgWork by hand. A list added there must be added here too, or its nodes leak
// on every run.
void cfgListFreeAll(CfgWork* work) {
    cfgListFree(&work->osNumbers);
    cfgListFree(&work->osNames);
    cfgListFree(&work->bootPriorities);
    cfgListFree(&work->shmNames);
    cfgListFree(&work->pciFunctions);
    cfgListFree(&work->pciDevices);
    cfgListFree(&work->pciIds);
}

// Records the size that could not be allocated along with the error, and returns the negated code
// so that callers can treat it like a failed rule.
s32 outOfMemory(u32 size) {
    errSet(kErrNotEnoughMemory, kLocNoMemory, size);
    return -static_cast<s32>(kErrNotEnoughMemory);
}

// Appends a node; on failure the string (owned by the caller until then) is
// freed too.
s32 appendNode(CfgList* list, u32 a, u32 b = 0, u32 c = 0, u32 d = 0, char* text = nullptr) {
    // After this call the text is no longer the caller's in either case: the list owns it on
    // success and it has been freed on failure. Callers must not free it again.
    CfgListNode* node = cfgListNew(a, b, c, d, text);
    if (node == nullptr) {
        free(text);
        return outOfMemory(sizeof(CfgListNode));
    }
    cfgListAppend(list, node);
    return 0;
}

bool listHasValue(const CfgList& list, u32 value) {
    for (const CfgListNode* node = list.head; node != nullptr; node = node->next) {
        // Compares slot 0 only, so it suits osNumbers and bootPriorities but not the PCI claims.
        if (node->value[0] == value) return true;
    }
    return false;
}

bool listHasText(const CfgList& list, const char* text) {
    for (const CfgListNode* node = list.head; node != nullptr; node = node->next) {
        if (node->text != nullptr && strcmp(node->text, text) == 0) return true;
    }
    return false;
}

// The message of a failed rule, the hint line, and the error.
__attribute__((format(printf, 3, 4))) s32 reject(u32 code, u32 location, const char* format, ...) {
    // The format attribute lets the compiler check the arguments against the format. The location
    // tells rules apart that share a code: a bus number and a device number out of range both give
    // kErrLimitExceeded. A string passed in is read here, so callers free it only afterwards.
    va_list args;
    va_start(args, format);
    logPrintV(0, format, args);
    va_end(args);
    logPrint(0, "%s", kCheckFile);
    errSet(code, location);
    return -static_cast<s32>(code);
}

// Joins a prefix and a number, so "/SHM/" and 7 give "/SHM/7". It also serves for keys, as with
// "image_" and 0. The result is cut to size by snprintf if it does not fit.
void buildPath(char* out, u32 size, const char* prefix, u32 n) {
    char number[16];
    cfgFormatInt(number, static_cast<s32>(n));
    snprintf(out, size, "%s%s", prefix, number);
}

bool hasSection(const char* path) { return regExists(path, nullptr); }
bool hasKey(const char* path, const char* key) { return regExists(path, key); }
// Only a return of 4, the size of a dword, counts as a value. Callers treat false as the key not
// being set, and most rules then simply pass.
bool readDword(const char* path, const char* key, u32* out) { return regReadDword(path, key, out) == 4; }

// A heap copy of a string value (null when missing or not a string).
s32 readString(const char* path, const char* key, char** out) {
    *out = nullptr;
    // A size of zero is not an error: the result is 0 with a null string, so callers must test the
    // pointer as well as the result.
    u32 size = regGetValueSize(path, key);
    if (size == 0) return 0;
    // One byte more than the stored size, so the terminator written below has room even when the
    // value fills the whole size.
    char* text = static_cast<char*>(malloc(size + 1));
    if (text == nullptr) return outOfMemory(size + 1);
    if (regReadString(path, key, text, size + 1) == 0) {
        free(text);
        return 0;
    }
    text[size] = '\0';
    *out = text;
    return 0;
}

// A heap copy of a binary value (null when missing or not binary).
s32 readBytes(const char* path, const char* key, u8** out, u32* count) {
    *out = nullptr;
    *count = 0;
    u32 size = regGetValueSize(path, key);
    if (size == 0) return 0;
    auto* bytes = static_cast<u8*>(malloc(size));
    if (bytes == nullptr) return outOfMemory(size);
    // The count handed out is what the read returned, not the size asked for beforehand.
    u32 read = regReadBinary(path, key, bytes, size);
    if (read == 0) {
        free(bytes);
        return 0;
    }
    *out = bytes;
    *count = read;
    return 0;
}

// Meaningful only once checkOsSections has run, because osNumbers is empty until then and each
// reference would look invalid.
bool isOs(const CfgWork& work, u32 value) { return listHasValue(work.osNumbers, value); }

// trace_partition_number and ramdisk_partition_number: a range, an existing
// SHM section, and a number no earlier OS uses for the same purpose.
s32 checkPartitionNumber(const char* path, const char* key, u32* seen, u32* count) {
    // A missing key passes. Otherwise the order is range, existence, then uniqueness: 100 is
    // refused as out of range before any section is looked up, while 99 goes on to need a section
    // "/SHM/99". The caller passes the array and counter for its own key, so one OS may use a
    // partition for tracing that another uses as a RAM disk.
    u32 number = 0;
    if (!readDword(path, key, &number)) return 0;
    if (number > kNumberedLimit) {
        return reject(kErrCfgTracePartitionRange, kLocPartitionRange,
                      "Number of shared memory partition for \"%s\" in\nConfiguration File exceeds valid range.\n",
                      key);
    }
    char shm[32];
    buildPath(shm, sizeof(shm), "/SHM/", number);
    if (!hasSection(shm)) {
        return reject(kErrCfgTracePartitionMissing, kLocPartitionMissing,
                      "Shared memory partition for \"%s\" not found.\n", key);
    }
    for (u32 i = 0; i < *count; ++i) {
        if (seen[i] == number) {
            return reject(kErrCfgTracePartitionTwice, kLocPartitionTwice,
                          "Two or more OS have identical partition numbers for \"%s\".\n", key);
        }
    }
    // Each OS section adds at most one number per key, so the array cannot run out with 100
    // sections. The test keeps the write in bounds should that change.
    if (*count < kOsSections) seen[(*count)++] = number;
    return 0;
}

// A non-zero flag that only one OS section may set.
s32 checkOnlyOnce(const char* path, const char* key, bool* seen, u32 code, u32 location) {
    u32 value = 0;
    // Missing and zero mean the same and leave the flag alone, so any number of OS sections may
    // carry the key with the value 0.
    if (!readDword(path, key, &value) || value == 0) return 0;
    if (*seen) return reject(code, location, "Key \"%s\" is set to non-zero in more than one OS section.\n", key);
    *seen = true;
    return 0;
}

// A "CPU" list and the "cores" keys exclude each other, so the list is checked only after none of
// those keys is found.
s32 checkCpuList(const char* path) {
    if (!hasKey(path, "CPU")) return 0;
    static const char* const kCoresKeys[] = {"cores", "cores_percent", "cores_remainder"};
    for (const char* key : kCoresKeys) {
        if (hasKey(path, key)) {
            return reject(kErrLimitExceeded, kLocCpuWithCores,
                          "'cores' options must not be used together with %s in %s\n", "CPU", path);
        }
    }
    // Repeats are ruled out first; this call reads and frees its own copy of the list.
    s32 result = cfgCheckUniqueByteValue(path, "CPU");
    if (result != 0) return result;
    u8* bytes = nullptr;
    u32 count = 0;
    result = readBytes(path, "CPU", &bytes, &count);
    // The test of result ends the loop after the first zero and also skips it when the read
    // failed. With the list 1, 2, 0 the uniqueness check passes and the third byte is refused, so
    // CPU numbers start at 1.
    for (u32 i = 0; result == 0 && i < count; ++i) {
        if (bytes[i] == 0) {
            result = reject(kErrLimitExceeded, kLocCpuZero,
                            "Invalid number \"%u\" specified in Key \"%s\" in section [%s].\n", 0u, "CPU", path);
        }
    }
    // Reached on success and failure alike. The pointer is null if nothing was read, which free
    // accepts.
    free(bytes);
    return result;
}

s32 checkOsSection(CfgWork* work, u32 n, const char* path) {
    if (!hasKey(path, "name")) {
        return reject(kErrKeyMissing, kLocOsName, "Key \"%s\" in section \"%s\" is missing.\n", "name", path);
    }
    char* name = nullptr;
    s32 result = readString(path, "name", &name);
    if (result != 0) return result;
    // readString also yields null for a value that is not a string, so such a name is reported as
    // empty.
    if (name == nullptr || name[0] == '\0') {
        free(name);
        return reject(kErrCfgStringEmpty, kLocOsNameEmpty, "Key \"%s\" in section \"%s\" is empty.\n", "name", path);
    }
    if (listHasText(work->osNames, name)) {
        result = reject(kErrCfgNotUnique, kLocOsNameTwice,
                        "Key \"%s\" in section \"%s\" is not unique,\nstring \"%s\" is defined twice.\n", "name", path,
                        name);
        // Freed only after reject, whose message prints it. The name has not been handed to the
        // list at this point.
        free(name);
        return result;
    }
    // The list takes over the name here, so the later failure paths must not free it.
    if ((result = appendNode(&work->osNames, 0, 0, 0, 0, name)) != 0) return result;

    u32 priority = 0;
    // A missing priority is only logged. Zero is skipped by the uniqueness rule, so several OS
    // sections may have it, but a non-zero priority may be used once.
    if (!readDword(path, "boot_priority", &priority)) {
        logPrint(3, "Key \"%s\" is missing in section \"%s\".\n", "boot_priority", path);
    } else if (priority != 0) {
        if (listHasValue(work->bootPriorities, priority)) {
            return reject(kErrCfgNotUnique, kLocBootPriority,
                          "Key \"%s\" in section \"%s\" is not unique.\nValue \"%i\" is defined twice.\n",
                          "boot_priority", path, static_cast<int>(priority));
        }
        if ((result = appendNode(&work->bootPriorities, priority)) != 0) return result;
    }

    // From here on isOs accepts this number. The later phases depend on the entry when they
    // resolve owners and look for runtime sections.
    if ((result = appendNode(&work->osNumbers, n)) != 0) return result;

    u32 virtualized = 0;
    // The counter moves only when the key is present and non-zero, because the conditions stop at
    // the first false one. The sixteenth such section raises it to 16 and passes; the seventeenth
    // is refused.
    if (readDword(path, "virtualized", &virtualized) && virtualized != 0 &&
        ++work->virtualizedCount > kMaxVirtualized) {
        return reject(kErrCfgVirtualizedTwice, kLocVirtualized,
                      "Key \"%s\" is set to non-zero in more than one OS section.\nSecond OS to be virtualized is "
                      "configured in section \"%s\".\n",
                      "virtualized", path);
    }
    // The chain stops at the first non-zero result, so only the first failure is reported and
    // result holds its code.
    if ((result = checkPartitionNumber(path, "trace_partition_number", work->tracePartitions, &work->traceCount)) !=
            0 ||
        (result = checkPartitionNumber(path, "ramdisk_partition_number", work->ramdiskPartitions,
                                       &work->ramdiskCount)) != 0 ||
        (result = checkOnlyOnce(path, "graphics_enable", &work->graphicsSeen, kErrCfgGraphicsTwice, kLocGraphics)) !=
            0 ||
        (result = checkOnlyOnce(path, "keyboard_enable", &work->keyboardSeen, kErrCfgKeyboardTwice, kLocKeyboard)) !=
            0 ||
        (result = checkCpuList(path)) != 0) {
        return result;
    }
    static const char* const kByteListKeys[] = {"NUMA_memory_node",    "OS_query_permission", "OS_shutdown_permission",
                                                "OS_halt_permission",  "OS_boot_permission",  "OS_load_permission",
                                                "SHM_read_permission", "SHM_write_permission"};
    for (const char* key : kByteListKeys) {
        // A key that is not present yields no bytes and passes, so none of these permission lists
        // is required.
        if ((result = cfgCheckUniqueByteValue(path, key)) != 0) return result;
    }
    return 0;
}

s32 checkOsSections(CfgWork* work) {
    for (u32 n = 0; n < kOsSections; ++n) {
        char path[32];
        buildPath(path, sizeof(path), "/OS/", n);
        // Gaps in the numbering are allowed; an OS section keeps its own number as its identity.
        if (!hasSection(path)) continue;
        s32 result = checkOsSection(work, n, path);
        if (result != 0) return result;
    }
    return 0;
}

s32 checkRuntimeSection(const CfgWork& work, u32 n, const char* section) {
    // A runtime section can exist without the OS section above it, which is why the parent is
    // looked up and not assumed.
    if (!isOs(work, n)) {
        return reject(kErrCfgSectionMissing, kLocRuntimeParent,
                      "Parent section \"%s/%i\" for section \"%s\" not found.\n", "/OS", static_cast<int>(n), section);
    }
    bool anyImage = false;
    for (u32 i = 0; i < kImageKeys; ++i) {
        char key[32];
        buildPath(key, sizeof(key), "image_", i);
        if (!hasKey(section, key)) continue;
        anyImage = true;
        char* image = nullptr;
        s32 result = readString(section, key, &image);
        if (result != 0) return result;
        // The result is worked out before the string is freed, since the test reads its first
        // character.
        bool empty = image == nullptr || image[0] == '\0';
        free(image);
        if (empty)
            return reject(kErrCfgStringEmpty, kLocImageEmpty, "Key \"%s\" in section \"%s\" is empty.\n", key, section);
        // Looked at only beside an existing image key. The size of the value in bytes is the
        // number of partition types, so 8 passes and 9 is refused.
        if (!hasKey(section, "partition_type")) continue;
        if ((result = cfgCheckUniqueByteValue(section, "partition_type")) != 0) return result;
        if (regGetValueSize(section, "partition_type") > kMaxPartitionTypes) {
            return reject(kErrLimitExceeded, kLocPartitionTypes,
                          "Wrong size for \"%s\" in section \"%s\" \n\tup to %d partition types are valid.\n",
                          "partition_type", section, static_cast<int>(kMaxPartitionTypes));
        }
    }
    // Any one of image_0 to image_9 is enough, and the numbering need not start at 0.
    if (!anyImage) {
        return reject(kErrKeyMissing, kLocImageMissing, "Key \"%sX\"in section \"%s\" is missing .\n", "image_",
                      section);
    }
    return 0;
}

s32 checkRuntimeSections(const CfgWork& work) {
    for (u32 n = 0; n < kOsSections; ++n) {
        // Goes through all 100 possible numbers, not just the known ones, so that runtime sections
        // without a parent are found too. A section name is put together in two steps: "/OS/3"
        // becomes "/OS/3/RUNTIME/" and then "/OS/3/RUNTIME/0".
        char os[32];
        buildPath(os, sizeof(os), "/OS/", n);
        bool anyRuntime = false;
        for (u32 m = 0; m < kRuntimeSections; ++m) {
            char runtimePrefix[48];
            char section[64];
            snprintf(runtimePrefix, sizeof(runtimePrefix), "%s/RUNTIME/", os);
            buildPath(section, sizeof(section), runtimePrefix, m);
            if (!hasSection(section)) continue;
            anyRuntime = true;
            s32 result = checkRuntimeSection(work, n, section);
            if (result != 0) return result;
        }
        // Only an existing OS needs a runtime section; unused numbers pass.
        if (isOs(work, n) && !anyRuntime) {
            return reject(kErrCfgSubSectionMissing, kLocRuntimeMissing,
                          "Sub-Section \"%sX\" is missing in section \"%s/%i\".\n", "/RUNTIME/", "/OS",
                          static_cast<int>(n));
        }
    }
    return 0;
}

s32 checkIrqOwner(CfgWork* work, const char* key) {
    u32 os = 0;
    if (!readDword("/IRQ", key, &os)) return 0;
    // Set for any readable key. A bad owner fails the whole run anyway, so it does not matter that
    // the flag is set before the owner is tested.
    work->legacyIrqSeen = true;
    if (isOs(*work, os)) return 0;
    return reject(kErrCfgBadReference, kLocIrqOwner,
                  "Key \"%s\" in section \"%s\" is no valid OS section.\nOS section number \"%i\" not found.\n", key,
                  "/IRQ", static_cast<int>(os));
}

s32 checkLegacyIrqs(CfgWork* work) {
    if (hasSection("/IRQ")) {
        for (u32 j = 0; j < kIrqKeys; ++j) {
            char key[16];
            // The number is padded to two digits, so interrupt 5 is looked up as "IRQ_05".
            // checkIdeChannel has to use the same format to find the same keys.
            snprintf(key, sizeof(key), "%s%02u", "IRQ_", j);
            s32 result = checkIrqOwner(work, key);
            if (result != 0) return result;
        }
        s32 result = checkIrqOwner(work, "default");
        if (result != 0) return result;
    }
    // Having no assignment is allowed. It is also reached when there is no /IRQ section, and the
    // result stays 0 after the warning.
    if (!work->legacyIrqSeen) {
        logPrint(3,
                 "No legacy IRQ assignments found in configuration file.\nNo legacy IRQs will be assigned to operating "
                 "systems.\n");
        logPrint(3, "This can cause problems with your operating systems.\n");
        logPrint(3, "%s", kCheckFile);
        logPauseIfShown(3);
    }
    return 0;
}

s32 checkIoRanges(const CfgWork& work) {
    struct PortRange {
        u32 section;
        u32 first;
        u32 last;
    };
    // One slot for each section the loop can visit, so count cannot pass the end. Both ends of a
    // stored range are inclusive.
    PortRange ranges[kScannedSections];
    u32 count = 0;
    for (u32 j = 0; j < kScannedSections; ++j) {
        char section[32];
        snprintf(section, sizeof(section), "%s/%u", "/IO_RANGE", j);
        if (!hasSection(section)) continue;
        u32 os = 0;
        // The owner is optional, but one that is given has to exist.
        if (readDword(section, "OS", &os) && !isOs(work, os)) {
            return reject(kErrCfgBadReference, kLocIoRangeOwner, kHasToBeOs, "OS", section, "/OS",
                          static_cast<int>(os));
        }
        u32 base = 0;
        if (!readDword(section, "base_port", &base)) {
            return reject(kErrKeyMissing, kLocIoBaseMissing, "Key \"%s\" in section \"%s\" not found.\n", "base_port",
                          section);
        }
        if (base > kPortLimit) {
            return reject(kErrLimitExceeded, kLocIoBaseLimit,
                          "Base port number \"%i\" in section \"%s\" exceeds limit of \"%i\".\n",
                          static_cast<int>(base), section, static_cast<int>(kPortLimit));
        }
        u32 length = 0;
        if (!readDword(section, "length", &length)) {
            return reject(kErrKeyMissing, kLocIoLengthMissing, "Key \"%s\" in section \"%s\" not found.\n", "length",
                          section);
        }
        // Has to come before the end is computed: with a length of at least 1 the last port is
        // never below the base.
        if (length == 0) {
            return reject(kErrLimitExceeded, kLocIoLengthZero,
                          "Port length of zero in section \"%s\" is not allowed.\n", section);
        }
        // Computed in 64 bits so that the sum cannot wrap. Base 2 with length 0xFFFFFFFF gives
        // 0x100000000 and is refused; in 32 bits it would come out as 0 and pass the limit. An
        // ordinary range of 8 ports at 0x3F8 ends at 0x3FF.
        u64 last = static_cast<u64>(base) + length - 1;
        if (last > kPortLimit) {
            return reject(kErrLimitExceeded, kLocIoRangeLimit,
                          "Resulting port range in section \"%s\" exceeds limit of \"%i\".\n", section,
                          static_cast<int>(kPortLimit));
        }
        for (u32 k = 0; k < count; ++k) {
            // Two ranges are apart when one starts after the other ends. After 0x3F8 to 0x3FF, a
            // range at 0x400 is accepted, while 8 ports at 0x3FC overlap and are refused. The
            // owners play no part in this.
            if (base > ranges[k].last || last < ranges[k].first) continue;
            char earlier[32];
            snprintf(earlier, sizeof(earlier), "%s/%u", "/IO_RANGE", ranges[k].section);
            return reject(kErrLimitExceeded, kLocIoRangeConflict,
                          "Port range conflict between section \"%s\" and section \"%s/%i\".\n", earlier, "/IO_RANGE",
                          static_cast<int>(j));
        }
        // The cast loses nothing, since last has been held to 0xFFFF above.
        ranges[count++] = PortRange{j, base, static_cast<u32>(last)};
    }
    return 0;
}

// Keys that must not stand beside the key that names the device.
s32 checkPciCombination(const char* section, const char* keys[], u32 count, bool withBus, const char* named,
                        const char* allowed, u32 location) {
    // Goes through all the keys before failing, so one run names each key that does not belong.
    // The error itself is set once at the end.
    bool printed = false;
    for (u32 i = 0; i < count; ++i) {
        if (!hasKey(section, keys[i])) continue;
        // The bus form has its own wording and does not use named or allowed, which is why that
        // caller can pass null for allowed.
        if (withBus) {
            logPrint(0,
                     "Invalid key combination found in section [%s]: A section with\n\"%s\" may have \"%s\" and \"%s\" "
                     "but not \"%s\".\n",
                     section, "bus", "device", "function", keys[i]);
        } else {
            logPrint(0,
                     "Invalid key combination found in section [%s]: A section with\n\"%s\" may have \"%s\" but not "
                     "\"%s\".\n",
                     section, named, allowed, keys[i]);
        }
        logPrint(0, "%s", kCheckFile);
        printed = true;
    }
    if (!printed) return 0;
    errSet(kErrCfgConflict, location);
    return -static_cast<s32>(kErrCfgConflict);
}

// Runs after the combination check, with the "bus" key present. A section without "function" is
// recorded in pciDevices; one with it is recorded in pciFunctions, one node for each function.
s32 checkPciBusSection(CfgWork* work, u32 n, const char* section) {
    u32 bus = 0, device = 0;
    readDword(section, "bus", &bus);
    if (bus > kPciBusLimit) {
        return reject(kErrLimitExceeded, kLocPciBusLimit,
                      "Bus number \"%u\" in PCI section \"%i\" exceeds limit of %u.\n", bus, static_cast<int>(n),
                      kPciBusLimit);
    }
    if (!readDword(section, "device", &device)) {
        return reject(kErrKeyMissing, kLocPciDeviceMissing, "Key \"%s\" in section [%s] is missing.\n", "device",
                      section);
    }
    if (device > kPciDeviceLimit) {
        return reject(kErrLimitExceeded, kLocPciDeviceLimit,
                      "Device number \"%u\" in PCI section \"%i\" exceeds limit of %u.\n", device, static_cast<int>(n),
                      kPciDeviceLimit);
    }
    if (!hasKey(section, "function")) {
        for (const CfgListNode* node = work->pciDevices.head; node != nullptr; node = node->next) {
            if (node->value[1] != bus || node->value[2] != device) continue;
            return reject(
                kErrCfgNotUnique, kLocPciDeviceTwice,
                "Combination of keys \"%s\" and \"%s\" in PCI sections is not unique.\nIdentically defined in "
                "PCI sections \"%i\" and \"%i\".\n",
                "bus", "device", static_cast<int>(n), static_cast<int>(node->value[0]));
        }
        return appendNode(&work->pciDevices, n, bus, device);
    }
    // Repeats within the section have to go first. The loop below adds each function to the list
    // as it proceeds, so a second 1 in the same section would otherwise be reported as a clash of
    // the section with itself.
    s32 result = cfgCheckUniqueByteValue(section, "function");
    if (result != 0) return result;
    u8* functions = nullptr;
    u32 count = 0;
    if ((result = readBytes(section, "function", &functions, &count)) != 0) return result;
    for (u32 i = 0; result == 0 && i < count; ++i) {
        u32 function = functions[i];
        if (function > kPciFunctionLimit) {
            result = reject(kErrLimitExceeded, kLocPciFunctionLimit,
                            "Function number \"%u\" in PCI section \"%i\" exceeds limit of %u.\n", function,
                            static_cast<int>(n), kPciFunctionLimit);
            break;
        }
        // If section 4 lists functions 0 and 2 of bus 0, device 31, the list holds {4, 0, 31, 0}
        // and {4, 0, 31, 2}. A section 9 that names function 2 of that device is then refused, and
        // the message gives both 9 and 4.
        for (const CfgListNode* node = work->pciFunctions.head; node != nullptr; node = node->next) {
            if (node->value[1] != bus || node->value[2] != device || node->value[3] != function) continue;
            result = reject(kErrCfgNotUnique, kLocPciFunctionTwice,
                            "Combination of keys bus/dev/function %u/%u/%u in PCI sections is not unique.\nMultiple "
                            "defined in PCI sections \"%i\" and \"%i\".\n",
                            bus, device, function, static_cast<int>(n), static_cast<int>(node->value[0]));
            // Leaves only the search of the list. The outer loop ends because result is no longer
            // 0, and the same test keeps the function from being added.
            break;
        }
        if (result == 0) result = appendNode(&work->pciFunctions, n, bus, device, function);
    }
    free(functions);
    return result;
}

s32 checkPciSection(CfgWork* work, u32 n, const char* section) {
    // Sections 100 to 199 are scanned just to arrive here.
    if (n > kNumberedLimit) {
        return reject(kErrLimitExceeded, kLocPciNumber, "Number \"%i\" in section \"%s\" exceeds limit of \"%i\".\n",
                      static_cast<int>(n), section, static_cast<int>(kNumberedLimit));
    }
    u32 os = 0;
    if (readDword(section, "OS", &os)) {
        if (!isOs(*work, os)) {
            return reject(kErrCfgBadReference, kLocPciOwner, kHasToBeOs, "OS", section, "/OS", static_cast<int>(os));
        }
        // One owner in any PCI section, or the default in /PCI, is enough to keep checkPci from
        // printing its warning.
        work->pciAssignmentSeen = true;
    }
    bool withBus = hasKey(section, "bus");
    bool withVendor = hasKey(section, "vendor_ID");
    bool withSubsystem = hasKey(section, "subsystem_vendor_ID");
    // A section must say which device it means, by bus, by vendor or by subsystem vendor.
    if (!withBus && !withVendor && !withSubsystem) {
        return reject(
            kErrKeyMissing, kLocPciNoDevice,
            "None of the following keys were found in section [%s]:\n    \"%s\", \"%s\", \"%s\".\nPlease "
            "specify the device(s) using one of the following key combinations:\n    * \"%s\" and \"%s\" (and "
            "optionally \"%s\")\n    * \"%s\" and \"%s\"\n    * \"%s\" and \"%s\"\n",
            section, "bus", "vendor_ID", "subsystem_vendor_ID", "bus", "device", "function", "vendor_ID", "device_ID",
            "subsystem_vendor_ID", "subsystem_device_ID");
    }
    s32 result = 0;
    // The three tests make the forms exclude each other: the bus form rules out both vendor keys,
    // and the vendor form rules out the subsystem keys. A section with both "bus" and "vendor_ID"
    // is reported under the bus rule, since that comes first.
    if (withBus) {
        const char* keys[] = {"vendor_ID", "device_ID", "subsystem_vendor_ID", "subsystem_device_ID"};
        result = checkPciCombination(section, keys, 4, true, "bus", nullptr, kLocPciBusCombination);
        if (result != 0) return result;
    }
    if (withVendor) {
        const char* keys[] = {"device", "function", "subsystem_vendor_ID", "subsystem_device_ID"};
        result = checkPciCombination(section, keys, 4, false, "vendor_ID", "device_ID", kLocPciVendorCombination);
        if (result != 0) return result;
    }
    if (withSubsystem) {
        const char* keys[] = {"device", "function", "device_ID"};
        result = checkPciCombination(section, keys, 3, false, "subsystem_vendor_ID", "subsystem_device_ID",
                                     kLocPciSubsystemCombination);
        if (result != 0) return result;
    }
    if (withBus) {
        result = checkPciBusSection(work, n, section);
    } else if (withVendor && hasKey(section, "device_ID")) {
        u32 vendor = 0, device = 0;
        readDword(section, "vendor_ID", &vendor);
        readDword(section, "device_ID", &device);
        for (const CfgListNode* node = work->pciIds.head; node != nullptr; node = node->next) {
            if (node->value[1] != vendor || node->value[2] != device) continue;
            return reject(
                kErrCfgNotUnique, kLocPciIdsTwice,
                "Combination of keys \"%s\" and \"%s\" in PCI sections is not unique.\nIdentically defined in PCI "
                "sections \"%i\" and \"%li\".\n",
                "vendor_ID", "device_ID", static_cast<int>(n), static_cast<long>(node->value[0]));
        }
        result = appendNode(&work->pciIds, n, vendor, device);
    }
    if (result != 0) return result;
    // Optional like the other byte lists; it is reached once the device itself has been accepted.
    return cfgCheckUniqueByteValue(section, "visibility");
}

s32 checkPci(CfgWork* work) {
    u32 os = 0;
    if (readDword("/PCI", "default", &os)) {
        if (!isOs(*work, os)) {
            return reject(kErrCfgBadReference, kLocPciDefault, kHasToBeOs, "default", "/PCI", "/OS",
                          static_cast<int>(os));
        }
        work->pciAssignmentSeen = true;
    }
    for (u32 n = 0; n < kScannedSections; ++n) {
        char section[32];
        buildPath(section, sizeof(section), "/PCI/", n);
        if (!hasSection(section)) continue;
        s32 result = checkPciSection(work, n, section);
        if (result != 0) return result;
    }
    // As with the interrupts, a configuration without assignments is valid and only causes a
    // warning.
    if (!work->pciAssignmentSeen) {
        logPrint(3,
                 "No PCI assignments found in configuration file.\nThere will not be any PCI device assigned to an "
                 "operating system.\n");
        logPrint(3, "This can cause problems with your operating systems.\n");
        logPrint(3, "%s", kCheckFile);
        logPauseIfShown(3);
    }
    return 0;
}

s32 checkShmSection(CfgWork* work, u32 n, const char* section) {
    if (n > kNumberedLimit) {
        return reject(kErrLimitExceeded, kLocShmNumber, "Number \"%i\" in section \"%s\" exceeds limit of \"%i\".\n",
                      static_cast<int>(n), section, static_cast<int>(kNumberedLimit));
    }
    if (!hasKey(section, "name")) {
        return reject(kErrKeyMissing, kLocShmName, "Key \"%s\" in section \"%s\" is missing.\n", "name", section);
    }
    char* name = nullptr;
    s32 result = readString(section, "name", &name);
    if (result != 0) return result;
    // A null string gets length 0, so a value that is not a string falls under the same rule as an
    // empty one.
    u32 length = name != nullptr ? static_cast<u32>(strlen(name)) : 0;
    // A name of 255 characters passes and one of 256 is refused.
    if (length > kShmNameMax) {
        free(name);
        return reject(kErrCfgShmNameTooLong, kLocShmNameLong,
                      "SHM name in section \"%s\" too long (%d). Max length: %u characters.\n", section,
                      static_cast<int>(length), kShmNameMax);
    }
    if (length == 0) {
        free(name);
        return reject(kErrCfgStringEmpty, kLocShmNameEmpty, "Key \"%s\" in section \"%s\" is empty.\n", "name",
                      section);
    }
    if (listHasText(work->shmNames, name)) {
        result = reject(kErrCfgNotUnique, kLocShmNameTwice,
                        "Key \"%s\" in section \"%s\" is not unique,\nstring \"%s\" is defined twice.\n", "name",
                        section, name);
        free(name);
        return result;
    }
    // The name belongs to the list from here on, which is why the check below returns without
    // freeing it.
    if ((result = appendNode(&work->shmNames, n, 0, 0, 0, name)) != 0) return result;
    // The size may be left out only when a file is given.
    if (!hasKey(section, "file") && !hasKey(section, "size")) {
        return reject(kErrKeyMissing, kLocShmSize, "Key \"%s\" in section \"%s\" is missing.\n", "size", section);
    }
    return 0;
}

s32 checkShm(CfgWork* work) {
    for (u32 n = 0; n < kScannedSections; ++n) {
        char section[32];
        buildPath(section, sizeof(section), "/SHM/", n);
        if (!hasSection(section)) continue;
        s32 result = checkShmSection(work, n, section);
        if (result != 0) return result;
    }
    return 0;
}

// A channel without an owner passes. Otherwise the owner must exist and agree with the channel's
// interrupt: with "primary" set to 1 and IRQ_14 set to 2, the configuration is refused. If the
// interrupt key is not set there is nothing to contradict.
s32 checkIdeChannel(const CfgWork& work, const char* key, u32 irq) {
    u32 os = 0;
    if (!readDword("/IDE", key, &os)) return 0;
    if (!isOs(work, os))
        return reject(kErrCfgBadReference, kLocIdeOwner, kHasToBeOs, key, "/IDE", "/OS", static_cast<int>(os));
    char irqKey[16];
    snprintf(irqKey, sizeof(irqKey), "%s%02u", "IRQ_", irq);
    u32 irqOs = 0;
    if (readDword("/IRQ", irqKey, &irqOs) && irqOs != os) {
        return reject(kErrCfgConflict, kLocIdeIrqConflict,
                      "IRQ assignment conflict:\n\"%s\" in section [%s] is assigned to OS with ID %u,\nbut \"%s\" in "
                      "section [%s] is set to %u.\n",
                      key, "/IDE", os, irqKey, "/IRQ", irqOs);
    }
    return 0;
}

s32 checkSingleOwner(const CfgWork& work, const char* section, const char* key) {
    u32 os = 0;
    if (!readDword(section, key, &os) || isOs(work, os)) return 0;
    return reject(kErrCfgBadReference, kLocSingleOwner, kHasToBeOs, key, section, "/OS", static_cast<int>(os));
}

s32 checkSingleSettings(const CfgWork& work) {
    s32 result = 0;
    if ((result = checkIdeChannel(work, "primary", kIdePrimaryIrq)) != 0 ||
        (result = checkIdeChannel(work, "secondary", kIdeSecondaryIrq)) != 0 ||
        (result = checkSingleOwner(work, "/TIMER", "PIT")) != 0 ||
        (result = checkSingleOwner(work, "/TIME_SYNC", "master")) != 0) {
        return result;
    }
    // Both start at 0 so that a key that is not set counts as off. Either one alone may be
    // non-zero.
    u32 powerSave = 0, turnOff = 0;
    readDword("/SYSTEM", "power_save", &powerSave);
    readDword("/SYSTEM", "turn_off", &turnOff);
    if (powerSave != 0 && turnOff != 0) {
        return reject(kErrCfgConflict, kLocPowerSaveTurnOff,
                      "Keys \"%s\" and \"%s\" in section [%s] must not be set both.\n", "power_save", "turn_off",
                      "/SYSTEM");
    }
    return cfgCheckUniqueByteValue("/SYSTEM", "XHCI_routing_off");
}

s32 runPhases(CfgWork* work) {
    s32 result = 0;
    // checkOsSections must stay first, since the phases after it ask isOs. The order also decides
    // which error is reported when several rules are broken.
    if ((result = checkOsSections(work)) != 0 || (result = checkRuntimeSections(*work)) != 0 ||
        (result = checkLegacyIrqs(work)) != 0 || (result = checkIoRanges(*work)) != 0 ||
        (result = checkPci(work)) != 0 || (result = checkShm(work)) != 0 ||
        (result = checkSingleSettings(*work)) != 0) {
        return result;
    }
    return 0;
}

}  // namespace

// The buffer must have room for 16 bytes, the size used here whatever the caller passes. The
// longest value, -2147483648, takes 12 with its terminator.
void cfgFormatInt(char* buffer, s32 value) { snprintf(buffer, 16, "%d", value); }

// A key that is missing or not binary yields no bytes and passes. On success the error state is
// cleared, so a caller must not count on an earlier error surviving this call.
s32 cfgCheckUniqueByteValue(const char* path, const char* key) {
    u8* bytes = nullptr;
    u32 count = 0;
    s32 result = readBytes(path, key, &bytes, &count);
    if (result != 0) return result;
    // The first byte that a later one repeats: the last index of each value
    // decides, so the pairwise order holds without comparing all pairs.
    s32 lastIndex[256];
    for (s32& index : lastIndex) index = -1;
    // Later positions overwrite earlier ones. For the bytes 1, 2, 2, 1 the table ends with 3 for
    // value 1 and 2 for value 2.
    for (u32 i = 0; i < count; ++i) lastIndex[bytes[i]] = static_cast<s32>(i);
    for (u32 i = 0; i < count; ++i) {
        // A byte whose last position is its own has no later twin. In 1, 2, 2, 1 the first byte
        // already has its last position at 3, so 1 is reported, although the two 2s stand closer
        // together.
        if (lastIndex[bytes[i]] <= static_cast<s32>(i)) continue;
        // Copied out because the bytes are freed before the message is printed.
        u32 value = bytes[i];
        free(bytes);
        logPrint(0, "Value '%u' (0x%02X) in Key \"%s\" of Section [%s]\nis not unique.\n", value, value, key, path);
        errSet(kErrCfgNotUnique, kLocUniqueByte, value);
        return -static_cast<s32>(kErrCfgNotUnique);
    }
    free(bytes);
    errClear();
    return 0;
}

bool cfgIsValidated() { return validated; }

s32 cfgValidate() {
    // Cleared first, so a run that fails also withdraws the result of an earlier one that passed.
    validated = false;
    CfgWork work{};
    s32 result = runPhases(&work);
    // The phases return from many places without cleaning up their lists, so this has to run
    // before the result is looked at.
    cfgListFreeAll(&work);
    if (result != 0) return result;
    validated = true;
    // Lookups and checks during the run may have touched the error state; a successful run ends
    // with it cleared.
    errClear();
    return 0;
}
