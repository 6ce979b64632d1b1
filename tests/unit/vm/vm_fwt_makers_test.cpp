// The guest ACPI of a VM built by this build's makers over a fixture host
// firmware: an EFI-booted OS gets its firmware-table area from the EFI
// loader's placement and finds, at the VM's start, the parameter block,
// RSDP, RSDT, FADT and DSDT in its own memory, with the fixed-hardware
// ports the FADT names answering; a BIOS-booted OS gets the same tables
// from its virtual BIOS's allocator.
#include "vm/vm_fwt_makers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/boot_image.h"
#include "os/loaders/efi.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_setup.h"
#include "platform/acpi_devices.h"
#include "platform/ec.h"
#include "resources/dev_init.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/kit/kit_cpu.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/platform/acpi_fixture.h"
#include "tests/unit/platform/acpica_host.h"
#include "vdev/fwt_mmio_page.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vm/vm_vbios_host.h"
#include "vmm/vm_bus.h"

namespace {

using kittest::currentApicId;

constexpr u8 kBootCpu = 2;
constexpr u32 kGuestBase = 0x2000000;
constexpr u32 kGuestSize = 0x1000000;
constexpr u32 kParams = 0x2100000;
constexpr u32 kPageTables = 0x2200000;
constexpr u32 kBlock = 0x2400000;
constexpr u32 kArea = 0x2800000;
constexpr u32 kStage = 0x2D00000;
constexpr u32 kOsImage = 0x2E00000;
// The fixture host FADT's blocks.
constexpr u16 kSmiCmd = 0xB2;
constexpr u8 kAcpiEnable = 0xF1;
constexpr u16 kPm1Evt = 0x600;
constexpr u16 kPm1Cnt = 0x604;
constexpr u16 kPmTmr = 0x608;

class Part : public KitObject {};

template <VmComponentKind K>
u32 fakeMake(VmOs*, VmComponents*, u32, KitObject** out) {
    *out = new Part;
    return 0;
}

// A slot the guest ACPI reads through its class stays empty instead.
u32 emptyMake(VmOs*, VmComponents*, u32, KitObject** out) {
    *out = nullptr;
    return 0;
}

template <typename T>
T guest(u64 at) {
    T value;
    sim().readBytes(at, &value, sizeof(value));
    return value;
}

// A VM of OS 1 on CPU 2 over Base's host firmware.
template <typename Base>
class VmAcpiFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        partitionReset();
        const u8 ids[] = {kBootCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 1, false), 0u);
        os.osNumber = 1;
        os.bootCpu = kBootCpu;
        os.virtualized = 1;
        os.modeRecord = &mode;
        partitionAddOs(&os);
        partitionCpuTable()[0].used = 1;
        ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[0]), 0u);
        mode.vmWorkArea = static_cast<u32>(reinterpret_cast<uintptr_t>(work.data()));
        mode.vmWorkAreaSize = static_cast<u32>(work.size());
        currentApicId = kBootCpu;
        memSetMap(makeList({{0, kGuestBase, kMemTypeFirmware},
                            {kGuestBase, kGuestSize, kBootCpu},
                            {kGuestBase + kGuestSize, kMemTailSize - kGuestBase - kGuestSize, kMemTypeUnlisted}}));

        // The real bus, area, page and SMBIOS copy; fakes for what needs
        // host hardware.
        const VmComponentMakers* built = vmComponentMakersDefault();
        makers = *built;
        for (VmComponentKind k : {kVmcComGuard, kVmcPit, kVmcSysCtrl, kVmcRtc, kVmcPciBarGuard, kVmcKbc, kVmcSvcContext,
                                  kVmcIoRangeGuard, kVmcHpet})
            makers.make[k] = fakeMake<kVmcComGuard>;
        for (VmComponentKind k : {kVmcIrqRouter, kVmcTimerSvc, kVmcPciBus}) makers.make[k] = emptyMake;
        makers.make[kVmcCpuid] = fakeMake<kVmcCpuid>;
        makers.cpuVendor = []() { return static_cast<u32>(kCpuVendorAmd); };
        makers.smbusPresent = []() { return false; };
        makers.watchdogStart = [](u32) { return false; };
        vmSetComponentMakers(&makers);
        static const VmOsHooks kNoParts{};  // the VM is built by hand
        vmOsSetHooks(&kNoParts);
    }
    void TearDown() override {
        if (vm != nullptr) tearDown();
        vmSetComponentMakers(nullptr);
        memReset();
        partitionReset();
        Base::TearDown();
    }

    // The placement the EFI loader records for a type-19 OS.
    void loadAsEfi() {
        os.typeCode = kOsTypeEfi;
        context.stageAddress = kStage;
        context.stageSize = 0x30000;
        context.osImage = kOsImage;
        context.osImageSize = 0x20000;
        context.osEntry = kOsImage + 0x1000;
        context.workArea = kArea;
        context.workAreaSize = kEfiWorkAreaSize;
        context.bootFile = kLocated;
        os.loaderContext = &context;
        mode.ecx = kParams;
        mode.edx = 0x55AA;
        mode.cr3 = kPageTables;
        mode.gdtBase = kBlock;
    }

    bool build(u8 guestKind) {
        mode.guestKind = guestKind;
        vm = vmOsCreate(&os);
        return vmOsAssemble(vm);
    }
    void tearDown() {
        vmOsDisassemble(vm);
        vmOsFree(vm);
        vm = nullptr;
    }
    KitObject* slot(VmComponentKind kind) { return vmComponents(vm)->slot[kind]; }
    u32 in(u16 port, u16 size) {
        IoAccess a{};
        a.port = port;
        a.size = size;
        a.isRead = 1;
        vioDispatch(&vm->bus->io, &a);
        return a.value;
    }
    void out(u16 port, u16 size, u32 value) {
        IoAccess a{};
        a.port = port;
        a.size = size;
        a.value = value;
        vioDispatch(&vm->bus->io, &a);
    }
    u32 obs() {
        u32 value = 0;
        regReadDword("/_CORE/02", kVmObsKey, &value);
        return value;
    }
    // The tables a guest finds from an RSDP, by signature.
    std::vector<std::string> rsdtList(u32 rsdp) {
        const AcpiRsdp r = guest<AcpiRsdp>(rsdp);
        const AcpiTableHeader rsdt = guest<AcpiTableHeader>(r.rsdtAddress);
        std::vector<std::string> out;
        for (u32 at = r.rsdtAddress + kAcpiHeaderSize; at < r.rsdtAddress + rsdt.length; at += 4) {
            const AcpiTableHeader t = guest<AcpiTableHeader>(guest<u32>(at));
            out.emplace_back(t.signature, 4);
        }
        return out;
    }
    void expectWholeTable(u32 at, const char* signature) {
        const AcpiTableHeader t = guest<AcpiTableHeader>(at);
        EXPECT_EQ(std::string(t.signature, 4), signature);
        EXPECT_EQ(sumBytes(at, t.length), 0u) << signature;
    }

    static constexpr u32 kLocated[5] = {0x80, 1, 0x1000, 0, 0};
    kittest::ThreadCpus cpus;
    std::vector<u8> work = std::vector<u8>(32 * 4096 + 4096, 0);
    OsModeRecord mode{};
    OsRecord os{};
    EfiLoadContext context{};
    VmComponentMakers makers{};
    VmOs* vm = nullptr;
};

