// The storage the host recycles for the objects it makes for every message: blocks freed on one thread are
// taken on another, in several sizes, and no block may be handed out twice or lose what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/Protocol.h"

namespace {

// Every live object's address, so that a block handed out twice shows at once.
class CLiveSet {
public:
    bool Add(const void* p) {
        std::lock_guard<std::mutex> lock(m_m);
        return m_live.insert(p).second;
    }
    void Remove(const void* p) {
        std::lock_guard<std::mutex> lock(m_m);
        m_live.erase(p);
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_live.size();
    }

private:
    std::mutex m_m;
    std::set<const void*> m_live;
};

// A protocol of N payload bytes, filled from its seed.
template <size_t N>
class CSizedProtocol : public CProtocol {
public:
    explicit CSizedProtocol(uint32_t seed) : m_seed(seed) {
        for (size_t i = 0; i < N; ++i) m_bytes[i] = static_cast<unsigned char>(seed * 31 + i);
    }
    bool Whole() const {
        for (size_t i = 0; i < N; ++i) {
            if (m_bytes[i] != static_cast<unsigned char>(m_seed * 31 + i))
                return false;
        }
        return true;
    }

private:
    uint32_t m_seed;
    unsigned char m_bytes[N];
};

// One object of a size picked by the seed: pairs of sizes that share a recycled size class, and one beyond.
struct CMade {
    CProtocol* p = nullptr;
    bool (*whole)(const CProtocol*) = nullptr;
};
template <size_t N>
CMade Make(uint32_t seed) {
    return {new CSizedProtocol<N>(seed),
            [](const CProtocol* p) { return static_cast<const CSizedProtocol<N>*>(p)->Whole(); }};
}
CMade MakeAny(uint32_t seed) {
    // The object is its base, the seed and N bytes, rounded up to 8: sizes 48 and 56, 216 and 224.
    constexpr size_t kBase = sizeof(CProtocol) + sizeof(uint32_t);
    switch (seed % 5) {
        case 0:
            return Make<49 - kBase>(seed);
        case 1:
            return Make<56 - kBase>(seed);
        case 2:
            return Make<216 - kBase>(seed);
        case 3:
            return Make<224 - kBase>(seed);
        default:
            return Make<1000>(seed);
    }
}

TEST(RecycledStorage, CrossThreadObjectsOfEverySizeStayWholeAndUnshared) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 4000;
    CLiveSet live;
    std::mutex queueLock;
    std::deque<CMade> handedOver;  // made on one thread, destroyed on another
    std::atomic<int> nTorn{0}, nShared{0}, nMisaligned{0};

    const auto check = [&](const CMade& m) {
        if (!m.whole(m.p))
            ++nTorn;
        live.Remove(m.p);
        delete m.p;
    };
    const auto add = [&](const CMade& m) {
        if (!live.Add(m.p))
            ++nShared;
        if (reinterpret_cast<uintptr_t>(m.p) % alignof(std::max_align_t) != 0)
            ++nMisaligned;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<CMade> mine;
            for (int i = 0; i < kPerThread; ++i) {
                const uint32_t seed = static_cast<uint32_t>(t * kPerThread + i);
                const CMade m = MakeAny(seed);
                add(m);
                if (seed % 3 == 0) {
                    std::lock_guard<std::mutex> lock(queueLock);
                    handedOver.push_back(m);
                } else {
                    mine.push_back(m);
                }
                // Destroy some of this thread's own and some of the others', in a changing order.
                if (mine.size() > 6) {
                    check(mine[seed % mine.size()]);
                    mine.erase(mine.begin() + static_cast<long>(seed % mine.size()));
                }
                CMade other;
                {
                    std::lock_guard<std::mutex> lock(queueLock);
                    if (handedOver.size() > 8) {
                        other = handedOver.front();
                        handedOver.pop_front();
                    }
                }
                if (other.p)
                    check(other);
            }
            for (const CMade& m : mine) check(m);
        });
    }
    for (std::thread& th : threads) th.join();
    for (const CMade& m : handedOver) check(m);

    EXPECT_EQ(nShared.load(), 0) << "a block was handed out while still in use";
    EXPECT_EQ(nTorn.load(), 0) << "an object lost what it held";
    EXPECT_EQ(nMisaligned.load(), 0);
    EXPECT_EQ(live.Size(), 0u);
}

}  // namespace
