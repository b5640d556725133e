// The runner at full speed on a pseudo-terminal: starts beidou-host on the terminal side of a new pty, writes
// N station messages of one family as fast as the pty takes them, and times until the host's console has
// shown every one of them (RAW reports one station line per message). Prints messages per second.
//
//   runner_bench [--console pipe|pty] HOST_BINARY TYPE [MESSAGES [STORE]]
// The console goes to a pipe, or with "pty" to the slave side of a second pty (standard input, output and
// error, as the controlling terminal of the host's session), which the benchmark reads away as a terminal
// window would. With STORE (a store URL), the host records into it; without, it runs with the record off.
// A host whose --help names no --store or --http (an older build) gets neither option.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/kit/Frames.h"

namespace {

kit::Bytes Message(int nTermType, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "BENCH%08d,WL=1.234;", i);
    const kit::Bytes message = kit::Text(text);
    switch (nTermType) {
        case 0:
        case 3:
            return kit::CstCout(message);
        case 1:
            return kit::CsctCout(300001, message);
        default:
            return kit::Txxx(234567, 300001, message);
    }
}

// Counts the RAW station lines ("  RAW " after the direction word) in what the host printed so far; keeps an
// unfinished line for the next read.
// Also notes the host's line that says the port is open ("port DEVICE open").
struct LineCounter {
    std::string strPending;
    std::string strPortOpen;
    bool bPortOpen = false;
    long nMessages = 0;
    void Feed(const char* p, size_t n) {
        strPending.append(p, n);
        size_t start = 0;
        for (size_t nl; (nl = strPending.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string_view line(strPending.data() + start, nl - start);
            if (line.find("  RAW ") != std::string_view::npos)
                ++nMessages;
            else if (!bPortOpen && line.find(strPortOpen) != std::string_view::npos)
                bPortOpen = true;
        }
        strPending.erase(0, start);
    }
};

// True when the host's --help names the option.
bool HostKnows(const std::string& strHost, const char* pszOption) {
    const std::string cmd = "'" + strHost + "' --help 2>&1";
    std::FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    pclose(f);
    return text.find(pszOption) != std::string::npos;
}

// CPU time (user and system, in clock ticks) of each thread of a process, by thread id, with its name.
struct ThreadTime {
    std::string strName;
    long nTicks = 0;
};
std::map<int, ThreadTime> ThreadTimes(pid_t pid) {
    std::map<int, ThreadTime> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::FILE* f = std::fopen((dir + "/" + e->d_name + "/stat").c_str(), "r");
        if (!f)
            continue;
        char line[1024] = {};
        const size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        // "tid (name) state ppid ..." with utime and stime the 14th and 15th fields.
        const std::string_view stat(line, n);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos)
            continue;
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(line + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) != 2)
            continue;
        out[std::atoi(e->d_name)] = {std::string(stat.substr(open + 1, close - open - 1)),
                                     static_cast<long>(utime + stime)};
    }
    closedir(d);
    return out;
}

// The threads that used at least a twentieth of the wall time between the two samples, busiest first.
std::string BusyThreads(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                        double seconds) {
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<std::pair<double, std::string>> busy;
    for (const auto& [tid, t] : after) {
        const auto it = before.find(tid);
        const double used = (t.nTicks - (it == before.end() ? 0 : it->second.nTicks)) * tick;
        if (used >= seconds / 20)
            busy.emplace_back(used, t.strName);
    }
    std::sort(busy.rbegin(), busy.rend());
    std::string text;
    for (const auto& [used, name] : busy) {
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.0f %%", text.empty() ? "" : ", ", name.c_str(),
                      100 * used / seconds);
        text += item;
    }
    return text.empty() ? "none that busy" : text;
}

