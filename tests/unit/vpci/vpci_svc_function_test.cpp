// The service-call function: its header, the I/O BAR that follows the
// command register and BAR moves, the register file (hold, write-1-to-clear
// status, mask, the event register) and what reaches the dispatcher.
#include "vpci/vpci_svc_function.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "cpu/interrupts.h"
#include "tests/unit/vpci/vpci_fixture.h"

namespace {

constexpr u16 kBase = 0xB000;
constexpr u8 kInput = 23;

struct FakeDispatcher {
    std::vector<u64> requests;  // guest addresses handed on
    std::vector<u32> codes;     // blocks the function built itself
    std::deque<u32> pending;    // event ids of the OS
    static void dispatch(void* c, u64 address) { static_cast<FakeDispatcher*>(c)->requests.push_back(address); }
    static u64 execute(void* c, u8* block, u32 size) {
        auto* self = static_cast<FakeDispatcher*>(c);
        u32 code = 0, id = 0, blockSize = 0;
        std::memcpy(&blockSize, block, 4);
        std::memcpy(&code, block + 4, 4);
        EXPECT_EQ(blockSize, size);
        self->codes.push_back(code);
        u64 result = 0;
        if (code == 1806) result = self->pending.empty() ? 0 : self->pending.front();
        if (code == 1802) {
            EXPECT_EQ(size, 24u);
            std::memcpy(&id, block + 16, 4);
            if (!self->pending.empty() && self->pending.front() == id) self->pending.pop_front();
        }
        std::memcpy(block + 8, &result, 8);
        return result;
    }
};

class VpciSvcFunctionTest : public VpciTest {
protected:
    VpciSvcFunction* make() {
        const VpciSvcCalls calls{FakeDispatcher::dispatch, FakeDispatcher::execute, &fake, nullptr};
        auto* fn = new VpciSvcFunction(&owner, 1, 11, kInput, calls, 2, kVpciTestOs);
        vpciEmuFunctionStart(fn, kInput);
        return fn;
    }
    // A function whose BAR was assigned at the VM's start.
    VpciSvcFunction* started() {
        VpciSvcFunction* fn = make();
        EXPECT_EQ(vpciSvcAssignBar(fn, kBase), 0u);
        return fn;
    }
    u32 reg(u32 offset, u16 size = 4) { return port(static_cast<u16>(kBase + offset), size); }
    void set(u32 offset, u32 value, u16 size = 4) { out(static_cast<u16>(kBase + offset), size, value); }
    u32 raised() {
        const u32 n = static_cast<u32>(lines.size());
        lines.clear();
        return n;
    }

    FakeDispatcher fake;
};

TEST_F(VpciSvcFunctionTest, HeaderNamesTheServiceFunctionAndItsInterrupt) {
    VpciSvcFunction* fn = make();
    EXPECT_EQ(vpciConfigRead(fn, 0x00, 4), 0x5156FFFCu);
    EXPECT_EQ(vpciConfigRead(fn, 0x08, 4), 0x08800001u);
    EXPECT_EQ(vpciConfigRead(fn, 0x2C, 4), 0u);
    EXPECT_EQ(vpciConfigRead(fn, 0x3C, 4), 0x010Bu);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 4), 0u);  // decoding off until the VM starts
    EXPECT_EQ(intChainLength(kVpciSvcEventVector), 1u);
    const intHandlerRecord* r = intGetChain(kVpciSvcEventVector);
    EXPECT_EQ(r->osFilter, 2);
    EXPECT_EQ(r->cpuFilter, kVpciTestOs);
    EXPECT_EQ(vpciSvcAssignBar(fn, kBase), 0u);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 4), 1u);
    EXPECT_EQ(vpciConfigRead(fn, 0x10, 4), kBase | 1u);
    delete fn;
    EXPECT_EQ(intChainLength(kVpciSvcEventVector), 0u);
    EXPECT_EQ(port(kBase, 4), 0xFFFFFFFFu);  // the handler went with it
}

TEST_F(VpciSvcFunctionTest, BarSizingMovesTheHandlerAndTheCommandBitTurnsItOff) {
    VpciSvcFunction* fn = started();
    set(0x00, 0x12345678);
    vpciConfigWrite(fn, 0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(vpciConfigRead(fn, 0x10, 4), 0xFFC1u);
    EXPECT_EQ(port(0xFFC0, 4), 0x12345678u);  // the register file kept its values
    EXPECT_EQ(reg(0x00), 0xFFFFFFFFu);
    vpciConfigWrite(fn, 0x10, 4, kBase);
    EXPECT_EQ(reg(0x00), 0x12345678u);
    EXPECT_EQ(port(0xFFC0, 4), 0xFFFFFFFFu);
    // Narrow writes of the BAR are merged into its dword.
    vpciConfigWrite(fn, 0x11, 1, 0xC0);
    EXPECT_EQ(vpciConfigRead(fn, 0x10, 4), 0xC001u);
    EXPECT_EQ(port(0xC000, 4), 0x12345678u);
    vpciConfigWrite(fn, 0x10, 2, kBase);
    // I/O decoding off: every access is unclaimed until it is on again.
    vpciConfigWrite(fn, 0x04, 2, 0);
    EXPECT_EQ(fn->registered, 0);
    EXPECT_EQ(reg(0x00), 0xFFFFFFFFu);
    vpciConfigWrite(fn, 0x04, 1, 0x07);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 4), 0x07u);  // the whole value is kept
    EXPECT_EQ(reg(0x00), 0x12345678u);
    delete fn;
}

