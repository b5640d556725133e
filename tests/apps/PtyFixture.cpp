// The helpers of PtyFixture.h.
#include "PtyFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

// Runs programs under test as child processes and plays the terminal at the other end of their
// port. ChildProcess collects a child's output through a pipe and ScriptedTerminal collects what
// arrives at the pty master; both keep it in a growing buffer that the wait functions search until
// a deadline. Nothing reads in the background, so text arrives only while one of these methods is
// called.
extern char** environ;

namespace {
// Zero or negative once the deadline has passed. The steady clock keeps waits right when the
// system time is changed.
long long MsLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}
}  // namespace

TempDir::TempDir() {
    // An array and not a literal pointer, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/beidou-test-XXXXXX";
    m_path = mkdtemp(tmpl) ? tmpl : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // /tmp itself is the fallback when no folder could be made, and it must never be deleted.
    if (m_path != "/tmp")
        std::filesystem::remove_all(m_path, ec);
}

void ScriptedTerminal::Plug() {
    // Plugging in again drops the old pty first; the link then leads to the new slave under the
    // same path.
    Unplug();
    if (OpenPty(m_pty))
        ReplaceSymlink(m_pty.strSlave, m_link);
}

void ScriptedTerminal::Unplug() {
    if (m_pty.nMaster >= 0)
        ClosePty(m_pty);
}

void ScriptedTerminal::Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && m_pty.nMaster >= 0) {
        const ssize_t w = write(m_pty.nMaster, bytes.data() + done, bytes.size() - done);
        if (w > 0)
            done += static_cast<size_t>(w);
        else
            usleep(1000);
    }
}

void ScriptedTerminal::ReadSome(int ms) {
    pollfd p{m_pty.nMaster, POLLIN, 0};
    if (m_pty.nMaster < 0 || poll(&p, 1, ms) <= 0)
        return;
    char buf[1024];
    const ssize_t n = read(m_pty.nMaster, buf, sizeof buf);
    if (n > 0)
        m_in.append(buf, static_cast<size_t>(n));
}

// WaitFor leaves the text in the buffer, so a second wait for the same text would succeed at once
// unless this is called between them. Of "ab$Xcd", "$X" leaves "cd".
void ScriptedTerminal::ConsumeThrough(const std::string& needle) {
    const size_t k = m_in.find(needle);
    if (k != std::string::npos)
        m_in.erase(0, k + needle.size());
}

bool ScriptedTerminal::WaitFor(const std::string& needle, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_in.find(needle) == std::string::npos) {
        const long long left = MsLeft(deadline);
        if (left <= 0)
            return false;
        ReadSome(static_cast<int>(left < 50 ? left : 50));
    }
    return true;
}

ChildProcess::~ChildProcess() {
    // A child still running is killed and reaped, so a failed test leaves no process behind.
    if (m_pid > 0)
        Stop(SIGKILL, 2000);
    if (m_out >= 0)
        close(m_out);
    if (m_in >= 0)
        close(m_in);
}

bool ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the test's pipe ends out of this and other children; the copies made by
    // dup2 below stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // A child without a set folder gets one of its own, removed with this object, so files it
    // writes do not land in the build tree.
    if (m_cwd.empty()) {
        m_ownDir = std::make_unique<TempDir>();
        m_cwd = m_ownDir->Path();
    }
    posix_spawn_file_actions_addchdir_np(&fa, m_cwd.c_str());
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argStore, which must not grow from here on.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int r = posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies; if the test kept this write end, the output pipe would never
    // report its end.
    close(out[1]);
    close(in[0]);
    m_out = out[0];
    m_in = in[1];
    // Lets the loop in Drain stop at an empty pipe instead of blocking.
    fcntl(m_out, F_SETFL, O_NONBLOCK);
    if (r != 0)
        m_pid = -1;
    return r == 0;
}

void ChildProcess::SendLine(const std::string& line) {
    const std::string s = line + "\n";
    [[maybe_unused]] const ssize_t w = write(m_in, s.data(), s.size());
}

void ChildProcess::Drain(int ms) {
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = read(m_out, buf, sizeof buf)) > 0) m_output.append(buf, static_cast<size_t>(n));
}

bool ChildProcess::WaitForOutput(const std::string& text, int ms, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Drain(0);
    while (m_output.find(text, from) == std::string::npos) {
        const long long left = MsLeft(deadline);
        if (left <= 0)
            return false;
        Drain(static_cast<int>(left < 50 ? left : 50));
    }
    return true;
}

const std::string& ChildProcess::Output() {
    Drain(0);
    return m_output;
}

// Draining between the checks also keeps the child from blocking on a full pipe, which would stop
// it from ever exiting. A timeout gives -1 and leaves the child running.
int ChildProcess::Wait(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_pid > 0) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Once reaped, the pid may be given to another process, so it is forgotten before
            // anything can signal it.
            m_pid = -1;
            Drain(0);
            // A death by signal is told apart from an exit as in a shell: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (MsLeft(deadline) <= 0)
            return -1;
        Drain(20);
    }
    return -1;
}

int ChildProcess::Stop(int sig, int ms) {
    if (m_pid <= 0)
        return -1;
    kill(m_pid, sig);
    const int status = Wait(ms);
    // A child that ignored the signal is killed, but the caller still gets -1, so a test expecting
    // 0 fails.
    if (status < 0 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        Wait(2000);
    }
    return status;
}

std::string HexOf(const std::string& s) {
    std::string out;
    char buf[4];
    // Unsigned, so bytes from 0x80 up print as two digits. "A\r" gives "41 0D ", with a space
    // after the last byte too.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}
