// PCI configuration access: the port mechanism against a fake configuration
// space behind 0xCF8/0xCFC, ECAM against the same space in sim memory, the
// choice between them, the shared lock word and the live scans.
#include "resources/pci_config.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/lock.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"
#include "resources/io_ranges.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/platform/acpi_fixture.h"

namespace {

// Checks PCI configuration reads and writes, the choice of access method and the device scans
// without real hardware. FakePci holds the configuration bytes and answers both the simulated
// ports and a simulated ECAM window, so a test can write through the code under test and look at
// the stored bytes directly. The base fixture resets the shared state, creates the registry with
// its lock word, places the firmware tables and then attaches the ports. The ECAM fixture goes on
// to run the initialization, while the probe fixture stays on the ports with a small fixed
// topology.
constexpr u64 kEcamBase = 0xB0000000;  // the fixture MCFG's window, end bus 0x3F

// Configuration space of every function, reached by configuration mechanism
// #1 and by ECAM; absent functions read all ones.
struct FakePci {
    // Keyed by key(); a function without an entry is absent, so reads of it give ones and writes
    // to it vanish.
    std::map<u32, std::array<u8, 4096>> space;
    // The dword last written to the address port. It starts at 0 with the enable bit clear, so a
    // data read before any address write gives all ones.
    u32 address = 0;
    std::function<void()> onData;  // at every access through a data port
    u32 dataAccesses = 0;

    // Bus in bits 8 to 15, device in 3 to 7, function in 0 to 2: 0x40/5/3 gives 0x402B. Both
    // routes depend on this layout, as it is the address dword shifted right by 8 and the ECAM
    // offset shifted right by 12. Nothing is masked here, so out-of-range numbers would name
    // another function.
    static u32 key(u32 bus, u32 device, u32 function) { return bus << 8 | device << 3 | function; }

    // Creates the function, or wipes it if it is already there, and returns its bytes so that a
    // test can overwrite them. The class code is the whole dword at 0x08: 0x0C033000 is class
    // 0x0C, subclass 0x03, programming interface 0x30, revision 0.
    std::array<u8, 4096>& add(u32 bus, u32 device, u32 function, u32 id, u32 classCode, bool multi = false) {
        std::array<u8, 4096>& s = space[key(bus, device, function)];
        s.fill(0);
        set32(s, 0x00, id);
        set32(s, 0x08, classCode);
        // The header type is byte 0x0E, bits 16 to 23 of this dword. Without the flag a scan takes
        // the device as single-function and does not look past function 0.
        set32(s, 0x0C, multi ? kPciHeaderMultiFunction : 0);
        return s;
    }
    static void set32(std::array<u8, 4096>& s, u32 at, u32 v) {
        // Stored low byte first, as configuration space is, so byte and word reads at inner
        // offsets give the right part.
        for (u32 i = 0; i < 4; ++i) s[at + i] = static_cast<u8>(v >> (8 * i));
    }
    // Builds the value from single bytes, so any alignment works. An absent function gives ones in
    // the bytes asked for and zeros above them: 0xFFFF for a width of 2.
    u32 get(u32 k, u32 offset, u8 width) const {
        auto it = space.find(k);
        u32 v = 0;
        for (u32 i = 0; i < width; ++i)
            v |= static_cast<u32>(it == space.end() ? 0xFF : it->second[offset + i]) << (8 * i);
        return v;
    }
    void put(u32 k, u32 offset, u8 width, u32 value) {
        auto it = space.find(k);
        if (it == space.end()) return;
        for (u32 i = 0; i < width; ++i) it->second[offset + i] = static_cast<u8>(value >> (8 * i));
    }
    u32 read32(u32 bus, u32 device, u32 function, u32 offset) const {
        return get(key(bus, device, function), offset, 4);
    }

