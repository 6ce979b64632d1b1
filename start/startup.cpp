// The spine of the hypervisor: the boot processor's way from the Multiboot
// entry to the start of the operating systems, and the one fatal stop every
// CPU takes when it cannot go on.
#include "start/startup.h"

#include "config/boot_modules.h"
#include "config/bootinfo.h"
#include "config/cfg.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/reset.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/screen.h"
#include "kernel/trace.h"
#include "memory/mem_init.h"
#include "memory/paging.h"
#include "netlog/ethlog.h"
#include "os/os_load.h"
#include "os/os_loaders.h"
#include "os/os_records.h"
#include "os/os_setup.h"
#include "os/runtimes.h"
#include "platform/tboot.h"
#include "resources/dev_init.h"
#include "services/events.h"
#include "services/perm.h"
#include "services/shm.h"
#include "services/time_desc.h"
#include "start/cpu_enter.h"
#include "start/int_init.h"
#include "start/layer_hooks.h"
#include "start/services.h"
#include "storage/trace_file.h"

namespace {

constexpr u32 kLocStop = 0x0101A001;
constexpr u32 kLocVersionKeys = 0x0101A002;
constexpr u32 kLocConfigCopy = 0x0101A004;
constexpr u32 kLocNoOs = 0x0101A005;

constexpr u32 kStopFrameLevels = 5;
constexpr u32 kMaxFrameDistance = 0x10000;  // one CPU stack

const char kProductName[] = "Quorvane";
const char kNoticeLine[] = "Partitioning hypervisor for x86 PCs";
const char kVersionString[] = "Version R5.3.01.26202 ";

u8 developmentMode;
u8 startupInProgress = 1;

u8 currentSinks() {
    u32 flags = 0;
    logGetFlags(&flags);
    return static_cast<u8>(flags);
}

void applySinks(u8 flags) { logSetFlags(&flags); }

void stopOnError(u32 code) {
    if (code != 0) sysStopCpu();
}

void stopOnFailure(bool ok) {
    if (!ok) sysStopCpu();
}

// The version published under /_COMMON for the guests.
void writeVersionKeys(u32 returnAddress) {
    static const struct {
        const char* key;
        u32 value;
    } kKeys[] = {
        {"_ver_major", 5}, {"_ver_minor", 3}, {"_ver_subminor", 1}, {"_revision", 26202}, {"_released", 1},
    };
    for (const auto& k : kKeys) {
        if (regWriteDword("/_COMMON", k.key, k.value) == -1) {
            errSet(kErrRegistryWrite, kLocVersionKeys, 0, 0, 0, 0, returnAddress);
            sysStopCpu();
        }
    }
}

// "Read configuration": the configuration module is read through the
// hardware seam into a heap copy for the parser, then validated.
void readConfiguration() {
    u32 address = 0, length = 0;
    stopOnError(bootConfigFileFind(&address, &length));
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) {
        errSet(kErrNotEnoughMemory, kLocConfigCopy, length + 1, 0, 0, 0, ERR_RETURN_ADDRESS());
        sysStopCpu();
    }
    hwPhysRead(address, text, length);
    text[length] = 0;
    bool parsed = cfgParse(text, length);
    free(text);
    stopOnFailure(parsed);
    stopOnError(static_cast<u32>(cfgValidate()));
}

// Return addresses of the stop's callers, nearest last: walks the saved
// frame pointers outward, and only while they move up within one stack.
void collectCallers(u32* words, const u32* frame) {
    for (u32 i = 0; i < kStopFrameLevels; ++i) words[i] = 0;
    for (u32 level = 0; level < kStopFrameLevels && frame != nullptr; ++level) {
        if ((reinterpret_cast<uintptr_t>(frame) & 3) != 0) break;
        words[kStopFrameLevels - 1 - level] = frame[1];
        const u32* outer = reinterpret_cast<const u32*>(static_cast<uintptr_t>(frame[0]));
        if (outer <= frame || reinterpret_cast<uintptr_t>(outer) - reinterpret_cast<uintptr_t>(frame) > kMaxFrameDistance)
            break;
        frame = outer;
    }
}

}  // namespace

