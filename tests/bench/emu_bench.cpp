// The emulator against Bochs, each case in the same run: boot-sector loops
// of four instruction mixes, the virtual BIOS's POST to the boot sector,
// and a Linux kernel's real-mode setup to its protected-mode jump. Run by
// hand (not part of the test run): emu_bench
// --gtest_also_run_disabled_tests [--gtest_filter=...]. Every ratio is
// Bochs's time over the emulator's for the same stretch: the loops run the
// same sector in both; the boots run each its own BIOS (the virtual BIOS
// serves most calls in the hypervisor, so it runs far fewer instructions)
// and, for Linux, the same loader and kernel setup.
#include <cpuid.h>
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
#include <cstring>
#include <string>
#include <vector>

#include "emu/emu_engine.h"
#include "emu/emu_insn.h"
#include "tests/unit/vdev/vbios_boot_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u16 kDebugPort = 0xE9;
constexpr u64 kSector = 0x7C00;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

u32 envCount(const char* name, u32 fallback) {
    const char* n = std::getenv(name);
    return n != nullptr ? static_cast<u32>(std::strtoul(n, nullptr, 0)) : fallback;
}

// Both on one CPU (Bochs inherits the mask): on a shared machine the CPUs
// of one run may differ in speed.
void pinToThisCpu() {
    const int here = sched_getcpu();
    if (here < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) std::printf("both runs on CPU %d\n", here);
}

// What Bochs printed on port 0xE9 after its debugger's prompt, and the
// seconds from the continue to the first 'S' and from there to the first
// 'E' after it (negative when not seen).
struct BochsRun {
    std::string console;
    double toStart = -1;
    double startToEnd = -1;
};

