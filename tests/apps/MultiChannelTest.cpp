// beidou-host from a configuration file over pseudo-terminals: two channels of different terminal types in
// one process, each with its simulated terminal; UTF-8 names; the station table reloaded on SIGHUP; a file
// with errors refused with its lines; the port held against a second copy of the host, root or not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "PtyFixture.h"

namespace {

// Both names are spelled as UTF-8 bytes, three for each character, so the test does not depend on
// the encoding the compiler assumes for the source.
const std::string kWaterStation = "\xE6\xB0\xB4\xE6\x96\x87\xE7\xAB\x99";  // 水文站
const std::string kNorth = "\xE5\x8C\x97\xE4\xB8\x80";                     // 北一

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the whole text is in the file
    // before a host is started or signalled to read it. An existing file is replaced.
    std::ofstream(path) << text;
}

// Channel 1: a type-0 terminal with station 1; channel 2: a type-2 terminal with station 3.
std::string TwoChannels(const std::string& station1Name, const std::string& param2Of2 = "TYPE:2,SENDFREQ:1") {
    return "[[channel]]\nnumber = 1\nname = \"" + kNorth +
           "\"\nsimulate = 0\nparam2 = \"TYPE:0,SENDFREQ:1\"\nprotocols = [\"DEMO\"]\n"
           "sim_stations = 1\nsim_period = 2\n"
           "[[channel]]\nnumber = 2\nname = \"BD2\"\nsimulate = 2\nparam2 = \"" +
           param2Of2 +
           "\"\nprotocols = [\"DEMO\"]\nsim_stations = 1\nsim_first_address = 400001\nsim_first_number = 3\n"
           "sim_period = 2\n"
           "[[station]]\nnumber = 1\nname = \"" +
           station1Name +
           "\"\nchannel = 1\naddress = \"300001:0\"\n"
           "[[station]]\nnumber = 3\nname = \"Weir\"\nchannel = 2\naddress = \"400001:0\"\n";
}

// The line of the output that holds text, or "".
std::string LineWith(const std::string& out, const std::string& text) {
    // The first match wins, and the line comes back without its newline.
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            return line;
    return "";
}

// The body of a GET to the host's API on loopback.
std::string HttpGet(int port, const std::string& path) {
    // The result is all the host sends, status line and headers included, so callers search in it
    // and do not compare it whole. A failed connect or a short write gives "".
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            // The request asks for "Connection: close", so the end of the reply is the host
            // closing the socket, where read returns 0. On a connection kept open this loop would
            // block.
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0)
        close(fd);
    return out;
}

// Each test writes host.toml into its own folder, starts the host on it through Start, and then
// follows the host only by its output, its exit status and, in one test, its HTTP API. Expect and
// ExpectAfter record a failure without ending the test, so one run can show several missing texts.
class HostFromFile : public ::testing::Test {
protected:
    void Start(const std::string& text) {
        WriteFile(file, text);
        ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--config", file, "--duration", "40"}));
    }
    void Expect(const std::string& text, int ms) {
        EXPECT_TRUE(host.WaitForOutput(text, ms)) << "missing \"" << text << "\" in:\n" << host.Output();
    }
    // The text in what the host wrote from position from on.
    void ExpectAfter(size_t from, const std::string& text, int ms) {
        // Output() drains the pipe on each pass, so the search sees fresh text. With ms = 3000
        // there are 30 waits of 100 ms before the failure is recorded.
        for (int waited = 0; host.Output().find(text, from) == std::string::npos; waited += 100) {
            if (waited >= ms) {
                ADD_FAILURE() << "missing \"" << text << "\" after position " << from << " in:\n"
                              << host.Output();
                return;
            }
            // Serves as a 100 ms pause that keeps reading the host's output: the text waited for
            // is one the host is not expected to print.
            host.WaitForOutput("\x01never\x01", 100);
        }
    }

    // The order of the members matters: file is built from dir, and host is destroyed first, so
    // the process has ended before its folder is removed.
    TempDir dir;
    std::string file = dir.Path() + "/host.toml";
    ChildProcess host;
};

