// Faults on a real pseudo-terminal line against a running beidou-host: garbage between frames, truncated
// frames, bit flips, a 64 KiB burst, a flood of headers with huge length fields, and the device vanishing in
// the middle of a frame. After each, the process is still up, its memory is bounded, and valid frames sent
// after the fault are parsed and handed to the station protocol. The share of the valid frames inside the
// faulty stream that got through is printed per fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/TextUtil.h"
#include "tests/kit/Frames.h"

// Under AddressSanitizer freed memory sits in quarantine, so resident memory says nothing about growth there;
// its leak checker covers that build instead.
#if defined(__SANITIZE_ADDRESS__)
#define VRX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRX_ADDRESS_SANITIZER 1
#endif
#endif

#include "tests/faults/HostOnPty.h"

namespace {

using hostonpty::Host;
using hostonpty::Line;
using hostonpty::WaitFor;

namespace fr = kit;
namespace fs = std::filesystem;
using fr::Bytes;
using Clock = std::chrono::steady_clock;

// A family's data message carrying a marker the RAW protocol prints back as its text.
struct Family {
    const char* pszName;
    const char* pszParam2;
    std::function<Bytes(const Bytes&)> frame;
    Bytes hugeHeader;  // a header whose length field asks for far more than will ever come
};

void PrintTo(const Family& f, std::ostream* os) {
    *os << f.pszName;
}

const Family kFamilies[] = {
    {"RI", "TYPE:2", [](const Bytes& m) { return fr::Txxx(123456, 654321, m); }, fr::Text("$TXXX\xFF\xFF")},
    {"CST", "TYPE:0", [](const Bytes& m) { return fr::CstCout(m); },
     fr::Text("$COUT,1,0654321,0123456,12,00,0000,99999999,")},
    {"CSCT", "TYPE:1", [](const Bytes& m) { return fr::CsctCout(654321, m); },
     fr::Text("$COUT,1,00,0000,654321,0,00,99999999,")},
};

// One faulty stream: its bytes and the markers of the valid, untouched data messages inside it.
struct Stream {
    Bytes bytes;
    std::vector<std::string> markers;
};

class Marks {
public:
    std::string Next() { return FormatText("M%05dxxxxxx", m_n++); }

private:
    int m_n = 0;
};

Stream Clean(const Family& f, Marks& marks, int n) {
    Stream s;
    for (int i = 0; i < n; ++i) {
        s.markers.push_back(marks.Next());
        fr::Append(s.bytes, f.frame(fr::Text(s.markers.back())));
    }
    return s;
}

// Random bytes without '$' or '#', so that the garbage holds no header of its own.
Bytes Garbage(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& c : b) {
        do c = static_cast<uint8_t>(rng());
        while (c == '$' || c == '#');
    }
    return b;
}

using Maker = std::function<Stream(const Family&, Marks&, std::mt19937&)>;

struct Fault {
    const char* pszName;
    Maker make;
    bool bOneWrite = false;  // else written as a line delivers it: 64 bytes at a time, 2 ms apart
};

const Fault kFaults[] = {
    {"garbage between frames",
     [](const Family& f, Marks& marks, std::mt19937& rng) {
         Stream s;
         for (int i = 0; i < 100; ++i) {
             fr::Append(s.bytes, Garbage(rng, 1 + rng() % 40));
             s.markers.push_back(marks.Next());
             fr::Append(s.bytes, f.frame(fr::Text(s.markers.back())));
         }
         return s;
     }},
    {"truncated frames",
     [](const Family& f, Marks& marks, std::mt19937& rng) {
         Stream s;
         for (int i = 0; i < 100; ++i) {
             const std::string m = marks.Next();
             Bytes b = f.frame(fr::Text(m));
             if (i % 2 == 1) {
                 b.resize(1 + rng() % (b.size() - 1));
             } else {
                 s.markers.push_back(m);
             }
             fr::Append(s.bytes, b);
         }
         return s;
     }},
    {"bit flips",
     [](const Family& f, Marks& marks, std::mt19937& rng) {
         Stream s;
         for (int i = 0; i < 100; ++i) {
             const std::string m = marks.Next();
             Bytes b = f.frame(fr::Text(m));
             if (rng() % 3 == 0) {
                 b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
             } else {
                 s.markers.push_back(m);
             }
             fr::Append(s.bytes, b);
         }
         return s;
     }},
    {"64 KiB burst in one write",
     [](const Family& f, Marks& marks, std::mt19937&) {
         Stream s;
         while (s.bytes.size() < 65536 - 64) {
             s.markers.push_back(marks.Next());
             fr::Append(s.bytes, f.frame(fr::Text(s.markers.back())));
         }
         return s;
     },
     true},
    {"flood of huge length fields",
     [](const Family& f, Marks& marks, std::mt19937&) {
         Stream s;
         for (int i = 0; i < 2000; ++i) fr::Append(s.bytes, f.hugeHeader);
         for (int i = 0; i < 50; ++i) {
             fr::Append(s.bytes, f.hugeHeader);
             s.markers.push_back(marks.Next());
             fr::Append(s.bytes, f.frame(fr::Text(s.markers.back())));
         }
         return s;
     }},
};

