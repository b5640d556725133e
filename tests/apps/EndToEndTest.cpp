// beidou-host end to end over pseudo-terminals, one scripted terminal per type: queries, acknowledgements,
// station messages through the DEMO protocol, a "send" from standard input, broadcasts in their window,
// unplugging and re-plugging the terminal, and the clean stop. Bytes on the line are checked exactly.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <string>

#include "PtyFixture.h"
#include "apps/sim/TerminalSim.h"
#include "host/builtin/DemoFormat.h"

namespace {

// These identifiers have to fit in the three address bytes of a $TXSQ frame: 234567 is 03 94 47.
constexpr int kOwn = 234567;
constexpr int kBroadcast = 345678;
constexpr int kStation = 300001;

std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}
// The checksum used by both the sentences and the frames. It includes the leading dollar sign, and
// a byte that occurs twice cancels itself out.
unsigned char XorOf(const std::string& s) {
    unsigned char x = 0;
    for (unsigned char c : s) x ^= c;
    return x;
}
// Ends a sentence with a comma, one raw checksum byte that covers everything up to and including
// that comma, and CR LF. For "$QSTA,0" the byte is 03. It can be any value, a control character
// included, so the result is not plain text.
std::string TextTail(std::string s) {
    s += ',';
    return s + static_cast<char>(XorOf(s)) + "\r\n";
}
// The lowest n bytes of v, highest first: Be(300001, 3) is 04 93 E1.
std::string Be(unsigned v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
}
// A $TXSQ frame with its message block and both checksums; seq is given as its three bytes on the line.
std::string Txsq(unsigned local, unsigned dest, const std::string& seq, const std::string& payload) {
    // The first length counts the whole frame: 16 bytes of head, 7 before the payload, and two
    // checksums, 25 in all. The second counts the message block in bits, where 8 bytes surround
    // the payload. HELLO gives 5 + 25 = 30 bytes and 5 * 8 + 64 = 104 bits.
    const std::string head = "$TXSQ" + Be(static_cast<unsigned>(payload.size() + 25), 2) + Be(local, 3) +
                             "\x46" + Be(dest, 3) + Be(static_cast<unsigned>(payload.size() * 8 + 64), 2);
    // The three fixed bytes are given with their length because they begin with zeros. The block's
    // checksum covers the block alone and has to be added before the frame's, which covers it too.
    const std::string block = "\xD1" + seq + std::string("\x00\x00\x01", 3) + payload;
    const std::string body = head + block + static_cast<char>(XorOf(block));
    return body + static_cast<char>(XorOf(body));
}
// Byte order of the sequence number in frames to a station: 1 is 00 00 01.
std::string SeqBe(unsigned v) {
    return Be(v, 3);
}
// Byte order in the broadcast frame, lowest byte first: 2 is 02 00 00.
std::string SeqLe(unsigned v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}
// Station index 0 heard, nobody else.
std::string BitmapOfIndexZero() {
    // Two cleared bits mean heard, so FC marks the first station, and 39 bytes of FF fill the
    // bitmap to its 40 bytes.
    return "\xFC" + std::string(39, '\xFF');
}

// A time zone that puts the local clock a few seconds before the broadcast window at second 20 of each
// five-minute period, so the window comes without waiting or faking time.
std::string ZoneBeforeWindow() {
    const long s = static_cast<long>(std::time(nullptr) % 300);
    // The seconds to add so that the clock stands at second 17 of the period, three before the
    // window. At s = 100 it is 17 - 100 = -83, plus 300 = 217. Adding 300 before the last
    // remainder is needed because % keeps the minus sign in C++.
    const long delta = ((17 - s) % 300 + 300) % 300;
    char buf[48];
    // In a POSIX TZ string a negative offset lies east of UTC, so the minus sign moves the local
    // clock forward. 217 seconds give SIM-0:03:37.
    std::snprintf(buf, sizeof buf, "TZ=SIM-0:%02ld:%02ld", delta / 60, delta % 60);
    return buf;
}

