// The ACPI kit in the kernel on the emulated machine's own firmware: the
// start-up steps up to "Init interrupts", the root tables mapped as device
// set-up maps them, then the namespace walk. The driver checks the serial
// ports, the PCI root bridge and the windows the kit's mappings took.
#include "firmware/acpi_tables.h"
#include "kernel/cpu.h"
#include "platform/acpi_devices.h"
#include "platform/acpi_osl.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

void bootContinue() {
    ktestStart();
    startRunUpTo("Init interrupts");
    acpiParseRootTables();

    ktestStep(acpiEnumerateDevices(), "acpiEnumerateDevices");
    const PortDeviceRecord* com = nullptr;
    const u32 comCount = acpiGetComPorts(&com);
    bool com1 = false;
    for (u32 i = 0; i < comCount; ++i) {
        logPrint(kKtestLogLevel, "KTEST COM %u: I/O 0x%X length %u IRQ %u\n", i, com[i].ioBase, com[i].ioLength,
                 com[i].irq);
        com1 = com1 || (com[i].ioBase == 0x3F8 && com[i].irq == 4);
    }
    ktestCheck(com1, "COM1 not found at 0x3F8, IRQ 4");
    u8 bus = 0xFF;
    ktestCheck(acpiPciRootCount() >= 1 && acpiPciRootBusAt(0, &bus) && bus == 0, "no PCI root bridge on bus 0");
    const AcpiPciWindow* windows = nullptr;
    const u32 windowCount = acpiFindPciRootByBus(0, &windows);
    logPrint(kKtestLogLevel, "KTEST PCI root bus 0 with %u memory windows, %u kit windows open\n", windowCount,
             acpiOslWindowCount());
    ktestCheck(windowCount >= 1, "the root bridge has no memory window");
    ktestPass();
}
