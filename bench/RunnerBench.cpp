// The runner at full speed on a pseudo-terminal: starts beidou-host on the terminal side of a new pty, writes
// N station messages of one family as fast as the pty takes them, and times until the host's console has
// shown every one of them (RAW reports one station line per message). Prints messages per second.
//
//   runner_bench HOST_BINARY TYPE [MESSAGES [STORE]]
// With STORE (a store URL), the host records into it; without, it runs with the record off.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Counts the RAW station lines in what the host printed so far; keeps an unfinished line for the next read.
struct LineCounter {
    std::string strPending;
    long nMessages = 0;
    void Feed(const char* p, size_t n) {
        strPending.append(p, n);
        size_t start = 0;
        for (size_t nl; (nl = strPending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (strPending.find(" RAW ", start) < nl)
                ++nMessages;
        }
        strPending.erase(0, start);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: runner_bench HOST_BINARY TYPE [MESSAGES]\n");
        return 2;
    }
    const std::string strHost = argv[1];
    const int nTermType = std::atoi(argv[2]);
    const long nTotal = argc > 3 ? std::atol(argv[3]) : 100000;
    const std::string strStore = argc > 4 ? argv[4] : "off";

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pty");
        return 1;
    }
    const std::string strSlave = ptsname(master);
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);

    int out[2];
    if (pipe(out) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(master);
        const std::string strParam = "TYPE:" + std::to_string(nTermType) + ",SENDFREQ:60";
        execl(strHost.c_str(), strHost.c_str(), "--port", strSlave.c_str(), "--param2", strParam.c_str(),
              "--protocols", "RAW", "--http", "off", "--store", strStore.c_str(), "--duration", "600",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);

    LineCounter counter;
    char buf[65536];
    // Wait for the host to have the port open: its configuration line comes after the open.
    usleep(500000);
    kit::Bytes stream;
    for (long i = 0; i < nTotal; ++i) kit::Append(stream, Message(nTermType, static_cast<int>(i)));

    const auto start = std::chrono::steady_clock::now();
    size_t nWritten = 0;
    const auto deadline = start + std::chrono::seconds(120);
    while (counter.nMessages < nTotal && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (nWritten < stream.size() ? POLLOUT : 0)), 0},
                         {out[0], POLLIN, 0}};
        if (poll(fds, 2, 100) < 0)
            break;
        if (fds[0].revents & POLLOUT) {
            const ssize_t w =
                write(master, stream.data() + nWritten, std::min<size_t>(4096, stream.size() - nWritten));
            if (w > 0)
                nWritten += static_cast<size_t>(w);
        }
        if (fds[0].revents & POLLIN)
            while (read(master, buf, sizeof buf) > 0) {
            }  // the host's acknowledgements and queries
        if (fds[1].revents & POLLIN)
            for (ssize_t r; (r = read(out[0], buf, sizeof buf)) > 0;)
                counter.Feed(buf, static_cast<size_t>(r));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("type %d: %ld of %ld messages shown in %.2f s: %.0f msgs/s\n", nTermType, counter.nMessages,
                nTotal, seconds, counter.nMessages / seconds);
    return counter.nMessages == nTotal ? 0 : 1;
}