    // Models the address and data ports. The address handler latches the dword; each of the four
    // data ports adds its distance from 0xCFC to the latched dword offset, so port 0xCFE with
    // address 0x80402B0C reaches offset 0x0E. The handlers keep a pointer to this object, which
    // must outlive their use.
    void attachPorts() {
        sim().onPortWrite(kPciAddressPort, [this](u16, u8, u32 v) { address = v; });
        sim().onPortRead(kPciAddressPort, [this](u16, u8) { return address; });
        for (u16 p = kPciDataPort; p < kPciDataPort + 4; ++p) {
            sim().onPortRead(p, [this](u16 port, u8 width) {
                // Called before the bytes are touched, so the hook sees the lock word as it stands
                // in the middle of an access.
                dataAccess();
                if ((address & kPciAddressEnable) == 0) return 0xFFFFFFFFu;
                return get((address >> 8) & 0xFFFF, (address & 0xFC) + (port - kPciDataPort), width);
            });
            sim().onPortWrite(p, [this](u16 port, u8 width, u32 v) {
                dataAccess();
                if ((address & kPciAddressEnable) != 0)
                    put((address >> 8) & 0xFFFF, (address & 0xFC) + (port - kPciDataPort), width, v);
            });
        }
    }
    void dataAccess() {
        ++dataAccesses;
        if (onData) onData();
    }
    // 1 MB per bus, 4 KB per function, from the base.
    void attachEcam(u64 base, u32 buses) {
        sim().onMmio(
            base, static_cast<u64>(buses) << 20,
            [this, base](u64 a, u8 width) -> u64 {
                // The window offset shifted by 12 is the same number that key() builds: bus 1,
                // device 3, function 2 lies at 0x11A000 and gives 0x11A. The low 12 bits are the
                // register offset.
                return get(static_cast<u32>((a - base) >> 12), (a - base) & 0xFFF, width);
            },
            [this, base](u64 a, u8 width, u64 v) {
                put(static_cast<u32>((a - base) >> 12), (a - base) & 0xFFF, width, static_cast<u32>(v));
            });
    }
};

struct HvFunction {
    // The default position matches no function, since device numbers end at 31, so nothing is
    // hidden until a test sets another one.
    u8 bus = 0xFF, device = 0xFF, function = 0xFF;
} hv;
// Handed over as a plain function without an object, which is why the position it reports is kept
// in a namespace variable that tests change directly.
void readHv(u8* bus, u8* device, u8* function) {
    *bus = hv.bus;
    *device = hv.device;
    *function = hv.function;
}

class PciConfigTest : public ::testing::Test {
protected:
    FakePci pci;

    // The order matters: the registry must exist before the lock word can be written, and the
    // memory map is set before the firmware tables are placed in it. Tests that need a different
    // MCFG patch it afterwards, before they call pciInitAccess.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(0);  // a 10 us wait is ten reads of port 0x80
        pciConfigReset();
        ioRangeReset();
        hv = HvFunction();
        pciSetHvFunctionReader(readHv);
        regRelease();
        ASSERT_TRUE(regCreate());
        ASSERT_GE(regWriteDword(kPciLockPath, kPciLockKey, kLockFree), 0);
        acpiTablesReset();
        memPagingReset();
        bootInfoRecord(0, 0);
        memReset();
        memSetMap(makeList({{0, kMemTailSize, kMemTypeUnlisted}}));
        placeFirmware();
        useRsdp(kRsdpAt);
        pci.attachPorts();
    }
    void TearDown() override {
        pciConfigReset();
        ioRangeReset();
        acpiTablesReset();
        regRelease();
        memReset();
    }

    // Looked up anew at each call, because the word can get another address when the value is
    // deleted and rewritten or when the registry moves to its shared copy.
    volatile u32* lockWord() { return static_cast<volatile u32*>(regGetValueData(kPciLockPath, kPciLockKey)); }

    // The MCFG's first allocation entry starts at offset 44, after the 36-byte header and 8
    // reserved bytes. Its base address is there, and the end bus is the entry's last field before
    // the reserved bytes, at 55.
    void setMcfg(u64 base, u8 endBus) {
        patchTable<u64>(kMcfgAt, 44, base);
        patchTable<u8>(kMcfgAt, 55, endBus);
    }

    // Counts single reads of the delay port since the port log was last cleared. One 10 us wait
    // makes ten of them, so callers multiply their expected waits by 10.
    u32 waits() const {
        u32 n = 0;
        for (const SimPortAccess& a : sim().portLog())
            if (a.port == kDelayPort && !a.write) ++n;
        return n;
    }
    // Keeps accesses to 0xCF8 through 0xCFF in their order, including the ports between the
    // address and data registers, so a stray access there would show up too.
    std::vector<SimPortAccess> cfgPortLog() const {
        std::vector<SimPortAccess> out;
        for (const SimPortAccess& a : sim().portLog())
            if (a.port >= kPciAddressPort && a.port < kPciDataPort + 4) out.push_back(a);
        return out;
    }
};

// ---- the port mechanism ----

