// Guest data transfers: PRD tables built from every kind of data
// description and the refusals, substitute sectors placed into request
// data, guest lists narrowed to part of their sectors, TRIM range lists.
#include "storage/guest_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"

// Found by the comparisons of the standard library: outside the anonymous
// namespace.
bool operator==(const AhciPrd& a, const AhciPrd& b) {
    // All four fields take part, so a table entry with the right address and count still fails the
    // comparison when its reserved field is not 0 or a flag bit was lost.
    return a.baseLow == b.baseLow && a.baseHigh == b.baseHigh && a.reserved == b.reserved &&
           a.countAndFlags == b.countAndFlags;
}
std::ostream& operator<<(std::ostream& os, const AhciPrd& e) {
    return os << std::hex << "{0x" << e.baseHigh << ":" << e.baseLow << ", count and flags 0x" << e.countAndFlags
              << "}";
}

namespace {

constexpr u16 kOs = 1;
constexpr u32 kOsType = 2;  // the OS's boot-CPU APIC id: its memory's type
// The view is never told about this type, so memory of this type stays outside what OS 1 may use.
constexpr u32 kOtherType = 3;
constexpr u32 kReadDmaExt = 0x25;
constexpr u32 kWriteDmaExt = 0x35;
constexpr u64 kMb = 0x100000;

// Guest memory of OS 1: 1 MB to 17 MB at its own address, then 1 MB
// relocated to host 64 MB (guest 17 MB to 18 MB), a read-only window at
// guest 48 MB (host 80 MB). Host 32 MB is another OS's; guest page 0 and
// host 96 MB (a hypervisor buffer) are not the OS's.
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 16 * kMb;
// Guest 17 MB follows the OS's own memory without a gap, while its host address jumps to 64 MB. A
// range that is continuous for the guest can therefore need two host ranges, and the split cases
// below all use this boundary.
constexpr u64 kRelocatedGuest = kOwnBase + kOwnSize;
constexpr u64 kRelocatedHost = 64 * kMb;
constexpr u64 kRelocatedSize = kMb;
// The refusal messages print these addresses in hex: 32 MB is 0x02000000, the window at 48 MB is
// 0x03000000 and the buffer at 96 MB is 0x06000000.
constexpr u64 kOtherOs = 32 * kMb;
constexpr u64 kReadOnlyGuest = 48 * kMb;
constexpr u64 kReadOnlyHost = 80 * kMb;
constexpr u64 kHvBuffer = 96 * kMb;

// Builds an entry the way the AHCI table stores it, with the byte count minus one: 0x200 bytes
// become 0x1FF, and 4 MB become 0x3FFFFF, which fills the 22 count bits. Bits in upper are ORed in
// unshifted, so they must lie above those 22. A size of 0 must not be passed, since the
// subtraction would wrap and set every bit.
AhciPrd ahci(u64 address, u32 bytes, u32 upper = 0) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32), 0, upper | (bytes - 1)};
}
// Unlike the AHCI entry, the count is stored as given, so the cases can pass 0 and 1 literally.
// Only the entry built with last set carries the end-of-table flag.
IdePrdEntry ide(u32 address, u16 count, bool last = false) {
    return {address, count, static_cast<u16>(last ? kIdePrdEndOfTable : 0)};
}