class EndToEnd : public ::testing::Test {
protected:
    // The terminal is plugged in first, so the path exists when the host opens it. The simulator
    // object is not connected to anything: it only composes sentences with the same type and
    // identifiers, and the test writes them to the line itself.
    void StartHost(int type, const std::string& param2, const std::vector<std::string>& env = {}) {
        term.Plug();
        ASSERT_TRUE(
            host.Start(BEIDOU_HOST,
                       {"--port", term.Link(), "--param2", param2, "--protocols", "DEMO,RAW", "--station",
                        "1,DEMO-1," + std::to_string(kStation) + ":0", "--duration", "25"},
                       env));
        CSimOptions opt;
        opt.nType = type;
        opt.nOwnId = kOwn;
        opt.nBroadcastId = kBroadcast;
        words = std::make_unique<CTerminalSim>(opt, [](const std::string&, const std::string&) {});
    }
    // The terminal must receive exactly these bytes next (anything before them is shown on failure).
    void ExpectOnLine(const std::string& bytes, int ms, const char* what) {
        const bool ok = term.WaitFor(bytes, ms);
        EXPECT_TRUE(ok) << what << "\nexpected: " << HexOf(bytes) << "\nreceived: " << HexOf(term.Received())
                        << "\nhost output:\n"
                        << host.Output();
        // Drops everything up to the end of the match, so a later check for the same bytes, like
        // the second acknowledgement after re-plugging, needs them to be sent again.
        if (ok)
            term.ConsumeThrough(bytes);
    }
    // Unlike the line, the output is not consumed: a text that appeared earlier satisfies the
    // check at once. That is why the report after a re-plug carries WL=1.6 and not 1.5.
    void ExpectOutput(const std::string& text, int ms) {
        EXPECT_TRUE(host.WaitForOutput(text, ms)) << "missing \"" << text << "\" in:\n" << host.Output();
    }
    std::string Report(const std::string& values) const {
        return words->MessageFromSatellite(kStation, FormatDemoMessage({1, 'R', values}));
    }
    // The acknowledgement has the same bytes for each report, since it names the station and the
    // kind but not the values.
    static std::string Ack() { return FormatDemoMessage({1, 'K', "R"}); }
    // Unplugs the terminal, plugs a new one behind the same path; the host reopens it.
    void Replug() {
        term.Unplug();
        // The host must have noticed the loss before the new terminal appears; otherwise the
        // reopening would not be tested.
        ExpectOutput("reopening when the device is back", 6000);
        term.Plug();
        ExpectOutput("open again", 6000);
    }
    // Exit status 0 alone is not enough: the last words of the output show that the terminal was
    // also unregistered on the way out.
    void ExpectCleanStop(int sig) {
        EXPECT_EQ(host.Stop(sig), 0) << host.Output();
        EXPECT_NE(host.Output().find("BEIDOU unregistered"), std::string::npos) << host.Output();
    }

    // The order of these members matters. The terminal's path is built from dir, and destruction
    // runs backwards, so the host ends before its terminal and the terminal before its directory.
    TempDir dir;
    ScriptedTerminal term{dir.Path() + "/ttyBD"};
    ChildProcess host;
    std::unique_ptr<CTerminalSim> words;
};

}  // namespace