TEST_F(PciConfigTest, PortAccessFormsTheAddressDwordAndPicksTheDataPort) {
    std::array<u8, 4096>& s = pci.add(0x40, 0x05, 3, 0x12345678, 0xAABBCCDD);
    // Each byte holds its own offset, so the value read tells which bytes were fetched. This also
    // overwrites the ids set by add().
    for (u32 i = 0; i < 256; ++i) s[i] = static_cast<u8>(i);
    struct Case {
        u8 width;
        u8 device, function;
        u16 offset;
        u32 address;  // written to 0xCF8
        u16 port;
        u32 value;
    };
    // The address is the enable bit, the function key shifted by 8 and the offset cut to 0xFC; the
    // low two offset bits pick the port for bytes and words. For a word at 0x1FE the offset
    // becomes 0xFE, so the dword is 0xFC, the port 0xCFE and the value 0xFFFE. Device 0x25 is
    // masked to 5 and function 0x0B to 3.
    const Case cases[] = {
        {1, 0x05, 3, 0x0D, 0x80402B0C, 0xCFD, 0x0D},
        {2, 0x05, 3, 0x0E, 0x80402B0C, 0xCFE, 0x0F0E},
        {4, 0x05, 3, 0x0E, 0x80402B0C, 0xCFC, 0x0F0E0D0C},   // a dword always reads the aligned dword
        {4, 0x05, 3, 0x100, 0x80402B00, 0xCFC, 0x03020100},  // only 256 bytes: 0x100 is 0
        {2, 0x05, 3, 0x1FE, 0x80402BFC, 0xCFE, 0xFFFE},
        {4, 0x25, 0x0B, 0x40, 0x80402B40, 0xCFC, 0x43424140},  // device and function masked
        {1, 0x05, 3, 0xFF, 0x80402BFC, 0xCFF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << int(c.width) << " offset 0x" << std::hex << c.offset);
        sim().clearPortLog();
        u32 value = c.width == 1   ? pciCfgRead8(0x40, c.device, c.function, c.offset)
                    : c.width == 2 ? pciCfgRead16(0x40, c.device, c.function, c.offset)
                                   : pciCfgRead32(0x40, c.device, c.function, c.offset);
        EXPECT_EQ(value, c.value);
        std::vector<SimPortAccess> log = cfgPortLog();
        // Exactly one address write and one data read: a second data access could have side
        // effects on a real device, and a narrower address write would not be taken as a
        // configuration address.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(log[0].write);
        EXPECT_EQ(log[0].port, kPciAddressPort);
        EXPECT_EQ(log[0].width, 4);
        EXPECT_EQ(log[0].value, c.address);
        EXPECT_FALSE(log[1].write);
        EXPECT_EQ(log[1].port, c.port);
        EXPECT_EQ(log[1].width, c.width);
    }
}

TEST_F(PciConfigTest, PortWritesLandOnTheAddressedBytes) {
    pci.add(0, 3, 0, 0x11112222, 0);
    pciCfgWrite8(0, 3, 0, 0x41, 0xAB);
    pciCfgWrite16(0, 3, 0, 0x46, 0xCDEF);
    // 0x149 is cut to 0x49 by the 256-byte limit and then aligned down to 0x48.
    pciCfgWrite32(0, 3, 0, 0x149, 0x01020304);  // lands on dword 0x48
    EXPECT_EQ(pci.read32(0, 3, 0, 0x40), 0x0000AB00u);
    EXPECT_EQ(pci.read32(0, 3, 0, 0x44), 0xCDEF0000u);
    EXPECT_EQ(pci.read32(0, 3, 0, 0x48), 0x01020304u);
    EXPECT_EQ(pciCfgRead32(0, 3, 0, 0x48), 0x01020304u);
}

TEST_F(PciConfigTest, AWordAtTheLastDataByteIsNotSpiltIntoTheNextPort) {
    pci.add(0, 3, 0, 0x11112222, 0);
    sim().clearPortLog();
    // Offset 0x0F has low bits 3, so the data port would be 0xCFF and a two-byte access would run
    // on into 0xD00. The read gives ones and the write at 0x43 is dropped, both without touching a
    // port, not even the address port.
    EXPECT_EQ(pciCfgRead16(0, 3, 0, 0x0F), 0xFFFF);
    pciCfgWrite16(0, 3, 0, 0x43, 0x1234);
    EXPECT_TRUE(cfgPortLog().empty());
    EXPECT_EQ(pci.read32(0, 3, 0, 0x40), 0u);
}

// ---- the lock word ----

TEST_F(PciConfigTest, EveryPortAccessHoldsTheSharedLockWord) {
    pci.add(0, 0, 0, 0x12378086, 0x06000000);
    volatile u32* word = lockWord();
    std::vector<u32> seen;
    // Samples the word at the data access itself; looking at it after the call would show it free
    // again.
    pci.onData = [&] { seen.push_back(static_cast<u32>(*word)); };
    pciCfgRead32(0, 0, 0, 0);
    pciCfgWrite8(0, 0, 0, 0x40, 1);
    ASSERT_EQ(seen.size(), 2u);
    // The held word carries the budget in its upper half and the holder's APIC id in the lower
    // half. With a budget of 1000 and id 0 that is 0x03E80000, the number later tests spell out.
    for (u32 w : seen) EXPECT_EQ(w, static_cast<u32>(kPciLockBudget) << 16 | cpuGetApicId());
    EXPECT_EQ(*word, kLockFree);
}

TEST_F(PciConfigTest, WithoutALockWordPortAccessGoesOnUnlocked) {
    pci.add(0, 0, 0, 0x12378086, 0x06000000);
    regDeleteKey(kPciLockPath, kPciLockKey);
    // A null result means there is nothing to hold. pciUnlock has to accept that null, since the
    // access path goes ahead without a lock instead of failing or waiting.
    EXPECT_EQ(pciLock(), nullptr);
    pciUnlock(nullptr);
    EXPECT_EQ(pciCfgRead32(0, 0, 0, 0), 0x12378086u);
    EXPECT_EQ(waits(), 0u);
}