// Boots a floppy of the given sectors (the first is the boot sector);
// with endAtStart the run ends at the 'S'.
BochsRun runBochs(const std::vector<u8>& sectors, bool endAtStart = false) {
    BochsRun result;
    char dir[] = "/tmp/qv_emu_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return result;
    const std::string floppy = std::string(dir) + "/floppy.img";
    const std::string config = std::string(dir) + "/bochsrc";
    std::vector<u8> image(1474560, 0);
    std::copy(sectors.begin(), sectors.begin() + static_cast<long>(std::min(sectors.size(), image.size())),
              image.begin());
    FILE* f = std::fopen(floppy.c_str(), "wb");
    if (f == nullptr) return result;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    f = std::fopen(config.c_str(), "w");
    if (f == nullptr) return result;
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
    if (pipe(out) != 0 || pipe(in) != 0) return result;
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
    // The guest's bytes follow the line of the prompt; Bochs's banner
    // before it holds both letters too. This Bochs stops at its debugger's
    // prompt first: continue once it is there.
    std::string all;
    size_t guest = std::string::npos;
    Clock::time_point go{};
    Clock::time_point start{};
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(300);
    while (result.startToEnd < 0 && !(endAtStart && result.toStart >= 0) && Clock::now() < giveUp) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char c[256];
        const ssize_t n = read(out[0], c, sizeof c);
        if (n <= 0) break;
        all.append(c, static_cast<size_t>(n));
        if (guest == std::string::npos) {
            const size_t prompt = all.find("<bochs:1>");
            if (prompt == std::string::npos) continue;
            guest = all.size();
            go = Clock::now();
            if (write(in[1], "c\n", 2) != 2) break;
            continue;
        }
        for (; guest < all.size(); ++guest) {
            const char ch = all[guest];
            result.console.push_back(ch);
            if (ch == 'S' && start == Clock::time_point{}) {
                start = Clock::now();
                result.toStart = std::chrono::duration<double>(start - go).count();
            }
            if (ch == 'E' && start != Clock::time_point{} && result.startToEnd < 0)
                result.startToEnd = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    close(out[0]);
    for (const std::string& file : {floppy, config, std::string(dir) + "/bochs.log"}) unlink(file.c_str());
    rmdir(dir);
    return result;
}

// ---- The loops ---------------------------------------------------------------------------------

// A boot sector for 0x7C00: DS = SS = 0, SP as given, DI = 0x8000, 'S' on
// port 0xE9, N turns of the body with DEC ECX; JNZ, 'E' on port 0xE9, HLT.
struct LoopMix {
    const char* name;
    u16 sp;
    std::vector<u8> body;
    u32 bodyInsns;
};

std::vector<u8> loopSector(const LoopMix& mix, u32 iterations) {
    std::vector<u8> b = {0xFA,
                         0x31,
                         0xC0,
                         0x8E,
                         0xD8,
                         0x8E,
                         0xD0,  // cli; ds = ss = 0
                         0xBC,
                         static_cast<u8>(mix.sp),
                         static_cast<u8>(mix.sp >> 8),  // mov sp, imm
                         0xBF,
                         0x00,
                         0x80,  // mov di, 0x8000
                         0xBA,
                         0xE9,
                         0x00,
                         0xB0,
                         'S',
                         0xEE,  // out 0xE9, 'S'
                         0x66,
                         0xB9};  // mov ecx, N
    for (u32 i = 0; i < 4; ++i) b.push_back(static_cast<u8>(iterations >> (8 * i)));
    b.insert(b.end(), {0x31, 0xDB, 0x31, 0xF6});  // xor bx, bx; xor si, si
    b.insert(b.end(), mix.body.begin(), mix.body.end());
    const u32 back = static_cast<u32>(mix.body.size()) + 4;
    b.insert(b.end(), {0x66, 0x49, 0x75, static_cast<u8>(-static_cast<s32>(back))});  // dec ecx; jnz body
    b.insert(b.end(), {0xBA, 0xE9, 0x00, 0xB0, 'E', 0xEE, 0xF4, 0xEB, 0xFD});         // out 0xE9, 'E'; hlt; jmp
    b.resize(512, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

const std::vector<u8> kMemoryBody = {
    0x01, 0xD8,        // add ax, bx
    0x89, 0x05,        // mov [di], ax
    0x03, 0x1D,        // add bx, [di]
    0x50,              // push ax
    0x46,              // inc si
    0x5A,              // pop dx
    0x89, 0x75, 0x02,  // mov [di+2], si
    0x8B, 0x45, 0x02,  // mov ax, [di+2]
    0x31, 0xD0,        // xor ax, dx
};

const LoopMix kMixes[] = {
    // The first benchmark's loop: one trapped port write a turn.
    {"real-mode loop with a port write", 0x7C00, {0x01, 0xD8, 0x31, 0xC3, 0x46, 0xD1, 0xC0, 0xE6, 0x80}, 5},
    {"registers only",
     0x7C00,
     {0x01, 0xD8, 0x31, 0xC3, 0x46, 0xD1, 0xC0, 0x89, 0xC2, 0x29, 0xF2, 0x21, 0xD3},
     7},  // add, xor, inc, rol, mov, sub, and
    {"memory operands, stack apart", 0x9000, kMemoryBody, 8},
    {"memory operands, stack in the code page", 0x7C00, kMemoryBody, 8},
};

struct LoopPorts {
    std::string debug;
};

u32 loopPort(void* context, EmuCpu*, u16 port, u32, bool write, u32* value) {
    LoopPorts* p = static_cast<LoopPorts*>(context);
    if (!write) {
        *value = 0xFF;
        return 0;
    }
    if (port == kDebugPort) p->debug.push_back(static_cast<char>(*value & 0xFF));
    return 0;
}

class EmuBench : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
        pinToThisCpu();
    }
    void realMode(u16 segment, u16 ip) {
        cpu.cr0 = 0x10;
        cpu.mode = kEmuModeReal;
        for (EmuSegCache* seg : {&cpu.cs, &cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
            seg->base = seg == &cpu.cs ? static_cast<u64>(segment) * 16 : 0;
            seg->selector = seg->visibleSelector = seg == &cpu.cs ? segment : 0;
            seg->limit = seg->effLimit = 0xFFFF;
            seg->defaultBig = 0;
            seg->present = 1;
            seg->loaded = 1;
        }
        cpu.eflags = 2;
        cpu.rip() = ip;
    }
};

TEST_F(EmuBench, DISABLED_LoopsAgainstBochs) {
    const u32 iterations = envCount("QV_EMU_BENCH_ITERATIONS", 10000000u);
    std::printf("%u turns of each loop\n", iterations);
    std::printf("%-42s %10s %10s %8s\n", "mix", "emulator s", "bochs s", "ratio");
    // QV_EMU_BENCH_MIX=n runs only the n-th (from 0), for a profile.
    const u32 only = envCount("QV_EMU_BENCH_MIX", ~0u);
    for (const LoopMix& mix : kMixes) {
        if (only != ~0u && &mix != &kMixes[only]) continue;
        const std::vector<u8> sector = loopSector(mix, iterations);
        sim().writeBytes(kSector, sector.data(), sector.size());
        realMode(0, static_cast<u16>(kSector));
        LoopPorts ports;
        cpu.portAccess = loopPort;
        cpu.portContext = &ports;
        const auto start = Clock::now();
        while (ports.debug.find('E') == std::string::npos && stops == 0) {
            EmuEngine engine(&cpu);
            execEngineRun(&engine, 1000000);
        }
        const double ours = since(start);
        ASSERT_EQ(ports.debug, "SE") << mix.name;
        const BochsRun bochs = runBochs(sector);
        if (bochs.startToEnd <= 0) {
            std::printf("%-42s %10.3f %10s\n", mix.name, ours, "-");
            continue;
        }
        std::printf("%-42s %10.3f %10.3f %8.2f   (%u instructions a turn)\n", mix.name, ours, bochs.startToEnd,
                    bochs.startToEnd / ours, mix.bodyInsns + 2);
    }
}

// ---- The boots ---------------------------------------------------------------------------------

// A boot sector that prints 'S' on port 0xE9 and spins.
std::vector<u8> startSector() {
    std::vector<u8> b = {0xBA, 0xE9, 0x00, 0xB0, 'S', 0xEE, 0xF4, 0xEB, 0xFD};
    b.resize(512, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// What the boots write on port 0xE9, with the instruction count and time
// of the first 'S' and of the first 'E'.
struct BootPorts {
    Vbios* vbios = nullptr;
    std::string debug;
    u64 sInsns = 0, eInsns = 0;
    Clock::time_point sAt{}, eAt{};
};

u32 bootPort(void* context, EmuCpu* cpu, u16 port, u32 size, bool write, u32* value) {
    BootPorts* p = static_cast<BootPorts*>(context);
    if (port != kDebugPort || !write) return vbios_boot::emuPort(p->vbios, cpu, port, size, write, value);
    const char c = static_cast<char>(*value & 0xFF);
    if (c == 'S' && p->sInsns == 0) {
        p->sInsns = cpu->insnCount;
        p->sAt = Clock::now();
    }
    if (c == 'E' && p->eInsns == 0) {
        p->eInsns = cpu->insnCount;
        p->eAt = Clock::now();
    }
    p->debug.push_back(c);
    return 0;
}

// The host processor's answer, so a kernel's CPU check passes.
void hostCpuid(void*, EmuCpu* cpu) {
    u32 r[4] = {};
    __cpuid_count(static_cast<u32>(cpu->gpr(kGuestRax)), static_cast<u32>(cpu->gpr(kGuestRcx)), r[0], r[1], r[2], r[3]);
    cpu->gpr(kGuestRax) = r[0];
    cpu->gpr(kGuestRbx) = r[1];
    cpu->gpr(kGuestRcx) = r[2];
    cpu->gpr(kGuestRdx) = r[3];
}

class EmuBootBench : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        vbios_boot::guestView(&gm);
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
        vbios_boot::loadImages(&gm);
        pinToThisCpu();
    }
    // The virtual BIOS from F000:FFF0 on the fake disk, whose partition's
    // boot sector is `sector` (and `more` sectors after it), until `mark`
    // on port 0xE9 or the budget. The instruction count at the reset.
    u64 boot(vbios_boot::BootHost* host, Vbios* vb, BootPorts* ports, const std::vector<u8>& sectors, char mark) {
        std::copy(sectors.begin(), sectors.end(), host->disk.begin() + vbios_boot::kPartitionLba * 512);
        emuCpuReset(&cpu);
        for (EmuSegCache* s : {&cpu.ds, &cpu.es, &cpu.ss, &cpu.fs, &cpu.gs}) {
            s->selector = s->visibleSelector = 0;
            s->base = 0;
            s->limit = s->effLimit = 0xFFFF;
        }
        cpu.cs.selector = cpu.cs.visibleSelector = 0xF000;
        cpu.cs.base = 0xF0000;
        cpu.cs.limit = cpu.cs.effLimit = 0xFFFF;
        cpu.rip() = 0xFFF0;
        cpu.eflags = 2;
        const u64 first = cpu.insnCount;
        ports->vbios = vb;
        cpu.portAccess = bootPort;
        cpu.portContext = ports;
        cpu.cpuid = hostCpuid;
        EmuEngine engine(&cpu);
        for (u32 n = 0; n < 1000000 && ports->debug.find(mark) == std::string::npos &&
                        ports->debug.find('X') == std::string::npos && stops == 0 && host->bootFailed == 0;
             ++n)
            execEngineRun(&engine, 4096);
        return first;
    }
};

TEST_F(EmuBootBench, DISABLED_PostAgainstBochs) {
    const u32 rounds = envCount("QV_EMU_BENCH_POSTS", 200);
    const std::vector<u8> sector = startSector();
    u64 insns = 0;
    double ours = 0;
    for (u32 round = 0; round < rounds; ++round) {
        vbios_boot::BootHost host(&gm);
        Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(vb.start(), 0u);
        BootPorts ports;
        const auto start = Clock::now();
        const u64 first = boot(&host, &vb, &ports, sector, 'S');
        ASSERT_EQ(stops, 0u);
        ASSERT_NE(ports.sInsns, 0u) << "the POST did not reach the boot sector";
        ours += std::chrono::duration<double>(ports.sAt - start).count();
        insns += ports.sInsns - first;
    }
    std::printf("virtual BIOS POST to the boot sector: %llu instructions, %.6f s a POST (%u rounds)\n",
                static_cast<unsigned long long>(insns / rounds), ours / rounds, rounds);
    const BochsRun bochs = runBochs(sector, true);
    if (bochs.toStart <= 0) {
        std::printf("bochs: did not reach the boot sector\n");
        return;
    }
    std::printf("bochs's BIOS POST to the boot sector: %.3f s\n", bochs.toStart);
    std::printf("POST: bochs / emulator: %.2f\n", bochs.toStart / (ours / rounds));
}

// QV_EMU_BENCH_BZIMAGE names the kernel image (a bzImage of the boot
// protocol 2.x); its boot sector and setup follow the loader on the disk.
TEST_F(EmuBootBench, DISABLED_LinuxSetupAgainstBochs) {
    const std::vector<u8> kernel = readHostFile(std::getenv("QV_EMU_BENCH_BZIMAGE"));
    if (kernel.size() < 0x400 || std::memcmp(kernel.data() + 0x202, "HdrS", 4) != 0)
        GTEST_SKIP() << "no kernel image: set QV_EMU_BENCH_BZIMAGE";
    const u32 setupSects = kernel[0x1F1] != 0 ? kernel[0x1F1] : 4;
    const u32 count = setupSects + 1;
    std::vector<u8> sectors = readHostFile(QV_EMU_BENCH_LOADER);
    ASSERT_EQ(sectors.size(), 512u) << QV_EMU_BENCH_LOADER;
    sectors.insert(sectors.end(), kernel.begin(), kernel.begin() + count * 512);
    sectors[6] = static_cast<u8>(count);
    sectors[7] = static_cast<u8>(count >> 8);
    vbios_boot::BootHost host(&gm);
    ASSERT_LE(vbios_boot::kPartitionLba + sectors.size() / 512, vbios_boot::kDiskSectors);
    Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vb.start(), 0u);
    BootPorts ports;
    // On the hard disk the image follows the loader in the partition.
    const u32 firstLba = vbios_boot::kPartitionLba + 1;
    std::memcpy(sectors.data() + 2, &firstLba, 4);
    boot(&host, &vb, &ports, sectors, 'E');
    ASSERT_EQ(stops, 0u);
    ASSERT_EQ(ports.debug, "SE") << "at " << std::hex << cpu.cs.selector << ":" << cpu.rip();
    const double ours = std::chrono::duration<double>(ports.eAt - ports.sAt).count();
    std::printf("Linux setup to its protected-mode jump in the emulator: %llu instructions, %.6f s\n",
                static_cast<unsigned long long>(ports.eInsns - ports.sInsns), ours);

    const u32 floppyFirst = 1;
    std::memcpy(sectors.data() + 2, &floppyFirst, 4);
    const BochsRun bochs = runBochs(sectors);
    if (bochs.startToEnd <= 0) {
        std::printf("bochs: did not reach the 32-bit entry (%s)\n", bochs.console.c_str());
        return;
    }
    std::printf("bochs: %.6f s\n", bochs.startToEnd);
    std::printf("Linux setup: bochs / emulator: %.2f\n", bochs.startToEnd / ours);
}

}  // namespace
