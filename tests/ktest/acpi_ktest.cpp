// The ACPI kit in the kernel on the emulated machine's own firmware: the
// start-up steps up to "Init interrupts", the hypervisor's paging on as at
// run time, the root tables mapped as device set-up maps them, then the
// namespace walk. The driver checks the serial ports, the PCI root bridge,
// the windows the kit's mappings took and the kit's clock.
#include "firmware/acpi_tables.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "memory/mem_init.h"
#include "memory/paging.h"
#include "platform/acpi_devices.h"
#include "platform/acpi_osl.h"
#include "resources/dev_init.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

// The kit's own clock and sleep (its headers are not on this image's path).
extern "C" u64 acpi_os_get_timer(void);
extern "C" void acpi_os_sleep(u64 milliseconds);

void bootContinue() {
    ktestStart();
    startRunUpTo("Init interrupts");
    ktestCheck(heapAddDynamicRegion() == 0, "second heap region failed");
    ktestCheck(memSetupPaging() != nullptr && memLoadPdpt() && memPagingActive(), "hypervisor paging not on");
    ktestStep(devMapDeviceWindows(), "devMapDeviceWindows");  // ECAM, as "Init devices" maps it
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

    // The kit's loop time-out counts on its clock: 10 ms of sleep move it on.
    const u64 before = acpi_os_get_timer();
    acpi_os_sleep(10);
    const u64 slept = acpi_os_get_timer() - before;
    ktestCheck(memPagingActive(), "paging went off during the walk");
    logPrint(kKtestLogLevel, "KTEST namespace walked with paging on, CR3 0x%08X, a 10 ms sleep took %u us\n",
             hwReadCr3(), static_cast<u32>(slept / 10));
    ktestCheck(slept >= 100000 && slept < 1000000, "the kit's clock does not follow its sleep");
    ktestPass();
}
