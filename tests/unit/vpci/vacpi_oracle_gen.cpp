// Writes tables for the acpica-tools check (vacpi_oracle.py): a DSDT built
// with the AML encoder whose methods the checker evaluates under acpiexec,
// and the tables the builder makes for a one-CPU machine with ACPI_MP, each
// in a file of its own that iasl disassembles.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/vpci/vacpi_fake_pci.h"
#include "vpci/aml.h"
#include "vpci/vacpi_builder.h"
#include "vpci/vacpi_dsdt.h"

namespace {

using Bytes = std::vector<u8>;

// Guest memory of the fixture: one forward-only area at 1 MB.
class AreaAllocator : public FwtAllocator {
public:
    // A base above 0 keeps every valid address distinct from the 0 that alloc returns when the
    // area is full.
    static constexpr u32 kBase = 0x100000;
    // The vector starts zeroed, so alignment gaps and bytes the builder leaves unwritten read as
    // 0.
    Bytes memory = Bytes(6u << 20);
    u32 next = kBase;

    // Rounds next up with a mask, so the alignment must be a power of two: next 0x100024 with
    // alignment 64 gives (0x100024 + 0x3F) & ~0x3F = 0x100040. Nothing is given back; a new
    // machine needs a new allocator.
    u32 alloc(u64 size, u32 alignment) override {
        // The sum is 64-bit so that neither the rounding nor the end test below can wrap at 4 GB.
        u64 at = (static_cast<u64>(next) + alignment - 1) & ~static_cast<u64>(alignment - 1);
        // The area ends at 0x700000, and a block ending exactly there still fits. A refused
        // request leaves next alone, so a smaller one can still succeed.
        if (at + size > kBase + memory.size()) return 0;
        next = static_cast<u32>(at + size);
        return static_cast<u32>(at);
    }
    // Shares next with alloc, so blocks of both kinds follow each other in one area without
    // overlap.
    u32 allocNvs(u64 size, u32 alignment) override { return alloc(size, alignment); }
    // Returns 0 for success, the reverse of alloc, where 0 is the failure.
    u32 write(u32 address, const void* data, u32 size) override {
        // The lower bound is tested first because the copy subtracts kBase from the address, which
        // would wrap below it. The 64-bit sum keeps a large size from wrapping past the upper
        // bound.
        if (address < kBase || static_cast<u64>(address) + size > kBase + memory.size()) return 21;
        memcpy(memory.data() + (address - kBase), data, size);
        return 0;
    }
    // Takes the table's size from the length dword at offset 4 of the ACPI header, so the caller
    // needs no size. The address must be one that alloc returned; callers rule out 0 before they
    // get here.
    Bytes table(u32 address) const {
        u32 length = 0;
        memcpy(&length, memory.data() + (address - kBase) + 4, 4);
        const u8* start = memory.data() + (address - kBase);
        return Bytes(start, start + length);
    }
};

// A failed open leaves the stream in a failed state and the write then does nothing, so the single
// test at the end covers both. Directories are not created: the target directory has to exist.
bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Makes a new node on each call, so an expression that mentions a name three times, as TST6 does
// with CDW2, gets three separate nodes.
AmlObject* name(const char* text) { return new AmlNameString(text); }

// Fills the buffer with i * 13 + 1 modulo 256: 1, 14, 27 and so on, with byte 20 wrapping from 261
// to 5. Since 13 is odd, the pattern runs through all 256 values before it repeats.
AmlBuffer* bufferOf(u32 count) {
    Bytes data(count);
    for (u32 i = 0; i < count; ++i) data[i] = static_cast<u8>(i * 13 + 1);
    AmlBuffer* buffer = new AmlBuffer();
    buffer->setData(data.data(), count);
    return buffer;
}

// The encoder's constructs, each behind a method with a known result.
Bytes buildTestDsdt() {
    AmlTermList root;
    // Bytes 4 to 7 are the little-endian dword 1, which TST6 reads and changes through a field at
    // offset 4.
    u8 buf0[8] = {0, 0, 0, 0, 0x01, 0, 0, 0};
    AmlBuffer* b0 = new AmlBuffer();
    b0->setData(buf0, sizeof(buf0));
    root.append(new AmlName("BUF0", b0));
    AmlPackage* pkg = new AmlPackage();
    // The three integers need one, two and four bytes, so the package holds a different constant
    // width in each. TST3 fetches element 2, and TSTA counts the four elements.
    pkg->append(amlIntegerNew(0x12));
    pkg->append(amlIntegerNew(0x345));
    pkg->append(amlIntegerNew(0x67890));
    pkg->append(new AmlString("ab"));
    root.append(new AmlName("PKG0", pkg));
    // A two-byte PkgLength reaches 0xFFF, so 5000 data bytes need a third. Three bytes reach
    // 0xFFFFF, one less than the data of BIG4 alone.
    root.append(new AmlName("BIG3", bufferOf(5000)));      // three-byte PkgLength
    root.append(new AmlName("BIG4", bufferOf(0x100000)));  // four-byte PkgLength
    root.append(new AmlOpRegion("REG0", kAmlSpaceMemory, 0x10000, 0x10));
    AmlField* field = new AmlField("REG0", kAmlFieldDWordAcc);
    field->append(new AmlFieldUnit("FLD0", 32));
    // A unit without a name reserves its bits: FLD0 takes bytes 0 to 3 of the region, the gap
    // bytes 4 and 5, and FLD1 byte 6. With dword access, FLD1 is reached through the dword at
    // offset 4.
    field->append(new AmlFieldUnit(nullptr, 16));
    field->append(new AmlFieldUnit("FLD1", 8));
    root.append(field);

    AmlScope* sb = new AmlScope("\\_SB");
    AmlDevice* pci = new AmlDevice("PCI0");
    pci->append(new AmlName("_HID", new AmlDWordConst(0x030AD041)));
    pci->append(new AmlName("OCFM", new AmlByteConst(0x1D)));
    AmlDevice* sub = new AmlDevice("SUB1");
    // Returns its argument plus 1. It sits two devices below \_SB so that TST7 has to call it by a
    // path of several segments.
    AmlMethod* mth = new AmlMethod("MTH1", 1, false);
    // The null third operand leaves the target out, so the sum is returned without being stored
    // anywhere.
    mth->append(new AmlReturn(new AmlAdd(new AmlArg(0), new AmlOne(), nullptr)));
    sub->append(mth);
    pci->append(sub);
    sb->append(pci);
    root.append(sb);

    // TST1(5) gives 0x1234; any other argument gives 0xABCDEF01.
    AmlMethod* tst1 = new AmlMethod("TST1", 1, false);
    AmlIf* is5 = new AmlIf(new AmlLEqual(new AmlArg(0), new AmlByteConst(5)));
    is5->append(new AmlReturn(new AmlWordConst(0x1234)));
    tst1->append(is5);
    // AML ties an Else to the If directly before it, so not5 must be appended to the method right
    // after is5, with nothing in between and not inside it.
    AmlElse* not5 = new AmlElse();
    not5->append(new AmlReturn(new AmlDWordConst(0xABCDEF01)));
    tst1->append(not5);
    root.append(tst1);

    // Counts Local0 up from 0 while it is below 0x1000, so the loop ends with them equal and the
    // result is 0x1000.
    AmlMethod* tst2 = new AmlMethod("TST2", 0, false);
    tst2->append(new AmlStore(new AmlZero(), new AmlLocal(0)));
    AmlWhile* loop = new AmlWhile(new AmlLLess(new AmlLocal(0), new AmlWordConst(0x1000)));
    loop->append(new AmlIncrement(new AmlLocal(0)));
    tst2->append(loop);
    tst2->append(new AmlReturn(new AmlLocal(0)));
    root.append(tst2);

    // Index yields a reference to the element, hence the DerefOf around it. Counting from 0,
    // element 2 is 0x67890.
    AmlMethod* tst3 = new AmlMethod("TST3", 0, false);
    tst3->append(new AmlReturn(new AmlDerefOf(new AmlIndex(name("PKG0"), new AmlByteConst(2)))));
    root.append(tst3);

    // Gives 5000 (0x1388), the data size without the encoding around it.
    AmlMethod* tst4 = new AmlMethod("TST4", 0, false);
    tst4->append(new AmlReturn(new AmlSizeOf(name("BIG3"))));
    root.append(tst4);

    // Gives 0x100000, which comes out right only if the four-byte length before it was encoded
    // properly.
    AmlMethod* tst5 = new AmlMethod("TST5", 0, false);
    tst5->append(new AmlReturn(new AmlSizeOf(name("BIG4"))));
    root.append(tst5);

    // CDW2 covers bytes 4 to 7 of BUF0, so the method reads 1 there and returns 1 | 0x10 = 0x11.
    // The result is stored back into the buffer; running the method again still gives 0x11.
    AmlMethod* tst6 = new AmlMethod("TST6", 0, true);
    tst6->append(new AmlCreateDWordField(name("BUF0"), new AmlByteConst(4), "CDW2"));
    tst6->append(new AmlOr(name("CDW2"), new AmlByteConst(0x10), name("CDW2")));
    tst6->append(new AmlReturn(name("CDW2")));
    root.append(tst6);

    // Gives 0x41 + 1 = 0x42. An AML call carries no argument count; the interpreter takes it from
    // the declaration of MTH1, so exactly one argument must be appended here.
    AmlMethod* tst7 = new AmlMethod("TST7", 0, false);
    AmlMethodCall* call = new AmlMethodCall("\\_SB.PCI0.SUB1.MTH1");
    call->append(new AmlByteConst(0x41));
    tst7->append(new AmlReturn(call));
    root.append(tst7);

    // Stores to both fields and reads them back: 0x12345678 + 0xA5 = 0x1234571D. A wrong gap
    // between the fields would let one store disturb the other or land elsewhere.
    AmlMethod* tst8 = new AmlMethod("TST8", 0, false);
    tst8->append(new AmlStore(new AmlDWordConst(0x12345678), name("FLD0")));
    tst8->append(new AmlStore(new AmlByteConst(0xA5), name("FLD1")));
    tst8->append(new AmlReturn(new AmlAdd(name("FLD0"), name("FLD1"), nullptr)));
    root.append(tst8);

    // Gives 0 only when the first argument is 3 and the second is at least 3: (3, 3) gives 0,
    // while (3, 2) and (4, 9) give 1.
    AmlMethod* tst9 = new AmlMethod("TST9", 2, true);
    AmlIf* either = new AmlIf(new AmlLOr(new AmlLGreater(new AmlArg(0), new AmlArg(1)),
                                         new AmlLNotEqual(new AmlArg(0), new AmlByteConst(3))));
    either->append(new AmlReturn(new AmlOne()));
    tst9->append(either);
    tst9->append(new AmlReturn(new AmlZero()));
    root.append(tst9);

    AmlMethod* tsta = new AmlMethod("TSTA", 0, false);
    tsta->append(new AmlReturn(new AmlSizeOf(name("PKG0"))));
    root.append(tsta);

    // An invalid tree becomes an empty vector, which main takes as failure before it writes the
    // file.
    if (!root.valid()) return {};
    // The size is asked before encoding, so the buffer is allocated once and the body goes in
    // behind the space kept for the header.
    Bytes table(kAcpiHeaderSize + root.encodedSize());
    root.encode(table.data() + kAcpiHeaderSize);
    vacpiSetHeader(table.data(), static_cast<u32>(table.size()), "DSDT");
    // The checksum covers header and body, so it must be set last; a byte changed after it would
    // make the table invalid.
    vacpiSetChecksum(table.data(), static_cast<u32>(table.size()));
    return table;
}

// A revision-3 host FADT of 244 bytes whose legacy PM1 blocks are 0, so the
// X_ blocks in system I/O supply them.
Bytes hostFadt() {
    Bytes fadt(244);
    AcpiFadt f;
    memset(&f, 0, sizeof(f));
    memcpy(f.header.signature, "FACP", 4);
    f.header.length = 244;
    f.header.revision = 3;
    // The SCI uses IRQ 9, the same line for which main passes a level, active low override.
    f.sciInt = 9;
    f.smiCmd = 0xB2;
    f.acpiEnable = 0xA0;
    f.acpiDisable = 0xA1;
    f.pmTmrBlk = 0x408;
    f.gpe0Blk = 0x420;
    // The lengths fit the ports without overlap: events 0x400 to 0x403, control 0x404 to 0x405,
    // timer 0x408 to 0x40B, GPE0 0x420 to 0x42F.
    f.pm1EvtLen = 4;
    f.pm1CntLen = 2;
    f.pmTmrLen = 4;
    f.gpe0BlkLen = 16;
    f.flags = 0x000085A5;  // TMR_VAL_EXT (bit 8) among others
    // Register widths here are in bits, the lengths above in bytes: 32 bits match pm1EvtLen 4, and
    // the 16 bits of the control block match pm1CntLen 2.
    f.xPm1aEvtBlk = {kAcpiSpaceIo, 32, 0, 0, 0x400};
    memcpy(fadt.data(), &f, sizeof(f));
    AcpiGenericAddress cnt = {kAcpiSpaceIo, 16, 0, 0, 0x404};
    // The control block goes in by its byte offset after f has been copied, so the struct copy
    // cannot overwrite it.
    memcpy(fadt.data() + kFadtXPm1aCntBlkOffset, &cnt, sizeof(cnt));
    vacpiSetChecksum(fadt.data(), 244);
    return fadt;
}

// Clears the struct before filling it, so fields not set here are 0, and gives sizeof(hpet) both
// as the header's length and as the size of the returned bytes.
Bytes hostHpet() {
    AcpiHpetTable hpet;
    memset(&hpet, 0, sizeof(hpet));
    memcpy(hpet.header.signature, "HPET", 4);
    hpet.header.length = sizeof(hpet);
    hpet.blockId = 0x8086A201;
    hpet.base = {kAcpiSpaceMemory, 64, 0, 0, 0xFED00000};
    hpet.minimumTick = 0x80;
    Bytes bytes(sizeof(hpet));
    memcpy(bytes.data(), &hpet, sizeof(hpet));
    return bytes;
}

// Builds every table for the inputs and writes each into dir.
bool writeTables(const std::string& dir, const VacpiInputs& in) {
    // Each call has its own area and builder, so no table of one machine can show up among those
    // of the next.
    AreaAllocator area;
    VacpiBuilder builder;
    if (vacpiBuild(&builder, &in, &area) != 0 || builder.rsdpLength != kVacpiRsdpLength) return false;
    struct Out {
        const char* file;
        u32 address;
    };
    const Out outs[] = {{"rsdt.dat", builder.rsdt},   {"facp.dat", builder.fadt}, {"apic.dat", builder.madt},
                        {"dsdt.dat", builder.dsdt},   {"mcfg.dat", builder.mcfg}, {"hpet.dat", builder.hpet},
                        {"ssdt.dat", builder.pciSsdt}};
    // The RSDP is taken from the builder itself, while the other tables are read back from guest
    // memory through their addresses.
    bool ok = writeFile(dir + "/rsdp.dat", Bytes(builder.rsdp, builder.rsdp + builder.rsdpLength));
    // The first failure stops all further writes. The address is tested before table() runs, since
    // 0 lies outside the area; a missing table therefore fails the whole machine.
    for (const Out& o : outs) ok = ok && o.address != 0 && writeFile(dir + "/" + o.file, area.table(o.address));
    // Only a machine whose DSDT named its SMBus controller lists this one.
    if (builder.smbusSsdt != 0) ok = ok && writeFile(dir + "/smbus_ssdt.dat", area.table(builder.smbusSsdt));
    // Comes after the last use of builder, whose RSDP bytes and table addresses are read above.
    vacpiDestroy(&builder);
    return ok;
}

// Sets the address and interrupt routing only; other fields keep the defaults of FakeFunction, and
// callers change them afterwards. Functions without an interrupt pass 0 for pin, line and input.
FakeFunction fn(u8 bus, u8 device, u8 function, u8 pin, u8 line, u8 input) {
    FakeFunction f;
    f.bus = bus;
    f.device = device;
    f.function = function;
    f.pin = pin;
    f.line = line;
    f.input = input;
    return f;
}

// The generated DSDT for three machines: one CPU with ACPI_MP; two CPUs
// with a bridge, a second root range and ECAM; a host with battery, EC and
// TPM.
bool writeGenerated(const std::string& dir, const VacpiInputs& base) {
    const VacpiIoApic ioApics[] = {{0, 0xFEC00000, 0, 23}};
    // One copy serves all three machines in turn, so a value set for one stays in force for the
    // next unless it is set again. The pointers taken from base refer to arrays in main, which
    // outlive this call.
    VacpiInputs in = base;
    // The boot file in base is the hand-built DSDT; it is taken out so that the DSDT comes from
    // the generator set below.
    in.bootFiles = nullptr;
    in.bootFileCount = 0;
    in.ioApics = ioApics;
    in.ioApicCount = 1;
    in.generateDsdt = vacpiGenerateDsdt;

    FakePciView one;
    one.roots = {0};
    one.functions = {fn(0, 0, 0, 0, 0, 0), fn(0, 2, 0, 1, 11, 16), fn(0, 3, 0, 2, 10, 19)};
    VacpiDsdtInputs d1 = {};
    d1.pci = &one;
    d1.memoryTop = 0x7FFE0000;
    d1.hostRootUid = "0";
    d1.hostOscControl = 0x1D;
    // Battery support is on while batteryCount stays 0, so this machine covers support without a
    // battery; the third one adds it.
    d1.batterySupport = true;
    d1.exchangePort = 0x6F0;
    // Only the address is stored, so the inputs must stay alive until writeTables returns.
    in.dsdt = &d1;
    if (!writeTables(dir + "/gen1", in)) return false;

    FakePciView two;
    two.roots = {0, 0x80};
    FakeFunction bridge = fn(0, 1, 0, 1, 11, 16);
    // Bus 1 lies behind this bridge, which makes the two functions on bus 1 below reachable.
    bridge.secondary = 1;
    FakeFunction multi = fn(1, 0, 0, 1, 10, 20);
    // The flag belongs on function 0 of the device, because PCI software looks there before it
    // probes for further functions such as 1:0.1.
    multi.multi = true;
    two.functions = {fn(0, 0, 0, 0, 0, 0),    bridge, multi, fn(1, 0, 1, 2, 5, 21), fn(0, 4, 0, 3, 9, 18),
                     fn(0x80, 0, 0, 1, 7, 22)};
    FakeWindows w;
    // The bounds are inclusive: 0xFD000000 to 0xFEBFFFFF is 28 MB and the 64-bit range 2 MB. Bus
    // 0x80 gets its own 1 MB at 0xFC000000, below the window of bus 0, so the two roots do not
    // overlap.
    w.low32 = 0xFD000000;
    w.high32 = 0xFEBFFFFF;
    w.low64 = 0x800000000ull;
    w.high64 = 0x8001FFFFFull;
    two.windows[0] = w;
    FakeWindows w80;
    w80.low32 = 0xFC000000;
    w80.high32 = 0xFC0FFFFF;
    two.windows[0x80] = w80;
    VacpiDsdtInputs d2 = d1;
    d2.pci = &two;
    d2.memoryTop = 0xBFF00000;
    // Covers a host root without a UID, where the first machine gives "0".
    d2.hostRootUid = nullptr;
    // The IDs have a gap, so CPU index 1 and APIC ID 2 differ and a mix-up of the two shows in the
    // tables.
    const u8 apicIds[] = {0, 2};
    in.apicIds = apicIds;
    in.cpuCount = 2;
    in.acpiMp = false;
    in.ecamBase = 0xE0000000;
    // With 1 MB for each bus, 256 buses take 0xE0000000 to 0xEFFFFFFF. The last bus of 0x3F from
    // base would leave out the root at bus 0x80.
    in.ecamLastBus = 0xFF;
    in.dsdt = &d2;
    if (!writeTables(dir + "/gen2", in)) return false;

    static const VacpiBatteryInfo bif = {{1, 50000, 48000, 1, 11100, 5000, 200, 10, 10},
                                         {"QV-BAT", "0001", "LION", "QVR"}};
    // Starts from d1 and not d2, so the second machine's memory top and missing root UID do not
    // carry over.
    VacpiDsdtInputs d3 = d1;
    d3.batteryCount = 1;
    d3.acAdapterCount = 1;
    // The values follow the order of a _BST package: state, rate, remaining capacity, voltage. The
    // remaining 40000 stays below the last full capacity of 48000 in bif.
    d3.hostBst[0] = 1;
    d3.hostBst[1] = 1500;
    d3.hostBst[2] = 40000;
    d3.hostBst[3] = 12000;
    d3.hostBif = &bif;
    d3.hostPsr = 1;
    d3.tpm20Base = 0xFED40000;
    d3.tpm20Length = 0x5000;
    d3.exchangePort = 0x66;
    d3.acpiS4 = true;
    // Legacy devices, an SMBus controller and a TPM 1.2 behind the ISA bridge.
    static const VacpiLegacyPort com[] = {{"1", "COM1", 4, 0x3F8, 0x0105D041, 1, 0, true},
                                          {nullptr, nullptr, 20, 0x2F8, 0x0105D041, 0x0F, 2, true}};
    static const VacpiLegacyPort lpt[] = {{nullptr, nullptr, 7, 0x378, 0x0004D041, 1, 0, true}};
    d3.keyboard = true;
    d3.mouse = true;
    d3.mouseUid = "0";
    d3.comPorts = com;
    d3.comCount = 2;
    d3.lptPorts = lpt;
    d3.lptCount = 1;
    static const VacpiIoRange rtc[] = {{0x70, 2, true}};
    static const VacpiBoardDevice boards[] = {{"PNP0B00", 1, rtc, true, true, 8, kVacpiIrqEdge | kVacpiIrqShared}};
    d3.boardDevices = boards;
    d3.boardCount = 1;
    d3.tpm12Base = 0xFED40000;
    d3.tpm12Length = 0x5000;
    // A copy, so the functions added below do not change the view that d1 still points to.
    FakePciView three = one;
    FakeFunction smbus = fn(0, 0x1F, 3, 0, 0, 0);
    // PCI class 0x0C with subclass 0x05 is an SMBus controller, and 0x06 with 0x01 is an ISA
    // bridge.
    smbus.hostClass = 0x0C;
    smbus.hostSubclass = 0x05;
    // Bit 0 marks an I/O BAR, so the ports start at 0xEFA0.
    smbus.bar4 = 0xEFA1;
    FakeFunction isa = fn(0, 0x1F, 0, 0, 0, 0);
    // The bridge is function 0 of device 0x1F, so it carries the flag that makes function 3, the
    // SMBus controller, discoverable.
    isa.multi = true;
    isa.hostClass = 0x06;
    isa.hostSubclass = 0x01;
    three.functions.push_back(isa);
    three.functions.push_back(smbus);
    d3.pci = &three;
    // Display switching and the host's _DSM answers for the graphics device 0:2.0.
    static const u32 dodIds[] = {0x80010100};
    static const u32 levels[] = {100, 50, 10};
    static const VacpiDisplayOutput outputs[] = {{0x0400, 50, 3, levels, 7}};
    // The first three values are bus, device and function. They must name a function that the view
    // holds; 0:2.0 comes in with the copy of one.
    static const VacpiDisplayDevice display = {0, 2, 0, 1, dodIds, 1, outputs};
    static const u8 dsmData[] = {0xDE, 0xAD, 0xBE, 0xEF};
    static const VacpiDisplayDsm dsm = {0, 2, 0, sizeof(dsmData), dsmData, 0x12345678};
    d3.displays = &display;
    d3.displayCount = 1;
    d3.displayDsm = &dsm;
    d3.brightnessCount = 1;
    in.smbusWanted = true;
    // Undoes the two-CPU setup of the second machine, since in is reused. The ECAM range is not
    // reset and still covers buses 0 to 0xFF.
    in.apicIds = base.apicIds;
    in.cpuCount = 1;
    in.acpiMp = true;
    in.tpmAssigned = true;
    in.dsdt = &d3;
    return writeTables(dir + "/gen3", in);
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when a build or write fails and 0 when all files are
// written. The directory and its gen1, gen2 and gen3 subdirectories must exist beforehand.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string dir = argv[1];
    Bytes dsdt = buildTestDsdt();
    if (dsdt.empty() || !writeFile(dir + "/aml_dsdt.aml", dsdt)) return 1;
    if (!writeFile(dir + "/pci_ssdt.aml", Bytes(kVacpiPciSsdt, kVacpiPciSsdt + kVacpiPciSsdtLength))) return 1;

    // One CPU with ACPI_MP, one I/O APIC, host overrides for IRQ 0 (skipped)
    // and IRQ 9 (level, active low), ECAM for buses 0-0x3F.
    Bytes fadt = hostFadt();
    Bytes hpet = hostHpet();
    const u8 apicIds[] = {0};
    const VacpiIoApic ioApics[] = {{0, 0xFEC00000, 0, 23}};
    const MadtOverrideRecord overrides[] = {{0, 2, 0, 0}, {9, 9, 3, 3}};
    // The blob holds a bare pointer into dsdt, as hostFadt and hostHpet do into their vectors, so
    // none of these may be resized or destroyed before the build is done.
    const VacpiBlob bootFiles[] = {{dsdt.data(), static_cast<u32>(dsdt.size())}};
    VacpiInputs in = {};
    in.hostHasRsdp = true;
    in.hostFadt = {fadt.data(), static_cast<u32>(fadt.size())};
    in.hostHpet = {hpet.data(), static_cast<u32>(hpet.size())};
    in.hostOverrides = overrides;
    in.hostOverrideCount = 2;
    in.hostOscValid = true;
    in.ecamBase = 0xE0000000;
    in.ecamLastBus = 0x3F;
    in.mcfgTable = true;
    in.apicIds = apicIds;
    in.cpuCount = 1;
    in.localApicBase = 0xFEE00900;
    in.acpiMp = true;
    in.ioApics = ioApics;
    in.ioApicCount = 1;
    in.bootFiles = bootFiles;
    in.bootFileCount = 1;

    AreaAllocator area;
    VacpiBuilder builder;
    if (vacpiBuild(&builder, &in, &area) != 0 || builder.rsdpLength != kVacpiRsdpLength) return 1;
    struct Out {
        const char* file;
        u32 address;
    };
    const Out outs[] = {{"rsdt.dat", builder.rsdt},   {"facp.dat", builder.fadt}, {"apic.dat", builder.madt},
                        {"dsdt.dat", builder.dsdt},   {"mcfg.dat", builder.mcfg}, {"hpet.dat", builder.hpet},
                        {"ssdt.dat", builder.pciSsdt}};
    bool ok = writeFile(dir + "/rsdp.dat", Bytes(builder.rsdp, builder.rsdp + builder.rsdpLength));
    for (const Out& o : outs) ok = ok && o.address != 0 && writeFile(dir + "/" + o.file, area.table(o.address));
    // The FACS carries no checksum; its place is what the FADT names.
    ok = ok && writeFile(dir + "/facs.dat", Bytes(area.memory.begin() + (builder.facs - AreaAllocator::kBase),
                                                  area.memory.begin() + (builder.facs - AreaAllocator::kBase) + 64));
    vacpiDestroy(&builder);
    if (!ok) return 1;
    // Passes the same inputs on; writeGenerated replaces what differs in its own copy.
    return writeGenerated(dir, in) ? 0 : 1;
}
