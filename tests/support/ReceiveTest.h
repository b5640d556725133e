// A fixture for driving the receive parsers, with the frame kit's builders at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/TestHost.h"
#include "tests/kit/Frames.h"

using kit::Bjxx;
using kit::CsctCout;
using kit::CstCout;
using kit::RandomBytes;
using kit::Rqsj;
using kit::Sjxx;
using kit::SplitRandomly;
using kit::Tsta;
using kit::Txxx;
using kit::Yhxx;

// Gives run the ways a stream may come: whole, split in two at every offset, a byte at a time. The walk
// stops at the first reading that fails.
void ForEveryReading(const Bytes& input, const std::function<void(const std::vector<Bytes>&)>& run);

// Runs every case of a table (each with a `name` and an `input`) in every reading; the walk stops at the
// first case that fails.
template <typename TCases, typename TRun>
void ForEveryCaseAndReading(const TCases& cases, TRun run) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForEveryReading(c.input, [&](const std::vector<Bytes>& reads) { run(c, reads); });
        if (::testing::Test::HasFailure())
            return;
    }
}

// The clock settings made so far, each as year, month, day, hour, minute, second, milliseconds.
std::vector<std::vector<int>> SettingsOf(const FakeClock& clock);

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
