// A scripted AHCI HBA behind the simulated machine's MMIO seam: the global
// and port registers with their write-one-to-clear and engine bits, links
// that come up when the port is spun up, and a command engine that runs
// slot commands from the command list in simulated memory (IDENTIFY answers
// a scripted block). Faults are switches: a CR that never clears, an HR that
// never clears, commands that never complete, commands the device fails
// with a task-file error. A port raises its bit in the HBA's IS when an
// enabled PxIS bit is set.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "storage/ahci_regs.h"
#include "tests/sim/sim_machine.h"

// What a failing command leaves in the task file.
constexpr u8 kFakeAbort = 0x04;
constexpr u8 kFakeErrorStatus = 0x51;  // DRDY, DSC, ERR

struct FakeAhciPort {
    u32 clb = 0, clbu = 0, fb = 0, fbu = 0, is = 0, ie = 0, cmd = 0, tfd = 0x7F, sig = kAhciSigNone;
    u32 ssts = 0, sctl = 0, serr = 0, sact = 0, ci = 0;
    // The script.
    bool device = false;  // a device answers on the link
    u32 deviceSig = kAhciSigAta;
    u32 linkSpeed = 2;
    bool stuckCr = false;  // CR stays set whatever ST says
    bool hangCommands = false;
    u32 failCommands = 0;         // the next commands end in a task-file error (ABRT)
    bool stickOnFailure = false;  // a failure leaves CR stuck
    std::array<u8, 512> identify{};
    // What happened.
    u32 commandsRun = 0;
    u8 lastCommand = 0;
    u32 lastPrdtl = 0;
    u64 lastDataAddress = 0;
    AhciFisH2d lastFis{};
    u32 lastHeaderFlags = 0;
    u8 lastPacket[16]{};
    bool engineEverStarted = false;  // ST was set while FRE ran on CLB/FB
    bool freEverSet = false;
};

class FakeAhciHba {
public:
    static constexpr u64 kWindowSize = 0x2000;

    u64 base = 0;
    u32 cap = 0, ghc = 0, is = 0, pi = 0, vs = 0x00010300, cap2 = 0;
    bool hrNeverClears = false;
    u32 hbaResets = 0;
    std::array<FakeAhciPort, kAhciMaxPorts> ports{};

    void attach(u64 abar) {
        base = abar;
        sim().onMmio(
            abar, kWindowSize, [this](u64 a, u8 width) -> u64 { return read(static_cast<u32>(a - base), width); },
            [this](u64 a, u8, u64 v) { write(static_cast<u32>(a - base), static_cast<u32>(v)); });
    }

    // An implemented port with a device; ATA unless told otherwise.
    FakeAhciPort& addDevice(u32 n, u32 sig = kAhciSigAta) {
        pi |= 1u << n;
        FakeAhciPort& p = ports[n];
        p.device = true;
        p.deviceSig = sig;
        p.identify.fill(0);
        p.identify[kAtaIdentifyIntegrityByte] = kAtaIdentifyIntegritySignature;
        return p;
    }
    void setSlots(u32 slots) { cap = (cap & ~(kAhciCapNcsMask << kAhciCapNcsShift)) | (slots - 1) << kAhciCapNcsShift; }

    // Behind an I/O index/data pair: the register the index port names.
    void attachIndexData(u16 indexPort, u16 dataPort) {
        sim().onPortWrite(indexPort, [this](u16, u8, u32 v) { index_ = v; });
        sim().onPortRead(dataPort, [this](u16, u8) { return readDword(index_ & ~3u); });
        sim().onPortWrite(dataPort, [this](u16, u8, u32 v) { write(index_ & ~3u, v); });
    }

private:
    u32 index_ = 0;

    u32 read(u32 offset, u8 width) {
        u32 v = readDword(offset & ~3u);
        const u32 shift = (offset & 3) * 8;
        v >>= shift;
        return width >= 4 ? v : v & ((1u << (8 * width)) - 1);
    }

