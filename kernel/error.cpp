// Error records: one last-error record shared by all CPUs and a ring of the
// last eight recorded errors, printed by the fatal stop.
#include "kernel/error.h"

#include "kernel/log.h"

namespace {

const ErrTableEntry kTable[kErrTableSize] = {
    {0, nullptr},
    {1, "Found no configuration to parse."},
    {2, "Not enough memory."},
    {3, nullptr},
    {4, "Bootloader error."},
    {5, nullptr},
    {6, "Invalid RTOS image."},
    {7, nullptr},
    {8, nullptr},
    {9, nullptr},
    {10, nullptr},
    {11, nullptr},
    {12, nullptr},
    {13, nullptr},
    {14, nullptr},
    {15, nullptr},
    {16, nullptr},
    {17, nullptr},
    {18, nullptr},
    {19, nullptr},
    {20, nullptr},
    {21, nullptr},
    {22, nullptr},
    {23, nullptr},
    {24, nullptr},
    {25, nullptr},
    {26, nullptr},
    {27, nullptr},
    {28, nullptr},
    {29, nullptr},
    {30, "Error in VxWorks bootline or bootline missing in configuration file."},
    {31, nullptr},
    {32, "CPU not supported."},
    {33, nullptr},
    {34, nullptr},
    {35, nullptr},
    {36, nullptr},
    {37, "APIC could not be initialized."},
    {38, nullptr},
    {39, nullptr},
    {40, nullptr},
    {41, nullptr},
    {42, "RTOS image could not be loaded because format is unknown."},
    {43, nullptr},
    {44, nullptr},
    {45, "No valid configuration file found."},
    {46, "Wrong amount of memory configured for RTOS."},
    {47, nullptr},
    {48, nullptr},
    {49, nullptr},
    {50, nullptr},
    {51, nullptr},
    {52, nullptr},
    {53, "Could not find 32-bit BIOS service directory."},
    {54, "Could not find 32-bit BIOS service."},
    {55, "Could not find 32-bit PCI BIOS."},
    {56, nullptr},
    {57, nullptr},
    {58, nullptr},
    {59, nullptr},
    {60, nullptr},
    {61, "Key missing in configuration file."},
    {62, "Key of type string in configuration file is empty."},
    {63, "Key in configuration file not unique."},
    {64, "Section missing in configuration file."},
    {65, "Sub-Section missing in configuration file."},
    {66, "Number in section or key in configuration file exceeds limit."},
    {67, "Key reference to a undefined section or sub-section in configuration file."},
    {68, nullptr},
    {69, nullptr},
    {70, nullptr},
    {71, "Could not load Windows CE image."},
    {72, "Type of operating system not recognized."},
    {73, nullptr},
    {74, nullptr},
    {75, "Hypervisor boot failed."},
    {76, nullptr},
    {77, "Error during disk access."},
    {78, nullptr},
    {79, nullptr},
    {80, nullptr},
    {81, nullptr},
    {82, nullptr},
    {83, "Invalid VESA mode. Please check configuration file."},
    {84, nullptr},
    {85, nullptr},
    {86, nullptr},
    {87, "Windows CE image has wrong memory alignment."},
    {88, "Wrong memory settings for Windows CE (RAM > 512MB)."},
    {89, "Two or more OS have identical partition numbers for boot log trace."},
    {90, "Shared memory partition for trace not found. "},
    {91, "Number of shared memory partition for trace in configuration file exceeds\nvalid range. "},
    {92, nullptr},
    {93, nullptr},
    {94, "Initialization of kernel heap failed."},
    {95, "Failed to write to registry."},
    {96, "Operating system missing in configuration file."},
    {97, "Initialization of dynamic heap failed."},
    {98, nullptr},
    {99, nullptr},
    {100, nullptr},
    {101, "Timeout in execution of 16-bit code."},
    {102, "Current device configuration prevents reboot."},
    {103, "Failed to load OS."},
    {104, "Please contact your technical support representative."},
    {105, "Failure during disk partition access."},
    {106, nullptr},
    {107, "OS image to load is not multiboot conform. Please check\nconfiguration file."},
    {108, "The multiboot kernel is not compatible with the Hypervisor. Please\nrefer to Hypervisor documentation."},
    {109, "Cannot get VESA mode information from BIOS."},
    {110, nullptr},
    {111, "Key must be set to non-zero only once."},
    {112, "An unexpected VM exit occurred."},
    {113, nullptr},
    {114, "Two or more OS have the key graphics_enable set."},
    {115, nullptr},
    {116, "VT is not supported by this CPU."},
    {117, nullptr},
    {118, nullptr},
    {119, nullptr},
    {120, nullptr},
    {121, nullptr},
    {122, nullptr},
    {123, "Detected conflict in configuration file."},
    {124, nullptr},
    {125, nullptr},
    {126, "Virtualized OS attempts to use Physical Address Extension (PAE) which is not\nsupported in this version."},
    {127, nullptr},
    {128, nullptr},
    {129, nullptr},
    {130, "Key keyboard_enable set in more than one OS section. Please check configuration file."},
    {131, nullptr},
    {132, "A key in the configuration file has the wrong type"},
    {133, "error in PIRQ router"},
    {134, nullptr},
    {135, nullptr},
    {136, "Invalid Key in configuration file."},
    {137, nullptr},
    {138, "virtual ACPI implementation error"},
    {139, nullptr},
    {140, nullptr},
    {141, "Error initializing time synchronisation"},
    {142, nullptr},
    {143, nullptr},
    {144, nullptr},
    {145, nullptr},
    {146, nullptr},
    {147, nullptr},
    {148, nullptr},
};

ErrRecord lastError;
ErrRecord history[8];
u32 writePosition;

}  // namespace

u32 errSet(u32 code, u32 location, u32 d1, u32 d2, u32 d3, u32 d4, u32 d5) {
    ErrRecord record{code, location, {d1, d2, d3, d4, d5}};
    lastError = record;
    if (code != 0 && code < kErrTableSize && kTable[code].code == code) {
        history[writePosition] = record;
        writePosition = (writePosition + 1) & 7;
    }
    return code;
}

u32 errClear() {
    lastError.code = 0;
    return 0;
}

u32 errGetLast() { return lastError.code; }

ErrRecord* errCopyLast(ErrRecord* destination) {
    if (destination != nullptr) *destination = lastError;
    return destination;
}

void errReset() {
    lastError = ErrRecord{};
    for (ErrRecord& r : history) r = ErrRecord{};
    writePosition = 0;
}

u32 errInHistory(u32 code) {
    for (const ErrRecord& r : history) {
        if (r.code == code) return 1;
    }
    return 0;
}

void errDumpHistory() {
    for (u32 n = 0; n < 8; ++n) {
        const ErrRecord& r = history[(writePosition + n) & 7];
        if (r.code == 0) continue;
        logPrint(0, "ERR: %08u | %08X | %08X | %08X | %08X | %08X | %08lX\n", r.code, r.location, r.detail[0],
                 r.detail[1], r.detail[2], r.detail[3], static_cast<unsigned long>(r.detail[4]));
        if (r.code < kErrTableSize && kTable[r.code].message != nullptr) logPrint(0, "%s\n", kTable[r.code].message);
    }
}

const ErrTableEntry* errTable() { return kTable; }