// The plain fixture firmware of the table finder.
class TableFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        placeFirmware();
        useRsdp(kRsdpAt);
    }
    void TearDown() override {
        acpiSetRsdpCopy(nullptr);
        regRelease();
    }
};

using VmGuestAcpiTest = VmAcpiFixture<TableFirmware>;

TEST_F(VmGuestAcpiTest, EfiGuestIsBuiltWithItsAreaAndPage) {
    loadAsEfi();
    ASSERT_TRUE(build(kGuestKindEfiGuest | kGuestKindEfiLongVmmu)) << serialText();
    EXPECT_EQ(serialText().find("is not available in this build"), std::string::npos) << serialText();
    ASSERT_NE(slot(kVmcFwtArea), nullptr);
    // Page 0 answers the firmware's INT 10h vector from the VM's MMIO bus.
    FwtMmioPage* page = static_cast<FwtMmioPage*>(slot(kVmcMmioPage));
    ASSERT_NE(page, nullptr);
    EXPECT_NE(page->mapped, 0u);
    u32 vector = ~0u;
    ASSERT_TRUE(page->read(kFwtIvtVideoOffset, 0, 4, &vector));
    EXPECT_EQ(vector, intGetSavedIvtEntry(kFwtIvtVideoEntry));
    tearDown();

    // Without the IVT-page bit there is no page; an OS no EFI loader placed
    // has no area and is refused.
    ASSERT_TRUE(build(kGuestKindEfiGuest)) << serialText();
    EXPECT_EQ(slot(kVmcMmioPage), nullptr);
    tearDown();
    os.loaderContext = nullptr;
    EXPECT_FALSE(build(kGuestKindEfiGuest));
}

