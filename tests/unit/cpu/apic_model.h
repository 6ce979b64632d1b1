// Test support: register models of a local APIC (xAPIC page) and of an I/O
// APIC, attached to the simulated machine's MMIO hooks.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "kernel/cpu.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"

// Registers are plain words except: EOI clears the highest in-service bit,
// the error status latches `esrNext` on a write, and the command register
// reports "send pending" for `icrBusyReads` reads (for ever with icrStuck).
struct LocalApicModel {
    u64 base = kApicDefaultBase;
    std::map<u32, u32> regs;
    std::vector<std::pair<u32, u32>> writes;  // offset, value in order
    u32 eoiCount = 0;
    u32 icrBusyReads = 0;
    bool icrStuck = false;
    bool isrStuck = false;  // EOIs leave the ISR as it is
    u32 esrNext = 0;

    void attach(u64 at = kApicDefaultBase) {
        base = at;
        sim().onMmio(
            base, 0x1000, [this](u64 a, u8) { return static_cast<u64>(read(static_cast<u32>(a - base))); },
            [this](u64 a, u8, u64 v) { write(static_cast<u32>(a - base), static_cast<u32>(v)); });
    }

    u32 read(u32 offset) {
        u32 v = regs[offset];
        if (offset == kApicRegIcrLow && (icrStuck || icrBusyReads > 0)) {
            if (icrBusyReads > 0) --icrBusyReads;
            v |= kApicIcrDeliveryStatus;
        }
        return v;
    }

    // Called after every register write, e.g. to play an interrupt that
    // arrives there.
    std::function<void(u32 offset)> afterWrite;

    void write(u32 offset, u32 value) {
        writes.emplace_back(offset, value);
        writeRegister(offset, value);
        if (!afterWrite) return;
        // Unhooked meanwhile: a write the hook makes does not call it again.
        std::function<void(u32)> hook;
        hook.swap(afterWrite);
        hook(offset);
        afterWrite.swap(hook);
    }

    void writeRegister(u32 offset, u32 value) {
        if (offset == kApicRegEoi) {
            ++eoiCount;
            if (!isrStuck) clearHighestIsr();
            return;
        }
        if (offset == kApicRegEsr) {
            regs[offset] = esrNext;
            esrNext = 0;
            return;
        }
        regs[offset] = value;
    }

    void setIsr(u32 vector) { regs[kApicRegIsr + (vector / 32) * kApicIsrStride] |= 1u << (vector % 32); }
    void setIrr(u32 vector) { regs[kApicRegIrr + (vector / 32) * kApicIsrStride] |= 1u << (vector % 32); }

    void clearHighestIsr() {
        for (u32 word = kApicIsrWords; word-- > 0;) {
            u32& bits = regs[kApicRegIsr + word * kApicIsrStride];
            if (bits != 0) {
                bits &= ~(1u << (31 - __builtin_clz(bits)));
                return;
            }
        }
    }

    std::vector<std::pair<u32, u32>> writesTo(std::initializer_list<u32> offsets) const {
        std::vector<std::pair<u32, u32>> out;
        for (const auto& w : writes)
            for (u32 o : offsets)
                if (w.first == o) out.push_back(w);
        return out;
    }
};

// Index register at 0, data window at 0x10, EOI register at 0x40. A line
// the test asserts sets the pin's remote IRR once the pin is written
// unmasked and level-triggered; an EOI with the pin's vector clears it
// after `eoisToClear` EOIs (never when kNever).
struct IoApicModel {
    static constexpr u32 kNever = 0xFFFFFFFFu;

    u64 base = kIoApicDefaultBase;
    u32 id = 0;
    u32 version = 0x00170020;  // 24 pins, version 0x20
    u32 index = 0;
    std::vector<u64> pins;
    std::vector<u32> eoisToClear;
    std::vector<u32> asserted;                   // 0: line idle, else the EOIs its remote IRR takes
    std::vector<u32> eoiWrites;                  // vectors written to the EOI register
    std::vector<std::pair<u32, u32>> regWrites;  // register, value
    std::vector<u32> regReads;
    std::function<void()> onAccess;  // runs at every data-window access

