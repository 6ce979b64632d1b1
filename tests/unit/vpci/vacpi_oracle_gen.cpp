// Writes tables for the acpica-tools check (vacpi_oracle.py): a DSDT built
// with the AML encoder whose methods the checker evaluates under acpiexec,
// and the tables the builder makes for a one-CPU machine with ACPI_MP, each
// in a file of its own that iasl disassembles.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vpci/aml.h"
#include "vpci/vacpi_builder.h"

namespace {

using Bytes = std::vector<u8>;

// Guest memory of the fixture: one forward-only area at 1 MB.
class AreaAllocator : public FwtAllocator {
public:
    static constexpr u32 kBase = 0x100000;
    Bytes memory = Bytes(6u << 20);
    u32 next = kBase;

    u32 alloc(u64 size, u32 alignment) override {
        u64 at = (static_cast<u64>(next) + alignment - 1) & ~static_cast<u64>(alignment - 1);
        if (at + size > kBase + memory.size()) return 0;
        next = static_cast<u32>(at + size);
        return static_cast<u32>(at);
    }
    u32 allocNvs(u64 size, u32 alignment) override { return alloc(size, alignment); }
    u32 write(u32 address, const void* data, u32 size) override {
        if (address < kBase || static_cast<u64>(address) + size > kBase + memory.size()) return 21;
        memcpy(memory.data() + (address - kBase), data, size);
        return 0;
    }
    Bytes table(u32 address) const {
        u32 length = 0;
        memcpy(&length, memory.data() + (address - kBase) + 4, 4);
        const u8* start = memory.data() + (address - kBase);
        return Bytes(start, start + length);
    }
};

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

AmlObject* name(const char* text) { return new AmlNameString(text); }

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
    u8 buf0[8] = {0, 0, 0, 0, 0x01, 0, 0, 0};
    AmlBuffer* b0 = new AmlBuffer();
    b0->setData(buf0, sizeof(buf0));
    root.append(new AmlName("BUF0", b0));
    AmlPackage* pkg = new AmlPackage();
    pkg->append(amlIntegerNew(0x12));
    pkg->append(amlIntegerNew(0x345));
    pkg->append(amlIntegerNew(0x67890));
    pkg->append(new AmlString("ab"));
    root.append(new AmlName("PKG0", pkg));
    root.append(new AmlName("BIG3", bufferOf(5000)));      // three-byte PkgLength
    root.append(new AmlName("BIG4", bufferOf(0x100000)));  // four-byte PkgLength
    root.append(new AmlOpRegion("REG0", kAmlSpaceMemory, 0x10000, 0x10));
    AmlField* field = new AmlField("REG0", kAmlFieldDWordAcc);
    field->append(new AmlFieldUnit("FLD0", 32));
    field->append(new AmlFieldUnit(nullptr, 16));
    field->append(new AmlFieldUnit("FLD1", 8));
    root.append(field);

    AmlScope* sb = new AmlScope("\\_SB");
    AmlDevice* pci = new AmlDevice("PCI0");
    pci->append(new AmlName("_HID", new AmlDWordConst(0x030AD041)));
    pci->append(new AmlName("OCFM", new AmlByteConst(0x1D)));
    AmlDevice* sub = new AmlDevice("SUB1");
    AmlMethod* mth = new AmlMethod("MTH1", 1, false);
    mth->append(new AmlReturn(new AmlAdd(new AmlArg(0), new AmlOne(), nullptr)));
    sub->append(mth);
    pci->append(sub);
    sb->append(pci);
    root.append(sb);

    AmlMethod* tst1 = new AmlMethod("TST1", 1, false);
    AmlIf* is5 = new AmlIf(new AmlLEqual(new AmlArg(0), new AmlByteConst(5)));
    is5->append(new AmlReturn(new AmlWordConst(0x1234)));
    tst1->append(is5);
    AmlElse* not5 = new AmlElse();
    not5->append(new AmlReturn(new AmlDWordConst(0xABCDEF01)));
    tst1->append(not5);
    root.append(tst1);

