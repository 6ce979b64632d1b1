// Test support: an 8259 pair on the simulated machine's ports, enough for
// initialisation words, masks, end of interrupt and OCW3 register reads.
#pragma once

#include <vector>

#include "cpu/pic.h"
#include "tests/sim/sim_machine.h"

struct Pic8259Model {
    u8 mask = 0xFF;
    u8 irr = 0;
    u8 isr = 0;
    bool readIsr = false;
    bool stuckIsr = false;  // end of interrupt never clears the in-service bits
    u32 icwStep = 0;
    std::vector<u8> icw;

    void command(u8 v) {
        if ((v & 0x10) != 0) {  // ICW1
            icw.assign(1, v);
            icwStep = 1;
            readIsr = false;
        } else if ((v & 0x18) == 0x08) {  // OCW3
            if ((v & 3) == 3) readIsr = true;
            if ((v & 3) == 2) readIsr = false;
        } else if (v == kPicEoiNonSpecific) {
            if (!stuckIsr) isr = static_cast<u8>(isr & (isr - 1));  // highest priority = lowest bit
        } else if ((v & 0xE0) == kPicEoiSpecific) {
            if (!stuckIsr) isr = static_cast<u8>(isr & ~(1u << (v & 7)));
        }
    }
    void data(u8 v) {
        if (icwStep >= 1 && icwStep <= 3) {
            icw.push_back(v);
            icwStep = icwStep == 3 ? 0 : icwStep + 1;
            return;
        }
        mask = v;
    }
    u8 readCommand() const { return readIsr ? isr : irr; }
};

struct PicPairModel {
    Pic8259Model master, slave;
    // Interrupt flag seen by each write to a mask register.
    std::vector<bool> ifAtMaskWrite;

    void attach() {
        attachOne(kPicMasterCommand, kPicMasterData, &master);
        attachOne(kPicSlaveCommand, kPicSlaveData, &slave);
    }

private:
    void attachOne(u16 commandPort, u16 dataPort, Pic8259Model* pic) {
        sim().onPortWrite(commandPort, [pic](u16, u8, u32 v) { pic->command(static_cast<u8>(v)); });
        sim().onPortWrite(dataPort, [this, pic](u16, u8, u32 v) {
            if (pic->icwStep == 0) ifAtMaskWrite.push_back((sim().flags & kFlagsIf) != 0);
            pic->data(static_cast<u8>(v));
        });
        sim().onPortRead(commandPort, [pic](u16, u8) -> u32 { return pic->readCommand(); });
        sim().onPortRead(dataPort, [pic](u16, u8) -> u32 { return pic->mask; });
    }
};

// The writes to the 8259 and 8254 ports, in order, as (port, value).
inline std::vector<std::pair<u16, u8>> picPitWrites() {
    std::vector<std::pair<u16, u8>> out;
    for (const SimPortAccess& a : sim().portLog()) {
        if (!a.write) continue;
        bool pic = a.port == kPicMasterCommand || a.port == kPicMasterData || a.port == kPicSlaveCommand ||
                   a.port == kPicSlaveData;
        bool pit = a.port >= kPitChannel0 && a.port <= kPitMode;
        if (pic || pit || a.port == kSysControlPort) out.emplace_back(a.port, static_cast<u8>(a.value));
    }
    return out;
}