TEST_F(PciConfigTest, TheLockFollowsTheRegistryIntoItsSharedCopy) {
    pci.add(0, 0, 0, 0x12378086, 0x06000000);
    // A first access before the move, so a pointer remembered from it would now be stale and the
    // checks below would catch its use.
    pciCfgRead32(0, 0, 0, 0);
    // Before the registry is fixed the value may move inside the block.
    volatile u32* moved = lockWord();
    ASSERT_TRUE(regDeleteKey(kPciLockPath, kPciLockKey));
    // Put in between the delete and the rewrite so that the lock word lands at another address;
    // the assertion below makes sure that it did.
    ASSERT_GE(regWriteDword("/PCI/0", "vendor", 0x8086), 0);
    ASSERT_GE(regWriteDword(kPciLockPath, kPciLockKey, kLockFree), 0);
    volatile u32* early = lockWord();
    ASSERT_NE(early, moved);
    u32 during = 0;
    pci.onData = [&] { during = *early; };
    pciCfgRead32(0, 0, 0, 0);
    EXPECT_EQ(during, 0x03E80000u);
    std::vector<u8> shared(8192);
    ASSERT_TRUE(regCopyTo(shared.data(), static_cast<u32>(shared.size())));
    ASSERT_TRUE(regAttachShared(shared.data(), static_cast<u32>(shared.size())));
    volatile u32* copy = lockWord();
    // The copy must be a different word, or the reads below could not tell which of the two is
    // being locked.
    ASSERT_NE(copy, early);
    std::vector<u32> seen;
    pci.onData = [&] { seen.push_back(static_cast<u32>(*copy)); };
    // Two reads, because the second also shows that the first released the word in the copy:
    // otherwise it would have to wait, and the wait count would not be 0.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pciCfgRead32(0, 0, 0, 0), 0x12378086u);
    EXPECT_EQ(seen, (std::vector<u32>{0x03E80000u, 0x03E80000u}));
    EXPECT_EQ(waits(), 0u);
    // The attached block belongs to a local vector, so the registry must let go of it before the
    // vector is destroyed; TearDown would come too late.
    regRelease();
}

TEST_F(PciConfigTest, AHeldLockIsWaitedForWithACappedBudgetThenTakenOver) {
    pci.add(0, 0, 0, 0x12378086, 0x06000000);
    struct Case {
        const char* name;
        u32 holder;
        u32 releaseAfter;  // 10 us waits; 0 never
        u32 waits;
    };
    // The upper half of the holder word is its budget in 10 us waits, the lower half its id.
    // 0x00050005 is CPU 5 with 5 waits, and 0x03E8 is 1000. A budget of 0 or above 1000 is taken
    // as 1000, so a bad word can neither void the lock nor stall the CPU for long.
    const Case cases[] = {
        {"hypervisor budget, never released", 0x03E80005, 0, 1000},
        {"guest claims a huge budget", 0xFFFF0005, 0, 1000},
        {"guest claims no budget", 0x00000005, 0, 1000},
        {"small budget", 0x00050005, 0, 5},
        {"released in time", 0x03E80005, 30, 30},
    };
    volatile u32* word = lockWord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().clearPortLog();
        *word = c.holder;
        u32 reads = 0;
        // Plays the other CPU: it frees the word from inside the wait. For 30 waits that happens
        // at delay read 300. A releaseAfter of 0 never matches, because the counter is already 1
        // at the first comparison.
        sim().onPortRead(kDelayPort, [&](u16, u8) {
            if (++reads == c.releaseAfter * 10) *word = kLockFree;
            return 0xFFu;
        });
        u32 during = 0;
        pci.onData = [&] { during = *word; };
        EXPECT_EQ(pciCfgRead32(0, 0, 0, 0), 0x12378086u);
        // After the wait runs out the CPU writes its own word with a full budget, so the access
        // still happens under the lock, and the word is free afterwards.
        EXPECT_EQ(during, 0x03E80000u);
        EXPECT_EQ(waits(), c.waits * 10);
        EXPECT_EQ(*word, kLockFree);
    }
    // The loop's handlers refer to variables of a single pass, which are gone by now, so they are
    // replaced before anything can call them again.
    sim().onPortRead(kDelayPort, [](u16, u8) { return 0xFFu; });
    pci.onData = nullptr;
}

TEST_F(PciConfigTest, ALockWordTakenByAGuestIsReportedOnceAndTheCpuGoesOn) {
    pci.add(0, 0, 0, 0x12378086, 0x06000000);
    volatile u32* word = lockWord();
    // Runs at each data access, after the CPU has taken the lock and before it releases it, so the
    // release finds a word that is not its own.
    pci.onData = [&] { *word = 0x03E80009; };  // a guest CPU writes itself in
    EXPECT_EQ(pciCfgRead32(0, 0, 0, 0), 0x12378086u);
    EXPECT_EQ(*word, 0x03E80009u) << "the guest's word is left alone";
    *word = kLockFree;
    // The hook overwrites the word a second time here, so the loss happens twice while the log
    // must hold one message. The value is the upper half of the id dword, the device id.
    EXPECT_EQ(pciCfgRead16(0, 0, 0, 2), 0x1237);
    std::string log = serialText();
    size_t first = log.find("PCI lock word 03E80009 no longer held by CPU 0.");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("PCI lock word", first + 1), std::string::npos) << "logged once";
}

