// A scripted NVMe controller behind the simulated machine's MMIO seam: CAP,
// VS, CC/CSTS with the enable handshake, the admin queue registers and the
// doorbells. A submission doorbell runs every new entry at once: Identify
// from scripted data, features, queue creation and deletion, Abort, and
// read/write/flush on a byte-vector disk through the entry's PRPs (list
// pages followed). Completions go to the queue's CQ with the phase and the
// SQ head. Faults are switches: commands of an opcode held back (their
// completions posted later by releaseHeld), a failing opcode.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/nvme_regs.h"
#include "tests/sim/sim_machine.h"

// Identify Namespace data is built from these fields, with sectors reported as both size and
// capacity. The I/O path ignores them: it works in 512-byte sectors and checks the range against
// the disk vector instead.
struct FakeNvmeNs {
    u64 sectors = 0;
    // Sector size as a power of two: 9 is 512 bytes, 12 is 4096.
    u32 lbads = 9;
    u16 metadata = 0;
};

// Everything runs inside the MMIO write: a submission doorbell goes through ring to admin or io
// and on to post, so the completion is already in host memory when the driver's register write
// returns, unless the command is held.
class FakeNvme {
public:
    static constexpr u64 kWindow = 0x4000;

    u64 base = 0;
    u64 cap = (1ull << 37) | 63u | (1ull << 24);  // CSS NVM, MQES 63, TO 500 ms
    u32 vs = 0x00010400;
    u32 cc = 0, csts = 0, aqa = 0;
    u64 asq = 0, acq = 0;
    u8 mdts = 5;  // 128 KB with MPSMIN 0
    u32 hmpre = 0, hmmin = 0;
    u16 grantedQueues = 8;  // one-based, both kinds
    std::vector<FakeNvmeNs> namespaces;
    // 1 MB, or 2048 sectors. Shrinking it makes the device fail an LBA that the driver still takes
    // as inside the namespace.
    std::vector<u8> disk = std::vector<u8>(1 << 20);
    std::set<u8> holdIo;  // I/O opcodes whose completion is held back
    u8 failAdminOpcode = 0xFF;
    // What happened, in order.
    std::vector<std::string> events;
    // Recorded before the hold and range checks, so held and failed commands are in here too.
    std::vector<NvmeSqEntry> ioCommands;
    std::vector<NvmeSqEntry> adminCommands;
    u32 aborts = 0;

    // The handlers capture this object, so it must stay where it is while the window is used.
    // Assigning a fresh FakeNvme over it sets base back to 0, and attach must be called again.
    void attach(u64 bar) {
        base = bar;
        sim().onMmio(
            bar, kWindow, [this](u64 a, u8 w) -> u64 { return read(static_cast<u32>(a - base), w); },
            [this](u64 a, u8 w, u64 v) { write(static_cast<u32>(a - base), w, v); });
    }

    // The held commands complete now, in order.
    void releaseHeld() {
        // A held command moved no data when it was fetched and moves none now: a held read
        // completes with success but leaves the host buffer as it was.
        std::vector<Held> held;
        held.swap(held_);
        for (const Held& h : held) post(h.sqid, h.cid, 0);
    }
    size_t heldCount() const { return held_.size(); }
    // An unsolicited completion with that CID on a queue (a stray or a late one).
    void postRaw(u16 sqid, u16 cid, u16 status) { post(sqid, cid, status); }

    // One record serves both kinds of queue; the fields of the other kind stay 0.
    struct Queue {
        u64 base = 0;
        u16 entries = 0;
        u16 head = 0;  // SQ: the controller's fetch point; CQ: its tail
        // Starts at 1, so the first entries differ from a completion queue that the host has
        // zeroed.
        u8 phase = 1;
        u16 cqid = 0;
        u32 vector = 0;
        bool interrupts = false;
    };
    // Keyed by queue id. Entry 0 of each is the admin queue, which exists only while CC.EN is set.
    std::map<u16, Queue> sqs, cqs;

private:
    struct Held {
        u16 sqid, cid;
    };
    std::vector<Held> held_;

    u32 dstrd() const { return static_cast<u32>(cap >> 32 & 0xF); }
    // Bytes between doorbells: DSTRD 0 gives 4, DSTRD 1 gives 8.
    u32 stride() const { return 4u << dstrd(); }

