// The resilient store: direct writes while the store works; the outbox file, then memory, then counted
// drops while it does not; one flusher thread writes the waiting items back in order.
#include "host/store/Resilient.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <type_traits>

#include "host/store/Sql.h"

namespace store {
namespace {

// These numbers are stored in the outbox file beside each item, so existing values must keep their
// meaning: a new kind goes at the end. An insertion before kEvent, now 3, would make waiting
// events decode as something else.
enum Kind : int { kMessage = 1, kBooking, kEvent, kCommand, kStep, kReportLine };

// A flat encoding of the records for the outbox: integers as 8 bytes, texts with a 4-byte length. Each
// record's fields are listed once (`Fields`) and both the writer and the reader walk that list.
class Writer {
public:
    Writer& operator()(int64_t v) {
        char b[8];
        std::memcpy(b, &v, 8);
        m_s.append(b, 8);
        return *this;
    }
    Writer& operator()(int v) { return (*this)(static_cast<int64_t>(v)); }
    Writer& operator()(bool v) { return (*this)(static_cast<int64_t>(v)); }
    Writer& operator()(std::string_view v) {
        const auto n = static_cast<uint32_t>(v.size());
        char b[4];
        std::memcpy(b, &n, 4);
        // The text "ab" takes 6 bytes: the length 2 in four, then the two characters. Embedded
        // zero bytes survive because nothing looks for a terminator.
        m_s.append(b, 4).append(v);
        return *this;
    }
    Writer& operator()(const std::string& v) { return (*this)(std::string_view(v)); }
    Writer& operator()(const std::vector<uint8_t>& v) {
        return (*this)(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    Writer& operator()(const Stamp& t) { return (*this)(t.utcMs)(t.offsetMin); }
    // Presence, then the value (0 when absent).
    Writer& operator()(const std::optional<int>& v) { return (*this)(v.has_value())(v.value_or(0)); }
    std::string m_s;
};

// Walks the bytes in the order Writer put them. The data carries no tags or types, so a read of
// the wrong kind is noticed only if it runs past the end. It refers to the string without copying
// it, so the string must outlive the Reader.
class Reader {
public:
    explicit Reader(const std::string& s) : m_s(s) {}
    Reader& operator()(int64_t& v) {
        Need(8);
        std::memcpy(&v, m_s.data() + m_at, 8);
        m_at += 8;
        return *this;
    }
    Reader& operator()(int& v) { return Narrow(v); }
    Reader& operator()(bool& v) { return Narrow(v); }
    Reader& operator()(std::string& v) {
        Need(4);
        uint32_t n;
        std::memcpy(&n, m_s.data() + m_at, 4);
        m_at += 4;
        Need(n);
        v.assign(m_s, m_at, n);
        m_at += n;
        return *this;
    }
    Reader& operator()(std::vector<uint8_t>& v) {
        Need(4);
        uint32_t n;
        std::memcpy(&n, m_s.data() + m_at, 4);
        m_at += 4;
        Need(n);
        const auto* p = reinterpret_cast<const uint8_t*>(m_s.data() + m_at);
        v.assign(p, p + n);
        m_at += n;
        return *this;
    }
    Reader& operator()(Stamp& t) { return (*this)(t.utcMs)(t.offsetMin); }
    Reader& operator()(std::optional<int>& v) {
        bool present = false;
        int value = 0;
        (*this)(present)(value);
        v = present ? std::optional<int>(value) : std::nullopt;
        return *this;
    }
    template <class T>
    T Get() {
        T v{};
        (*this)(v);
        return v;
    }

private:
    template <class T>
    Reader& Narrow(T& v) {
        int64_t wide = 0;
        (*this)(wide);
        v = static_cast<T>(wide);
        return *this;
    }
    void Need(size_t n) const {
        // Written as a subtraction, which cannot wrap because m_at never passes the end.
        if (m_s.size() - m_at < n)
            throw Error("an outbox item is damaged");
    }
    const std::string& m_s;
    size_t m_at = 0;
};

// Each record's fields in their stored order; `R` is const when writing.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// One list serves both ways: with a Writer, R is const and the fields are appended; with a Reader
// they are filled in. Items left in the file from an earlier run hold no field names, so a field
// added, removed or moved here changes how those items are read.
template <class A, RecordOf<ValueIn> R>
void Fields(A& a, R& v) {
    a(v.stationNo)(v.stationAddress)(v.element)(v.elementName)(v.observedAt)(v.stationOffsetMin)(v.value)(
        v.unit)(v.flags);
}
template <class A, RecordOf<MessageIn> R>
void Fields(A& a, R& m) {
    a(m.received)(m.channelNo)(m.channelName)(m.terminalType)(m.ownAddress)(m.sender)(m.header)(m.bytes)(
        m.protocol)(m.stationNo)(m.stationAddress)(m.protocolKey)(m.decoded)(m.flags)(m.uid);
}
template <class A, RecordOf<EventIn> R>
void Fields(A& a, R& e) {
    a(e.at)(e.channelNo)(e.kind)(e.text)(e.detail)(e.uid);
}
template <class A, RecordOf<CommandIn> R>
void Fields(A& a, R& c) {
    a(c.uid)(c.queued)(c.stationNo)(c.channelNo)(c.origin)(c.text)(c.protocol)(c.relay);
}
template <class A, RecordOf<CommandStep> R>
void Fields(A& a, R& s) {
    a(s.uid)(s.at)(s.state)(s.reason);
}
template <class A, RecordOf<ReportLineIn> R>
void Fields(A& a, R& l) {
    a(l.at)(l.channelNo)(l.stationNo)(l.kind)(l.dir)(l.text);
}

void PutValues(Writer& w, const std::vector<ValueIn>& values) {
    w(static_cast<int64_t>(values.size()));
    for (const auto& v : values) Fields(w, v);
}

std::vector<ValueIn> GetValues(Reader& r) {
    // The count is clamped before the vector is sized, so a damaged one cannot ask for an
    // unbounded allocation: a negative count gives 0, a huge one 1,048,576. Values that are not
    // really there then end in Need's error.
    std::vector<ValueIn> values(static_cast<size_t>(std::clamp<int64_t>(r.Get<int64_t>(), 0, 1 << 20)));
    for (auto& v : values) Fields(r, v);
    return values;
}

template <class R>
std::string Encode(const R& record) {
    Writer w;
    Fields(w, record);
    return w.m_s;
}

template <class R>
R Decode(Reader& r) {
    R record;
    Fields(r, record);
    return record;
}

std::string EncodeMessage(const MessageIn& m, const std::vector<ValueIn>& values) {
    Writer w;
    Fields(w, m);
    PutValues(w, values);
    return w.m_s;
}

std::pair<MessageIn, std::vector<ValueIn>> DecodeMessage(const std::string& data) {
    Reader r(data);
    MessageIn m = Decode<MessageIn>(r);
    return {std::move(m), GetValues(r)};
}

}  // namespace

// The outbox file: items in order of their sequence, and the items the store refused set aside.
class ResilientStore::Outbox {
public:
    explicit Outbox(const std::string& path) : m_path(path), m_conn(OpenSqlite(path)) {
        m_conn->Script(
            "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY, kind INTEGER NOT NULL, data BLOB "
            "NOT "
            "NULL, failures INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE IF NOT EXISTS rejected (seq INTEGER PRIMARY KEY, kind INTEGER NOT NULL, data BLOB "
            "NOT "
            "NULL, error TEXT NOT NULL)");
        // The counts are read once and then kept in step by the methods below, so Count can be
        // asked on each write without a query.
        m_count = m_conn->Query("SELECT COUNT(*) FROM outbox", {}).at(0).at(0).Int();
        m_rejected = m_conn->Query("SELECT COUNT(*) FROM rejected", {}).at(0).at(0).Int();
        // Both tables count: a new item that reused the number of a rejected one would replace it
        // there if it were rejected too. The value is the highest at opening and is not raised by
        // Append, since m_nextSeq goes on from it.
        m_maxSeq = std::max(m_conn->Query("SELECT MAX(seq) FROM outbox", {}).at(0).at(0).Int(),
                            m_conn->Query("SELECT MAX(seq) FROM rejected", {}).at(0).at(0).Int());
    }

