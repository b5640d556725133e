// Fuzz target: the whole channel under a fuzzed sequence of host and line events: bytes in, commands queued
// under the command lock, replies added, relay data, clock steps, refused writes, a busy or failing port,
// the device vanishing, and the test operations.
//
// Input: [terminal type][send interval] then one opcode byte per event, each followed by its operands.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"
#include "fuzz/support/FuzzStreams.h"
#include "host/HostDatabase.h"

using fuzzhost::ByteReader;

namespace {

constexpr int kTypes[] = {0, 1, 2, 3, 7};
const char* const kProtocols[] = {fuzzhost::kTakeOdd, fuzzhost::kTakeAll, fuzzhost::kHexText, "MISSING"};
const char* const kAddresses[] = {"654321:3", "1234567", "", "12x:7", "-5", "99999999999:1"};
// Station numbers: the defined ones and one the host does not know.
constexpr int kStationNos[] = {11, 12, 13, 14, 15, 16, 99};

void QueueCommand(fuzzhost::Channel& ch, ByteReader& in) {
    const uint8_t a = in.U8();
    const int kind = (a & 1) ? 6 : 0;
    const int wait = (a >> 1) & 1;
    const int station = kStationNos[(a >> 2) % 7];
    const char* protocol = kProtocols[(a >> 5) % 4];
    const char* address = kAddresses[in.U8() % 6];
    const int64_t dueOffsetMs = (static_cast<int64_t>(in.U8()) - 128) * 1000;
    ch.QueueCommand(kind, wait, station, protocol, address, in.Take(size_t{in.U8()} * 4),
                    ch.m_clock.Now() + CDateTimeSpan::FromMilliseconds(dueOffsetMs));
}

void AddReply(fuzzhost::Channel& ch, ByteReader& in) {
    const int station = kStationNos[in.U8() % 7];
    const int64_t dueOffsetMs = (static_cast<int64_t>(in.U8()) - 64) * 1000;
    CExByteArray bytes;
    const fuzzhost::Bytes b = in.Take(in.U8() % 64);
    bytes.Add(b.data(), static_cast<int>(b.size()));
    ch->AddBufferData(bytes, ch.m_clock.Now() + CDateTimeSpan::FromMilliseconds(dueOffsetMs), "reply",
                      station);
}

void ReturnAck(fuzzhost::Channel& ch, ByteReader& in) {
    CRTUDef def;
    def.m_nStationNo = kStationNos[in.U8() % 7];
    def.m_strName = "fz";
    fuzzhost::Bytes b = in.Take(in.U8() % 64);
    ch->ReturnAck(b.empty() ? nullptr : b.data(), static_cast<int>(b.size()), &def);
}

void AddRelay(fuzzhost::Channel& ch, ByteReader& in) {
    const fuzzhost::Bytes b = in.Take(in.U8() % 64);
    auto* p = new CRelayData;
    p->m_nStationNo = 11;
    p->m_Data.Add(b.data(), static_cast<int>(b.size()));
    std::lock_guard<std::mutex> lock(ch->m_csRelay);
    if (ch->m_RelayDataList.size() >= 32) {
        delete p;
        return;
    }
    ch->m_RelayDataList.push_back(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const int type = kTypes[in.U8() % 5];
    const int sendFreq = in.U8() % 8;
    fuzzhost::Channel ch(
        FormatText("TYPE:%d CHECKTIME IFBRC:1 BRCTIME:25 BRCTRY:3 SENDFREQ:%d", type, sendFreq),
        "RELAYNO:4242:1");
    fuzzhost::ScriptPort& port = *ch.m_pPort;
    int events = 0;
    while (!in.Empty() && ++events < 4000) {
        switch (in.U8() % 16) {
            case 0:
                ch.Step(in.Take(in.U8()));
                break;
            case 1: {
                // Sentences and frames of the family built from the next bytes, checksums filled in.
                const fuzzhost::Bytes ops = in.Take(in.U8());
                ByteReader sub(ops.data(), ops.size());
                ch.Step(fuzzhost::BuildStructured(sub, type));
                break;
            }
            case 2:
                ch.Step();
                break;
            case 3:
                QueueCommand(ch, in);
                break;
            case 4:
                AddReply(ch, in);
                break;
            case 5:
                ReturnAck(ch, in);
                break;
            case 6:
                AddRelay(ch, in);
                break;
            case 7:
                ch->SendRelayData();
                break;
            case 8:
                ch.m_clock.AdvanceMs(int64_t{in.U16()} * 10);
                break;
            case 9: {
                // Minutes passing, or (high bit) the wall clock set by up to two hours either way.
                const uint8_t a = in.U8();
                if (a & 0x80)
                    ch.m_clock.StepMs((int64_t{a & 0x7F} - 64) * 120000);
                else
                    ch.m_clock.AdvanceMs(int64_t{a} * 60000);
                break;
            }
            case 10:
                port.m_nWriteResult = in.U8() & 1;
                port.m_bHangUpOnWrite = (in.U8() & 7) == 0;
                break;
            case 11:
                port.m_nStateResult = in.U8() & 1;
                port.m_nStateSecond = in.U8() & 3;
                port.m_nReceiveResult = (in.U8() & 3) != 0;
                break;
            case 12:
                port.Close();  // the device vanishes; a later pass reopens it
                port.m_bOpenFails = in.U8() & 1;
                break;
            case 13:
                ch.RetireDispatched();
                break;
            case 14:
                switch (in.U8() % 5) {
                    case 0:
                        ch->SendSelfPack();
                        break;
                    case 1:
                        ch->SendTestBroadCast();
                        break;
                    case 2:
                        ch->TestGetData();
                        break;
                    case 3:
                        ch->TestSaveChannelLog();
                        break;
                    default:
                        ch->SendBroadCast();
                        break;
                }
                break;
            default: {
                // Host-side changes: the clock setter's answer, the channel definition, a station's live
                // state, the broadcast log flag, the size of the broadcast payload.
                const uint8_t a = in.U8();
                ch.m_clock.SetResult(a & 1);
                ch.SetDefinitionPresent(!(a & 2));
                ch.SetStatePresent(kStationNos[(a >> 2) % 7], !(a & 0x20));
                CHostDatabase::Instance().SetSysInfo(a & 0x40, 1);
                fuzzhost::BroadcastCopies() = 1 + in.U8() % 16;
                break;
            }
        }
    }
    port.m_bOpenFails = false;
    port.m_nWriteResult = 1;
    port.m_nStateResult = 1;
    port.m_nStateSecond = 0;
    for (int i = 0; i < 3; ++i) {
        ch.m_clock.AdvanceMs(10000);
        ch.Step();
    }
    return 0;
}
