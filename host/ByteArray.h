// CExByteArray: the host's growable byte array (a byte pointer and an int length).
// Removal at the front only moves a start offset, so consuming a long buffer sentence by sentence stays
// linear.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/Export.h"

class VRX_EXPORT CExByteArray {
public:
    CExByteArray() = default;
    CExByteArray(const unsigned char* pData, int nLength) { Add(pData, nLength); }
    CExByteArray(const CExByteArray& o) { Add(o.GetData(), o.GetSize()); }
    CExByteArray& operator=(const CExByteArray& o);
    // Moves and emptying keep to the header: the dispatch hands reused storage around with them for every
    // message, and a call into the shared library would cost more than the work.
    CExByteArray(CExByteArray&& o) noexcept : m_store(std::move(o.m_store)), m_nStart(o.m_nStart) {
        o.m_store.clear();
        o.m_nStart = 0;
    }
    CExByteArray& operator=(CExByteArray&& o) noexcept {
        if (this != &o) {
            m_store = std::move(o.m_store);
            m_nStart = o.m_nStart;
            o.m_store.clear();
            o.m_nStart = 0;
        }
        return *this;
    }
    ~CExByteArray() = default;

    unsigned char* GetData() { return m_store.data() + m_nStart; }
    const unsigned char* GetData() const { return m_store.data() + m_nStart; }
    int GetSize() const { return static_cast<int>(m_store.size() - m_nStart); }
    bool IsEmpty() const { return GetSize() == 0; }
    unsigned char& operator[](int i) { return m_store[m_nStart + static_cast<size_t>(i)]; }
    unsigned char operator[](int i) const { return m_store[m_nStart + static_cast<size_t>(i)]; }

    // Appends n bytes (nothing for n <= 0 or a null pointer).
    void Add(const unsigned char* pData, int n);
    void Add(unsigned char b) { Add(&b, 1); }
    // Removes count bytes from start; the gap closes. Out-of-range parts are ignored.
    void Remove(int nStart, int nCount);
    void RemoveAt(int nIndex) { Remove(nIndex, 1); }
    // Empties the array; its storage stays for what is added next.
    void RemoveAll() {
        m_store.clear();
        m_nStart = 0;
    }

private:
    std::vector<unsigned char> m_store;
    size_t m_nStart = 0;
};
