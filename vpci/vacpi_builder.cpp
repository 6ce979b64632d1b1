/*
 * Composes the guest's ACPI tables from host tables, boot files and VM settings and places them
 * through the allocator. vacpiBuild runs the steps in a fixed order because later ones use what
 * earlier ones leave in the builder: the MADT yields the highest interrupt input for the DSDT
 * generator, the FADT needs the FACS and DSDT addresses, the RSDT lists the placed tables, and the
 * RSDP points to the RSDT. A table address of 0 in the builder means the table is absent. Steps
 * return 0 or an error code, and an optional table that does not apply is no error. The RSDP alone
 * stays in heap memory, owned by the builder until vacpiDestroy.
 */
#include "vpci/vacpi_builder.h"
#include "vpci/vacpi_dsdt.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "firmware/checksum.h"
#include "vpci/aml.h"

// Location codes for errSet. Tables that go through place() share the first one, and the length
// reported with it helps to tell them apart.
constexpr u32 kLocPlace = 0x0911A001;
constexpr u32 kLocMadt = 0x0911A002;
constexpr u32 kLocMadtPlace = 0x0911A003;
constexpr u32 kLocDsdt = 0x0911A004;
constexpr u32 kLocFadtHost = 0x0911A005;
constexpr u32 kLocHpet = 0x0911A006;
constexpr u32 kLocRsdt = 0x0911A007;
constexpr u32 kLocRsdtPlace = 0x0911A008;
constexpr u32 kLocRsdp = 0x0911A009;
constexpr u32 kLocExchangeBlock = 0x0911A00A;

// Scope (\_SB.PCI0) { Name (CTRL, 0); Method (_OSC, 4) { ... } } with OCFM,
// the control mask the host granted, named by the DSDT. CDW1 is created
// before the UUID test, so a foreign UUID gets the "unrecognised UUID" bit
// and not an AML error.
const u8 kVacpiPciSsdt[] = {
    0x53, 0x53, 0x44, 0x54, 0xC7, 0x00, 0x00, 0x00, 0x01, 0xD2, 0x51, 0x56, 0x52, 0x00, 0x00, 0x00, 0x51, 0x56, 0x52,
    0x5F, 0x50, 0x43, 0x49, 0x30, 0x00, 0x10, 0x00, 0x00, 0x49, 0x4E, 0x54, 0x4C, 0x23, 0x01, 0x09, 0x20, 0x10, 0x42,
    0x0A, 0x5C, 0x2E, 0x5F, 0x53, 0x42, 0x5F, 0x50, 0x43, 0x49, 0x30, 0x08, 0x43, 0x54, 0x52, 0x4C, 0x00, 0x14, 0x4F,
    0x08, 0x5F, 0x4F, 0x53, 0x43, 0x04, 0x8A, 0x6B, 0x00, 0x43, 0x44, 0x57, 0x31, 0xA0, 0x41, 0x07, 0x93, 0x68, 0x11,
    0x13, 0x0A, 0x10, 0x5B, 0x4D, 0xDB, 0x33, 0xF7, 0x1F, 0x1C, 0x40, 0x96, 0x57, 0x74, 0x41, 0xC0, 0x3D, 0xD7, 0x66,
    0x8A, 0x6B, 0x0A, 0x04, 0x43, 0x44, 0x57, 0x32, 0x8A, 0x6B, 0x0A, 0x08, 0x43, 0x44, 0x57, 0x33, 0x70, 0x43, 0x44,
    0x57, 0x33, 0x43, 0x54, 0x52, 0x4C, 0x7B, 0x43, 0x54, 0x52, 0x4C, 0x4F, 0x43, 0x46, 0x4D, 0x43, 0x54, 0x52, 0x4C,
    0xA0, 0x10, 0x92, 0x93, 0x69, 0x01, 0x7D, 0x43, 0x44, 0x57, 0x31, 0x0A, 0x08, 0x43, 0x44, 0x57, 0x31, 0xA0, 0x16,
    0x92, 0x93, 0x43, 0x44, 0x57, 0x33, 0x43, 0x54, 0x52, 0x4C, 0x7D, 0x43, 0x44, 0x57, 0x31, 0x0A, 0x10, 0x43, 0x44,
    0x57, 0x31, 0x70, 0x43, 0x54, 0x52, 0x4C, 0x43, 0x44, 0x57, 0x33, 0xA4, 0x6B, 0xA1, 0x0E, 0x7D, 0x43, 0x44, 0x57,
    0x31, 0x0A, 0x04, 0x43, 0x44, 0x57, 0x31, 0xA4, 0x6B,
};
const u32 kVacpiPciSsdtLength = sizeof(kVacpiPciSsdt);
// These bytes are placed as they stand, without vacpiSetHeader or vacpiSetChecksum, so an edit
// must also keep the length and checksum inside the table right.
static_assert(sizeof(kVacpiPciSsdt) == 199, "the PCI host-bridge SSDT is 199 bytes");

