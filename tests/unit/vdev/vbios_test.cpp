// The virtual BIOS's hypervisor side: the E820 map and its ACPI area, the
// service port's request stack, the information block in simulated low
// memory, and the INT 13h/10h/15h rules for calls that go to the real
// firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/emu_cpu.h"
#include "tests/sim/sim_machine.h"
#include "vdev/fwt_mp_table.h"
#include "vdev/fwt_pir_table.h"
#include "vdev/vbios.h"

namespace {

// The end of the OS's memory: 0x8000000 is 128 MB. The default second range of FakeHost, 0x100000
// + 0x7F00000, ends exactly here, so the ACPI area carved from its top lies in the last pages that
// the window of SetUp() covers. The message test also uses this end as the point where a read has
// to stop.
constexpr u64 kMemEnd = 0x8000000;

// Answers the BIOS's questions about the VM from plain fields and counts the calls that have an
// effect (stops, ipis, delays). A test changes the fields before the step that reads them. The
// guest memory is held by pointer only, so it has to outlive the host; the fixture's gm does.
class FakeHost : public VbiosHost {
public:
    explicit FakeHost(const GuestMemory* gm) : gm(gm) {}
    const GuestMemory* memory() override { return gm; }
    // Hands out a pointer into rangeList's own storage, not a copy. A change to the vector can
    // move that storage, so the E820 test assigns its ranges before it builds the Vbios.
    u32 ranges(const VbiosRange** list) override {
        *list = rangeList.data();
        return static_cast<u32>(rangeList.size());
    }
    // A size of 0 stands for a VM without such an area, which is the default here; the base then
    // has no meaning. With a size set, the map gains one reserved entry for the area.
    bool tbootArea(u64* base, u64* size) override {
        *base = tbBase;
        *size = tbSize;
        return tbSize != 0;
    }
    u32 vfctLength() override { return vfct; }
    bool biosPresent() override { return bios; }
    bool hasDriveDisk() override { return false; }
    u16 callerCx() override { return cx; }
    u64 callerSsBase() override { return ssBase; }
    void bootSelection(VbiosBootSelection* out) override {
        out->drive = 0;
        out->partition = 1;
        std::strcpy(out->name, "HDD0 PT2");
    }
    u32 bootCount() override { return 3; }
    void banners(char* version, char* product, char* third) override {
        std::strcpy(version, "v");
        std::strcpy(product, "p");
        std::strcpy(third, "t");
    }
    // The length alone says whether there is a table: with withSmbios false both pointers are
    // still filled in, but the answer is 0 and nothing of them is placed.
    u32 smbios(const u8** table, const u8** entry) override {
        *table = smTable;
        *entry = smEntry;
        return withSmbios ? sizeof smTable : 0;
    }
    // Stands in for the ACPI builder with one allocation of 0x200 bytes, whose address acpiAt
    // keeps so that a test can see that start() got here and that the allocator had room. The 20
    // returned is the length of the RSDP, and the information block shows it as rsdpLength.
    u32 buildAcpi(FwtAllocator* alloc, u8* rsdp, u32 max) override {
        acpiAt = alloc->alloc(0x200, 16);
        std::memcpy(rsdp, "RSD PTR ", 8);
        return max >= 20 ? 20 : 0;
    }
    // With 16 heads and 63 sectors a CHS address becomes LBA = (cylinder * 16 + head) * 63 +
    // sector - 1. Cylinder 0, head 1, sector 1 is therefore LBA 63, the first sector that
    // diskSectorsAllowed() accepts. The CHS cases below depend on these two numbers.
    bool diskGeometry(u8, u32* heads, u32* sectors) override {
        *heads = 16;
        *sectors = 63;
        return true;
    }
    // The partition is LBA 63 to 1062 of drive index 0; the BIOS number 0x80 has already been
    // turned into the index. The end is checked as well as the start: 16 sectors from LBA 1055
    // reach 1071, past the limit of 1063, and are turned down.
    bool diskSectorsAllowed(u8 drive, u64 lba, u32 count) override {
        return drive == 0 && lba >= 63 && lba + count <= 63 + 1000;
    }
    void stopOs() override { ++stops; }
    // A null line is the mark that lines were dropped. It is stored as a text of its own, because
    // a std::string cannot be built from null and the tests compare the list as a whole.
    void biosMessage(const char* line) override { messages.push_back(line != nullptr ? line : "(left out)"); }
    bool onBootCpu() override { return bootCpu; }
    void sendBootCpuIpi() override { ++ipis; }
    // The boot CPU's vector-60 handler runs during wait number ipiAtDelay.
    void delay10us() override {
        // The count is raised before the comparison, so the first wait is number 1 and an
        // ipiAtDelay of 0 matches none of the waits in these tests. That is how a test plays a
        // boot CPU that does not answer.
        if (++delays == ipiAtDelay && ipiBios != nullptr) ipiBios->ipiHandler();
    }

