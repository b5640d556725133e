// A beidou-host run against the terminal's end of a pseudo-terminal: the line, the host process with its
// output, and waiting for a condition. Shared by the fault tests that drive a real host.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/Frames.h"

namespace hostonpty {

namespace fs = std::filesystem;
using kit::Bytes;
using Clock = std::chrono::steady_clock;

// The terminal's end of a pseudo-terminal pair; the host opens the other end through a stable link path.
class Line {
public:
    Line() {
        // Close-on-exec: a host started later must not hold this end too, or closing it would not hang up.
        m_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
            return;
        m_strSlave = ptsname(m_fd);
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Line() { Close(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool Ok() const { return m_fd >= 0 && !m_strSlave.empty(); }
    const std::string& Slave() const { return m_strSlave; }
    void Close() {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    // Writes everything, waiting while the line's buffer is full and throwing away what the host writes back.
    bool Write(const Bytes& b) {
        size_t at = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (at < b.size() && Clock::now() < deadline) {
            Drain();
            const ssize_t n = write(m_fd, b.data() + at, b.size() - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd p{m_fd, POLLOUT, 0};
            poll(&p, 1, 20);
        }
        return at == b.size();
    }
    void Drain() {
        unsigned char buf[4096];
        while (read(m_fd, buf, sizeof buf) > 0) {
        }
    }

private:
    int m_fd = -1;
    std::string m_strSlave;
};

// beidou-host on a device path, its output collected by a reader thread.
class Host {
public:
    Host(const std::string& device, const std::string& param2) {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // A host run as root by the tests must never set the machine's clock: without the capability
            // the setter fails and says so.
            prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            // The record goes beside the device link, into the test's own folder.
            const std::string store = "sqlite:" + device + ".db";
            execl(VRX_HOST_PATH, VRX_HOST_PATH, "--port", device.c_str(), "--param2", param2.c_str(),
                  "--protocols", "RAW", "--store", store.c_str(), "--http", "off", "--duration", "300",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];  // held open so that the command thread keeps waiting
        m_reader = std::thread([this, fd = out[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_cs);
                m_output.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
    }
    ~Host() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            for (int i = 0; i < 50 && !Exited(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!Exited()) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_reader.joinable())
            m_reader.join();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool Running() { return m_pid > 0 && !Exited(); }
    std::string Output() {
        std::lock_guard<std::mutex> lock(m_cs);
        return m_output;
    }
    // Resident memory in KiB, from the process's status.
    long RssKiB() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atol(line.c_str() + 6);
        return -1;
    }
    // True once the host holds the device open.
    bool HasOpen(const std::string& device) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", ec)) {
            std::error_code ec2;
            if (fs::read_symlink(e.path(), ec2) == device)
                return true;
        }
        return false;
    }

private:
    bool Exited() {
        if (m_bExited)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_bExited = true;
        return m_bExited;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_bExited = false;
    std::thread m_reader;
    std::mutex m_cs;
    std::string m_output;
};

template <typename Pred>
bool WaitFor(Pred pred, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace hostonpty