    AmlMethod* tst2 = new AmlMethod("TST2", 0, false);
    tst2->append(new AmlStore(new AmlZero(), new AmlLocal(0)));
    AmlWhile* loop = new AmlWhile(new AmlLLess(new AmlLocal(0), new AmlWordConst(0x1000)));
    loop->append(new AmlIncrement(new AmlLocal(0)));
    tst2->append(loop);
    tst2->append(new AmlReturn(new AmlLocal(0)));
    root.append(tst2);

    AmlMethod* tst3 = new AmlMethod("TST3", 0, false);
    tst3->append(new AmlReturn(new AmlDerefOf(new AmlIndex(name("PKG0"), new AmlByteConst(2)))));
    root.append(tst3);

    AmlMethod* tst4 = new AmlMethod("TST4", 0, false);
    tst4->append(new AmlReturn(new AmlSizeOf(name("BIG3"))));
    root.append(tst4);

    AmlMethod* tst5 = new AmlMethod("TST5", 0, false);
    tst5->append(new AmlReturn(new AmlSizeOf(name("BIG4"))));
    root.append(tst5);

    AmlMethod* tst6 = new AmlMethod("TST6", 0, true);
    tst6->append(new AmlCreateDWordField(name("BUF0"), new AmlByteConst(4), "CDW2"));
    tst6->append(new AmlOr(name("CDW2"), new AmlByteConst(0x10), name("CDW2")));
    tst6->append(new AmlReturn(name("CDW2")));
    root.append(tst6);

    AmlMethod* tst7 = new AmlMethod("TST7", 0, false);
    AmlMethodCall* call = new AmlMethodCall("\\_SB.PCI0.SUB1.MTH1");
    call->append(new AmlByteConst(0x41));
    tst7->append(new AmlReturn(call));
    root.append(tst7);

    AmlMethod* tst8 = new AmlMethod("TST8", 0, false);
    tst8->append(new AmlStore(new AmlDWordConst(0x12345678), name("FLD0")));
    tst8->append(new AmlStore(new AmlByteConst(0xA5), name("FLD1")));
    tst8->append(new AmlReturn(new AmlAdd(name("FLD0"), name("FLD1"), nullptr)));
    root.append(tst8);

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

    if (!root.valid()) return {};
    Bytes table(kAcpiHeaderSize + root.encodedSize());
    root.encode(table.data() + kAcpiHeaderSize);
    vacpiSetHeader(table.data(), static_cast<u32>(table.size()), "DSDT");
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
    f.sciInt = 9;
    f.smiCmd = 0xB2;
    f.acpiEnable = 0xA0;
    f.acpiDisable = 0xA1;
    f.pmTmrBlk = 0x408;
    f.gpe0Blk = 0x420;
    f.pm1EvtLen = 4;
    f.pm1CntLen = 2;
    f.pmTmrLen = 4;
    f.gpe0BlkLen = 16;
    f.flags = 0x000085A5;  // TMR_VAL_EXT (bit 8) among others
    f.xPm1aEvtBlk = {kAcpiSpaceIo, 32, 0, 0, 0x400};
    memcpy(fadt.data(), &f, sizeof(f));
    AcpiGenericAddress cnt = {kAcpiSpaceIo, 16, 0, 0, 0x404};
    memcpy(fadt.data() + kFadtXPm1aCntBlkOffset, &cnt, sizeof(cnt));
    vacpiSetChecksum(fadt.data(), 244);
    return fadt;
}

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

}  // namespace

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
    const Out outs[] = {{"rsdt.dat", builder.rsdt}, {"facp.dat", builder.fadt}, {"apic.dat", builder.madt},
                        {"dsdt.dat", builder.dsdt}, {"mcfg.dat", builder.mcfg}, {"hpet.dat", builder.hpet},
                        {"ssdt.dat", builder.pciSsdt}};
    bool ok = writeFile(dir + "/rsdp.dat", Bytes(builder.rsdp, builder.rsdp + builder.rsdpLength));
    for (const Out& o : outs) ok = ok && o.address != 0 && writeFile(dir + "/" + o.file, area.table(o.address));
    // The FACS carries no checksum; its place is what the FADT names.
    ok = ok && writeFile(dir + "/facs.dat", Bytes(area.memory.begin() + (builder.facs - AreaAllocator::kBase),
                                                  area.memory.begin() + (builder.facs - AreaAllocator::kBase) + 64));
    vacpiDestroy(&builder);
    return ok ? 0 : 1;
}