namespace {

// Marks a port the guest does not have. Zero cannot serve, since the builder's port fields are
// cleared before this value is stored in them.
constexpr u16 kNoPort = 0xFFFF;
constexpr u32 kMadtLocalApicBaseMask = ~0xFFFu;

// One table composed in private memory and then written through the
// allocator in one piece, so a refused write leaves nothing half done.
struct TableBuffer {
    u8* bytes = nullptr;
    u32 size = 0;
    ~TableBuffer() { free(bytes); }
    // Call this once per object: a second call would lose the first buffer. The limit is tested on
    // the 64-bit length, before it is narrowed, and the zero fill covers bytes the composer never
    // writes.
    bool make(u64 length) {
        if (length == 0 || length > kAcpiTableMaxLength) return false;
        bytes = static_cast<u8*>(calloc(1, static_cast<size_t>(length)));
        size = static_cast<u32>(length);
        return bytes != nullptr;
    }
};

u32 place(VacpiBuilder* builder, const void* table, u32 length, u32* address) {
    *address = 0;
    u32 at = builder->allocator->alloc(length, kVacpiTableAlignment);
    if (at == 0) return errSet(kErrNotEnoughMemory, kLocPlace, length);
    u32 error = builder->allocator->write(at, table, length);
    // After a refused write the output address is still 0, so the table counts as absent; the
    // allocated range is not given back.
    if (error != 0) return error;
    *address = at;
    return 0;
}

// Returns the table's own Length, which may be less than the blob's size, or 0 when the table
// cannot be used. Callers take 0 as "no such table". The checksum is not verified.
u32 tableLength(const VacpiBlob* blob) {
    if (blob->data == nullptr || blob->size < kAcpiHeaderSize) return 0;
    AcpiTableHeader header;
    memcpy(&header, blob->data, sizeof(header));
    // A Length beyond what was read of the table cannot be copied whole.
    if (header.length < kAcpiHeaderSize || header.length > blob->size) return 0;
    return header.length;
}

// The PM1 event block a guest can be given: even, at least 4 ports, on a
// 4-port boundary and inside the port space.
bool pm1EventBlockUsable(u32 block, u8 length) {
    // Block 0x408 with length 4 passes, while 0x402 fails the boundary test. The sum is 64-bit so
    // that a block near 4 GiB cannot wrap below the limit.
    return length >= 4 && length % 2 == 0 && block != 0 && block % 4 == 0 &&
           static_cast<u64>(block) + length <= kPortSpaceEnd;
}

// The range test comes before the narrowing, so an address such as 0x10408 is not mistaken for
// port 0x408.
u16 portOf(u32 block) { return block != 0 && block < kPortSpaceEnd ? static_cast<u16>(block) : kNoPort; }

// A host X_ block's address when the host FADT's Length covers the whole
// block and it lies in system I/O; else 0.
u32 extendedIoBlock(const VacpiBlob* fadt, u32 hostLength, u32 offset) {
    if (hostLength < offset + sizeof(AcpiGenericAddress)) return 0;
    // Copied out instead of cast, because the offset in the host's bytes need not suit the
    // structure's alignment.
    AcpiGenericAddress block;
    memcpy(&block, fadt->data + offset, sizeof(block));
    if (block.spaceId != kAcpiSpaceIo) return 0;
    return static_cast<u32>(block.address);
}

}  // namespace

