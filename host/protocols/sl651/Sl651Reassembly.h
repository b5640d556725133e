// Multi-packet reports: packets of one report collected per channel, station address, function code and
// packet total, put in order when all are there, given up after a timeout. Bounded in reports and bytes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace sl651 {

class CReassembler {
public:
    struct Limits {
        size_t maxReports = 256;     // open reports at once; the oldest is given up for a new one
        size_t maxBytes = 1u << 20;  // bytes of one report
        int64_t timeoutMs = 180000;  // from the newest packet
    };
    struct Key {
        int channel = 0;
        std::string address;
        uint8_t function = 0;
        uint16_t total = 0;
        auto operator<=>(const Key&) const = default;
    };
    enum class Outcome { Pending, Repeated, Complete, TooBig };
    struct Result {
        Outcome outcome = Outcome::Pending;
        std::vector<std::vector<uint8_t>> packets;  // Complete: the bodies of packets 1..total in order
        uint16_t firstMissing = 0;                  // Pending: the lowest packet not yet received
        size_t received = 0;
    };
    struct GivenUp {
        Key key;
        size_t received = 0;
        uint16_t firstMissing = 0;
    };

    CReassembler() = default;
    explicit CReassembler(Limits limits) : m_limits(limits) {}
    void SetTimeoutMs(int64_t ms);
    int64_t TimeoutMs() const;

    // Takes one sound packet's body fragment.
    Result Add(const Key& key, uint16_t seq, const uint8_t* p, size_t n, int64_t nowMs);
    // Reports whose newest packet is older than the timeout; they are forgotten.
    std::vector<GivenUp> Expire(int64_t nowMs);
    size_t OpenReports() const;

    // The process's reassembler, shared by the protocol objects the channels create per message.
    static CReassembler& Shared();

private:
    struct Open {
        std::map<uint16_t, std::vector<uint8_t>> packets;
        size_t bytes = 0;
        int64_t lastMs = 0;
    };
    static uint16_t FirstMissing(const Open& o, uint16_t total);

    Limits m_limits;
    mutable std::mutex m_cs;
    std::map<Key, Open> m_open;
};

}  // namespace sl651
