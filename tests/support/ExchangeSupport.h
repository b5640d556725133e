// Test helpers for the outgoing station data exchange: a channel with an open port, command records, and
// report lines as comparable tuples.
#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include "support/TestHost.h"

using Line = std::tuple<int, int, int, std::string>;

inline std::vector<Line> LinesOf(const ReportRecorder& recorder) {
    std::vector<Line> out;
    for (const ReportLine& l : recorder.Lines()) out.emplace_back(l.nKind, l.nStation, l.nDir, l.strText);
    return out;
}

// A command record that tells when it is destroyed.
class TrackedCommand : public CRTUCommand {
public:
    TrackedCommand() : m_pDestroyed(std::make_shared<bool>(false)) {}
    ~TrackedCommand() override { *m_pDestroyed = true; }

    // Outlives the record, so a test can ask after the record is gone.
    std::shared_ptr<bool> m_pDestroyed;
};

class ExchangeTest : public ChannelTest {
protected:
    // A configured channel whose port is already open, so operations can be called directly.
    CBeiDouAcq& OpenChannel(const std::string& param2, const std::string& param1 = "",
                            const std::vector<std::string>& protocolNames = {},
                            const std::vector<std::string>& relayProtocols = {}, int resendMinutes = 5) {
        MakeChannel(param2, param1, protocolNames, relayProtocols, resendMinutes);
        ch->ReOpenComm();
        return *ch;
    }

    // Appends a command record to the channel's command list under the command lock.
    TrackedCommand* AddCommand(int nStationNo, const std::string& strProtocol, const std::string& strAddress,
                               const CDateTime& tmDue, const Bytes& data = {}) {
        auto* p = new TrackedCommand;
        p->m_nStationNo = nStationNo;
        p->m_strProtocol = strProtocol;
        p->m_strAddress = strAddress;
        p->m_tmDue = tmDue;
        p->m_strDesc = "command " + std::to_string(nStationNo);
        p->m_Data.Add(data.data(), static_cast<int>(data.size()));
        std::lock_guard<std::mutex> lock(ch->m_csCommand);
        ch->m_CommandList.push_back(p);
        return p;
    }

    void ClearCommands() {
        std::lock_guard<std::mutex> lock(ch->m_csCommand);
        for (CRTUCommand* p : ch->m_CommandList) delete p;
        ch->m_CommandList.clear();
    }

    std::vector<std::string> SendList() const { return {ch->m_SendList.begin(), ch->m_SendList.end()}; }
};