// Replaces the whole header and leaves the checksum at zero, so vacpiSetChecksum must follow once
// the body is final. The table must hold at least a full header.
void vacpiSetHeader(void* table, u32 length, const char* signature) {
    AcpiTableHeader header;
    memcpy(header.signature, signature, sizeof(header.signature));
    header.length = length;
    header.revision = 1;
    header.checksum = 0;
    memcpy(header.oemId, kVacpiOemId, sizeof(header.oemId));
    memcpy(header.oemTableId, kVacpiOemTableId, sizeof(header.oemTableId));
    header.oemRevision = 1;
    memcpy(&header.creatorId, kVacpiCreatorId, sizeof(header.creatorId));
    header.creatorRevision = 1;
    memcpy(table, &header, sizeof(header));
}

void vacpiSetChecksum(void* table, u32 length) {
    u8* bytes = static_cast<u8*>(table);
    AcpiTableHeader* header = static_cast<AcpiTableHeader*>(table);
    // The old checksum is part of the sum and cancels out, so it need not be zero beforehand. If
    // the other bytes sum to 0xF0 and the old checksum is 0x05, the sum is 0xF5 and the new
    // checksum is 0x10.
    header->checksum = static_cast<u8>(header->checksum - checksum8Bytes(bytes, length));
}

bool vacpiIsTableFile(const VacpiBlob* file, const char* signature) {
    if (file->data == nullptr || file->size < kAcpiHeaderSize) return false;
    AcpiTableHeader header;
    memcpy(&header, file->data, sizeof(header));
    // Length must equal the file size exactly; a file with trailing bytes or a cut-off table is
    // not taken as a table.
    return memcmp(header.signature, signature, 4) == 0 && header.length == file->size;
}

