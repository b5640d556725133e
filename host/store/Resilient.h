// The store as the channel sees it: a write never stops the channel. When the store fails, what could not
// be written waits in a bounded outbox file, then in a bounded memory queue, and is counted when both are
// full; it is written back in order when the store returns (also at start), and every change of state is
// reported once with the sizes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/store/Store.h"

namespace store {

struct ResilienceOptions {
    std::string outboxPath = "outbox.db";
    int64_t outboxMaxItems = 1'000'000;
    size_t memoryMaxItems = 100'000;
    double minFreeShare = 0.05;  // warn when the store's disk has less free
    int retryMs = 2000;          // how often a failed store is tried again
    int batchItems = 500;        // items written back per transaction
    int poisonAttempts = 3;      // failures of one item, while others pass, before it is set aside
};

struct StoreHealth {
    enum class State { kOk, kOutbox, kMemory, kDropping };
    State state = State::kOk;
    int64_t outboxItems = 0;
    int64_t memoryItems = 0;
    int64_t droppedItems = 0;   // lost: both the outbox and the memory queue were full or failing
    int64_t rejectedItems = 0;  // set aside in the outbox file: the store refused them while taking others
    bool lowDisk = false;
    std::string reason;  // the last failure
};

class ResilientStore final : public IStore {
public:
    using Opener = std::function<std::unique_ptr<IStore>()>;
    // One line for the operator per change of state.
    using Reporter = std::function<void(const StoreHealth&, const std::string& line)>;

    // Opens the store now; when that fails (except for a name that can never work, which throws
    // ConfigError), writes wait and the store is opened again later.
    ResilientStore(Opener open, std::string name, ResilienceOptions options, Reporter report);
    ~ResilientStore() override;

    StoreHealth Health() const;
    // Waits until nothing waits (true) or the time is up.
    bool WaitFlushed(int timeoutMs);

    PutResult PutMessage(const MessageIn& msg, const std::vector<ValueIn>& values) override;
    std::vector<PutResult> PutMessages(
        const std::vector<std::pair<MessageIn, std::vector<ValueIn>>>& batch) override;
    PutResult BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                          const std::string& stationAddress, const std::string& protocolKey,
                          const std::string& decoded, const std::string& flags,
                          const std::vector<ValueIn>& values) override;
    void PutEvent(const EventIn& e) override;
    void PutCommand(const CommandIn& c) override;
    void PutCommandStep(const CommandStep& s) override;
    void PutReportLine(const ReportLineIn& r) override;

    std::vector<MessageRow> Messages(const Filter& f) override;
    std::vector<ValueRow> Values(const Filter& f) override;
    std::vector<EventRow> Events(const Filter& f) override;
    std::vector<CommandRow> Commands(const Filter& f) override;
    std::optional<CommandRow> Command(const std::string& uid) override;
    std::vector<CommandRow> OpenCommands() override;
    std::vector<StationRow> Stations(int64_t sinceUtcMs) override;
    std::vector<ReportLineRow> ReportLines(const Filter& f) override;
    int64_t Prune(int64_t beforeUtcMs) override;
    void Backup(const std::string& path) override;
    std::string Describe() const override { return m_name; }
    std::string LocalPath() const override;

    // One write, as it waits: its kind, its order and its encoded record.
    struct Item {
        int64_t seq = 0;
        int kind = 0;
        std::string data;
        int failures = 0;
    };

private:
    class Outbox;

    // Writes directly while nothing waits; otherwise, or when that fails, queues the item. True: durable.
    bool Write(const std::function<void(IStore&)>& direct, const std::function<Item()>& make);
    bool Enqueue(Item item, std::unique_lock<std::mutex>& lock);
    void Apply(IStore& st, const Item& item);
    void ApplyBatch(IStore& st, const std::vector<Item>& items, size_t& done);
    void Remove(const std::vector<Item>& items);
    void Flusher();
    bool FlushRound();
    void CheckDisk();
    void Report(std::unique_lock<std::mutex>& lock, bool force = false);
    StoreHealth HealthLocked() const;
    template <class F>
    auto Read(F&& f);

    Opener m_open;
    std::string m_name;
    ResilienceOptions m_opt;
    Reporter m_report;

    mutable std::mutex m_mu;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::shared_ptr<IStore> m_inner;  // shared so that a flush or a read can go on while another thread waits
    std::unique_ptr<Outbox> m_outbox;
    std::deque<Item> m_memory;
    int64_t m_nextSeq = 1;
    int64_t m_dropped = 0;
    bool m_storeFailing = false;
    bool m_outboxFailing = false;
    bool m_lowDisk = false;
    bool m_dropping = false;
    bool m_stop = false;
    std::string m_reason;
    StoreHealth::State m_reported = StoreHealth::State::kOk;
    std::thread m_thread;
};

// OpenStore behind the resilient wrapper.
std::unique_ptr<ResilientStore> OpenResilientStore(const std::string& url, const StoreOptions& options,
                                                   const ResilienceOptions& resilience,
                                                   ResilientStore::Reporter report);

}  // namespace store
