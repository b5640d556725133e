// Platform stand-ins: date-time arithmetic on the day scale, the clock setter's refusals, the byte array.
#include <climits>
#include <cstdio>

#include "core/TextUtil.h"
#include "host/ByteArray.h"
#include "host/Protocol.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/TestHost.h"

namespace {

// Pins the exact results that callers of the platform and host helpers can count on, mostly with
// expected values worked out by hand. The byte array is also run against a std::string that
// receives the same edits, and FormatText against snprintf. The tests are independent of each
// other; the one that replaces the installed clock puts the default back before it ends.
TEST(DateTime, DayScaleAndParts) {
    EXPECT_EQ(CDateTime().GetDays(), 0.0);
    EXPECT_EQ(CDateTime(1899, 12, 30, 0, 0, 0).GetTotalMilliseconds(), 0);
    EXPECT_EQ(CDateTime(1900, 1, 1, 0, 0, 0).GetDays(), 2.0);
    // Whole days count from 30 December 1899 and the fraction is the time of day, so noon adds
    // 0.5.
    EXPECT_EQ(CDateTime(1970, 1, 1, 12, 0, 0).GetDays(), 25569.5);
    const CDateTime t(2024, 2, 29, 23, 59, 58, 250);
    EXPECT_TRUE(t.IsValid());
    EXPECT_EQ(t.GetYear(), 2024);
    EXPECT_EQ(t.GetMonth(), 2);
    EXPECT_EQ(t.GetDay(), 29);
    EXPECT_EQ(t.GetHour(), 23);
    EXPECT_EQ(t.GetMinute(), 59);
    EXPECT_EQ(t.GetSecond(), 58);
    EXPECT_EQ(t.GetMillisecond(), 250);
    EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), "2024-02-29 23:59:58");
    // Two seconds after 23:59:58.250 is 00:00:00.250 on the next day. 2024 is a leap year, so 29
    // February is followed by 1 March; the format drops the milliseconds.
    EXPECT_EQ((t + CDateTimeSpan(0, 0, 0, 2)).Format("%Y%m%d %H:%M:%S"), "20240301 00:00:00");
    // Here Sunday counts as 1, whereas the wDayOfWeek of the clock setter counts Sunday as 0.
    EXPECT_EQ(CDateTime(2026, 12, 22, 0, 0, 0).GetDayOfWeek(), 3);  // a Tuesday
    // Six hours before day zero is -6/24. The hour must be counted up from the midnight before,
    // which gives 18, and not read from the size of the fraction, which would give 6.
    EXPECT_EQ(CDateTime(1899, 12, 29, 18, 0, 0).GetDays(), -0.25);
    EXPECT_EQ(CDateTime(1899, 12, 29, 18, 0, 0).GetHour(), 18);
    // This is one millisecond short of 18:07:10 and lies before day zero, where cutting a negative
    // count towards zero would show second 10 instead of 9.
    const CDateTime before(1899, 12, 29, 18, 7, 9, 999);
    EXPECT_EQ(before.GetHour() * 10000 + before.GetMinute() * 100 + before.GetSecond(), 180709);
}

// Values out of range are not carried over: hour 24 does not become midnight of the next day.
TEST(DateTime, ImpossibleValuesAreInvalid) {
    EXPECT_FALSE(CDateTime(2023, 2, 29, 0, 0, 0).IsValid());
    EXPECT_FALSE(CDateTime(2024, 13, 1, 0, 0, 0).IsValid());
    EXPECT_FALSE(CDateTime(2024, 1, 1, 24, 0, 0).IsValid());
    EXPECT_FALSE(CDateTime(2024, 1, 1, 0, 60, 0).IsValid());
}

TEST(DateTime, SecondEdgesCompareExactly) {
    const CDateTime t0(2026, 12, 22, 12, 0, 0);
    const CDateTime t60 = t0 + CDateTimeSpan(0, 0, 1, 0);
    EXPECT_EQ(t60 - t0, CDateTimeSpan(0, 0, 0, 60));
    EXPECT_FALSE(t60 - t0 > CDateTimeSpan(0, 0, 0, 60));
    EXPECT_TRUE(t60 + CDateTimeSpan::FromMilliseconds(1) - t0 > CDateTimeSpan(0, 0, 0, 60));
    EXPECT_EQ(t0 + CDateTimeSpan(0, 0, 1, 10), CDateTime(2026, 12, 22, 12, 1, 10));
    // Many small steps add up without drift.
    CDateTime t = t0;
    // One second is no exact binary fraction of a day, so a sum kept as floating-point days could
    // miss the final equality after 86400 steps.
    for (int i = 0; i < 86400; ++i) t += CDateTimeSpan(0, 0, 0, 1);
    EXPECT_EQ(t, CDateTime(2026, 12, 23, 12, 0, 0));
}