TEST_F(VmGuestAcpiTest, EfiGuestWalksParameterBlockToRsdtFadtAndDsdtAtItsStart) {
    loadAsEfi();
    ASSERT_TRUE(build(kGuestKindEfiGuest)) << serialText();
    EXPECT_EQ(guest<u32>(kParams), 0u) << "nothing is written before the start";
    vmOsNotifyStarted(vm);
    ASSERT_EQ(obs(), 0u) << serialText();
    EXPECT_EQ(mode.edx, 0u);

    const EfiStageParams params = guest<EfiStageParams>(kParams);
    EXPECT_EQ(params.blockSize, kEfiStageParamsSize);
    EXPECT_EQ(params.pageTableBase, kPageTables);
    EXPECT_EQ(params.descriptorRegionBase, kBlock);
    EXPECT_EQ(params.stageImageBase, kStage);
    EXPECT_EQ(params.stageImageSize, 0x30000u);
    EXPECT_EQ(params.osImageBase, kOsImage);
    EXPECT_EQ(params.osImageEntry, kOsImage + 0x1000);
    EXPECT_EQ(params.areaBase, kArea);
    EXPECT_EQ(params.locatedFile[0], 0x80u);
    EXPECT_EQ(params.locatedFile[2], 0x1000u);
    // The OS's one range of memory, and no SMBIOS on this host.
    ASSERT_EQ(params.memoryEntryCount, 1u);
    EXPECT_EQ(params.memory[0].base, kGuestBase);
    EXPECT_EQ(params.memory[0].size, kGuestSize);
    EXPECT_EQ(params.smbiosBase, 0u);

    // Everything lies in the part of the area the block reports in use.
    ASSERT_GE(params.rsdp, kArea);
    ASSERT_LE(u64{params.rsdp} + 36, u64{kArea} + params.areaUsed);
    const AcpiRsdp rsdp = guest<AcpiRsdp>(params.rsdp);
    EXPECT_EQ(memcmp(rsdp.signature, kAcpiRsdpSignature, 8), 0);
    EXPECT_EQ(sumBytes(params.rsdp, kAcpiRsdpV1Size), 0u);
    EXPECT_GE(rsdp.rsdtAddress, kArea);
    EXPECT_LT(rsdp.rsdtAddress, kArea + params.areaUsed);
    expectWholeTable(rsdp.rsdtAddress, "RSDT");
    const std::vector<std::string> list = rsdtList(params.rsdp);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], "FACP");
    EXPECT_EQ(list[1], "APIC");

    const u32 fadtAt = guest<u32>(rsdp.rsdtAddress + kAcpiHeaderSize);
    expectWholeTable(fadtAt, "FACP");
    const AcpiFadt fadt = guest<AcpiFadt>(fadtAt);
    EXPECT_EQ(memcmp(fadt.header.oemId, kVacpiOemId, 6), 0);
    EXPECT_EQ(fadt.pm1CntLen, kVacpiPm1CntLen);
    EXPECT_EQ(fadt.smiCmd, kSmiCmd);
    EXPECT_EQ(fadt.pm1aCntBlk, kPm1Cnt);
    // The DSDT is generated for the VM: the OS brought none.
    ASSERT_NE(fadt.dsdt, 0u);
    expectWholeTable(fadt.dsdt, "DSDT");
    EXPECT_GT(guest<AcpiTableHeader>(fadt.dsdt).length, kAcpiHeaderSize);
    const u32 madtAt = guest<u32>(rsdp.rsdtAddress + kAcpiHeaderSize + 4);
    expectWholeTable(madtAt, "APIC");

    // The ports the guest found are the VM's own fixed hardware.
    EXPECT_TRUE(vioPortTrapped(&vm->bus->io, kPm1Evt));
    EXPECT_TRUE(vioPortTrapped(&vm->bus->io, kPmTmr));
    EXPECT_EQ(in(kPm1Cnt, 2), 0u);
    out(kSmiCmd, 1, kAcpiEnable);
    EXPECT_EQ(in(kPm1Cnt, 2), 1u) << "SCI_EN after ACPI_ENABLE";
    out(kPm1Cnt, 2, 0x3400);
    EXPECT_EQ(obs(), kVmObsStopped) << "SLP_TYP 5 with SLP_EN stops the OS";

    tearDown();
}

