// ThreadCache<T>(): the calling thread's own T, made at its first use and destroyed when the thread ends.
// The per-message lookups reach their caches through it: a plain thread_local in a shared library costs a
// call to the TLS resolver at every access, while this reads one pointer kept in the static TLS block
// (initial-exec, a few bytes, which any thread has room for, also when the library is loaded late).
#pragma once

template <typename T>
class CThreadCache {
public:
    static T& Get() {
        if (T* p = s_pThis)
            return *p;
        return Make();
    }
    // The same, or null once the thread's T was destroyed at its exit: for what may still run then, such as
    // giving back storage from another thread-local's destructor.
    static T* TryGet() {
        if (T* p = s_pThis)
            return p;
        return s_bEnded ? nullptr : &Make();
    }

private:
    // Owns the thread's T; it runs at thread exit and leaves the fast pointer cleared.
    struct COwner {
        T value;
        COwner() { s_pThis = &value; }
        ~COwner() {
            s_pThis = nullptr;
            s_bEnded = true;
        }
    };
    static T& Make() {
        thread_local COwner owner;
        return owner.value;
    }

    static inline thread_local T* s_pThis __attribute__((tls_model("initial-exec"))) = nullptr;
    static inline thread_local bool s_bEnded __attribute__((tls_model("initial-exec"))) = false;
};

template <typename T>
T& ThreadCache() {
    return CThreadCache<T>::Get();
}