// ---- choosing ECAM ----

TEST_F(PciConfigTest, InitUsesEcamOnlyForAWindowCoveringEveryBusInUse) {
    struct Case {
        const char* name;
        u64 base;
        u8 endBus;
        u32 deviceBus;
        HvFunction hvFunction;
        bool ecam;
        bool mapped;
    };
    // The base above 4 GB has kEcamBase as its low 32 bits, so cutting it to 32 bits would make it
    // look valid. The window at 0xFFF00000 with end bus 1 is 2 MB long and ends at 0x100100000,
    // past 4 GB. The last two cases differ in the function number alone: a position at function 0
    // takes the device out of the count of buses in use.
    const Case cases[] = {
        {"window covers the buses", kEcamBase, 0x3F, 2, {}, true, true},
        {"end bus 0, devices on bus 2", kEcamBase, 0, 2, {}, false, true},
        {"base above 4 GB", 0x1B0000000ull, 0x3F, 0, {}, false, false},
        {"base not 4 KB aligned", kEcamBase + 0x800, 0x3F, 0, {}, false, false},
        {"no window", 0, 0x3F, 0, {}, false, false},
        {"window past 4 GB", 0xFFF00000ull, 1, 0, {}, false, false},
        {"the hypervisor's own device does not count", kEcamBase, 0, 2, {2, 4, 0}, true, true},
        {"unless it is not function 0", kEcamBase, 0, 2, {2, 4, 1}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pciConfigReset();
        pciSetHvFunctionReader(readHv);
        hv = c.hvFunction;
        memReset();
        memSetMap(makeList({{0, kMemTailSize, kMemTypeUnlisted}}));
        // Removed in each pass, so the reads after the initialization prove that pciInitAccess
        // created the word itself and left it free.
        regDeleteKey(kPciLockPath, kPciLockKey);
        setMcfg(c.base, c.endBus);
        pci.space.clear();
        pci.add(0, 0, 0, 0x12378086, 0x06000000);
        pci.add(c.deviceBus, 4, 0, 0x813910EC, 0x02000000);

        EXPECT_EQ(pciInitAccess(), 0u);
        u32 value = 0;
        EXPECT_EQ(regReadDword(kPciLockPath, kPciLockKey, &value), 4u);
        EXPECT_EQ(value, kLockFree);
        EXPECT_EQ(pciEcamBase(), c.ecam ? c.base : 0);
        if (c.ecam) {
            EXPECT_EQ(pciEcamLastBus(), c.endBus);
        }
        MemRange* node = nodeAt(c.base);
        if (c.mapped) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->type, kMemTypeDevice);
            // One megabyte per bus with the end bus included: end bus 0x3F makes 64 MB, end bus 0
            // makes 1 MB.
            EXPECT_EQ(node->size, (static_cast<u64>(c.endBus) + 1) << 20);
        } else {
            EXPECT_TRUE(node == nullptr || node->type == kMemTypeUnlisted);
        }
    }
}

// 0xCF9 (the reset control register) is no part of the pair.
TEST_F(PciConfigTest, InitHidesTheConfigurationPortsFromEveryOs) {
    ASSERT_EQ(pciInitAccess(), 0u);
    ASSERT_EQ(ioRangeGetCount(), 2u);
    const IoRange* a = ioRangeGet(0);
    const IoRange* d = ioRangeGet(1);
    EXPECT_EQ(a->first, 0xCF8);
    EXPECT_EQ(a->length, 1);
    EXPECT_EQ(d->first, 0xCFC);
    EXPECT_EQ(d->length, 4);
    // Runs one port past the pair on both sides, so a range that is too wide shows up, as would
    // one that swallows 0xCF9 to 0xCFB.
    for (u16 port = 0xCF7; port <= 0xD00; ++port) {
        bool hidden = port == 0xCF8 || (port >= 0xCFC && port <= 0xCFF);
        EXPECT_EQ(ioPortGetOwner(port), hidden ? kIoOwnerHypervisor : kIoOwnerNone) << std::hex << port;
    }

    ioRangeReset();
    // Claims part of the data ports beforehand, so hiding the whole range must collide with it.
    ASSERT_EQ(ioRangeAdd(0xCFC, 2, 3), 0u);
    regDeleteKey(kPciLockPath, kPciLockKey);
    EXPECT_EQ(pciInitAccess(), kErrIoRange) << "an OS already holding the data ports";
    // A failed claim must not leave a lock word behind; the word was deleted above, so finding it
    // here would mean that the failed call had written it.
    EXPECT_FALSE(regExists(kPciLockPath, kPciLockKey));
}