TEST_F(EndToEnd, Type0StatusQueryAcknowledgementsAndCommandsAsTextSentences) {
    StartHost(0, "TYPE:0,SENDFREQ:1");
    // The query comes unasked after the start. It is written out byte by byte, as a check on
    // TextTail that does not use TextTail: "$QSTA,0,", checksum 03, CR LF.
    ExpectOnLine(Bytes({0x24, 0x51, 0x53, 0x54, 0x41, 0x2C, 0x30, 0x2C, 0x03, 0x0D, 0x0A}), 3000,
                 "status query");

    term.Write(Report("WL=1.5"));
    ExpectOnLine(Bytes({0x24, 0x43, 0x4F, 0x53, 0x53, 0x2C, 0x31, 0x2C, 0x19, 0x0D, 0x0A}), 3000,
                 "acknowledgement");
    ExpectOutput("station 1   in      DEMO-1 report: WL=1.5", 2000);
    // The number before the text is the payload's length in bytes.
    ExpectOnLine(TextTail("$TTCA,1,300001:0,1,0," + std::to_string(Ack().size()) + "," + Ack()), 3000,
                 "station's acknowledgement");

    host.SendLine("send 1 HELLO");
    ExpectOnLine(TextTail("$TTCA,1,300001:0,1,0,5,HELLO"), 4000, "command");

    Replug();
    // A different value from the first report, so the output check below cannot be met by the
    // earlier line.
    term.Write(Report("WL=1.6"));
    ExpectOnLine(Bytes({0x24, 0x43, 0x4F, 0x53, 0x53, 0x2C, 0x31, 0x2C, 0x19, 0x0D, 0x0A}), 3000,
                 "acknowledgement after re-plugging");
    ExpectOutput("DEMO-1 report: WL=1.6", 2000);
    ExpectCleanStop(SIGTERM);
}

TEST_F(EndToEnd, Type1InformationQueryChannelStateBroadcastAndCommands) {
    StartHost(1, "TYPE:1,SENDFREQ:1,BRCTIME:20", {ZoneBeforeWindow()});
    // The checksum of "$HQYH,0,0," happens to be 00, so the sentence has a zero byte in it; Bytes
    // keeps it where a C string would end.
    ExpectOnLine(Bytes({0x24, 0x48, 0x51, 0x59, 0x48, 0x2C, 0x30, 0x2C, 0x30, 0x2C, 0x00, 0x0D, 0x0A}), 3000,
                 "information query");
    ExpectOutput("channel down", 2000);
    // Until this answer arrives the channel counts as down; the report is sent only once it is up.
    term.Write(words->InfoSentence());
    ExpectOutput("channel up", 2000);

    term.Write(Report("WL=1.5"));
    ExpectOutput("DEMO-1 report: WL=1.5", 2000);
    ExpectOnLine(TextTail("$TTCA,1,1,300001:0,1,0," + std::to_string(Ack().size()) + "," + Ack()), 3000,
                 "station's acknowledgement");

    // The report above is what makes station index 0 count as heard, so it has to come before the
    // window opens. The window is about three seconds after the start, hence the longer wait.
    ExpectOnLine(TextTail("$TTCA,2,1,345678,2,0,40," + BitmapOfIndexZero()), 8000, "broadcast");
    ExpectOutput("broadcast: heard stations: 0", 1000);

    host.SendLine("send 1 HELLO");
    ExpectOnLine(TextTail("$TTCA,2,1,300001:0,1,0,5,HELLO"), 4000, "command");

    Replug();
    term.Write(Report("WL=1.6"));
    ExpectOutput("DEMO-1 report: WL=1.6", 3000);
    ExpectCleanStop(SIGINT);
}

TEST_F(EndToEnd, Type2IdentityTimeFramesBroadcastAndCommandsAsFrames) {
    StartHost(2, "TYPE:2,SENDFREQ:1,BRCTIME:20", {ZoneBeforeWindow()});
    // The length 00 10 is 16, the size of the whole query, and the last byte is the XOR of the 15
    // before it.
    ExpectOnLine(Bytes({0x24, 0x59, 0x48, 0x5A, 0x4C, 0x00, 0x10, 0x00, 0x00, 0x00, 0x23, 0x48, 0x51, 0x42,
                        0x4A, 0x01}),
                 3000, "identity query");
    ExpectOutput("channel down", 2000);
    // Both frames go out in one write, so the host has to split them apart itself.
    term.Write(words->IdentityFrame() + words->TimeFrame());
    ExpectOutput("ID 345678", 2000);
    ExpectOutput("channel up", 2000);

    term.Write(Report("WL=1.5"));
    ExpectOutput("DEMO-1 report: WL=1.5", 2000);
    // Acknowledgement, broadcast and command share one sequence counter, 1, 2 and 3. Adding or
    // moving a send in this test changes the numbers expected after it.
    ExpectOnLine(Txsq(kOwn, kStation, SeqBe(1), Ack()), 3000, "station's acknowledgement");

    // The same counter, but with its bytes in the opposite order from the frames to the station.
    ExpectOnLine(Txsq(kOwn, kBroadcast, SeqLe(2), BitmapOfIndexZero()), 8000, "broadcast");

    host.SendLine("send 1 HELLO");
    ExpectOnLine(Txsq(kOwn, kStation, SeqBe(3), "HELLO"), 4000, "command");

    Replug();
    term.Write(Report("WL=1.6"));
    ExpectOutput("DEMO-1 report: WL=1.6", 3000);
    ExpectCleanStop(SIGTERM);
}