TEST(ClockSetter, RefusesImpossibleDatesAndTimes) {
    struct {
        // The third number in each row is the day of the week, so the day of the month comes
        // fourth.
        CSystemTime st;
        bool ok;
    } cases[] = {
        {{2026, 12, 0, 22, 10, 0, 0, 0}, true},
        {{2024, 2, 0, 29, 0, 0, 0, 0}, true},
        {{2023, 2, 0, 29, 0, 0, 0, 0}, false},
        {{2026, 0, 0, 1, 0, 0, 0, 0}, false},
        {{2026, 13, 0, 1, 0, 0, 0, 0}, false},
        {{2026, 4, 0, 31, 0, 0, 0, 0}, false},
        {{2026, 1, 0, 0, 0, 0, 0, 0}, false},
        {{2026, 1, 0, 1, 24, 0, 0, 0}, false},
        {{2026, 1, 0, 1, 0, 60, 0, 0}, false},
        {{2026, 1, 0, 1, 0, 0, 60, 0}, false},
        {{2026, 1, 0, 1, 0, 0, 0, 1000}, false},
        {{1600, 1, 0, 1, 0, 0, 0, 0}, false},
        {{1601, 1, 0, 1, 0, 0, 0, 0}, true},
        {{30827, 12, 0, 31, 23, 59, 59, 999}, true},
        {{30828, 1, 0, 1, 0, 0, 0, 0}, false},
        {{0xFFFF, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSettableLocalTime(c.st), c.ok)
            << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay << " " << c.st.wHour << ":"
            << c.st.wMinute << ":" << c.st.wSecond;
        // The system clock refuses before touching anything; a valid value may still fail without privilege.
        CSystemClock sys;
        // Only refused values go to the real clock, since an accepted one could change the time of
        // the machine running the test.
        if (!c.ok) {
            EXPECT_FALSE(sys.SetLocalTime(c.st));
        }
    }
}

TEST(ClockSetter, GoesThroughTheInstalledClockWithTheDayOfWeek) {
    FakeClock fake;
    InstallClock(&fake);
    // The day of the week is passed as 0 and arrives at the clock as 2, so SetLocalClock works it
    // out from the date.
    EXPECT_TRUE(SetLocalClock({2026, 12, 0, 22, 8, 30, 5, 0}));
    fake.m_bSetResult = false;
    EXPECT_FALSE(SetLocalClock({2026, 12, 0, 23, 8, 30, 5, 0}));
    // The fake is a local object, so it must be uninstalled before it goes out of scope.
    InstallClock(nullptr);
    const auto s = fake.Settings();
    // The fake records the refused setting as well, hence two entries.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].wDayOfWeek, 2);  // Tuesday, counted from Sunday = 0
    EXPECT_EQ(s[0].wHour, 8);
    EXPECT_EQ(s[1].wDay, 23);
}

TEST(ByteArray, AddAndRemoveKeepOrder) {
    CExByteArray a;
    const Bytes b = B("0123456789");
    a.Add(b.data(), 10);
    a.Remove(0, 2);  // front
    EXPECT_EQ(ToText(ToBytes(a)), "23456789");
    // The arguments are position and count: positions 5 and 6 of "23456789" hold 7 and 8, which
    // leaves "234569".
    a.Remove(5, 2);  // near the back
    EXPECT_EQ(ToText(ToBytes(a)), "234569");
    a.Remove(2, 1);  // front half
    EXPECT_EQ(ToText(ToBytes(a)), "23569");
    a.RemoveAt(4);
    EXPECT_EQ(ToText(ToBytes(a)), "2356");
    // Only one byte is left from position 3 on, so the count of 100 removes just the 6.
    a.Remove(3, 100);  // clipped
    a.Remove(-1, 2);   // ignored
    a.Remove(9, 1);    // ignored
    EXPECT_EQ(ToText(ToBytes(a)), "235");
    a.Add(b.data(), 3);
    EXPECT_EQ(ToText(ToBytes(a)), "235012");
    CExByteArray copy = a;
    a.RemoveAll();
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_EQ(ToText(ToBytes(copy)), "235012");
}

TEST(ByteArray, ConsumingFromTheFrontWhileAppendingStaysCorrect) {
    CExByteArray a;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        const unsigned char c[3] = {static_cast<unsigned char>('a' + i % 26),
                                    static_cast<unsigned char>('0' + i % 10), '|'};
        a.Add(c, 3);
        expected.append(reinterpret_cast<const char*>(c), 3);
        if (i % 3 == 0) {
            // In the first round only three bytes are there, so both this call and the erase below
            // remove three instead of four. After that the content grows by five bytes every three
            // rounds, which mixes front removal with appending at many sizes.
            a.Remove(0, 4);
            expected.erase(0, 4);
        }
    }
    EXPECT_EQ(ToText(ToBytes(a)), expected);
}

}  // namespace