// Fills a buffer sized for the largest possible result, then fixes the length from where the
// writing stopped. The bare 10 in the size is the timer override, which is written whatever the
// host's overrides are.
u32 vacpiBuildMadt(VacpiBuilder* builder) {
    const VacpiInputs* in = builder->inputs;
    // A single-CPU guest with acpiMp set gets one more local APIC entry. Its id is the last real
    // one plus one, so a CPU with id 0 is followed by an entry with id 1.
    u32 extra = in->cpuCount == 1 && in->acpiMp ? 1 : 0;
    u32 overrides = in->hostOverrideCount;
    // 64-bit: the counts come from the host's tables.
    u64 size = kMadtEntriesOffset + 10 + sizeof(AcpiMadtLocalApic) * (static_cast<u64>(in->cpuCount) + extra) +
               sizeof(AcpiMadtIoApic) * static_cast<u64>(in->ioApicCount) +
               sizeof(AcpiMadtOverride) * static_cast<u64>(overrides);
    TableBuffer table;
    if (!table.make(size)) return errSet(kErrNotEnoughMemory, kLocMadt, static_cast<u32>(size));

    u8* p = table.bytes + kMadtEntriesOffset;
    u8 lastApicId = 0;
    for (u32 i = 0; i < in->cpuCount + extra; ++i) {
        u8 id = i < in->cpuCount ? in->apicIds[i] : static_cast<u8>(lastApicId + 1);
        // Processor id and APIC id are the same number, and the extra entry is marked enabled like
        // the real ones.
        AcpiMadtLocalApic entry = {kMadtTypeLocalApic, sizeof(AcpiMadtLocalApic), id, id, kMadtLocalApicEnabled};
        memcpy(p, &entry, sizeof(entry));
        p += sizeof(entry);
        lastApicId = id;
    }
    u8 maxGsi = 0;
    for (u32 i = 0; i < in->ioApicCount; ++i) {
        const VacpiIoApic& io = in->ioApics[i];
        AcpiMadtIoApic entry = {kMadtTypeIoApic, sizeof(AcpiMadtIoApic), io.id, 0, io.base, io.firstInput};
        memcpy(p, &entry, sizeof(entry));
        p += sizeof(entry);
        // The highest input over all I/O APICs, not the last one's, since the entries need not be
        // sorted.
        if (io.lastInput > maxGsi) maxGsi = io.lastInput;
    }
    // The guest's timer: IRQ 0 on GSI 2, as on every PC.
    AcpiMadtOverride timer = {kMadtTypeOverride, sizeof(AcpiMadtOverride), 0, 0, 2, 0};
    memcpy(p, &timer, sizeof(timer));
    p += sizeof(timer);
    for (u32 i = 0; i < overrides; ++i) {
        const MadtOverrideRecord& host = in->hostOverrides[i];
        // IRQ 0 already has the timer entry above; a host record for it would be a second override
        // of the same source.
        if (host.source == 0) continue;
        // ACPI's flags word has the polarity in bits 0-1 and the trigger mode in bits 2-3; both
        // are masked so that stray host bits stay out.
        u16 flags = static_cast<u16>(((host.trigger & kMadtTriggerMask) << kMadtTriggerShift) |
                                     (host.polarity & kMadtPolarityMask));
        AcpiMadtOverride entry = {kMadtTypeOverride, sizeof(AcpiMadtOverride), 0, host.source, host.gsi, flags};
        memcpy(p, &entry, sizeof(entry));
        p += sizeof(entry);
    }
    u32 length = static_cast<u32>(p - table.bytes);
    AcpiMadtHead* head = reinterpret_cast<AcpiMadtHead*>(table.bytes);
    vacpiSetHeader(head, length, "APIC");
    // The low 12 bits of the base value are not address bits: 0xFEE00900 becomes 0xFEE00000.
    head->localApicAddress = in->localApicBase & kMadtLocalApicBaseMask;
    head->flags = kMadtPcatCompat;
    vacpiSetChecksum(table.bytes, length);
    builder->maxGsi = maxGsi;
    // The allocation keeps the size counted before the skipped overrides.
    u32 at = builder->allocator->alloc(size, kVacpiTableAlignment);
    if (at == 0) return errSet(kErrNotEnoughMemory, kLocMadtPlace, static_cast<u32>(size));
    // The whole buffer is written, but header length and checksum cover only the entries; skipped
    // overrides leave zeros behind the table's end.
    u32 error = builder->allocator->write(at, table.bytes, table.size);
    if (error != 0) return error;
    builder->madt = at;
    return 0;
}

// A DSDT among the boot files wins over the generated one. Without a file and a generator, or when
// the generator fails, the result is still 0 and builder->dsdt stays 0.
u32 vacpiBuildDsdt(VacpiBuilder* builder) {
    const VacpiInputs* in = builder->inputs;
    const VacpiBlob* supplied = nullptr;
    // The first matching file ends the search; further DSDT files are ignored.
    for (u32 i = 0; i < in->bootFileCount && supplied == nullptr; ++i) {
        if (vacpiIsTableFile(&in->bootFiles[i], "DSDT")) supplied = &in->bootFiles[i];
    }
    u8* generated = nullptr;
    u32 length = 0;
    if (supplied == nullptr) {
        if (in->generateDsdt == nullptr) return 0;
        u32 error = in->generateDsdt(builder, builder->maxGsi, &generated, &length);
        if (error != 0 || generated == nullptr || length < kAcpiHeaderSize) {
            // The generator's buffer belongs to this function from here on, even if an error came
            // with it.
            free(generated);
            return 0;
        }
    } else {
        length = supplied->size;
        // The header is about to be rewritten, so a supplied table is copied and the boot file's
        // bytes stay as they were.
        generated = static_cast<u8*>(malloc(length));
        if (generated == nullptr) return errSet(kErrNotEnoughMemory, kLocDsdt, length);
        memcpy(generated, supplied->data, length);
    }
    // A supplied DSDT loses its own header too. The new revision is 1, and by the ACPI standard a
    // DSDT revision below 2 makes AML integers 32 bits wide.
    vacpiSetHeader(generated, length, "DSDT");
    vacpiSetChecksum(generated, length);
    u32 error = place(builder, generated, length, &builder->dsdt);
    free(generated);
    return error;
}

