// The spine of the hypervisor: the boot processor's way from the Multiboot
// entry to the start of the operating systems.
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
#include "kernel/serial.h"
#include "kernel/stop.h"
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
#include "services/sys_xml.h"
#include "services/time_desc.h"
#include "start/dev_init_order.h"
#include "start/int_init.h"
#include "start/os_start_all.h"
#include "start/wiring.h"
#include "storage/trace_file.h"

namespace {

constexpr u32 kLocVersionKeys = 0x0101A002;
constexpr u32 kLocNoOs = 0x0101A005;

// A step's failure without an error code of its own (the stop records 75).
constexpr u32 kStepFailed = 0xFFFFFFFF;

const char kProductName[] = "Quorvane";
const char kNoticeLine[] = "Partitioning hypervisor for x86 PCs";
const char kVersionString[] = "Version R5.3.01.26202 ";

u8 developmentMode;
// Already 1 when the image is loaded, so a failure before the first step counts as one during
// start-up. sysResetFlagClear is the one place that changes it.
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
            // The address passed in was taken in stepRegistry, so the error record does not point
            // into this helper. The stop follows here because the function has no result to report
            // through.
            errSet(kErrRegistryWrite, kLocVersionKeys, 0, 0, 0, 0, returnAddress);
            sysStopCpu();
        }
    }
}

// "Read configuration": the parser reads the module where the loader placed
// it into its one working copy; then the whole is validated.
void readConfiguration() {
    u32 address = 0, length = 0;
    // The parser needs both values, so a missing module stops the CPU before they are used.
    stopOnError(bootConfigFileFind(&address, &length));
    stopOnFailure(cfgParsePhys(address, length));
    stopOnError(static_cast<u32>(cfgValidate()));
}

// ---- the steps of start-up, each with its log line ----

u32 stepCpu() { return cpuInit(); }
u32 stepHeap() { return heapInit(); }

u32 stepRegistry() {
    // regCreate reports just success or failure; kStepFailed turns that into the non-zero result
    // startRunUpTo tests for.
    if (!regCreate()) return kStepFailed;
    writeVersionKeys(ERR_RETURN_ADDRESS());
    return 0;
}

u32 stepConfiguration() {
    readConfiguration();
    // The serial keys exist once the configuration is parsed, and the sink must have them before
    // sysSetupLogSinks prints to it in a later step.
    sysApplySerialSettings();
    u32 powerCycle = 0;
    regReadDword("/SYSTEM", "power_cycle_on_sysreboot", &powerCycle);
    // This key acts on exactly 1, while development_mode below accepts any non-zero value.
    if (powerCycle == 1) sysPowerCycleOnReboot();
    u32 development = 0;
    regReadDword("/SYSTEM", "development_mode", &development);
    // sysSetupLogSinks reads this flag for its warning, so it has to be set before the sinks are
    // set up.
    developmentMode = development != 0 ? 1 : 0;
    return 0;
}

// No line of its own: the check names itself only when asked for.
u32 stepTrustedEnvironment() {
    // tbootInit runs before tbootPresent is asked below, and just when the option requests it.
    if (bootGetOptions()->tboot != 0) {
        logPrint(5, "Check for trusted environment\n");
        tbootInit();
    }
    // Under a measured launch the [/LOG] sinks wait for the interrupts.
    if (!tbootPresent()) sysSetupLogSinks();
    return 0;
}

u32 stepMemory() { return memInit(); }

u32 stepInterrupts() {
    u32 error = intInit();
    if (error != 0) return error;
    // The counterpart of the test in stepTrustedEnvironment: the sinks are set up there without a
    // measured launch and here with one, after intInit has succeeded.
    if (tbootPresent()) sysSetupLogSinks();
    return osAssignCpus();
}

u32 stepSharedMemory() {
    u32 error = shmInit();
    // The first error suppresses the remaining calls and becomes the step's result, so no later
    // part is built on a failed one.
    if (error == 0) error = shmLoadFiles();
    if (error == 0) error = permInit();
    if (error == 0) error = osSetupRuntimes();
    if (error == 0) error = heapAddDynamicRegion();
    return error;
}

u32 stepDevices() {
    u32 error = startInitDevices();
    return error != 0 ? error : pciAmdNbLinkFix();
}

