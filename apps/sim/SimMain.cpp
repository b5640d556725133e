// beidou-sim: a simulated BeiDou user terminal on a new pseudo-terminal or on a serial device.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "apps/common/Options.h"
#include "apps/common/Pty.h"
#include "apps/sim/TerminalSim.h"
#include "host/SerialPort.h"

#ifndef VRX_VERSION
// Runs one simulated terminal over a file descriptor, which is either the master side of a new
// pseudo-terminal or an opened serial device. One thread runs the terminal on that descriptor and
// a second feeds lines from standard input to the same simulator, while the main thread waits for
// a signal or the end of the set duration. A shared stop flag ends both threads, and both are
// joined before the pseudo-terminal is closed. Bad options exit with 2, a failed setup with 1.
#define VRX_VERSION "0"
#endif

namespace {

// Called from the main thread and the input thread, so it keeps its time and text in local buffers
// and writes each line with a single printf. Nanoseconds are cut to milliseconds: 45678901 prints
// as .045.
void LogLine(const std::string& what, const std::string& text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%s.%03ld  terminal    %-6s  %s\n", stamp, ts.tv_nsec / 1000000, what.c_str(), text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CSimAppOptions opt;
    std::string err;
    switch (ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc), opt, err)) {
        case ParseResult::Help:
            std::fputs(SimUsage(), stdout);
            return 0;
        case ParseResult::Version:
            std::printf("beidou-sim %s\n", VRX_VERSION);
            return 0;
        case ParseResult::Error:
            std::fprintf(stderr, "beidou-sim: %s (see --help)\n", err.c_str());
            return 2;
        case ParseResult::Run:
            break;
    }

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Blocked before the threads start, because they inherit the mask: SIGINT and SIGTERM then
    // stay pending for sigtimedwait below instead of killing the process before its cleanup.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    CPty pty;
    // Declared out here so that the port outlives the worker, which holds only its raw descriptor.
    std::unique_ptr<CSerialPort> device;
    int fd = -1;
    if (opt.strDevice.empty()) {
        if (!OpenPty(pty)) {
            std::fprintf(stderr, "beidou-sim: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        fd = pty.nMaster;
        if (!opt.strLink.empty() && !ReplaceSymlink(pty.strSlave, opt.strLink)) {
            std::fprintf(stderr, "beidou-sim: cannot link %s: %s\n", opt.strLink.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::printf("terminal on %s\n", opt.strLink.empty() ? pty.strSlave.c_str() : opt.strLink.c_str());
    } else {
        device = std::make_unique<CSerialPort>(CSerialPort::Settings{opt.strDevice, opt.nBaud, false});
        if (!device->Open()) {
            std::fprintf(stderr, "beidou-sim: cannot open %s\n", device->LastError().c_str());
            return 1;
        }
        fd = device->Handle();
        std::printf("terminal on %s\n", opt.strDevice.c_str());
    }
    std::fflush(stdout);
    LogLine("start", "type-" + std::to_string(opt.sim.nType) + " terminal, own address " +
                         std::to_string(opt.sim.nOwnId) + ", broadcast address " +
                         std::to_string(opt.sim.nBroadcastId) + ", " + std::to_string(opt.sim.nStations) +
                         " " + opt.sim.strProtocol + " stations from address " +
                         std::to_string(opt.sim.nFirstStationAddress) + ", messages up to " +
                         std::to_string(opt.sim.nMessageBytes) + " bytes");

    CTerminalSim sim(opt.sim, LogLine);
    std::atomic<bool> stop{false};
    std::thread worker([&] { RunTerminal(sim, fd, stop); });
    // Operator commands on standard input: stop N, start N.
    std::thread input([&] {
        std::string pending;
        while (!stop) {
            pollfd p{0, POLLIN, 0};
            // The 100 ms timeout lets the loop see the stop flag while nobody types; a blocking
            // read would hold up the join at the end.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            // End of input ends only this thread; the terminal runs on, as when standard input is
            // /dev/null.
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
            // One read may bring several lines or part of one: "stop 3\nsta" runs "stop 3" and
            // keeps "sta" until the rest arrives.
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string err;
                if (!line.empty() && !sim.Command(line, err))
                    LogLine("error", err);
            }
        }
    });

    // Taken from the steady clock, so setting the system time does not move it. A duration of 1.5
    // gives 1500 ms; zero or less means run until a signal, and the deadline is then ignored.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(opt.dDuration * 1000));
    for (;;) {
        timespec ts{0, 100 * 1000 * 1000};
        // A timeout returns -1, which matches neither signal, so the deadline is checked about
        // every 100 ms.
        const int sig = sigtimedwait(&sigs, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        if (opt.dDuration > 0 && std::chrono::steady_clock::now() >= deadline)
            break;
    }
    stop = true;
    worker.join();
    input.join();
    if (!opt.strLink.empty())
        unlink(opt.strLink.c_str());
    ClosePty(pty);
    return 0;
}