// The FACS has only a signature and length in common with other tables and carries no checksum, so
// the header helpers are not used.
u32 vacpiBuildFacs(VacpiBuilder* builder) {
    AcpiFacs facs;
    memset(&facs, 0, sizeof(facs));
    memcpy(facs.signature, "FACS", 4);
    facs.length = sizeof(facs);
    return place(builder, &facs, sizeof(facs), &builder->facs);
}

// Starts from the host's FADT and overrides what the guest must not inherit. Unlike the optional
// tables, a missing host FADT is an error that ends the build.
u32 vacpiBuildFadt(VacpiBuilder* builder) {
    const VacpiBlob* host = &builder->inputs->hostFadt;
    if (host->data == nullptr || host->size < kAcpiHeaderSize) return errSet(kErrVacpi, kLocFadtHost, 1);
    AcpiTableHeader hostHeader;
    memcpy(&hostHeader, host->data, sizeof(hostHeader));
    // Only what the host table holds and was read of it.
    u32 hostLength = hostHeader.length < host->size ? hostHeader.length : host->size;

    AcpiFadt fadt;
    // Cleared first so that fields beyond the end of a short host table read as zero.
    memset(&fadt, 0, sizeof(fadt));
    memcpy(&fadt, host->data, hostLength < kVacpiFadtLength ? hostLength : kVacpiFadtLength);
    vacpiSetHeader(&fadt, kVacpiFadtLength, "FACP");
    fadt.facs = builder->facs;
    fadt.dsdt = builder->dsdt;
    fadt.model = kVacpiFadtIntModel;
    fadt.pmProfile = 0;
    fadt.pstateCnt = 0;
    // The host's extended block is used only where the 32-bit field is zero. It is read from the
    // host's bytes because the guest's copy stops at kVacpiFadtLength.
    if (fadt.pm1aEvtBlk == 0) fadt.pm1aEvtBlk = extendedIoBlock(host, hostLength, offsetof(AcpiFadt, xPm1aEvtBlk));
    if (fadt.pm1aCntBlk == 0) fadt.pm1aCntBlk = extendedIoBlock(host, hostLength, kFadtXPm1aCntBlkOffset);
    if (!pm1EventBlockUsable(fadt.pm1aEvtBlk, fadt.pm1EvtLen)) {
        // An unusable block is removed together with its length, so the table and the port
        // recorded below both say there is none.
        fadt.pm1aEvtBlk = 0;
        fadt.pm1EvtLen = 0;
    }
    // The guest gets a single set of PM1 blocks; the second set, the PM2 block and GPE1 are
    // withdrawn whatever the host has.
    fadt.pm1bEvtBlk = 0;
    fadt.pm1bCntBlk = 0;
    fadt.pm2CntBlk = 0;
    fadt.gpe1Blk = 0;
    fadt.pm1CntLen = kVacpiPm1CntLen;
    fadt.pm2CntLen = 0;
    fadt.gpe0BlkLen = kVacpiGpe0BlkLen;
    fadt.cstCnt = 0;
    fadt.pLvl2Lat = kVacpiPLvl2Lat;
    fadt.pLvl3Lat = kVacpiPLvl3Lat;
    fadt.flushSize = 0;
    fadt.flushStride = kVacpiFlushStride;
    fadt.dayAlarm = 0;
    fadt.monthAlarm = 0;
    fadt.century = 0;
    fadt.iapcBootArch = 0;
    fadt.reserved111 = 0;
    // Of the host's flags only the timer-width one survives, because the PM timer block is also
    // the host's and its width must be described as it is.
    fadt.flags = kFadtFlagSleepButton | (fadt.flags & kFadtFlagTmrValExt);

    // Recorded from the finished fields, after the fallbacks and the event block test, so that the
    // builder's ports agree with what the guest reads in the table.
    builder->acpiEnableValue = fadt.acpiEnable;
    builder->acpiDisableValue = fadt.acpiDisable;
    builder->pm1EvtPort = portOf(fadt.pm1aEvtBlk);
    builder->pm1CntPort = portOf(fadt.pm1aCntBlk);
    builder->smiCmdPort = portOf(fadt.smiCmd);
    builder->pmTmrPort = portOf(fadt.pmTmrBlk);
    builder->pmTmrLength = fadt.pmTmrLen;
    builder->pm1EvtLength = fadt.pm1EvtLen;
    builder->gpe0Port = portOf(fadt.gpe0Blk);

    // Must stay behind the last field change, or the guest would find a wrong sum.
    vacpiSetChecksum(&fadt, kVacpiFadtLength);
    return place(builder, &fadt, kVacpiFadtLength, &builder->fadt);
}

