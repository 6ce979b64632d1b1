// The legacy devices a monitor serves through other layers: the OS's
// virtual legacy IDE controller (its task-file, control and bus-master
// ports) and the register window of the shared xHCI controller. The storage
// and USB sharing layers sit above the monitor, so start-up hands their
// operations in here; without them the ports and the window stay blocked.
#pragma once

#include "kernel/types.h"
#include "vmm/vm_monitor.h"

// Task-file and control ports of both legacy channels.
constexpr u16 kMonIdePrimaryFirst = 0x1F0;
constexpr u16 kMonIdePrimaryLast = 0x1F7;
constexpr u16 kMonIdePrimaryControl = 0x3F6;
constexpr u16 kMonIdeSecondaryFirst = 0x170;
constexpr u16 kMonIdeSecondaryLast = 0x177;
constexpr u16 kMonIdeSecondaryControl = 0x376;
constexpr u16 kMonIdeControlPorts = 2;
constexpr u16 kMonIdeBusMasterPorts = 16;
constexpr u16 kMonIdeBusMasterDefault = 0x2000;
// Byte offsets in the OS's `_OS_IOAPIC` area of the interrupt words of both
// channels, in the order the IDE state takes them.
constexpr u32 kMonIdeIrqWords[4] = {112, 120, 116, 124};
constexpr u32 kMonIdeIrqAreaMinimum = 128;  // up to the high dword of IRQ 15

struct MonIdeState;
// Guest-physical to host-physical through the monitor; all ones unmapped.
using MonIdeTranslate = u64 (*)(void* context, u64 physical);

// The virtual legacy IDE state of the storage layer, one per OS.
struct MonIdeOps {
    MonIdeState* (*attach)(u32 cpu, u32 osNumber, MonIdeTranslate translate, void* context);
    void (*detach)(u32 cpu, MonIdeState* state);
    u16 (*busMasterBase)(const MonIdeState* state);
    u32 (*readPort)(u32 cpu, MonIdeState* state, u16 port, u32 size);
    void (*writePort)(u32 cpu, MonIdeState* state, u16 port, u32 size, u32 value);
    u32 (*busMasterRead)(MonIdeState* state, u16 port, u32 size);
    void (*busMasterWrite)(u32 cpu, MonIdeState* state, u16 port, u32 size, u32 value);
    // The calling CPU and the addresses of both channels' interrupt words.
    void (*setCallbacks)(MonIdeState* state, u32 cpu, const u64 (&words)[4]);
};
void vmMonSetIdeOps(const MonIdeOps* ops);

// The xHCI sharing layer: the per-OS device (made with the per-OS object)
// and the range handler of its register window, which registers itself with
// the monitor (addMmioHandler) and is deleted by it.
struct MonXhciOps {
    void* (*createDevice)(const OsRecord* os, const OsModeRecord* mode);
    void (*destroyDevice)(void* device);
    MonRangeHandler* (*createRange)(VmMonitor* monitor, void* device);
};
void vmMonSetXhciOps(const MonXhciOps* ops);
const MonXhciOps* vmMonXhciOps();

// The OS's legacy IDE ports on one core. Every access counts as done.
class MonLegacyIde : public MonPortHandler {
public:
    // Attaches to the OS's IDE state and adds its port ranges, stopping at
    // the first range that cannot be added.
    explicit MonLegacyIde(VmMonitor* monitor);
    ~MonLegacyIde() override;
    bool access(bool isRead, u16 port, u32 size, u32* value) override;

private:
    static u64 translate(void* context, u64 physical);

    VmMonitor* monitor_;
    MonIdeState* state_ = nullptr;
    u16 busMaster_ = kMonIdeBusMasterDefault;
};
