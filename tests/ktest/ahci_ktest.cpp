// The AHCI host driver on the emulated chipset's SATA controller: the
// start-up steps the PCI scan needs, the scan, then the driver loaded for
// the controller at 0/31/2 with a disk on port 0 and a CD drive on port 1.
// The driver checks what the ports report and what the disk's IDENTIFY data
// says, and reads the disk's first sector with a polled command, then again
// completed by the controller's MSI through the handler installed on this
// CPU, which the detach removes. Last the OS life cycle's start of a
// virtualized OS whose boot CPU serves the drive directs the interrupt to
// that CPU again, and a request of the ATA layer that waits for the
// interrupt is completed by it, as a guest's request is at run time.
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "memory/paging.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "resources/pci_devices.h"
#include "resources/pci_irq.h"
#include "resources/pci_msi.h"
#include "resources/pci_scan.h"
#include "start/boot_main.h"
#include "start/int_init.h"
#include "start/startup.h"
#include "start/wiring.h"
#include "storage/ahci_cmd.h"
#include "storage/ahci_host.h"
#include "storage/ata_device.h"
#include "storage/ata_request.h"
#include "storage/drive_config.h"
#include "tests/ktest/ktest.h"

namespace {

constexpr u8 kAtaReadDmaExt = 0x25;
constexpr u32 kIdWordLba48 = 100;  // words 100-103: the 48-bit sector count
constexpr u32 kIdWordModel = 27;   // words 27-46: the model, two characters a word swapped

u16 word(const u8* id, u32 n) { return static_cast<u16>(id[2 * n] | id[2 * n + 1] << 8); }

void checkDisk(AhciPort* disk) {
    u8 id[kAtaIdentifyBytes];
    ktestCheck(disk->ops.identify(disk, id) == 1, "IDENTIFY of the disk failed");
    char model[41];
    for (u32 i = 0; i < 20; ++i) {
        const u16 w = word(id, kIdWordModel + i);
        model[2 * i] = static_cast<char>(w >> 8);
        model[2 * i + 1] = static_cast<char>(w);
    }
    model[40] = 0;
    const u64 sectors = static_cast<u64>(word(id, kIdWordLba48)) | static_cast<u64>(word(id, kIdWordLba48 + 1)) << 16 |
                        static_cast<u64>(word(id, kIdWordLba48 + 2)) << 32;
    logPrint(kKtestLogLevel, "KTEST disk \"%s\" %llu sectors of %u bytes\n", model, sectors,
             ahciIdentifySectorSize(id));

    // The first sector into the port's own buffer.
    AhciCommand read{};
    read.fis.type = kFisTypeH2d;
    read.fis.flags = kFisH2dCommand;
    read.fis.command = kAtaReadDmaExt;
    read.fis.device = kFisDeviceLba;
    read.fis.countLow = 1;
    read.data = disk->buffer;
    read.byteCount = kAtaSectorBytes;
    read.osNumber = kDrvOsHypervisor;
    ktestCheck(ahciIssuePolled(disk, &read, 5000) == kAhciIssueCompleted, "READ DMA EXT failed");
    char text[17];
    hwPhysRead(disk->buffer, text, 16);
    text[16] = 0;
    logPrint(kKtestLogLevel, "KTEST sector 0: %u bytes \"%s\" status 0x%02X\n", read.transferred, text, read.status);
}

// Sector 1 polled, with retries: the boot test with an injected read error
// sees the dump, the recovery and the retry's data.
void readSectorOne(AhciPort* disk) {
    const u32 failuresBefore = disk->polledTimeouts;
    AhciCommand read{};
    read.ata.command = kAtaReadDmaExt;
    read.ata.lba = 1;
    read.ata.count = 1;
    read.ata.lba48 = true;
    read.data = disk->buffer;
    read.byteCount = kAtaSectorBytes;
    read.osNumber = kDrvOsHypervisor;
    read.allowRetry = true;
    read.timeoutMs = 5000;
    const u32 result = disk->ops.submit(disk, &read);
    char text[9];
    hwPhysRead(disk->buffer, text, 8);
    text[8] = 0;
    logPrint(kKtestLogLevel, "KTEST sector 1: result %u, %u failed tries, %u bytes \"%s\" status 0x%02X\n", result,
             disk->polledTimeouts - failuresBefore, read.transferred, text, read.status);
    ktestCheck(result == kAhciIssueCompleted, "sector 1 not read");
}

volatile u32 completions = 0;
volatile u32 completedIs = 0;
void countCompletion(void*, u32 is, u32, u32) {
    completedIs = is;
    completions = completions + 1;
}

// The same sector by interrupt: the command is issued, the MSI arrives on
// this CPU and the handler completes it.
void readByInterrupt(AhciController* c, AhciPort* disk) {
    hwPhysFill(disk->buffer, 0, kAtaSectorBytes);
    AhciCommand read{};
    read.ata.command = kAtaReadDmaExt;
    read.ata.count = 1;
    read.ata.lba48 = true;
    read.data = disk->buffer;
    read.byteCount = kAtaSectorBytes;
    read.osNumber = kDrvOsHypervisor;
    read.timeoutMs = 0;
    read.complete = countCompletion;
    ktestCheck(disk->ops.submit(disk, &read) == kAhciIssueWaiting, "READ DMA EXT not issued for the interrupt");
    const u64 limit = static_cast<u64>(cpuGetTscFrequency()) * 2000;  // 2 s
    const u64 start = hwRdtsc();
    hwSti();
    while (completions == 0 && hwRdtsc() - start < limit) hwPause();
    hwCli();
    ktestCheck(completions == 1, "no interrupt completed the command");
    char text[17];
    hwPhysRead(disk->buffer, text, 16);
    text[16] = 0;
    logPrint(kKtestLogLevel, "KTEST by interrupt: %u completion, %llu interrupts, PxIS 0x%X, \"%s\" state %u\n",
             static_cast<u32>(completions), c->interrupts, static_cast<u32>(completedIs), text, read.state);
}

// What a guest's controller does when the port's interrupt ends its command:
// the request is done and leaves the device.
struct FrontEnd {
    AtaDev* device;
    AtaRequest* request;
    volatile u32 completions;
};
void frontEndComplete(void* argument, u32, u32, u32) {
    auto* f = static_cast<FrontEnd*>(argument);
    __atomic_store_n(&f->request->state, kAtaStateDone, __ATOMIC_RELEASE);
    ataFinishActive(f->device, false);
    f->completions = f->completions + 1;
}

// The drive on port 0 configured; the start of a virtualized OS on this CPU
// takes the controller's interrupt, and a READ DMA EXT queued for interrupt
// completion is finished by the controller's interrupt handler.
void lifeCycleTakesTheInterrupt(PciDevice* record, AhciController* c, AhciPort* disk) {
    ktestStep(ataInitRequestPool(1, 1), "ataInitRequestPool");
    static DriveRecord drive{};
    drive.kind = kDrvKindAhci;
    drive.controller = record;
    drive.ataDevice = atadevFindByPort(record, 0);
    ktestCheck(drive.ataDevice != nullptr, "no ATA device on port 0");
    drvInsert(&drive);
    OsRecord os{};
    os.virtualized = 1;
    os.bootCpu = static_cast<u8>(cpuGetApicId());
    ktestCheck(osTakeStorageInterrupts(&os), "the storage CPU does not keep taking interrupts");
    ktestCheck(c->irqInstalled && c->irqCpu == os.bootCpu && intChainLength(record->vector) == 1,
               "the OS start did not direct the controller's interrupt here");

    hwPhysFill(disk->buffer, 0, kAtaSectorBytes);
    static FrontEnd front{};
    front.device = drive.ataDevice;
    AtaRequest* r = ataAllocRequest(0, kDrvOsHypervisor);
    ktestCheck(r != nullptr, "no request");
    front.request = r;
    r->priority = kAtaPrioritySectors;
    r->osNumber = kDrvOsHypervisor;
    r->cpu = drive.ataDevice->cpu;
    r->cmd.osNumber = kDrvOsHypervisor;
    r->cmd.command = kAtaReadDmaExt;
    r->cmd.dataKind = kAtaDataHvLinear;
    r->cmd.linearAddress = static_cast<uintptr_t>(disk->buffer);
    r->cmd.lba48 = 1;
    r->cmd.sectorCount = 1;
    r->cmd.byteCount = kAtaSectorBytes;
    r->cmd.interruptCompletion = 1;
    r->irqComplete = frontEndComplete;
    r->irqArgument = &front;
    const u64 interruptsBefore = c->interrupts;
    const u32 completedBefore = disk->interruptCompleted;
    const u32 issued = ataSubmit(drive.ataDevice, r);
    ktestCheck(issued == kAtaStateInHardware, "the request was not left to the interrupt");
    const u64 limit = static_cast<u64>(cpuGetTscFrequency()) * 2000;  // 2 s
    const u64 start = hwRdtsc();
    hwSti();
    while (front.completions == 0 && hwRdtsc() - start < limit) hwPause();
    hwCli();
    ktestCheck(front.completions == 1, "no interrupt completed the request");
    char text[17];
    hwPhysRead(disk->buffer, text, 16);
    text[16] = 0;
    logPrint(kKtestLogLevel,
             "KTEST life cycle: issued %u, %u completed by interrupt, %llu interrupts, \"%s\" state %u\n", issued,
             disk->interruptCompleted - completedBefore, c->interrupts - interruptsBefore, text,
             __atomic_load_n(&r->state, __ATOMIC_ACQUIRE));
    ktestCheck(ataUnlinkRequest(drive.ataDevice, r, 0) == r, "the finished request is not on the finished list");
    ataReleaseRequest(r, 0);
}

}  // namespace