u32 vacpiBuildMcfg(VacpiBuilder* builder, bool* made) {
    const VacpiInputs* in = builder->inputs;
    *made = false;
    // All three inputs are needed; a last bus of 0 counts as no ECAM range.
    if (in->ecamBase == 0 || in->ecamLastBus == 0 || !in->mcfgTable) return 0;
    AcpiMcfgTable mcfg;
    memset(&mcfg, 0, sizeof(mcfg));
    vacpiSetHeader(&mcfg, sizeof(mcfg), "MCFG");
    mcfg.first.base = in->ecamBase;
    // Segment and start bus keep the zero from the memset, so the range runs from bus 0 to this
    // bus.
    mcfg.first.endBus = in->ecamLastBus;
    vacpiSetChecksum(&mcfg, sizeof(mcfg));
    u32 error = place(builder, &mcfg, sizeof(mcfg), &builder->mcfg);
    *made = error == 0;
    return error;
}

u32 vacpiCopyHpet(VacpiBuilder* builder, bool* made) {
    *made = false;
    const VacpiBlob* host = &builder->inputs->hostHpet;
    u32 length = tableLength(host);
    if (length == 0) return 0;
    TableBuffer table;
    if (!table.make(length)) return errSet(kErrNotEnoughMemory, kLocHpet, length);
    memcpy(table.bytes, host->data, length);
    // The body stays the host's, but the header is replaced, so the checksum has to be computed
    // anew.
    vacpiSetHeader(table.bytes, length, "HPET");
    vacpiSetChecksum(table.bytes, length);
    u32 error = place(builder, table.bytes, length, &builder->hpet);
    *made = error == 0;
    return error;
}

// Copies the host's VFCT only if the device named in its first image header is found at the same
// address through the guest's PCI view. Any mismatch leaves the table out without an error.
u32 vacpiCopyVfct(VacpiBuilder* builder, bool* made) {
    *made = false;
    const VacpiBlob* host = &builder->inputs->hostVfct;
    const u32 length = tableLength(host);
    const VacpiPciView* pci = builder->inputs->dsdt != nullptr ? builder->inputs->dsdt->pci : nullptr;
    // The image offset field itself must lie inside the table before it is read.
    if (length == 0 || pci == nullptr || length < kVfctImageOffsetField + 4) return 0;
    u32 image = 0;
    memcpy(&image, host->data + kVfctImageOffsetField, 4);
    // The image header must lie inside what was read of the table.
    if (static_cast<u64>(image) + kVfctImageDeviceId + 2 > length) return 0;
    u32 bus = 0, device = 0, function = 0;
    u16 vendor = 0, deviceId = 0;
    memcpy(&bus, host->data + image + kVfctImageBus, 4);
    memcpy(&device, host->data + image + kVfctImageDevice, 4);
    memcpy(&function, host->data + image + kVfctImageFunction, 4);
    memcpy(&vendor, host->data + image + kVfctImageVendor, 2);
    memcpy(&deviceId, host->data + image + kVfctImageDeviceId, 2);
    // The ranges are tested before the values are narrowed: bus 256 would otherwise become bus 0
    // and be compared with the wrong device.
    if ((vendor != kVfctVendorAti && vendor != kVfctVendorAmd) || bus > 255 || device > 31 || function > 7) return 0;
    // Device 3, function 1 gives 0x19.
    const u8 devfn = static_cast<u8>(device << 3 | function);
    // Configuration dword 0 has the device id above the vendor id: vendor 0x1234 with device
    // 0x5678 is expected as 0x56781234.
    if (pci->configRead(static_cast<u8>(bus), devfn, 0) != (static_cast<u32>(deviceId) << 16 | vendor)) return 0;
    u32 error = place(builder, host->data, length, &builder->vfct);
    *made = error == 0;
    return error;
}

