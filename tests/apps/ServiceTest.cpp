// The host under a service manager: READY, STATUS and the watchdog on the notify socket, the rule that keeps
// the watchdog quiet while a channel thread is stuck, and log lines with their journal priority.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "PtyFixture.h"
#include "apps/common/Console.h"
#include "apps/host/HostChannel.h"
#include "apps/host/ServiceNotifier.h"

namespace {

// Sets only the two fields these tests vary. A lastPassMs of 0 stands for a channel that has made
// no pass yet.
CChannelStatus Channel(const std::string& state, int64_t lastPassMs) {
    CChannelStatus s;
    s.state = state;
    s.lastPassMs = lastPassMs;
    return s;
}

// The total number of stations is passed before the number heard, while the text has them the
// other way round. The second case checks the singular "channel" and a count of zero.
TEST(ServiceNotifier, StatusLineCountsChannelsUpAndStationsHeard) {
    EXPECT_EQ(CServiceNotifier::StatusLine({Channel("up", 1), Channel("down", 1)}, 40, 37),
              "2 channels, 1 up; 37 of 40 stations heard in the last hour");
    EXPECT_EQ(CServiceNotifier::StatusLine({Channel("up", 1)}, 3, 0),
              "1 channel, 1 up; 0 of 3 stations heard in the last hour");
}

// The link state does not matter here: a channel that is down but passed 900 ms ago is alive. One
// millisecond beyond kStuckMs is enough to fail, and one stuck channel outweighs the healthy ones.
TEST(ServiceNotifier, WatchdogOnlyWhileEveryRunningChannelPassedRecently) {
    const int64_t now = 100000;
    const int64_t stuck = now - CServiceNotifier::kStuckMs - 1;
    EXPECT_TRUE(
        CServiceNotifier::AllChannelsAlive({Channel("up", now - 50), Channel("down", now - 900)}, now));
    EXPECT_FALSE(CServiceNotifier::AllChannelsAlive({Channel("up", now - 50), Channel("down", stuck)}, now));
    EXPECT_FALSE(CServiceNotifier::AllChannelsAlive({Channel("starting", 0)}, now)) << "no pass yet";
    EXPECT_TRUE(CServiceNotifier::AllChannelsAlive({Channel("up", now), Channel("failed", 0)}, now))
        << "a failed channel runs no thread";
}

// The socket is bound before the host starts; otherwise its first message would have nowhere to go
// and be lost.
TEST(ServiceNotifier, TheHostSaysReadyStatusAndPingsTheWatchdog) {
    TempDir dir;
    const std::string path = dir.Path() + "/notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A receive timeout of 200 ms lets the loop come back to check its 5 second deadline even when
    // the host sends nothing.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    ChildProcess host;
    // The watchdog period is given in microseconds, so 400000 is 0.4 s, and three pings fit easily
    // into the 5 seconds.
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--simulate", "1", "--duration", "10"},
                           {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"}));
    std::string ready;
    int nPings = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && (ready.empty() || nPings < 3)) {
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        const std::string msg(buf, static_cast<size_t>(n));
        // READY is matched as a prefix because the same datagram goes on with the STATUS line
        // checked below. A ping must be the entire message.
        if (msg.rfind("READY=1", 0) == 0)
            ready = msg;
        nPings += msg == "WATCHDOG=1";
    }
    close(fd);
    EXPECT_NE(ready.find("STATUS=1 channel, "), std::string::npos) << ready;
    EXPECT_NE(ready.find("of 3 stations heard in the last hour"), std::string::npos) << ready;
    EXPECT_GE(nPings, 3);
    // Stop gives -1 when the host had to be killed, so 0 means it ended by itself after the
    // signal.
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
}

// While no sentence has come, last is 0 and the 3 minutes count from start; afterwards they count
// from last. The limit itself is already down: with last at 5000, a now of 184999 is up and 185000
// is down.
TEST(DerivedChannelState, DownThreeMinutesAfterTheLastStatusSentence) {
    constexpr int64_t kMin = 60 * 1000;
    const struct {
        int64_t last, start, now;
        const char* state;
    } rows[] = {
        {0, 1000, 1000 + 2 * kMin, ""},           // too early to say
        {0, 1000, 1000 + 3 * kMin, "down"},       // nothing in the first 3 minutes
        {5000, 1000, 5000 + 3 * kMin - 1, "up"},  // still within 3 minutes of the last one
        {5000, 1000, 5000 + 3 * kMin, "down"},    // 3 minutes without one
        {9 * kMin, 1000, 9 * kMin + 10, "up"},    // a new one brings it back
    };
    for (const auto& r : rows)
        EXPECT_EQ(DerivedChannelState(r.last, r.start, r.now), r.state) << r.last << " " << r.now;
}

// The watch must remember a partial match between reads, and report the header once, from the read
// that completes it. In "after a false start" the $ that breaks one match must also begin the
// next.
TEST(HeaderWatch, SeesAStatusHeaderWhereverTheReadsSplitIt) {
    const struct {
        const char* name;
        std::string stream;
        size_t end;  // one past the header's last byte; 0 for none
    } cases[] = {
        {"whole", "ab$TSTA,1,2", 7},
        {"at the start", "$TSTA,", 5},
        {"after a false start", "$TS$TST$TSTA", 12},
        {"none", "$TSTB,$TST,TSTA", 0},
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.stream.data());
        // Every split into two reads, and one byte per read: the read that completes the header says so.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            CHeaderWatch watch("$TSTA");
            const bool first = watch.Feed(p, cut);
            const bool second = watch.Feed(p + cut, c.stream.size() - cut);
            EXPECT_EQ(first, c.end != 0 && c.end <= cut) << c.name << " cut " << cut;
            EXPECT_EQ(second, c.end != 0 && c.end > cut) << c.name << " cut " << cut;
        }
        // A new watch, since the ones above have already consumed the stream. With end at 0 no
        // byte may report, because i + 1 is at least 1.
        CHeaderWatch watch("$TSTA");
        for (size_t i = 0; i < c.stream.size(); ++i)
            EXPECT_EQ(watch.Feed(p + i, 1), i + 1 == c.end) << c.name << " byte " << i;
    }
}

