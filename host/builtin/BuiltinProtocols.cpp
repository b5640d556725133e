// The built-in protocols RAW, DEMO and ZUVA/SP-VHF.
#include "host/builtin/BuiltinProtocols.h"

#include <memory>
#include <mutex>

#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/Protocol.h"
#include "host/Record.h"
#include "host/Station.h"
#include "host/builtin/DemoFormat.h"
#include "host/protocols/sl651/Sl651Protocol.h"
#include "platform/DateTime.h"

namespace {

// The bytes as text, each one that is not printable ASCII as ".".
void AppendPrintable(std::string& out, const unsigned char* p, int n) {
    // The text already in out stays, and the new characters are written behind it by index. A
    // count of zero or less adds nothing; bytes 41 0D 42 add "A.B".
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i)
        out[at + static_cast<size_t>(i)] = (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
}

// Replaces the target's content instead of appending. The two must be different arrays, since the
// target is emptied before the source is read.
void CopyInto(CExByteArray& to, CExByteArray& from) {
    to.RemoveAll();
    to.Add(from.GetData(), from.GetSize());
}

// Shared by the station protocols: payload texts are hexadecimal.
class CHexProtocol : public CProtocol {
public:
    void TextToBytes(const std::string& strText, CExByteArray& out) override { HexTextToBytes(strText, out); }
};

// Takes whatever input there is as one frame and reports it on the channel as hex and as text,
// without tying it to a station.
class CRawProtocol : public CHexProtocol {
public:
    int DecodeFrame(CExByteArray& input, CExByteArray&, CExByteArray& frame) override {
        // An empty input leaves frame as it was, and the size returned is then that of its earlier
        // content.
        if (input.GetSize() > 0)
            CopyInto(frame, input);
        return frame.GetSize();
    }
    int HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread) override {
        if (pThread) {
            const std::string hex = BinToString(frame.GetData(), frame.GetSize());
            std::string line;
            // Room for the hex text, one character per byte and the seven fixed characters, so
            // that the line is built without growing again.
            line.reserve(hex.size() + static_cast<size_t>(frame.GetSize()) + 8);
            line += "RAW ";
            line += hex;
            line += " \"";
            AppendPrintable(line, frame.GetData(), frame.GetSize());
            line += '"';
            pThread->ReportMsg(kReportChannel, 0, kDirInput, line);
        }
        return 1;
    }
    // One packet per relay data item, carrying its bytes as they are.
    std::string BuildRelay(std::list<CRelayPacket*>& packets, std::list<CRelayData*>& data, int) override {
        for (const CRelayData* d : data) {
            // The packets are allocated here and not freed here: whoever holds the list has to
            // delete them. The description sits on each packet, and the returned text is empty.
            auto* p = new CRelayPacket;
            p->m_Data = d->m_Data;
            p->m_strDesc = "relay data of station " + std::to_string(d->m_nStationNo) + ": \"" +
                           PrintableText(d->m_Data.GetData(), d->m_Data.GetSize()) + "\"";
            packets.push_back(p);
        }
        return {};
    }
};

// The whole input must parse as one message, and the frame is parsed a second time when it is
// handled. HandleFrame then goes in a fixed order: find the station, mark it heard, report, book,
// acknowledge.
class CDemoProtocol : public CHexProtocol {
public:
    int DecodeFrame(CExByteArray& input, CExByteArray&, CExByteArray& frame) override {
        auto msg = ParseDemoMessage(input.GetData(), static_cast<size_t>(input.GetSize()));
        // Acknowledgements travel only towards stations; one coming back is not a station's message.
        if (msg && msg->cKind != 'K')
            CopyInto(frame, input);
        return frame.GetSize();
    }

    int HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread) override {
        auto msg = ParseDemoMessage(frame.GetData(), static_cast<size_t>(frame.GetSize()));
        // 0 is returned when the frame does not parse, there is no thread or the station is
        // unknown. Once the station is found the answer is 1, even if the data could not be
        // stored.
        if (!msg || !pThread)
            return 0;
        // The definition is owned here and deleted on every way out; ReturnAck below is only lent
        // the pointer.
        std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(msg->nStation));
        if (!def) {
            pThread->ReportMsg(kReportChannel, 0, kDirInput,
                               "DEMO: message from unknown station " + std::to_string(msg->nStation));
            return 0;
        }
        // Done before booking, so a station whose data cannot be stored still counts as heard.
        MarkHeard(*def, *pThread);
        const char* pszWhat = msg->cKind == 'R' ? "report: " : "answer: ";
        pThread->ReportMsg(kReportStation, def->m_nStationNo, kDirInput,
                           def->m_strName + " " + pszWhat + DemoValuesText(msg->strText));
        // The station is acknowledged only for data a crash cannot lose; without a recorder, as before.
        if (IStationRecord* pRecord = GetStationRecord()) {
            if (pRecord->Book(*pThread, frame, DemoBooking(*msg, def->m_nStationNo)) !=
                IStationRecord::kDurable) {
                pThread->ReportMsg(kReportStation, def->m_nStationNo, kDirInput,
                                   def->m_strName + ": not stored, so not acknowledged");
                return 1;
            }
        }
        // The acknowledgement has kind 'K' and carries the kind it answers as its text: "R" for a
        // report, "A" for an answer.
        const std::string ack = FormatDemoMessage({msg->nStation, 'K', std::string(1, msg->cKind)});
        std::string bytes = ack;
        pThread->ReturnAck(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                           def.get());
        return 1;
    }

