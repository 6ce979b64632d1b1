// How a virtual CPU answers a second-level fault on a guest-physical page:
// the decision both vendors share. The CPU reads the fault from its own exit
// record and carries out the plan with its own table and step routines.
#pragma once

#include "kernel/types.h"

class VmMmioBus;
struct GuestMemory;

enum class VmSecondLevelAction : u8 {
    Fail,    // the exit is not handled
    Refuse,  // reads see the zero page, writes are skipped
    Device,  // the decoder emulates the access or single-steps it
    Map,     // the page (or its whole 2 MB) gets an entry
};

struct VmSecondLevelPlan {
    VmSecondLevelAction action = VmSecondLevelAction::Fail;
    u64 page = 0;        // the faulting 4 KB guest page
    u64 host = 0;        // Map: the host frame for page
    u8 large = 0;        // Map: try one 2 MB entry first, 4 KB if it does not take
    u64 largeGuest = 0;  // Map with large: the 2 MB guest base
    u64 largeHost = 0;   // Map with large: its 2 MB-aligned host base
    u8 write = 1;        // Map: the entry's rights and memory type
    u8 execute = 1;
    u8 memType = 6;  // write-back
};

// The OS a fault belongs to, for the device and firmware ranges it was given
// (the window and video BIOS of the screen it owns).
constexpr u8 kVmSecondLevelNoOwner = 0xFF;

// The OS's own memory through memory, device and host-range pages through
// bus; either may be null. A Map of the OS's memory is write-back, readable,
// writable and executable. A page the bus maps one to one that is not in
// memory is a device or firmware range the working map gives the OS with
// key owner: mapped with the rights of its access entry (device memory
// uncached); a write it does not allow is refused.
VmSecondLevelPlan vmSecondLevelPlan(const VmMmioBus* bus, const GuestMemory* memory, u64 address, bool fetch,
                                    bool write = false, u8 owner = kVmSecondLevelNoOwner);