TEST_F(PciConfigTest, InitFailsWhenTheLockWordCannotBeCreated) {
    // With no registry the write of the lock word cannot succeed. The error is returned and no
    // ECAM window stays selected.
    regRelease();
    EXPECT_EQ(pciInitAccess(), kErrRegistryWrite);
    EXPECT_EQ(pciEcamBase(), 0u);
}

// ---- ECAM accesses ----

class PciEcamTest : public PciConfigTest {
protected:
    // The MCFG has to be patched before pciInitAccess reads it. The window is attached for 0x40
    // buses, matching end bus 0x3F, and the test function sits on bus 1, well inside it.
    void SetUp() override {
        PciConfigTest::SetUp();
        setMcfg(kEcamBase, 0x3F);
        pci.attachEcam(kEcamBase, 0x40);
        std::array<u8, 4096>& s = pci.add(1, 3, 2, 0x12345678, 0x0C033000);
        // Mixing in the upper offset bits makes each 256-byte block different: offset 0x100 holds
        // 1 and offset 0 holds 0, so an access that wrongly wraps at 256 bytes is noticed.
        for (u32 i = 0; i < 4096; ++i) s[i] = static_cast<u8>(i ^ (i >> 8));
        ASSERT_EQ(pciInitAccess(), 0u);
        ASSERT_EQ(pciEcamBase(), kEcamBase);
        // Drops what the initialization did on the ports, so later port checks count the test's
        // own accesses.
        sim().clearPortLog();
    }
};

TEST_F(PciEcamTest, AccessesAreSingleMemoryAccessesWithoutTheLock) {
    EXPECT_EQ(pciCfgRead32(1, 3, 2, 0), 0x03020100u);
    EXPECT_EQ(pciCfgRead32(1, 3, 2, 0x100), 0x02030001u) << "the extended space, not offset 0";
    EXPECT_EQ(pciCfgRead16(1, 3, 2, 0x0E), 0x0F0E);
    EXPECT_EQ(pciCfgRead32(1, 3, 2, 0x0E), 0x11100F0Eu) << "one access at the byte address itself";
    EXPECT_EQ(pciCfgRead8(1, 0x23, 0x0A, 0x7FF), 0xF8) << "device and function masked";
    pciCfgWrite32(1, 3, 2, 0x800, 0xCAFEF00D);
    pciCfgWrite16(1, 3, 2, 0x806, 0xBEEF);
    pciCfgWrite8(1, 3, 2, 0x1805, 0x5A);  // offset taken within 4 KB
    EXPECT_EQ(pci.read32(1, 3, 2, 0x800), 0xCAFEF00Du);
    // Byte 0x804 keeps its pattern value 0x04 ^ 0x08 = 0x0C, the byte write at 0x1805 lands on
    // 0x805, and the word fills 0x806 and 0x807.
    EXPECT_EQ(pci.read32(1, 3, 2, 0x804), 0xBEEF5A0Cu);
    EXPECT_TRUE(cfgPortLog().empty());
    EXPECT_EQ(*lockWord(), kLockFree);
}

TEST_F(PciEcamTest, BusesBeyondTheWindowReadAllOnesAndIgnoreWrites) {
    // Bus 0x40 is the first one past the window. The function does exist, so the ones read below
    // come from the bus check and not from an absent device.
    pci.add(0x40, 0, 0, 0x11112222, 0);
    EXPECT_EQ(pciCfgRead8(0x40, 0, 0, 0), 0xFF);
    EXPECT_EQ(pciCfgRead16(0x40, 0, 0, 0), 0xFFFF);
    EXPECT_EQ(pciCfgRead32(0x40, 0, 0, 0), 0xFFFFFFFFu);
    pciCfgWrite32(0x40, 0, 0, 0x40, 0x12345678);
    EXPECT_EQ(pci.read32(0x40, 0, 0, 0x40), 0u);
    EXPECT_TRUE(cfgPortLog().empty()) << "no fallback to the ports";
}

TEST_F(PciEcamTest, AnAccessPastTheFunctionsLastByteIsRefused) {
    pci.add(0x3F, 31, 7, 0x11112222, 0);  // the window's last function
    // A word at 0xFFF would need a byte of the next function, and here even one past the end of
    // the window. The dword at 0xFFC is the last that fits, and it reads the real zeros.
    EXPECT_EQ(pciCfgRead16(0x3F, 31, 7, 0xFFF), 0xFFFF);
    EXPECT_EQ(pciCfgRead32(0x3F, 31, 7, 0xFFD), 0xFFFFFFFFu);
    EXPECT_EQ(pciCfgRead32(0x3F, 31, 7, 0xFFC), 0u);
    pciCfgWrite32(1, 3, 2, 0xFFE, 0);
    pciCfgWrite16(1, 3, 2, 0xFFF, 0);
    // The pattern is intact: 0xFC ^ 0x0F = 0xF3 is the low byte. A write cut short instead of
    // refused would have left zeros here.
    EXPECT_EQ(pci.read32(1, 3, 2, 0xFFC), 0xF0F1F2F3u);
}