u32 stepTimeSynchronization() {
    u32 error = timeSyncInit();
    if (error != 0) return error;
    const u32 osCount = osGetCount();
    u32 eventsOff = 0;
    regReadDword("/EVENTS", "events_deactivated", &eventsOff);
    // With no OS or with events switched off, evtInit is not called and a status of 0 is published
    // instead. An OS count of 0 is not yet an error here; it is reported further down.
    if (osCount == 0 || eventsOff != 0) {
        if (regWriteDword("/EVENTS", "_events_status", 0) == -1) return kStepFailed;
    } else if ((error = evtInit(osCount)) != 0) {
        return error;
    }
    if ((error = tickSyncInit()) != 0) return error;
    logAllocCpuBuffers();

    // Tested before the loaders are registered, so osSetupAll runs with at least one OS.
    if (osCount == 0) return errSet(kErrNoOperatingSystem, kLocNoOs, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
    osRegisterLoaders();
    return osSetupAll();
}

u32 stepOsRegistry() { return shmInitRegistry(); }

u32 stepSetupOperatingSystems() {
    // The trace file is written after the loads, so it can hold their log lines; its outcome does
    // not affect the step.
    u32 error = osLoadAll();
    if (error != 0) return error;
    if (tbootPresent()) tbootPrintLog();
    // A failure to publish the XML description is recorded and does not
    // stop start-up.
    sysXmlExport();
    traceWriteToDisk(0);
    return 0;
}

// Table order is execution order. The names double as keys for startRunUpTo, compared exactly:
// "Init registry" and "Init Registry" are different steps, and the trailing space of "Init shared
// memory " counts.
const StartStep kSteps[] = {
    {"Init CPU", stepCpu, kStepStopOnFailure},
    {"Init heap", stepHeap, kStepStopOnFailure},
    {"Init registry", stepRegistry, kStepStopOnFailure},
    {"Read configuration", stepConfiguration, kStepStopOnFailure},
    {nullptr, stepTrustedEnvironment, kStepIgnoreFailure},
    {"Init memory", stepMemory, kStepStopOnFailure},
    {"Init interrupts", stepInterrupts, kStepStopOnFailure},
    {"Init shared memory ", stepSharedMemory, kStepStopOnFailure},
    {"Init devices", stepDevices, kStepStopOnFailure},
    {"Init time synchronization", stepTimeSynchronization, kStepStopOnFailure},
    {"Init Registry", stepOsRegistry, kStepStopOnFailure},
    {"Setup Operating Systems", stepSetupOperatingSystems, kStepStopOnFailure},
};

}  // namespace

// For example, ("Init memory", "Read configuration") runs CPU, heap, registry, the unnamed check
// and memory, then returns. A step without a name can be neither skipped nor last, and a last name
// that matches nothing runs the whole table.
void startRunUpTo(const char* last, const char* skipped) {
    for (const StartStep& step : kSteps) {
        const bool isLast = last != nullptr && step.name != nullptr && strcmp(step.name, last) == 0;
        if (skipped == nullptr || step.name == nullptr || strcmp(step.name, skipped) != 0) {
            if (step.name != nullptr) logPrint(5, "%s\n", step.name);
            const u32 error = step.run();
            // The error code itself is not passed on; a step that wants it known must record it
            // before returning.
            if (error != 0 && step.onFailure == kStepStopOnFailure) sysStopCpu();
        }
        // Outside the skip test, so naming the same step as last and skipped still ends the run
        // there.
        if (isLast) return;
    }
}

const char* sysGetVersionString() { return kVersionString; }
const char* sysGetProductName() { return kProductName; }
const char* sysGetNoticeLine() { return kNoticeLine; }
bool sysIsDevelopmentMode() { return developmentMode != 0; }
void sysNoOp() {}
u8 sysResetFlagGet() { return startupInProgress; }
void sysResetFlagClear() { startupInProgress = 0; }

// A non-null argument redirects the banner: its flags apply during the printing, the byte receives
// the former flags, and those are restored at the end. With the screen active and a serial-only
// argument, the text goes to serial and the screen is active again afterwards. Null prints to the
// current sinks.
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