    const GuestMemory* gm;
    std::vector<VbiosRange> rangeList = {{0, 0x9F000, kE820Ram}, {0x100000, 0x7F00000, kE820Ram}};
    u64 tbBase = 0, tbSize = 0;
    u32 vfct = 0;
    bool bios = true;
    u16 cx = 0;
    u64 ssBase = 0;
    bool withSmbios = true;
    u8 smTable[0x40] = {1, 2, 3};
    // Byte 5 is the entry's length, 31, and the checksum at byte 4 is left 0. The bytes do not sum
    // to 0 as they stand, so a sum of 0 in guest memory shows that the BIOS filled in the
    // checksums after it set the table's address.
    u8 smEntry[31] = {'_', 'S', 'M', '_', 0, 31};
    u32 acpiAt = 0;
    u32 stops = 0;
    bool bootCpu = true;
    Vbios* ipiBios = nullptr;
    u32 ipis = 0;
    u32 delays = 0;
    u32 ipiAtDelay = 0;
    std::vector<std::string> messages;
};

// The BIOS-call machine: records what is forwarded; its bounce buffer is
// plain memory.
class FakeMachine : public VbiosCallMachine {
public:
    bool present() override { return true; }
    // Counts each hand-over in resumes, but stores a copy of the registers just for a message that
    // carries a frame. The copy is needed because tests later write the firmware's answer into the
    // same frame. With running left at 1 the call stays open until a test plays the completion
    // through the kept message pointer.
    bool resume(VbiosMessage* m) override {
        ++resumes;
        if (m->kind == kVbiosMsgFrame) forwarded.push_back(*m->frame);
        m->running = 1;  // the firmware runs the call
        message = m;
        return true;
    }
    // The address told to the BIOS, 0x70000, is what redirected registers must show, as segment
    // 0x7000. The bytes themselves live in the vector below, not in simulated memory at that
    // address, so tests look for copied data in the vector.
    u32 bounceLinear() override { return 0x70000; }
    u32 bounceSize() override { return 8192; }
    u32 bounceRead(u32 offset, void* buffer, u32 size) override {
        // The sum is formed in 64 bits, so an offset near 4 GB cannot wrap round to a small number
        // and pass the check. A range ending exactly at the buffer's size is accepted; one byte
        // more gives an error and copies nothing.
        if (static_cast<u64>(offset) + size > bounce.size()) return 21;
        std::memcpy(buffer, bounce.data() + offset, size);
        return 0;
    }
    u32 bounceWrite(u32 offset, const void* buffer, u32 size) override {
        if (static_cast<u64>(offset) + size > bounce.size()) return 21;
        std::memcpy(bounce.data() + offset, buffer, size);
        return 0;
    }
    // The fill byte 0xEE differs from the guest pattern 0xA5, so the first 0xEE left after a call
    // tells how many guest bytes were copied in.
    std::vector<u8> bounce = std::vector<u8>(8192, 0xEE);
    std::vector<VbiosRegFrame> forwarded;
    VbiosMessage* message = nullptr;
    u32 resumes = 0;
};

// Gives each test an empty simulated machine and 128 MB of guest memory. The helpers are static
// and public because runInfo(), a free function outside the fixture, goes through call().
class VbiosTest : public ::testing::Test {
public:
    void SetUp() override {
        sim().reset();
        gmInit(&gm, nullptr);
        // The window maps guest address 0 to simulated address 0, so put() and get(), which go
        // straight to the simulated memory, use the same addresses that the BIOS reaches through
        // gm. With another base they would look at different bytes.
        ASSERT_EQ(gmAddWindow(&gm, 0, 0, kMemEnd), 0u);
    }
    void TearDown() override { sim().reset(); }
    static void put(u64 a, const void* p, u32 n) { sim().writeBytes(a, p, n); }
    static void get(u64 a, void* p, u32 n) { sim().readBytes(a, p, n); }
    // Performs one access at the service port. For a read the answer replaces the value in the
    // access; a write returns what was passed in. The size defaults to the 4 bytes the protocol
    // uses, and a test passes 2 to see a short access turned away.
    static u32 port(Vbios* vb, bool read, u32 value, u16 size = 4) {
        IoAccess a{kVbiosPort, value, size, static_cast<u8>(read ? 1 : 0), nullptr, nullptr};
        vb->portAccess(&a);
        return a.value;
    }
    // Writes a request at address and runs it (write, then reads until 0).
    static VbiosRequest call(Vbios* vb, u64 address, u32 function, u32 value, bool tag32 = true) {
        // Key and tag go in pairs, both 32-bit or both 16-bit. The single read that follows closes
        // the request and brings the result back to guest memory, which is enough for functions
        // that finish at once. A call handed to the firmware needs its completion first, so those
        // tests drive the port themselves.
        VbiosRequest r{tag32 ? kVbiosKey32 : kVbiosKey16, function, tag32 ? kVbiosTag32 : kVbiosTag16, 0, 0, value, 0};
        put(address, &r, sizeof r);
        port(vb, false, static_cast<u32>(address));
        port(vb, true, 0);
        get(address, &r, sizeof r);
        return r;
    }
    GuestMemory gm{};
};

// ---- E820 ------------------------------------------------------------------------

struct E820Case {
    const char* name;
    std::vector<VbiosRange> ranges;
    u64 tbBase, tbSize;
    u32 vfct;
    bool ok;
    std::vector<VbiosE820Entry> entries;
    u32 top, nvs;
};

// In the first case low RAM is cut at the EBDA, 0x86000, and the rest up to 0xA0000 is reserved.
// The top range gives up its last two pages: 0x7F00000 - 0x2000 = 0x7EFE000, then a page of type 3
// and one of type 4 up to 0x8000000. A VFCT table of 0x10000 bytes makes the type 3 area 0x11000
// long, and the RAM shrinks by as much. Rounding 0x1100000 up to 0x1200000 leaves 0x700000 of
// 0x800000.
TEST_F(VbiosTest, E820MapsAndAcpiArea) {
    const std::vector<E820Case> cases = {
        {"low RAM and 127 MB",
         {{0, 0x9F000, kE820Ram}, {0x100000, 0x7F00000, kE820Ram}},
         0,
         0,
         0,
         true,
         {{0, 0x86000, 1, 0},
          {0x86000, 0x1A000, 2, 0},
          {0xE0000, 0x20000, 2, 0},
          {0x100000, 0x7EFE000, 1, 0},
          {0x7FFE000, 0x1000, 3, 0},
          {0x7FFF000, 0x1000, 4, 0}},
         0x7FFF000,
         0x7FFF000},
        {"a large range above 16 MB starts at a 2 MB boundary",
         {{0, 0x9F000, kE820Ram}, {0x1100000, 0x800000, kE820Ram}, {0x2000000, 0x1000000, kE820Ram}},
         0,
         0,
         0,
         true,
         {{0, 0x86000, 1, 0},
          {0x86000, 0x1A000, 2, 0},
          {0xE0000, 0x20000, 2, 0},
          {0x1200000, 0x700000, 1, 0},
          {0x2000000, 0xFFE000, 1, 0},
          {0x2FFE000, 0x1000, 3, 0},
          {0x2FFF000, 0x1000, 4, 0}},
         0x2FFF000,
         0x2FFF000},
        {"a TBOOT area and a VFCT table",
         {{0, 0x9F000, kE820Ram}, {0x100000, 0xF00000, kE820Ram}},
         0x90000000,
         0x20000,
         0x10000,
         true,
         {{0, 0x86000, 1, 0},
          {0x90000000, 0x20000, 2, 0},
          {0x86000, 0x1A000, 2, 0},
          {0xE0000, 0x20000, 2, 0},
          {0x100000, 0xEEE000, 1, 0},
          {0xFEE000, 0x11000, 3, 0},
          {0xFFF000, 0x1000, 4, 0}},
         0xFFF000,
         0xFFF000},
        {"reserved memory beside the RAM is copied",
         {{0, 0x9F000, kE820Ram}, {0x100000, 0xF00000, kE820Ram}, {0xFEC00000, 0x1000, kE820Reserved}},
         0,
         0,
         0,
         true,
         {{0, 0x86000, 1, 0},
          {0x86000, 0x1A000, 2, 0},
          {0xE0000, 0x20000, 2, 0},
          {0x100000, 0xEFE000, 1, 0},
          {0xFFE000, 0x1000, 3, 0},
          {0xFFF000, 0x1000, 4, 0},
          {0xFEC00000, 0x1000, 2, 0}},
         0xFFF000,
         0xFFF000},
        {"only low RAM: no ACPI area", {{0, 0x9F000, kE820Ram}}, 0, 0, 0, false, {}, 0, 0},
        {"no RAM range at all", {{0x100000, 0x100000, kE820Reserved}}, 0, 0, 0, false, {}, 0, 0},
        {"RAM above 4 GB only", {{0x100000000ull, 0x10000000, kE820Ram}}, 0, 0, 0, false, {}, 0, 0},
    };
    for (const E820Case& c : cases) {
        FakeHost host(&gm);
        host.rangeList = c.ranges;
        host.tbBase = c.tbBase;
        host.tbSize = c.tbSize;
        host.vfct = c.vfct;
        Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
        const u32 error = vb.buildE820();
        EXPECT_EQ(error == 0, c.ok) << c.name;
        // A failed build leaves no map to compare, so the loop goes on before it looks at the
        // entries or the cursors.
        if (!c.ok) continue;
        // A fatal check, because the loop below indexes the BIOS's list by the expected count and
        // would run past its end if the list were shorter.
        ASSERT_EQ(vb.e820Count(), c.entries.size()) << c.name;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(vb.e820()[i].base, c.entries[i].base) << c.name << " entry " << i;
            EXPECT_EQ(vb.e820()[i].length, c.entries[i].length) << c.name << " entry " << i;
            EXPECT_EQ(vb.e820()[i].type, c.entries[i].type) << c.name << " entry " << i;
        }
        // Both cursors start at the border between the two areas. ACPI memory is handed out
        // downwards from it and NVS memory upwards, so the two can grow without meeting.
        EXPECT_EQ(vb.topCursor(), c.top) << c.name;
        EXPECT_EQ(vb.nvsCursor(), c.nvs) << c.name;
    }
}

TEST_F(VbiosTest, AllocatorsStayInTheAcpiArea) {
    FakeHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.buildE820(), 0u);
    EXPECT_EQ(vb.alloc(0x100, 0), 0u) << "alignment 0";
    EXPECT_EQ(vb.alloc(0x100, 3), 0u) << "alignment not a power of two";
    // Allocation goes down from the top cursor and then rounds down to the alignment: 0x7FFF000 -
    // 0x100 = 0x7FFEF00, which is already a multiple of 0x40. The two calls before it fail without
    // moving the cursor, or this address would be lower.
    EXPECT_EQ(vb.alloc(0x100, 0x40), 0x7FFEF00u);
    // Past the ACPI entry's base: it grows down by pages, the RAM shrinks.
    EXPECT_EQ(vb.alloc(0x1800, 0x1000), 0x7FFD000u);
    // The cursor at 0x7FFEF00 less 0x1800 is 0x7FFD700, rounded down to 0x7FFD000. That is one
    // page below the entry's old base 0x7FFE000, so entry 4 becomes two pages and the RAM in entry
    // 3 loses one. The two must change together, or the map would show a gap or an overlap.
    EXPECT_EQ(vb.e820()[4].base, 0x7FFD000u);
    EXPECT_EQ(vb.e820()[4].length, 0x2000u);
    EXPECT_EQ(vb.e820()[3].length, 0x7EFD000u);
    EXPECT_EQ(vb.allocNvs(32, 1), 0x7FFF000u);
    EXPECT_EQ(vb.allocNvs(32, 0), 0u);
    // The 32 bytes already handed out put the cursor at 0x7FFF020; another 0x1000 would end at
    // 0x8000020, past the single NVS page. The NVS area does not grow as the ACPI area does, so
    // the answer is 0.
    EXPECT_EQ(vb.allocNvs(0x1000, 16), 0u) << "NVS page full";
    const u8 data[4] = {1, 2, 3, 4};
    EXPECT_EQ(vb.write(0x7FFD000, data, 4), 0u);
    // Writes are held to the bytes already handed out, not to the whole area. On the ACPI side the
    // lowest handed-out address is 0x7FFD000, so a page lower is turned down; on the NVS side the
    // first free byte, 0x7FFF020, is already out of bounds.
    EXPECT_NE(vb.write(0x7FFC000, data, 4), 0u) << "below what was handed out";
    EXPECT_NE(vb.write(0x7FFF020, data, 4), 0u) << "NVS not handed out";
    EXPECT_EQ(vb.write(0x7FFF000, data, 4), 0u);
}

// ---- service port ------------------------------------------------------------------

