// The runner: module loading, database, channel thread, stdin commands, signals and the clean stop.
#include "apps/host/HostApp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "apps/common/Console.h"
#include "apps/common/Options.h"
#include "apps/common/Pty.h"
#include "apps/sim/TerminalSim.h"
#include "host/AcqThread.h"
#include "host/Channel.h"
#include "host/ChannelRunner.h"
#include "host/HostDatabase.h"
#include "host/SerialPort.h"
#include "host/Station.h"
#include "host/builtin/BuiltinProtocols.h"
#include "platform/DateTime.h"

#ifndef VRX_PLUGIN_RELDIR
#define VRX_PLUGIN_RELDIR "../lib/vrx/plugins"
#endif
#ifndef VRX_VERSION
#define VRX_VERSION "0"
#endif

namespace {

constexpr const char kModuleFile[] = "libVRXBeiDou.so";

std::string ExeDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string s(buf, static_cast<size_t>(n));
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

// The module next to the binary (build tree), else in the install's plug-in folder.
std::string FindModule() {
    const std::string dir = ExeDir();
    for (const std::string& p : {dir + "/" + kModuleFile, dir + "/" VRX_PLUGIN_RELDIR "/" + kModuleFile})
        if (access(p.c_str(), R_OK) == 0)
            return p;
    return dir + "/" + kModuleFile;
}

void FillDatabase(const CHostOptions& opt) {
    CHostDatabase& db = CHostDatabase::Instance();
    const std::string key = CCommChannel::GetName(opt.nChannelNo, opt.strChannelName, 0);
    CCommChannel def;
    def.m_strParam1 = opt.strParam1;
    def.m_strParam2 = opt.strParam2;
    def.m_strProtocolGroup = "PROTOCOLS/" + key;
    def.m_strRelayGroup = "RELAY/" + key;
    def.m_nResendMinutes = opt.nResendMinutes;
    db.SetChannel(key, def);
    db.SetGroup(def.m_strProtocolGroup, opt.protocols);
    db.SetGroup(def.m_strRelayGroup, opt.relayProtocols);
    for (const auto& s : opt.stations) {
        CHostDatabase::Station st;
        st.nStationNo = s.nNumber;
        st.strName = s.strName;
        st.callSets[key] = {s.strProtocol, s.strAddress};
        db.SetStation(st);
    }
    db.SetSysInfo(true, opt.bLogBroadcasts ? 1 : 0);
}

// Standard-input commands, run on their own thread with the host's locks.
class CCommandReader {
public:
    CCommandReader(CVRXAcqThread& thread, CChannelRunner& runner, CConsole& console, const CHostOptions& opt)
        : m_thread(thread), m_runner(runner), m_console(console), m_opt(opt) {
        if (pipe2(m_stopFds, O_CLOEXEC) != 0)
            m_stopFds[0] = m_stopFds[1] = -1;
    }
    ~CCommandReader() {
        for (int fd : m_stopFds)
            if (fd >= 0)
                close(fd);
    }

    void Run() {
        std::string line;
        while (ReadLine(line)) Execute(line);
    }
    void Stop() {
        if (m_stopFds[1] >= 0) [[maybe_unused]]
            const ssize_t r = write(m_stopFds[1], "x", 1);
    }
    std::atomic<bool> m_bQuit{false};

    void Execute(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb.empty())
            return;
        std::string rest;
        std::getline(in >> std::ws, rest);
        if (verb == "send") {
            Send(rest);
        } else if (verb == "relay" && !rest.empty()) {
            m_thread.AddRelayString(0, rest);
            m_console.Note("host", "relay", "relay data queued: " + rest);
            m_runner.Wake();
        } else if (verb == "quit") {
            m_bQuit = true;
        } else {
            std::fprintf(stderr, "unknown command '%s' (commands: send STATION TEXT, relay TEXT, quit)\n",
                         line.c_str());
        }
    }

private:
    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            if (const size_t nl = m_pending.find('\n'); nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            pollfd fds[2] = {{0, POLLIN, 0}, {m_stopFds[0], POLLIN, 0}};
            if (poll(fds, m_stopFds[0] >= 0 ? 2 : 1, -1) < 0)
                continue;
            if (fds[1].revents)
                return false;
            char buf[512];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                if (!m_pending.empty()) {
                    line.swap(m_pending);
                    return true;
                }
                return false;
            }
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }

    void Send(const std::string& args) {
        std::istringstream in(args);
        int nStation = 0;
        std::string text;
        if (!(in >> nStation) || !std::getline(in >> std::ws, text) || text.empty()) {
            std::fprintf(stderr, "usage: send STATION TEXT\n");
            return;
        }
        CHostDatabase::Station st;
        const std::string key = CCommChannel::GetName(m_opt.nChannelNo, m_opt.strChannelName, 0);
        if (!CHostDatabase::Instance().FindStation(nStation, st) || !st.callSets.count(key)) {
            std::fprintf(stderr, "send: no station %d on this channel\n", nStation);
            return;
        }
        const auto& call = st.callSets[key];
        auto* cmd = new CRTUCommand;
        cmd->m_nKind = 0;
        cmd->m_nWait = 0;
        cmd->m_nStationNo = nStation;
        cmd->m_strProtocol = call.strProtocol;
        cmd->m_tmDue = CDateTime::GetCurrentTime();
        cmd->m_tmQueued = cmd->m_tmDue;
        cmd->m_strAddress = call.strAddress;
        cmd->m_strDesc = "command to " + st.strName + ": " + text;
        cmd->m_Data.Add(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        {
            std::lock_guard<std::mutex> lock(m_thread.m_csCommand);
            m_thread.m_CommandList.push_back(cmd);
        }
        m_console.Note("host", "cmd", "command queued for station " + std::to_string(nStation) + ": " + text);
        m_runner.Wake();
    }

    CVRXAcqThread& m_thread;
    CChannelRunner& m_runner;
    CConsole& m_console;
    const CHostOptions& m_opt;
    int m_stopFds[2] = {-1, -1};
    std::string m_pending;
};

