// A channel's memory after an hour of simulated traffic: live heap bytes, counted by this executable's own
// operator new and delete, must not grow once the traffic has settled.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"
#include "host/Station.h"
#include "tests/kit/Frames.h"

namespace {
std::atomic<long long> g_nLive{0};

void* Allocate(size_t n, size_t align = 0) {
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    g_nLive += static_cast<long long>(malloc_usable_size(p));
    return p;
}

void Release(void* p) noexcept {
    if (!p)
        return;
    g_nLive -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(size_t n) {
    return Allocate(n);
}
void* operator new[](size_t n) {
    return Allocate(n);
}
void* operator new(size_t n, std::align_val_t a) {
    return Allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
    return Allocate(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    Release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    Release(p);
}

namespace {

namespace fr = kit;
using fr::Bytes;

// A station report whose first byte is odd, so the answering protocol takes it and replies by ReturnAck.
Bytes Report(int i) {
    return fr::Text(FormatText("%cS11 #%06d T=21.5 WL=1.204", 0x01, i));
}

// What a live terminal of the type sends in second s of the hour.
Bytes TerminalAt(int type, int s) {
    Bytes b;
    if (s % 5 == 0) {
        if (type == 0)
            fr::Append(b, fr::CstCout(Report(s)));
        else if (type == 1)
            fr::Append(b, fr::CsctCout(654321, Report(s)));
        else
            fr::Append(b, fr::Txxx(123456, 654321, Report(s)));
    }
    if (s % 60 == 30) {
        if (type == 0)
            fr::Append(
                b, fr::Tsta(static_cast<char>('0' + (s / 600) % 3), 123456));  // a beam change now and then
        else if (type == 1)
            fr::Append(b, fr::Bjxx(123456, 1234567));
        else
            fr::Append(b, fr::Yhxx(123456, 1234567));
    }
    if (type == 2 && s % 10 == 7)
        fr::Append(b, fr::Rqsj(2026, 12, 22, 10, 0, 0));
    if (type == 1 && s % 60 == 45)
        fr::Append(b, fr::Sjxx(2026, 12, 22, 10, 0, 0));
    return b;
}

// The most live bytes seen in each hour, and the receive buffer's length at the end of each hour.
struct Figure {
    std::vector<long long> peaks;
    std::vector<int> recvBuf;
};

// Hours of one-second passes: station reports and their replies, the terminal's reports, a command a minute
// (taken out once dispatched, as the runner does), relay data every five minutes and the broadcast.
Figure RunHours(int type, int hours, bool bCheckFreed = true) {
    Figure fig;
    fig.peaks.reserve(static_cast<size_t>(hours));
    fig.recvBuf.reserve(static_cast<size_t>(hours));
    const long long base = g_nLive.load();
    {
        fuzzhost::Channel ch(FormatText("TYPE:%d IFBRC:1 BRCTIME:20 SENDFREQ:2", type), "RELAYNO:4242");
        ch->m_nLocalId = 123456;
        long long peak = 0;
        for (int t = 0; t < hours * 3600; ++t) {
            const int s = t % 3600;
            if (s % 60 == 10)
                ch.QueueCommand(0, 0, fuzzhost::kAckStation, fuzzhost::kTakeOdd, "654321:3",
                                {0x10, 0x20, 0x30}, ch.m_clock.Now());
            if (s % 300 == 1)
                ch->AddRelayString(fuzzhost::kAckStation, "relay data");
            ch.Step(TerminalAt(type, s));
            ch->SendRelayData();
            ch.RetireDispatched();
            ch.m_clock.AdvanceMs(1000);
            peak = std::max(peak, g_nLive.load() - base);
            if (s == 3599) {
                fig.peaks.push_back(peak);
                fig.recvBuf.push_back(ch->m_RecvBuf.GetSize());
                peak = 0;
            }
        }
        EXPECT_GT(fuzzhost::Counts().nTaken, 0) << "the traffic reached the protocols";
        EXPECT_TRUE(ch->m_SendList.empty()) << "the send list drained";
    }
    if (bCheckFreed) {
        EXPECT_EQ(g_nLive.load(), base) << "everything the channel and its host records held was freed";
    }
    return fig;
}

// Bytes a terminal leaves after a sentence (the time sentence's tail) stay in the receive buffer until its
// bound of 255 bytes pushes them out, so the first hour may still grow; the hours after it must not.
TEST(ChannelFootprint, DoesNotGrowOverHoursOfTraffic) {
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(FormatText("terminal type %d", type));
        // The host's registries and the statics of each path are set up once; they are not the channel's.
        RunHours(type, 1, false);
        const Figure f = RunHours(type, 3);
        std::printf(
            "type %d: peak live bytes of channel and host records per hour: %lld, %lld, %lld "
            "(receive buffer %d, %d, %d bytes; the channel object itself %zu bytes)\n",
            type, f.peaks[0], f.peaks[1], f.peaks[2], f.recvBuf[0], f.recvBuf[1], f.recvBuf[2],
            sizeof(CBeiDouAcq));
        EXPECT_LE(f.peaks[2], f.peaks[1]) << "live bytes grew from the second hour to the third";
        EXPECT_LE(f.recvBuf[2], fuzzhost::kMaxRecvBuf);
    }
}

}  // namespace