TEST_F(HostFromFile, TwoTerminalTypesInOneProcessEachWithItsSimulator) {
    Start(TwoChannels(kWaterStation));
    Expect(kWaterStation + " report:", 6000);
    Expect("Weir report:", 6000);
    Expect("station 1: acknowledgement received", 6000);
    Expect("station 3: acknowledgement received", 6000);
    // The three bytes are what the start of the station name turns into when its UTF-8 is taken
    // for GBK and encoded to UTF-8 again: E6 B0 reads as one GBK character, which is E5 A7 98 in
    // UTF-8.
    EXPECT_EQ(host.Output().find("\xE5\xA7\x98"), std::string::npos) << "no garbled name";  // 姘, of 姘存枃绔
    // Each channel's lines carry its name after the time and zone: the type-0 channel's state is derived from
    // its status sentences.
    EXPECT_EQ(LineWith(host.Output(), "derived: status sentence received").find(kNorth), 31u)
        << host.Output();
    // Station 3 is bound to channel 2 in the file, so the command has to leave through BD2
    // although the user names only the station.
    host.SendLine("send 3 HELLO");
    Expect("station 3: command \"HELLO\"", 6000);
    const std::string line = LineWith(host.Output(), "station 3: command");
    EXPECT_NE(line.find("BD2 terminal"), std::string::npos)
        << "the command went to channel 2's terminal: " << line;
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
    EXPECT_NE(host.Output().find("BEIDOU unregistered"), std::string::npos) << host.Output();
}

TEST_F(HostFromFile, AUtf8NameIsShownAndServedAsUtf8) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real number is read from the host's output below.
    Start("[http]\nlisten = \"127.0.0.1:0\"\n[[channel]]\nname = \"" + kNorth +
          "\"\nsimulate = 2\nprotocols = [\"DEMO\"]\nsim_stations = 1\nsim_period = 2\n"
          "[[station]]\nnumber = 1\nname = \"" +
          kWaterStation + "\"\naddress = \"300001:0\"\n");
    Expect(kWaterStation + " report:", 6000);
    const std::string at = "control API and page on http://127.0.0.1:";
    Expect(at, 3000);
    // The number begins right after the marker, and atoi stops at the first character that is not
    // a digit. Text without a number gives 0, which the next check refuses.
    const int port = std::atoi(host.Output().c_str() + host.Output().find(at) + at.size());
    ASSERT_GT(port, 0) << host.Output();
    EXPECT_NE(HttpGet(port, "/api/stations").find("\"" + kWaterStation + "\""), std::string::npos)
        << HttpGet(port, "/api/stations");
    EXPECT_NE(HttpGet(port, "/api/channels").find("\"" + kNorth + "\""), std::string::npos)
        << HttpGet(port, "/api/channels");
    EXPECT_EQ(host.Output().find("\xE5\xA7\x98"), std::string::npos) << "no garbled name";
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
}

