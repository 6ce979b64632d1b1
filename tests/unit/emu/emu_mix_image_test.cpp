// The instruction-mix image (tests/guests/emumix.S) run in the emulator from
// its Multiboot entry: it loads its own GDT, drops to real mode, takes its
// own INT 0x60 there, returns to protected mode and prints its checksum on
// COM1. The boot test emumix_qemu reads the same line from QEMU's CPU.
// Besides, a benchmark kept out of the test run (DISABLED_): a real-mode
// loop with a trapped port write in every iteration, in the emulator and
// in Bochs in the same run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/emu/emu_fixture.h"

namespace {

constexpr u64 kImageBase = 0x10000;
constexpr u16 kCom1 = 0x3F8;
constexpr char kExpected[] = "EMUMIX CHECKSUM 930EFC13\n";

std::vector<u8> readImage() {
    std::vector<u8> bytes;
    FILE* f = std::fopen(QV_EMUMIX_BIN, "rb");
    if (f == nullptr) return bytes;
    u8 buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

struct Serial {
    std::string text;
    std::vector<u16> otherPorts;
};

u32 serialPort(void* context, EmuCpu*, u16 port, u32, bool write, u32* value) {
    Serial* serial = static_cast<Serial*>(context);
    if (port == kCom1 && write) {
        serial->text.push_back(static_cast<char>(*value & 0xFF));
    } else if (port == kCom1 + 5 && !write) {
        *value = 0x20;  // transmitter empty
    } else {
        serial->otherPorts.push_back(port);
    }
    return 0;
}

class EmuMixImageTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
    // What a Multiboot loader leaves: flat 32-bit segments, PE, IF clear.
    void multibootEntry(u32 entry) {
        cpu.cr0 = 0x11;
        cpu.mode = kEmuModeProtected;
        for (EmuSegCache* s : {&cpu.cs, &cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
            s->base = 0;
            s->limit = s->effLimit = 0xFFFFFFFF;
            s->defaultBig = 1;
            s->present = 1;
            s->loaded = 1;
            s->selector = s->visibleSelector = s == &cpu.cs ? 0x08 : 0x10;
        }
        cpu.eflags = 2;
        cpu.rip() = entry;
    }
};

TEST_F(EmuMixImageTest, PrintsTheChecksumQemuPrints) {
    const std::vector<u8> image = readImage();
    ASSERT_GT(image.size(), 64u) << QV_EMUMIX_BIN;
    sim().writeBytes(kImageBase, image.data(), image.size());
    // The Multiboot header is the image's first word; the ELF's entry
    // follows it.
    ASSERT_EQ(get32(kImageBase), 0x1BADB002u);
    multibootEntry(static_cast<u32>(kImageBase + 12));
    Serial serial;
    cpu.portAccess = serialPort;
    cpu.portContext = &serial;

    // Runs end at each mode change the image makes; the line ends the test.
    for (u32 i = 0; i < 64 && serial.text.find('\n') == std::string::npos && stops == 0; ++i) {
        EmuEngine engine(&cpu);
        execEngineRun(&engine, 200000);
    }
    EXPECT_EQ(stops, 0u);
    EXPECT_EQ(serial.text, kExpected);
    EXPECT_TRUE(serial.otherPorts.empty());
    // It ends in protected mode, where it started.
    EXPECT_EQ(cpu.mode, static_cast<u32>(kEmuModeProtected));
    EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
}

// ---- Benchmark ----------------------------------------------------------------------------

// A boot sector for 0x7C00: 'S' on port 0xE9, N iterations of seven
// instructions of which one is OUT 0x80, 'E' on port 0xE9, then HLT.
constexpr u32 kBenchInsnsPerIteration = 7;
constexpr u16 kDebugPort = 0xE9;

std::vector<u8> benchSector(u32 iterations) {
    std::vector<u8> b = {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C,  // cli; ds = ss = 0; sp
                         0xBA, 0xE9, 0x00, 0xB0, 'S',  0xEE,                          // out 0xE9, 'S'
                         0x66, 0xB9};                                                 // mov ecx, N
    for (u32 i = 0; i < 4; ++i) b.push_back(static_cast<u8>(iterations >> (8 * i)));
    const u8 rest[] = {0x31, 0xDB, 0x31, 0xF6,               // xor bx, bx; xor si, si
                       0x01, 0xD8, 0x31, 0xC3, 0x46,         // 1: add ax, bx; xor bx, ax; inc si
                       0xD1, 0xC0, 0xE6, 0x80,               //    rol ax, 1; out 0x80, al
                       0x66, 0x49, 0x75, 0xF3,               //    dec ecx; jnz 1b
                       0xB0, 'E',  0xEE, 0xF4, 0xEB, 0xFD};  // out 0xE9, 'E'; hlt; jmp
    b.insert(b.end(), rest, rest + sizeof rest);
    b.resize(512, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

u32 benchIterations() {
    const char* n = std::getenv("QV_EMU_BENCH_ITERATIONS");
    return n != nullptr ? static_cast<u32>(std::strtoul(n, nullptr, 0)) : 10000000u;
}

struct BenchPorts {
    std::string debug;
    u64 trapped = 0;
};

u32 benchPort(void* context, EmuCpu*, u16 port, u32, bool write, u32* value) {
    BenchPorts* p = static_cast<BenchPorts*>(context);
    if (!write) {
        *value = 0xFF;
        return 0;
    }
    ++p->trapped;
    if (port == kDebugPort) p->debug.push_back(static_cast<char>(*value & 0xFF));
    return 0;
}

// Seconds between 'S' and 'E' on Bochs's port 0xE9 (its console), or a
// negative value when Bochs did not get there.
double bochsSeconds(const std::vector<u8>& sector) {
    char dir[] = "/tmp/qv_emu_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return -1;
    const std::string floppy = std::string(dir) + "/floppy.img";
    const std::string config = std::string(dir) + "/bochsrc";
    std::vector<u8> image(1474560, 0);
    std::copy(sector.begin(), sector.end(), image.begin());
    FILE* f = std::fopen(floppy.c_str(), "wb");
    if (f == nullptr) return -1;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    f = std::fopen(config.c_str(), "w");
    if (f == nullptr) return -1;
    std::fprintf(f,
                 "megs: 32\ncpu: count=1, ips=50000000, reset_on_triple_fault=0\n"
                 "romimage: file=/usr/share/bochs/BIOS-bochs-latest\n"
                 "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest\n"
                 "floppya: 1_44=%s, status=inserted\nboot: floppy\n"
                 "display_library: rfb, options=\"timeout=0\"\n"
                 "port_e9_hack: enabled=1\nclock: sync=none, time0=local\n"
                 "sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy\nspeaker: enabled=0\n"
                 "log: %s/bochs.log\npanic: action=fatal\nerror: action=report\ninfo: action=ignore\n",
                 floppy.c_str(), dir);
    std::fclose(f);
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 2);
        execlp("bochs", "bochs", "-q", "-f", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // This Bochs stops at its debugger's prompt first: continue.
    if (write(in[1], "c\n", 2) != 2) return -1;
    using Clock = std::chrono::steady_clock;
    Clock::time_point start{};
    double seconds = -1;
    // The guest's bytes follow the line of the prompt; Bochs's banner
    // before it holds both letters too.
    std::string console;
    size_t guest = std::string::npos;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(300);
    while (seconds < 0 && Clock::now() < give_up) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char c[256];
        const ssize_t n = read(out[0], c, sizeof c);
        if (n <= 0) break;
        console.append(c, static_cast<size_t>(n));
        if (guest == std::string::npos) {
            const size_t prompt = console.find("<bochs:1>");
            const size_t line = prompt == std::string::npos ? prompt : console.find('\n', prompt);
            if (line == std::string::npos) continue;
            guest = line + 1;
        }
        for (; guest < console.size(); ++guest) {
            if (console[guest] == 'S') start = Clock::now();
            if (console[guest] == 'E' && start != Clock::time_point{})
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    close(out[0]);
    return seconds;
}

// Run by hand: qv_emu_mix_image --gtest_also_run_disabled_tests
// --gtest_filter='*Benchmark*' (QV_EMU_BENCH_ITERATIONS sets the loop).
TEST_F(EmuMixImageTest, DISABLED_BenchmarkRealModeLoopAgainstBochs) {
    // Both on one CPU (Bochs inherits the mask): on a shared machine the
    // CPUs of one run may differ in speed.
    const int here = sched_getcpu();
    if (here >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(here, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) std::printf("both runs on CPU %d\n", here);
    }
    const u32 iterations = benchIterations();
    const std::vector<u8> sector = benchSector(iterations);
    sim().onPhysRead = nullptr;
    sim().onPhysWrite = nullptr;
    sim().writeBytes(0x7C00, sector.data(), sector.size());
    cpu.cr0 = 0x10;
    cpu.mode = kEmuModeReal;
    for (EmuSegCache* seg : {&cpu.cs, &cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
        seg->base = 0;
        seg->selector = seg->visibleSelector = 0;
        seg->limit = seg->effLimit = 0xFFFF;
        seg->defaultBig = 0;
        seg->present = 1;
        seg->loaded = 1;
    }
    cpu.eflags = 2;
    cpu.rip() = 0x7C00;
    BenchPorts ports;
    cpu.portAccess = benchPort;
    cpu.portContext = &ports;
    const auto start = std::chrono::steady_clock::now();
    while (ports.debug.find('E') == std::string::npos && stops == 0) {
        EmuEngine engine(&cpu);
        execEngineRun(&engine, 1000000);
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(ports.debug, "SE");
    ASSERT_EQ(ports.trapped, static_cast<u64>(iterations) + 2);
    const double insns = static_cast<double>(iterations) * kBenchInsnsPerIteration;
    std::printf("loop: %u iterations, %u instructions each, one trapped port write per iteration\n", iterations,
                kBenchInsnsPerIteration);
    std::printf("emulator: %.3f s, %.1f M instructions/s, %.2f M trapped port writes/s\n", ours, insns / ours / 1e6,
                iterations / ours / 1e6);
    const double bochs = bochsSeconds(sector);
    if (bochs <= 0) {
        std::printf("bochs: did not reach the end marker\n");
        return;
    }
    std::printf("bochs:    %.3f s, %.1f M instructions/s, %.2f M port writes/s\n", bochs, insns / bochs / 1e6,
                iterations / bochs / 1e6);
    std::printf("emulator / bochs: %.2f\n", bochs / ours);
}

}  // namespace