// ---- live scans ----

class PciProbeTest : public PciConfigTest {
protected:
    // Each entry is there for an edge: a gap at 0/1/1, a function 0/2/1 hidden by its
    // single-function device, buses 1 and 3 to 254 empty, and a function on the very last device.
    // ECAM is not initialized, so the scans run over the ports.
    void SetUp() override {
        PciConfigTest::SetUp();
        pci.add(0, 0, 0, 0x12378086, 0x06000000);
        pci.add(0, 1, 0, 0x11118086, 0x0C030000, true);  // multi-function, function 1 absent
        pci.add(0, 1, 2, 0x22228086, 0x0C032000);
        pci.add(0, 2, 0, 0x813910EC, 0x02000000);
        pci.add(0, 2, 1, 0x813910EC, 0x0C030000);  // not reached: device 2 is single-function
        pci.add(2, 5, 0, 0x24488086, 0x06040000);
        pci.add(255, 31, 0, 0xABCD1234, 0x0C030000);
    }

    struct Found {
        u32 bus, device, function;
        bool operator==(const Found& o) const { return bus == o.bus && device == o.device && function == o.function; }
    };
    // Every function after 0/0/0, with the ids checked on the way.
    std::vector<Found> allFunctions() {
        std::vector<Found> out;
        u8 bus = 0, device = 0, function = 0;
        u16 vendor = 0, id = 0;
        // The position is read and advanced in place. The limit of 16 ends the loop if a scan
        // should ever fail to move on, as five functions are expected.
        while (out.size() < 16 && pciProbeNextFunction(&bus, &device, &function, &vendor, &id)) {
            EXPECT_EQ(pci.read32(bus, device, function, 0), static_cast<u32>(id) << 16 | vendor);
            out.push_back({bus, device, function});
        }
        return out;
    }
    // The ids of the first function a walk from nothing finds.
    u32 firstFromNothing() {
        u16 vendor = 0, id = 0;
        EXPECT_TRUE(pciProbeNextFunction(nullptr, nullptr, nullptr, &vendor, &id));
        return static_cast<u32>(id) << 16 | vendor;
    }
};

TEST_F(PciProbeTest, NextFunctionVisitsPresentFunctionsAfterTheStart) {
    // 0/0/0 is missing because the walk begins after the given position, and 0/2/1 because its
    // device is not multi-function.
    std::vector<Found> expected = {{0, 1, 0}, {0, 1, 2}, {0, 2, 0}, {2, 5, 0}, {255, 31, 0}};
    std::vector<Found> got = allFunctions();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "entry " << i;
    EXPECT_EQ(firstFromNothing(), 0x11118086u) << "never function 0 of device 0 on bus 0";

    // Function 7 is the last of its device, so the next candidate is function 0 of device 2.
    u8 bus = 0, device = 1, function = 7;
    EXPECT_TRUE(pciProbeNextFunction(&bus, &device, &function, nullptr, nullptr));
    EXPECT_EQ(std::vector<u8>({bus, device, function}), std::vector<u8>({0, 2, 0}));
    bus = 0, device = 40, function = 0;  // a device past 31 is the next bus
    EXPECT_TRUE(pciProbeNextFunction(&bus, &device, &function, nullptr, nullptr));
    EXPECT_EQ(std::vector<u8>({bus, device, function}), std::vector<u8>({2, 5, 0}));
    // This is the last device and has a single function, so nothing is left; the walk ends instead
    // of wrapping to bus 0.
    bus = 255, device = 31, function = 0;
    EXPECT_FALSE(pciProbeNextFunction(&bus, &device, &function, nullptr, nullptr));
}

