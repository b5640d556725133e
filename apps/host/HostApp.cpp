// The runner: options or the configuration file into one model, validated, then the host object runs it;
// standard-input commands go to the host on their own thread.
#include "apps/host/HostApp.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "apps/common/Console.h"
#include "apps/common/Options.h"
#include "apps/host/Host.h"
#include "host/Protocol.h"
#include "host/builtin/BuiltinProtocols.h"
#include "host/config/Config.h"

#ifndef VRX_VERSION
// Fallback for a build that defines no VRX_VERSION; RunHost prints it for the version option.
#define VRX_VERSION "0"
#endif

namespace {

// Standard-input commands, run on their own thread.
class CCommandReader {
public:
    // The pipe lets Stop end a ReadLine that is waiting in poll. When it cannot be made, both ends
    // are -1, and the other methods test for that before they use them.
    explicit CCommandReader(CHost& host) : m_host(host) {
        if (pipe2(m_stopFds, O_CLOEXEC) != 0)
            m_stopFds[0] = m_stopFds[1] = -1;
    }
    ~CCommandReader() {
        for (int fd : m_stopFds)
            if (fd >= 0)
                close(fd);
    }

    // Runs on the standard-input thread until ReadLine returns false, which happens at end of
    // input, on a read error or after Stop.
    void Run() {
        std::string line;
        while (ReadLine(line)) Execute(line);
    }
    // Called from another thread than Run. The byte is not read back, so the pipe stays readable
    // and the reader also ends when it reaches poll only after this write.
    void Stop() {
        if (m_stopFds[1] >= 0) [[maybe_unused]]
            const ssize_t r = write(m_stopFds[1], "x", 1);
    }

private:
    // Splits off the first word and keeps the inner spaces of the remainder: "send 5 good  day"
    // gives the verb "send" and the rest "5 good  day", which Send splits once more.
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
            // With several channels the first word names the channel.
            int nChannel = 0;
            // With one channel the whole rest is the text and channel 0 is passed. With two or
            // more, "2 good day" gives channel 2 and "good day"; a missing number or text prints
            // the usage.
            if (m_host.Config().channels.size() > 1) {
                std::istringstream r(rest);
                if (!(r >> nChannel) || !std::getline(r >> std::ws, rest) || rest.empty()) {
                    std::fprintf(stderr, "usage: relay CHANNEL TEXT\n");
                    return;
                }
            }
            if (!m_host.QueueRelay(nChannel, rest))
                std::fprintf(stderr, "relay: no running channel %d\n", nChannel);
        } else if (verb == "quit") {
            m_host.RequestStop("quit");
        } else if (verb == "stop" || verb == "start") {
            std::string err;
            // The whole line goes over, verb included, because stop and start share this call.
            if (!m_host.SimulatorCommand(line, err))
                std::fprintf(stderr, "%s\n", err.c_str());
        } else {
            std::fprintf(
                stderr,
                "unknown command '%s' (commands: send STATION TEXT, relay TEXT, quit; simulated: stop N, "
                "start N)\n",
                line.c_str());
        }
    }

    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            // Buffered lines are served before polling: one read may bring several lines, and poll
            // does not report bytes already taken from standard input.
            if (const size_t nl = m_pending.find('\n'); nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            pollfd fds[2] = {{0, POLLIN, 0}, {m_stopFds[0], POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, is tried again. Without the pipe
            // just the first entry is polled, and fds[1].revents keeps its initial 0.
            if (poll(fds, m_stopFds[0] >= 0 ? 2 : 1, -1) < 0)
                continue;
            // Tested before standard input is read, so waiting input does not hold up a stop.
            if (fds[1].revents)
                return false;
            char buf[512];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                // A last line without a newline still counts as a command. The swap empties
                // m_pending, so the next call that meets the end of input returns false.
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
        // The text "stdin" tells the host where the command came from; the control API passes its
        // own origin through the same call.
        const CHost::CommandResult r = m_host.QueueCommand(nStation, text, "stdin");
        if (!r.bOk)
            std::fprintf(stderr, "send: %s\n",
                         r.bUnknownStation ? ("no station " + std::to_string(nStation) +
                                              (m_host.Config().channels.size() > 1 ? " on any channel"
                                                                                   : " on this channel"))
                                                 .c_str()
                                           : r.strError.c_str());
    }

    CHost& m_host;
    int m_stopFds[2] = {-1, -1};
    // Bytes read but not yet handed out as lines; may hold several lines or a part of one.
    std::string m_pending;
};

}  // namespace