TEST_F(HostFromFile, SighupReloadsTheStationTableAndRestartsOnlyAChangedChannel) {
    Start(TwoChannels("Dam"));
    Expect("Dam report:", 6000);
    // Taken before the file is rewritten. Texts such as "Weir report:" are printed again and
    // again, so without a starting position a line from before the signal could satisfy the check.
    size_t mark = host.Output().size();
    WriteFile(file, TwoChannels(kWaterStation));
    kill(host.Pid(), SIGHUP);
    ExpectAfter(mark, "reloaded " + file, 3000);
    ExpectAfter(mark, kWaterStation + " report:", 6000);
    // An absence proves something only once the reload is known to be over, so this follows the
    // waits for "reloaded" and for a report under the new name.
    EXPECT_EQ(host.Output().find("changed: restarting"), std::string::npos) << host.Output();

    mark = host.Output().size();
    // Only SENDFREQ of channel 2 differs from the file already loaded, 2 in place of 1, so channel
    // 2 alone may restart.
    WriteFile(file, TwoChannels(kWaterStation, "TYPE:2,SENDFREQ:2"));
    kill(host.Pid(), SIGHUP);
    ExpectAfter(mark, "channel 2 changed: restarting it", 3000);
    ExpectAfter(mark, "reloaded " + file, 3000);
    EXPECT_EQ(host.Output().find("channel 1 changed"), std::string::npos) << host.Output();
    ExpectAfter(mark, "station 3: acknowledgement received", 6000);

    // A broken file changes nothing: each error with its line, and the channels keep running.
    WriteFile(file,
              TwoChannels(kWaterStation) + "[[station]]\nnumber = 1\nchannel = 1\naddress = \"1:200\"\n");
    mark = host.Output().size();
    kill(host.Pid(), SIGHUP);
    ExpectAfter(mark, file + ":30: station 1 is defined twice (first at line 20)", 3000);
    ExpectAfter(mark, file + ":32: station 1: station index 200 is outside 0..159", 3000);
    ExpectAfter(mark, "the running configuration stays", 3000);
    ExpectAfter(mark, "Weir report:", 6000);
    ExpectAfter(mark, kWaterStation + " report:", 6000);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
}

TEST_F(HostFromFile, AFileWithErrorsStopsTheStartWithItsLines) {
    // The unknown key is on the fifth line, the number expected in the message. Exit status 2
    // stands for a refused configuration or command line here, where a port that cannot be used
    // gives 1 in the tests below.
    WriteFile(file, "[[channel]]\nnumber = 1\nsimulate = 1\nport = \"/dev/ttyS0\"\nbogus = 2\n");
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--config", file}));
    EXPECT_EQ(host.Wait(5000), 2);
    EXPECT_NE(host.Output().find(file + ":5: unknown key 'bogus' in [[channel]]"), std::string::npos)
        << host.Output();

    // The file still holds its bad key, yet the message looked for is the one about the two
    // options given together.
    ChildProcess clash;
    ASSERT_TRUE(clash.Start(BEIDOU_HOST, {"--config", file, "--port", "/dev/ttyS0"}));
    EXPECT_EQ(clash.Wait(5000), 2);
    EXPECT_NE(clash.Output().find("--port cannot go with --config"), std::string::npos) << clash.Output();
}

TEST_F(HostFromFile, AChannelWhosePortIsRefusedFailsAloneWhileTheOtherRuns) {
    // /dev/null can be opened but is no terminal, so channel 2 fails on every machine without
    // special hardware. Channel 1 is simulated and needs no device.
    Start(
        "[[channel]]\nnumber = 1\nsimulate = 1\nsim_stations = 1\nsim_period = 2\n"
        "[[channel]]\nnumber = 2\nname = \"Bad\"\nport = \"/dev/null\"\n");
    Expect("/dev/null is not a terminal device", 4000);
    // The error line must name the channel, or an operator with several channels could not tell
    // which one failed.
    EXPECT_NE(LineWith(host.Output(), "is not a terminal device").find("Bad "), std::string::npos)
        << host.Output();
    Expect("HYDRO-1 (0000300001) timed report", 6000);  // simulated stations speak SL651 by default
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
}

// A host whose terminal is not plugged in yet, with its record in the test's folder.
class CommandsAcrossAStop : public HostFromFile {
protected:
    // The store is a file in the test's folder and the second host is started on the same
    // host.toml, so a command recorded by the first run is found by the next one. Only the resend
    // time differs between the tests.
    std::string Config(int resendMinutes) const {
        return "[store]\nurl = \"sqlite:" + dir.Path() +
               "/beidou.db\"\n[http]\nlisten = \"off\"\n"
               "[[channel]]\nport = \"" +
               term.Link() +
               "\"\nparam2 = \"TYPE:0,SENDFREQ:1\"\n"
               "protocols = [\"RAW\"]\nresend_minutes = " +
               std::to_string(resendMinutes) +
               "\n"
               "[[station]]\nnumber = 2\nname = \"Weir\"\naddress = \"300002\"\n";
    }
    // Queues a command while the terminal is missing, so that it is still open when the host stops.
    void QueueAndStop(int resendMinutes) {
        // Each step waits for the host's answer to the one before: the command is sent once the
        // device is known to be missing, and SIGTERM follows only after "command queued", so the
        // stop cannot overtake the command.
        Start(Config(resendMinutes));
        Expect("the device is not there", 3000);
        host.SendLine("send 2 HELLO");
        Expect("command queued for station 2", 3000);
        EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
    }
    // Built after the base class, whose folder it uses. The link must lead nowhere until Plug() is
    // called, since QueueAndStop relies on a missing device.
    ScriptedTerminal term{dir.Path() + "/ttyBD"};
};