TEST_F(PciProbeTest, ClassAndIdSearchesStartAtTheGivenPosition) {
    struct Case {
        const char* name;
        std::function<bool(u8*, u8*, u8*)> search;
        std::vector<u8> from;
        bool hit;
        std::vector<u8> at;
    };
    // The inner function copies base and sub, since it runs long after this call has returned.
    auto cls = [](u8 base, u8 sub) {
        return [=](u8* b, u8* d, u8* f) { return pciProbeFindClass(base, sub, b, d, f); };
    };
    auto ids = [](u16 vendor, u16 id) {
        return [=](u8* b, u8* d, u8* f) { return pciProbeFindVendorDevice(vendor, id, b, d, f); };
    };
    // Unlike the next-function walk, these searches test the starting position too. Starting at
    // 0/1/3, the class search passes 0/2/1, which has the class but cannot be reached, and ends at
    // 255/31/0. In the cases without a hit the expected position equals the start, so a failed
    // search must leave the caller's numbers alone.
    const std::vector<Case> cases = {
        {"class from the start", cls(0x0C, 0x03), {0, 0, 0}, true, {0, 1, 0}},
        {"class at the start itself", cls(0x0C, 0x03), {0, 1, 0}, true, {0, 1, 0}},
        {"class after an absent function", cls(0x0C, 0x03), {0, 1, 1}, true, {0, 1, 2}},
        {"from a later function, past a single-function device's function 1",
         cls(0x0C, 0x03),
         {0, 1, 3},
         true,
         {255, 31, 0}},
        {"bridge class", cls(0x06, 0x04), {0, 0, 0}, true, {2, 5, 0}},
        {"missing class", cls(0x01, 0x06), {0, 0, 0}, false, {0, 0, 0}},
        {"ids", ids(0x10EC, 0x8139), {0, 0, 0}, true, {0, 2, 0}},
        {"ids of a function past 0", ids(0x8086, 0x2222), {0, 0, 0}, true, {0, 1, 2}},
        {"ids behind the start", ids(0x8086, 0x1237), {0, 0, 1}, false, {0, 0, 1}},
        {"ids from a device past 31", ids(0x8086, 0x2448), {1, 32, 0}, true, {2, 5, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u8 bus = c.from[0], device = c.from[1], function = c.from[2];
        EXPECT_EQ(c.search(&bus, &device, &function), c.hit);
        EXPECT_EQ(std::vector<u8>({bus, device, function}), c.at);
    }
    // Null positions are allowed: the search then starts at the beginning and reports only whether
    // there is a hit.
    EXPECT_TRUE(pciProbeFindVendorDevice(0x10EC, 0x8139, nullptr, nullptr, nullptr));
}

TEST_F(PciProbeTest, FindSlotLooksAtFunctionZeroOnly) {
    u8 bus = 0, device = 0;
    EXPECT_TRUE(pciProbeFindSlot(0x8086, 0x1111, &bus, &device));
    EXPECT_EQ(std::vector<u8>({bus, device}), std::vector<u8>({0, 1}));
    // These ids belong to 0/1/2, which a search over functions finds but this one does not.
    EXPECT_FALSE(pciProbeFindSlot(0x8086, 0x2222, nullptr, nullptr));
    // The start lies past the match at 0/2, so the search fails; without positions it starts over
    // from the beginning and finds it.
    bus = 0, device = 3;
    EXPECT_FALSE(pciProbeFindSlot(0x10EC, 0x8139, &bus, &device));
    EXPECT_TRUE(pciProbeFindSlot(0x10EC, 0x8139, nullptr, nullptr));
}

TEST_F(PciProbeTest, TheHypervisorsOwnDeviceIsSkippedByAllButFindSlot) {
    // Naming function 0 hides the whole device, so 0/1/2 disappears from the scans as well.
    hv = {0, 1, 0};
    std::vector<Found> got = allFunctions();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE((got[0] == Found{0, 2, 0}));
    EXPECT_EQ(firstFromNothing(), 0x813910ECu);
    u8 bus = 0, device = 0, function = 0;
    EXPECT_TRUE(pciProbeFindClass(0x0C, 0x03, &bus, &device, &function));
    EXPECT_EQ(std::vector<u8>({bus, device, function}), std::vector<u8>({255, 31, 0}));
    EXPECT_FALSE(pciProbeFindVendorDevice(0x8086, 0x2222, nullptr, nullptr, nullptr));
    EXPECT_TRUE(pciProbeFindSlot(0x8086, 0x1111, nullptr, nullptr));

    hv = {0, 1, 2};  // a function other than 0 leaves the device to the scans
    EXPECT_TRUE(pciProbeFindVendorDevice(0x8086, 0x2222, nullptr, nullptr, nullptr));
}

TEST_F(PciProbeTest, BridgeMasterIsSetOnlyOnPciToPciBridgesWithoutIt) {
    pci.add(0, 6, 0, 0x11118086, 0x06040000);
    // The command register is the low half of this dword and already has the bus master bit, 4;
    // the upper half is status.
    FakePci::set32(pci.space[FakePci::key(0, 6, 0)], 4, 0x00100004);
    pci.add(0, 7, 0, 0x11118086, 0x06000000);  // host bridge
    sim().clearPortLog();
    EXPECT_TRUE(pciBridgeEnableMaster(2, 5, 0));
    EXPECT_EQ(pci.read32(2, 5, 0, 4), kPciCommandBusMaster);
    // The result tells whether the bit was changed by this call, so the second call on the same
    // bridge gives false.
    EXPECT_FALSE(pciBridgeEnableMaster(2, 5, 0));
    EXPECT_FALSE(pciBridgeEnableMaster(0, 6, 0));
    EXPECT_FALSE(pciBridgeEnableMaster(0, 7, 0));
    EXPECT_FALSE(pciBridgeEnableMaster(0, 9, 0));  // absent
    u32 writes = 0;
    for (const SimPortAccess& a : cfgPortLog())
        if (a.write && a.port != kPciAddressPort) ++writes;
    // Address port writes are left out of the count, so the one data write is the first call's;
    // the refused calls write nothing at all.
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(pci.read32(0, 7, 0, 4), 0u);
}

}  // namespace