// Maps the options field by field onto a model with one channel. RunHost still has to pass the
// result through Complete and Validate, as it does with a loaded file.
config::Config ConfigFromOptions(const CHostOptions& opt) {
    config::Config cfg;
    cfg.http.listen = opt.strHttp;
    config::ChannelConfig ch;
    ch.number = opt.nChannelNo;
    ch.name = opt.strChannelName;
    ch.port = opt.strPort;
    ch.simulate = opt.bSimulate;
    ch.baud = opt.nBaud;
    ch.rtscts = opt.bHardwareFlow;
    ch.param1 = opt.strParam1;
    ch.param2 = opt.strParam2;
    ch.protocols = opt.protocols;
    ch.relayProtocols = opt.relayProtocols;
    ch.resendMinutes = opt.nResendMinutes;
    ch.logBroadcasts = opt.bLogBroadcasts;
    const CSimOptions& s = opt.sim;
    ch.sim.type = s.nType;
    ch.sim.ownId = s.nOwnId;
    ch.sim.broadcastId = s.nBroadcastId;
    ch.sim.stations = s.nStations;
    ch.sim.firstAddress = s.nFirstStationAddress;
    ch.sim.firstNumber = s.nFirstNumber;
    ch.sim.period = s.dReportPeriod;
    ch.sim.interval = s.dSendInterval;
    ch.sim.timePeriod = s.dTimePeriod;
    ch.sim.beam = s.nBeam;
    ch.sim.protocol = s.strProtocol;
    ch.sim.messageBytes = s.nMessageBytes;
    cfg.channels.push_back(ch);
    cfg.sl651.centreAddress = opt.sl651.nCentre;
    cfg.sl651.reassemblySeconds = opt.sl651.nReassemblySeconds;
    config::StoreConfig& record = cfg.store;
    // Options that were not given leave the model's own default in place, so the defaults are kept
    // in StoreConfig alone.
    record.url = opt.strStore.value_or(record.url);
    record.outbox = opt.strOutbox.value_or(record.outbox);
    record.keepDays = opt.nKeepDays.value_or(record.keepDays);
    record.duplicateWindowMinutes = opt.nDupWindowMinutes.value_or(record.duplicateWindowMinutes);
    record.commandAttempts = opt.nCommandAttempts.value_or(record.commandAttempts);
    record.commandExpiryMinutes = opt.nCommandExpiryMinutes.value_or(record.commandExpiryMinutes);
    record.logToStore = opt.bLogToStore;
    for (const auto& o : opt.stations) {
        config::StationConfig st;
        st.number = o.nNumber;
        st.name = o.strName;
        // The options describe a single channel, so each station is tied to it.
        st.channel = ch.number;
        st.address = o.strAddress;
        st.protocol = o.strProtocol;
        st.sl651Address = o.strSl651Address;
        st.password = o.strSl651Password;
        st.reply = opt.sl651.strReply;
        st.allowControl = opt.sl651.bAllowControl;
        if (opt.sl651.zoneOffsetMin) {
            char zone[16];
            // The sign is printed apart from the absolute value, so that offsets under an hour
            // keep it: -30 gives "-00:30", where -30 / 60 alone would be 0. 480 gives "+08:00".
            std::snprintf(zone, sizeof zone, "%c%02d:%02d", *opt.sl651.zoneOffsetMin < 0 ? '-' : '+',
                          std::abs(*opt.sl651.zoneOffsetMin) / 60, std::abs(*opt.sl651.zoneOffsetMin) % 60);
            st.timeZone = zone;
        }
        cfg.stations.push_back(st);
    }
    return cfg;
}

// Returns 0 after help or version, 2 for bad options or a bad configuration, and otherwise the
// result of the host's run.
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

    config::Config cfg;
    std::vector<config::Diag> diags;
    if (!opt.strConfig.empty()) {
        if (config::LoadFile(opt.strConfig, cfg, diags))
            config::Complete(cfg);
    } else {
        cfg = ConfigFromOptions(opt);
        config::Complete(cfg);
    }
    // Has to come before Validate, which is given the registered protocol names to check the
    // configuration against.
    RegisterBuiltinProtocols();
    // Validation is skipped when loading already left diagnostics, so those are reported alone and
    // not mixed with errors that follow from a half-read model.
    if (diags.empty())
        diags = config::Validate(cfg, CProtocol::RegisteredNames());
    if (!diags.empty()) {
        for (const auto& d : diags)
            std::fprintf(stderr, "%s\n",
                         d.file.empty() ? ("beidou-host: " + d.text).c_str() : d.ToString().c_str());
        UnregisterBuiltinProtocols();
        return 2;
    }

    // Done before a thread is started here: new threads inherit the signal mask of the thread that
    // creates them.
    CHost::BlockSignals();
    CConsole console;
    console.SetLevel(LogLevelByName(opt.strLogLevel));
    // The host takes over the model, so cfg must not be used after this line. Console, host and
    // reader are declared in this order because each later one refers to an earlier one and is
    // destroyed first.
    CHost host(std::move(cfg), CHostRun{opt.strModule, opt.dDuration}, console);
    CCommandReader commands(host);
    std::thread stdinThread([&commands] { commands.Run(); });
    const int rc = host.Run();
    // The reader may be waiting for input when the host ends. It is woken and joined while the
    // host still exists, since its commands call into it.
    commands.Stop();
    stdinThread.join();
    return rc;
}
