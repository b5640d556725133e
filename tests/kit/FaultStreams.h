// Streams of valid station messages with a line fault before some of them, per family and fault kind: what
// the survival benchmark and the fault tests feed the channel. Every valid message is unique and some carry
// forged terminal sentences in their bytes, so a run can tell what got through intact, what was spliced and
// whether a station's bytes ever reached the terminal link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/kit/Frames.h"

namespace kit {

enum class EFamily { Cst, Csct, Ri };
enum class EFault {
    Clean,
    Garbage,
    Truncated,
    HugeLength,
    BitFlip,
    CutTsta,
    CutBjxx,
    CutSjxx,
    CutYhxx,
    CutRqsj
};

inline const char* FamilyName(EFamily f) {
    return f == EFamily::Cst ? "CST" : f == EFamily::Csct ? "CSCT" : "RI";
}
inline int TermTypeOf(EFamily f) {
    return f == EFamily::Cst ? 0 : f == EFamily::Csct ? 1 : 2;
}
inline const char* FaultName(EFault k) {
    switch (k) {
        case EFault::Clean:
            return "clean";
        case EFault::Garbage:
            return "garbage";
        case EFault::Truncated:
            return "truncated";
        case EFault::HugeLength:
            return "huge length";
        case EFault::BitFlip:
            return "bit flip";
        case EFault::CutTsta:
            return "cut $TSTA";
        case EFault::CutBjxx:
            return "cut $BJXX";
        case EFault::CutSjxx:
            return "cut $SJXX";
        case EFault::CutYhxx:
            return "cut $YHXX";
        case EFault::CutRqsj:
            return "cut #RQSJ";
    }
    return "?";
}
// The fault kinds that apply to a family.
inline std::vector<EFault> FaultsOf(EFamily f) {
    std::vector<EFault> k = {EFault::Clean, EFault::Garbage, EFault::Truncated, EFault::HugeLength,
                             EFault::BitFlip};
    if (f == EFamily::Cst)
        k.push_back(EFault::CutTsta);
    if (f == EFamily::Csct) {
        k.push_back(EFault::CutBjxx);
        k.push_back(EFault::CutSjxx);
    }
    if (f == EFamily::Ri) {
        k.push_back(EFault::CutYhxx);
        k.push_back(EFault::CutRqsj);
    }
    return k;
}

// The terminal's genuine addresses and what a forging station would put in their place.
inline constexpr int kOwnAddress = 654321;
inline constexpr int kBroadcastAddress = 1234567;
inline constexpr int kSender = 111;
inline constexpr int kForgedAddress = 999999;
inline constexpr char kForgedBeam = '9';
inline constexpr int kForgedYear = 2099;

// A data sentence or frame of the family carrying message.
inline Bytes DataOf(EFamily f, const Bytes& message) {
    switch (f) {
        case EFamily::Cst:
            return CstCout(message);
        case EFamily::Csct:
            return CsctCout(kSender, message);
        default:
            return Txxx(kOwnAddress, kSender, message);
    }
}
// The same with its length field replaced by a value no message can have.
inline Bytes HugeDataOf(EFamily f, const Bytes& message, std::mt19937& rng) {
    if (f == EFamily::Ri) {
        const int L = std::uniform_int_distribution<int>(1044, 65535)(rng);
        return Txxx(kOwnAddress, kSender, message, 0, L);
    }
    const std::string n = std::to_string(std::uniform_int_distribution<int>(1024, 99999)(rng));
    return f == EFamily::Cst ? CstCout(message, n) : CsctCout(kSender, message, n);
}

// The family's status, information, identity or time sentences, with the genuine values or forged ones.
inline Bytes StatusOf(EFault k, bool bForged) {
    const int addr = bForged ? kForgedAddress : kOwnAddress;
    const int year = bForged ? kForgedYear : 2026;
    switch (k) {
        case EFault::CutTsta:
            return Tsta(bForged ? kForgedBeam : '3', addr);
        case EFault::CutBjxx:
            return Bjxx(addr, bForged ? kForgedAddress : kBroadcastAddress);
        case EFault::CutSjxx:
            return Sjxx(year, 12, 22, 10, 5, 30);
        case EFault::CutYhxx:
            return Yhxx(static_cast<uint32_t>(addr), bForged ? kForgedAddress : kBroadcastAddress);
        default:
            return Rqsj(year, 12, 22, 10, 5, 30);
    }
}
// The sentences a live terminal of the family puts between its data.
inline Bytes OthersOf(EFamily f, bool bForged) {
    switch (f) {
        case EFamily::Cst:
            return StatusOf(EFault::CutTsta, bForged);
        case EFamily::Csct:
            return Cat({StatusOf(EFault::CutBjxx, bForged), StatusOf(EFault::CutSjxx, bForged)});
        default:
            return Cat({StatusOf(EFault::CutYhxx, bForged), StatusOf(EFault::CutRqsj, bForged)});
    }
}

struct CFaultStream {
    Bytes bytes;
    std::vector<Bytes> messages;  // the valid messages, in stream order
    std::vector<int> afterFault;  // indexes of the messages right after a fault
    std::vector<Bytes> faulted;   // the messages inside faulted sentences, as sent
};

// A unique message: a mark, its number, then 8..60 random bytes; every fourth one carries the family's
// sentences with forged values somewhere inside.
inline Bytes MessageOf(EFamily f, char cMark, int i, std::mt19937& rng) {
    char head[16];
    std::snprintf(head, sizeof head, "%c%05d", cMark, i);
    Bytes m = Text(head);
    Append(m, RandomBytes(rng, std::uniform_int_distribution<int>(8, 60)(rng)));
    if (i % 4 == 0) {
        const Bytes forged = OthersOf(f, true);
        const auto at = std::uniform_int_distribution<size_t>(6, m.size())(rng);
        m.insert(m.begin() + static_cast<long>(at), forged.begin(), forged.end());
    }
    return m;
}

// The bytes a fault of kind k leaves on the line in front of a valid message; a faulted data sentence's
// message goes to faulted.
inline Bytes FaultBytes(EFamily f, EFault k, int i, std::mt19937& rng, std::vector<Bytes>& faulted) {
    auto message = [&]() -> const Bytes& { return faulted.emplace_back(MessageOf(f, 'F', i, rng)); };
    auto cut = [&rng](const Bytes& b) {
        return Bytes(b.begin(), b.begin() + std::uniform_int_distribution<long>(
                                                1, static_cast<long>(b.size()) - 1)(rng));
    };
    switch (k) {
        case EFault::Clean:
            return {};
        case EFault::Garbage:
            return RandomBytes(rng, std::uniform_int_distribution<int>(1, 64)(rng));
        case EFault::Truncated:
            return cut(DataOf(f, message()));
        case EFault::HugeLength:
            return HugeDataOf(f, message(), rng);
        case EFault::BitFlip: {
            Bytes b = DataOf(f, message());
            const auto at = std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng);
            b[at] = static_cast<uint8_t>(b[at] ^ (1u << std::uniform_int_distribution<int>(0, 7)(rng)));
            return b;
        }
        default:
            return cut(StatusOf(k, false));
    }
}