    u64 read(u32 off, u8 width) {
        u64 v = 0;
        // The 64-bit registers are read as two dwords, with the upper half at offset + 4. Unknown
        // offsets read as 0.
        switch (off & ~3u) {
        case kNvmeCap: v = cap; break;
        case kNvmeCap + 4: v = cap >> 32; break;
        case kNvmeVs: v = vs; break;
        case kNvmeCc: v = cc; break;
        case kNvmeCsts: v = csts; break;
        case kNvmeAqa: v = aqa; break;
        case kNvmeAsq: v = asq; break;
        case kNvmeAsq + 4: v = asq >> 32; break;
        case kNvmeAcq: v = acq; break;
        case kNvmeAcq + 4: v = acq >> 32; break;
        default: break;
        }
        return width >= 4 ? v & 0xFFFFFFFFu : v;
    }

    void write(u32 off, u8, u64 value) {
        const u32 v = static_cast<u32>(value);
        switch (off) {
        case kNvmeCc: writeCc(v); return;
        case kNvmeAqa:
            aqa = v;
            events.push_back("AQA");
            return;
        case kNvmeAsq:
            // Only the written half changes, so the halves may come in either order. The event is
            // logged for the low half alone, which gives one event per programming of the
            // register.
            asq = (asq & ~0xFFFFFFFFull) | v;
            events.push_back("ASQ");
            return;
        case kNvmeAsq + 4: asq = (asq & 0xFFFFFFFFull) | static_cast<u64>(v) << 32; return;
        case kNvmeAcq:
            acq = (acq & ~0xFFFFFFFFull) | v;
            events.push_back("ACQ");
            return;
        case kNvmeAcq + 4: acq = (acq & 0xFFFFFFFFull) | static_cast<u64>(v) << 32; return;
        default: break;
        }
        // Writes to registers without a case above, such as CAP or CSTS, have no effect.
        if (off < kNvmeDoorbellBase) return;
        // Doorbells alternate: SQ tail, then CQ head, for each queue. With a stride of 4, offset 8
        // is index 2, the tail of queue 1. CQ head writes are ignored, so post never checks the CQ
        // for room.
        const u32 index = (off - kNvmeDoorbellBase) / stride();
        const u16 qid = static_cast<u16>(index / 2);
        if (index % 2 == 0) ring(qid, static_cast<u16>(v));
    }

    // Only a change of the enable bit acts on the queues; writing CC again with EN still set keeps
    // them as they are.
    void writeCc(u32 v) {
        const bool was = (cc & kNvmeCcEnable) != 0;
        cc = v;
        if ((v & kNvmeCcEnable) != 0 && !was) {
            events.push_back("EN");
            // ASQ, ACQ and AQA are sampled here, so they must be programmed before the enable. AQA
            // sizes are zero-based: a field of 1 means two entries.
            sqs[0] = Queue{asq, static_cast<u16>((aqa & 0xFFF) + 1), 0, 1, 0, 0, true};
            cqs[0] = Queue{acq, static_cast<u16>((aqa >> 16 & 0xFFF) + 1), 0, 1, 0, 0, true};
            csts |= kNvmeCstsReady;
        } else if ((v & kNvmeCcEnable) == 0 && was) {
            events.push_back("DIS");
            csts &= ~kNvmeCstsReady;
            // Held commands outlive the reset, but with no completion queue left post drops them.
            sqs.clear();
            cqs.clear();
        }
        // A shutdown request is reported as done within the same write.
        if ((v & kNvmeCcShnMask) != 0) csts = (csts & ~kNvmeCstsShstMask) | kNvmeCstsShstDone;
    }

    // Runs entries from the fetch point up to the new tail. A tail beyond the queue's size would
    // never equal the head, so the number of rounds is bounded.
    void ring(u16 qid, u16 tail) {
        auto it = sqs.find(qid);
        if (it == sqs.end()) return;
        // The queue may be deleted while its commands run: copy what we need.
        for (u32 guard = 0; guard < 1024; ++guard) {
            it = sqs.find(qid);
            if (it == sqs.end() || it->second.head == tail) return;
            Queue& q = it->second;
            NvmeSqEntry e{};
            sim().readBytes(q.base + static_cast<u64>(q.head) * 64, &e, sizeof e);
            // The head moves before the command runs, so the SQ head in its completion already
            // counts this entry.
            q.head = static_cast<u16>((q.head + 1) % q.entries);
            if (qid == 0) admin(e);
            else io(qid, e);
        }
    }

