// A scripted RTL8139 behind simulated I/O ports: reset, the PHY registers,
// the four transmit slots and a receive ring the test writes frames into
// as the chip would (wrapping at the ring end).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kernel/hw.h"
#include "netlog/nic_rtl8139.h"
#include "tests/sim/sim_machine.h"

// Plays the chip at register level: the driver's port accesses pass through read and write into a
// byte array, and a few offsets have side effects. A 4-byte write to a transmit status register
// sends the frame at once from the matching address register, while receive lets the test put a
// frame into the ring at writePos. Whether the ring is empty is worked out on each command read
// from writePos and the driver's read pointer. The driver must have programmed the receive start
// register before receive is called, and ringSize must match its ring.
struct Rtl8139Model {
    u16 io = 0;
    u8 r[0x80] = {};
    bool resetStuck = false;
    bool txAlive = true;
    bool autoNegDone = true;
    bool linkUp = true;
    u16 partner = 0x45E1;  // everything up to 100 full
    u32 ringSize = 0x10000;
    u32 writePos = 0;
    std::vector<std::string> sent;
    std::vector<std::pair<u16, u32>> writes;

    u32 get(u16 at, u8 width) const {
        u32 v = 0;
        for (u32 i = 0; i < width; ++i) v |= static_cast<u32>(r[(at + i) & 0x7F]) << (8 * i);
        return v;
    }
    void put(u16 at, u8 width, u32 v) {
        for (u32 i = 0; i < width; ++i) r[(at + i) & 0x7F] = static_cast<u8>(v >> (8 * i));
    }
    u32 lastWrite(u16 at) const {
        u32 v = 0xDEADBEEF;
        for (auto& w : writes)
            if (w.first == at) v = w.second;
        return v;
    }

    void attach(u16 base) {
        io = base;
        const u8 mac[6] = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
        std::memcpy(r, mac, 6);
        for (u32 i = 0; i < 4; ++i) put(static_cast<u16>(kRtlTxStatus + 4 * i), 4, kRtlTxOwnedByHost);
        put(kRtlCommand, 1, kRtlCmdRxEmpty);
        for (u16 p = 0; p < 0x80; ++p) {
            sim().onPortRead(static_cast<u16>(base + p),
                             [this](u16 port, u8 width) { return read(static_cast<u16>(port - io), width); });
            sim().onPortWrite(static_cast<u16>(base + p),
                              [this](u16 port, u8 width, u32 v) { write(static_cast<u16>(port - io), width, v); });
        }
    }

    // The driver's read register runs kRtlCaprLag bytes behind the true read offset; adding the
    // lag modulo the ring size makes it comparable with writePos.
    u32 rxRead() const { return (get(kRtlCapr, 2) + kRtlCaprLag) % ringSize; }

    u32 read(u16 at, u8 width) {
        switch (at) {
        case kRtlCommand: {
            u32 v = get(at, 1) & ~kRtlCmdRxEmpty;
            if (rxRead() == writePos) v |= kRtlCmdRxEmpty;
            // The returned value still shows the reset bit, and the next read finds it cleared.
            // With resetStuck it stays set, so a driver waiting for it has to give up by itself.
            if (!resetStuck) put(at, 1, v & ~kRtlCmdReset);
            return v;
        }
        case kRtlBasicStatus: return (autoNegDone ? kRtlBmsrAutoNegDone : 0) | (linkUp ? kRtlBmsrLink : 0) | 0x7809u;
        case kRtlMediaStatus: return linkUp ? 0 : kRtlMediaLinkFail;
        case kRtlPartner: return partner;
        default: return get(at, width);
        }
    }

    void write(u16 at, u8 width, u32 v) {
        writes.push_back({at, v});
        if (at == kRtlIntStatus) {
            put(at, 2, get(at, 2) & ~v);
            return;
        }
        if (at == kRtlCommand && (v & kRtlCmdReset) != 0) {
            put(at, 1, v);
            writePos = 0;
            // With a lag of 16 and a 64 KB ring, 0xFFF0 stands for offset 0. That equals the new
            // writePos, so the ring reads as empty after a reset.
            put(kRtlCapr, 2, 0xFFF0);
            for (u32 i = 0; i < 4; ++i) put(static_cast<u16>(kRtlTxStatus + 4 * i), 4, kRtlTxOwnedByHost);
            return;
        }
        put(at, width, v);
        if (at >= kRtlTxStatus && at < kRtlTxStatus + 16 && width == 4) transmit((at - kRtlTxStatus) / 4u, v);
    }

    void transmit(u32 slot, u32 v) {
        if (!txAlive) return;
        const u32 length = v & 0x1FFF;
        std::string frame(length, '\0');
        sim().readBytes(get(static_cast<u16>(kRtlTxAddress + 4 * slot), 4), frame.data(), length);
        sent.push_back(frame);
        put(static_cast<u16>(kRtlTxStatus + 4 * slot), 4, v | kRtlTxDone | kRtlTxOwnedByHost);
        put(kRtlIntStatus, 2, get(kRtlIntStatus, 2) | kRtlIntTxOk);
    }

    // One entry at the chip's write position: status, length with the CRC,
    // the frame and the CRC, the next entry on a 4-byte boundary.
    void receive(const std::string& frame, u16 status = kRtlRxOk) {
        const u64 ring = get(kRtlRxStart, 4);
        const u32 entry = static_cast<u32>(frame.size()) + kRtlCrcBytes;
        const u32 header = status | entry << 16;
        sim().writeBytes(ring + writePos, &header, 4);
        std::string data = frame + std::string("\xC0\xC1\xC2\xC3", 4);
        u32 pos = (writePos + 4) % ringSize;
        // Copied byte by byte because the frame or its CRC may cross the ring end and continue at
        // offset 0.
        for (char c : data) {
            sim().writeBytes(ring + pos, &c, 1);
            pos = (pos + 1) % ringSize;
        }
        // From writePos 0, a 65-byte frame ends at 4 + 65 + 4 = 73 and the next entry starts at
        // 76. Rounding can reach the ring size itself, which the modulo turns into 0.
        writePos = (pos + 3) & ~3u;
        writePos %= ringSize;
    }
};
