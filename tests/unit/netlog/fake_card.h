// Test support: a network card for the Ethernet log whose wire is a script.
// Frames the sink sends are kept and shown to a scripted peer, which may
// queue frames for the sink to receive; the card can lose its link or stop
// taking frames, each failed send costing a bounded wait of simulated time.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "netlog/eth_card.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/netlog/net_test_frames.h"

namespace nettest {

struct FakeCard {
    std::deque<Bytes> rx;
    std::vector<Bytes> tx;
    std::vector<u32> txAtReceiveCall;  // receive calls made before each send
    std::function<void(const Bytes&)> peer;
    std::function<Bytes()> flood;  // when set, every receive finds this frame
    bool opens = true;
    bool dead = false;
    u64 failedSendTicks = 0;
    bool reportsLink = true;
    bool link = true;
    u32 sendCalls = 0;
    u32 receiveCalls = 0;
    EthLogSettings opened{};

    static FakeCard*& active() {
        static FakeCard* card = nullptr;
        return card;
    }
    static u32 send(const u8* frame, u32 length) {
        FakeCard& c = *active();
        ++c.sendCalls;
        if (c.dead) {
            sim().tsc += c.failedSendTicks;
            return 0;
        }
        c.tx.emplace_back(frame, frame + length);
        c.txAtReceiveCall.push_back(c.receiveCalls);
        if (c.peer) c.peer(c.tx.back());
        return length;
    }
    static u32 receive(u8* buffer, u32 capacity) {
        FakeCard& c = *active();
        ++c.receiveCalls;
        Bytes frame;
        if (c.flood) {
            frame = c.flood();
        } else {
            if (c.rx.empty()) return 0;
            frame = c.rx.front();
            c.rx.pop_front();
        }
        if (frame.size() > capacity) return 0;
        memcpy(buffer, frame.data(), frame.size());
        return static_cast<u32>(frame.size());
    }
    static bool linkUp() { return active()->link; }
    static bool open(EthLogSettings* settings, EthCard* card) {
        FakeCard& c = *active();
        c.opened = *settings;
        if (!c.opens) return false;
        card->send = send;
        card->receive = receive;
        card->linkUp = c.reportsLink ? linkUp : nullptr;
        memcpy(card->mac, kOwnMac.b, 6);
        return true;
    }
};

}  // namespace nettest
