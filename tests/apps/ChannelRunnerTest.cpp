// The channel thread loop: one-shot commands, pass order, waiting between passes, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/AcqThread.h"
#include "host/ChannelRunner.h"
#include "host/HostDatabase.h"

namespace {

// Writes I, S and R for the calls in the order they arrive. The string stops growing at eight
// characters while passes goes on counting. Only passes is atomic, so order may be read only once
// the runner's thread has been joined.
class CountingThread : public CVRXAcqThread {
public:
    bool Initialize() override {
        order += "I";
        return true;
    }
    void SingleStep() override {
        ++passes;
        if (order.size() < 8)
            order += "S";
    }
    void SendRelayData() override {
        if (order.size() < 8)
            order += "R";
    }
    std::atomic<int> passes{0};
    std::string order;
};

CRTUCommand* Command(int station, int state) {
    auto* c = new CRTUCommand;
    c->m_nStationNo = station;
    c->m_nState = state;
    return c;
}

}  // namespace

TEST(ChannelRunner, TakesDispatchedCommandsOutAndClearsTheirStationsFlag) {
    CHostDatabase::Instance().Clear();
    for (int no : {1, 2}) {
        CHostDatabase::Station st;
        st.nStationNo = no;
        CHostDatabase::Instance().SetStation(st);
        // Both stations start with the flag set, so a cleared flag can only come from the release.
        CRTUState::GetRTUState(no)->m_bCmdOutstanding = 1;
    }
    CountingThread thread;
    // State 4 is the dispatched one here and state 0 still waits. Station 1 has two dispatched
    // commands, so two are taken out but only one flag is cleared.
    thread.m_CommandList = {Command(1, 4), Command(2, 0), Command(1, 4)};
    CChannelRunner runner(thread);
    EXPECT_EQ(runner.ReleaseDispatchedCommands(), 2);
    ASSERT_EQ(thread.m_CommandList.size(), 1u);
    EXPECT_EQ(thread.m_CommandList.front()->m_nStationNo, 2);
    EXPECT_EQ(CRTUState::GetRTUState(1)->m_bCmdOutstanding, 0);
    EXPECT_EQ(CRTUState::GetRTUState(2)->m_bCmdOutstanding, 1) << "its command is still waiting";
    CHostDatabase::Instance().Clear();
}

TEST(ChannelRunner, InitializesOnceThenPassesAboutEveryTenthOfASecondUntilStopped) {
    CountingThread thread;
    CChannelRunner runner(thread);
    std::thread t([&] { runner.Run(); });
    // At about ten passes a second, 550 ms gives five or six. The bounds of 3 and 12 below leave
    // room for a slow machine and still catch a loop that does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    const auto stopAt = std::chrono::steady_clock::now();
    runner.Stop();
    // The time is taken after the join, so it covers the runner waking up and leaving Run, not
    // just the call to Stop.
    t.join();
    const auto stopTook = std::chrono::steady_clock::now() - stopAt;

    // One initialization, then a step before the relay data in each pass. The text needs three
    // full passes, which is also the lower bound checked below.
    EXPECT_EQ(thread.order.substr(0, 7), "ISRSRSR");
    // No busy loop without input, yet time-driven work runs several times a second.
    EXPECT_GE(thread.passes.load(), 3);
    EXPECT_LE(thread.passes.load(), 12);
    EXPECT_LT(stopTook, std::chrono::milliseconds(100)) << "a stop ends the wait at once";
}