TEST_F(CommandsAcrossAStop, AQueuedCommandIsResumedAtTheNextStartAndWritten) {
    QueueAndStop(5);
    // The terminal appears between the two runs, so what it receives can come only from the second
    // host, which is sent no command of its own.
    term.Plug();
    ChildProcess second;
    ASSERT_TRUE(second.Start(BEIDOU_HOST, {"--config", file, "--duration", "20"}));
    EXPECT_TRUE(second.WaitForOutput("command resumed for station 2", 8000)) << second.Output();
    EXPECT_TRUE(term.WaitFor("$TTCA,1,300002,1,0,5,HELLO", 6000)) << second.Output();
    EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Output();
}

TEST_F(CommandsAcrossAStop, ACommandWhoseResendTimeRanOutIsDroppedWithWhy) {
    // With zero minutes to resend, the command has run out by the time the second host reads the
    // store, while the 5 minutes of the test above leave it open.
    QueueAndStop(0);
    term.Plug();
    ChildProcess second;
    ASSERT_TRUE(second.Start(BEIDOU_HOST, {"--config", file, "--duration", "20"}));
    EXPECT_TRUE(second.WaitForOutput("dropped: expired while the host was stopped", 8000)) << second.Output();
    // This spends the full 2.5 seconds when all is well. It comes after the "dropped" message, so
    // the host has already decided about the command while the terminal is listened to.
    EXPECT_FALSE(term.WaitFor("HELLO", 2500)) << "nothing goes out";
    EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Output();
}

// The bare programs a user without rights can run: the host and its libraries copied out of the build tree.
class Unprivileged {
public:
    // The object has to outlive every process started from Host(), because its folder and the
    // copies go with it.
    Unprivileged() {
        // mkdtemp creates the folder for its owner only; without this another user could not reach
        // the programs in it.
        chmod(m_dir.Path().c_str(), 0755);
        // Cuts the path at its last slash: "/b/beidou-host" gives "/b". The libraries are expected
        // beside the program and are copied side by side again.
        const std::string bin = std::string(BEIDOU_HOST).substr(0, std::string(BEIDOU_HOST).rfind('/'));
        for (const char* f : {"beidou-host", "libDIZOVEZ.so", "libVRXBeiDou.so"}) {
            std::ifstream in(bin + "/" + f, std::ios::binary);
            const std::string to = m_dir.Path() + "/" + f;
            std::ofstream(to, std::ios::binary) << in.rdbuf();
            // A stream creates files without execute permission, so the copied host could not be
            // run without this.
            chmod(to.c_str(), 0755);
        }
    }
    std::string Host() const { return m_dir.Path() + "/beidou-host"; }

private:
    TempDir m_dir;
};

