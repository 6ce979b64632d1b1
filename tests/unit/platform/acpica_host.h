// Test support: the ACPI kit running against the simulated machine. The kit
// reads memory through pointers, so the fixture maps physical ranges to the
// simulated pages (a range inside one page is that page itself, so writes
// reach the machine; a longer one is a copy, which is enough for tables).
// The firmware is a revision-0 root pointer, an RSDT, the FADT fixture
// pointed at the namespace fixture and the SSDT fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "config/registry.h"
#include "kernel/error.h"
#include "platform/acpi_devices.h"
#include "platform/acpi_osl.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/platform/acpi_fixture.h"
#include "tests/unit/resources/pci_fake.h"

inline constexpr u32 kNsRsdtAt = 0x7F00000;
inline constexpr u32 kNsFadtAt = 0x7F01000;
inline constexpr u32 kNsDsdtAt = 0x7F02000;
inline constexpr u32 kNsSsdtAt = 0x7F04000;
inline constexpr u32 kFadtDsdt = 40;

struct SimKitMemory {
    static std::map<void*, std::pair<u64, u32>>& copies() {
        static std::map<void*, std::pair<u64, u32>> c;
        return c;
    }
    static void* map(u64 address, u32 length) {
        if ((address & 0xFFF) + length <= 0x1000) return sim().page(address) + (address & 0xFFF);
        void* copy = std::malloc(length);
        sim().readBytes(address, copy, length);
        copies()[copy] = {address, length};
        return copy;
    }
    static void unmap(void* pointer, u32) {
        auto it = copies().find(pointer);
        if (it == copies().end()) return;
        std::free(pointer);
        copies().erase(it);
    }
};

inline const AcpiOslHooks kSimKitServices = [] {
    AcpiOslHooks s{};
    s.map = SimKitMemory::map;
    s.unmap = SimKitMemory::unmap;
    return s;
}();

class AcpicaTest : public ::testing::Test {
protected:
    PciFake pci;
    AcpiRsdp rsdp{};

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        pciConfigReset();
        pciDevicesReset();
        pci.attach();
        pci.add(0, 0, 0, 0x12378086, 0x06000000);     // host bridge
        pci.add(0, 2, 0, 0x01238086, 0x03000000);     // display adapter
        pci.set8(0, 2, 0, 0x3D, 1);                   // INTA
        pci.add(0, 0x1F, 0, 0x24108086, 0x06010000);  // ISA bridge
        acpiOslReset();
        acpiOslSetHooks(&kSimKitServices);
        placeNamespaceFirmware();
        errReset();
    }
    void TearDown() override {
        acpiDevicesReset();
        acpiSetRsdpCopy(nullptr);
        acpiOslReset();
        pciDevicesReset();
        pciConfigReset();
        regRelease();
    }

    void placeNamespaceFirmware() {
        std::vector<u8> fadt = loadAml("facp");
        u32 dsdt = kNsDsdtAt;
        std::memcpy(&fadt[kFadtDsdt], &dsdt, 4);
        placeBytes(kNsFadtAt, fadt);
        fixTableChecksum(kNsFadtAt);
        placeAml(kNsDsdtAt, "ns_dsdt");
        placeAml(kNsSsdtAt, "ns_ssdt");

        std::vector<u8> rsdt(36 + 8, 0);
        std::memcpy(&rsdt[0], "RSDT", 4);
        rsdt[4] = static_cast<u8>(rsdt.size());
        rsdt[8] = 1;
        std::memcpy(&rsdt[10], "QVTEST", 6);
        u32 entries[2] = {kNsFadtAt, kNsSsdtAt};
        std::memcpy(&rsdt[36], entries, sizeof entries);
        placeBytes(kNsRsdtAt, rsdt);
        fixTableChecksum(kNsRsdtAt);

        std::memcpy(rsdp.signature, "RSD PTR ", 8);
        std::memcpy(rsdp.oemId, "QVTEST", 6);
        rsdp.rsdtAddress = kNsRsdtAt;
        u8 sum = 0;
        const u8* bytes = reinterpret_cast<const u8*>(&rsdp);
        for (u32 i = 0; i < 20; ++i) sum = static_cast<u8>(sum + bytes[i]);
        rsdp.checksum = static_cast<u8>(0x100 - sum);
        acpiSetRsdpCopy(&rsdp);
    }
};