    explicit IoApicModel(u64 at = kIoApicDefaultBase, u32 pinCount = 24, u32 versionByte = 0x20) : base(at) {
        version = ((pinCount - 1) << 16) | versionByte;
        pins.assign(pinCount, kIoApicPinMasked);
        eoisToClear.assign(pinCount, 1);
        asserted.assign(pinCount, 0);
    }

    void attach() {
        sim().onMmio(
            base, 0x1000, [this](u64 a, u8) { return static_cast<u64>(read(static_cast<u32>(a - base))); },
            [this](u64 a, u8, u64 v) { write(static_cast<u32>(a - base), static_cast<u32>(v)); });
    }

    u32 read(u32 offset) {
        if (offset == kIoApicRegSelect) return index;
        if (offset != kIoApicRegWindow) return 0xFFFFFFFFu;
        if (onAccess) onAccess();
        regReads.push_back(index);
        if (index == kIoApicRegId) return id << 24;
        if (index == kIoApicRegVersion) return version;
        u32 pin = (index - kIoApicRegRedirection) / 2;
        if (index < kIoApicRegRedirection || pin >= pins.size()) return 0;
        return (index & 1) != 0 ? static_cast<u32>(pins[pin] >> 32) : static_cast<u32>(pins[pin]);
    }

    void write(u32 offset, u32 value) {
        if (offset == kIoApicRegSelect) {
            index = value & 0xFF;
            return;
        }
        if (offset == kIoApicRegEoi) {
            eoiWrites.push_back(value);
            for (size_t p = 0; p < pins.size(); ++p) {
                if ((pins[p] & kIoApicPinRemoteIrr) == 0 || (pins[p] & 0xFF) != (value & 0xFF)) continue;
                if (eoisToClear[p] != kNever && --eoisToClear[p] == 0) pins[p] &= ~kIoApicPinRemoteIrr;
            }
            return;
        }
        if (offset != kIoApicRegWindow) return;
        if (onAccess) onAccess();
        regWrites.emplace_back(index, value);
        u32 pin = (index - kIoApicRegRedirection) / 2;
        if (index < kIoApicRegRedirection || pin >= pins.size()) return;
        constexpr u64 kReadOnly = kIoApicPinDeliveryStatus | kIoApicPinRemoteIrr;
        if ((index & 1) != 0) {
            pins[pin] = (pins[pin] & 0xFFFFFFFFull) | static_cast<u64>(value) << 32;
        } else {
            pins[pin] = (pins[pin] & (~0xFFFFFFFFull | kReadOnly)) | (value & ~kReadOnly);
            bool delivering = (pins[pin] & (kIoApicPinMasked | kIoApicPinLevel)) == kIoApicPinLevel;
            if (asserted[pin] != 0 && delivering && (pins[pin] & kIoApicPinRemoteIrr) == 0) {
                pins[pin] |= kIoApicPinRemoteIrr;
                eoisToClear[pin] = asserted[pin];
            }
        }
    }

    void setRemoteIrr(u32 pin, u32 eois) {
        pins[pin] |= kIoApicPinRemoteIrr;
        eoisToClear[pin] = eois;
    }

    u32 eoisOf(u32 vector) const {
        u32 n = 0;
        for (u32 v : eoiWrites) n += v == vector ? 1 : 0;
        return n;
    }

    u32 writesOf(u32 reg) const {
        u32 n = 0;
        for (const auto& w : regWrites) n += w.first == reg ? 1 : 0;
        return n;
    }
};

// Both interrupt controllers, the log, the vectors and a memory map with one
// large unlisted range back to their load-time state; the registry is gone
// (the test creates its own).
inline void resetApicTestState() {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    intResetState();
    apicResetState();
    ioApicResetState();
    cpuSetTscFrequency(0);
    regRelease();
    memReset();
    memSetMap(makeList({{0, kMemTailSize, kMemTypeUnlisted}}));
}
