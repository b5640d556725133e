// Builders for what a terminal sends (one per sentence or frame kind), a random splitter into reads, and a
// fixture for driving the receive parsers.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/TestHost.h"

// CST "$COUT": six header fields, the length, the message, four closing bytes.
Bytes CstCout(const Bytes& message, const std::string& length = "");
// CSCT "$COUT": sender between the 4th and 5th comma, the length, the message, fifteen closing bytes.
Bytes CsctCout(int sender, const Bytes& message, const std::string& length = "");
// "$TSTA" of nBytes (at least 41) with the beam digit at offset 10 and the address at 20..25, CR LF last.
Bytes Tsta(char beam, int address, int nBytes = 52);
// "$BJXX" of exactly 33 bytes.
Bytes Bjxx(int local, int broadcast);
// "$SJXX" through its 7th comma, then a short tail.
Bytes Sjxx(int y, int mo, int d, int h, int mi, int s);
// "$TXXX" with L = n + 20 unless a length is given; nBits defaults to 8 n.
Bytes Txxx(int receiver, int sender, const Bytes& message, uint8_t crc = 0, int length = -1, int bits = -1);
// "$YHXX" of nLength bytes (at least 25) with the own address at 7..9 and "#BJXX" at 10.
Bytes Yhxx(int local, int broadcast, int nLength = 30);
// "#RQSJ", 12 bytes.
Bytes Rqsj(int y, int mo, int d, int h, int mi, int s);

// The stream cut at random points into reads of 1..nMax bytes.
std::vector<Bytes> SplitRandomly(const Bytes& stream, std::mt19937& rng, int nMax = 200);
// The clock settings made so far, each as year, month, day, hour, minute, second, milliseconds.
std::vector<std::vector<int>> SettingsOf(const FakeClock& clock);
// Random message bytes, n of them.
Bytes RandomBytes(std::mt19937& rng, int n);

// A channel of a terminal type with one protocol "P" that takes every non-empty message, the port open.
class ReceiveTest : public ChannelTest {
protected:
    void Open(const std::string& param2) {
        MakeChannel(param2, "", {"P"});
        protocols.Define("P", TestProtocols::TakesAll());
        ch->ReOpenComm();
    }
    // The messages handed to the protocol, in order.
    std::vector<Bytes> Dispatched() const {
        std::vector<Bytes> out;
        for (const auto& e : protocols.Events("decode")) out.push_back(e.data);
        return out;
    }
    int Acks() const;
};
