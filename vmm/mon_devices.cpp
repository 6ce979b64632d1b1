/*
 * Connects a monitor's legacy IDE ports to operations supplied by the storage layer, and holds the
 * table for the xHCI layer. The operations must be set before a monitor's IDE object is built,
 * because the constructor attaches, claims ports and passes on the interrupt words in one go. Port
 * accesses then go to either the bus-master or the task-file operations, by port number.
 */
#include "vmm/mon_devices.h"

#include "config/registry.h"
#include "kernel/klib/klib.h"
#include "os/os_records.h"

namespace {

constexpr u32 kCorePathSize = 12;

const MonIdeOps kNoIde = {};
const MonIdeOps* ideOps = &kNoIde;
const MonXhciOps kNoXhci = {};
const MonXhciOps* xhciOps = &kNoXhci;

// A table counts only when every operation is present, so later code can test one pointer and rely
// on the others.
bool ideComplete(const MonIdeOps* ops) {
    return ops->attach != nullptr && ops->detach != nullptr && ops->busMasterBase != nullptr &&
           ops->readPort != nullptr && ops->writePort != nullptr && ops->busMasterRead != nullptr &&
           ops->busMasterWrite != nullptr && ops->setCallbacks != nullptr;
}

}  // namespace

void vmMonSetIdeOps(const MonIdeOps* ops) { ideOps = ops != nullptr && ideComplete(ops) ? ops : &kNoIde; }

void vmMonSetXhciOps(const MonXhciOps* ops) { xhciOps = ops != nullptr ? ops : &kNoXhci; }

const MonXhciOps* vmMonXhciOps() { return xhciOps; }

MonLegacyIde::MonLegacyIde(VmMonitor* monitor) : monitor_(monitor) {
    if (ideOps->attach == nullptr) return;
    state_ = ideOps->attach(monitor->apicId(), monitor->osNumber(), translate, monitor);
    if (state_ == nullptr) return;
    const struct {
        u16 first, last;
    } ranges[] = {
        {kMonIdePrimaryFirst, kMonIdePrimaryLast},
        {kMonIdePrimaryControl, kMonIdePrimaryControl + kMonIdeControlPorts - 1},
        {kMonIdeSecondaryFirst, kMonIdeSecondaryLast},
        {kMonIdeSecondaryControl, kMonIdeSecondaryControl + kMonIdeControlPorts - 1},
    };
    // An early return from here on keeps the state attached; the destructor still detaches it.
    for (const auto& r : ranges)
        if (!monitor->addPortHandler(r.first, r.last, this)) return;
    busMaster_ = ideOps->busMasterBase(state_);
    if (busMaster_ == 0) busMaster_ = kMonIdeBusMasterDefault;
    // The last base that fits is 0xFFF0, whose 16 ports end at 0xFFFF; a higher one would wrap the
    // u16 sum.
    if (busMaster_ > 0xFFFF - (kMonIdeBusMasterPorts - 1) ||
        !monitor->addPortHandler(busMaster_, static_cast<u16>(busMaster_ + kMonIdeBusMasterPorts - 1), this))
        return;
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", monitor->os()->bootCpu);
    // The words lie in the value itself: its bytes are the OS's copy of
    // its I/O APIC entries.
    auto* area = static_cast<u8*>(regGetValueData(path, "_OS_IOAPIC"));
    // The highest word starts at offset 124 and takes 4 bytes, hence the minimum of 128.
    if (area == nullptr || regGetValueSize(path, "_OS_IOAPIC") < kMonIdeIrqAreaMinimum) return;
    u64 words[4] = {};
    for (u32 i = 0; i < 4; ++i) words[i] = reinterpret_cast<uintptr_t>(area + kMonIdeIrqWords[i]);
    ideOps->setCallbacks(state_, monitor->apicId(), words);
}

MonLegacyIde::~MonLegacyIde() {
    if (state_ != nullptr && ideOps->detach != nullptr) ideOps->detach(monitor_->apicId(), state_);
}

// A null context gives the same all-ones answer as an unmapped address.
u64 MonLegacyIde::translate(void* context, u64 physical) {
    return context != nullptr ? static_cast<VmMonitor*>(context)->guestPhysToHost(physical) : ~0ull;
}

bool MonLegacyIde::access(bool isRead, u16 port, u32 size, u32* value) {
    // Without a state the access still counts as done, and a read leaves the caller's value as it
    // was.
    if (state_ == nullptr || ideOps->readPort == nullptr) return true;
    const u32 cpu = monitor_->apicId();
    // With the default base 0x2000, port 0x1F0 goes to the task-file operations and 0x2002 to the
    // bus master.
    const bool busMaster = port >= busMaster_;
    if (isRead) {
        *value = busMaster ? ideOps->busMasterRead(state_, port, size) : ideOps->readPort(cpu, state_, port, size);
    } else if (busMaster) {
        ideOps->busMasterWrite(cpu, state_, port, size, *value);
    } else {
        ideOps->writePort(cpu, state_, port, size, *value);
    }
    return true;
}