struct CSimulatedTerminal {
    CPty pty;
    std::unique_ptr<CTerminalSim> sim;
    std::atomic<bool> bStop{false};
    std::thread thread;
};

}  // namespace

int RunHost(int argc, char** argv) {
    CHostOptions opt;
    std::string err;
    const ParseResult pr = ParseHostOptions(std::vector<std::string>(argv + 1, argv + argc), opt, err);
    if (pr == ParseResult::Help) {
        std::fputs(HostUsage(), stdout);
        return 0;
    }
    if (pr == ParseResult::Version) {
        std::printf("beidou-host %s\n", VRX_VERSION);
        return 0;
    }
    if (pr == ParseResult::Error) {
        std::fprintf(stderr, "beidou-host: %s (see --help)\n", err.c_str());
        return 2;
    }

    // Signals are taken by the main thread alone.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CConsole console;
    const std::string modulePath = opt.strModule.empty() ? FindModule() : opt.strModule;
    void* hModule = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!hModule) {
        std::fprintf(stderr, "beidou-host: cannot load the channel module: %s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<void (*)()>(dlsym(hModule, "VRXLibInit"));
    CChannelInfo::Kind kind;
    if (!init || (init(), !CChannelInfo::Find("BEIDOU", kind)) || !kind.pfnFactory) {
        std::fprintf(stderr, "beidou-host: %s does not register the channel kind BEIDOU\n",
                     modulePath.c_str());
        dlclose(hModule);
        return 1;
    }
    RegisterBuiltinProtocols();
    FillDatabase(opt);

    CSimulatedTerminal simulated;
    if (opt.bSimulate) {
        if (!OpenPty(simulated.pty)) {
            std::fprintf(stderr, "beidou-host: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
            dlclose(hModule);
            return 1;
        }
        opt.strPort = simulated.pty.strSlave;
        simulated.sim = std::make_unique<CTerminalSim>(
            opt.sim, [&console](const std::string& what, const std::string& text) {
                console.Note("terminal", what, text);
            });
    }

    auto port =
        std::make_shared<CSerialPort>(CSerialPort::Settings{opt.strPort, opt.nBaud, opt.bHardwareFlow});
    std::unique_ptr<CVRXAcqThread> channel(kind.pfnFactory(nullptr));
    if (!channel) {
        std::fprintf(stderr, "beidou-host: the channel could not be created\n");
        dlclose(hModule);
        return 1;
    }
    channel->SetChannel(opt.nChannelNo, opt.strChannelName);
    channel->SetPort(port);
    channel->SetReportSink(&console);

    console.Note(
        "host", "start",
        "beidou-host " VRX_VERSION ": channel " + std::to_string(opt.nChannelNo) + " " + opt.strChannelName +
            " on " + opt.strPort +
            (opt.bSimulate ? " (simulated type-" + std::to_string(opt.sim.nType) + " terminal)" : "") + ", " +
            opt.strParam2);
    if (!port->Open()) {
        std::fprintf(stderr, "beidou-host: cannot open %s (%s); retrying on every pass\n",
                     opt.strPort.c_str(), port->LastError().c_str());
    }
    if (opt.bSimulate) {
        simulated.thread = std::thread(
            [&simulated] { RunTerminal(*simulated.sim, simulated.pty.nMaster, simulated.bStop); });
    }

    CChannelRunner runner(*channel);
    bool bEverOpen = false;
    runner.m_onInitialized = [&console] { console.SetConfigPhase(false); };
    runner.m_onPortChange = [&](bool bOpen) {
        if (bOpen)
            console.Note("host", "port", "port " + opt.strPort + (bEverOpen ? " open again" : " open"));
        else if (!bOpen)
            console.Note("host", "port",
                         "port " + opt.strPort + " closed (" + port->LastError() +
                             "); reopening when the device is back");
        bEverOpen = bEverOpen || bOpen;
    };
    console.SetConfigPhase(true);
    std::thread channelThread([&runner] { runner.Run(); });

    CCommandReader commands(*channel, runner, console, opt);
    std::thread stdinThread([&commands] { commands.Run(); });

    // Wait for a signal, "quit" or the end of the run.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(opt.dDuration * 1000));
    std::string why;
    for (;;) {
        timespec ts{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&sigs, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            why = sig == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }
        if (commands.m_bQuit) {
            why = "quit";
            break;
        }
        if (opt.dDuration > 0 && std::chrono::steady_clock::now() >= deadline) {
            why = "end of --duration";
            break;
        }
    }

    runner.Stop();
    channelThread.join();
    commands.Stop();
    stdinThread.join();
    // The channel object closes its port as it goes.
    channel.reset();
    if (opt.bSimulate) {
        simulated.bStop = true;
        simulated.thread.join();
        ClosePty(simulated.pty);
    }
    UnregisterBuiltinProtocols();
    dlclose(hModule);
    const bool bGone = !CChannelInfo::Find("BEIDOU", kind);
    console.Note("host", "stop",
                 "stopped (" + why + "); channel closed, module unloaded" +
                     (bGone ? ", BEIDOU unregistered" : ", BEIDOU still registered"));
    return 0;
}