TEST(ConsoleLog, JournalLinesCarryTheirPriorityAndTheLevelFilters) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        // The console lives in its own block, so it is gone before the file is rewound and read.
        CConsole console(f);
        console.SetJournal(true);
        // Lower numbers are more severe: notice lets warning (4) and err (3) through and holds
        // back info (6).
        console.SetLevel(kLogNotice);
        console.Note("host", "port", "port gone", kLogWarning);
        console.Note("host", "note", "chatter", kLogInfo);
        console.Note("BD1", "failed", "not a terminal", kLogErr);
    }
    std::rewind(f);
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string out(buf, n);
    EXPECT_EQ(out.find("chatter"), std::string::npos) << out;
    // The prefix must be the very first thing on a line, as the journal reads the priority only
    // from there; hence the match at position 0 here and directly after a newline below.
    EXPECT_EQ(out.rfind("<4>host", 0), 0u) << out;
    EXPECT_NE(out.find("\n<3>BD1"), std::string::npos) << out;
}

// No journal mode is set, so this is the default form of a line, with a timestamp in front instead
// of a priority.
TEST(ConsoleLog, ATerminalLineShowsTheZone) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        CConsole console(f);
        console.Note("host", "start", "hello");
    }
    std::rewind(f);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string out(buf, n);
    // "2026-01-02 03:04:05.678 +0800  host ..."
    ASSERT_GT(out.size(), 30u) << out;
    // Date, time and milliseconds fill positions 0 to 22 and a space follows at 23, so the sign of
    // the zone is at 24. Either sign will do, as it depends on the machine; the length is asserted
    // first to keep the index in range.
    EXPECT_TRUE(out[24] == '+' || out[24] == '-') << out;
}

}  // namespace