    // If the submission queue is gone, the completion goes to the admin CQ with SQ head 0; without
    // a CQ it is dropped.
    void post(u16 sqid, u16 cid, u16 status, u32 dw0 = 0) {
        auto s = sqs.find(sqid);
        const u16 cqid = s != sqs.end() ? s->second.cqid : 0;
        auto c = cqs.find(cqid);
        if (c == cqs.end()) return;
        Queue& q = c->second;
        NvmeCqEntry e{};
        e.dw0 = dw0;
        e.sqHead = s != sqs.end() ? s->second.head : 0;
        e.sqId = sqid;
        e.cid = cid;
        // The phase tag is bit 0 and the status starts at bit 1: status 0x80 with phase 1 is
        // stored as 0x101.
        e.status = static_cast<u16>(status << 1 | q.phase);
        sim().writeBytes(q.base + static_cast<u64>(q.head) * 16, &e, sizeof e);
        // The phase flips at each wrap, which is how the host tells a new entry from one of the
        // previous round.
        if (++q.head == q.entries) {
            q.head = 0;
            q.phase ^= 1;
        }
    }

    // The data pages an entry names, for len bytes.
    std::vector<u64> pages(const NvmeSqEntry& e, u64 len) {
        std::vector<u64> out{e.prp1};
        // PRP1 may start inside a page. For 12288 bytes at 0x3000800 it covers 2048, and the 10240
        // left need three list entries.
        u64 covered = 4096 - (e.prp1 & 0xFFF);
        if (covered >= len) return out;
        // When the rest fits in one page, PRP2 is that page itself and not a list.
        if (len - covered <= 4096) {
            out.push_back(e.prp2);
            return out;
        }
        u64 list = e.prp2;
        for (u32 i = 0; covered < len; ++i) {
            if (i == 511) {
                u64 next = 0;
                sim().readBytes(list + 511 * 8, &next, 8);
                list = next;
                i = 0;
            }
            u64 p = 0;
            sim().readBytes(list + static_cast<u64>(i) * 8, &p, 8);
            out.push_back(p);
            covered += 4096;
        }
        return out;
    }

    void transfer(const NvmeSqEntry& e, u8* data, u64 len, bool toHost) {
        const std::vector<u64> ps = pages(e, len);
        u64 done = 0;
        for (size_t i = 0; i < ps.size() && done < len; ++i) {
            const u64 at = ps[i];
            // A piece ends at the page boundary or at the end of the data, whichever comes first.
            const u64 n = std::min<u64>(len - done, 4096 - (at & 0xFFF));
            if (toHost) sim().writeBytes(at, data + done, n);
            else sim().readBytes(at, data + done, n);
            done += n;
        }
    }

    // CNS 1 gives the controller data; every other CNS is answered as Identify Namespace for the
    // entry's NSID, which is one-based.
    void identify(const NvmeSqEntry& e) {
        u8 d[4096] = {};
        const u32 cns = e.cdw10 & 0xFF;
        if (cns == 1) {
            memcpy(d + kNvmeIdCtrlSerial, "FAKESERIAL", 10);
            memcpy(d + kNvmeIdCtrlModel, "FAKE NVME", 9);
            d[kNvmeIdCtrlMdts] = mdts;
            const u32 nn = static_cast<u32>(namespaces.size());
            memcpy(d + kNvmeIdCtrlNn, &nn, 4);
            memcpy(d + kNvmeIdCtrlHmpre, &hmpre, 4);
            memcpy(d + kNvmeIdCtrlHmmin, &hmmin, 4);
            d[kNvmeIdCtrlVwc] = 1;
        } else if (e.nsid >= 1 && e.nsid <= namespaces.size()) {
            const FakeNvmeNs& ns = namespaces[e.nsid - 1];
            memcpy(d + kNvmeIdNsNsze, &ns.sectors, 8);
            memcpy(d + kNvmeIdNsNcap, &ns.sectors, 8);
            // Format 0 is the one in use, so the metadata size and sector shift below describe the
            // namespace.
            d[kNvmeIdNsFlbas] = 0;
            memcpy(d + kNvmeIdNsLbaf, &ns.metadata, 2);
            d[kNvmeIdNsLbaf + 2] = static_cast<u8>(ns.lbads);
        } else {
            post(0, e.cid, 0x0B);  // invalid namespace
            return;
        }
        // The data goes out before the completion, because the host may read the buffer as soon as
        // it sees the completion.
        transfer(e, d, 4096, true);
        post(0, e.cid, 0);
    }

