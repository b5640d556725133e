// Reassembly of multi-packet reports.
#include "host/protocols/sl651/Sl651Reassembly.h"

namespace sl651 {

void CReassembler::SetTimeoutMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_limits.timeoutMs = ms;
}

int64_t CReassembler::TimeoutMs() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_limits.timeoutMs;
}

// Scans from packet 1 upward, so 0 is free to mean that none is missing: with 1, 2 and 4 of 5
// received the answer is 3.
uint16_t CReassembler::FirstMissing(const Open& o, uint16_t total) {
    for (uint16_t s = 1; s <= total; ++s)
        if (!o.packets.count(s))
            return s;
    return 0;
}

CReassembler::Result CReassembler::Add(const Key& key, uint16_t seq, const uint8_t* p, size_t n,
                                       int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_cs);
    Result r;
    auto it = m_open.find(key);
    if (it == m_open.end()) {
        if (m_open.size() >= m_limits.maxReports) {
            // The report that has waited longest since its last new packet makes room; its packets
            // are discarded and do not appear in a later Expire.
            auto oldest = m_open.begin();
            for (auto o = m_open.begin(); o != m_open.end(); ++o)
                if (o->second.lastMs < oldest->second.lastMs)
                    oldest = o;
            m_open.erase(oldest);
        }
        it = m_open.emplace(key, Open{}).first;
    }
    Open& o = it->second;
    // A repeat neither replaces the stored body nor moves lastMs, so resending one packet does not
    // put off the timeout.
    if (o.packets.count(seq)) {
        r.outcome = Outcome::Repeated;
        r.firstMissing = FirstMissing(o, key.total);
        r.received = o.packets.size();
        return r;
    }
    // Drops the whole report, not just this packet; a later packet with the same key starts an
    // empty one.
    if (o.bytes + n > m_limits.maxBytes) {
        m_open.erase(it);
        r.outcome = Outcome::TooBig;
        return r;
    }
    o.packets.emplace(seq, std::vector<uint8_t>(p, p + n));
    o.bytes += n;
    o.lastMs = nowMs;
    r.received = o.packets.size();
    r.firstMissing = FirstMissing(o, key.total);
    if (r.firstMissing == 0) {
        r.outcome = Outcome::Complete;
        // The map is ordered by packet number, so the bodies come out in sequence; they are moved
        // out before the erase destroys their owner.
        for (auto& kv : o.packets) r.packets.push_back(std::move(kv.second));
        m_open.erase(it);
    }
    return r;
}

std::vector<CReassembler::GivenUp> CReassembler::Expire(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<GivenUp> v;
    for (auto it = m_open.begin(); it != m_open.end();) {
        // Strictly greater: with a timeout of 180000 ms a report is given up from 180001 ms after
        // its last new packet.
        if (nowMs - it->second.lastMs > m_limits.timeoutMs) {
            v.push_back({it->first, it->second.packets.size(), FirstMissing(it->second, it->first.total)});
            it = m_open.erase(it);
        } else {
            ++it;
        }
    }
    return v;
}

size_t CReassembler::OpenReports() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_open.size();
}

CReassembler& CReassembler::Shared() {
    static CReassembler r;
    return r;
}

}  // namespace sl651