// The Multiboot-2 framebuffer tag's payload: an RGB framebuffer of 32 bpp.
std::vector<u8> framebufferPayload(u64 address, u32 pitch, u32 width, u32 height) {
    std::vector<u8> p(30, 0);
    memcpy(&p[0], &address, 8);
    memcpy(&p[8], &pitch, 4);
    memcpy(&p[12], &width, 4);
    memcpy(&p[16], &height, 4);
    p[20] = 32;
    p[21] = 1;
    return p;
}

// The screen goes only to an OS with graphics whose working-map entry for
// the display's memory lets it write there; the stage of any other OS
// answers as a headless firmware.
TEST_F(VmGuestAcpiTest, EfiGuestWithGraphicsGetsTheLoadersFramebuffer) {
    constexpr u64 kScreen = 0xFD000000, kScreenSize = 0x1000000;
    const struct {
        const char* what;
        u8 graphics;
        bool tag;
        u8 access;  // the OS's rights on the display's memory
        u32 width, perLine;
        u64 address;
    } cases[] = {
        {"graphics and a framebuffer", 1, true, kMemAccessRead | kMemAccessWrite, 800, 1024, kScreen},
        {"no graphics", 0, true, kMemAccessRead | kMemAccessWrite, 0, 0, 0},
        {"no framebuffer from the loader", 1, false, kMemAccessRead | kMemAccessWrite, 0, 0, 0},
        {"a display another OS owns", 1, true, 0, 0, 0, 0},
        {"a display the OS may only read", 1, true, kMemAccessRead, 0, 0, 0},
    };
    const u8 keys[] = {kBootCpu};
    for (const auto& c : cases) {
        ASSERT_EQ(memBuildAccessTemplate(1, keys), 0u);
        memFreeRangeList(memGetMap());
        memSetMap(makeList({{0, kGuestBase, kMemTypeFirmware},
                            {kGuestBase, kGuestSize, kBootCpu},
                            {kGuestBase + kGuestSize, kScreen - kGuestBase - kGuestSize, kMemTypeUnlisted},
                            {kScreen, kScreenSize, kMemTypeDevice},
                            {kScreen + kScreenSize, kMemTailSize - kScreen - kScreenSize, kMemTypeUnlisted}}));
        MemRange* screen = nodeAt(kScreen);
        ASSERT_NE(screen, nullptr);
        u32 count = 0;
        screen->access = memCopyAccessTemplate(&count);
        ASSERT_EQ(count, 1u);
        screen->access[0].access = c.access;
        if (c.tag) bootMb2({{8, framebufferPayload(kScreen, 4096, 800, 600)}});
        else bootMb2({});
        os.graphics = c.graphics;
        loadAsEfi();
        ASSERT_TRUE(build(kGuestKindEfiGuest)) << c.what << serialText();
        vmOsNotifyStarted(vm);
        ASSERT_EQ(obs(), 0u) << c.what << serialText();
        const EfiStageParams params = guest<EfiStageParams>(kParams);
        EXPECT_EQ(params.fbWidth, c.width) << c.what;
        EXPECT_EQ(params.fbHeight, c.width != 0 ? 600u : 0u) << c.what;
        EXPECT_EQ(params.fbPixelsPerLine, c.perLine) << c.what;
        EXPECT_EQ(params.fbAddress, c.address) << c.what;
        tearDown();
    }
    bootInfoRecord(0, 0);
    os.graphics = 0;
}

