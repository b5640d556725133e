// A fixture for driving the receive parsers, with the frame kit's builders at hand.
#pragma once

#include <cstdint>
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
