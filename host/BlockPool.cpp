// Per-thread free lists of small blocks, by size class.
#include "host/BlockPool.h"

#include <new>

#include "host/ThreadCache.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // the address sanitizer must see every object's end
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 16;  // blocks up to 256 bytes
constexpr int kKeptPerClass = 8;      // a thread keeps no more than this many idle blocks of a size

struct CFreeBlock {
    CFreeBlock* pNext;
};
struct CFreeList {
    CFreeBlock* pHead = nullptr;
    int nCount = 0;
};

struct CPool {
    CFreeList lists[kClasses];
    ~CPool() {
        for (CFreeList& l : lists) {
            while (CFreeBlock* b = l.pHead) {
                l.pHead = b->pNext;
                ::operator delete(b);
            }
        }
    }
};

// The thread's pool lives from its first use to the thread's end; after that its blocks go straight back.
CPool* ThreadPool() {
    return CThreadCache<CPool>::TryGet();
}

std::size_t ClassOf(std::size_t n) {
    return n == 0 ? 0 : (n - 1) / kGrain;
}

}  // namespace

namespace blockpool {

void* Allocate(std::size_t n) {
    const std::size_t c = ClassOf(n);
    if (!kPooled || c >= kClasses)
        return ::operator new(n);
    if (CPool* pool = ThreadPool()) {
        CFreeList& l = pool->lists[c];
        if (CFreeBlock* b = l.pHead) {
            l.pHead = b->pNext;
            --l.nCount;
            return b;
        }
    }
    return ::operator new((c + 1) * kGrain);
}

void Release(void* p, std::size_t n) noexcept {
    if (!p)
        return;
    const std::size_t c = ClassOf(n);
    if (!kPooled || c >= kClasses) {
        ::operator delete(p);
        return;
    }
    if (CPool* pool = ThreadPool(); pool && pool->lists[c].nCount < kKeptPerClass) {
        CFreeList& l = pool->lists[c];
        l.pHead = new (p) CFreeBlock{l.pHead};
        ++l.nCount;
        return;
    }
    ::operator delete(p);
}

}  // namespace blockpool