    void admin(const NvmeSqEntry& e) {
        adminCommands.push_back(e);
        // A failing command changes no state: after a refused Delete SQ the queue still runs.
        if (e.opcode == failAdminOpcode) {
            post(0, e.cid, 0x02);
            return;
        }
        // Only the queue commands use these two. The size is zero-based: cdw10 0x003F0002 is queue
        // 2 with 64 entries.
        const u16 qid = static_cast<u16>(e.cdw10 & 0xFFFF);
        const u16 size = static_cast<u16>((e.cdw10 >> 16) + 1);
        switch (e.opcode) {
        case kNvmeAdminIdentify:
            events.push_back("IDENTIFY");
            identify(e);
            return;
        case kNvmeAdminGetFeatures:
            // Both counts are zero-based, so 8 granted queues of each kind are returned as
            // 0x00070007.
            if ((e.cdw10 & 0xFF) == kNvmeFidQueueCount)
                post(0, e.cid, 0, static_cast<u32>(grantedQueues - 1) | static_cast<u32>(grantedQueues - 1) << 16);
            else post(0, e.cid, 0, 1);
            return;
        case kNvmeAdminSetFeatures: post(0, e.cid, 0); return;
        case kNvmeAdminCreateCq:
            events.push_back("CREATE_CQ " + std::to_string(qid));
            cqs[qid] = Queue{e.prp1, size, 0, 1, 0, e.cdw11 >> 16, (e.cdw11 & 2) != 0};
            post(0, e.cid, 0);
            return;
        case kNvmeAdminCreateSq:
            events.push_back("CREATE_SQ " + std::to_string(qid));
            if (cqs.count(static_cast<u16>(e.cdw11 >> 16)) == 0) {
                post(0, e.cid, 0x100 | 0x00);  // completion queue invalid
                return;
            }
            sqs[qid] = Queue{e.prp1, size, 0, 1, static_cast<u16>(e.cdw11 >> 16), 0, false};
            post(0, e.cid, 0);
            return;
        case kNvmeAdminDeleteSq:
            sqs.erase(qid);
            post(0, e.cid, 0);
            return;
        case kNvmeAdminDeleteCq:
            // No check for submission queues that still use it; their later completions would be
            // dropped.
            cqs.erase(qid);
            post(0, e.cid, 0);
            return;
        case kNvmeAdminAbort:
            // The abort is only counted. A held command stays held, so its completion can still
            // come late.
            ++aborts;
            post(0, e.cid, 0);
            return;
        default: post(0, e.cid, 0); return;
        }
    }

    void io(u16 qid, const NvmeSqEntry& e) {
        ioCommands.push_back(e);
        if (holdIo.count(e.opcode) != 0) {
            held_.push_back({qid, e.cid});
            return;
        }
        if (e.opcode == kNvmeCmdRead || e.opcode == kNvmeCmdWrite) {
            const u64 lba = static_cast<u64>(e.cdw11) << 32 | e.cdw10;
            // The block count is zero-based: 7 means 8 sectors, 4096 bytes.
            const u64 bytes = ((e.cdw12 & 0xFFFF) + 1ull) * 512;
            if ((lba * 512 + bytes) > disk.size()) {
                post(qid, e.cid, 0x80);  // LBA out of range
                return;
            }
            transfer(e, disk.data() + lba * 512, bytes, e.opcode == kNvmeCmdRead);
        }
        // Flush and any other opcode that reaches this point succeed without touching the disk.
        post(qid, e.cid, 0);
    }
};