// Gives each test a fresh guest memory view over three linked ranges and makes it reachable for
// the transfer code through a registered lookup function, which TearDown removes again.
class GuestTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Log output goes to the serial sink because the tests look for the refusal messages in
        // serialText().
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        // The last value is the guest address of a relocated range. kMemNoGuestAddress marks a
        // range that the guest sees at its host address, so only the third node gets a real one.
        nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
        nodes[1] = {nullptr, nullptr, nullptr, kOtherOs, kMb, kOtherType, kMemNoGuestAddress};
        nodes[2] = {nullptr, nullptr, nullptr, kRelocatedHost, kRelocatedSize, kOsType, kRelocatedGuest};
        // Links 0 with 1 and 1 with 2 in both directions. The outer ends keep the null pointers
        // from the initialisers and so terminate the list.
        for (u32 i = 0; i + 1 < 3; ++i) {
            nodes[i].next = &nodes[i + 1];
            nodes[i + 1].prev = &nodes[i];
        }
        // The list is complete before the view receives its head; owner types and windows are
        // added to the view afterwards.
        gmInit(&view, nodes);
        // Only the OS's own type is added, which is what separates nodes 0 and 2 from the other
        // OS's node 1.
        ASSERT_EQ(gmAddOwnerType(&view, kOsType), 0u);
        ASSERT_EQ(gmAddWindow(&view, kReadOnlyGuest, kReadOnlyHost, 0x10000, true), 0u);
        // Must be set before the lookup is registered, because the lambda dereferences it for OS
        // 1.
        the = this;
        // The lambda has no captures and reaches the fixture through the static pointer. Any OS
        // number other than 1 yields null, which the case with OS 7 relies on.
        ataSetGuestViews([](u16 os) -> const GuestMemory* { return os == kOs ? &the->view : nullptr; });
    }
    void TearDown() override {
        // The lookup goes first: once the pointer is null, a call for OS 1 would dereference it.
        ataSetGuestViews(nullptr);
        the = nullptr;
    }

    // Fields not set here stay 0. The address is a guest address or a host address depending on
    // the kind and the OS number; the helper stores it without checking.
    static AtaCmd linear(u32 kind, u32 command, u64 address, u32 bytes, u16 os = kOs) {
        AtaCmd c{};
        c.command = command;
        c.osNumber = os;
        c.dataKind = kind;
        c.linearAddress = address;
        c.byteCount = bytes;
        return c;
    }

    static inline GuestTransferTest* the = nullptr;
    MemRange nodes[3] = {};
    GuestMemory view{};
};

// One request with the table it must produce. The lists are kept as vectors beside the command,
// and the loop connects them only once the cases are in their final place, as pointers taken while
// the cases are being copied would not survive.
struct PrdCase {
    const char* what;
    AtaCmd cmd;
    std::vector<AhciPrd> ahciList;     // kind 3
    std::vector<IdePrdEntry> ideList;  // kind 4
    std::vector<AhciPrd> expected;     // empty: refused
    const char* message;               // part of the log line, or null
};

// Builds a request without its list: the caller still has to set the entry pointer and prdCount.
// The byte count is what the entry sizes are compared with.
AtaCmd list(u32 kind, u32 command, u32 bytes, u16 os = kOs) {
    AtaCmd c{};
    c.command = command;
    c.osNumber = os;
    c.dataKind = kind;
    c.byteCount = bytes;
    return c;
}

// Makes n entries that follow each other without a gap: repeat(3, kMb, 0x200) starts at 0x100000,
// 0x100200 and 0x100400.
std::vector<AhciPrd> repeat(u32 n, u64 first, u32 bytes) {
    std::vector<AhciPrd> out;
    for (u32 i = 0; i < n; ++i) out.push_back(ahci(first + static_cast<u64>(i) * bytes, bytes));
    return out;
}