TEST_F(VpciSvcFunctionTest, RequestsRunAtOnceUnlessHeld) {
    VpciSvcFunction* fn = started();
    set(0x10, 0x2000100);
    EXPECT_EQ(fake.requests, (std::vector<u64>{0x2000100}));
    set(0x14, 1);
    set(0x10, 0x2000200);
    EXPECT_EQ(reg(0x10), 0x2000200u);
    EXPECT_EQ(fake.requests.size(), 1u);
    set(0x14, 0);
    set(0x10, 0x2000300, 2);  // not a 32-bit write
    EXPECT_EQ(reg(0x10), 0x2000200u);
    EXPECT_EQ(fake.requests.size(), 1u);
    delete fn;
}

TEST_F(VpciSvcFunctionTest, AccessWidthsAndPlacesOfTheRegisterFile) {
    VpciSvcFunction* fn = started();
    set(0x20, 0xA1B2C3D4);
    const struct {
        u32 offset;
        u16 size;
        u32 value;
    } reads[] = {
        {0x20, 4, 0xA1B2C3D4}, {0x21, 2, 0xB2C3}, {0x23, 1, 0xA1}, {0x22, 4, 0xFFFFFFFF & 0x0000A1B2},
        {0x3E, 4, 0xFFFF0000},  // the ports past the 64 read all ones
        {0x20, 3, 0xFFFFFFFF},
    };
    for (const auto& r : reads) EXPECT_EQ(reg(r.offset, r.size), r.value) << std::hex << r.offset << "/" << r.size;
    set(0x22, 0x55, 1);  // narrow and unaligned writes are ignored
    set(0x21, 0x5555, 2);
    set(0x22, 0x55555555);
    EXPECT_EQ(reg(0x20), 0xA1B2C3D4u);
    set(0x04, 0xF0);  // control keeps all but bits 0-1
    EXPECT_EQ(reg(0x04), 0xF0u);
    delete fn;
}

TEST_F(VpciSvcFunctionTest, ControlRaisesAtOnceAndTicksTheWatchdog) {
    VpciSvcFunction* fn = started();
    set(0x04, kSvcControlRaise | 0x100);
    EXPECT_EQ(raised(), 1u);  // the mask is 0
    EXPECT_EQ(reg(0x08), 1u);
    EXPECT_EQ(reg(0x04), 0x100u);
    set(0x04, kSvcControlWatchdog);
    EXPECT_EQ(fake.codes, (std::vector<u32>{1415}));
    EXPECT_EQ(raised(), 0u);
    delete fn;
}

TEST_F(VpciSvcFunctionTest, StatusIsWriteOneToClearAndComesBackWhileAnEventIsPending) {
    VpciSvcFunction* fn = started();
    set(0x0C, 1);
    EXPECT_EQ(raised(), 0u);  // nothing pending yet
    fake.pending = {7};
    fn->onEvent();
    EXPECT_EQ(reg(0x08), 1u);
    EXPECT_EQ(raised(), 1u);
    // Cleared while event 7 is still pending: set again and raised again.
    set(0x08, 1);
    EXPECT_EQ(reg(0x08), 1u);
    EXPECT_EQ(raised(), 1u);
    // A 16-bit read of the event register does not consume the event.
    EXPECT_EQ(reg(0x18, 2), 0u);
    EXPECT_EQ(fake.pending.size(), 1u);
    EXPECT_EQ(reg(0x18), 7u);
    EXPECT_TRUE(fake.pending.empty());
    EXPECT_EQ(reg(0x18), 0u);
    set(0x08, 1);
    EXPECT_EQ(reg(0x08), 0u);
    EXPECT_EQ(raised(), 0u);
    // The line is raised again at an end of interrupt only while pending.
    fake.pending = {9};
    fn->onEoi(kInput, 1);
    EXPECT_EQ(raised(), 1u);
    set(0x0C, 0);
    fn->onEoi(kInput, 1);
    EXPECT_EQ(raised(), 0u);
    delete fn;
}

// The event vector can come from any privileged OS: without a pending
// event it sets no status and raises nothing.
TEST_F(VpciSvcFunctionTest, EventVectorWithoutAPendingEventRaisesNothing) {
    VpciSvcFunction* fn = started();
    set(0x0C, 1);
    EXPECT_EQ(raised(), 0u);
    fn->onEvent();
    EXPECT_EQ(reg(0x08), 0u);
    EXPECT_EQ(raised(), 0u);
    fake.pending = {4};
    fn->onEvent();
    EXPECT_EQ(reg(0x08), 1u);
    EXPECT_EQ(raised(), 1u);
    delete fn;
}

TEST_F(VpciSvcFunctionTest, NothingIsPendingWhileTheHandlerIsOff) {
    VpciSvcFunction* fn = make();
    fake.pending = {3};
    EXPECT_FALSE(fn->interruptPending());
    fn->onEvent();
    EXPECT_EQ(raised(), 0u);
    delete fn;
}

}  // namespace
