// Notification hooks: arguments and environment reach the program as given, never through a shell;
// failures and timeouts are answered, and the runner logs them without stopping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/alarms/Hooks.h"

namespace alarms {
namespace {

namespace fs = std::filesystem;

// Runs small shell scripts as hooks in a fresh temporary directory and judges them by the files
// they leave there and by the text RunHook returns, which is empty on success and a reason
// otherwise. The scripts write next to themselves, so Read can fetch their output by name. The
// last test goes through the queueing runner instead, whose destructor finishes the queue before
// the results are checked.
class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vrx-hook-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Script(const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        // The temporary stream closes at the end of this statement, so the script is complete
        // before anything runs it.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p;
    }
    std::string Read(const std::string& name) {
        // A file that doesn't exist reads as an empty string, so a script that left nothing behind
        // fails the comparison.
        std::ifstream f(dir / name);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    fs::path dir;
};

Change Sample() {
    // The value holds a command substitution; a shell that evaluated it would create a file.
    Alarm a = Alarm::Of("limit", "critical", 12, 1, "39", "$(touch pwned)");
    a.id = "17-x";
    a.raisedUtcMs = 1'766'000'000'000;
    return {true, a};
}

TEST_F(HookTest, ArgumentsAndEnvironmentArriveAsGivenWithoutAShell) {
    // Brackets around each argument show its borders: an element split at its spaces would appear
    // as several pairs.
    const std::string prog = Script("hook",
                                    "cd \"$(dirname \"$0\")\"\n"
                                    "for a in \"$@\"; do printf '[%s]' \"$a\"; done > args\n"
                                    "env | grep '^BEIDOU_ALARM_' | sort > env\n");
    Change c = Sample();
    c.alarm.element = "a b; $(touch pwned2) `touch pwned3`";
    EXPECT_EQ(RunHook({prog, 5}, MakeHookCall(c, "名 $(touch pwned4)")), "");
    EXPECT_EQ(Read("args"), "[raised][limit][12][a b; $(touch pwned2) `touch pwned3`]");
    const std::string env = Read("env");
    for (const char* line : {"BEIDOU_ALARM_ID=17-x\n", "BEIDOU_ALARM_STATE=raised\n",
                             "BEIDOU_ALARM_KIND=limit\n", "BEIDOU_ALARM_LEVEL=critical\n",
                             "BEIDOU_ALARM_STATION_NO=12\n", "BEIDOU_ALARM_STATION_NAME=名 $(touch pwned4)\n",
                             "BEIDOU_ALARM_VALUE=$(touch pwned)\n", "BEIDOU_ALARM_TIME=20"})
        EXPECT_NE(env.find(line), std::string::npos) << line << " not in\n" << env;
    // The script changes into this directory first, so a substitution evaluated by it would leave
    // its file here.
    for (const char* f : {"pwned", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
}

TEST_F(HookTest, FailuresAreAnswered) {
    EXPECT_EQ(RunHook({Script("fails", "exit 3\n"), 5}, MakeHookCall(Sample(), "")), "exit status 3");
    EXPECT_NE(RunHook({(dir / "missing").string(), 5}, MakeHookCall(Sample(), "")).find("cannot start"),
              std::string::npos);
    // The script kills its own shell, which gives an end by signal, not an exit status.
    EXPECT_NE(RunHook({Script("dies", "kill -9 $$\n"), 5}, MakeHookCall(Sample(), "")).find("signal 9"),
              std::string::npos);
}

TEST_F(HookTest, TimeoutKillsTheProgramAndWhatItStarted) {
    // The script stores the pid of its background sleep, then waits on it, so it is still running
    // when the 1 s limit expires.
    const std::string prog = Script("slow", "sleep 30 &\necho $! > \"$(dirname \"$0\")/child\"\nwait\n");
    EXPECT_EQ(RunHook({prog, 1}, MakeHookCall(Sample(), "")), "timed out after 1 s, killed");
    const pid_t child = std::stoi(Read("child"));
    // The background sleep was in the hook's process group: it is gone (or a zombie of init, soon reaped).
    bool gone = false;
    // The kill may take a moment to show, so this polls for up to 100 * 20 ms = 2 s.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string s;
        std::getline(stat, s);
        // An unreadable stat file means the process is gone; Z after the bracketed command name
        // marks a zombie.
        gone = s.empty() || s.find(") Z") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(HookTest, RunnerLogsFailuresAndGoesOn) {
    std::vector<std::string> lines;
    // Guards the lines because the runner may log from a thread of its own.
    std::mutex cs;
    {
        CHookRunner runner(
            {{Script("fails", "exit 1\n"), 5}, {Script("ok", "echo x >> \"$(dirname \"$0\")/ran\"\n"), 5}},
            [&](int, const std::string& l) {
                std::lock_guard lk(cs);
                lines.push_back(l);
            });
        runner.Post(Sample(), "");
        Change cleared = Sample();
        cleared.raised = false;
        runner.Post(cleared, "");
    }  // the destructor runs what is queued
    // Two changes went to two hooks: the failing one logs twice, the good one logs nothing and
    // appends x twice.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(raised limit): exit status 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("(cleared limit)"), std::string::npos) << lines[1];
    EXPECT_EQ(Read("ran"), "x\nx\n");
}

}  // namespace
}  // namespace alarms