TEST_F(VmGuestAcpiTest, AHostWithoutAFadtStopsTheEfiGuestAtItsStart) {
    // The host's FADT no longer carries its signature.
    placeBytes(kFadtAt, {'Q', 'Q', 'Q', 'Q'});
    loadAsEfi();
    ASSERT_TRUE(build(kGuestKindEfiGuest)) << serialText();
    vmOsNotifyStarted(vm);
    EXPECT_EQ(obs(), kVmObsStopped);
    EXPECT_EQ(guest<u32>(kParams), 0u) << "no parameter block without the tables";
}

// A virtual BIOS's top-of-RAM area, as far as the tables need it.
class TopArea : public FwtAllocator {
public:
    u32 alloc(u64 size, u32 alignment) override {
        cursor = static_cast<u32>((cursor - size) & ~static_cast<u64>(alignment - 1));
        return cursor;
    }
    u32 allocNvs(u64 size, u32 alignment) override {
        nvs = static_cast<u32>((nvs + alignment - 1) & ~static_cast<u64>(alignment - 1));
        const u32 at = nvs;
        nvs += static_cast<u32>(size);
        return at;
    }
    u32 write(u32 address, const void* data, u32 size) override {
        sim().writeBytes(address, data, size);
        return 0;
    }
    u32 cursor = kGuestBase + kGuestSize - 0x1000;
    u32 nvs = kGuestBase + kGuestSize - 0x1000;
};

TEST_F(VmGuestAcpiTest, BiosGuestGetsGeneratedDsdtAndFixedHardwareFromItsBios) {
    mode.biosLowMemory = 0x4000000;
    ASSERT_TRUE(build(kGuestKindBiosGuest)) << serialText();
    VmBiosPart* bios = static_cast<VmBiosPart*>(slot(kVmcBios));
    ASSERT_NE(bios, nullptr);
    TopArea area;
    u8 rsdpBytes[36] = {};
    ASSERT_EQ(bios->buildAcpi(&area, rsdpBytes, sizeof rsdpBytes), 36u);
    const AcpiRsdp rsdp = *reinterpret_cast<const AcpiRsdp*>(rsdpBytes);
    EXPECT_EQ(memcmp(rsdp.signature, kAcpiRsdpSignature, 8), 0);
    // The tables lie in the BIOS's area, below its top.
    EXPECT_GE(rsdp.rsdtAddress, area.cursor);
    expectWholeTable(rsdp.rsdtAddress, "RSDT");
    const AcpiFadt fadt = guest<AcpiFadt>(guest<u32>(rsdp.rsdtAddress + kAcpiHeaderSize));
    ASSERT_NE(fadt.dsdt, 0u);
    expectWholeTable(fadt.dsdt, "DSDT");
    // The fixed hardware stays with the BIOS for the life of the VM.
    out(kSmiCmd, 1, kAcpiEnable);
    EXPECT_EQ(in(kPm1Cnt, 2), 1u);
    tearDown();
}

// A host whose namespace has a battery, an AC adapter, an embedded
// controller on ports 0x62/0x66 and a TPM 2.0.
using VmHostAcpiTest = VmAcpiFixture<AcpicaTest>;

