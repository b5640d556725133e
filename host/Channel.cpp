// Channel kind registry and channel-definition lookups over the in-memory database.
#include "host/Channel.h"

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/HostDatabase.h"
#include "host/ThreadCache.h"

namespace {
std::mutex& KindLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, CChannelInfo::Kind>& Kinds() {
    static std::map<std::string, CChannelInfo::Kind> k;
    return k;
}
}  // namespace

void CChannelInfo::Register(const std::string& strKind, int nFlags, const std::string& strExtra,
                            const std::string& strDisplayName, ChannelFactory pfnFactory) {
    std::lock_guard<std::mutex> lock(KindLock());
    Kinds()[strKind] = Kind{strKind, nFlags, strExtra, strDisplayName, pfnFactory};
}

void CChannelInfo::Unregister(const std::string& strKind) {
    std::lock_guard<std::mutex> lock(KindLock());
    Kinds().erase(strKind);
}

bool CChannelInfo::Find(const std::string& strKind, Kind& out) {
    std::lock_guard<std::mutex> lock(KindLock());
    auto it = Kinds().find(strKind);
    if (it == Kinds().end())
        return false;
    out = it->second;
    return true;
}

std::string CCommChannel::GetName(int nChannelNo, const std::string& strChannelName, int) {
    // Asked for every message and every pass: built in place and made a string once.
    char buf[64];
    const auto r = std::to_chars(buf, buf + 16, nChannelNo);
    const size_t nDigits = static_cast<size_t>(r.ptr - buf);
    if (nDigits + 1 + strChannelName.size() > sizeof buf)
        return std::string(buf, nDigits) + '/' + strChannelName;
    buf[nDigits] = '/';
    std::memcpy(buf + nDigits + 1, strChannelName.data(), strChannelName.size());
    return std::string(buf, nDigits + 1 + strChannelName.size());
}

namespace {

// A channel's thread asks for its own definition and groups for every message: each thread keeps the last
// answers it read until the database changes.
struct CachedChannel {
    uint64_t nGeneration = 0;
    std::string strKey;
    std::unique_ptr<CCommChannel> pDef;  // none when the database has no such channel
};
struct CachedGroup {
    uint64_t nGeneration = 0;
    std::string strKey;
    std::vector<std::string> names;
};
constexpr int kCachedPerThread = 4;
template <typename T>
struct LookupCache {
    T slots[kCachedPerThread];
    int nNext = 0;

    // The cached answer for the key, or null after emptying every slot of an older generation.
    T* Find(const std::string& strKey, uint64_t nGeneration) {
        for (T& c : slots) {
            if (c.nGeneration == nGeneration && c.strKey == strKey)
                return &c;
        }
        for (T& c : slots) {
            if (c.nGeneration != nGeneration)
                c = T();
        }
        return nullptr;
    }
    // The slot for a new answer; the oldest goes.
    T& Next(const std::string& strKey, uint64_t nGeneration) {
        T& c = slots[nNext];
        nNext = (nNext + 1) % kCachedPerThread;
        c.strKey = strKey;
        c.nGeneration = nGeneration;
        return c;
    }
};
struct ThreadCaches {
    LookupCache<CachedChannel> channels;
    LookupCache<CachedGroup> groups;
};
ThreadCaches& Caches() {
    return ThreadCache<ThreadCaches>();
}

CCommChannel* NewChannelCached(const std::string& strKey) {
    CHostDatabase& db = CHostDatabase::Instance();
    const uint64_t nGeneration = db.Generation();
    LookupCache<CachedChannel>& cache = Caches().channels;
    CachedChannel* p = cache.Find(strKey, nGeneration);
    if (!p) {
        p = &cache.Next(strKey, nGeneration);
        p->pDef.reset(db.NewChannel(strKey));
    }
    return p->pDef ? new CCommChannel(*p->pDef) : nullptr;
}

}  // namespace

CCommChannel* CCommChannelRT::GetCommChannelRT(const std::string& strChannelKey) {
    return NewChannelCached(strChannelKey);
}

CCommChannel* GetCommChannel(int nChannelNo, const std::string& strChannelName) {
    return NewChannelCached(CCommChannel::GetName(nChannelNo, strChannelName, 0));
}

void GetAggArray(const std::string& strGroupKey, std::vector<std::string>& names) {
    CHostDatabase& db = CHostDatabase::Instance();
    const uint64_t nGeneration = db.Generation();
    LookupCache<CachedGroup>& cache = Caches().groups;
    CachedGroup* p = cache.Find(strGroupKey, nGeneration);
    if (!p) {
        p = &cache.Next(strGroupKey, nGeneration);
        p->names = db.Group(strGroupKey);
    }
    names = p->names;
}

CCommChannel::~CCommChannel() = default;
