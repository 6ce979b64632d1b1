/*
 * Checks the parsing of boot options, first from plain strings and then from a command line placed
 * in simulated memory as a Multiboot 1 loader leaves it. Parsed values land in one option record
 * read through bootGetOptions, so the parse comes before the expectations. The loader tests write
 * the text and the info block, record the block and only then parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/bootinfo.h"
#include "kernel/cmdline.h"
#include "storage/fat_name.h"
#include "tests/sim/sim_machine.h"

namespace {

TEST(CommandLine, Options) {
    struct Case {
        const char* line;
        u32 host, target;
        // 255 means not given for bus, device and logLevel. loglevel=9 is refused and leaves it,
        // while bus=300 is cut to eight bits: 300 - 256 = 44.
        u8 bus, device, function, logLevel, quiet;
        u32 debugFlags;
        // port=70000 is cut to 16 bits: 70000 - 65536 = 4464.
        u16 port, serial;
        u32 tboot;
        const char* traceFile;
    } cases[] = {
        {"", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
        {"loglevel=3 loglevel=5", 0, 0, 255, 255, 0, 3, 0, 10, 0, 0, 0, nullptr},
        {"loglevel=9", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
        {"serial=0x2F8\tquiet", 0, 0, 255, 255, 0, 255, 1, 10, 0, 0x2F8, 0, nullptr},
        {"quietly", 0, 0, 255, 255, 0, 255, 1, 10, 0, 0, 0, nullptr},
        {"xquiet xserial=1", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
        {"host=10.0.0.1 target=192.168.1.20 port=514", 0x0100000A, 0x1401A8C0, 255, 255, 0, 255, 0, 10, 514, 0, 0,
         nullptr},
        {"host=256.1.1.1 target=1.2.3", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
        {"host=255.255.255.255 target=1.2.3.4.5", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
        {"bus=0x10 dev=3 func=1 dbgflags=0x9 tboot=7", 0, 0, 16, 3, 1, 255, 0, 9, 0, 0, 7, nullptr},
        {"port=70000 bus=300", 0, 0, 44, 255, 0, 255, 0, 10, 4464, 0, 0, nullptr},
        {"tracefile=ABCDEFGH.TXT", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, "ABCDEFGH.TXT"},
        {"tracefile=trace", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, "trace"},
        {"tracefile=ABCDEFGHIJKL", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
        {"tracefile=A.TEXT", 0, 0, 255, 255, 0, 255, 0, 10, 0, 0, 0, nullptr},
    };
    const BootOptionHooks hooks = [] {
        BootOptionHooks s{};
        s.shortNameCheck = fatCheckShortName;
        return s;
    }();
    bootSetOptionHooks(&hooks);
    for (const Case& c : cases) {
        // Each parse has to restore the defaults: the bus=0x10 row sets device 3 and tboot 7, the
        // next row expects 255 and 0.
        bootParseOptions(c.line);
        const BootOptions* o = bootGetOptions();
        SCOPED_TRACE(c.line);
        EXPECT_EQ(o->hostIp, c.host);
        EXPECT_EQ(o->targetIp, c.target);
        EXPECT_EQ(o->bus, c.bus);
        EXPECT_EQ(o->device, c.device);
        EXPECT_EQ(o->function, c.function);
        EXPECT_EQ(o->logLevel, c.logLevel);
        EXPECT_EQ(o->quiet, c.quiet);
        EXPECT_EQ(o->debugFlags, c.debugFlags);
        EXPECT_EQ(o->port, c.port);
        EXPECT_EQ(o->serial, c.serial);
        EXPECT_EQ(o->tboot, c.tboot);
        if (c.traceFile == nullptr) EXPECT_EQ(o->traceFile, nullptr);
        else EXPECT_STREQ(o->traceFile, c.traceFile);
    }
}

TEST(CommandLine, ComesFromTheLoader) {
    sim().reset();
    const u32 info = 0x9000, text = 0xA000;
    sim().writeBytes(text, "loglevel=2 serial=0x3F8", 24);
    // Bit 2 declares the command line address at offset 16 valid.
    u32 flags = 1u << 2;
    sim().writeBytes(info, &flags, 4);
    sim().writeBytes(info + 16, &text, 4);
    bootInfoRecord(kMultiboot1Magic, info);
    EXPECT_TRUE(bootParseCommandLine(bootInfoCommandLine()));
    EXPECT_EQ(bootGetOptions()->logLevel, 2);
    EXPECT_EQ(bootGetOptions()->serial, 0x3F8);

    // No command line: the screen stays off and the debug flags are 0.
    flags = 0;
    sim().writeBytes(info, &flags, 4);
    // The block is not recorded again, so this holds only if the flags are read at the time of the
    // call.
    EXPECT_FALSE(bootParseCommandLine(bootInfoCommandLine()));
    EXPECT_EQ(bootGetOptions()->quiet, 1);
    EXPECT_EQ(bootGetOptions()->debugFlags, 0u);
    EXPECT_EQ(bootGetOptions()->logLevel, 255);
    EXPECT_EQ(bootGetOptions()->bus, 255);
}

TEST(CommandLine, UnterminatedLoaderStringIsBounded) {
    sim().reset();
    const u32 info = 0x9000, text = 0x10000;
    std::string filler(8192, 'x');
    filler.replace(5000, 9, " quiet   ");  // beyond the bound: never seen
    // The size leaves out the string's NUL. The blanks around quiet would make it a valid option,
    // so quiet == 0 shows that the scan ended before offset 5000.
    sim().writeBytes(text, filler.data(), filler.size());
    u32 flags = 1u << 2;
    sim().writeBytes(info, &flags, 4);
    sim().writeBytes(info + 16, &text, 4);
    bootInfoRecord(kMultiboot1Magic, info);
    EXPECT_TRUE(bootParseCommandLine(bootInfoCommandLine()));
    EXPECT_EQ(bootGetOptions()->quiet, 0);
}

TEST(CommandLine, Ipv4) {
    // A blank may end the address, other trailing text may not; 0 reports failure.
    EXPECT_EQ(bootParseIpv4("1.2.3.4"), 0x04030201u);
    EXPECT_EQ(bootParseIpv4("1.2.3.4 rest"), 0x04030201u);
    EXPECT_EQ(bootParseIpv4("1.2.3"), 0u);
    EXPECT_EQ(bootParseIpv4("1.2.3.x"), 0u);
    EXPECT_EQ(bootParseIpv4("1.2.300.4"), 0u);
    EXPECT_EQ(bootParseIpv4(".1.2.3"), 0u);
}

}  // namespace
