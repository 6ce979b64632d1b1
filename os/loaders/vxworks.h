// Guest type 1: a 32-bit VxWorks ELF image built for this hypervisor. The
// image names the variables `gQvrCtrlBase` and `gQvrCtrlSize`, which LOAD
// patches with the place of the control module; the guest RAM starts
// `start_address_offset` below the entry point and must agree with the
// image's own `sysLocalMemLocalAdrs`; the boot line goes to RAM start +
// `bootline_address_offset`. Also the LOAD frame several fixed-address guest
// types share. Every address taken from the image is checked against the
// image's loaded range before it is read or written.
#pragma once

#include "kernel/types.h"
#include "kernel/units.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// What LOAD leaves for START, kept in the OS record and reused by later LOADs.
struct VxLoadContext {
    u64 imageHost;    // physical address behind the image range
    u64 ramHost;      // physical address behind the RAM start
    u64 ctrlModHost;  // where the control module's guest copy lies
    u32 imageWindow;  // mapping of the image range during LOAD; 0 otherwise
    u32 ramStart;     // LOCAL_MEM_LOCAL_ADRS = entry - start_address_offset
    u32 imageLow;
    u32 imageSize;  // highest load end - lowest load address
    u32 entry;      // RAM_LOW_ADRS: START jumps here
    u32 ctrlModBase;
    u32 ctrlModSize;
    u32 spare0;
    u32 spare1;
};

constexpr u32 kVxBootlineOffsetDefault = 0x1200;
constexpr u32 kVxStartOffsetDefault = 0x8000;
// The boot line an empty `bootline` is replaced with (63 characters).
constexpr const char* kVxDefaultBootline = "fd=0,0(0,0)host:/fd0/vxWorks.st h=90.0.0.3 e=90.0.0.50 u=target";
constexpr u64 kVxMemoryLimit = k4GiB;      // memory_size must stay below 4 GB
constexpr u64 kVxLowMemoryEnd = 0x100000;  // the IPI page lies below 1 MB

// Error codes of this module.
constexpr u32 kErrVxConfig = 81;
constexpr u32 kErrVxNoImage = 29;
constexpr u32 kErrVxNoBootline = 30;
constexpr u32 kErrVxLayout = 86;
constexpr u32 kErrVxReserve = 22;

// The body of a LOAD inside the shared frame.
using LdrLoadBody = u32 (*)(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// osApplyConfig, then the body. Under memory relocation the OS's own view of
// its space is fetched into the record for the body, which places its guest
// ranges in it (none: error 2), and dropped with the NUMA reservation
// context after it.
u32 ldrRunLoadFrame(OsRecord* os, RuntimeNode* runtime, u8 apicId, LdrLoadBody body);

bool ldrVxWorksProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrVxWorksLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Enters the guest; returns only when the control module's entry failed.
void ldrVxWorksStart(OsRecord* os);

// The OS's load context as a type-1 context.
inline VxLoadContext* ldrVxContext(const OsRecord* os) { return static_cast<VxLoadContext*>(os->loaderContext); }

// The boot line's text without the blanks that pad the stored line; 0 for
// a missing or blank one.
u32 ldrBootlineTextLength(const RuntimeNode* runtime);

// Whether every byte of [base, base + size) lies in memory reserved for os.
bool ldrOwnedByOs(const OsRecord* os, u64 base, u64 size);

// Registers type 1 in its probe slot; false when the slot is taken.
bool ldrVxWorksRegister();