TEST_F(EndToEnd, Type3TextQueriesWithChecksumTailsAndFramesForData) {
    StartHost(3, "TYPE:3,SENDFREQ:1");
    // This type ends its text with the checksum directly: no comma before it and no CR LF after.
    // "$QSTA,0" gives 2F.
    ExpectOnLine(Bytes({0x24, 0x51, 0x53, 0x54, 0x41, 0x2C, 0x30, 0x2F}), 3000, "status query");

    term.Write(Report("WL=1.5"));
    ExpectOnLine(Bytes({0x24, 0x43, 0x4F, 0x53, 0x53, 0x2C, 0x31, 0x35}), 3000, "acknowledgement");
    ExpectOutput("DEMO-1 report: WL=1.5", 2000);
    // The own address is still the one the type gave (3): this terminal sent no status sentence.
    ExpectOnLine(Txsq(3, kStation, SeqBe(1), Ack()), 3000, "station's acknowledgement");

    host.SendLine("send 1 HELLO");
    // The sequence number is 2, not 3 as for type 2, because this host is started without a
    // broadcast time.
    ExpectOnLine(Txsq(3, kStation, SeqBe(2), "HELLO"), 4000, "command");

    Replug();
    term.Write(Report("WL=1.6"));
    ExpectOnLine(Bytes({0x24, 0x43, 0x4F, 0x53, 0x53, 0x2C, 0x31, 0x35}), 3000,
                 "acknowledgement after re-plugging");
    ExpectCleanStop(SIGTERM);
}

TEST_F(EndToEnd, StdinCommandsSendRelayRejectUnknownAndQuit) {
    // Started by hand, since StartHost has no relay options and uses another station and protocol
    // list. The zone puts the clock at second 17 of such a minute, which leaves 43 seconds to
    // reach the relay check.
    term.Plug();
    ASSERT_TRUE(host.Start(
        BEIDOU_HOST,
        {"--port", term.Link(), "--param1", "RELAYNO:300009", "--param2", "TYPE:0,SENDFREQ:1", "--protocols",
         "RAW", "--relay-protocols", "RAW", "--station", "2,Weir,300002", "--duration", "20"},
        {ZoneBeforeWindow()}));  // relay passes run in minutes divisible by five
    ExpectOnLine(TextTail("$QSTA,0"), 3000, "status query");
    // A bad line is answered with a message and the host goes on reading, as the sends that follow
    // show.
    host.SendLine("frobnicate 1");
    ExpectOutput("unknown command 'frobnicate 1'", 2000);
    host.SendLine("send 9 X");
    ExpectOutput("send: no station 9 on this channel", 2000);
    host.SendLine("relay R1");
    ExpectOnLine(TextTail("$TTCA,1,300009,1,0,2,R1"), 3000, "relay data to the relay station");
    EXPECT_NE(host.Output().find("station 0   relay   relay data of station 0: \"R1\""), std::string::npos)
        << host.Output();
    host.SendLine("send 2 SET 5,6");
    // The text has a comma of its own. It is not escaped; the length 7 in front tells where it
    // ends.
    ExpectOnLine(TextTail("$TTCA,1,300002,1,0,7,SET 5,6"), 4000, "command text sent as typed");
    host.SendLine("quit");
    // Waits without sending a signal, so the exit has to come from the quit line itself.
    EXPECT_EQ(host.Wait(3000), 0);
    EXPECT_NE(host.Output().find("stopped (quit)"), std::string::npos) << host.Output();
}

