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
constexpr u64 kTables = 3 * kMb;
constexpr u32 kTableBytes = 0x4000;
constexpr u64 kSentinelBelow = kOwnBase - 0x1000;
constexpr u64 kSentinelAbove = kOwnBase + kOwnSize;
constexpr u32 kSentinelBytes = 0x1000;
constexpr u8 kSentinel = 0xA5;
constexpr u32 kMaxOps = 256;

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

    answerMode = take<u8>(data, size);
    const size_t list = size < kVahciCommandListBytes ? size : kVahciCommandListBytes;
    gmWrite(&view, kClb, data, static_cast<u32>(list));
    data += list, size -= list;
    const size_t tables = size < kTableBytes ? size : kTableBytes;
    gmWrite(&view, kTables, data, static_cast<u32>(tables));
    data += tables, size -= tables;

    for (u32 op = 0; op < kMaxOps && size != 0; ++op) {
        const u16 kind = take<u16>(data, size);
        const u32 offset = take<u16>(data, size) & 0x1FFFu;
        const u32 value = take<u32>(data, size);
        switch (kind % 4) {
        case 0: vahciReadRegister(hba, offset); break;
        case 1: vahciWriteRegister(hba, offset, value); break;
        case 2:
            // The port interrupt of a command left in hardware.
            if (device.active != nullptr) {
                device.portRequest = device.active;
                device.portCommand.status = static_cast<u8>(value);
                device.portCommand.transferred = value >> 8;
                vahciOnRequestStep(&hba->ports[(kind >> 2) & 1], value & 0x7, 0, 0);
            }
            break;
        default: answerMode = static_cast<u8>(value); break;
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