const char* sysGetVersionString() { return kVersionString; }
const char* sysGetProductName() { return kProductName; }
const char* sysGetNoticeLine() { return kNoticeLine; }
bool sysIsDevelopmentMode() { return developmentMode != 0; }
void sysNoOp() {}
u8 sysResetFlagGet() { return startupInProgress; }
void sysResetFlagClear() { startupInProgress = 0; }

void sysPrintBanner(u8* sinkFlags) {
    u8 previous = 0;
    if (sinkFlags != nullptr) {
        previous = currentSinks();
        applySinks(*sinkFlags);
        *sinkFlags = previous;
    }
    logPrint(4, "%s\n%s\n%s\n", sysGetProductName(), sysGetNoticeLine(), sysGetVersionString());
    logPrint(4, "\n");
    if (sinkFlags != nullptr) applySinks(previous);
}

void sysSetupLogSinks() {
    const BootOptions* options = bootGetOptions();
    u8 flags = currentSinks();
    if (flags & kLogSinkSerial) {
        flags = static_cast<u8>(flags & ~kLogSinkSerial);
        applySinks(flags);
    }

    u32 serial = options->serial != 0 ? 1 : 0;
    regReadDword("/LOG", "serial", &serial);
    if (serial != 0) {
        if (options->serial == 0) {
            u8 only = static_cast<u8>((flags & ~kLogSinkMask) | kLogSinkSerial);
            sysPrintBanner(&only);
        }
        flags |= kLogSinkSerial;
        applySinks(flags);
    }

    if (!(flags & kLogSinkEthernet)) {
        EthLogSettings settings;
        bootGetEthSettings(&settings);
        if (ethLogReadConfig(&settings) && ethLogInit(&settings) && ethLogResolveHost(&settings)) {
            bootSetEthMac(settings.mac);
            u8 only = static_cast<u8>((flags & ~kLogSinkMask) | kLogSinkEthernet);
            sysPrintBanner(&only);
            flags |= kLogSinkEthernet;
            applySinks(flags);
        }
    }

    if (flags & kLogSinkScreen) {
        u32 screen = 1;
        regReadDword("/LOG", "screen", &screen);
        if (screen == 0) {
            flags = static_cast<u8>(flags & ~kLogSinkScreen);
            applySinks(flags);
        }
    }

    if (sysIsDevelopmentMode()) {
        logPrint(3, "WARNING:  DEVELOPMENT MODE ACTIVE.   NOT TO BE USED IN PRODUCTION.\n");
        delayMs(1000);
    }
}