TEST_F(VmHostAcpiTest, HostBatteryReachesTheGeneratedDsdtAndTheExchangePortIsTheEcs) {
    // The controller's ports as the start-up's walk takes them.
    acpiEcReset();
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    ASSERT_EQ(acpiEcCommandPort(), 0x66u);
    loadAsEfi();
    ASSERT_TRUE(build(kGuestKindEfiGuest)) << serialText();
    vmOsNotifyStarted(vm);
    ASSERT_EQ(obs(), 0u) << serialText();
    const VmFwtAreaPart* part = static_cast<const VmFwtAreaPart*>(slot(kVmcFwtArea));
    const VacpiBuilder& builder = part->acpi.builder;
    ASSERT_NE(builder.dsdt, 0u);
    expectWholeTable(builder.dsdt, "DSDT");
    const u32 length = guest<AcpiTableHeader>(builder.dsdt).length;
    std::string dsdt(length, '\0');
    sim().readBytes(builder.dsdt, &dsdt[0], length);
    // The battery with the host's _BIF texts, the AC adapter and the
    // exchange region of the power-source bridge.
    EXPECT_NE(dsdt.find("BAT0"), std::string::npos);
    EXPECT_NE(dsdt.find("QV-BAT"), std::string::npos);
    EXPECT_NE(dsdt.find("ACPI0003"), std::string::npos);
    EXPECT_NE(dsdt.find("HVIO"), std::string::npos);
    // With a host EC the exchange port is its command port, trapped for the
    // guest, and the block starts with the host battery's _BST.
    EXPECT_EQ(part->acpi.dsdt.exchangePort, 0x66u);
    EXPECT_TRUE(vioPortTrapped(&vm->bus->io, 0x66));
    ASSERT_NE(builder.exchangeBlock, 0u);
    EXPECT_EQ(guest<u32>(builder.exchangeBlock), 2u);
    EXPECT_EQ(guest<u32>(builder.exchangeBlock + 4), 1200u);
    EXPECT_EQ(guest<u32>(builder.exchangeBlock + 12), 11800u);
    tearDown();
    acpiEcReset();
}

TEST_F(VmHostAcpiTest, GuestDisplayFunctionGetsTheHostsOutputsAtItsGuestPlace) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    // The host's display adapter at 0:2.0 belongs to the OS: the guest bus
    // shows it, and the host walk gave it one backlight output.
    PciDevice display{};
    display.bus = 0;
    display.device = 2;
    display.function = 0;
    display.owner = kBootCpu;
    std::memcpy(display.config, pci.space[PciFake::key(0, 2, 0)].data(), 256);
    // A vendor with no graphics rule of its own: passed through as it is.
    display.config[0] = 0x34;
    display.config[1] = 0x12;
    if (pciDeviceCount() == 0) ASSERT_EQ(pciTableCreate(), 0u);
    ASSERT_EQ(pciTableAppend(display), 0u);
    makers.make[kVmcPciBus] = vmComponentMakersDefault()->make[kVmcPciBus];
    loadAsEfi();
    ASSERT_TRUE(build(kGuestKindEfiGuest)) << serialText();
    vmOsNotifyStarted(vm);
    ASSERT_EQ(obs(), 0u) << serialText();

    const VmFwtAreaPart* part = static_cast<const VmFwtAreaPart*>(slot(kVmcFwtArea));
    const VacpiDsdtInputs& in = part->acpi.dsdt;
    ASSERT_EQ(in.displayCount, 1u);
    EXPECT_EQ(in.displays[0].bus, 0u);
    EXPECT_EQ(in.displays[0].device, 2u);
    EXPECT_EQ(in.displays[0].function, 0u);
    ASSERT_EQ(in.displays[0].dodCount, 2u);
    EXPECT_EQ(in.displays[0].dodIds[0], 0x80010100u);
    ASSERT_EQ(in.displays[0].outputCount, 1u);
    EXPECT_EQ(in.displays[0].outputs[0].adr, 0x400u);
    EXPECT_EQ(in.displays[0].outputs[0].levelCount, 5u);  // as the host walk keeps them

    // The generated DSDT carries the device's display objects.
    const u32 at = part->acpi.builder.dsdt;
    ASSERT_NE(at, 0u);
    const u32 length = guest<AcpiTableHeader>(at).length;
    std::string dsdt(length, '\0');
    sim().readBytes(at, &dsdt[0], length);
    EXPECT_NE(dsdt.find("_DOD"), std::string::npos);
    EXPECT_NE(dsdt.find("_BCL"), std::string::npos);
    tearDown();
}