    u32 readDword(u32 offset) {
        switch (offset) {
        case kAhciCap: return cap;
        case kAhciGhc: return ghc;
        case kAhciIs: return is;
        case kAhciPi: return pi;
        case kAhciVs: return vs;
        case kAhciCap2: return cap2;
        default: break;
        }
        if (offset < kAhciPortBase || offset >= ahciPortOffset(kAhciMaxPorts)) return 0;
        const FakeAhciPort& p = ports[(offset - kAhciPortBase) / kAhciPortStride];
        switch ((offset - kAhciPortBase) % kAhciPortStride) {
        case kAhciPxClb: return p.clb;
        case kAhciPxClbu: return p.clbu;
        case kAhciPxFb: return p.fb;
        case kAhciPxFbu: return p.fbu;
        case kAhciPxIs: return p.is;
        case kAhciPxIe: return p.ie;
        case kAhciPxCmd: return p.cmd;
        case kAhciPxTfd: return p.tfd;
        case kAhciPxSig: return p.sig;
        case kAhciPxSsts: return p.ssts;
        case kAhciPxSctl: return p.sctl;
        case kAhciPxSerr: return p.serr;
        case kAhciPxSact: return p.sact;
        case kAhciPxCi: return p.ci;
        default: return 0;
        }
    }

    void write(u32 offset, u32 v) {
        switch (offset) {
        case kAhciGhc:
            if ((v & kAhciGhcHr) != 0) {
                ++hbaResets;
                for (FakeAhciPort& p : ports) resetPort(p);
                ghc = hrNeverClears ? (ghc | kAhciGhcHr) : 0;
                return;
            }
            ghc = v & (kAhciGhcAe | kAhciGhcIe);
            return;
        case kAhciIs: is &= ~v; return;
        default: break;
        }
        if (offset < kAhciPortBase || offset >= ahciPortOffset(kAhciMaxPorts)) return;
        const u32 n = (offset - kAhciPortBase) / kAhciPortStride;
        FakeAhciPort& p = ports[n];
        switch ((offset - kAhciPortBase) % kAhciPortStride) {
        case kAhciPxClb: p.clb = v; return;
        case kAhciPxClbu: p.clbu = v; return;
        case kAhciPxFb: p.fb = v; return;
        case kAhciPxFbu: p.fbu = v; return;
        case kAhciPxIs: p.is &= ~v; return;
        case kAhciPxIe: p.ie = v; return;
        case kAhciPxCmd: writeCmd(p, v); return;
        case kAhciPxSctl:
            p.sctl = v;
            updateLink(p);
            return;
        case kAhciPxSerr: p.serr &= ~v; return;
        case kAhciPxCi:
            if ((p.cmd & kAhciCmdSt) == 0) return;
            p.ci |= v;
            run(n);
            return;
        default: return;
        }
    }

    void resetPort(FakeAhciPort& p) {
        p.cmd = p.stuckCr ? kAhciCmdCr : 0;
        p.ci = 0;
        p.is = 0;
    }

    void writeCmd(FakeAhciPort& p, u32 v) {
        constexpr u32 kWritable = kAhciCmdSt | kAhciCmdSud | kAhciCmdFre;
        // Clearing ST drops the issued commands.
        if ((p.cmd & kAhciCmdSt) != 0 && (v & kAhciCmdSt) == 0) p.ci = 0;
        p.cmd = (p.cmd & ~kWritable) | (v & kWritable);
        // CLO clears at once: the task file's busy bits are overridden.
        if ((v & kAhciCmdClo) != 0) p.tfd &= ~kAhciTfdBusy;
        p.cmd = (p.cmd & ~kAhciCmdFr) | ((p.cmd & kAhciCmdFre) != 0 ? kAhciCmdFr : 0);
        if (p.stuckCr || (p.cmd & kAhciCmdSt) != 0) p.cmd |= kAhciCmdCr;
        else p.cmd &= ~kAhciCmdCr;
        if ((p.cmd & kAhciCmdFre) != 0) p.freEverSet = true;
        if ((p.cmd & kAhciCmdSt) != 0 && (p.cmd & kAhciCmdFre) != 0) p.engineEverStarted = true;
        updateLink(p);
    }

