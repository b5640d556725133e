// A store engine in memory for tests of what writes through the store or reads from it: it keeps every call,
// can be told to fail, and filters messages, values and events as the real engines do (newest first, limit,
// paging by id); a message or event whose uid is already stored is not stored again.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/store/Store.h"

class MemoryStore : public store::IStore {
public:
    store::PutResult PutMessage(const store::MessageIn& msg,
                                const std::vector<store::ValueIn>& values) override;
    std::vector<store::PutResult> PutMessages(
        const std::vector<std::pair<store::MessageIn, std::vector<store::ValueIn>>>& batch) override;
    store::PutResult BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                                 const std::string& stationAddress, const std::string& protocolKey,
                                 const std::string& decoded, const std::string& flags,
                                 const std::vector<store::ValueIn>& values) override;
    void PutEvent(const store::EventIn& e) override;
    void PutCommand(const store::CommandIn& c) override;
    void PutCommandStep(const store::CommandStep& s) override;
    void PutReportLine(const store::ReportLineIn& r) override;

    std::vector<store::MessageRow> Messages(const store::Filter& f) override;
    std::vector<store::ValueRow> Values(const store::Filter& f) override;
    std::vector<store::EventRow> Events(const store::Filter& f) override;
    std::vector<store::CommandRow> Commands(const store::Filter& f) override;
    std::optional<store::CommandRow> Command(const std::string& uid) override;
    std::vector<store::CommandRow> OpenCommands() override;
    std::vector<store::StationRow> Stations(int64_t sinceUtcMs) override;
    std::vector<store::ReportLineRow> ReportLines(const store::Filter& f) override;
    int64_t Prune(int64_t beforeUtcMs) override;
    void Backup(const std::string& path) override;
    std::string Describe() const override { return "memory"; }

    // While clear, stored messages come back as held in memory only (not durable).
    void SetDurable(bool b) {
        std::lock_guard<std::mutex> lock(m_cs);
        m_bDurable = b;
    }
    // While set, every write throws store::Error.
    void SetFailing(bool b) {
        std::lock_guard<std::mutex> lock(m_cs);
        m_bFailing = b;
    }
    // The state history of one command, e.g. {"queued", "dispatched", "written"}.
    std::vector<std::string> StatesOf(const std::string& uid);

    std::vector<store::MessageRow> messages;
    std::vector<store::ValueRow> values;
    std::vector<store::EventRow> events;
    std::vector<store::CommandRow> commands;
    std::vector<store::ReportLineIn> lines;

private:
    void Check() const;
    store::CommandRow* Find(const std::string& uid);

    mutable std::mutex m_cs;
    bool m_bFailing = false;
    bool m_bDurable = true;
};