TEST_F(VbiosTest, PortProtocol) {
    FakeHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    // All ones is what both refusals return: an access of the wrong size, and a proper read while
    // the stack of requests is empty.
    EXPECT_EQ(port(&vb, true, 0, 2), 0xFFFFFFFFu) << "16-bit read";
    EXPECT_EQ(port(&vb, true, 0), 0xFFFFFFFFu) << "read with no request open";

    const VbiosRequest probe = call(&vb, 0x7000, kVbiosFnProbe, 0);
    EXPECT_EQ(probe.result, 1u);
    EXPECT_EQ(probe.value, 255u);

    // Wrong key: nothing written back but the copy of the block.
    VbiosRequest bad{0x1234, kVbiosFnProbe, kVbiosTag32, 0, 0, 7, 0};
    put(0x7100, &bad, sizeof bad);
    port(&vb, false, 0x7100);
    // The read answers 0 although the function did not run, and it closes the request. The caller
    // can tell from the result field, still 0, that nothing was done. If the slot stayed taken,
    // the depth counted below would be off by one.
    EXPECT_EQ(port(&vb, true, 0), 0u);
    get(0x7100, &bad, sizeof bad);
    EXPECT_EQ(bad.result, 0u);
    EXPECT_EQ(bad.value, 7u);

    // Sixteen open requests; the seventeenth write is ignored and the next
    // read closes the sixteenth.
    for (u32 i = 0; i < 17; ++i) {
        // Each request has a block of its own, so the blocks read back later show which of them
        // ran and which was dropped.
        VbiosRequest r{kVbiosKey32, kVbiosFnProbe, kVbiosTag32, 0, 0, 0, 0};
        put(0x8000 + 32 * i, &r, sizeof r);
        port(&vb, false, 0x8000 + 32 * i);
    }
    // The depth is the index of the newest open request: -1 means none, 15 means sixteen. After
    // seventeen writes it is still 15, because the last one found no room.
    EXPECT_EQ(vb.depth(), 15);
    VbiosRequest r16{};
    get(0x8000 + 32 * 15, &r16, sizeof r16);
    // The result stays with the hypervisor until the read that closes the request, so an image
    // that looks at its block earlier sees its own old values.
    EXPECT_EQ(r16.result, 0u) << "not written back before its read";
    EXPECT_EQ(port(&vb, true, 0), 0u);
    get(0x8000 + 32 * 15, &r16, sizeof r16);
    EXPECT_EQ(r16.result, 1u);
    VbiosRequest r17{};
    get(0x8000 + 32 * 16, &r17, sizeof r17);
    EXPECT_EQ(r17.result, 0u);
    EXPECT_EQ(vb.depth(), 14);

    // The exact 16-bit tag only runs function 2; a tag with the 16-bit low
    // half runs the rest.
    VbiosRequest t16{kVbiosKey16, kVbiosFnProbe, kVbiosTag16, 0, 0, 0, 0};
    put(0x9000, &t16, sizeof t16);
    port(&vb, false, 0x9000);
    get(0x9000, &t16, sizeof t16);
    EXPECT_EQ(t16.result, 0u);
}

// Another CPU of the OS hands its access to the boot CPU and waits; one that
// is not run within the wait is taken back, so that the interrupt arriving
// late runs nothing instead of the request of before.
TEST_F(VbiosTest, CrossCpuAccessRunsOnTheBootCpuAndATimedOutOneNeverRunsLate) {
    // With bootCpu false an access does not run where it was made. It is left for the boot CPU, an
    // IPI is sent, and the caller waits in delay10us(), from which this host calls ipiHandler() at
    // the third wait. The write and the read are two accesses, so each needs its own hand-over.
    FakeHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    host.bootCpu = false;
    host.ipiBios = &vb;
    VbiosRequest r{kVbiosKey32, kVbiosFnProbe, kVbiosTag32, 0, 0, 0, 0};
    put(0x7000, &r, sizeof r);
    host.ipiAtDelay = 3;
    port(&vb, false, 0x7000);
    EXPECT_EQ(host.ipis, 1u);
    EXPECT_EQ(vb.depth(), 0);
    // The host compares a running count with ipiAtDelay, so the count has to start again from 0
    // for the handler to run during the waits of the read as well.
    host.delays = 0;
    EXPECT_EQ(port(&vb, true, 0), 0u);
    EXPECT_EQ(vb.depth(), -1);
    get(0x7000, &r, sizeof r);
    EXPECT_EQ(r.value, 255u);

    // The boot CPU does not answer within the wait.
    host.ipiAtDelay = 0;
    host.delays = 0;
    port(&vb, false, 0x7000);
    // 100000 waits of 10 us make one second, after which the caller gives up. The count is exact
    // because this host does not call the handler during any of the waits.
    EXPECT_EQ(host.delays, 100000u) << "the wait is bounded";
    // The interrupt arrives after its sender has gone. The depth staying at -1 shows that the
    // write was withdrawn; had it run now, a request would be open that nobody is going to close.
    vb.ipiHandler();
    EXPECT_EQ(vb.depth(), -1) << "the stale request ran";
    // 1 is not 0, so the image does not take its request for finished, and it differs from the all
    // ones of a refused access. The handler called afterwards again finds nothing to do, as this
    // read was taken back too.
    EXPECT_EQ(port(&vb, true, 0), 1u) << "an unanswered read asks the image to poll again";
    vb.ipiHandler();
    EXPECT_EQ(vb.depth(), -1);
}

// Function 13 gathers the images' texts into lines for the log: a line feed
// ends one; carriage returns, trailing blanks and blank lines are left out,
// other control bytes and bytes above 7Eh shown as '.'; a line is cut at its
// length, a request reads no further than its share or the OS's memory;
// after the last line the log takes comes one mark and nothing more.
TEST_F(VbiosTest, MessagesReachTheLogAsBoundedLines) {
    FakeHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    // Places the text with its closing zero and sends one request for it. The request block lies
    // at 0x7000, so a text at the default 0x6000 has 4096 bytes, zero included, before call()
    // would overwrite its end.
    auto say = [&](const std::string& text, u64 at = 0x6000) {
        put(at, text.c_str(), static_cast<u32>(text.size() + 1));
        EXPECT_EQ(call(&vb, 0x7000, kVbiosFnMessage, static_cast<u32>(at)).result, 1u);
    };
    // These three requests make one line, because the first line feed comes in the third. The text
    // therefore has to be kept from one request to the next. The second CR LF finds nothing
    // gathered and adds no line.
    say("Operating system on ");
    say("(hd0,1)");
    say(" not found (error 3).\r\n\r\n");
    // The bell, the escape and 0xC8 each become one dot, while the printable "[2J" after the
    // escape stays. The two blanks before the line feed are dropped, which gives "bell. esc.[2J
    // high.".
    say("bell\a esc\x1B[2J high\xC8  \n");
    say("   \r\n");
    say(std::string(200, 'x') + "\n");
    // The text is longer than one request may read, so its z and its line feed are not seen and
    // the line is still open afterwards. The line feed sent next is what ends it, and the logged
    // line is then cut to kVbiosMessageChars.
    say(std::string(kVbiosMessageRequestMax, 'y') + "z\n");
    say("\n");
    // These two bytes are the last of the OS's memory and have no zero after them. The read has to
    // stop at the end of memory and still succeed with the two characters it got.
    const u8 tail[2] = {'a', 'b'};
    put(kMemEnd - 2, tail, 2);
    EXPECT_EQ(call(&vb, 0x7000, kVbiosFnMessage, static_cast<u32>(kMemEnd - 2)).result, 1u);
    say("\n");
    std::vector<std::string> expected = {"Operating system on (hd0,1) not found (error 3).", "bell. esc.[2J high.",
                                         std::string(kVbiosMessageChars, 'x'), std::string(kVbiosMessageChars, 'y'),
                                         "ab"};
    for (u32 i = 0; i < 40; ++i) {
        say("line " + std::to_string(i) + "\n");
        // Five lines are expected before this loop. The list is filled up only to
        // kVbiosMessageLines, while all 40 lines are sent, so the rest must show up as the one
        // mark added after the loop.
        if (expected.size() < kVbiosMessageLines) expected.push_back("line " + std::to_string(i));
    }
    expected.push_back("(left out)");
    EXPECT_EQ(host.messages, expected);
}

TEST_F(VbiosTest, FatalCodeStopsTheOs) {
    FakeHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    call(&vb, 0x7000, kVbiosFnFatal, 3);
    EXPECT_EQ(host.stops, 1u);
}

// ---- information block ------------------------------------------------------------

struct InfoRun {
    VbiosInfo info;
    VbiosRequest request;
};