namespace {

TEST(HexText, StringToBinInvertsBinToStringAndStopsAtTheFirstBadPair) {
    const Bytes all = FromHex("00 01 7F 80 AB FF");
    const std::string text = CProtocol::BinToString(all.data(), static_cast<int>(all.size()));
    EXPECT_EQ(text, "00017F80ABFF");
    CExByteArray back;
    EXPECT_EQ(CProtocol::StringToBin(text, back), text.size());
    EXPECT_EQ(Hex(ToBytes(back)), Hex(all));
    CExByteArray partial;
    // The result counts characters read, not bytes stored. Bytes decoded before the bad pair stay
    // in the array.
    EXPECT_EQ(CProtocol::StringToBin("abC0x1FF", partial), 4u);  // lower case is read; "x1" stops it
    EXPECT_EQ(Hex(ToBytes(partial)), "AB C0");
    CExByteArray odd;
    // A last digit without a partner is left unread.
    EXPECT_EQ(CProtocol::StringToBin("123", odd), 2u);
    EXPECT_EQ(Hex(ToBytes(odd)), "12");
}

}  // namespace

TEST(FormatText, PrintsWhatPrintfPrints) {
    char expected[256];
    // Same reads the shared buffer when it is called, so each snprintf has to come right before
    // its check.
    const auto Same = [&](const std::string& got) { EXPECT_EQ(got, std::string(expected)); };
    std::snprintf(expected, sizeof expected, "$TTCA,%d,1,%s,1,0,%d,", 300, "1234567:5", -12);
    Same(FormatText("$TTCA,%d,1,%s,1,0,%d,", 300, "1234567:5", -12));
    std::snprintf(expected, sizeof expected, "$TXSQ%04X%06X%02X%06X%04X", 27u, 0x1E240u, 0x46u, 0x12D687u,
                  80u);
    Same(FormatText("$TXSQ%04X%06X%02X%06X%04X", 27u, 0x1E240u, 0x46u, 0x12D687u, 80u));
    std::snprintf(expected, sizeof expected, "%s/%04d%02d%02d.TXT", "TEXT", 2026, 1, 5);
    Same(FormatText("%s/%04d%02d%02d.TXT", "TEXT", 2026, 1, 5));
    std::snprintf(expected, sizeof expected, "%d %d %05d %5d %x %u %c %% %8s", INT_MIN, INT_MAX, -42, -42,
                  255u, 4000000000u, 'Q', "pad");
    Same(FormatText("%d %d %05d %5d %x %u %c %% %8s", INT_MIN, INT_MAX, -42, -42, 255u, 4000000000u, 'Q',
                    "pad"));
    // Conversions outside the short list go to the C library, from the start of the text.
    std::snprintf(expected, sizeof expected, "%d %-6s|%.2f %lld", 7, "ab", 2.5, 1LL << 40);
    Same(FormatText("%d %-6s|%.2f %lld", 7, "ab", 2.5, 1LL << 40));
    const std::string strLong(600, 'x');
    EXPECT_EQ(FormatText("%s%.1f", strLong.c_str(), 1.0), strLong + "1.0") << "longer than the stack buffer";
    EXPECT_EQ(FormatText("%d:%s:%c", 1, strLong.c_str(), 'z'), "1:" + strLong + ":z") << "simple, but long";
    // The zero character is part of the result, so the length 3 is given explicitly; a comparison
    // through the snprintf buffer would end at it.
    EXPECT_EQ(FormatText("%c|%c", 'a', 0), std::string("a|\0", 3));
    EXPECT_EQ(FormatText("\xB7\xA2%s\xCB\xCD", "x"), "\xB7\xA2x\xCB\xCD");
}

TEST(FormatText, IntoAKeptTextReplacesItAndHexAppends) {
    std::string kept = std::string(700, 'o');
    EXPECT_EQ(FormatTextInto(kept, "%d-%s", 12, "ab"), "12-ab") << "a longer earlier text is replaced whole";
    const std::string strLong(600, 'y');
    EXPECT_EQ(FormatTextInto(kept, "%s%.1f", strLong.c_str(), 2.0), strLong + "2.0");
    // An empty result must also clear the 603 characters left by the call before.
    EXPECT_EQ(FormatTextInto(kept, "%s", ""), "");
    std::string hex = "$TXXX";
    const unsigned char bytes[] = {0x00, 0x0A, 0x7F, 0x80, 0xFF};
    // Unlike FormatTextInto, this keeps what the text already holds.
    AppendHex(hex, bytes, 5);
    EXPECT_EQ(hex, "$TXXX000A7F80FF");
    AppendHex(hex, bytes, 0);
    AppendHex(hex, bytes, -3);
    EXPECT_EQ(hex, "$TXXX000A7F80FF") << "no bytes append nothing";
}
