// The neutral exit record: the AMD-V and VT-x decoders fill it alike, and
// the per-reason counts read as one line.
#include "vmm/vm_exit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vmm/svm_exit.h"
#include "vmm/vmx_exit.h"

namespace {

// Gives the same guest event to both vendors' decoders, each in its own raw encoding, and holds
// the two neutral records to one set of expected values. The port, task-switch and fault tests
// fill record a from the AMD-V words and record b from the VT-x words, then run the same checks
// over both. The last test needs no decoder: it bumps the per-reason counters and compares the
// formatted text.
u64 svmInfo(u16 port, u64 flags) { return (static_cast<u64>(port) << kSvmIoioPortShift) | flags; }
// The size goes in unshifted as bytes minus one, so 0, 1 and 3 mean one, two and four bytes; a
// larger value would spill into the flag bits beside it.
u64 vmxQual(u16 port, u64 sizeLessOne, u64 flags) {
    return (static_cast<u64>(port) << kVmxIoQualPortShift) | sizeLessOne | flags;
}

TEST(VmExitTest, BothVendorsDecodeOnePortAccessIntoTheSameRecord) {
    struct Case {
        const char* what;
        u64 svm, vmx;
        u16 port;
        u8 size, isRead, string, rep;
    };
    // Each row states one access twice: IN AX, DX is a 16-bit size flag for AMD-V but size 1 for
    // VT-x, and both must give size 2. Port 0xFFFF sets every bit of the port field, so a port cut
    // short or mixed with the flags would show.
    const Case cases[] = {
        {"OUT DX, AL", svmInfo(0x3F8, kSvmIoioSize8), vmxQual(0x3F8, 0, 0), 0x3F8, 1, 0, 0, 0},
        {"IN AX, DX", svmInfo(0x60, kSvmIoioIn | kSvmIoioSize16), vmxQual(0x60, 1, kVmxIoQualIn), 0x60, 2, 1, 0, 0},
        {"IN EAX, DX", svmInfo(0xCFC, kSvmIoioIn | kSvmIoioSize32), vmxQual(0xCFC, 3, kVmxIoQualIn), 0xCFC, 4, 1, 0, 0},
        {"REP OUTSB", svmInfo(0x2E0, kSvmIoioSize8 | kSvmIoioString | kSvmIoioRep),
         vmxQual(0x2E0, 0, kVmxIoQualString | kVmxIoQualRep), 0x2E0, 1, 0, 1, 1},
        {"INSD", svmInfo(0xFFFF, kSvmIoioIn | kSvmIoioSize32 | kSvmIoioString),
         vmxQual(0xFFFF, 3, kVmxIoQualIn | kVmxIoQualString), 0xFFFF, 4, 1, 1, 0},
    };
    for (const Case& c : cases) {
        VmExitIo a{}, b{};
        svmExitDecodeIo(c.svm, 0x1234, &a);
        // Only the VT-x decoder's result is tested; had it refused the access, the comparisons on
        // b would mean nothing, hence the assert.
        ASSERT_TRUE(vmxExitDecodeIo(c.vmx, &b)) << c.what;
        for (const VmExitIo* io : {&a, &b}) {
            EXPECT_EQ(io->port, c.port) << c.what;
            EXPECT_EQ(io->size, c.size) << c.what;
            EXPECT_EQ(io->isRead, c.isRead) << c.what;
            EXPECT_EQ(io->string, c.string) << c.what;
            EXPECT_EQ(io->rep, c.rep) << c.what;
            EXPECT_EQ(io->segment, kVmExitSegmentUnknown) << c.what;
        }
        EXPECT_EQ(a.nextRip, 0x1234u) << c.what;  // only AMD-V names it
        EXPECT_EQ(b.nextRip, 0u) << c.what;
    }
    // A size no port has (qualification 2: three bytes) is no access.
    VmExitIo io{};
    EXPECT_FALSE(vmxExitDecodeIo(vmxQual(0x80, 2, 0), &io));
}

TEST(VmExitTest, BothVendorsDecodeATaskSwitchsSourceSelectorAndErrorCode) {
    struct Case {
        const char* what;
        u64 svmInfo2, svmInterruptInfo;
        u32 vmxSource;
        u64 vmxVectoring;
        VmTaskSource source;
        u8 hasErrorCode;
    };
    const u64 gateWithError = kSvmEventValid | kSvmEventException | kSvmEventErrorValid | 13;
    // VT-x numbers the source outright. The AMD-V rows carry it indirectly: a jump or IRET flag in
    // svmInfo2, a valid event in svmInterruptInfo for a gate, and neither for a far CALL.
    const Case cases[] = {
        {"far CALL", 0, 0, kVmxTaskSourceCall, 0, VmTaskSource::Call, 0},
        {"far JMP", kSvmTaskSwitchJump, 0, kVmxTaskSourceJump, 0, VmTaskSource::Jump, 0},
        {"IRET", kSvmTaskSwitchIret, 0, kVmxTaskSourceIret, 0, VmTaskSource::Iret, 0},
        {"an exception through a task gate", kSvmTaskSwitchErrorCode | 0x18, gateWithError, kVmxTaskSourceGate,
         kVmxEventValid | kVmxEventException | kVmxEventErrorValid | 13, VmTaskSource::Gate, 1},
        {"an interrupt through a task gate", 0, kSvmEventValid | 0x20, kVmxTaskSourceGate, kVmxEventValid | 0x20,
         VmTaskSource::Gate, 0},
    };
    for (const Case& c : cases) {
        VmExitTaskSwitch a{}, b{};
        svmExitDecodeTaskSwitch(0x28, c.svmInfo2, c.svmInterruptInfo, &a);
        // The error code 0x18 is passed on every row, so hasErrorCode has to follow the vectoring
        // word and not a nonzero code.
        vmxExitDecodeTaskSwitch(0x28 | (static_cast<u64>(c.vmxSource) << kVmxTaskQualSourceShift), c.vmxVectoring, 0x18,
                                &b);
        for (const VmExitTaskSwitch* t : {&a, &b}) {
            EXPECT_EQ(t->selector, 0x28u) << c.what;
            EXPECT_EQ(t->source, c.source) << c.what;
            EXPECT_EQ(t->hasErrorCode, c.hasErrorCode) << c.what;
            if (c.hasErrorCode != 0) EXPECT_EQ(t->errorCode, 0x18u) << c.what;
        }
    }
}

TEST(VmExitTest, BothVendorsDecodeASecondLevelFaultsAccess) {
    VmExitFault a{}, b{};
    svmExitDecodeFault(kSvmNptErrorWrite, 0xFEE00300, &a);
    vmxExitDecodeFault(kVmxEptQualWrite, 0xFEE00300, &b);
    for (const VmExitFault* f : {&a, &b}) {
        EXPECT_EQ(f->guestPhysical, 0xFEE00300u);
        EXPECT_EQ(f->write, 1u);
        EXPECT_EQ(f->read, 0u);
        EXPECT_EQ(f->execute, 0u);
    }
    // For a fetch the VT-x word has the read bit set as well and the AMD-V word does not, so only
    // execute is compared.
    svmExitDecodeFault(kSvmNptErrorFetch, 0x1000, &a);
    vmxExitDecodeFault(kVmxEptQualRead | kVmxEptQualFetch, 0x1000, &b);
    EXPECT_EQ(a.execute, 1u);
    EXPECT_EQ(b.execute, 1u);
}

TEST(VmExitTest, TheCountsLineNamesEveryReasonWithOtherLast) {
    VmExitCounts counts{};
    for (u32 i = 0; i < 3; ++i) vmExitCount(&counts, VmExitReason::Io);
    vmExitCount(&counts, VmExitReason::Cpuid);
    vmExitCount(&counts, VmExitReason::Other);
    // Counted after Other yet expected before it in the text: the line's order is fixed, not the
    // order of counting.
    vmExitCount(&counts, VmExitReason::TaskSwitch);
    char line[160];
    const u32 length = vmExitCountsFormat(counts, line, sizeof(line));
    EXPECT_STREQ(line,
                 "exits io=3 cpuid=1 msr=0 cr=0 xsetbv=0 hlt=0 window=0 intr=0 exception=0 fault=0 task=1 other=1");
    EXPECT_EQ(length, strlen(line));
    // A short buffer holds a cut line, terminated.
    char shortLine[12];
    // Twelve bytes hold eleven characters and the terminator, and the result is the eleven
    // written, not the length of the full line.
    EXPECT_EQ(vmExitCountsFormat(counts, shortLine, sizeof(shortLine)), sizeof(shortLine) - 1);
    EXPECT_STREQ(shortLine, "exits io=3 ");
}

}  // namespace