// A pty pair whose master is raw (the terminal line) or left as a fresh pty has it (the console window).
bool OpenMaster(bool bRaw, int& master, std::string& strSlave) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    strSlave = ptsname(master);
    if (bRaw) {
        termios tio{};
        tcgetattr(master, &tio);
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    bool bPtyConsole = false;
    if (argc > 2 && std::strcmp(argv[1], "--console") == 0) {
        bPtyConsole = std::strcmp(argv[2], "pty") == 0;
        if (!bPtyConsole && std::strcmp(argv[2], "pipe") != 0) {
            std::fprintf(stderr, "runner_bench: --console takes pipe or pty\n");
            return 2;
        }
        arg = 3;
    }
    if (argc < arg + 2) {
        std::fprintf(stderr,
                     "usage: runner_bench [--console pipe|pty] HOST_BINARY TYPE [MESSAGES [STORE]]\n");
        return 2;
    }
    const std::string strHost = argv[arg];
    const int nTermType = std::atoi(argv[arg + 1]);
    const long nTotal = argc > arg + 2 ? std::atol(argv[arg + 2]) : 100000;
    const std::string strStore = argc > arg + 3 ? argv[arg + 3] : "off";

    std::vector<std::string> args = {strHost, "--protocols", "RAW", "--duration", "600"};
    if (HostKnows(strHost, "--http"))
        args.insert(args.end(), {"--http", "off"});
    if (HostKnows(strHost, "--store"))
        args.insert(args.end(), {"--store", strStore});
    else if (strStore != "off") {
        std::fprintf(stderr, "runner_bench: %s has no record\n", strHost.c_str());
        return 2;
    }

    int master = -1;
    std::string strSlave;
    if (!OpenMaster(true, master, strSlave)) {
        std::perror("pty");
        return 1;
    }
    args.insert(args.end(),
                {"--port", strSlave, "--param2", "TYPE:" + std::to_string(nTermType) + ",SENDFREQ:60"});

    // The console: the read end of a pipe, or the master of the console's pty.
    int console = -1;
    int consoleWrite = -1;
    std::string strConsoleSlave;
    if (bPtyConsole) {
        if (!OpenMaster(false, console, strConsoleSlave)) {
            std::perror("console pty");
            return 1;
        }
        const winsize ws{50, 160, 0, 0};
        ioctl(console, TIOCSWINSZ, &ws);
    } else {
        int out[2];
        if (pipe(out) != 0)
            return 1;
        console = out[0];
        consoleWrite = out[1];
    }
    std::vector<char*> argvHost;
    for (std::string& a : args) argvHost.push_back(a.data());
    argvHost.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        if (bPtyConsole) {
            // A session of its own, with the console's pty as its controlling terminal, as a shell starts it.
            setsid();
            const int tty = open(strConsoleSlave.c_str(), O_RDWR);
            if (tty < 0)
                _exit(126);
            ioctl(tty, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
            close(tty);
        } else {
            dup2(consoleWrite, 1);
            dup2(consoleWrite, 2);
        }
        close(console);
        execv(strHost.c_str(), argvHost.data());
        _exit(127);
    }
    if (consoleWrite >= 0)
        close(consoleWrite);
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(console, F_SETFL, O_NONBLOCK);

    LineCounter counter;
    char buf[65536];
    kit::Bytes stream;
    for (long i = 0; i < nTotal; ++i) kit::Append(stream, Message(nTermType, static_cast<int>(i)));
    // Bytes written before the host opens the port are flushed by the open: wait for its line.
    counter.strPortOpen = "port " + strSlave + " open";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !counter.bPortOpen && std::chrono::steady_clock::now() < until;) {
        pollfd p{console, POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
            for (ssize_t r; (r = read(console, buf, sizeof buf)) > 0;)
                counter.Feed(buf, static_cast<size_t>(r));
    }
    if (!counter.bPortOpen) {
        std::fprintf(stderr, "runner_bench: the host did not open %s\n", strSlave.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }

    const auto hostBefore = ThreadTimes(pid);
    const auto benchBefore = ThreadTimes(getpid());
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    // The terminal: writes the stream as fast as the line takes it and reads away what the host writes back
    // (acknowledgements and queries), apart from the console's reader as a real terminal is.
    std::atomic<bool> bDone{false};
    std::thread terminal([&] {
        pthread_setname_np(pthread_self(), "terminal");
        char back[4096];
        size_t nWritten = 0;
        while (!bDone) {
            // While the stream lasts, what came back is read whenever the line has room again, so that the
            // terminal's side does not wake for every acknowledgement; after it, whenever something comes.
            const bool bWriting = nWritten < stream.size();
            pollfd p{master, static_cast<short>(bWriting ? POLLOUT : POLLIN), 0};
            if (poll(&p, 1, 100) < 0)
                break;
            if (p.revents & POLLOUT)
                for (ssize_t w; nWritten < stream.size() &&
                                (w = write(master, stream.data() + nWritten, stream.size() - nWritten)) > 0;)
                    nWritten += static_cast<size_t>(w);
            while (read(master, back, sizeof back) > 0) {
            }
        }
    });
    while (counter.nMessages < nTotal && std::chrono::steady_clock::now() < deadline) {
        pollfd p{console, POLLIN, 0};
        if (poll(&p, 1, 100) < 0)
            break;
        if (p.revents & POLLIN)
            for (ssize_t r; (r = read(console, buf, sizeof buf)) > 0;)
                counter.Feed(buf, static_cast<size_t>(r));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto hostAfter = ThreadTimes(pid);
    const auto benchAfter = ThreadTimes(getpid());
    bDone = true;
    terminal.join();
    kill(pid, SIGTERM);
    int status = 0;
    // A host that does not stop within 10 s is killed.
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::printf("type %d, console %s: %ld of %ld messages shown in %.2f s: %.0f msgs/s\n", nTermType,
                bPtyConsole ? "pty" : "pipe", counter.nMessages, nTotal, seconds,
                counter.nMessages / seconds);
    // Where the time went: a thread near 100 % is what bounds the run.
    std::printf("  host threads: %s; benchmark: %s\n", BusyThreads(hostBefore, hostAfter, seconds).c_str(),
                BusyThreads(benchBefore, benchAfter, seconds).c_str());
    return counter.nMessages == nTotal ? 0 : 1;
}
