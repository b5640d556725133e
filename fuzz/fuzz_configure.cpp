// Fuzz target: configuration. Initialize reads two fuzzed parameter texts; the fields must land within
// their bounds, and the channel so configured must then run a quarter of an hour of passes with traffic.
//
// Input: [length of the first text][first text][second text...]
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/TextUtil.h"
#include "tests/kit/Frames.h"
#include "fuzz/support/FuzzHost.h"

using fuzzhost::Require;
namespace fr = kit;

namespace {

// One data message in the family of the type, from the station that the protocols answer.
fr::Bytes Message(int type) {
    const fr::Bytes msg = {0x01, 'H', 'I'};
    if (type == 0 || type == 3)
        return fr::CstCout(msg);
    if (type == 1)
        return fr::CsctCout(654321, msg);
    return fr::Txxx(123456, 654321, msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::ByteReader in(data, size);
    const std::string param1 = in.TakeText(in.U8());
    const std::string param2 = in.TakeText(in.Left());
    fuzzhost::Channel ch(param2, param1);
    const std::string up2 = ToUpperAscii(param2);

    Require(ch->m_RecvBuf.GetSize() == 0, "the receive buffer starts empty");
    Require(ch->m_nBrcTime >= 1 && ch->m_nBrcTime <= 150, "broadcast second within 1..150");
    Require(ch->m_nBrcTry >= 1 && ch->m_nBrcTry <= 3, "broadcast tries within 1..3");
    Require(ch->m_bCheckTime == (up2.find("CHECKTIME") != std::string::npos), "CHECKTIME by presence");
    if (up2.find("TYPE:") == std::string::npos)
        Require(ch->m_nTermType == 0, "no TYPE: key keeps type 0");
    if (up2.find("BRCTIME:") != std::string::npos)
        Require(ch->m_bBroadcast, "BRCTIME: turns broadcasting on");

    const int type = ch->m_nTermType;
    for (int pass = 0; pass < 90; ++pass) {
        ch.Step(pass % 10 == 0 ? Message(type) : fr::Bytes{});
        ch.m_clock.AdvanceMs(10000);
    }
    return 0;
}