// Runs each case through ataBuildPrdTable and compares the complete result, so addresses, split
// points, sizes and flags are all checked. A refusal shows as a return value of 0.
TEST_F(GuestTransferTest, PrdTablesFromEveryKindAndTheirRefusals) {
    const u32 kInt = kAhciPrdInterrupt;
    // The largest size one entry can describe, so longer linear requests are cut into pieces of
    // this size.
    const u32 kFourMb = 4 * static_cast<u32>(kMb);
    // With hvPrdList set, the entry address is taken over as a host address, although the request
    // carries the number of OS 1.
    AtaCmd hvList = list(kAtaDataAhciPrd, kReadDmaExt, 0x200);
    hvList.hvPrdList = 1;
    // The substitute pointer has the same value as the address in the guest's entry. That match
    // must not exempt the entry from the memory check.
    AtaCmd substituteAddress = list(kAtaDataAhciPrd, kReadDmaExt, 0x200);
    substituteAddress.substitute = reinterpret_cast<void*>(static_cast<uintptr_t>(kHvBuffer));
    // The first 599 entries stay entries of their own. The last one starts 0x100 before the
    // relocated range and splits into two pieces of 0x100, so 600 guest entries need 601 table
    // entries.
    std::vector<AhciPrd> tooManyAfterSplit = repeat(599, kOwnBase, 0x200);
    tooManyAfterSplit.push_back(ahci(kRelocatedGuest - 0x100, 0x200));

    // Two limits differ by kind: a linear request may fill 599 entries and is refused when 2 more
    // bytes need a 600th, while a guest list may fill all 600. A byte count of 0 differs too: for
    // linear data it means 0x20000 bytes, for a list it is compared literally, so one entry of
    // 0x200 is refused. As an example of a split, the IDE entry of 0x1000 bytes at 0x200 before
    // the relocated range gives 0x200 and 0xE00; with the next 0x200 that makes the 0x1200
    // requested.
    const std::vector<PrdCase> cases = {
        {"8 MB linear in one part: two entries of 4 MB",
         linear(kAtaDataGuestLinear, kReadDmaExt, 2 * kMb, 8 * static_cast<u32>(kMb)),
         {},
         {},
         {ahci(2 * kMb, kFourMb), ahci(6 * kMb, kFourMb)},
         nullptr},
        {"linear across the relocated range: split at the host boundary",
         linear(kAtaDataGuestLinear, kReadDmaExt, kRelocatedGuest - 0x1000, 0x2000),
         {},
         {},
         {ahci(kRelocatedGuest - 0x1000, 0x1000), ahci(kRelocatedHost, 0x1000)},
         nullptr},
        {"linear byte count 0 is 128 KB",
         linear(kAtaDataGuestLinear, kReadDmaExt, 2 * kMb, 0),
         {},
         {},
         {ahci(2 * kMb, 0x20000)},
         nullptr},
        {"linear crossing out of the OS's memory",
         linear(kAtaDataGuestLinear, kReadDmaExt, kRelocatedGuest + kRelocatedSize - 0x1000, 0x2000),
         {},
         {},
         {},
         "/OS/1 ATA DMA memory is not writable for OS (0x011FF000 Size: 0x2000)"},
        {"read into a read-only window",
         linear(kAtaDataGuestLinear, kReadDmaExt, kReadOnlyGuest, 0x1000),
         {},
         {},
         {},
         "is not writable for OS (0x03000000 Size: 0x1000)"},
        {"write from a read-only window",
         linear(kAtaDataGuestLinear, kWriteDmaExt, kReadOnlyGuest, 0x1000),
         {},
         {},
         {ahci(kReadOnlyHost, 0x1000)},
         nullptr},
        {"write from another OS's memory",
         linear(kAtaDataGuestLinear, kWriteDmaExt, kOtherOs, 0x1000),
         {},
         {},
         {},
         "/OS/1 ATA DMA memory is not assigned to  OS (0x02000000 Size: 0x1000)"},
        {"odd linear byte count", linear(kAtaDataGuestLinear, kReadDmaExt, 2 * kMb, 0x201), {}, {}, {}, nullptr},
        {"odd linear address", linear(kAtaDataGuestLinear, kReadDmaExt, 2 * kMb + 1, 0x200), {}, {}, {}, nullptr},
        {"an OS without memory view", linear(kAtaDataGuestLinear, kReadDmaExt, 2 * kMb, 0x200, 7), {}, {}, {}, nullptr},
        {"hypervisor buffer used unchanged",
         linear(kAtaDataHvLinear, kReadDmaExt, kHvBuffer, 0x200),
         {},
         {},
         {ahci(kHvBuffer, 0x200)},
         nullptr},
        {"hypervisor request used unchanged",
         linear(kAtaDataGuestLinear, kReadDmaExt, kHvBuffer, 0x200, kDrvOsHypervisor),
         {},
         {},
         {ahci(kHvBuffer, 0x200)},
         nullptr},
        {"linear in 599 entries",
         linear(kAtaDataHvLinear, kReadDmaExt, kHvBuffer, 599 * kFourMb),
         {},
         {},
         repeat(599, kHvBuffer, kFourMb),
         nullptr},
        {"linear needing 600 entries",
         linear(kAtaDataHvLinear, kReadDmaExt, kHvBuffer, 599 * kFourMb + 2),
         {},
         {},
         {},
         "OS1 SG list invalid. Too many list entries."},
        {"guest AHCI entries rewritten with host addresses, upper bits kept",
         list(kAtaDataAhciPrd, kReadDmaExt, 0x2200),
         {ahci(kRelocatedGuest - 0x1000, 0x2000, kInt), ahci(2 * kMb, 0x200, 0x00400000)},
         {},
         {ahci(kRelocatedGuest - 0x1000, 0x1000, kInt), ahci(kRelocatedHost, 0x1000, kInt),
          ahci(2 * kMb, 0x200, 0x00400000)},
         nullptr},
        {"an entry at guest address 0 is checked",
         list(kAtaDataAhciPrd, kReadDmaExt, 0x200),
         {ahci(0, 0x200)},
         {},
         {},
         "/OS/1 ATA DMA memory is not writable for OS (0x00000000 Size: 0x200)"},
        {"an entry equal to the substitute buffer is checked",
         substituteAddress,
         {ahci(kHvBuffer, 0x200)},
         {},
         {},
         "(0x06000000 Size: 0x200)"},
        {"a list the hypervisor built is used unchanged",
         hvList,
         {ahci(kHvBuffer, 0x200)},
         {},
         {ahci(kHvBuffer, 0x200)},
         nullptr},
        {"sizes adding up to the 4096 bytes of 8 sectors",
         list(kAtaDataAhciPrd, kReadDmaExt, 4096),
         {ahci(2 * kMb, 0xE00), ahci(3 * kMb, 0x200)},
         {},
         {ahci(2 * kMb, 0xE00), ahci(3 * kMb, 0x200)},
         nullptr},
        {"sizes adding up to 4608 for 4096 bytes",
         list(kAtaDataAhciPrd, kReadDmaExt, 4096),
         {ahci(2 * kMb, 0x1000), ahci(3 * kMb, 0x200)},
         {},
         {},
         "OS1 Invalid size of SG list entries: 0x00001200 (Bytes to transfer: 0x00001000)"},
        {"an odd entry size", list(kAtaDataAhciPrd, kReadDmaExt, 0x201), {ahci(2 * kMb, 0x201)}, {}, {}, nullptr},
        {"an empty list", list(kAtaDataAhciPrd, kReadDmaExt, 0), {}, {}, {}, nullptr},
        {"entries for a byte count of 0",
         list(kAtaDataAhciPrd, kReadDmaExt, 0),
         {ahci(2 * kMb, 0x200)},
         {},
         {},
         "OS1 Invalid size of SG list entries: 0x00000200 (Bytes to transfer: 0x00000000)"},
        {"600 guest entries",
         list(kAtaDataAhciPrd, kReadDmaExt, 600 * 0x200),
         repeat(600, kOwnBase, 0x200),
         {},
         repeat(600, kOwnBase, 0x200),
         nullptr},
        {"601 guest entries",
         list(kAtaDataAhciPrd, kReadDmaExt, 601 * 0x200),
         repeat(601, kOwnBase, 0x200),
         {},
         {},
         "OS1 AHCI SG list invalid. Too many list entries. (601)"},
        {"600 guest entries whose split needs 601",
         list(kAtaDataAhciPrd, kReadDmaExt, 600 * 0x200),
         tooManyAfterSplit,
         {},
         {},
         "OS1 SG list invalid. Too many list entries."},
        {"IDE count 0 moves 64 KB",
         list(kAtaDataIdePrd, kReadDmaExt, 0x10000),
         {},
         {ide(2 * kMb, 0, true)},
         {ahci(2 * kMb, 0x10000)},
         nullptr},
        {"IDE count 1 also moves 64 KB",
         list(kAtaDataIdePrd, kReadDmaExt, 0x10000),
         {},
         {ide(2 * kMb, 1, true)},
         {ahci(2 * kMb, 0x10000)},
         nullptr},
        {"IDE entries across the relocated range",
         list(kAtaDataIdePrd, kWriteDmaExt, 0x1200),
         {},
         {ide(static_cast<u32>(kRelocatedGuest - 0x200), 0x1000), ide(2 * kMb, 0x200, true)},
         {ahci(kRelocatedGuest - 0x200, 0x200), ahci(kRelocatedHost, 0xE00), ahci(2 * kMb, 0x200)},
         nullptr},
        {"IDE sizes not adding up",
         list(kAtaDataIdePrd, kReadDmaExt, 0x400),
         {},
         {ide(2 * kMb, 0x200, true)},
         {},
         nullptr},
        {"IDE entry at the hypervisor buffer is checked",
         list(kAtaDataIdePrd, kReadDmaExt, 0x200),
         {},
         {ide(static_cast<u32>(kHvBuffer), 0x200, true)},
         {},
         "(0x06000000 Size: 0x200)"},
        {"IDE entries of the hypervisor",
         list(kAtaDataIdePrd, kReadDmaExt, 0x200, kDrvOsHypervisor),
         {},
         {ide(static_cast<u32>(kHvBuffer), 0x200, true)},
         {ahci(kHvBuffer, 0x200)},
         nullptr},
        {"no data", list(kAtaDataNone, 0xEC, 0x200), {}, {}, {}, nullptr},
    };
    // The entries add up to the byte count of the request made after the loop, so their number is
    // the only reason to refuse it.
    std::vector<IdePrdEntry> ide601(601, ide(2 * kMb, 0x200));
    for (const PrdCase& c : cases) {
        // Emptied for each case, so that a message left by an earlier one cannot satisfy the
        // search.
        sim().clearPortLog();
        // The cases are const, so the list pointers and counts are filled into a copy.
        AtaCmd cmd = c.cmd;
        cmd.ahciPrd = c.ahciList.data();
        if (cmd.dataKind == kAtaDataIdePrd) {
            cmd.idePrd = c.ideList.data();
            cmd.prdCount = static_cast<u32>(c.ideList.size());
        } else if (cmd.dataKind == kAtaDataAhciPrd) {
            cmd.prdCount = static_cast<u32>(c.ahciList.size());
        }
        // The marker entries make a slot that was counted but not written show up in the
        // comparison. The additional slot keeps a write of one entry too many inside the vector.
        std::vector<AhciPrd> table(kAtaMaxPrdEntries + 1, ahci(0xDEAD0000, 2));
        const u32 n = ataBuildPrdTable(&cmd, table.data());
        // Cut to the returned count, a refused request leaves an empty table, which equals the
        // empty expected list.
        table.resize(n);
        EXPECT_EQ(table, c.expected) << c.what;
        // Cases without a message check only the refusal or the table, not what was logged.
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what;
    }
    // Kind 4 with more than 600 entries gives the same message.
    sim().clearPortLog();
    AtaCmd cmd = list(kAtaDataIdePrd, kReadDmaExt, 601 * 0x200);
    cmd.idePrd = ide601.data();
    cmd.prdCount = 601;
    std::vector<AhciPrd> table(kAtaMaxPrdEntries);
    EXPECT_EQ(ataBuildPrdTable(&cmd, table.data()), 0u);
    EXPECT_NE(serialText().find("OS1 AHCI SG list invalid. Too many list entries. (601)"), std::string::npos);
}

