// libFuzzer target: the virtual AHCI HBA under a hostile guest. The input
// fills the guest's command list and command tables (inside the OS's
// memory, 1 MB to 17 MB) and then drives register reads and writes of the
// whole window; a fake device answers at once, fails, or leaves commands in
// hardware for a port interrupt the input raises. Whatever the input, no
// byte outside the OS's memory changes, every request the device sees
// carries the HBA's own copy of at most 600 PRD entries, and the sanitizer
// catches any access past the HBA's records.
#include <cstring>
#include <vector>

#include "kernel/hw.h"
#include "storage/ata_device.h"
#include "storage/vahci_hba.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u16 kOs = 1;
constexpr u32 kOsType = 2;
constexpr u64 kMb = 0x100000;
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 16 * kMb;
constexpr u64 kClb = 2 * kMb;
constexpr u64 kFb = kClb + 0x1000;
constexpr u64 kTables = 3 * kMb;
constexpr u32 kTableBytes = 0x4000;
constexpr u64 kSentinelBelow = kOwnBase - 0x1000;
constexpr u64 kSentinelAbove = kOwnBase + kOwnSize;
constexpr u32 kSentinelBytes = 0x1000;
constexpr u8 kSentinel = 0xA5;
constexpr u32 kMaxOps = 64;

MemRange nodes[1];
GuestMemory view;
AtaDev device;
u8 answerMode;
VahciHba* hba;

bool bind(const PciDevice*, u32, u32 port, VahciBinding* out) {
    if (port > 1) return false;
    out->device = &device;
    out->drive = nullptr;
    out->atapi = static_cast<u8>(port);
    return true;
}

const VahciCommandTable* ownTable() { return hba->ports[0].table; }
const VahciCommandTable* otherTable() { return hba->ports[1].table; }

u32 dispatch(AtaDevQueue* q) {
    if (q->active != nullptr) return kAtaDispatchIdle;
    AtaRequest* r = ataTakeNext(q);
    if (r == nullptr) return kAtaDispatchIdle;
    const AtaCmd& c = r->cmd;
    if (c.dataKind == kAtaDataAhciPrd) {
        // The HBA's own copy, never guest memory that could change.
        if (c.ahciPrd != ownTable()->prd && c.ahciPrd != otherTable()->prd) __builtin_trap();
        if (c.prdCount == 0 || c.prdCount > kVahciMaxPrds) __builtin_trap();
    }
    if (answerMode % 3 == 2) {
        __atomic_store_n(&r->state, kAtaStateInHardware, __ATOMIC_RELEASE);
        if (r->started != nullptr) r->started(r, r->startedArgument, kAtaStateInHardware, &r->cmd);
        return kAtaDispatchInHardware;
    }
    const u32 state = answerMode % 3 == 0 ? kAtaStateDone : kAtaStateFailed;
    r->status = kAtaStatusReady;
    __atomic_store_n(&r->state, state, __ATOMIC_RELEASE);
    ataFinishActive(q, false);
    return state;
}

void fillSentinels() {
    std::vector<u8> s(kSentinelBytes, kSentinel);
    hwPhysWrite(kSentinelBelow, s.data(), kSentinelBytes);
    hwPhysWrite(kSentinelAbove, s.data(), kSentinelBytes);
}

void checkSentinels() {
    std::vector<u8> s(kSentinelBytes);
    for (u64 at : {kSentinelBelow, kSentinelAbove}) {
        hwPhysRead(at, s.data(), kSentinelBytes);
        for (u8 b : s)
            if (b != kSentinel) __builtin_trap();
    }
}

template <typename T>
T take(const u8*& data, size_t& size) {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    sim().reset();
    nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
    gmInit(&view, nodes);
    gmAddOwnerType(&view, kOsType);
    if (ataInitRequestPool(1, 1) != 0) return 0;
    device = AtaDev{};
    ataDevQueueInit(&device, 0, dispatch);
    vahciSetBinder(bind);
    hba = vahciCreate(nullptr, kOs, 0x3, 0x1F, &view);
    if (hba == nullptr) return 0;
    fillSentinels();

    // The input: the device's answer, a run of register operations, the
    // command headers of both ports' lists (their table addresses picked
    // among the tables or taken as given), then the tables' bytes.
    answerMode = take<u8>(data, size);
    const u32 opCount = take<u8>(data, size) % (kMaxOps + 1);
    struct Op {
        u8 kind, port;
        u16 offset;
        u32 value;
    };
    Op ops[kMaxOps];
    for (u32 i = 0; i < opCount; ++i) ops[i] = take<Op>(data, size);
    for (u32 slot = 0; slot < kVahciSlots; ++slot) {
        AhciCommandHeader h{};
        h.flags = take<u32>(data, size);
        const u16 pick = take<u16>(data, size);
        const u64 table = (pick & 0x8000) != 0 ? static_cast<u64>(pick) << 12 : kTables + (pick & 0x3F) * 0x100ull;
        h.tableLow = static_cast<u32>(table);
        for (u32 port = 0; port < 2; ++port)
            gmWrite(&view, kClb + port * kVahciCommandListBytes + slot * sizeof h, &h, sizeof h);
    }
    const size_t tables = size < kTableBytes ? size : kTableBytes;
    gmWrite(&view, kTables, data, static_cast<u32>(tables));

    for (u32 i = 0; i < opCount; ++i) {
        const Op& o = ops[i];
        const u32 port = o.port & 1;
        const u32 base = ahciPortOffset(port);
        switch (o.kind % 6) {
        case 0: vahciReadRegister(hba, o.offset & 0x1FFFu); break;
        case 1: vahciWriteRegister(hba, o.offset & 0x1FFFu, o.value); break;
        case 2:
            vahciWriteRegister(hba, base + kAhciPxClb, static_cast<u32>(kClb + port * kVahciCommandListBytes));
            vahciWriteRegister(hba, base + kAhciPxFb, static_cast<u32>(kFb + port * kVahciFisAreaBytes));
            vahciWriteRegister(hba, base + kAhciPxIe, o.value);
            vahciWriteRegister(hba, kAhciGhc, kAhciGhcIe);
            vahciWriteRegister(hba, base + kAhciPxCmd, kAhciCmdSt | kAhciCmdFre);
            break;
        case 3: vahciWriteRegister(hba, base + kAhciPxCi, o.value); break;
        case 4:
            // The port interrupt of a command left in hardware.
            if (device.active != nullptr) {
                device.portRequest = device.active;
                device.portCommand.status = static_cast<u8>(o.value);
                device.portCommand.transferred = o.value >> 8;
                vahciOnRequestStep(&hba->ports[port], o.offset & 0x7, 0, 0);
            }
            break;
        default: answerMode = static_cast<u8>(o.value); break;
        }
        checkSentinels();
    }
    vahciDestroy(hba);
    hba = nullptr;
    if (device.active != nullptr || device.pending != nullptr) __builtin_trap();
    if (ataPoolFree() != ataPoolSize()) __builtin_trap();
    vahciSetBinder(nullptr);
    return 0;
}