void sysStartup() {
    sysInstallServices();
    sysInstallLayerHooks();
    bootParseCommandLine(bootInfoCommandLine());
    const BootOptions* options = bootGetOptions();

    u8 sinks = 0;
    logInit(&sinks);

    EthLogSettings eth;
    bootGetEthSettings(&eth);
    if (ethLogInit(&eth) && ethLogResolveHost(&eth)) {
        bootSetEthMac(eth.mac);
        sinks |= kLogSinkEthernet;
    }
    if (options->quiet == 0) {
        sinks |= kLogSinkScreen;
        LogFramebuffer framebuffer{};
        const bool found = bootInfoFramebuffer(&framebuffer.address, &framebuffer.width, &framebuffer.height,
                                               &framebuffer.pixelsPerLine);
        logInitScreen(found ? &framebuffer : nullptr);
    }
    if (options->serial != 0) sinks |= kLogSinkSerial;
    applySinks(sinks);

    sysPrintBanner(nullptr);

    traceBufferInit();
    u8 traceOnly = static_cast<u8>((currentSinks() & ~kLogSinkMask) | kLogSinkTrace);
    sysPrintBanner(&traceOnly);

    logPrint(5, "Init CPU\n");
    stopOnError(cpuInit());

    logPrint(5, "Init heap\n");
    stopOnError(heapInit());

    logPrint(5, "Init registry\n");
    stopOnFailure(regCreate());
    writeVersionKeys(ERR_RETURN_ADDRESS());

    logPrint(5, "Read configuration\n");
    readConfiguration();

    u32 powerCycle = 0;
    regReadDword("/SYSTEM", "power_cycle_on_sysreboot", &powerCycle);
    if (powerCycle == 1) sysPowerCycleOnReboot();
    u32 development = 0;
    regReadDword("/SYSTEM", "development_mode", &development);
    developmentMode = development != 0 ? 1 : 0;

    if (options->tboot != 0) {
        logPrint(5, "Check for trusted environment\n");
        tbootInit();
    }
    // Under a measured launch the [/LOG] sinks wait for the interrupts.
    if (!tbootPresent()) sysSetupLogSinks();

    logPrint(5, "Init memory\n");
    stopOnError(memInit());

    logPrint(5, "Init interrupts\n");
    stopOnError(intInit());
    if (tbootPresent()) sysSetupLogSinks();

    stopOnError(osAssignCpus());

    logPrint(5, "Init shared memory \n");
    stopOnError(shmInit());
    stopOnError(shmLoadFiles());
    stopOnError(permInit());
    stopOnError(osSetupRuntimes());
    stopOnError(heapAddDynamicRegion());

    logPrint(5, "Init devices\n");
    stopOnError(devInit());
    stopOnError(pciAmdNbLinkFix());

    logPrint(5, "Init time synchronization\n");
    stopOnError(timeSyncInit());

    const u32 osCount = osGetCount();
    u32 eventsOff = 0;
    regReadDword("/EVENTS", "events_deactivated", &eventsOff);
    if (osCount == 0 || eventsOff != 0) {
        if (regWriteDword("/EVENTS", "_events_status", 0) == -1) sysStopCpu();
    } else {
        stopOnError(evtInit(osCount));
    }
    stopOnError(tickSyncInit());
    logAllocCpuBuffers();

    if (osCount == 0) {
        errSet(kErrNoOperatingSystem, kLocNoOs, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
        sysStopCpu();
    }
    osRegisterLoaders();
    stopOnError(osSetupAll());

    logPrint(5, "Init Registry\n");
    stopOnError(shmInitRegistry());

    logPrint(5, "Setup Operating Systems\n");
    stopOnError(osLoadAll());

    if (tbootPresent()) tbootPrintLog();
    // The XML description of the system is published by a module that is
    // not part of this build; its result would be ignored.
    logPrint(3, "The XML system description is not available in this build.\n");
    traceWriteToDisk(0);

    stopOnError(osStartAll());
    sysStopCpu();
}

void sysStopCpu() {
    // A CPU that serves emulated drives or xHCI ports to other operating
    // systems keeps serving until none runs; no CPU does so in this build.
    hwCli();
    cpuLeaveVirtualization();

    u32 callers[kStopFrameLevels];
    collectCallers(callers, static_cast<const u32*>(__builtin_frame_address(0)));
    errSet(kErrHypervisorBootFailed, kLocStop, callers[0], callers[1], callers[2], callers[3], callers[4]);
    errDumpHistory();
    traceSaveAtShutdown();

    // A framebuffer at or above 4 GB is drawn through a mapping window, so
    // it may not show the dump yet; one below 4 GB is always current.
    u32 fbSize = 0;
    if (fbConsoleActive() && fbConsoleGetFramebuffer(&fbSize) >= 0x100000000ull) {
        if (!memPagingActive()) {
            memInit();
            if (memSetupPaging() != nullptr) memLoadPdpt();
        }
        logRefreshScreen();
    }

    u32 resetOnEarlyError = 0;
    regReadDword("/SYSTEM", "reset_on_early_error", &resetOnEarlyError);
    if (sysResetFlagGet() != 0 && resetOnEarlyError != 0) {
        logPrint(5, "Key '%s' is configured.\n", "reset_on_early_error");
        logPrint(5, "Resetting PC.\n");
        sysReset(true);
    }
    cpuHaltForever();
}