// Copies one sector into each kind of request and reads the target memory back, including offsets
// at which the sector just fits and just fails to fit.
TEST_F(GuestTransferTest, SectorsPlacedIntoEveryKindOfRequestData) {
    std::vector<u8> sector(kAtaSectorBytes);
    // The factor 7 is odd, so the values repeat only after 256 bytes and data shifted by less than
    // that differs in every byte.
    for (u32 i = 0; i < kAtaSectorBytes; ++i) sector[i] = static_cast<u8>(i * 7 + 1);
    // Takes a host address, so relocated data is looked for at kRelocatedHost and not at its guest
    // address.
    auto hostBytes = [](u64 at, u32 n) {
        std::vector<u8> b(n);
        sim().readBytes(at, b.data(), n);
        return b;
    };
    auto part = [&](u32 from, u32 n) { return std::vector<u8>(sector.begin() + from, sector.begin() + from + n); };

    // A guest list whose second entry crosses into the relocated range:
    // offset 0x80 puts 0x80 bytes at the end of the first entry and the
    // rest across the host boundary.
    const AhciPrd entries[] = {ahci(2 * kMb, 0x100), ahci(kRelocatedGuest - 0x100, 0x400)};
    // The byte count equals the two entries together, 0x100 and 0x400.
    AtaCmd prd = list(kAtaDataAhciPrd, kReadDmaExt, 0x500);
    prd.ahciPrd = entries;
    prd.prdCount = 2;
    EXPECT_TRUE(ataCopySectorToRequest(sector.data(), 0x80, &prd));
    // The three pieces of 0x80, 0x100 and 0x80 bytes make up the whole sector of 0x200.
    EXPECT_EQ(hostBytes(2 * kMb + 0x80, 0x80), part(0, 0x80));
    EXPECT_EQ(hostBytes(kRelocatedGuest - 0x100, 0x100), part(0x80, 0x100));
    EXPECT_EQ(hostBytes(kRelocatedHost, 0x80), part(0x180, 0x80));
    EXPECT_FALSE(ataCopySectorToRequest(sector.data(), 0x400, &prd)) << "the list ends 0x100 bytes short";

    // Offset 0x200 plus a sector ends exactly at the byte count of 0x400 and is accepted; one byte
    // further would end at 0x401.
    AtaCmd guest = linear(kAtaDataGuestLinear, kReadDmaExt, 3 * kMb, 0x400);
    EXPECT_TRUE(ataCopySectorToRequest(sector.data(), 0x200, &guest));
    EXPECT_EQ(hostBytes(3 * kMb + 0x200, kAtaSectorBytes), sector);
    EXPECT_FALSE(ataCopySectorToRequest(sector.data(), 0x201, &guest)) << "past the byte count";

    sim().clearPortLog();
    // The request reads from the drive and therefore writes to memory, which the window forbids
    // even though its address is valid for the OS.
    AtaCmd readOnly = linear(kAtaDataGuestLinear, kReadDmaExt, kReadOnlyGuest, 0x200);
    EXPECT_FALSE(ataCopySectorToRequest(sector.data(), 0, &readOnly));
    EXPECT_NE(serialText().find("ATA DMA memory target is not assigned to OS1 (0x03000000 Size: 0x200)"),
              std::string::npos);
    // Looks at the host side of the window, where a write through it would have landed.
    EXPECT_EQ(hostBytes(kReadOnlyHost, 4), std::vector<u8>(4, 0)) << "nothing written";

    std::vector<u8> buffer(0x400);
    // A hypervisor address is used directly as a pointer here, so the target is a buffer of the
    // test itself and the result is read from the vector, not from simulated memory.
    AtaCmd hv = linear(kAtaDataHvLinear, kReadDmaExt, reinterpret_cast<uintptr_t>(buffer.data()), 0x400);
    EXPECT_TRUE(ataCopySectorToRequest(sector.data(), 0x200, &hv));
    EXPECT_EQ(std::vector<u8>(buffer.begin() + 0x200, buffer.end()), sector);
    EXPECT_FALSE(ataCopySectorToRequest(sector.data(), 0x201, &hv));

    // The request has no table: idePrd stays null and prdCount 0, and the copy has to report
    // failure.
    AtaCmd ideKind = list(kAtaDataIdePrd, kReadDmaExt, 0x200);
    EXPECT_FALSE(ataCopySectorToRequest(sector.data(), 0, &ideKind));
}

