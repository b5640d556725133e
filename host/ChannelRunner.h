// The host's channel thread loop: Initialize once, then passes of SingleStep, the one-shot release of
// dispatched commands and SendRelayData, waiting in poll() on the port between passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/Export.h"

class CVRXAcqThread;

class VRX_EXPORT CChannelRunner {
public:
    // Longest wait between two passes, so that time-driven work runs without input.
    static constexpr int kMaxWaitMs = 100;

    explicit CChannelRunner(CVRXAcqThread& thread);
    ~CChannelRunner();
    CChannelRunner(const CChannelRunner&) = delete;
    CChannelRunner& operator=(const CChannelRunner&) = delete;

    // Runs on the calling thread until Stop().
    void Run();
    // Any thread: ends Run after the current pass.
    void Stop();
    // Any thread: ends the current wait early (new commands, relay data).
    void Wake();

    // One pass without waiting: the release of last pass's dispatched commands, SingleStep, SendRelayData.
    void Pass();
    // Takes dispatched (state 4) commands out of the command list and clears their stations'
    // command-outstanding flags; returns how many.
    int ReleaseDispatchedCommands();

    // Called after Initialize, and whenever the port opens (true) or closes (false).
    std::function<void()> m_onInitialized;
    std::function<void(bool)> m_onPortChange;
    // Called on the channel's thread at the end of every pass.
    std::function<void()> m_onPass;
    // Called for each released command that carries a host id, after it left the command list.
    std::function<void(uint64_t)> m_onReleased;

private:
    void WaitForWork();

    CVRXAcqThread& m_thread;
    std::atomic<bool> m_bStop{false};
    int m_wakeFds[2] = {-1, -1};
    bool m_bPortOpen = false;
};