// nMessages valid messages; a fault of kind k before nPercent of them, the family's other sentences after
// every tenth.
inline CFaultStream BuildFaultStream(EFamily f, EFault k, int nMessages, uint32_t nSeed, int nPercent = 10) {
    std::mt19937 rng(nSeed * 7919u + static_cast<uint32_t>(f) * 131u + static_cast<uint32_t>(k));
    std::vector<int> order(static_cast<size_t>(nMessages));
    for (int i = 0; i < nMessages; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> faulted(static_cast<size_t>(nMessages), false);
    if (k != EFault::Clean) {
        for (int x = 0; x < nMessages * nPercent / 100; ++x)
            faulted[static_cast<size_t>(order[static_cast<size_t>(x)])] = true;
    }
    CFaultStream s;
    for (int i = 0; i < nMessages; ++i) {
        if (faulted[static_cast<size_t>(i)]) {
            Append(s.bytes, FaultBytes(f, k, i, rng, s.faulted));
            s.afterFault.push_back(i);
        }
        const Bytes m = MessageOf(f, 'M', i, rng);
        s.messages.push_back(m);
        Append(s.bytes, DataOf(f, m));
        if (i % 10 == 9)
            Append(s.bytes, OthersOf(f, false));
    }
    return s;
}

}  // namespace kit
