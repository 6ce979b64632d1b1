/*
 * Checks a port base against the DWORD stored in an existing OS's registry section.
 */
#include "config/os_section.h"

#include "config/registry.h"
#include "kernel/klib/klib.h"
#include "kernel/partition.h"

bool osVirtualComToLogPort(u16 portBase, u32 osNumber) {
    if (partitionFindById(osNumber) == nullptr || osNumber >= kPartitionSections) return false;
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", osNumber);
    constexpr char kKey[] = "virtual_COM-to-log_port";
    // Testing the type first matters because regReadDword records a type mismatch error for a
    // value of another type.
    if (regGetValueType(path, kKey) != kRegTypeDword) return false;
    u32 value = 0;
    return regReadDword(path, kKey, &value) == 4 && value == portBase;
}
