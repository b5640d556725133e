// CChannelRunner: the loop that a real host runs on each channel's thread.
#include "host/ChannelRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/Station.h"

// Drives one channel on the thread that calls Run, alternating a pass of work with a wait in poll.
// Stop and Wake reach that thread through a pipe whose read end is polled beside the port.
// Commands that a pass leaves in state 4 are released at the start of the next one.
CChannelRunner::CChannelRunner(CVRXAcqThread& thread) : m_thread(thread) {
    // Non-blocking at both ends, so Wake cannot hang on a full pipe and the draining read stops
    // when it is empty. Without a pipe, a wait ends only by port input or the timeout.
    if (pipe2(m_wakeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        m_wakeFds[0] = m_wakeFds[1] = -1;
}

CChannelRunner::~CChannelRunner() {
    for (int fd : m_wakeFds)
        if (fd >= 0)
            close(fd);
}

void CChannelRunner::Stop() {
    // Set before the wake byte is written, so the loop sees the flag once it is woken.
    m_bStop = true;
    Wake();
}

void CChannelRunner::Wake() {
    if (m_wakeFds[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t r = write(m_wakeFds[1], &c, 1);
    }
}

void CChannelRunner::Run() {
    m_thread.Initialize();
    if (m_onInitialized)
        m_onInitialized();
    while (!m_bStop) {
        Pass();
        if (m_bStop)
            break;
        WaitForWork();
    }
}

void CChannelRunner::Pass() {
    ReleaseDispatchedCommands();
    m_thread.SingleStep();
    m_thread.SendRelayData();
    const bool bOpen = m_thread.GetCommHandle() != -1;
    // Only a difference from the previous pass is reported. The flag starts as false, so a port
    // that has never opened causes no call.
    if (bOpen != m_bPortOpen) {
        m_bPortOpen = bOpen;
        if (m_onPortChange)
            m_onPortChange(bOpen);
    }
    if (m_onPass)
        m_onPass();
}

int CChannelRunner::ReleaseDispatchedCommands() {
    std::vector<int> stations;
    std::vector<uint64_t> hostIds;
    {
        // Stations and ids are only collected under the command lock. The state lock and the
        // callbacks come after it is dropped, so the two locks are not nested and m_onReleased can
        // take the command lock itself.
        std::lock_guard<std::mutex> lock(m_thread.m_csCommand);
        for (auto it = m_thread.m_CommandList.begin(); it != m_thread.m_CommandList.end();) {
            if ((*it)->m_nState == 4) {
                stations.push_back((*it)->m_nStationNo);
                if ((*it)->m_nHostId)
                    hostIds.push_back((*it)->m_nHostId);
                delete *it;
                it = m_thread.m_CommandList.erase(it);
            } else {
                ++it;
            }
        }
    }
    CHostDatabase& db = CHostDatabase::Instance();
    for (int no : stations) {
        // A station without a state object is skipped but still counts in the result.
        if (CRTUState* state = CRTUState::GetRTUState(no)) {
            std::lock_guard<std::mutex> lock(db.StateLock());
            state->m_bCmdOutstanding = 0;
        }
    }
    if (m_onReleased)
        for (uint64_t id : hostIds) m_onReleased(id);
    return static_cast<int>(stations.size());
}

void CChannelRunner::WaitForWork() {
    pollfd fds[2];
    nfds_t n = 0;
    // The pipe, if there is one, takes slot 0 and the port takes the last slot, which is why fds[n
    // - 1] below is the port. With neither, poll just sleeps for kMaxWaitMs.
    if (m_wakeFds[0] >= 0)
        fds[n++] = {m_wakeFds[0], POLLIN, 0};
    const int port = m_thread.GetCommHandle();
    if (port >= 0)
        fds[n++] = {port, POLLIN, 0};
    const int r = poll(fds, n, kMaxWaitMs);
    if (r > 0 && m_wakeFds[0] >= 0 && (fds[0].revents & POLLIN)) {
        char buf[64];
        // Empties the pipe, so several wakes lead to one pass; a leftover byte would end the next
        // wait at once.
        while (read(m_wakeFds[0], buf, sizeof buf) > 0) {
        }
    }
    // A port that keeps reporting an error or hang-up must not spin the loop; its next read closes it.
    if (r > 0 && port >= 0 && (fds[n - 1].revents & (POLLERR | POLLNVAL)))
        usleep(10000);
}
