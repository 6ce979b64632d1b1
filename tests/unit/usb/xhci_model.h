// An xHCI controller behind the simulated machine's register window: the
// capability, operational, port, runtime and doorbell registers, the
// extended capabilities as a test lays them out, and a command engine that
// consumes the host command ring when doorbell 0 rings (Link TRBs and the
// cycle state as the hardware follows them) and posts a Command Completion
// Event for each command into the event ring the driver programmed.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "tests/sim/sim_machine.h"
#include "usb/xhci_share.h"

namespace xhci_model {

constexpr u64 kBar = 0xFE000000;
constexpr u32 kBarSize = 0x10000;
constexpr u32 kCapLength = 0x20;
constexpr u32 kRuntime = 0x1000;
constexpr u32 kDoorbells = 0x2000;  // below the extended capabilities
constexpr u32 kOp = kCapLength;
constexpr u32 kInterrupter0 = kRuntime + 0x20;
constexpr u32 kCompletionSuccess = 1u << 24;
constexpr u32 kCommandsPerDoorbell = 64;  // the model's own bound

struct Write {
    u32 offset;
    u32 value;
    bool operator==(const Write& o) const { return offset == o.offset && value == o.value; }
};

class XhciModel {
public:
    // Parameters a test sets before attach().
    u32 maxSlots = 8;
    u32 maxPorts = 4;
    u32 scratchpads = 0;
    bool context64 = false;
    u32 extCapOffset = 0x3000;  // 0: none
    std::map<u32, u32> ext;     // extended capability dwords by BAR offset
    bool biosReleases = true;   // the firmware lets go once the OS asks
    bool running = false;       // the firmware left it running
    bool completeCommands = true;

    std::map<u32, u32> portsc;      // port number (1-based) to PORTSC
    std::vector<Write> writes;      // operational, runtime and doorbell writes in order
    std::vector<u32> extReads;      // offsets of extended-capability reads
    std::vector<XhciTrb> commands;  // commands the engine took, in order
    std::vector<u64> commandAddresses;

    void attach() {
        if (running) regs_[kOp + kXhciOpUsbCmd] = kXhciCmdRun;
        sim().onMmio(
            kBar, kBarSize, [this](u64 address, u8 width) { return read(static_cast<u32>(address - kBar), width); },
            [this](u64 address, u8 width, u64 value) { write(static_cast<u32>(address - kBar), width, value); });
    }

    u32 reg(u32 offset) const {
        auto it = regs_.find(offset);
        return it == regs_.end() ? 0 : it->second;
    }
    u64 reg64(u32 offset) const { return static_cast<u64>(reg(offset + 4)) << 32 | reg(offset); }
    bool halted() const { return (reg(kOp) & kXhciCmdRun) == 0; }

    // Runs the command engine now (a controller that completes late).
    void consume() {
        const bool was = completeCommands;
        completeCommands = true;
        runCommands();
        completeCommands = was;
    }

private:
    std::map<u32, u32> regs_;
    u64 dequeue_ = 0;
    bool ccs_ = true;
    u32 eventIndex_ = 0;
    bool pcs_ = true;

    u32 read(u32 offset, u8 width) {
        if (width == 1 && offset == kXhciRegCapLength) return kCapLength;
        if (width == 2 && offset == kXhciRegHciVersion) return 0x0110;
        switch (offset) {
        case kXhciRegCapLength: return kCapLength | 0x0110u << 16;
        case kXhciRegHcsParams1: return maxPorts << kXhciMaxPortsShift | 1u << 8 | maxSlots;
        case kXhciRegHcsParams2:
            return (scratchpads >> 5 & 0x1F) << kXhciScratchHiShift | (scratchpads & 0x1F) << kXhciScratchLoShift;
        case kXhciRegHccParams1: return (extCapOffset / 4) << kXhciExtCapOffsetShift | (context64 ? 4u : 0u);
        case kXhciRegDoorbellOffset: return kDoorbells;
        case kXhciRegRuntimeOffset: return kRuntime;
        case kOp + kXhciOpUsbSts: return (running ? 0 : kXhciStsHalted) | (reg(offset) & ~kXhciStsHalted);
        default: break;
        }
        if (offset >= kOp + kXhciOpPorts && offset < kOp + kXhciOpPorts + 0x10 * maxPorts &&
            (offset - kOp - kXhciOpPorts) % 0x10 == 0) {
            auto it = portsc.find((offset - kOp - kXhciOpPorts) / 0x10 + 1);
            return it == portsc.end() ? 0 : it->second;
        }
        if (extCapOffset != 0 && offset >= extCapOffset) {
            extReads.push_back(offset);
            auto it = ext.find(offset);
            return it == ext.end() ? 0 : it->second;
        }
        return reg(offset);
    }

