// Protocol factory by name and the base protocol's do-nothing operations.
#include "host/Protocol.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/ThreadCache.h"
#include "platform/HexPairs.h"

namespace {
// The mutex and the map are built on first use, so a registration made during static
// initialisation in another source file still finds them ready.
std::mutex& FactoryLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, CProtocol::Factory>& Factories() {
    static std::map<std::string, CProtocol::Factory> f;
    return f;
}
// Moves on with every change of the factories.
std::atomic<uint64_t> g_nFactoryGeneration{1};

// Every message asks for the same few protocols by name: each thread keeps the factories it looked up
// until the factories change.
struct CachedFactory {
    // 0 marks a slot that was never filled: the global counter starts at 1 and only goes up, so
    // such a slot cannot match, not even for an empty name.
    uint64_t nGeneration = 0;
    std::string strName;
    std::shared_ptr<const CProtocol::Factory> pFactory;  // none for a name without a factory
};
constexpr int kCachedPerThread = 8;
struct FactoryCache {
    CachedFactory slots[kCachedPerThread];
    int nNext = 0;
};

// A shared copy, so that a factory that itself creates protocols may refill the cache while it runs.
std::shared_ptr<const CProtocol::Factory> FindFactory(const std::string& strName) {
    // Read before the map is searched. If a registration slips in between, the slot holds the
    // newer factory under the older number and is merely looked up again; read afterwards, the
    // number could mark an outdated factory as current.
    const uint64_t nGeneration = g_nFactoryGeneration.load(std::memory_order_acquire);
    FactoryCache& cache = ThreadCache<FactoryCache>();
    for (const CachedFactory& c : cache.slots) {
        if (c.nGeneration == nGeneration && c.strName == strName)
            return c.pFactory;
    }
    CachedFactory& c = cache.slots[cache.nNext];
    // Slots are refilled in turn, 0 to 7 and then 0 again, so a ninth name replaces the one filled
    // earliest, however often that one is used.
    cache.nNext = (cache.nNext + 1) % kCachedPerThread;
    {
        std::lock_guard<std::mutex> lock(FactoryLock());
        auto it = Factories().find(strName);
        // An empty function counts as no factory. The null result is cached too, so asking again
        // for an unknown name takes no lock until the factories change.
        c.pFactory = it == Factories().end() || !it->second
                         ? nullptr
                         : std::make_shared<const CProtocol::Factory>(it->second);
    }
    c.strName = strName;
    c.nGeneration = nGeneration;
    return c.pFactory;
}
}  // namespace

void CProtocol::RegisterFactory(const std::string& strName, Factory factory) {
    std::lock_guard<std::mutex> lock(FactoryLock());
    Factories()[strName] = std::move(factory);
    // Raised after the map has changed and still under the lock. One step outdates the cached
    // slots of every thread, for all names.
    g_nFactoryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// A thread that already holds its shared copy may still run the factory after this returns, so
// what the factory captured must remain usable until then.
void CProtocol::UnregisterFactory(const std::string& strName) {
    std::lock_guard<std::mutex> lock(FactoryLock());
    Factories().erase(strName);
    g_nFactoryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> CProtocol::RegisteredNames() {
    std::lock_guard<std::mutex> lock(FactoryLock());
    std::vector<std::string> names;
    for (const auto& [name, f] : Factories()) names.push_back(name);
    return names;
}

CProtocol* CProtocol::CreateNew(const std::string& strName, CRTUDef* pDef) {
    const std::shared_ptr<const Factory> pFactory = FindFactory(strName);
    CProtocol* p = pFactory ? (*pFactory)(pDef) : nullptr;
    // The name is set once the factory has returned, so GetName() is still empty inside the
    // protocol's constructor.
    if (p)
        p->m_strName = strName;
    return p;
}

std::string CProtocol::BinToString(const unsigned char* pData, int n) {
    std::string s;
    if (!pData || n <= 0)
        return s;
    s.resize(static_cast<size_t>(n) * 2);
    char* out = s.data();
    int i = 0;
    // Four bytes a step: the loop's own cost is most of the work.
    for (; i + 4 <= n; i += 4, out += 8) {
        std::memcpy(out, kHexPairs.pairs[pData[i]], 2);
        std::memcpy(out + 2, kHexPairs.pairs[pData[i + 1]], 2);
        std::memcpy(out + 4, kHexPairs.pairs[pData[i + 2]], 2);
        std::memcpy(out + 6, kHexPairs.pairs[pData[i + 3]], 2);
    }
    // Takes the last one to three bytes: with n = 5 the loop above writes characters 0 to 7 and
    // this one writes 8 and 9.
    for (; i < n; ++i, out += 2) std::memcpy(out, kHexPairs.pairs[pData[i]], 2);
    return s;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
}  // namespace

size_t CProtocol::StringToBin(const std::string& strText, CExByteArray& out) {
    size_t i = 0;
    // A last character without a partner is not read. "1AFG" appends 0x1A and returns 2, and so
    // does "1AF"; a result below the text's length tells the caller that something was left over,
    // while the bytes before it stay in out.
    for (; i + 1 < strText.size(); i += 2) {
        const int hi = HexDigit(strText[i]);
        const int lo = HexDigit(strText[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out.Add(static_cast<unsigned char>(hi * 16 + lo));
    }
    return i;
}

std::string CProtocol::PrepareCommand(CExByteArray&, uint32_t) {
    return {};
}
std::string CProtocol::BuildBroadcast(CExByteArray&, int, const unsigned char*) {
    return {};
}
std::string CProtocol::BuildRelay(std::list<CRelayPacket*>&, std::list<CRelayData*>&, int) {
    return {};
}
// Unlike the empty defaults above, this gives a usable result: the data as hexadecimal text.
std::string CProtocol::EncodeCommand(CExByteArray& data) {
    return BinToString(data.GetData(), data.GetSize());
}

// Appends the characters as they are, without reading them as hexadecimal, and keeps what out
// already holds.
void CProtocol::TextToBytes(const std::string& strText, CExByteArray& out) {
    out.Add(reinterpret_cast<const unsigned char*>(strText.data()), static_cast<int>(strText.size()));
}

int CProtocol::DecodeFrame(CExByteArray&, CExByteArray&, CExByteArray&) {
    return 0;
}
int CProtocol::HandleFrame(CExByteArray&, CVRXAcqThread*) {
    return 0;
}
