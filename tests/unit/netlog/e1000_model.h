// A scripted Intel gigabit card behind the simulated MMIO window: reset,
// EEPROM words, a PHY behind the MDI control register, the status word,
// and transmit descriptors taken from the ring when the tail moves.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/hw.h"
#include "netlog/nic_e1000.h"
#include "tests/sim/sim_machine.h"

struct E1000Model {
    u64 base = 0;
    std::map<u32, u32> regs;
    std::vector<std::pair<u32, u32>> writes;   // register, value
    u16 eeprom[3] = {0x5452, 0x1200, 0x5634};  // MAC 52:54:00:12:34:56
    bool eepromStuck = false;
    bool resetStuck = false;
    bool mdicStuck = false;
    bool mdicError = false;
    bool linkUp = true;
    u32 portFunction = 0;
    u16 phy[3][32] = {};
    std::vector<std::pair<u32, u32>> phyWrites;  // address << 8 | register, value
    u32 mdicOps = 0;
    // Transmit: whether the card takes descriptors, and after how many reads
    // of the window or of memory it writes back the done bit.
    bool txAlive = true;
    u32 txDelayReads = 3;
    u32 pendingTx = 0xFFFFFFFF;
    u32 readsSincePost = 0;
    std::vector<std::string> sent;
    u32 semaphoreTakes = 0;

    E1000Model() {
        for (u32 a = 1; a <= 2; ++a) {
            phy[a][kPhyId1] = 0x0141;
            phy[a][kPhyId2] = 0x0CB2;
            phy[a][kPhyStatus] = 0x7949 | kPhyStatusLink;
        }
    }

    u32 reg(u32 r) const {
        auto it = regs.find(r);
        return it == regs.end() ? 0 : it->second;
    }
    u32 writesTo(u32 r) const {
        u32 n = 0;
        for (auto& w : writes) n += w.first == r;
        return n;
    }
    u32 lastWrite(u32 r) const {
        u32 v = 0xDEADBEEF;
        for (auto& w : writes)
            if (w.first == r) v = w.second;
        return v;
    }

    bool completing = false;

    void attach(u64 at) {
        base = at;
        // The driver waits by reading the descriptor: the card moves on as it is read.
        sim().onPhysRead = [this](u64, u64) { completeTx(); };
        sim().onMmio(
            at, kE1000WindowSize, [this](u64 a, u8) -> u64 { return read(static_cast<u32>(a - base)); },
            [this](u64 a, u8, u64 v) { write(static_cast<u32>(a - base), static_cast<u32>(v)); });
    }

    u32 read(u32 r) {
        completeTx();
        switch (r) {
        case kE1000Status: return (linkUp ? kE1000StatusLinkUp : 0) | portFunction << kE1000StatusFunctionShift;
        case kE1000Ctrl: {
            const u32 v = reg(r);
            if (!resetStuck) regs[r] = v & ~kE1000CtrlReset;
            return v;
        }
        case kE1000CtrlExt: return reg(r) | kE1000CtrlExtPhyPowerCycleDone;
        default: return reg(r);
        }
    }

    void write(u32 r, u32 v) {
        writes.push_back({r, v});
        switch (r) {
        case kE1000Eerd: {
            const u32 word = v >> kE1000EerdAddressShift;
            regs[r] = eepromStuck ? v : (word < 3 ? static_cast<u32>(eeprom[word]) << 16 : 0);
            return;
        }
        case kE1000Mdic: mdic(v); return;
        case kE1000ExtCnfCtrl:
            if ((v & kE1000ExtCnfSwFlag) != 0 && (reg(r) & kE1000ExtCnfSwFlag) == 0) ++semaphoreTakes;
            regs[r] = v;
            return;
        case kE1000Tdt:
            regs[r] = v;
            postTx();
            return;
        default: regs[r] = v;
        }
    }

    void mdic(u32 v) {
        ++mdicOps;
        const u32 address = (v >> kE1000MdicPhyShift) & 0x1F;
        const u32 r = (v >> kE1000MdicRegShift) & 0x1F;
        if (mdicStuck) {
            regs[kE1000Mdic] = v & ~kE1000MdicReady;
            return;
        }
        u32 out = v | kE1000MdicReady | (mdicError ? kE1000MdicError : 0);
        if (address <= 2) {
            if ((v & kE1000MdicOpWrite) != 0) {
                phyWrites.push_back({address << 8 | r, v & 0xFFFF});
                phy[address][r] = static_cast<u16>(v);
                if (r == kPhyControl) phy[address][r] = static_cast<u16>(phy[address][r] & ~kPhyControlReset);
            } else {
                out = (out & ~kE1000MdicDataMask) | phy[address][r];
            }
        } else if ((v & kE1000MdicOpRead) != 0) {
            out &= ~kE1000MdicDataMask;
        }
        regs[kE1000Mdic] = out;
    }

    u64 txRing() const { return static_cast<u64>(reg(kE1000Tdbah)) << 32 | reg(kE1000Tdbal); }
    u64 rxRing() const { return static_cast<u64>(reg(kE1000Rdbah)) << 32 | reg(kE1000Rdbal); }

    void postTx() {
        if (!txAlive) return;
        pendingTx = reg(kE1000Tdh);
        readsSincePost = 0;
    }
    // The card sends descriptors from the head to the tail and writes back
    // done in each, a few register reads after the tail moved.
    void completeTx() {
        if (completing || pendingTx == 0xFFFFFFFF || ++readsSincePost < txDelayReads) return;
        completing = true;
        u32 head = pendingTx;
        pendingTx = 0xFFFFFFFF;
        while (head != reg(kE1000Tdt)) {
            const u64 d = txRing() + head * 16;
            const u64 buffer = hwPhysRead64(d);
            const u32 length = hwPhysRead32(d + 8) & 0xFFFF;
            std::string frame(length, '\0');
            sim().readBytes(buffer, frame.data(), length);
            sent.push_back(frame);
            hwPhysWrite32(d + 12, hwPhysRead32(d + 12) | kE1000TxDone);
            head = (head + 1) % kE1000RingEntries;
        }
        regs[kE1000Tdh] = head;
        completing = false;
    }

    // A received frame in descriptor n, as the card writes it.
    void receive(u32 n, const std::string& frame, u8 errors = 0, bool last = true) {
        const u64 d = rxRing() + n * 16;
        sim().writeBytes(hwPhysRead64(d), frame.data(), frame.size());
        hwPhysWrite16(d + 8, static_cast<u16>(frame.size()));
        hwPhysWrite8(d + 13, errors);
        hwPhysWrite8(d + 12, static_cast<u8>(kE1000RxDone | (last ? kE1000RxEndOfPacket : 0)));
    }
};