u32 vacpiCopyTpm2(VacpiBuilder* builder, bool* made) {
    *made = false;
    const VacpiBlob* host = &builder->inputs->hostTpm2;
    u32 length = tableLength(host);
    if (length == 0) return 0;
    // Placed unchanged with the host's header and checksum, which still match because no byte is
    // altered.
    u32 error = place(builder, host->data, length, &builder->tpm2);
    *made = error == 0;
    return error;
}

u32 vacpiBuildRsdt(VacpiBuilder* builder) {
    const VacpiInputs* in = builder->inputs;
    // Counted before anything is placed: the RSDT comes first.
    u64 entries = 2;
    // The FADT and MADT are the fixed two. These conditions must match those of the filling code
    // below, which does not check the buffer's end. With HPET and MCFG added there are four
    // entries, 36 + 16 = 52 bytes.
    entries += (builder->tpm2 != 0) + (builder->vfct != 0) + (builder->mcfg != 0) + (builder->hpet != 0);
    entries += in->hostOscValid ? 1 : 0;
    entries += builder->smbusFound ? 1 : 0;
    for (u32 i = 0; i < in->bootFileCount; ++i) entries += vacpiIsTableFile(&in->bootFiles[i], "SSDT") ? 1 : 0;
    u64 size = kAcpiHeaderSize + 4 * entries;
    TableBuffer table;
    if (!table.make(size)) return errSet(kErrNotEnoughMemory, kLocRsdt, static_cast<u32>(size));
    // Only the space is reserved here; the contents follow at the end, when the SSDT addresses are
    // known.
    u32 rsdt = builder->allocator->alloc(size, kVacpiTableAlignment);
    if (rsdt == 0) return errSet(kErrNotEnoughMemory, kLocRsdtPlace, static_cast<u32>(size));
    vacpiSetHeader(table.bytes, table.size, "RSDT");

    u32 list[6] = {builder->fadt, builder->madt, builder->tpm2, builder->vfct, builder->mcfg, builder->hpet};
    u32 count = 0;
    u32* out = reinterpret_cast<u32*>(table.bytes + kAcpiHeaderSize);
    for (u32 address : list) {
        // Absent tables are skipped, so the entries stay contiguous.
        if (address != 0) out[count++] = address;
    }
    if (in->hostOscValid) {
        u32 error = place(builder, kVacpiPciSsdt, kVacpiPciSsdtLength, &builder->pciSsdt);
        if (error != 0) return error;
        out[count++] = builder->pciSsdt;
    }
    if (builder->smbusFound) {
        u32 error = place(builder, kVacpiSmbusSsdt, kVacpiSmbusSsdtLength, &builder->smbusSsdt);
        if (error != 0) return error;
        out[count++] = builder->smbusSsdt;
    }
    for (u32 i = 0; i < in->bootFileCount; ++i) {
        const VacpiBlob* file = &in->bootFiles[i];
        // The same test as in the count, so the number of files accepted is the same both times.
        if (!vacpiIsTableFile(file, "SSDT")) continue;
        u32 at = 0;
        u32 error = place(builder, file->data, file->size, &at);
        if (error != 0) return error;
        out[count++] = at;
    }
    // Runs after the last entry is stored, since the entries are part of the sum.
    vacpiSetChecksum(table.bytes, table.size);
    u32 error = builder->allocator->write(rsdt, table.bytes, table.size);
    if (error != 0) return error;
    builder->rsdt = rsdt;
    return 0;
}

