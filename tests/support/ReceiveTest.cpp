// The receive fixture's helpers.
#include "support/ReceiveTest.h"

// Helps receive tests by replaying one input under different cuts into reads and by reducing what
// the clock and port recorded to plain values that compare with ==.
std::vector<std::vector<int>> SettingsOf(const FakeClock& clock) {
    std::vector<std::vector<int>> out;
    for (const CSystemTime& st : clock.Settings())
        out.push_back({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds});
    return out;
}

// An input of three bytes is run as 3, 1+2, 2+1 and 1+1+1, four calls in all.
void ForEveryReading(const Bytes& input, const std::function<void(const std::vector<Bytes>&)>& run) {
    run({input});
    for (size_t at = 1; at < input.size(); ++at) {
        SCOPED_TRACE(::testing::Message() << "split at " << at);
        const auto cut = input.begin() + static_cast<long>(at);
        run({Bytes(input.begin(), cut), Bytes(cut, input.end())});
        // A fatal assertion inside run only returns from run, so the failure has to be looked up
        // here to end the loop.
        if (::testing::Test::HasFailure())
            return;
    }
    std::vector<Bytes> bytes;
    for (uint8_t x : input) bytes.push_back({x});
    SCOPED_TRACE("a byte at a time");
    run(bytes);
}

int ReceiveTest::Acks() const {
    // Type 0 ends it in the text tail, type 3 in the checksum tail.
    const Bytes text = FromHex("24 43 4F 53 53 2C 31 2C 19 0D 0A");
    const Bytes binary = FromHex("24 43 4F 53 53 2C 31 35");
    int n = 0;
    for (const Bytes& w : port->m_writes) n += w == text || w == binary ? 1 : 0;
    return n;
}
