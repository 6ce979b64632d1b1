// Shared memory on an emulated machine: the start-up steps from the
// configuration to "Init Registry", then the placement of the OS set-up.
// The partitions are reserved, loaded and filled in real memory, the
// registry moves into its shared copy, and the listing is printed.
#include "config/boot_modules.h"
#include "config/cfg.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/klib/klib.h"
#include "memory/mem_init.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "services/shm.h"
#include "start/boot_main.h"
#include "start/int_init.h"
#include "start/wiring.h"
#include "tests/ktest/ktest.h"

namespace {

// The registry read must return 8, the width of a qword. The key doubles as the failure message,
// so a failed check names the value that could not be read.
u64 qword(const char* path, const char* key) {
    u64 v = 0;
    ktestCheck(regReadQword(path, key, &v) == 8, key);
    return v;
}

// Checks the partition from the outside, through physical reads at the base the registry gives.
// The layout it expects is a header with the file size at offset 4 and the header size at offset
// 8, then the file's bytes, then 0xFF up to 0x2000 bytes behind the header.
void checkFilePartition() {
    const u64 base = qword("/SHM/2", "base");
    ktestCheck(qword("/SHM/2", "size") == 0x2000 + kShmFileHeaderSize, "file partition size");
    const u32 fileSize = hwPhysRead32(base + 4);
    ktestCheck(hwPhysRead32(base + 8) == kShmFileHeaderSize, "file header");
    // Seven bytes are read into eight zeroed ones, so the last zero ends the string for strcmp.
    char head[8] = {};
    hwPhysRead(base + kShmFileHeaderSize, head, 7);
    ktestCheck(strcmp(head, "QVTABLE") == 0, "file contents");
    // The first byte behind the file and the last one of the configured 0x2000 are sampled, not
    // the whole fill. The first probe needs a file shorter than 0x2000 bytes, or it would land
    // behind the fill.
    ktestCheck(hwPhysRead8(base + kShmFileHeaderSize + fileSize) == 0xFF, "fill behind the file");
    ktestCheck(hwPhysRead8(base + kShmFileHeaderSize + 0x1FFF) == 0xFF, "fill up to the configured size");
    logPrint(kKtestLogLevel, "KTEST file partition at 0x%llX: %u bytes of file, filled to 0x2000\n",
             static_cast<unsigned long long>(base), fileSize);
}

// Each OS has its list under the key of its boot CPU, two hex digits wide: boot CPU 1 gives
// "/_CORE/01". The list must hold one entry per partition.
void checkLists() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        char path[12];
        snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
        ShmListEntry entries[8];
        u32 size = regGetValueSize(path, "_SHM_list");
        // The size is checked against the local array before the read, which is given that size as
        // its length. More than eight partitions therefore fail here, and the array has to grow
        // with the configuration.
        ktestCheck(size == shmGetPartitionCount() * sizeof(ShmListEntry) && size <= sizeof(entries), "_SHM_list size");
        regReadBinary(path, "_SHM_list", entries, size);
        for (u32 i = 0; i < size / sizeof(ShmListEntry); ++i) {
            ShmPartitionInfo info{};
            // Entries are looked up by the partition number they carry, not by their place in the
            // list, so the check does not depend on the list's order.
            ktestCheck(shmGetPartition(entries[i].number, &info), "_SHM_list number");
            ktestCheck(entries[i].base == info.base && entries[i].size == info.size, "_SHM_list entry");
        }
        logPrint(kKtestLogLevel, "KTEST OS %u lists %u partitions\n", os->osNumber, size / 19);
    }
}

}  // namespace

void bootContinue() {
    ktestStart();
    startInstallHooks();  // the runtime images are kept in hidden partitions through them
    ktestStep(cpuInit(), "cpuInit");
    ktestStep(heapInit(), "heapInit");
    ktestCheck(regCreate(), "regCreate failed");
    ktestReadConfiguration();
    ktestStep(memInit(), "memInit");
    ktestStep(intInit(), "intInit");
    ktestStep(osAssignCpus(), "osAssignCpus");

    logPrint(5, "Init shared memory \n");
    ktestStep(shmInit(), "shmInit");
    ktestStep(shmLoadFiles(), "shmLoadFiles");
    ktestStep(osSetupRuntimes(), "osSetupRuntimes");
    ktestStep(heapAddDynamicRegion(), "heapAddDynamicRegion");
    logPrint(5, "Init Registry\n");
    ktestStep(shmInitRegistry(), "shmInitRegistry");
    ktestCheck(regIsFixed(), "the registry is not fixed");
    // Comparing addresses shows that the registry in use now is the shared copy itself, not an
    // equal blob elsewhere.
    ktestCheck(reinterpret_cast<uintptr_t>(regGetBlob()) == shmGetRegistryCopyBase(), "the registry is not the copy");
    logPrint(kKtestLogLevel, "KTEST registry copy at 0x%X, %u bytes\n", shmGetRegistryCopyBase(),
             shmGetRegistryCopySize());

    ktestStep(shmPlacePartitions(), "shmPlacePartitions");
    ktestCheck(shmFindPartition("Ohng2sho010000") >= 0 && shmFindPartition("Ohng2sho020000") >= 0,
               "hidden image partitions");
    ktestCheck(osBootlineLength(osFindById(1)->bootFiles) == 12, "boot line");
    // Both checks read the registry and the partition memory as the steps above left them, so they
    // stay behind the placement.
    checkFilePartition();
    checkLists();
    ktestPass();
}