u32 vacpiBuildRsdp(VacpiBuilder* builder) {
    AcpiRsdp* rsdp = static_cast<AcpiRsdp*>(calloc(1, sizeof(AcpiRsdp)));
    if (rsdp == nullptr) return errSet(kErrNotEnoughMemory, kLocRsdp, sizeof(AcpiRsdp));
    memcpy(rsdp->signature, kAcpiRsdpSignature, sizeof(rsdp->signature));
    memcpy(rsdp->oemId, kVacpiOemId, sizeof(rsdp->oemId));
    // Revision 0 marks the ACPI 1.0 form, where the guest goes by the RSDT address; the XSDT
    // address stays 0 to match.
    rsdp->revision = 0;
    rsdp->rsdtAddress = builder->rsdt;
    rsdp->length = kVacpiRsdpLength;
    rsdp->xsdtAddress = 0;
    // The first checksum covers only the 1.0 part, the second the whole structure including the
    // first, so the order is fixed. Each field is still zero from calloc while its own sum is
    // taken.
    rsdp->checksum = static_cast<u8>(-checksum8Bytes(rsdp, kAcpiRsdpV1Size));
    rsdp->extendedChecksum = static_cast<u8>(-checksum8Bytes(rsdp, kVacpiRsdpLength));
    // Releases the buffer of an earlier call; on the first one the pointer is null and free does
    // nothing.
    free(builder->rsdp);
    builder->rsdp = reinterpret_cast<u8*>(rsdp);
    builder->rsdpLength = kVacpiRsdpLength;
    return 0;
}

u32 vacpiBuild(VacpiBuilder* builder, const VacpiInputs* inputs, FwtAllocator* allocator) {
    // Clears the builder without freeing anything, so a builder that already holds an RSDP must go
    // through vacpiDestroy first.
    memset(builder, 0, sizeof(*builder));
    builder->inputs = inputs;
    builder->allocator = allocator;
    builder->pm1EvtPort = builder->pm1CntPort = kNoPort;
    builder->smiCmdPort = builder->pmTmrPort = builder->gpe0Port = kNoPort;
    // Without a host RSDP the build succeeds with no tables; the ports already carry the "none"
    // mark by then.
    if (!inputs->hostHasRsdp) return 0;
    // Reserved ahead of the tables, so its address is already in the builder when the DSDT
    // generator is handed it.
    builder->exchangeBlock = allocator->allocNvs(kVacpiExchangeBlockSize, 1);
    if (builder->exchangeBlock == 0) return errSet(kErrNotEnoughMemory, kLocExchangeBlock, kVacpiExchangeBlockSize);
    builder->smbusWanted = inputs->smbusWanted;

    u32 error = vacpiBuildMadt(builder);
    // The first error stops the later steps. Tables already placed are not taken back.
    if (error == 0) error = vacpiBuildDsdt(builder);
    if (error == 0) error = vacpiBuildFacs(builder);
    if (error == 0) error = vacpiBuildFadt(builder);
    bool made = false;
    if (error == 0) error = vacpiCopyVfct(builder, &made);
    if (error == 0) error = vacpiBuildMcfg(builder, &made);
    if (error == 0) error = vacpiCopyHpet(builder, &made);
    if (error == 0 && inputs->tpmAssigned) error = vacpiCopyTpm2(builder, &made);
    if (error == 0) error = vacpiBuildRsdt(builder);
    if (error == 0) error = vacpiBuildRsdp(builder);
    if (error != 0) return error;
    if (builder->smbusWanted && !builder->smbusFound) logPrint(3, "SMBus Device not available for OS\n");
    return 0;
}

// Frees only the RSDP; the placed tables stay with the allocator. Clearing the pointer makes a
// second call harmless.
void vacpiDestroy(VacpiBuilder* builder) {
    free(builder->rsdp);
    builder->rsdp = nullptr;
    builder->rsdpLength = 0;
}
