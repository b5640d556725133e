// Console lines: GBK shown as UTF-8, control and invalid bytes escaped, where and direction words.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/Console.h"
#include "host/AcqThread.h"

// A lead byte takes the next byte with it only if the two form a valid pair. Otherwise it is
// escaped alone and the next byte is judged afresh: 81 20 becomes \x81 and a plain space, and B1
// 0A becomes two escapes, so a stray lead byte cannot carry a line feed through to the output.
TEST(Console, ShowsGbkAsUtf8AndEscapesEverythingElse) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"GBK text", "\xB1\xB1\xB6\xB7ID: 5", "\xE5\x8C\x97\xE6\x96\x97ID: 5"},  // 北斗
        {"the same characters again", "\xB1\xB1\xB1\xB1", "\xE5\x8C\x97\xE5\x8C\x97"},
        {"a bad pair twice", "\x81\x20\x81\x20", "\\x81 \\x81 "},
        {"long text: a control, DEL and GBK past eight bytes",
         "abcdefghi\x01jklmnop\x7Fqrstuvwxyz0123\xB1\xB1",
         "abcdefghi\\x01jklmnop\\x7Fqrstuvwxyz0123\xE5\x8C\x97"},
        {"0xFF then 0x7E in one word", "abcdefg\xFF~hijklmno", "abcdefg\\xFF~hijklmno"},
        {"escape sequence", "\x1B[2J\x1B]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07"},
        {"CR LF and NUL", std::string("a\r\n\0b", 5), "a\\x0D\\x0A\\x00b"},
        {"DEL, 0x80 and 0xFF", "\x7F\x80\xFF", "\\x7F\\x80\\xFF"},
        {"lead byte at the end", "A\xB1", "A\\xB1"},
        {"lead byte with a bad trail", "\x81\x20Z", "\\x81 Z"},
        {"lead byte before a control", "\xB1\x0A", "\\xB1\\x0A"},
    };
    // The case's name is printed on failure, since the escaped strings are hard to tell apart.
    for (const auto& c : cases) EXPECT_EQ(GbkToDisplay(c.in), c.out) << c.name;
}

TEST(Console, LinesNameWhereAndDirectionAndEndChannelStateInUpOrDown) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    CConsole console(f);
    CVRXAcqThread thread;
    // The same input direction is shown as "config" while the phase is on and as "in" once it is
    // off; the first two expected lines differ by this.
    console.SetConfigPhase(true);
    console.OnReportMsg(thread, kReportChannel, 0, kDirInput, "TYPE");
    console.SetConfigPhase(false);
    console.OnReportMsg(thread, kReportChannel, 0, kDirInput, "\x1B[31m");
    console.OnReportMsg(thread, kReportStation, 7, kDirOutput, "ack");
    console.OnReportMsg(thread, kReportStation, 0, kDirRelay, "packet");
    console.OnReportChState(thread, 0, nullptr, "NONE");
    console.OnReportChState(thread, 1, nullptr, "NONE");
    // Lines are buffered, so without this the file could still be empty when it is read.
    console.Flush();
    // C requires a flush or a repositioning between writing a stream and reading it; this also
    // goes back to the first line.
    std::rewind(f);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) text += buf;
    std::fclose(f);

    const char* expected[] = {
        "  channel     config  TYPE\n",
        "  channel     in      \\x1B[31m\n",
        "  station 7   out     ack\n",
        "  station 0   relay   packet\n",
        "  channel     state   NONE channel down\n",
        "  channel     state   NONE channel up\n",
    };
    size_t at = 0;
    for (const char* e : expected) {
        // Each search starts at the previous match, so the lines must come in this order. It
        // starts at the match, not after it, which works because no two expected texts are the
        // same.
        const size_t k = text.find(e, at);
        ASSERT_NE(k, std::string::npos) << "missing, in order: " << e << "\nin:\n" << text;
        at = k;
    }
    // Every line starts with a local date and time to the millisecond.
    EXPECT_EQ(text[4], '-');
    // In "2026-12-25 09:00:00.123" offset 4 is the first dash and offset 19 the point before the
    // milliseconds.
    EXPECT_EQ(text[19], '.');
}

TEST(Console, BufferedLinesReachTheFileWithoutAnExplicitFlush) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    auto console = std::make_unique<CConsole>(f);
    CVRXAcqThread thread;
    console->OnReportMsg(thread, kReportStation, 7, kDirOutput, "ack");
    // The flusher writes it out on its own; wait up to 5 s so that a loaded machine cannot fail this.
    std::string text;
    for (int i = 0; i < 500 && text.find("ack\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::fflush(f);
        // Each round reads the file again from its start and replaces the text, so a line caught
        // half written is seen whole the next time.
        std::rewind(f);
        text.clear();
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) text += buf;
    }
    EXPECT_NE(text.find("  station 7   out     ack\n"), std::string::npos) << text;
    // The console still writes to the file until it is gone, so it has to be destroyed before the
    // file is closed.
    console.reset();
    std::fclose(f);
}

TEST(Console, CrossThreadLinesBeyondTheBacklogAllArriveInTheirOrder) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;  // about 8 MB in all, several times the backlog bound
    {
        // The console lives in its own block. There is no Flush here: its destruction must write
        // out what is still buffered before the file is read below.
        CConsole console(f);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&console, t] {
                // The padding makes a line about 100 bytes long: enough to fill the backlog, yet
                // short enough for fgets to get a whole line into 256 bytes.
                const std::string pad(60, 'x');
                for (int i = 0; i < kLines; ++i)
                    console.Note("T" + std::to_string(t), "n", std::to_string(i) + " " + pad);
            });
        for (auto& th : threads) th.join();
    }
    std::rewind(f);
    // The next number expected from each thread. Lines of different threads may mix freely, but
    // within one thread they must count 0, 1, 2 without a gap or a repeat.
    int next[kThreads] = {};
    int lines = 0;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) {
        ++lines;
        int t = -1, i = -1;
        // "<date> <time>.<ms> <zone>  T<t>  n  <i> xxx..."
        const char* where = std::strstr(buf, "  T");
        ASSERT_NE(where, nullptr) << buf;
        // A blank in the format matches any run of spaces, so the width of the columns does not
        // matter.
        ASSERT_EQ(std::sscanf(where, "  T%d n %d", &t, &i), 2) << buf;
        ASSERT_TRUE(t >= 0 && t < kThreads) << buf;
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order: " << buf;
        ++next[t];
    }
    std::fclose(f);
    // The per-thread numbers cannot show lines lost at a thread's end; the total does.
    EXPECT_EQ(lines, kThreads * kLines);
}