// Checks that a cut entry gets a new start and size but keeps its upper bits. Keeping 3 sectors
// after skipping 1 takes the second sector of the first entry, at 0x200 past its start, and the
// first two of the three sectors in the second entry.
TEST_F(GuestTransferTest, GuestListNarrowedToTheKeptSectors) {
    const u32 kInt = kAhciPrdInterrupt;
    // Two sectors, then three.
    const AhciPrd guest[] = {ahci(2 * kMb, 0x400, kInt), ahci(3 * kMb, 0x600, 0x00C00000)};
    struct Case {
        const char* what;
        // The size of the whole request, the sectors dropped at its start and the sectors kept
        // after them.
        u32 sectors, skip, take;
        std::vector<AhciPrd> expected;
    };
    // The refusals separate two limits. Skipping 4 and taking 2 needs 6 sectors: with a count of 5
    // the request is too short, with a count of 6 the request allows it but the two entries
    // describe only 5.
    const Case cases[] = {
        {"the middle three", 5, 1, 3, {ahci(2 * kMb + 0x200, 0x200, kInt), ahci(3 * kMb, 0x400, 0x00C00000)}},
        {"the leading two", 5, 0, 2, {ahci(2 * kMb, 0x400, kInt)}},
        {"the trailing one", 5, 4, 1, {ahci(3 * kMb + 0x400, 0x200, 0x00C00000)}},
        {"beyond the sector count", 5, 4, 2, {}},
        {"beyond the list", 6, 4, 2, {}},
        {"nothing taken", 5, 1, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<AhciPrd> out(kAtaMaxPrdEntries);
        // The call finishes before the resize, so it writes into the full-size vector, which is
        // then cut to the returned count. A return value of 0 gives the empty expected list.
        out.resize(ataTrimPrdList(out.data(), guest, 2, c.sectors, c.skip, c.take));
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// The drive layer's partition: LBAs 1000 to 1999 are the OS's.
bool partitionOnly(const AtaDevQueue*, u16 os, u64 first, u64 count) {
    // The count is compared with the room left instead of adding it to first, so no sum can
    // overflow, and the earlier test of first keeps the subtraction from wrapping. Range 1990 with
    // 10 passes as 10 are left; 1995 with 10 fails as only 5 are.
    return os == kOs && first >= 1000 && first < 2000 && count <= 2000 - first;
}

// Packs a range as the TRIM list stores it, with the LBA in the low 48 bits and the length in the
// top 16: range(1000, 10) is 0x000A0000000003E8. An LBA of more than 48 bits would run into the
// length.
u64 range(u64 lba, u64 length) { return lba | length << 48; }

TEST_F(GuestTransferTest, TrimRangesMustLieInThePartition) {
    // Lies in the memory the OS sees at its host address, so the bytes written to simulated memory
    // here are the ones the guest address leads to.
    constexpr u64 kList = 4 * kMb;
    struct Case {
        const char* what;
        std::vector<u64> ranges;
        bool allowed;
        const char* message;
    };
    // The messages name the last LBA as first plus length minus 1, so 5000 with 8 ends at 5007.
    // The range at the top of the 48-bit space must be reported beyond it and not wrapped to a low
    // LBA. A length of 0 ends the list, and as the first entry it makes the request fail even
    // though a valid range follows.
    const Case cases[] = {
        {"inside, ended by a length of 0", {range(1000, 10), range(1990, 10), range(0, 0)}, true, nullptr},
        {"the whole list inside", {range(1500, 8)}, true, nullptr},
        {"the second range in another partition",
         {range(1000, 10), range(5000, 8)},
         false,
         "Invalid TRIM command for unassigned LBAs 5000 - 5007 from OS1"},
        {"across the partition's end", {range(1995, 10)}, false, "LBAs 1995 - 2004 from OS1"},
        {"the top of the 48-bit space",
         {range(0xFFFFFFFFFFFFull, 0xFFFF)},
         false,
         "LBAs 281474976710655 - 281474976776189 from OS1"},
        {"an empty first range", {range(1000, 0), range(1000, 8)}, false, nullptr},
    };
    // Left zeroed, since partitionOnly ignores the queue it is given.
    AtaDevQueue dev{};
    for (const Case& c : cases) {
        sim().clearPortLog();
        // The byte count of the command is the exact size of the list, so a list without a closing
        // length of 0 ends there.
        sim().writeBytes(kList, c.ranges.data(), c.ranges.size() * sizeof(u64));
        AtaCmd cmd = linear(kAtaDataGuestLinear, kAtaCmdDataSetManagement, kList,
                            static_cast<u32>(c.ranges.size() * sizeof(u64)));
        // Bit 0 of the features selects TRIM within the data set management command.
        cmd.features = 1;
        EXPECT_EQ(ataCheckTrim(&dev, &cmd, partitionOnly), c.allowed) << c.what;
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what;
    }

    // One valid range is kept while a single property of the request changes at a time, so each
    // refusal has one cause. The accepted call in between shows that the list itself is good.
    std::vector<u64> inside = {range(1000, 8)};
    sim().writeBytes(kList, inside.data(), sizeof(u64));
    AtaCmd cmd = linear(kAtaDataGuestLinear, kAtaCmdDataSetManagement, kList, 8);
    EXPECT_FALSE(ataCheckTrim(&dev, &cmd, partitionOnly)) << "not a TRIM";
    cmd.features = 1;
    EXPECT_TRUE(ataCheckTrim(&dev, &cmd, partitionOnly));
    cmd.linearAddress = kOtherOs;
    EXPECT_FALSE(ataCheckTrim(&dev, &cmd, partitionOnly)) << "the list in another OS's memory";
    // The entry pointer stays null; the kind alone has to lead to the refusal.
    AtaCmd prdKind = list(kAtaDataAhciPrd, kAtaCmdDataSetManagement, 8);
    prdKind.features = 1;
    EXPECT_FALSE(ataCheckTrim(&dev, &prdKind, partitionOnly)) << "only linear lists";
}

}  // namespace