    void Append(const Item& item) {
        m_conn->Run("INSERT INTO outbox (seq, kind, data) VALUES (?, ?, ?)",
                    {Int(item.seq), Int(item.kind), Text(item.data)});
        ++m_count;
    }
    std::vector<Item> Head(int n) {
        std::vector<Item> out;
        for (const auto& r :
             m_conn->Query("SELECT seq, kind, data, failures FROM outbox ORDER BY seq LIMIT ?", {Int(n)}))
            out.push_back({r[0].Int(), static_cast<int>(r[1].Int()), r[2].s, static_cast<int>(r[3].Int())});
        return out;
    }
    void Remove(const std::vector<int64_t>& seqs) {
        if (seqs.empty())
            return;
        m_conn->BeginWrite();
        try {
            int64_t n = 0;
            for (int64_t s : seqs) n += m_conn->Run("DELETE FROM outbox WHERE seq = ?", {Int(s)});
            m_conn->Commit();
            // Lowered after the commit, by the rows really deleted, so a rollback or a number that
            // is not in the table leaves the count right.
            m_count -= n;
        } catch (...) {
            m_conn->Rollback();
            throw;
        }
    }
    void CountFailure(const Item& item) {
        m_conn->Run("UPDATE outbox SET failures = ? WHERE seq = ?", {Int(item.failures), Int(item.seq)});
    }
    void Reject(const Item& item, const std::string& error) {
        m_conn->BeginWrite();
        try {
            m_conn->Run("INSERT OR REPLACE INTO rejected (seq, kind, data, error) VALUES (?, ?, ?, ?)",
                        {Int(item.seq), Int(item.kind), Text(item.data), Text(error)});
            // Deletes nothing when the caller has already removed the item; n is then 0 and
            // m_count is not lowered twice.
            const int64_t n = m_conn->Run("DELETE FROM outbox WHERE seq = ?", {Int(item.seq)});
            m_conn->Commit();
            m_count -= n;
            ++m_rejected;
        } catch (...) {
            m_conn->Rollback();
            throw;
        }
    }
    int64_t Count() const { return m_count; }
    int64_t Rejected() const { return m_rejected; }
    int64_t MaxSeq() const { return m_maxSeq; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::unique_ptr<ISqlConn> m_conn;
    int64_t m_count = 0;
    int64_t m_rejected = 0;
    int64_t m_maxSeq = 0;
};

// Starts even when the store or the outbox cannot be opened: the failure is noted, and FlushRound
// tries again. A ConfigError from the store is passed on instead, as waiting would not cure a
// wrong setting.
ResilientStore::ResilientStore(Opener open, std::string name, ResilienceOptions options, Reporter report)
    : m_open(std::move(open)),
      m_name(std::move(name)),
      m_opt(std::move(options)),
      m_report(std::move(report)) {
    try {
        m_inner = std::shared_ptr<IStore>(m_open());
    } catch (const ConfigError&) {
        throw;
    } catch (const std::exception& e) {
        m_storeFailing = true;
        m_reason = e.what();
    }
    try {
        m_outbox = std::make_unique<Outbox>(m_opt.outboxPath);
        m_nextSeq = m_outbox->MaxSeq() + 1;
    } catch (const std::exception& e) {
        m_outboxFailing = true;
        if (m_storeFailing)
            m_reason += "; ";
        m_reason += e.what();
    }
    {
        std::unique_lock lock(m_mu);
        if (m_outbox && m_outbox->Count() > 0 && m_report)
            m_report(HealthLocked(), "the outbox " + m_opt.outboxPath + " holds " +
                                         std::to_string(m_outbox->Count()) +
                                         " items from before: writing them to " + m_name);
        else if (m_outboxFailing && m_report)
            m_report(HealthLocked(), "the outbox " + m_opt.outboxPath + " cannot be used (" + m_reason +
                                         "): while the store fails, writes wait in memory only");
        // Starts from the state just announced, so Report does not repeat it, while a later drain
        // of old items still counts as a change and is reported.
        m_reported =
            m_outbox && m_outbox->Count() > 0 ? StoreHealth::State::kOutbox : StoreHealth::State::kOk;
        Report(lock);
    }
    m_thread = std::thread([this] { Flusher(); });
}

// Stops the flusher first, then moves what memory holds to the file. The items keep their sequence
// numbers, so the next start writes them back in their old order.
ResilientStore::~ResilientStore() {
    {
        std::lock_guard lock(m_mu);
        // Set under the lock so that Flusher cannot miss it between testing m_stop and starting to
        // wait.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    std::unique_lock lock(m_mu);
    // What only memory holds survives the stop in the outbox file when it can.
    while (!m_memory.empty() && m_outbox && m_outbox->Count() < m_opt.outboxMaxItems) {
        try {
            m_outbox->Append(m_memory.front());
        } catch (const std::exception&) {
            break;
        }
        // Popped after a successful Append, so an item the file refuses still counts in the loss
        // reported below.
        m_memory.pop_front();
    }
    if (!m_memory.empty() && m_report)
        m_report(HealthLocked(), std::to_string(m_memory.size()) +
                                     " writes held in memory are lost at the stop: neither the store " +
                                     m_name + " nor the outbox took them");
}

// The caller must hold m_mu. The worst condition wins: dropping, then items in memory, then a
// failing store or a non-empty outbox; with none of these the state keeps its default.
StoreHealth ResilientStore::HealthLocked() const {
    StoreHealth h;
    h.outboxItems = m_outbox ? m_outbox->Count() : 0;
    h.memoryItems = static_cast<int64_t>(m_memory.size());
    h.droppedItems = m_dropped;
    h.rejectedItems = m_outbox ? m_outbox->Rejected() : 0;
    h.lowDisk = m_lowDisk;
    h.reason = m_reason;
    if (m_dropping)
        h.state = StoreHealth::State::kDropping;
    else if (!m_memory.empty())
        h.state = StoreHealth::State::kMemory;
    else if (m_storeFailing || h.outboxItems > 0)
        h.state = StoreHealth::State::kOutbox;
    return h;
}

StoreHealth ResilientStore::Health() const {
    std::lock_guard lock(m_mu);
    return HealthLocked();
}

// The lock parameter is not used; it makes callers show that they hold m_mu. The callback runs
// under that mutex, so it must not call back into methods that take it, such as Health. A state
// already reported is not repeated, so a long outage gives one line for each change of state.
void ResilientStore::Report(std::unique_lock<std::mutex>&, bool force) {
    const StoreHealth h = HealthLocked();
    if (!m_report || (h.state == m_reported && !force))
        return;
    const std::string sizes = " (outbox " + std::to_string(h.outboxItems) + ", memory " +
                              std::to_string(h.memoryItems) + ", dropped " + std::to_string(h.droppedItems) +
                              ")";
    std::string line;
    switch (h.state) {
        case StoreHealth::State::kOk:
            line = "the store " + m_name + " takes writes again; everything that waited is written" + sizes;
            break;
        case StoreHealth::State::kOutbox:
            line = "the store " + m_name + " failed (" + h.reason + "): writes wait in the outbox " +
                   m_opt.outboxPath + "; the channel goes on" + sizes;
            break;
        case StoreHealth::State::kMemory:
            line = "the store " + m_name + " and the outbox " + m_opt.outboxPath + " cannot take writes (" +
                   h.reason + "): writes wait in memory, up to " + std::to_string(m_opt.memoryMaxItems) +
                   sizes;
            break;
        case StoreHealth::State::kDropping:
            line =
                "the store, the outbox and the memory queue are full or failing: writes are dropped" + sizes;
            break;
    }
    m_reported = h.state;
    m_report(h, line);
}

// Tries direct on the store and otherwise queues what make returns; true means the item is in the
// store or the outbox file, false that it is in memory or dropped. make runs only when the write
// has to wait, so normal writes are not encoded.
bool ResilientStore::Write(const std::function<void(IStore&)>& direct, const std::function<Item()>& make) {
    std::unique_lock lock(m_mu);
    std::shared_ptr<IStore> inner = m_inner;
    // While older items wait, a new write joins the queue even if the store works; otherwise a
    // command's step could reach the store before the command itself.
    const bool backlog = !m_memory.empty() || (m_outbox && m_outbox->Count() > 0);
    if (inner && !m_storeFailing && !backlog) {
        // The store call runs without the mutex, so a slow database does not block Health or other
        // writers. After a failure the lock is taken again, because Enqueue needs it.
        lock.unlock();
        try {
            direct(*inner);
            return true;
        } catch (const std::exception& e) {
            lock.lock();
            m_storeFailing = true;
            m_reason = e.what();
        }
    }
    const bool durable = Enqueue(make(), lock);
    m_wake.notify_one();
    return durable;
}

bool ResilientStore::Enqueue(Item item, std::unique_lock<std::mutex>& lock) {
    item.seq = m_nextSeq++;
    bool durable = false;
    // A full outbox and a failed Append both lead to memory. The outbox may have room again for a
    // later item while an older one still sits in memory, which is why FlushRound merges the two
    // by number.
    if (m_outbox && m_outbox->Count() < m_opt.outboxMaxItems) {
        try {
            m_outbox->Append(item);
            m_outboxFailing = false;
            durable = true;
        } catch (const std::exception& e) {
            m_outboxFailing = true;
            m_reason = e.what();
        }
    }
    if (!durable) {
        if (m_memory.size() < m_opt.memoryMaxItems) {
            m_memory.push_back(std::move(item));
            m_dropping = false;
        } else {
            ++m_dropped;
            m_dropping = true;
        }
    } else {
        m_dropping = false;
    }
    Report(lock);
    return durable;
}

// Decodes one item and calls the matching method of the store. Damaged data and an unknown kind
// throw just as a refusal by the store does, so the callers handle them the same way.
void ResilientStore::Apply(IStore& st, const Item& item) {
    Reader r(item.data);
    switch (item.kind) {
        case kMessage: {
            auto [m, values] = DecodeMessage(item.data);
            st.PutMessage(m, values);
            break;
        }
        case kBooking: {
            // Each field is read in a declarator of its own, in the order BookMessage wrote it. As
            // function arguments the reads could run in a different order; GetValues may stand
            // there because it is the one read left.
            const auto id = r.Get<int64_t>();
            const auto protocol = r.Get<std::string>();
            const int stationNo = r.Get<int>();
            const auto address = r.Get<std::string>(), key = r.Get<std::string>();
            const auto decoded = r.Get<std::string>(), flags = r.Get<std::string>();
            st.BookMessage(id, protocol, stationNo, address, key, decoded, flags, GetValues(r));
            break;
        }
        case kEvent:
            st.PutEvent(Decode<EventIn>(r));
            break;
        case kCommand:
            st.PutCommand(Decode<CommandIn>(r));
            break;
        case kStep:
            st.PutCommandStep(Decode<CommandStep>(r));
            break;
        case kReportLine:
            st.PutReportLine(Decode<ReportLineIn>(r));
            break;
        default:
            throw Error("an outbox item of unknown kind " + std::to_string(item.kind));
    }
}

// Consecutive messages go in one transaction; `done` counts the items written before a failure.
void ResilientStore::ApplyBatch(IStore& st, const std::vector<Item>& items, size_t& done) {
    done = 0;
    while (done < items.size()) {
        size_t end = done;
        std::vector<std::pair<MessageIn, std::vector<ValueIn>>> messages;
        while (end < items.size() && items[end].kind == kMessage)
            messages.push_back(DecodeMessage(items[end++].data));
        if (messages.size() > 1) {
            st.PutMessages(messages);
        } else {
            Apply(st, items[done]);
            end = done + 1;
        }
        done = end;
    }
}

// The caller must hold m_mu. Numbers found in memory are struck from the set as their items are
// erased, and those left over are deleted from the outbox.
void ResilientStore::Remove(const std::vector<Item>& items) {
    std::set<int64_t> seqs;
    std::vector<int64_t> fromOutbox;
    for (const auto& i : items) seqs.insert(i.seq);
    m_memory.erase(std::remove_if(m_memory.begin(), m_memory.end(),
                                  [&](const Item& i) { return seqs.erase(i.seq) > 0; }),
                   m_memory.end());
    fromOutbox.assign(seqs.begin(), seqs.end());
    if (m_outbox)
        m_outbox->Remove(fromOutbox);
}

// One pass of writing back: true when it made progress and more may wait.
bool ResilientStore::FlushRound() {
    std::unique_lock lock(m_mu);
    if (!m_inner) {
        // Opening can take as long as a connection timeout, so it happens without the mutex;
        // writers go on queueing meanwhile.
        lock.unlock();
        std::shared_ptr<IStore> opened;
        std::string why;
        try {
            opened = std::shared_ptr<IStore>(m_open());
        } catch (const std::exception& e) {
            why = e.what();
        }
        lock.lock();
        if (!opened) {
            m_reason = why;
            return false;
        }
        m_inner = opened;
    }
    if (!m_outbox && !m_stop) {
        try {
            m_outbox = std::make_unique<Outbox>(m_opt.outboxPath);
            m_nextSeq = std::max(m_nextSeq, m_outbox->MaxSeq() + 1);
        } catch (const std::exception&) {
        }
    }
    // The oldest items, from the outbox and memory merged by their order.
    std::vector<Item> batch;
    try {
        std::vector<Item> head = m_outbox ? m_outbox->Head(m_opt.batchItems) : std::vector<Item>{};
        auto mem = m_memory.begin();
        auto out = head.begin();
        // Copies up to batchItems of the lowest numbers; with 4 and 7 in the file and 5 in memory
        // the order is 4, 5, 7. The originals stay where they are until Remove, so a stop during
        // the store call does not lose the file's items.
        while (static_cast<int>(batch.size()) < m_opt.batchItems &&
               (mem != m_memory.end() || out != head.end())) {
            if (out == head.end() || (mem != m_memory.end() && mem->seq < out->seq))
                batch.push_back(*mem++);
            else
                batch.push_back(*out++);
        }
    } catch (const std::exception& e) {
        m_reason = e.what();
    }
    if (batch.empty()) {
        // m_storeFailing is cleared here and not after a successful write, so direct writes resume
        // once a round ends up with an empty batch.
        if (m_storeFailing || m_reported != StoreHealth::State::kOk) {
            m_storeFailing = false;
            m_dropping = false;
            Report(lock);
        }
        m_drained.notify_all();
        return false;
    }
    std::shared_ptr<IStore> inner = m_inner;
    lock.unlock();

    size_t done = 0;
    std::string failure;
    try {
        ApplyBatch(*inner, batch, done);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // After a failed batch, item by item: the first that fails is the head that holds the rest back.
    std::vector<Item> written(batch.begin(), batch.begin() + static_cast<long>(done));
    // batch.size() stands for no failure. A batch call that failed as a whole can still succeed
    // item by item, and the round then counts as a full success.
    size_t failed = batch.size();
    if (!failure.empty()) {
        for (size_t i = done; i < batch.size(); ++i) {
            try {
                Apply(*inner, batch[i]);
                written.push_back(batch[i]);
            } catch (const std::exception& e) {
                failure = e.what();
                failed = i;
                break;
            }
        }
    }
    // A store that takes the next item while refusing this one is refusing the item, not failing.
    bool poison = false;
    // With items 0 to 4 and a failure at 2, item 3 is tried. If it goes in, 0, 1 and 3 are
    // written, 2 gets a failure mark and 4 waits for the next round. With no next item the store
    // itself is taken to be failing.
    if (failed + 1 < batch.size()) {
        try {
            Apply(*inner, batch[failed + 1]);
            written.push_back(batch[failed + 1]);
            poison = true;
        } catch (const std::exception&) {
        }
    }

    lock.lock();
    try {
        Remove(written);
    } catch (const std::exception& e) {
        m_reason = e.what();
    }
    if (failed == batch.size())
        return true;
    m_reason = failure;
    Item head = batch[failed];
    if (!poison) {
        m_storeFailing = true;
        Report(lock);
        // True starts another round at once, since something went in; false sends Flusher to wait
        // for the retry interval.
        return !written.empty();
    }
    ++head.failures;
    try {
        // The count is kept with the item across rounds, and in the file across restarts. With
        // poisonAttempts at 3, an item with two failures behind it reaches 3 here and leaves the
        // queue, which frees the items behind it.
        if (head.failures >= m_opt.poisonAttempts) {
            Remove({head});
            if (m_outbox)
                m_outbox->Reject(head, failure);
            else
                ++m_dropped;
            if (m_report)
                m_report(HealthLocked(), "the store " + m_name + " refuses one write (" + failure +
                                             "): it is set aside in the outbox's rejected items");
        } else {
            for (auto& m : m_memory)
                if (m.seq == head.seq)
                    m.failures = head.failures;
            if (m_outbox)
                m_outbox->CountFailure(head);
        }
    } catch (const std::exception& e) {
        m_reason = e.what();
    }
    return true;
}

void ResilientStore::CheckDisk() {
    std::string path;
    {
        std::lock_guard lock(m_mu);
        if (m_inner)
            path = m_inner->LocalPath();
    }
    if (path.empty())
        return;
    const std::string dir = std::filesystem::absolute(path).parent_path().string();
    struct statvfs vfs {};
    if (statvfs(dir.c_str(), &vfs) != 0 || vfs.f_blocks == 0)
        return;
    // Both counts are in the same block unit, so the ratio needs no block size. f_bavail leaves
    // out blocks reserved for the superuser, so the share is what an ordinary process can still
    // use: 43 of 1000 blocks is 0.043, shown as 4.3 %.
    const double share = static_cast<double>(vfs.f_bavail) / static_cast<double>(vfs.f_blocks);
    std::lock_guard lock(m_mu);
    const bool low = share < m_opt.minFreeShare;
    if (low == m_lowDisk)
        return;
    m_lowDisk = low;
    if (!m_report)
        return;
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f %%", share * 100);
    char min[32];
    std::snprintf(min, sizeof min, "%.1f %%", m_opt.minFreeShare * 100);
    m_report(HealthLocked(), low ? "the store's disk " + dir + " has " + pct + " free, less than " + min
                                 : "the store's disk " + dir + " has " + pct + " free again");
}

void ResilientStore::Flusher() {
    // An hour back makes the first pass check the disk at once instead of after 10 seconds.
    auto lastDisk = std::chrono::steady_clock::now() - std::chrono::hours(1);
    std::unique_lock lock(m_mu);
    while (!m_stop) {
        const bool waiting =
            m_storeFailing || !m_memory.empty() || (m_outbox && m_outbox->Count() > 0) || !m_inner;
        if (waiting) {
            lock.unlock();
            bool progress = true;
            while (progress) {
                progress = FlushRound();
                std::lock_guard stopLock(m_mu);
                // Tested after each round, so a long backlog does not hold up the destructor,
                // which waits in join.
                if (m_stop)
                    break;
            }
            lock.lock();
        }
        if (std::chrono::steady_clock::now() - lastDisk > std::chrono::seconds(10)) {
            lock.unlock();
            CheckDisk();
            lock.lock();
            lastDisk = std::chrono::steady_clock::now();
        }
        // m_stop may have been set and its notification sent while the lock was open above;
        // waiting now would miss it.
        if (m_stop)
            break;
        const bool stillWaiting =
            m_storeFailing || !m_memory.empty() || (m_outbox && m_outbox->Count() > 0) || !m_inner;
        // A failed store is tried again after the retry interval; a new failure wakes the flusher at once.
        m_wake.wait_for(lock, std::chrono::milliseconds(stillWaiting ? m_opt.retryMs : 10000));
    }
}

// Nudges the flusher, then waits until nothing is queued and the store is open and working; false
// means the time ran out first. The predicate is tested before the first wait, so an empty queue
// returns at once.
bool ResilientStore::WaitFlushed(int timeoutMs) {
    std::unique_lock lock(m_mu);
    m_wake.notify_one();
    return m_drained.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !m_storeFailing && m_memory.empty() && (!m_outbox || m_outbox->Count() == 0) && m_inner;
    });
}

PutResult ResilientStore::PutMessage(const MessageIn& msg, const std::vector<ValueIn>& values) {
    PutResult result;
    // A direct write fills result from the store; a queued one leaves the defaults, as the store
    // has not taken the message yet. durable is set from Write in both cases.
    result.durable = Write([&](IStore& st) { result = st.PutMessage(msg, values); },
                           [&] {
                               return Item{0, kMessage, EncodeMessage(msg, values), 0};
                           });
    return result;
}

// Follows the same path as Write but queues each message as an item of its own, under one hold of
// the lock, so the batch gets consecutive numbers and ApplyBatch can group it again.
std::vector<PutResult> ResilientStore::PutMessages(
    const std::vector<std::pair<MessageIn, std::vector<ValueIn>>>& batch) {
    std::vector<PutResult> results;
    bool direct = false;
    std::unique_lock lock(m_mu);
    std::shared_ptr<IStore> inner = m_inner;
    const bool backlog = !m_memory.empty() || (m_outbox && m_outbox->Count() > 0);
    if (inner && !m_storeFailing && !backlog) {
        lock.unlock();
        try {
            results = inner->PutMessages(batch);
            direct = true;
        } catch (const std::exception& e) {
            lock.lock();
            m_storeFailing = true;
            m_reason = e.what();
        }
    }
    if (direct)
        return results;
    for (const auto& [m, values] : batch) {
        PutResult r;
        r.durable = Enqueue({0, kMessage, EncodeMessage(m, values), 0}, lock);
        results.push_back(r);
    }
    m_wake.notify_one();
    return results;
}

PutResult ResilientStore::BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                                      const std::string& stationAddress, const std::string& protocolKey,
                                      const std::string& decoded, const std::string& flags,
                                      const std::vector<ValueIn>& values) {
    // A queued booking still returns the caller's messageId.
    PutResult result{messageId, false, true};
    result.durable = Write(
        [&](IStore& st) {
            result = st.BookMessage(messageId, protocol, stationNo, stationAddress, protocolKey, decoded,
                                    flags, values);
        },
        [&] {
            Writer w;
            // The order here must match the reads for kBooking in Apply.
            w(messageId)(protocol)(stationNo)(stationAddress)(protocolKey)(decoded)(flags);
            PutValues(w, values);
            return Item{0, kBooking, w.m_s, 0};
        });
    return result;
}

void ResilientStore::PutEvent(const EventIn& e) {
    Write([&](IStore& st) { st.PutEvent(e); }, [&] { return Item{0, kEvent, Encode(e), 0}; });
}

void ResilientStore::PutCommand(const CommandIn& c) {
    Write([&](IStore& st) { st.PutCommand(c); }, [&] { return Item{0, kCommand, Encode(c), 0}; });
}

void ResilientStore::PutCommandStep(const CommandStep& s) {
    Write([&](IStore& st) { st.PutCommandStep(s); }, [&] { return Item{0, kStep, Encode(s), 0}; });
}

void ResilientStore::PutReportLine(const ReportLineIn& r) {
    Write([&](IStore& st) { st.PutReportLine(r); }, [&] { return Item{0, kReportLine, Encode(r), 0}; });
}

// Runs f on the store without holding the mutex; the shared pointer keeps the store alive
// meanwhile. Errors go to the caller and do not mark the store as failing. Items that still wait
// are not seen. The return type is deduced, so this must be defined above its users.
template <class F>
auto ResilientStore::Read(F&& f) {
    std::shared_ptr<IStore> inner;
    {
        std::lock_guard lock(m_mu);
        inner = m_inner;
        if (!inner)
            throw Error("the store " + m_name + " is not available: " + m_reason);
    }
    return f(*inner);
}

std::vector<MessageRow> ResilientStore::Messages(const Filter& f) {
    return Read([&](IStore& s) { return s.Messages(f); });
}
std::vector<ValueRow> ResilientStore::Values(const Filter& f) {
    return Read([&](IStore& s) { return s.Values(f); });
}
std::vector<EventRow> ResilientStore::Events(const Filter& f) {
    return Read([&](IStore& s) { return s.Events(f); });
}
std::vector<CommandRow> ResilientStore::Commands(const Filter& f) {
    return Read([&](IStore& s) { return s.Commands(f); });
}
std::optional<CommandRow> ResilientStore::Command(const std::string& uid) {
    return Read([&](IStore& s) { return s.Command(uid); });
}
std::vector<CommandRow> ResilientStore::OpenCommands() {
    return Read([&](IStore& s) { return s.OpenCommands(); });
}
std::vector<StationRow> ResilientStore::Stations(int64_t sinceUtcMs) {
    return Read([&](IStore& s) { return s.Stations(sinceUtcMs); });
}
std::vector<ReportLineRow> ResilientStore::ReportLines(const Filter& f) {
    return Read([&](IStore& s) { return s.ReportLines(f); });
}
int64_t ResilientStore::Prune(int64_t beforeUtcMs) {
    return Read([&](IStore& s) { return s.Prune(beforeUtcMs); });
}
void ResilientStore::Backup(const std::string& path) {
    Read([&](IStore& s) {
        s.Backup(path);
        return 0;
    });
}
std::string ResilientStore::LocalPath() const {
    std::lock_guard lock(m_mu);
    return m_inner ? m_inner->LocalPath() : std::string();
}

std::unique_ptr<ResilientStore> OpenResilientStore(const std::string& url, const StoreOptions& options,
                                                   const ResilienceOptions& resilience,
                                                   ResilientStore::Reporter report) {
    // The opener copies url and options because FlushRound may call it long after this function
    // has returned. DescribeUrl takes the password out of the name that goes into reports.
    return std::make_unique<ResilientStore>([url, options] { return OpenStore(url, options); },
                                            DescribeUrl(url), resilience, std::move(report));
}

}  // namespace store