private:
    // A report's values with their digits as sent, observed at the receive time (DEMO carries no clock).
    static CBooking DemoBooking(const CDemoMessage& msg, int nStationNo) {
        CBooking b;
        b.strProtocol = kDemoProtocol;
        b.nStationNo = nStationNo;
        // The address is the number the message carried, while nStationNo comes from the station's
        // definition.
        b.strStationAddress = std::to_string(msg.nStation);
        b.bAnswer = msg.cKind == 'A';
        b.strDecoded = msg.strText;
        // An answer is booked with its decoded text alone; only reports are split into values.
        if (msg.cKind != 'R')
            return b;
        // Taken once before the loop, so that all values of one report share the same observation
        // time.
        const std::string observed = CDateTime::GetCurrentTime().Format("%Y-%m-%d %H:%M:%S");
        for (const auto& [element, value] : DemoValues(msg.strText)) {
            store::ValueIn v;
            v.stationNo = nStationNo;
            v.stationAddress = b.strStationAddress;
            v.element = element;
            v.elementName = DemoElementName(element);
            v.observedAt = observed;
            v.value = value;
            v.unit = DemoElementUnit(element);
            // An element without a value is still booked, flagged as missing, and not left out.
            if (value.empty())
                v.flags = "missing";
            b.values.push_back(std::move(v));
        }
        return b;
    }

    // The station was heard on this channel now: what the broadcast looks at.
    static void MarkHeard(const CRTUDef& def, const CVRXAcqThread& thread) {
        CHostDatabase& db = CHostDatabase::Instance();
        // A station heard for the first time may have no state yet, so one is added before its
        // fields are set.
        CRTUState* state = CRTUState::GetRTUState(def.m_nStationNo);
        if (!state)
            state = db.AddState(def.m_nStationNo);
        // The time, channel number and channel name change under one lock, so that a reader
        // holding it never sees them half updated.
        std::lock_guard<std::mutex> lock(db.StateLock());
        state->m_tmLastData = CDateTime::GetCurrentTime();
        state->m_nChannelNo = thread.GetChannelNo();
        state->m_strChannelName = thread.GetChannelName();
    }
};

// The payload is the bitmap exactly as given, and the returned text lists the stations read from
// it. It derives from CProtocol directly, so it does not take over the hexadecimal text rule of
// the station protocols.
class CBroadcastProtocol : public CProtocol {
public:
    std::string BuildBroadcast(CExByteArray& payload, int nBitmapLength,
                               const unsigned char* pBitmap) override {
        // A missing or empty bitmap leaves the payload untouched and is told only through the
        // returned text.
        if (!pBitmap || nBitmapLength <= 0)
            return "broadcast: no bitmap";
        payload.Add(pBitmap, nBitmapLength);
        return "broadcast: " + HeardStationsText(pBitmap, nBitmapLength);
    }
};

template <class T>
void Register(const char* pszName) {
    // The factory ignores the station definition and makes a new object on each call, which the
    // caller receives as a plain pointer.
    CProtocol::RegisterFactory(pszName, [](CRTUDef*) -> CProtocol* { return new T; });
}

}  // namespace

void RegisterBuiltinProtocols() {
    Register<CRawProtocol>(kRawProtocol);
    Register<CDemoProtocol>(kDemoProtocol);
    Register<CBroadcastProtocol>(kBroadcastProtocol);
    RegisterSl651Protocol();
}

void UnregisterBuiltinProtocols() {
    // These names must match the ones registered above: a protocol added there needs its entry
    // here too. SL651 has its own pair of functions.
    for (const char* p : {kRawProtocol, kDemoProtocol, kBroadcastProtocol}) CProtocol::UnregisterFactory(p);
    UnregisterSl651Protocol();
}

void HexTextToBytes(const std::string& strText, CExByteArray& out) {
    CExByteArray bytes;
    // The text counts as hexadecimal only if the conversion's answer equals its full length. The
    // scratch array keeps a partial conversion out of out; the text then goes in as its own
    // characters, one byte each.
    if (!strText.empty() && CProtocol::StringToBin(strText, bytes) == strText.size()) {
        out.Add(bytes.GetData(), bytes.GetSize());
        return;
    }
    out.Add(reinterpret_cast<const unsigned char*>(strText.data()), static_cast<int>(strText.size()));
}

std::string PrintableText(const unsigned char* p, int n) {
    std::string s;
    AppendPrintable(s, p, n);
    return s;
}

std::string HeardStationsText(const unsigned char* pBitmap, int nLength) {
    std::string s = "heard stations:";
    bool bAny = false;
    for (int i = 0; i < nLength * 4; ++i) {
        // Each number has two bits, four numbers to a byte from the low bits up, and 00 means
        // heard. Number 5 is in byte 1, bits 2 and 3; a single byte F3 lists station 1 alone, and
        // FF gives "none".
        if (((pBitmap[i / 4] >> (2 * (i % 4))) & 0x03) == 0) {
            s += ' ';
            s += std::to_string(i);
            bAny = true;
        }
    }
    return bAny ? s : s + " none";
}
