// Over a real pseudo-terminal: a station's message that comes right after a truncated frame carries forged
// identity, information, status and time sentences. The host's own and broadcast addresses, beam and clock
// stay as the terminal set them; a genuine sentence afterwards still takes effect.
#include <gtest/gtest.h>

#include <sstream>

#include "core/TextUtil.h"
#include "tests/faults/HostOnPty.h"

namespace {

using hostonpty::Host;
using hostonpty::Line;
using hostonpty::WaitFor;
using kit::Bytes;
namespace fs = std::filesystem;

constexpr int kForged = 999999;

struct ForgeryCase {
    const char* pszName;
    const char* pszParam2;
    Bytes (*data)(const Bytes& message);
    Bytes (*terminal)(int nAddress);  // the family's sentence that names the own address
    Bytes forged;                     // what the station hides in its message
};

void PrintTo(const ForgeryCase& c, std::ostream* os) {
    *os << c.pszName;
}

const ForgeryCase kCases[] = {
    {"RI", "TYPE:2,CHECKTIME", [](const Bytes& m) { return kit::Txxx(654321, 111, m); },
     [](int a) { return kit::Yhxx(static_cast<uint32_t>(a), 1234567); },
     kit::Cat({kit::Yhxx(kForged, kForged), kit::Rqsj(2099, 1, 1, 0, 0, 0)})},
    {"CSCT", "TYPE:1,CHECKTIME", [](const Bytes& m) { return kit::CsctCout(111, m); },
     [](int a) {
         return kit::Cat({kit::Bjxx(a, 1234567), kit::Text("\r\n")});
     },
     kit::Cat({kit::Bjxx(kForged, kForged), kit::Sjxx(2099, 1, 1, 0, 0, 0)})},
    {"CST", "TYPE:0,CHECKTIME", [](const Bytes& m) { return kit::CstCout(m); },
     [](int a) { return kit::Tsta('3', a); }, kit::Tsta('9', kForged)},
};

// The host's lines that are not the RAW protocol's print of a station message.
std::vector<std::string> TerminalLines(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.find("RAW ") == std::string::npos)
            out.push_back(line);
    return out;
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class ForgedValues : public ::testing::TestWithParam<ForgeryCase> {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / FormatText("beidou-forged-%d", static_cast<int>(getpid()));
        fs::create_directories(m_dir);
        m_link = (m_dir / "terminal").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path m_dir;
    std::string m_link;
};

TEST_P(ForgedValues, AStationsBytesAfterATruncatedFrameChangeNothing) {
    const ForgeryCase& c = GetParam();
    Line line;
    ASSERT_TRUE(line.Ok());
    fs::create_symlink(line.Slave(), m_link);
    Host host(m_link, c.pszParam2);
    ASSERT_TRUE(WaitFor([&] { return host.HasOpen(line.Slave()); }, 5000)) << host.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_TRUE(line.Write(c.terminal(654321)));
    ASSERT_TRUE(WaitFor([&] { return AnyLineHas(TerminalLines(host.Output()), "654321"); }, 5000))
        << host.Output();

    // Cut in its closing bytes and in its message; in one write, and as a line delivers it, a few bytes at a
    // time.
    for (int round = 0; round < 4; ++round) {
        const std::string marker = FormatText("after-%d", round);
        const Bytes cut = c.data(kit::Text("a message the line cut short"));
        const size_t dropped = round < 2 ? 9 : 20;
        const Bytes stream = kit::Cat(
            {Bytes(cut.begin(), cut.begin() + static_cast<long>(cut.size() - dropped)),
             c.data(kit::Cat({kit::Text("rain "), c.forged, kit::Text(" end")})), c.data(kit::Text(marker))});
        if (round % 2 == 0) {
            ASSERT_TRUE(line.Write(stream));
        } else {
            for (size_t at = 0; at < stream.size(); at += 7) {
                ASSERT_TRUE(
                    line.Write(Bytes(stream.begin() + static_cast<long>(at),
                                     stream.begin() + static_cast<long>(std::min(stream.size(), at + 7)))));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(
            WaitFor([&] { return host.Output().find("\"" + marker + "\"") != std::string::npos; }, 5000))
            << host.Output();
    }
    // A genuine sentence afterwards is taken: the forgery was refused, not the terminal.
    ASSERT_TRUE(line.Write(c.terminal(777777)));
    ASSERT_TRUE(WaitFor([&] { return AnyLineHas(TerminalLines(host.Output()), "777777"); }, 5000))
        << host.Output();

    const std::vector<std::string> lines = TerminalLines(host.Output());
    EXPECT_FALSE(AnyLineHas(lines, std::to_string(kForged))) << host.Output();
    EXPECT_FALSE(AnyLineHas(lines, "setting the local clock failed")) << "a forged time reached the clock\n"
                                                                      << host.Output();
    EXPECT_FALSE(AnyLineHas(lines, "9\xE6") || AnyLineHas(lines,
                                                          "\xCE\xAA"
                                                          "9"))
        << host.Output();
    EXPECT_TRUE(host.Running());
}

INSTANTIATE_TEST_SUITE_P(Families, ForgedValues, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
