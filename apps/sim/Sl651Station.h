// A simulated hydrological station speaking SL651 (HEX encoding): timed and hourly reports whose values are
// a pure function of the station and the minute, sent within the card's message size (multi-packet when
// longer), and answers to the centre's queries and clock setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/protocols/sl651/Sl651Codec.h"

// The values a simulated station reports for a minute (minutes since 1970 on the station's clock), as the
// exact decimal texts it sends.
struct CSl651SimValues {
    std::string rain;     // PJ, mm: the rain of the 5 minutes that end at this minute
    std::string total;    // PT, mm
    std::string level;    // Z, m
    std::string levelCm;  // the relative level of the 5-minute series, m with two decimals
    std::string battery;  // VT, V
    uint32_t status = 0;  // ZT: bit 7 door closed, bit 1 battery low, bit 0 mains failure
};
CSl651SimValues Sl651SimValues(int nStation, long long minute);

// The SL651 address of the simulated station with this BeiDou address: "00" and eight decimal digits.
std::string Sl651SimAddress(int nBeiDouAddress);

class CSl651SimStation {
public:
    CSl651SimStation(int nStation, int nBeiDouAddress, int nMessageBytes);

    // The messages of the next report at this station time: timed reports, every fourth (from the second)
    // an hourly one (more messages when one does not fit the card).
    std::vector<std::string> NextReport(const sl651::Time& now);
    // What the station does with a message from the centre: its answer messages, and one line for the log.
    std::vector<std::string> Receive(const std::string& payload, const sl651::Time& now, std::string& log);

    const std::string& Address() const { return m_strAddress; }

private:
    std::vector<std::string> Send(uint8_t fc, const std::vector<uint8_t>& body);
    std::vector<uint8_t> Start(const sl651::Time& now, bool bClass);
    std::vector<std::string> PeriodAnswer(const uint8_t* d, size_t n, const sl651::Time& now);

    int m_nStation;
    int m_nMessageBytes;
    std::string m_strAddress;
    uint8_t m_address[5] = {};
    uint16_t m_nSerial = 0;
    int m_nReports = 0;
    std::vector<std::string> m_lastPackets;  // for a packet the centre asks again
};
