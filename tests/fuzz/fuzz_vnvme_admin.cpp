// libFuzzer target: the virtual NVMe controller's admin commands on
// guest-written entries. The input is a controller configuration byte and a
// run of 64-byte admin commands executed on an enabled controller, with a
// fake namespace that lends host queues and sometimes refuses; the OS owns
// 1 MB to 9 MB. Whatever the input, every guest queue that exists lies in
// the OS's writable memory, an I/O queue exists only with 64/16-byte
// entries, a completion queue's vector is below the offered count, and a
// completion queue that a submission queue names exists.
#include <cstdlib>
#include <cstring>

#include "storage/drive_config.h"
#include "storage/vnvme/vnvme_controller.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kOs = 1;
constexpr u32 kOsType = 2;
constexpr u64 kMb = 0x100000;
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 8 * kMb;
constexpr u64 kAsq = 0x100000;
constexpr u64 kAcq = 0x101000;
constexpr u32 kOffered = 4;
constexpr u32 kMaxCommands = 64;

MemRange nodes[2];
GuestMemory view;
NvmeNamespaceOps ops;
NvmeNamespace ns;
DriveRecord drive;
PartitionAssignment part;
NvmeHostSq hostSqs[8];
NvmeHostCq hostCqs[8];
u32 nextSq, nextCq;
u8 refusals;  // bit per call: the host refuses

bool refuse() {
    const bool r = (refusals & 1) != 0;
    refusals = static_cast<u8>(refusals >> 1 | refusals << 7);
    return r;
}

void setUp() {
    sim().reset();
    nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
    gmInit(&view, nodes);
    gmAddOwnerType(&view, kOsType);
    ops.queueLimits = [](NvmeNamespace*, u32, u32* s, u32* c) {
        *s = 7;
        *c = 7;
        return true;
    };
    ops.getInfo = [](NvmeNamespace*, u32 kind, void* buffer) {
        if (kind == kNvmeInfoGuestCqs) *static_cast<u32*>(buffer) = kOffered;
        else memset(buffer, 0x33, kNvmeIdentifyBytes);
        return true;
    };
    ops.createHostSq = [](NvmeNamespace*, u32, u32, u32, u32) -> NvmeHostSq* {
        return refuse() ? nullptr : &hostSqs[nextSq++ % 8];
    };
    ops.createHostCq = [](NvmeNamespace*, u32, u32, u32, bool) -> NvmeHostCq* {
        return refuse() ? nullptr : &hostCqs[nextCq++ % 8];
    };
    ops.releaseHostSq = [](NvmeNamespace*, NvmeHostSq*) { return !refuse(); };
    ops.releaseHostCq = [](NvmeNamespace*, NvmeHostCq*) { return !refuse(); };
    ops.moveCqInterrupt = [](NvmeNamespace*, NvmeHostCq*, u32) { return true; };
    ops.getLogPage = [](NvmeNamespace*, const NvmeSqEntry*, u32) { return !refuse(); };
    ops.submitGuest = [](NvmeNamespace*, NvmeHostSq*, const NvmeSqEntry*, u32) { return 2u; };
    ns.ops = &ops;
    drive.capacity = 100000;
    drive.owner = kDrvOsNone;
    drive.usableFirst = 34;
    drive.usableLast = 99000;
    part.os = kOs;
    part.firstLba = 34;
    part.lastLba = 999;
    drive.partitions = &part;
}

bool ownWritable(u64 at, u64 bytes) { return gmContains(&view, at, bytes) && gmWritable(&view, at, bytes); }

void check(const NvmeVirtDev* d) {
    for (u32 i = 1; i <= d->sqLimit; ++i) {
        const NvmeVirtSq* sq = d->sqs[i];
        if (sq == nullptr) continue;
        if (!ownWritable(sq->base, (sq->sizeMinus1 + 1ull) * kNvmeSqEntryBytes)) abort();
        if (sq->cqId == 0 || sq->cqId > d->cqLimit || d->cqs[sq->cqId] == nullptr) abort();
        if ((d->cc >> 16 & 0xF) != kVnvmeIoSqes) abort();
    }
    for (u32 i = 1; i <= d->cqLimit; ++i) {
        const NvmeVirtCq* cq = d->cqs[i];
        if (cq == nullptr) continue;
        if (!ownWritable(cq->base, (cq->sizeMinus1 + 1ull) * kNvmeCqEntryBytes)) abort();
        if (cq->interruptsOn != 0 && cq->vector >= kOffered) abort();
        if ((d->cc >> 20 & 0xF) != kVnvmeIoCqes) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    if (size < 2) return 0;
    refusals = data[1];
    NvmeVirtDev* d = nvmeVirtDevCreateOn(&ns, &drive, &view, kOs, 0xFFFF);
    if (d == nullptr) abort();
    nvmeVirtDevProcess(d, kNvmeAqa, 0x000F000F, 0, 4);
    nvmeVirtDevProcess(d, kNvmeAsq, static_cast<u32>(kAsq), 0, 4);
    nvmeVirtDevProcess(d, kNvmeAcq, static_cast<u32>(kAcq), 0, 4);
    // Entry sizes from the first byte: mostly the valid 6/4.
    const u32 sizes = (data[0] & 0x80) != 0 ? (data[0] & 0xFFu) << 16 : 0x00460000u;
    nvmeVirtDevProcess(d, kNvmeCc, kNvmeCcEnable | sizes, 0, 4);
    data += 2;
    size -= 2;
    for (u32 n = 0; n < kMaxCommands && size >= sizeof(NvmeSqEntry); ++n) {
        NvmeSqEntry c{};
        memcpy(&c, data, sizeof c);
        data += sizeof c;
        size -= sizeof c;
        u32 dw0 = 0;
        nvmeVirtDevAdmin(d, &c, 0, &dw0);
        check(d);
    }
    nvmeVirtDevDestroy(d);
    return 0;
}