// Plays the part of the BIOS image: it writes a block that tells where free low memory lies and
// where the fixed slots are, runs the request, and reads the block back with the hypervisor's
// answers. Tests of disk calls use it too, since the boot drive is settled by this request.
InfoRun runInfo(Vbios* vb, u32 freeBase, u32 freeSize, u64 at, bool tag32 = true) {
    VbiosInfo info{};
    info.ebda = 0x86000;
    info.freeBase = freeBase;
    info.freeSize = freeSize;
    info.pirAddress = kVbiosPirSlot;
    info.smbiosEntry = kVbiosSmbiosSlot;
    info.smbiosEntryLength = 31;
    sim().writeBytes(at, &info, sizeof info);
    InfoRun run{};
    run.request = VbiosTest::call(vb, 0x7000, kVbiosFnInfo, tag32 ? static_cast<u32>(at) : 0x100, tag32);
    sim().readBytes(at, &run.info, sizeof run.info);
    return run;
}

// Adds the bytes modulo 256. The MP, $PIR and SMBIOS structures carry a checksum byte chosen so
// that this sum is 0.
u8 sum(u64 at, u32 n) {
    std::vector<u8> b(n);
    sim().readBytes(at, b.data(), n);
    u8 s = 0;
    for (u8 v : b) s = static_cast<u8>(s + v);
    return s;
}

