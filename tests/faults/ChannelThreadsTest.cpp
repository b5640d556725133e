// The whole channel with host threads at work, for ThreadSanitizer: while the channel thread runs its
// passes over incoming station messages, a host thread hands in acknowledgements, replies, commands and relay
// data the way a host does. Afterwards every command was dispatched once and nothing is left waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fuzz/support/FuzzHost.h"
#include "tests/kit/Frames.h"

namespace {

namespace fr = kit;

TEST(ChannelCrossThread, HostThreadsFeedTheChannelWhileItRuns) {
    fuzzhost::Channel ch("TYPE:2 SENDFREQ:0 IFBRC:1", "RELAYNO:4242");
    constexpr int kRounds = 400;
    std::atomic<int> queued{0};
    std::atomic<bool> go{false};
    std::thread host([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            CRTUDef def;
            def.m_nStationNo = 11 + i % 2;
            def.m_strName = "S";
            unsigned char ack[3] = {0x41, 0x43, static_cast<unsigned char>(i)};
            ch->ReturnAck(ack, 3, &def);
            CExByteArray reply(ack, 3);
            ch->AddBufferData(reply, ch.m_clock.Now(), "reply", 12);
            // The list is bounded by the lean host; count only what went in.
            if (ch.QueueCommand(0, 0, fuzzhost::kAckStation, fuzzhost::kTakeOdd, "654321:3", {0x10, 0x20},
                                ch.m_clock.Now()))
                ++queued;
            if (i % 20 == 0)
                ch->AddRelayString(fuzzhost::kAckStation, "relay");
            std::this_thread::yield();
        }
    });
    int dispatched = 0;
    auto pass = [&](const fr::Bytes& in) {
        ch.Step(in);
        ch->SendRelayData();
        {
            std::lock_guard<std::mutex> lock(ch->m_csCommand);
            for (const CRTUCommand* p : ch->m_CommandList) dispatched += p->m_nState == 4;
        }
        ch.RetireDispatched();
        ch.m_clock.AdvanceMs(1100);
    };
    go = true;
    for (int i = 0; i < 2 * kRounds; ++i)
        pass(i % 3 == 0 ? fr::Txxx(123456, 654321, {0x01, 'S', 'T', static_cast<uint8_t>(i)}) : fr::Bytes{});
    host.join();
    // Drain: one command, one reply or one send-list entry goes out per pass.
    for (int i = 0;
         i < 6 * kRounds && (ch.Commands() > 0 || !ch->m_SendList.empty() || !ch->m_BufferMap.empty()); ++i)
        pass({});

    EXPECT_EQ(ch.Commands(), 0u);
    EXPECT_EQ(dispatched, queued.load()) << "each command queued from the host thread was dispatched once";
    EXPECT_TRUE(ch->m_SendList.empty());
    std::lock_guard<std::mutex> lock(ch->m_csBuffer);
    EXPECT_TRUE(ch->m_BufferMap.empty()) << "every reply was written or replaced";
}

}  // namespace
