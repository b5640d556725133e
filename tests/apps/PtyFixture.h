// Test helpers: a terminal's side of a pseudo-terminal behind a stable symlink, and a child process with
// its output collected, both cleaned up by their destructors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/Pty.h"

// A fresh temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

class ScriptedTerminal {
public:
    explicit ScriptedTerminal(std::string link) : m_link(std::move(link)) {}
    ~ScriptedTerminal() { Unplug(); }

    // A new pseudo-terminal behind the link.
    void Plug();
    // Closes the terminal's side: the host sees a hang-up.
    void Unplug();
    void Write(const std::string& bytes);
    // Reads until the received bytes contain needle; true when they do within ms.
    bool WaitFor(const std::string& needle, int ms);
    // Everything received since the last Clear.
    const std::string& Received() const { return m_in; }
    void Clear() { m_in.clear(); }
    // Drops what was received up to and including the first needle.
    void ConsumeThrough(const std::string& needle);
    const std::string& Link() const { return m_link; }
    int Master() const { return m_pty.nMaster; }

private:
    void ReadSome(int ms);

    std::string m_link;
    CPty m_pty;
    std::string m_in;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts path with args; stdout and stderr are collected, stdin is a pipe. env: extra NAME=VALUE. The
    // child runs in the working directory given before, else in a fresh temporary folder of its own, so
    // that what it leaves there (its store) stays apart from other tests.
    void SetWorkingDirectory(const std::string& dir) { m_cwd = dir; }
    const std::string& WorkingDirectory() const { return m_cwd; }
    bool Start(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    void SendLine(const std::string& line);
    // Waits until the output from offset from on contains text; true when it does within ms.
    bool WaitForOutput(const std::string& text, int ms, size_t from = 0);
    const std::string& Output();
    // Sends sig and waits up to ms for the exit; returns the exit status, or -1 (then killed).
    int Stop(int sig, int ms = 5000);
    // Waits for an exit without a signal.
    int Wait(int ms);
    pid_t Pid() const { return m_pid; }

private:
    void Drain(int ms);

    std::unique_ptr<TempDir> m_ownDir;
    std::string m_cwd;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_output;
};

// Hex of a byte string, for failure messages.
std::string HexOf(const std::string& s);