    // The link comes up when the port is spun up and not held in reset or
    // off; the device's first FIS gives the signature and an idle task file.
    void updateLink(FakeAhciPort& p) {
        const u32 det = p.sctl & kAhciDetMask;
        const bool up = p.device && (p.cmd & kAhciCmdSud) != 0 && det == 0;
        if (!up) {
            p.ssts = det == kAhciDetOffline ? kAhciDetOffline : 0;
            return;
        }
        const bool wasUp = ahciDet(p.ssts) == kAhciDetPresent;
        const u32 limit = (p.sctl >> kAhciSpdShift) & kAhciSpdMask;
        const u32 speed = limit != 0 && limit < p.linkSpeed ? limit : p.linkSpeed;
        p.ssts = kAhciDetPresent | speed << kAhciSpdShift | kAhciIpmActive << kAhciIpmShift;
        if (!wasUp) {
            p.serr |= kAhciSerrDiagX;
            p.is |= kAhciIsPcs;
        }
        p.sig = p.deviceSig;
        p.tfd = 0x50;
    }

    void run(u32 n) {
        FakeAhciPort& p = ports[n];
        if (p.hangCommands) return;
        const u64 clb = static_cast<u64>(p.clbu) << 32 | p.clb;
        const u64 fb = static_cast<u64>(p.fbu) << 32 | p.fb;
        for (u32 slot = 0; slot < 32; ++slot) {
            if ((p.ci & (1u << slot)) == 0) continue;
            AhciCommandHeader h{};
            sim().readBytes(clb + slot * sizeof(h), &h, sizeof(h));
            const u64 table = static_cast<u64>(h.tableHigh) << 32 | h.tableLow;
            AhciFisH2d fis{};
            sim().readBytes(table, &fis, sizeof(fis));
            p.lastCommand = fis.command;
            p.lastFis = fis;
            p.lastHeaderFlags = h.flags;
            p.lastPrdtl = h.flags >> kAhciHeaderPrdtlShift;
            sim().readBytes(table + offsetof(AhciCommandTableHead, atapiCommand), p.lastPacket, sizeof(p.lastPacket));
            ++p.commandsRun;
            if (p.failCommands != 0) {
                // The device aborts: its register FIS carries ERR, the HBA
                // stops on the slot and reports a task-file error.
                --p.failCommands;
                p.tfd = static_cast<u32>(kFakeAbort) << kAhciTfdErrorShift | kFakeErrorStatus;
                const u8 d2h[4] = {0x34, 0x40, kFakeErrorStatus, kFakeAbort};
                sim().writeBytes(fb + offsetof(AhciReceivedFis, d2hRegister), d2h, sizeof(d2h));
                p.is |= kAhciIsDhrs | kAhciIsTfes;
                if (p.stickOnFailure) p.stuckCr = true;
                raise(n);
                return;
            }
            u32 moved = 0;
            if ((fis.command == kAtaIdentifyDevice || fis.command == kAtaIdentifyPacketDevice) && p.lastPrdtl != 0) {
                AhciPrd prd{};
                sim().readBytes(table + sizeof(AhciCommandTableHead), &prd, sizeof(prd));
                p.lastDataAddress = static_cast<u64>(prd.baseHigh) << 32 | prd.baseLow;
                const u32 count = (prd.countAndFlags & kAhciPrdCountMask) + 1;
                moved = count < 512 ? count : 512;
                sim().writeBytes(p.lastDataAddress, p.identify.data(), moved);
            }
            h.prdByteCount = moved;
            sim().writeBytes(clb + slot * sizeof(h), &h, sizeof(h));
            const u8 d2h[4] = {0x34, 0x40, 0x50, 0x00};
            sim().writeBytes(fb + offsetof(AhciReceivedFis, d2hRegister), d2h, sizeof(d2h));
            p.is |= kAhciIsDhrs;
            p.ci &= ~(1u << slot);
        }
        raise(n);
    }

    void raise(u32 n) {
        if ((ports[n].is & ports[n].ie) != 0) is |= 1u << n;
    }
};