void bootContinue() {
    ktestStart();
    startRunUpTo("Init interrupts");
    ktestStep(irqCreateOwnerTable(), "irqCreateOwnerTable");
    startInstallHooks();
    ktestStep(pciScanAndAssign(), "pciScanAndAssign");

    PciDevice* record = pciFindDevice(0, 31, 2);
    ktestCheck(record != nullptr && record->baseClass() == 0x01 && record->subClass() == 0x06, "no AHCI at 0/31/2");
    const u64 abar = record->barValue[5] & kPciBarAddressMask;
    logPrint(kKtestLogLevel, "KTEST AHCI ABAR 0x%llX size 0x%X, paging %u\n", abar, record->barSize[5],
             memPagingActive() ? 1u : 0u);
    if (memPagingActive()) ktestCheck(memMapIdentityUncached(abar, record->barSize[5]), "ABAR not mapped");
    ktestStep(ahciConfigureController(record), "ahciConfigureController");
    AhciController* c = ahciFindController(record);
    ktestCheck(c != nullptr, "no controller record");
    logPrint(kKtestLogLevel, "KTEST AHCI version 0x%08X, %u ports, PI 0x%X, %u slots\n", c->vs, c->portCount, c->pi,
             ((c->cap >> kAhciCapNcsShift) & kAhciCapNcsMask) + 1);
    for (u32 n = 0; n < 2; ++n) {
        AhciPort* p = ahciFindPort(c, n);
        ktestCheck(p != nullptr, "port record missing");
        logPrint(kKtestLogLevel, "KTEST port %u present %u signature 0x%08X sector size %u\n", n, p->present ? 1u : 0u,
                 p->signature, p->sectorSize);
        ktestCheck(p->present, "port not started");
    }
    checkDisk(ahciFindPort(c, 0));
    readSectorOne(ahciFindPort(c, 0));

    // The scan gives MSI vectors only to functions reserved for the
    // hypervisor; this one gets its vector here.
    if (record->vector == 0) {
        record->vector = irqAllocLowVector(record);
        ktestCheck(record->vector != 0, "no MSI vector");
        msiConfigure(record, record->vector);
    }
    const u8 vector = record->vector;
    ktestStep(ahciInstallIrq(static_cast<u8>(cpuGetApicId())), "ahciInstallIrq");
    ktestCheck(intChainLength(vector) == 1, "the handler is not on the vector");
    readByInterrupt(c, ahciFindPort(c, 0));
    ahciReleaseIrq(c, c->irqCpu);
    ktestCheck(intChainLength(vector) == 0, "the handler outlived its release");
    lifeCycleTakesTheInterrupt(record, c, ahciFindPort(c, 0));
    ktestStep(ahciDetachController(record), "ahciDetachController");
    ktestCheck(intChainLength(vector) == 0, "the handler outlived the detach");
    ktestPass();
}