    void write(u32 offset, u8, u64 value64) {
        const u32 value = static_cast<u32>(value64);
        if (extCapOffset != 0 && offset >= extCapOffset) {
            u32 v = value;
            if (biosReleases && (v & kXhciLegacyOs) != 0) v &= ~kXhciLegacyBios;
            ext[offset] = v;
            return;
        }
        writes.push_back({offset, value});
        if (offset == kOp + kXhciOpUsbCmd) {
            // A reset completes at once and leaves the registers at their defaults.
            if ((value & kXhciCmdReset) != 0) {
                regs_.clear();
                running = false;
                return;
            }
            running = (value & kXhciCmdRun) != 0;
            regs_[offset] = value;
            return;
        }
        if (offset == kOp + kXhciOpUsbSts) {
            regs_[offset] &= ~(value & (kXhciStsEventInterrupt | kXhciStsPortChange));
            return;
        }
        regs_[offset] = value;
        if (offset == kOp + kXhciOpCrcr + 4) {
            dequeue_ = reg64(kOp + kXhciOpCrcr) & ~0x3Full;
            ccs_ = (reg(kOp + kXhciOpCrcr) & kXhciCrcrCycle) != 0;
        }
        if (offset == kInterrupter0 + kXhciErstba + 4) {
            eventIndex_ = 0;
            pcs_ = true;
        }
        if (offset == kDoorbells && value == 0) runCommands();
    }

    void runCommands() {
        if (!completeCommands || !running) return;
        for (u32 n = 0; n < kCommandsPerDoorbell && dequeue_ != 0; ++n) {
            XhciTrb trb;
            sim().readBytes(dequeue_, &trb, sizeof(trb));
            if (((trb.control & kXhciTrbCycle) != 0) != ccs_) return;
            if (xhciTrbType(trb.control) == kXhciTrbLink) {
                if ((trb.control & kXhciTrbToggleCycle) != 0) ccs_ = !ccs_;
                dequeue_ = trb.parameter & ~0xFull;
                continue;
            }
            commands.push_back(trb);
            commandAddresses.push_back(dequeue_);
            postCompletion(dequeue_, trb.control & (0xFFu << kXhciTrbSlotShift));
            dequeue_ += sizeof(XhciTrb);
        }
    }

    void postCompletion(u64 trbAddress, u32 slotBits) {
        const u64 table = reg64(kInterrupter0 + kXhciErstba);
        u64 segment = 0;
        u32 size = 0;
        sim().readBytes(table, &segment, sizeof(segment));
        sim().readBytes(table + 8, &size, sizeof(size));
        if (segment == 0 || size == 0) return;
        const XhciTrb event{trbAddress, kCompletionSuccess,
                            kXhciTrbCommandCompletion << kXhciTrbTypeShift | slotBits | (pcs_ ? kXhciTrbCycle : 0u)};
        sim().writeBytes(segment + 16ull * eventIndex_, &event, sizeof(event));
        if (++eventIndex_ == (size & 0xFFFF)) {
            eventIndex_ = 0;
            pcs_ = !pcs_;
        }
        regs_[kOp + kXhciOpUsbSts] |= kXhciStsEventInterrupt;
        regs_[kInterrupter0 + kXhciIman] |= kXhciImanPending;
    }
};

}  // namespace xhci_model