TEST_F(VbiosTest, InformationBlockInLowMemory) {
    FakeHost host(&gm);
    // Host tables: an MP table of two entries and a one-slot $PIR.
    std::vector<u8> hostMp(44 + 8, 0);
    // The host table is a 44-byte header and one 8-byte bus entry, which gives the 52 in its
    // length field; the bus type text starts two bytes into the entry, at 46. The 4 at byte 6 is
    // the specification revision, 1.4.
    std::memcpy(hostMp.data(), "PCMP", 4);
    hostMp[4] = 52;
    hostMp[6] = 4;
    hostMp[44] = kMpBus;
    std::memcpy(hostMp.data() + 46, "ISA   ", 6);
    const FwtMpCpu cpus[1] = {{0}};
    const FwtMpIoApic io[1] = {{1, 0x11, 0xFEC00000, 0, 24}};
    FwtMpInput mpIn{hostMp.data(),
                    static_cast<u32>(hostMp.size()),
                    cpus,
                    1,
                    0x806F0,
                    0x178BFBFF,
                    io,
                    1,
                    16,
                    nullptr,
                    nullptr,
                    nullptr,
                    0};
    FwtMpTable mp(mpIn);
    std::vector<u8> hostPir(48, 0);
    // One slot makes 32 bytes of header and 16 of slot, the 48 at byte 6. Byte 9 holds the
    // interrupt router's device and function: 0x08 is device 1, function 0.
    std::memcpy(hostPir.data(), "$PIR", 4);
    hostPir[6] = 48;
    hostPir[9] = 0x08;
    const FwtPirFunction fn[1] = {{0, 1, 0, 0x10B, 0x60}};
    FwtPirTable pir(FwtPirInput{hostPir.data(), 48, fn, 1});
    ASSERT_NE(mp.length(), 0u);
    ASSERT_EQ(pir.length(), 48u);

    Vbios vb(&host, nullptr, &mp, &pir, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    EXPECT_NE(host.acpiAt, 0u);
    // The free area runs from just behind the start of the EBDA to 0xA0000, large enough for
    // everything, so each structure's address follows from the lengths of those before it.
    const InfoRun run = runInfo(&vb, 0x86040, 0xA0000 - 0x86040, kVbiosInfoLinear);
    const VbiosInfo& i = run.info;
    EXPECT_EQ(run.request.result, 1u);
    EXPECT_EQ(i.mpFloating, 0x86040u);
    EXPECT_EQ(i.mpFloatingLength, 16u);
    // Each structure starts at (end of the one before + 16) & ~15. The floating pointer ends at
    // 0x86050, so the table goes to 0x86060; that one ends at 0x860A0 and the MP table goes to
    // 0x860B0. Even an end that is already aligned is moved on by 16 bytes.
    EXPECT_EQ(i.smbiosTable, 0x86060u);
    EXPECT_EQ(i.smbiosTableLength, 0x40u);
    EXPECT_EQ(i.pirAddress, kVbiosPirSlot);
    EXPECT_EQ(i.pirLength, 48u);
    // The RSDP does not use the free area. It follows the $PIR table in the fixed slot by the same
    // rounding, so its address depends on the length of that table.
    EXPECT_EQ(i.rsdpAddress, (kVbiosPirSlot + 48 + 16) & ~15u);
    EXPECT_EQ(i.rsdpLength, 20u);
    EXPECT_EQ(i.mpTable, (0x860A0u + 16) & ~15u);
    EXPECT_EQ(i.mpTableLength, mp.length());
    EXPECT_EQ(i.e820Address, (i.mpTable + mp.length() + 16) & ~15u);
    EXPECT_EQ(i.e820Count, 6u);
    // The cursor is left at the exact end of the map, six entries of 24 bytes or 144 bytes past
    // its start, without rounding.
    EXPECT_EQ(i.cursor, i.e820Address + 6 * 24);
    EXPECT_EQ(i.bootDrive, 0u);
    EXPECT_EQ(i.bootPartition, 1u);
    EXPECT_STREQ(i.locationName, "HDD0 PT2");
    EXPECT_EQ(i.partitionTypeCount, 5u);
    const u8 types[5] = {0x07, 0x0B, 0x0C, 0x06, 0x83};
    EXPECT_EQ(std::memcmp(i.partitionTypes, types, 5), 0);
    EXPECT_EQ(i.bootEntry, 0x7C00u);
    EXPECT_EQ(i.bootCount, 3u);
    EXPECT_STREQ(i.product, "p");
    EXPECT_STREQ(i.version, "v");
    EXPECT_STREQ(i.banner3, "t");

    // The tables in memory, each summing to 0.
    char sig[4];
    sim().readBytes(i.mpFloating, sig, 4);
    EXPECT_EQ(std::memcmp(sig, "_MP_", 4), 0);
    EXPECT_EQ(sum(i.mpFloating, 16), 0);
    // Bytes 4 to 7 of the floating pointer hold the address of the MP table. The address is known
    // only once the table has its place, and the pointer's checksum has to be formed after it is
    // stored.
    u32 mpAt = 0;
    sim().readBytes(i.mpFloating + 4, &mpAt, 4);
    EXPECT_EQ(mpAt, i.mpTable);
    EXPECT_EQ(sum(i.mpTable, i.mpTableLength), 0);
    EXPECT_EQ(sum(i.pirAddress, i.pirLength), 0);
    u8 entry[31];
    sim().readBytes(kVbiosSmbiosSlot, entry, 31);
    u32 tableAt = 0;
    // Offset 0x18 of the SMBIOS entry is the address of the table. It lies inside both checksummed
    // ranges, the whole 31 bytes and the 15 from 0x10, so both sums are checked; the inner one has
    // to be settled first because the outer one covers it.
    std::memcpy(&tableAt, entry + 0x18, 4);
    EXPECT_EQ(tableAt, i.smbiosTable);
    EXPECT_EQ(sum(kVbiosSmbiosSlot, 31), 0);
    EXPECT_EQ(sum(kVbiosSmbiosSlot + 0x10, 15), 0);
    VbiosE820Entry e[6];
    sim().readBytes(i.e820Address, e, sizeof e);
    EXPECT_EQ(std::memcmp(e, vb.e820(), sizeof e), 0);
}

TEST_F(VbiosTest, InformationBlockWritesOnlyIntoItsFreeArea) {
    FakeHost host(&gm);
    // Without SMBIOS and MP tables the memory map is the only thing that asks for space in the
    // free area, so the marker bytes tell about the map alone.
    host.withSmbios = false;
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    // A free area too small for the map: the map is not placed, and the
    // bytes behind the area stay as they were.
    std::vector<u8> marker(0x200, 0x5A);
    sim().writeBytes(0x50000, marker.data(), 0x200);
    // Six entries need 144 bytes and the area offers 0x40, or 64. The map is left out as a whole
    // instead of being cut, which shows as a count of 0 and an unchanged marker, inside the area
    // as well as behind it.
    const InfoRun run = runInfo(&vb, 0x50000, 0x40, kVbiosInfoLinear);
    EXPECT_EQ(run.info.e820Count, 0u);
    std::vector<u8> after(0x200);
    sim().readBytes(0x50000, after.data(), 0x200);
    EXPECT_EQ(after, marker);

    // A free area reaching outside the OS's memory: nothing placed there.
    const InfoRun far = runInfo(&vb, 0xFFFFF000, 0x1000, kVbiosInfoLinear);
    // The area lies far above the 128 MB window, and its end, 0xFFFFF000 + 0x1000, is 0 in 32
    // bits. A check of the end alone in 32 bits would let it pass.
    EXPECT_EQ(far.info.e820Count, 0u);
}

TEST_F(VbiosTest, SixteenBitInfoAddressUsesTheCallersCx) {
    FakeHost host(&gm);
    host.cx = 0x9000;
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    VbiosInfo info{};
    info.freeBase = 0x86040;
    info.freeSize = 0x1000;
    sim().writeBytes(0x90100, &info, sizeof info);
    // The value 0x100 is an offset here, and the caller's CX gives the segment: 0x9000 * 16 +
    // 0x100 = 0x90100, where the block was written. The count of 6 read back from there shows that
    // the two were combined.
    VbiosRequest r{kVbiosKey16, kVbiosFnInfo, 0x00011484, 0, 0, 0x100, 0};
    put(0x7000, &r, sizeof r);
    port(&vb, false, 0x7000);
    port(&vb, true, 0);
    get(0x7000, &r, sizeof r);
    EXPECT_EQ(r.result, 1u);
    sim().readBytes(0x90100, &info, sizeof info);
    EXPECT_EQ(info.e820Count, 6u);
}

// ---- interrupt services -------------------------------------------------------------

TEST_F(VbiosTest, Int1AAnswersWhatTheImagesLeave) {
    FakeHost host(&gm);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    struct {
        u32 eax;
        u32 outEax;
        u16 cf;
    } cases[] = {{0x0200, 0x0200, 0}, {0xBB00, 0x8600, 1}, {0x4200, 0x8100, 1}, {0xB102, 0x8102, 1}};
    // The calls in the table that fail get a new AH and the carry flag, while AL is kept: 0xB102
    // becomes 0x8102. Function 02h comes back unchanged with the carry clear. All of them count as
    // handled, so the return value is true for failures too.
    for (const auto& c : cases) {
        VbiosRegFrame f{};
        f.eax = c.eax;
        EXPECT_TRUE(vb.int1A(&f));
        EXPECT_EQ(f.eax, c.outEax) << std::hex << c.eax;
        EXPECT_EQ(f.flags & kVbiosCf, c.cf) << std::hex << c.eax;
    }
}

// Calls bound for the real firmware: what reaches it, and what the guest
// gets when it does not.
enum class Out { kForward, kFail, kRefused };
// Names the register pair that must point into the bounce buffer when the firmware gets the call.
// The real firmware cannot be given the guest's own addresses, so a pair that names a buffer is
// replaced. With kEsDiZero the pair is set to 0:0, and kPacket means that the disk packet itself
// has moved.
enum class Redirect { kNone, kEsBx, kEsDi, kEsBp, kPacket, kDsSi, kEsDiZero };

struct Packet {
    u16 count, offset, segment;
    u64 lba;
};

struct BounceCase {
    const char* name;
    u16 vector;
    u32 eax, ebx, ecx, edx;
    u16 es, ds;
    u32 esi, edi, ebp;
    // The packet needs 16 bytes at the end of the 8192-byte bounce buffer. That leaves 8176 for
    // data, so 16 sectors (8192 bytes) do not fit although the CHS read of 16 does. The buffer's
    // address is checked as well: 85F0:0000 plus 1024 bytes ends at 0x86300, inside the EBDA.
    Packet packet;  // placed at DS:SI when count is not 0
    Out out;
    u8 failAh;
    Redirect redirect;
    // The count follows from the registers. A write of two sectors takes 1024 bytes, a font of 256
    // characters with 16 bytes each 4096, and CL = 4 in the 5F54 call 12. A disk read copies
    // nothing beforehand, so it is 0. For a drive parameter block the guest's size word of 0x1000
    // is cut to 0x42.
    u32 copied;  // guest bytes in the bounce buffer before the call
};

constexpr u16 kSrc = 0x2000;  // guest buffers at 0x20000 hold 0xA5
constexpr u16 kBounceSeg = 0x7000;

// A CHS read is limited by the bounce buffer: 8192 / 512 = 16 sectors pass and 17 fail. 85E0:0001
// plus 512 bytes ends at 0x86001, one byte into the EBDA, and fails with AH = 4. Cylinder 1, head
// 0, sector 48 is LBA 1055, so 16 sectors run past 1062. The font of 1024 characters needs 16384
// bytes and is refused.
TEST_F(VbiosTest, RealFirmwareCallRules) {
    // clang-format off
    const std::vector<BounceCase> cases = {
        // INT 13h for the OS's drive 0x80 (sectors 63-1062 are its own)
        {"read 16 sectors", 0x13, 0x0210, 0, 0x0001, 0x0180, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kEsBx, 0},
        {"read 17 sectors", 0x13, 0x0211, 0, 0x0001, 0x0180, kSrc, 0, 0, 0, 0, {}, Out::kFail, 1, Redirect::kNone, 0},
        {"read 0 sectors", 0x13, 0x0200, 0, 0x0001, 0x0180, kSrc, 0, 0, 0, 0, {}, Out::kFail, 1, Redirect::kNone, 0},
        {"buffer ends at 0x86001", 0x13, 0x0201, 0x0001, 0x0001, 0x0180, 0x85E0, 0, 0, 0, 0, {}, Out::kFail, 4,
         Redirect::kNone, 0},
        {"sector of another partition", 0x13, 0x0201, 0, 0x0001, 0x0080, kSrc, 0, 0, 0, 0, {}, Out::kFail, 1,
         Redirect::kNone, 0},
        {"read runs past the partition", 0x13, 0x0210, 0, 0x0130, 0x0080, kSrc, 0, 0, 0, 0, {}, Out::kFail, 1,
         Redirect::kNone, 0},
        {"write 2 sectors", 0x13, 0x0302, 0, 0x0001, 0x0180, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kEsBx,
         1024},
        {"another drive", 0x13, 0x0201, 0, 0x0101, 0x0181, kSrc, 0, 0, 0, 0, {}, Out::kFail, 0xAA, Redirect::kNone, 0},
        {"parameters of another drive", 0x13, 0x0800, 0, 0, 0x0081, kSrc, 0, 0, 0x1234, 0, {}, Out::kForward, 0,
         Redirect::kEsDiZero, 0},
        {"parameters of drive 0", 0x13, 0x0800, 0, 0, 0x0000, kSrc, 0, 0, 0, 0, {}, Out::kFail, 1, Redirect::kNone, 0},
        {"reset", 0x13, 0x0000, 0, 0, 0x0080, 0, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kNone, 0},
        {"extended read of 8", 0x13, 0x4200, 0, 0, 0x0080, 0, kSrc, 0x100, 0, 0, {8, 0, 0x3000, 100}, Out::kForward, 0,
         Redirect::kPacket, 0},
        {"extended read, flat buffer", 0x13, 0x4200, 0, 0, 0x0080, 0, kSrc, 0x100, 0, 0, {1, 0xFFFF, 0xFFFF, 100},
         Out::kFail, 1, Redirect::kNone, 0},
        {"extended read of 16", 0x13, 0x4200, 0, 0, 0x0080, 0, kSrc, 0x100, 0, 0, {16, 0, 0x3000, 100}, Out::kFail, 1,
         Redirect::kNone, 0},
        {"extended read into the EBDA", 0x13, 0x4200, 0, 0, 0x0080, 0, kSrc, 0x100, 0, 0, {2, 0, 0x85F0, 100},
         Out::kFail, 4, Redirect::kNone, 0},
        {"extended read before the partition", 0x13, 0x4200, 0, 0, 0x0080, 0, kSrc, 0x100, 0, 0, {2, 0, 0x3000, 10},
         Out::kFail, 1, Redirect::kNone, 0},
        {"extended write of 2", 0x13, 0x4300, 0, 0, 0x0080, 0, kSrc, 0x100, 0, 0, {2, 0, kSrc, 100}, Out::kForward, 0,
         Redirect::kPacket, 1024},
        {"drive parameters, size word 0x1000", 0x13, 0x4800, 0, 0, 0x0080, 0, kSrc, 0x400, 0, 0, {}, Out::kForward, 0,
         Redirect::kDsSi, 0x42},
        {"unknown disk function", 0x13, 0x9900, 0, 0, 0x0080, 0, 0, 0, 0, 0, {}, Out::kFail, 1, Redirect::kNone, 0},
        // INT 10h
        {"teletype", 0x10, 0x0E41, 0, 0, 0, 0, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kNone, 0},
        {"VBE controller info", 0x10, 0x4F00, 7, 7, 7, kSrc, 0, 7, 0, 7, {}, Out::kForward, 0, Redirect::kEsDi, 512},
        {"VBE mode info", 0x10, 0x4F01, 0, 0x0101, 0, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kEsDi, 512},
        {"VBE EDID", 0x10, 0x4F15, 1, 0, 0, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kEsDi, 128},
        {"VBE EDID capabilities", 0x10, 0x4F15, 0, 0, 0, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kNone, 0},
        {"VBE save state (buffer)", 0x10, 0x4F04, 1, 0, 0, kSrc, 0, 0, 0, 0, {}, Out::kRefused, 0, Redirect::kNone, 0},
        {"VBE protected-mode interface", 0x10, 0x4F0A, 0, 0, 0, kSrc, 0, 0, 0, 0, {}, Out::kRefused, 0,
         Redirect::kNone, 0},
        {"palette block at ES:DX", 0x10, 0x1012, 0, 0x100, 0, kSrc, 0, 0, 0, 0, {}, Out::kRefused, 0, Redirect::kNone,
         0},
        {"palette register", 0x10, 0x1000, 0x0102, 0, 0, 0, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kNone, 0},
        {"user font of 256 x 16", 0x10, 0x1100, 0x1000, 256, 0, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0,
         Redirect::kEsBp, 4096},
        {"user font of 1024 x 16", 0x10, 0x1100, 0x1000, 1024, 0, kSrc, 0, 0, 0, 0, {}, Out::kRefused, 0,
         Redirect::kNone, 0},
        {"write string", 0x10, 0x1301, 0, 5, 0, kSrc, 0, 0, 0, 0, {}, Out::kRefused, 0, Redirect::kNone, 0},
        // INT 15h
        {"5F54 with CL = 4", 0x15, 0x5F54, 0, 4, 0, kSrc, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kEsDi, 12},
        {"5F14 BX 078F", 0x15, 0x5F14, 0x078F, 0, 0, 0, 0, 0, 0, 0, {}, Out::kForward, 0, Redirect::kNone, 0},
        {"5F14 BX 078E", 0x15, 0x5F14, 0x078E, 0, 0, 0, 0, 0, 0, 0, {}, Out::kRefused, 0, Redirect::kNone, 0},
        {"block move", 0x15, 0x8700, 0, 0x100, 0, kSrc, 0, 0, 0, 0, {}, Out::kRefused, 0, Redirect::kNone, 0},
    };
    // clang-format on
    std::vector<u8> pattern(0x20000, 0xA5);
    for (const BounceCase& c : cases) {
        // The pattern is written anew for each case, since the cases put packets and size words
        // into the same memory. It fills 0x20000 to 0x3FFFF, so it also covers the buffers at
        // segment 0x3000.
        sim().writeBytes(static_cast<u64>(kSrc) * 16, pattern.data(), static_cast<u32>(pattern.size()));
        FakeHost host(&gm);
        FakeMachine machine;
        Vbios vb(&host, nullptr, nullptr, nullptr, &machine);
        ASSERT_EQ(vb.start(), 0u);
        runInfo(&vb, 0x86040, 0x1000, kVbiosInfoLinear);  // the boot drive: index 0
        VbiosRegFrame f{};
        f.vector = c.vector;
        f.eax = c.eax;
        f.ebx = c.ebx;
        f.ecx = c.ecx;
        f.edx = c.edx;
        f.es = c.es;
        f.ds = c.ds;
        f.esi = c.esi;
        f.edi = c.edi;
        f.ebp = c.ebp;
        // A count of 0 marks a case without a packet. The memory layout has the offset at 4 and
        // the segment at 6, as in a real-mode far pointer, and the 64-bit LBA at 8; the first byte
        // is the packet's own length.
        if (c.packet.count != 0) {
            u8 p[16] = {16, 0};
            std::memcpy(p + 2, &c.packet.count, 2);
            std::memcpy(p + 4, &c.packet.offset, 2);
            std::memcpy(p + 6, &c.packet.segment, 2);
            std::memcpy(p + 8, &c.packet.lba, 8);
            sim().writeBytes(static_cast<u64>(c.ds) * 16 + c.esi, p, 16);
        }
        if (c.redirect == Redirect::kDsSi) {
            // The first word of the buffer tells the firmware how much it may write. This one
            // promises far more than the 0x42 bytes that are to be passed on, so the case shows
            // the limit and not the guest's number.
            const u16 size = 0x1000;
            sim().writeBytes(static_cast<u64>(c.ds) * 16 + c.esi, &size, 2);
        }
        const VbiosRegFrame before = f;
        if (c.vector == 0x13) vb.int13(&f);
        if (c.vector == 0x10) vb.int10(&f);
        if (c.vector == 0x15) vb.int15(&f);
        u32 copied = 0;
        while (copied < machine.bounce.size() && machine.bounce[copied] != 0xEE) ++copied;
        if (c.redirect == Redirect::kPacket) copied = 0;  // the packet sits at the end
        switch (c.out) {
        case Out::kForward: {
            // Fatal, because the frame is read from the list right below.
            ASSERT_EQ(machine.forwarded.size(), 1u) << c.name;
            EXPECT_EQ(vb.pending(), 1u) << c.name;
            const VbiosRegFrame& g = machine.forwarded[0];
            switch (c.redirect) {
            case Redirect::kEsBx:
                EXPECT_EQ(g.es, kBounceSeg) << c.name;
                EXPECT_EQ(g.ebx & 0xFFFF, 0u) << c.name;
                break;
            case Redirect::kEsDi:
                EXPECT_EQ(g.es, kBounceSeg) << c.name;
                EXPECT_EQ(g.edi & 0xFFFF, 0u) << c.name;
                break;
            case Redirect::kEsBp:
                EXPECT_EQ(g.es, kBounceSeg) << c.name;
                EXPECT_EQ(g.ebp & 0xFFFF, 0u) << c.name;
                break;
            case Redirect::kDsSi:
                EXPECT_EQ(g.ds, kBounceSeg) << c.name;
                EXPECT_EQ(g.esi & 0xFFFF, 0u) << c.name;
                break;
            case Redirect::kEsDiZero:
                EXPECT_EQ(g.es, 0u) << c.name;
                EXPECT_EQ(g.edi & 0xFFFF, 0u) << c.name;
                break;
            case Redirect::kPacket: {
                // The packet occupies the last 16 bytes: 0x70000 + 8192 - 16 = 0x71FF0, segment
                // 0x71FF with offset 0. The buffer size being a multiple of 16 is what lets SI be
                // 0.
                EXPECT_EQ(g.ds, (0x70000u + 8192 - 16) / 16) << c.name;
                EXPECT_EQ(g.esi & 0xFFFF, 0u) << c.name;
                // The offset starts as 1 so that the 0 expected below must have come from the
                // packet. Within it the offset is at byte 4 and the segment at byte 6, which are
                // 12 and 10 bytes before the end of the buffer.
                u16 seg = 0, off = 1;
                std::memcpy(&off, machine.bounce.data() + 8192 - 12, 2);
                std::memcpy(&seg, machine.bounce.data() + 8192 - 10, 2);
                EXPECT_EQ(seg, kBounceSeg) << c.name;
                EXPECT_EQ(off, 0u) << c.name;
                // The last expected byte must be guest data and the one after it untouched, which
                // pins the copy to exactly 1024 bytes for the write. For a read copied is 0, and
                // the second check alone shows that nothing was brought in.
                if (c.copied != 0) EXPECT_EQ(machine.bounce[c.copied - 1], 0xA5) << c.name;
                EXPECT_EQ(machine.bounce[c.copied], 0xEE) << c.name;
                break;
            }
            case Redirect::kNone:
                EXPECT_EQ(g.es, before.es) << c.name;
                EXPECT_EQ(g.ebx, before.ebx) << c.name;
                break;
            }
            if (c.redirect != Redirect::kPacket) EXPECT_EQ(copied, c.copied) << c.name;
            // The case fills the registers that this call does not use with 7. They have to reach
            // the firmware as 0, so leftover guest values do not get through.
            if (c.eax == 0x4F00) {
                EXPECT_EQ(g.ebx | g.ecx | g.edx | g.esi | g.ebp, 0u) << c.name;
            }
            break;
        }
        case Out::kFail:
            EXPECT_TRUE(machine.forwarded.empty()) << c.name;
            EXPECT_EQ(f.eax >> 8 & 0xFF, c.failAh) << c.name;
            EXPECT_EQ(f.flags & kVbiosCf, 1u) << c.name;
            EXPECT_EQ(copied, 0u) << c.name;
            break;
        // A refused call is answered without the firmware. INT 15h gets cleared registers and the
        // carry flag; INT 10h gets its AX back as it was, which a caller of a VBE function sees as
        // not supported because AL is not 4Fh.
        case Out::kRefused:
            EXPECT_TRUE(machine.forwarded.empty()) << c.name;
            EXPECT_EQ(copied, 0u) << c.name;
            if (c.vector == 0x15) {
                EXPECT_EQ(f.eax | f.ebx | f.ecx | f.edx, 0u) << c.name;
                EXPECT_EQ(f.flags & kVbiosCf, 1u) << c.name;
            } else {
                EXPECT_EQ(f.eax, before.eax) << c.name << ": answered unchanged";
            }
            break;
        }
    }
}

// The MBR may be read to find the boot partition but never written, by the
// CHS or by the extended calls.
TEST_F(VbiosTest, DiskWritesAreCheckedByTheWriteRule) {
    class MbrHost : public FakeHost {
    public:
        using FakeHost::FakeHost;
        bool diskSectorsAllowed(u8 drive, u64 lba, u32 count) override {
            // Widens the read rule by exactly one sector. A count of 2 from LBA 0 would fall
            // through to the partition's rule and fail there.
            return (drive == 0 && lba == 0 && count == 1) || FakeHost::diskSectorsAllowed(drive, lba, count);
        }
        bool diskWriteAllowed(u8 drive, u64 lba, u32 count) override {
            // The qualified name matters: a plain call would reach the override above and let the
            // MBR through for writes as well.
            return FakeHost::diskSectorsAllowed(drive, lba, count);
        }
    };
    const struct {
        const char* name;
        u32 eax, ecx, edx;
        u64 lba;  // extended calls
        bool forwarded;
    } cases[] = {
        {"CHS read of the MBR", 0x0201, 0x0001, 0x0080, 0, true},
        {"CHS write of the MBR", 0x0301, 0x0001, 0x0080, 0, false},
        {"CHS write in the partition", 0x0301, 0x0001, 0x0180, 0, true},
        {"extended read of the MBR", 0x4200, 0, 0x0080, 0, true},
        {"extended write of the MBR", 0x4300, 0, 0x0080, 0, false},
        {"extended write in the partition", 0x4300, 0, 0x0080, 63, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MbrHost host(&gm);
        FakeMachine machine;
        Vbios vb(&host, nullptr, nullptr, nullptr, &machine);
        ASSERT_EQ(vb.start(), 0u);
        runInfo(&vb, 0x86040, 0x1000, kVbiosInfoLinear);
        VbiosRegFrame f{};
        f.vector = 0x13;
        f.eax = c.eax;
        f.ecx = c.ecx;
        f.edx = c.edx;
        f.es = kSrc;
        f.ds = kSrc;
        f.esi = 0x100;
        // The packet is written for the CHS cases too, which take their sector from CX and DX and
        // do not use it. Only its LBA changes from case to case.
        u8 p[16] = {16, 0, 1, 0, 0, 0, 0, 0x30};  // one sector to 3000:0000
        std::memcpy(p + 8, &c.lba, 8);
        sim().writeBytes(static_cast<u64>(kSrc) * 16 + 0x100, p, 16);
        vb.int13(&f);
        EXPECT_EQ(machine.forwarded.size(), c.forwarded ? 1u : 0u);
        if (!c.forwarded) {
            EXPECT_EQ(f.eax >> 8 & 0xFF, 1u);
            EXPECT_EQ(f.flags & kVbiosCf, 1u);
        }
    }
}

// A forwarded call's completion copies back no more than the guest asked
// for, whatever the firmware claims.
TEST_F(VbiosTest, CompletionCopiesAreBounded) {
    FakeHost host(&gm);
    FakeMachine machine;
    Vbios vb(&host, nullptr, nullptr, nullptr, &machine);
    ASSERT_EQ(vb.start(), 0u);
    runInfo(&vb, 0x86040, 0x1000, kVbiosInfoLinear);

    // The bytes copied back are bounded by both sides. Two sectors were asked for, so a claim of
    // 16 gives 1024 bytes and a claim of 1 gives 512. The parameter block is bounded by the
    // guest's size word and by 0x42, whichever is smaller.
    struct Case {
        const char* name;
        u32 eax;
        u16 firmwareCount;  // AH=42h: the count the firmware writes back
        u16 sizeWord;       // AH=48h
        u32 guestBytes;     // bytes the guest buffer may receive
    } cases[] = {
        {"extended read, firmware claims 16", 0x4200, 16, 0, 2 * 512},
        {"extended read, firmware claims 1", 0x4200, 1, 0, 512},
        {"drive parameters, size word 0x1000", 0x4800, 0, 0x1000, 0x42},
        {"drive parameters, size word 0x1A", 0x4800, 0, 0x1A, 0x1A},
    };
    for (const Case& c : cases) {
        const u64 buffer = 0x30000;
        // The guest buffer starts as 0x11 and the firmware's data is 0x77, so the length of the
        // run of 0x77 is the number of bytes copied back. The 0x2000 bytes leave room to see a
        // copy that goes too far.
        std::vector<u8> clean(0x2000, 0x11);
        sim().writeBytes(buffer, clean.data(), 0x2000);
        VbiosRegFrame f{};
        f.vector = 0x13;
        f.eax = c.eax;
        f.edx = 0x80;
        f.ds = 0x2000;
        f.esi = 0x100;
        const u64 packetAt = 0x20100;
        if (c.eax == 0x4200) {
            u8 p[16] = {16, 0, 2, 0, 0, 0, 0x00, 0x30, 100};
            sim().writeBytes(packetAt, p, 16);
        } else {
            // For the parameter call DS:SI is the result buffer itself, so it points to 0x30000,
            // and its first word is the size. For the extended read DS:SI is the packet, and the
            // buffer is named inside it.
            f.ds = 0x3000;
            f.esi = 0;
            sim().writeBytes(buffer, &c.sizeWord, 2);
        }
        sim().writeBytes(kVbiosFrameLinear, &f, sizeof f);
        VbiosRequest r{kVbiosKey32, kVbiosFnInterrupt, kVbiosTag32, 0, 0, 0, 0};
        put(0x7000, &r, sizeof r);
        port(&vb, false, 0x7000);
        ASSERT_EQ(machine.forwarded.size(), 1u) << c.name;
        // The firmware: data everywhere in the bounce buffer, a count.
        std::fill(machine.bounce.begin(), machine.bounce.end() - 16, 0x77);
        // The fill above stops 16 bytes short of the end to spare the packet. Its count is at byte
        // 2, so 8192 - 16 + 2 = 8192 - 14. The firmware reports there how many sectors it moved,
        // and the BIOS reads it back from there.
        if (c.eax == 0x4200) std::memcpy(machine.bounce.data() + 8192 - 14, &c.firmwareCount, 2);
        VbiosMessage* m = machine.message;
        m->frame->eax = 0;
        m->frame->flags = 0;
        // The completion is played by hand: the answer goes into the frame, the message is marked
        // as done and no longer running, and then callDone() hears of it. The guest's block
        // changes only with the read that follows.
        m->kind = kVbiosMsgDone;
        m->running = 0;
        vb.callDone(m);
        port(&vb, true, 0);
        get(0x7000, &r, sizeof r);
        EXPECT_EQ(r.result, 1u) << c.name;
        std::vector<u8> after(0x2000);
        sim().readBytes(buffer, after.data(), 0x2000);
        u32 written = 0;
        while (written < after.size() && after[written] == 0x77) ++written;
        EXPECT_EQ(written, c.guestBytes) << c.name;
        EXPECT_EQ(after[c.guestBytes], 0x11) << c.name;
        // The Vbios and the machine serve all cases, so the list is emptied for the check that
        // exactly one call was forwarded in the next round.
        machine.forwarded.clear();
    }
}

// A forwarded call the firmware interrupts because the guest has an
// interrupt pending: the guest's polls see the call state, the second poll
// resumes the call, and the completion closes the request with its result.
TEST_F(VbiosTest, VectorsTheMachineDoesNotRunAreAnsweredAsWithoutAMachine) {
    struct DiskOnly : FakeMachine {
        // The machine is present but takes INT 13h alone. The BIOS has to ask for each vector
        // before it forwards, instead of going by present().
        bool runsVector(u32 vector) override { return vector == 0x13; }
    };
    const struct {
        const char* name;
        u16 vector;
        u32 eax;
        bool forwarded;
    } cases[] = {
        {"INT 13h extensions check of the boot drive", 0x13, 0x4100, true},
        {"INT 10h set mode", 0x10, 0x0003, false},
        {"INT 15h AX=5F14", 0x15, 0x5F14, false},
        {"INT 16h read key", 0x16, 0x0000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Entry 0 is the answer without a machine and entry 1 the one with it. For vectors the
        // machine does not run the two must agree, so the test does not spell out the answers and
        // holds if they change together.
        VbiosRegFrame answer[2] = {};
        for (u32 withMachine = 0; withMachine < 2; ++withMachine) {
            FakeHost host(&gm);
            DiskOnly machine;
            Vbios vb(&host, nullptr, nullptr, nullptr, withMachine != 0 ? &machine : nullptr);
            ASSERT_EQ(vb.start(), 0u);
            runInfo(&vb, 0x86040, 0x1000, kVbiosInfoLinear);
            VbiosRegFrame f{};
            f.vector = c.vector;
            f.eax = c.eax;
            f.ecx = 0x0001;
            f.edx = 0x0080;
            f.es = 0x1000;
            if (c.vector == 0x13) vb.int13(&f);
            if (c.vector == 0x10) vb.int10(&f);
            if (c.vector == 0x15) vb.int15(&f);
            if (c.vector == 0x16) vb.int16(&f);
            answer[withMachine] = f;
            if (withMachine != 0) EXPECT_EQ(machine.forwarded.size(), c.forwarded ? 1u : 0u);
        }
        if (c.forwarded) continue;
        EXPECT_EQ(answer[1].eax, answer[0].eax);
        EXPECT_EQ(answer[1].flags, answer[0].flags);
        EXPECT_EQ(answer[1].es, answer[0].es);
    }
}

// The call goes through four steps: the write forwards it, an attention message suspends it, the
// second poll hands it back to the firmware, and the completion lets the next poll close it. The
// request stays open at depth 0 all the way to that last poll.
TEST_F(VbiosTest, SuspendedCallResumesFromThePolls) {
    struct Host : FakeHost {
        using FakeHost::FakeHost;
        bool guestIrqPending() override { return irq; }
        void queueEvent(u32 code) override { events.push_back(code); }
        bool irq = false;
        std::vector<u32> events;
    } host(&gm);
    FakeMachine machine;
    Vbios vb(&host, nullptr, nullptr, nullptr, &machine);
    ASSERT_EQ(vb.start(), 0u);
    VbiosRegFrame f{};
    f.vector = 0x16;
    f.eax = 0x0000;  // wait for a key
    sim().writeBytes(kVbiosFrameLinear, &f, sizeof f);
    VbiosRequest r{kVbiosKey32, kVbiosFnInterrupt, kVbiosTag32, 0, 0, 0, 0};
    put(0x7000, &r, sizeof r);
    port(&vb, false, 0x7000);
    ASSERT_EQ(machine.forwarded.size(), 1u);
    // Forwarding queues one event and no more, so the vector is compared as a whole.
    EXPECT_EQ(host.events, std::vector<u32>{kVbiosEvResume});

    // The firmware enabled interrupts while the guest has one: attention.
    host.irq = true;
    machine.message->interruptFlag = 0;
    // The attention is a message of its own and not the one of the running call, whose frame and
    // state must survive for the later resumption.
    VbiosMessage attention{};
    attention.kind = kVbiosMsgAttention;
    attention.isNew = 0;
    vb.callDone(&attention);
    EXPECT_EQ(port(&vb, true, 0), 2u) << "first poll: the call state";
    // The first poll only reports the state and does not resume, which gives the guest a chance to
    // take its pending interrupt between the two polls.
    EXPECT_EQ(machine.resumes, 1u);
    EXPECT_EQ(port(&vb, true, 0), 2u) << "second poll resumes";
    EXPECT_EQ(machine.resumes, 2u);
    EXPECT_EQ(vb.depth(), 0);

    // The firmware completes: AX of the key.
    VbiosMessage* m = machine.message;
    // The key comes back in the frame that was handed over, not in a new one. The last poll copies
    // it to kVbiosFrameLinear, where the image picks up its registers.
    m->frame->eax = 0x1C0D;
    m->kind = kVbiosMsgDone;
    m->running = 0;
    vb.callDone(m);
    EXPECT_EQ(port(&vb, true, 0), 0u);
    EXPECT_EQ(vb.depth(), -1);
    get(0x7000, &r, sizeof r);
    EXPECT_EQ(r.result, 1u);
    VbiosRegFrame back{};
    get(kVbiosFrameLinear, &back, sizeof back);
    EXPECT_EQ(back.eax & 0xFFFF, 0x1C0Du);
}

// A 16-bit call that leaves a hardware-run guest for the BIOS-call machine
// holds the host's interrupts off with a raised TPR until the guest's last
// poll closes it; polls of a suspended call keep it raised, and a call run
// by an emulated (real-mode) CPU never raises it.
TEST_F(VbiosTest, RaisedTprComesBackWhenTheCallEnds) {
    struct Host : FakeHost {
        using FakeHost::FakeHost;
        u32 cpuMode() override { return mode; }
        bool guestIrqPending() override { return irq; }
        void queueEvent(u32 code) override { events.push_back(code); }
        void raiseTpr() override { ++raised; }
        void restoreTpr() override { ++restored; }
        u32 mode = kEmuModeLongVmx;
        bool irq = false;
        u32 raised = 0, restored = 0;
        std::vector<u32> events;
    };
    // The raise happens once at most, and the same number is expected for the restores at the end,
    // so the emulated CPU's 0 means that neither is called. The event differs as well: real mode
    // waits for an interrupt window instead of a resume.
    struct Case {
        u32 mode;
        bool suspend;
        u32 raised;
        u32 event;
    } cases[] = {
        {kEmuModeLongVmx, false, 1, kVbiosEvResume},
        {kEmuModeLongSvm, true, 1, kVbiosEvResume},
        {kEmuModeReal, false, 0, kVbiosEvInterruptWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Host host(&gm);
        host.mode = c.mode;
        FakeMachine machine;
        Vbios vb(&host, nullptr, nullptr, nullptr, &machine);
        ASSERT_EQ(vb.start(), 0u);
        VbiosRegFrame f{};
        f.vector = 0x10;
        f.eax = 0x0E41;  // teletype 'A': forwarded unchanged
        sim().writeBytes(kVbiosFrameLinear, &f, sizeof f);
        // The request is a 16-bit one, with the key and tag pair of that size. The other tests of
        // forwarded calls use the 32-bit pair, which is why the TPR does not come up there.
        VbiosRequest r{kVbiosKey16, kVbiosFnInterrupt, kVbiosTag16, 0, 0, 0xFE00, 0};
        put(0x7000, &r, sizeof r);
        port(&vb, false, 0x7000);
        ASSERT_EQ(machine.forwarded.size(), 1u);
        // Checked fatally because front() on an empty vector is undefined.
        ASSERT_FALSE(host.events.empty());
        EXPECT_EQ(host.events.front(), c.event);
        EXPECT_EQ(host.raised, c.raised);
        EXPECT_EQ(host.restored, 0u) << "raised while the firmware runs the call";
        if (c.suspend) {
            host.irq = true;
            VbiosMessage attention{};
            attention.kind = kVbiosMsgAttention;
            attention.isNew = 0;
            vb.callDone(&attention);
            // Both polls find the call unfinished: the first reports the suspension and the second
            // resumes it. Restoring in either would let the host's interrupts in while the
            // firmware still runs the call.
            EXPECT_NE(port(&vb, true, 0), 0u);
            EXPECT_NE(port(&vb, true, 0), 0u);
            EXPECT_EQ(host.restored, 0u) << "the suspended call is still open";
            EXPECT_EQ(host.raised, c.raised) << "its resumption raises nothing more";
        }
        VbiosMessage* m = machine.message;
        m->kind = kVbiosMsgDone;
        m->running = 0;
        vb.callDone(m);
        EXPECT_EQ(port(&vb, true, 0), 0u);
        EXPECT_EQ(vb.depth(), -1);
        // The restore comes with the poll that empties the stack, not with callDone(), and it is
        // matched to the raise: one for the two hardware modes, none for real mode.
        EXPECT_EQ(host.restored, c.raised);
    }
}

// A request opened while a raised call is outstanding (a nested one) does
// not restore the TPR when it closes: only the raising call's end does.
TEST_F(VbiosTest, NestedRequestLeavesTheRaisedTprToItsCaller) {
    struct Host : FakeHost {
        using FakeHost::FakeHost;
        u32 cpuMode() override { return kEmuModeLongSvm; }
        void raiseTpr() override { ++raised; }
        void restoreTpr() override { ++restored; }
        u32 raised = 0, restored = 0;
    } host(&gm);
    FakeMachine machine;
    Vbios vb(&host, nullptr, nullptr, nullptr, &machine);
    ASSERT_EQ(vb.start(), 0u);
    VbiosRegFrame f{};
    f.vector = 0x10;
    f.eax = 0x0E41;
    sim().writeBytes(kVbiosFrameLinear, &f, sizeof f);
    VbiosRequest r{kVbiosKey16, kVbiosFnInterrupt, kVbiosTag16, 0, 0, 0xFE00, 0};
    put(0x7000, &r, sizeof r);
    port(&vb, false, 0x7000);
    ASSERT_EQ(host.raised, 1u);
    VbiosMessage* m = machine.message;
    m->kind = kVbiosMsgDone;
    m->running = 0;
    // The firmware is done, but the guest has not polled yet, so the outer request is still open
    // and the TPR still raised. This is the moment at which the nested request comes in.
    vb.callDone(m);

    // The probe opens at depth 1 and closes back to 0. It has its own block at 0x7100, as the
    // outer request still needs the one at 0x7000 for its write-back.
    const VbiosRequest inner = call(&vb, 0x7100, kVbiosFnProbe, 0);
    EXPECT_EQ(inner.result, 1u);
    EXPECT_EQ(vb.depth(), 0);
    EXPECT_EQ(host.restored, 0u);
    // The poll that closes the outer request brings the depth to -1 and the TPR back, once in all.
    // A restore tied to the closing of just any request would have come too early, with the probe.
    EXPECT_EQ(port(&vb, true, 0), 0u);
    EXPECT_EQ(vb.depth(), -1);
    EXPECT_EQ(host.restored, 1u);
}

}  // namespace