// How many of the markers the host printed as a RAW message of exactly that text.
int Delivered(const std::string& output, const std::vector<std::string>& markers) {
    int n = 0;
    for (const std::string& m : markers) n += output.find("\"" + m + "\"") != std::string::npos;
    return n;
}

class FaultInjection : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / FormatText("beidou-faults-%d", static_cast<int>(getpid()));
        fs::create_directories(m_dir);
        m_link = (m_dir / "terminal").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Points the link at a fresh line and waits until the host holds it open.
    std::unique_ptr<Line> Plug(Host* pHost) {
        auto line = std::make_unique<Line>();
        EXPECT_TRUE(line->Ok());
        std::error_code ec;
        fs::remove(m_link, ec);
        fs::create_symlink(line->Slave(), m_link);
        if (pHost) {
            EXPECT_TRUE(WaitFor([&] { return pHost->HasOpen(line->Slave()); }, 5000))
                << "the host opened " << line->Slave() << "\n"
                << pHost->Output().substr(pHost->Output().size() > 800 ? pHost->Output().size() - 800 : 0);
            // The host flushes the line and sets it raw right after opening it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return line;
    }

    fs::path m_dir;
    std::string m_link;
};

TEST_P(FaultInjection, HostSurvivesAndKeepsDeliveringAfterEachFault) {
    const Family& fam = GetParam();
    auto line = Plug(nullptr);
    Host host(m_link, fam.pszParam2);
    ASSERT_TRUE(WaitFor([&] { return host.HasOpen(line->Slave()); }, 5000)) << host.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Marks marks;
    std::mt19937 rng(20261222);

    // Writes a stream as a serial line delivers it, in small pieces.
    auto trickle = [&](const Bytes& b) {
        for (size_t at = 0; at < b.size(); at += 64) {
            if (!line->Write(Bytes(b.begin() + static_cast<long>(at),
                                   b.begin() + static_cast<long>(std::min(b.size(), at + 64)))))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    // After a fault, clean frames come through again once the receive buffer's 255 bytes have turned over:
    // a header still waiting for its length holds back at most those. Clean frames go out one a write until
    // 20 in a row have arrived; returns how many were sent before that run began (-1: it never began).
    auto framesUntilRecovered = [&](const char* pszFault) {
        int streak = 0;
        int sent = 0;
        for (; sent < 80 && streak < 20; ++sent) {
            const std::string m = marks.Next();
            if (!line->Write(fam.frame(fr::Text(m))))
                break;
            const bool bArrived = WaitFor([&] { return Delivered(host.Output(), {m}) == 1; }, 1500);
            streak = bArrived ? streak + 1 : 0;
        }
        EXPECT_EQ(streak, 20) << fam.pszName << ", after " << pszFault << ": clean frames no longer arrive";
        return streak == 20 ? sent - 20 : -1;
    };

    const Stream warm = Clean(fam, marks, 20);
    ASSERT_TRUE(line->Write(warm.bytes));
    ASSERT_TRUE(WaitFor([&] { return Delivered(host.Output(), warm.markers) == 20; }, 5000)) << host.Output();
    const long rssBefore = host.RssKiB();

    for (const Fault& fault : kFaults) {
        const Stream s = fault.make(fam, marks, rng);
        ASSERT_TRUE(fault.bOneWrite ? line->Write(s.bytes) : trickle(s.bytes)) << fault.pszName;
        const int lost = framesUntilRecovered(fault.pszName);
        const int got = Delivered(host.Output(), s.markers);
        std::printf("%-4s %-28s %4d of %4d valid frames delivered (%5.1f%%); then %d clean frames lost\n",
                    fam.pszName, fault.pszName, got, static_cast<int>(s.markers.size()),
                    100.0 * got / static_cast<double>(s.markers.size()), lost);
        ASSERT_TRUE(host.Running()) << fault.pszName;
    }

    // The device vanishes in the middle of a frame and a new one appears behind the same path.
    {
        const std::string m = marks.Next();
        const Bytes half = fam.frame(fr::Text(m));
        ASSERT_TRUE(line->Write(Bytes(half.begin(), half.begin() + static_cast<long>(half.size() / 2))));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        line->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(host.Running()) << "after the device vanished";
        line = Plug(&host);
        const int lost = framesUntilRecovered("the device vanishing and coming back");
        std::printf("%-4s %-28s the half frame is lost; then %d clean frames lost on the new line\n",
                    fam.pszName, "device gone mid-frame", lost);
    }

    const long rssAfter = host.RssKiB();
    std::printf("%-4s resident memory %ld KiB before the faults, %ld KiB after\n", fam.pszName, rssBefore,
                rssAfter);
    EXPECT_TRUE(host.Running());
#ifndef VRX_ADDRESS_SANITIZER
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "resident memory grew by more than 8 MiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Families, FaultInjection, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