// The host's serial ports in the start-up's port table.
u32 hostComList(IrqPortEntry* out, u32 room) {
    const PortDeviceRecord* ports = nullptr;
    const u32 n = acpiGetComPorts(&ports);
    for (u32 i = 0; out != nullptr && i < n && i < room; ++i) out[i] = IrqPortEntry{ports[i].irq, ports[i].ioBase};
    return n;
}

// Each serial port the OS owns carries its DOS device name as _DDN, numbered
// as the device itself (COM1 for the first serial port of the host's list).
TEST_F(VmHostAcpiTest, OwnedLegacyPortsCarryTheirDosNamesAsDdn) {
    ASSERT_EQ(acpiEnumerateDevices(), 0u);
    DevPlatformHooks hooks{};
    hooks.comPorts = hostComList;
    devSetPlatformHooks(&hooks);
    devPrepareComPorts();
    ASSERT_GE(devGetComCount(), 2u);
    for (u32 i = 0; i < devGetComCount(); ++i) devGetComOwners()[i] = kBootCpu;
    // The ports hang below the guest's PCI root.
    makers.make[kVmcPciBus] = vmComponentMakersDefault()->make[kVmcPciBus];
    loadAsEfi();
    ASSERT_TRUE(build(kGuestKindEfiGuest)) << serialText();
    vmOsNotifyStarted(vm);
    ASSERT_EQ(obs(), 0u) << serialText();

    const VmFwtAreaPart* part = static_cast<const VmFwtAreaPart*>(slot(kVmcFwtArea));
    const u32 at = part->acpi.builder.dsdt;
    ASSERT_NE(at, 0u);
    const u32 length = guest<AcpiTableHeader>(at).length;
    std::string dsdt(length, '\0');
    sim().readBytes(at, &dsdt[0], length);
    // NameOp "_DDN" StringPrefix text NUL, following the device's own name.
    const struct {
        const char* device;
        const char* ddn;
    } cases[] = {{"COM1", "COM1"}, {"COM2", "COM2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const size_t device = dsdt.find(std::string(c.device) + "\x08_HID");
        ASSERT_NE(device, std::string::npos);
        const std::string ddn = std::string("\x08_DDN\x0D") + c.ddn + std::string(1, '\0');
        const size_t named = dsdt.find(ddn, device);
        ASSERT_NE(named, std::string::npos);
        const size_t next = dsdt.find("\x08_CRS", device);
        EXPECT_LT(named, next) << "inside the device, before its resources";
    }
    tearDown();
    devInitReset();
}

// An ACPI table as a boot file: the header, then body; bad = a Length one
// byte longer than the file.
std::vector<u8> tableFile(const char* signature, const std::vector<u8>& body, bool bad = false) {
    std::vector<u8> t(kAcpiHeaderSize, 0);
    std::memcpy(t.data(), signature, 4);
    t.insert(t.end(), body.begin(), body.end());
    const u32 length = static_cast<u32>(t.size()) + (bad ? 1 : 0);
    std::memcpy(t.data() + 4, &length, 4);
    t[8] = 2;
    return t;
}

// The DSDT and SSDTs among the images of the runtime the OS boots reach the
// virtual BIOS's tables: the first whole DSDT replaces the generated one
// (its header rewritten, its sum made good), every whole SSDT joins the
// RSDT unchanged; a file whose Length is not its size is passed over.
TEST_F(VmGuestAcpiTest, BootFileTablesReplaceTheDsdtAndJoinTheRsdt) {
    const std::vector<u8> dsdtBody = {0x08, 'Q', 'V', 'D', 'S', 0x0B, 0x34, 0x12};  // Name (QVDS, 0x1234)
    const std::vector<u8> ssdtBody = {0x08, 'Q', 'V', 'S', 'S', 0x01};              // Name (QVSS, One)
    std::vector<u8> kernel(0x400, 0x90);
    std::vector<u8> badDsdt = tableFile("DSDT", {0x08, 'B', 'A', 'D', '_', 0x00}, true);
    std::vector<u8> goodDsdt = tableFile("DSDT", dsdtBody);
    std::vector<u8> ssdt = tableFile("SSDT", ssdtBody);
    std::vector<u8> badSsdt = tableFile("SSDT", ssdtBody, true);
    struct Case {
        const char* name;
        std::vector<std::vector<u8>*> files;
        bool supplied;
        u32 ssdts;
    } cases[] = {
        {"kernel, bad DSDT, DSDT, SSDT", {&kernel, &badDsdt, &goodDsdt, &ssdt}, true, 1},
        {"only a bad DSDT and a bad SSDT", {&kernel, &badDsdt, &badSsdt}, false, 0},
        {"no tables", {&kernel}, false, 0},
    };
    mode.biosLowMemory = 0x4000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BootImage> images(c.files.size());
        for (size_t i = 0; i < images.size(); ++i) {
            images[i] = BootImage{};
            images[i].imageAddress = c.files[i]->data();
            images[i].imageSize = static_cast<u32>(c.files[i]->size());
            images[i].next = i + 1 < images.size() ? &images[i + 1] : nullptr;
        }
        RuntimeNode runtime{nullptr, 0, images.data(), 0, nullptr};
        os.bootFiles = &runtime;
        ASSERT_TRUE(build(kGuestKindBiosGuest)) << serialText();
        VmBiosPart* bios = static_cast<VmBiosPart*>(slot(kVmcBios));
        ASSERT_NE(bios, nullptr);
        TopArea area;
        u8 rsdpBytes[36] = {};
        ASSERT_EQ(bios->buildAcpi(&area, rsdpBytes, sizeof rsdpBytes), 36u);
        const AcpiRsdp rsdp = *reinterpret_cast<const AcpiRsdp*>(rsdpBytes);
        const u32 dsdt = guest<AcpiFadt>(guest<u32>(rsdp.rsdtAddress + kAcpiHeaderSize)).dsdt;
        ASSERT_NE(dsdt, 0u);
        expectWholeTable(dsdt, "DSDT");
        const AcpiTableHeader header = guest<AcpiTableHeader>(dsdt);
        std::vector<u8> body(header.length - kAcpiHeaderSize);
        sim().readBytes(dsdt + kAcpiHeaderSize, body.data(), static_cast<u32>(body.size()));
        if (c.supplied) {
            EXPECT_EQ(body, dsdtBody);
            EXPECT_EQ(header.revision, 1u) << "the header is the hypervisor's";
        } else {
            EXPECT_NE(header.length, goodDsdt.size());
            EXPECT_EQ(std::string(body.begin(), body.end()).find("BAD_"), std::string::npos);
        }
        // The RSDT's SSDTs beyond the fixed ones: the boot file's, byte for byte.
        u32 supplied = 0;
        const AcpiTableHeader rsdt = guest<AcpiTableHeader>(rsdp.rsdtAddress);
        for (u32 at = rsdp.rsdtAddress + kAcpiHeaderSize; at < rsdp.rsdtAddress + rsdt.length; at += 4) {
            const u32 table = guest<u32>(at);
            const AcpiTableHeader t = guest<AcpiTableHeader>(table);
            if (std::string(t.signature, 4) != "SSDT" || t.length != ssdt.size()) continue;
            std::vector<u8> bytes(t.length);
            sim().readBytes(table, bytes.data(), t.length);
            if (bytes == ssdt) ++supplied;
        }
        EXPECT_EQ(supplied, c.ssdts);
        tearDown();
        os.bootFiles = nullptr;
    }
}

}  // namespace