class SecondCopy : public ::testing::Test {
protected:
    // The second copy must meet a port already taken, so the setup ends only when the first host
    // has reported it open.
    void SetUp() override {
        term.Plug();
        ASSERT_TRUE(
            first.Start(BEIDOU_HOST, {"--port", term.Link(), "--param2", "TYPE:0", "--duration", "20"}));
        ASSERT_TRUE(first.WaitForOutput("port " + term.Link() + " open", 3000)) << first.Output();
    }
    // Runs a second host on the same port and returns its exit status.
    int RunSecond(ChildProcess& second, const std::string& program, const std::vector<std::string>& prefix) {
        // The prefix is for a program that runs the host in its turn: its own options and the
        // host's path come first, then the host's options.
        std::vector<std::string> args = prefix;
        for (const char* a : {"--port", "", "--param2", "TYPE:0", "--duration", "5"}) args.push_back(a);
        // Fills the empty value after "--port". With no prefix it is at index 1; with the four
        // entries of asNobody it is at index 5.
        args[prefix.size() + 1] = term.Link();
        EXPECT_TRUE(second.Start(program, args));
        return second.Wait(8000);
    }

    // Destroyed in reverse order: the first host ends, then its terminal goes, then the folder
    // with the link.
    TempDir dir;
    ScriptedTerminal term{dir.Path() + "/ttyBD"};
    ChildProcess first;
};

TEST_F(SecondCopy, RootIsKeptOutByTheLock) {
    ChildProcess second;
    EXPECT_EQ(RunSecond(second, BEIDOU_HOST, {}), 1) << second.Output();
    EXPECT_NE(second.Output().find("is locked by another program"), std::string::npos) << second.Output();
    // The first copy still has its terminal, exclusively: the second did not clear the mode on its way out.
    const int fd = open(term.Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Starts at 0, so a failed query cannot pass for exclusive mode.
    int excl = 0;
    if (fd >= 0) {
        EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
        close(fd);
    }
    // Exclusive mode refuses an ordinary user's open but not that of a process with CAP_SYS_ADMIN.
    // Either the open failed, or it succeeded and the mode must read 1.
    EXPECT_TRUE(fd < 0 || excl == 1);
    // The first host has to show a sentence sent now, which proves that it still reads the port
    // after the second one has left.
    term.Write("$TSTA,1,1,3,0000000,234567,1,1,1,0000000000,\x05\r\n");
    EXPECT_TRUE(first.WaitForOutput("$TSTA", 3000)) << first.Output();
}

TEST_F(SecondCopy, AnotherUserIsKeptOutByTheExclusiveModeAndToldWhy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a copy as nobody";
    char target[512];
    // readlink adds no terminating zero, so one byte of the buffer is kept for it.
    const ssize_t n = readlink(term.Link().c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    Unprivileged copy;
    // The folder is closed to other users by default, and nobody has to pass through it to reach
    // the link.
    chmod(dir.Path().c_str(), 0755);
    // Readable and writable for everyone: what stops nobody is the exclusive mode alone.
    chmod(target, 0666);
    ChildProcess second;
    // setpriv replaces itself with the host after changing the user, so the status RunSecond
    // returns is the host's own.
    const std::vector<std::string> asNobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                               copy.Host()};
    EXPECT_EQ(RunSecond(second, "/usr/bin/setpriv", asNobody), 1) << second.Output();
    EXPECT_NE(second.Output().find("is held by another program in exclusive mode"), std::string::npos)
        << second.Output();

    // Without the rights on the device, the fix is named.
    first.Stop(SIGTERM);
    // The first host is stopped, so neither its lock nor its exclusive mode is in play; the
    // device's permissions alone turn nobody away.
    chmod(target, 0600);
    ChildProcess denied;
    EXPECT_EQ(RunSecond(denied, "/usr/bin/setpriv", asNobody), 1) << denied.Output();
    EXPECT_NE(denied.Output().find("permission denied"), std::string::npos) << denied.Output();
    EXPECT_NE(denied.Output().find("dialout"), std::string::npos) << denied.Output();
}

// The same bad port as in the two-channel test, but with no other channel left to run the host
// itself ends, with status 1.
TEST(HostPort, APathThatIsNoTerminalEndsTheOnlyChannel) {
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--port", "/dev/null", "--duration", "5"}));
    EXPECT_EQ(host.Wait(5000), 1) << host.Output();
    EXPECT_NE(host.Output().find("/dev/null is not a terminal device"), std::string::npos) << host.Output();
}

}  // namespace
