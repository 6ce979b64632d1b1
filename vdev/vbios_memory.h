// The low megabyte of a legacy-booting OS: its vector table page and BIOS
// data area, the EBDA window below 640 KB and the two BIOS images at
// 0xE0000-0xFFFFF, backed by the OS's own 1 MB buffer at the same offsets.
// Nothing of the host's low memory reaches the guest but the BDA's first
// 256 bytes (with the ports of other OSes cleared) and the firmware's EBDA.
#pragma once

#include "kernel/types.h"

struct VbiosWindow {
    u32 guest;
    u32 size;
};
constexpr VbiosWindow kVbiosWindows[3] = {{0x00000, 0x1000}, {0x86000, 0x1A000}, {0xE0000, 0x20000}};
constexpr u32 kVbiosLowSize = 0x100000;
constexpr u32 kVbiosImageHeader = 32;  // the digest before each 64 KB body
constexpr u32 kVbiosImageBody = 0x10000;
constexpr u32 kErrVbiosMemNone = 2;
constexpr u32 kErrVbiosMemMap = 16;

// What the VM's construction gives the windows.
class VbiosMemoryHost {
public:
    virtual ~VbiosMemoryHost() = default;
    // Host-physical base of the OS's 1 MB low buffer, 0 when none.
    virtual u64 lowBase() = 0;
    // Enters [guest, guest + size) backed by host on the memory bus, the
    // second-level tables and the OS's guest-memory view. 0 or an error.
    virtual u32 mapWindow(u64 guest, u64 host, u64 size) = 0;
    // Host-physical address of the packed image of segment 0xF000 or
    // 0xE000 (digest and body), 0 when none.
    virtual u64 image(u32 segment) = 0;
    // The ACPI serial and parallel ports in list order, and whether the OS
    // owns each.
    virtual u32 comPorts(u16* bases, bool* owned, u32 max) { return (void)bases, (void)owned, (void)max, 0; }
    virtual u32 lptPorts(u16* bases, bool* owned, u32 max) { return (void)bases, (void)owned, (void)max, 0; }
    virtual void stopOs() = 0;
};

class VbiosMemory {
public:
    explicit VbiosMemory(VbiosMemoryHost* host);
    // Start delegate: fills the buffer and maps the windows. 0 or an error
    // (the OS has been stopped).
    u32 setup();

private:
    VbiosMemoryHost* host_;
    u64 lowBase_;
};