TEST(EndToEndSimulator, EveryTypeRunsAloneWithItsSimulatedTerminal) {
    // SL651 stations by default: a timed report, then an hourly one in two packets that the host confirms.
    ChildProcess hosts[4];
    // All four are started before the first is waited for, so the test takes about the six seconds
    // of one run.
    for (int t = 0; t < 4; ++t)
        ASSERT_TRUE(hosts[t].Start(
            BEIDOU_HOST, {"--simulate", std::to_string(t), "--sim-period", "2", "--duration", "6"}));
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(hosts[t].Wait(12000), 0) << "type " << t;
        const std::string& out = hosts[t].Output();
        for (const char* want :
             {"HYDRO-1 (0000300001) timed report 32H", "HYDRO-2 (0000300002) timed report 32H",
              "hourly report 34H", "packet 2/2 (report complete)", "station 1: confirmation of 34H",
              "BEIDOU unregistered"})
            EXPECT_NE(out.find(want), std::string::npos) << "type " << t << " lacks \"" << want << "\":\n"
                                                         << out;
        // These words would show that the simulated terminal did not accept something the host
        // sent, or that the port was closed, even if all the wanted lines are there.
        for (const char* bad : {"terminal    ignore", "terminal    refuse", "closed ("})
            EXPECT_EQ(out.find(bad), std::string::npos) << "type " << t << " has \"" << bad << "\":\n" << out;
    }
}

TEST(EndToEndSimulator, HostFollowsAStandaloneTerminalThatIsRestartedBehindItsLink) {
    TempDir dir;
    const std::string link = dir.Path() + "/ttySIM";
    // Used for both simulators, so the second one appears behind the same link as the first.
    const std::vector<std::string> simArgs = {"--type", "2",        "--link", link,         "--stations",
                                              "1",      "--period", "1.5",    "--protocol", "DEMO"};
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(BEIDOU_SIM, simArgs));
    // The host is given the link as its port, so the link has to exist before the host starts.
    ASSERT_TRUE(sim.WaitForOutput("terminal on " + link, 3000)) << sim.Output();
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--port", link, "--param2", "TYPE:2,SENDFREQ:1", "--protocols",
                                         "DEMO,RAW", "--station", "1,DEMO-1,300001:0", "--duration", "20"}));
    EXPECT_TRUE(host.WaitForOutput("DEMO-1 report:", 4000)) << host.Output();
    // Seen from the station's end, this covers the whole way round: report in, acknowledgement out
    // through the terminal.
    EXPECT_TRUE(sim.WaitForOutput("station 1: acknowledgement received", 4000)) << sim.Output();

    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_TRUE(host.WaitForOutput("reopening when the device is back", 3000)) << host.Output();
    // The host's output already holds a report line from the first terminal. The last search
    // starts from this position, so that only a report through the second one counts.
    const size_t before = host.Output().size();
    ChildProcess sim2;
    ASSERT_TRUE(sim2.Start(BEIDOU_SIM, simArgs));
    EXPECT_TRUE(host.WaitForOutput("open again", 4000)) << host.Output();
    EXPECT_TRUE(sim2.WaitForOutput("station 1: acknowledgement received", 6000)) << sim2.Output();
    // The host's console writes its lines a moment after the acknowledgement went out.
    EXPECT_TRUE(host.WaitForOutput("DEMO-1 report:", 2000, before)) << host.Output();
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.Output();
}

TEST(EndToEndSimulator, BadOptionsGiveOneLineAndStatusTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--baud", "7", "--port", "/dev/null"}, {"--simulate", "9"}, {"--bogus"}}) {
        ChildProcess host;
        ASSERT_TRUE(host.Start(BEIDOU_HOST, args));
        // Bad options end the host by itself with status 2; no signal is sent.
        EXPECT_EQ(host.Wait(3000), 2);
        const std::string out = host.Output();
        // The first newline is also the last character, which means exactly one line. With no
        // output at all both sides would be npos and equal, so the check of the prefix below is
        // needed as well.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        EXPECT_EQ(out.rfind("beidou-host: ", 0), 0u) << out;
    }
}