void sysApplySerialSettings() {
    SerialSettings s{};
    // The port is judged only if the key was read. An unusable one leaves hasIoPort false,
    // although ioPort may hold the value; the flag decides, not the number.
    s.hasIoPort = regReadDword("/LOG", "serial_IO_port", &s.ioPort) != 0 && devSerialIoPortUsable(s.ioPort);
    s.hasMemoryBase = regReadDword("/LOG", "serial_memory_base", &s.memoryBase) != 0 &&
                      devSerialMemoryBaseUsable(s.memoryBase);
    s.hasDivisor = regReadDword("/LOG", "serial_divisor", &s.divisor) != 0;
    s.hasRegisterAccess = regReadDword("/LOG", "serial_register_access", &s.registerAccess) != 0;
    s.hasCrInLf = regReadDword("/LOG", "serial_CR_in_LF", &s.crInLf) != 0;
    serialSetSettings(&s);
}

void sysSetupLogSinks() {
    const BootOptions* options = bootGetOptions();
    u8 flags = currentSinks();
    // Serial output is taken out of use while its setting is decided again, and comes back below
    // if still wanted.
    if (flags & kLogSinkSerial) {
        flags = static_cast<u8>(flags & ~kLogSinkSerial);
        applySinks(flags);
    }

    // The command line supplies the default and the registry key overrides it, so a key of 0 turns
    // serial output off even when the option asked for it.
    u32 serial = options->serial != 0 ? 1 : 0;
    regReadDword("/LOG", "serial", &serial);
    if (serial != 0) {
        // If the option was set, sysStartup already printed the banner to serial, so it is printed
        // here just for a newly added sink.
        if (options->serial == 0) {
            // Clearing kLogSinkMask removes the sinks but keeps the other flag bits, which
            // sysPrintBanner would otherwise drop while it prints.
            u8 only = static_cast<u8>((flags & ~kLogSinkMask) | kLogSinkSerial);
            sysPrintBanner(&only);
        }
        flags |= kLogSinkSerial;
        applySinks(flags);
    }

    // Skipped if the command line settings already brought Ethernet logging up in sysStartup;
    // otherwise the registry gets a second chance to do it.
    if (!(flags & kLogSinkEthernet)) {
        EthLogSettings settings;
        bootGetEthSettings(&settings);
        // The order matters: the settings are read, then the card is opened, then the host is
        // resolved. A failure at any stage leaves the sink off without stopping start-up.
        if (ethLogReadConfig(&settings) && ethLogInit(&settings) && ethLogResolveHost(&settings)) {
            bootSetEthMac(settings.mac);
            u8 only = static_cast<u8>((flags & ~kLogSinkMask) | kLogSinkEthernet);
            sysPrintBanner(&only);
            flags |= kLogSinkEthernet;
            applySinks(flags);
        }
    }

    if (flags & kLogSinkScreen) {
        // The preset 1 keeps the screen when the key is absent. This key can switch the screen off
        // but not on, as the block is entered with the screen already active.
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
    // Must come first: the option parser checks short names and the Ethernet log opens its card
    // through these hooks.
    startInstallHooks();
    bootParseCommandLine(bootInfoCommandLine());
    const BootOptions* options = bootGetOptions();

    u8 sinks = 0;
    // Logging starts with no sinks; they are collected in the local byte and switched on together
    // by applySinks once their set-up is done.
    logInit(&sinks);

    EthLogSettings eth;
    bootGetEthSettings(&eth);
    // A failure here is not fatal: the Ethernet bit stays clear and sysSetupLogSinks may try again
    // with the registry's settings.
    if (ethLogInit(&eth) && ethLogResolveHost(&eth)) {
        bootSetEthMac(eth.mac);
        sinks |= kLogSinkEthernet;
    }
    // The quiet option leaves out the screen alone; Ethernet and serial are unaffected.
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
    // The first banner was printed before the trace buffer existed. It is repeated for the trace
    // sink alone, so the other sinks do not show it twice.
    u8 traceOnly = static_cast<u8>((currentSinks() & ~kLogSinkMask) | kLogSinkTrace);
    sysPrintBanner(&traceOnly);

    startRunUpTo(nullptr);
    stopOnError(osStartAll());
    // Reached when osStartAll returns 0, which stopOnError lets pass; sysStartup must not return.
    sysStopCpu();
}
