// CExByteArray storage: a vector with a consumed-front offset, compacted when the dead front outgrows the
// data.
#include "host/ByteArray.h"

#include <cstring>

// Edits the byte array while keeping m_nStart within the vector, with the live bytes running from
// there to its end. Assignment starts afresh at offset 0, Add reclaims the dead front before
// appending, and Remove closes a gap from whichever side has fewer bytes to move.
CExByteArray& CExByteArray::operator=(const CExByteArray& o) {
    if (this != &o) {
        std::vector<unsigned char> copy(o.GetData(), o.GetData() + o.GetSize());
        m_store.swap(copy);
        m_nStart = 0;
    }
    return *this;
}

void CExByteArray::Add(const unsigned char* pData, int n) {
    if (n <= 0 || pData == nullptr)
        return;
    // With 6 dead bytes out of 10 the 4 live ones move down; with 4 dead nothing moves. A
    // compaction therefore never moves more bytes than it drops. pData must not point into this
    // array, whose storage can shift here.
    if (m_nStart > 0 && m_nStart >= m_store.size() - m_nStart) {
        m_store.erase(m_store.begin(), m_store.begin() + static_cast<std::ptrdiff_t>(m_nStart));
        m_nStart = 0;
    }
    m_store.insert(m_store.end(), pData, pData + n);
}

void CExByteArray::Remove(int nStart, int nCount) {
    const int size = GetSize();
    if (nStart < 0 || nStart >= size || nCount <= 0)
        return;
    // Compared by subtraction, because nStart + nCount could overflow an int.
    if (nCount > size - nStart)
        nCount = size - nStart;
    const size_t at = m_nStart + static_cast<size_t>(nStart);
    const size_t tail = static_cast<size_t>(size - nStart - nCount);
    // Removing 2 of 10 bytes at index 1 leaves 1 in front and 7 behind, so one byte moves up and
    // the start advances by 2. At index 7 the single tail byte moves down instead.
    if (static_cast<size_t>(nStart) <= tail) {
        // Shift the shorter front part forward.
        std::memmove(m_store.data() + m_nStart + nCount, m_store.data() + m_nStart,
                     static_cast<size_t>(nStart));
        m_nStart += static_cast<size_t>(nCount);
        if (m_nStart == m_store.size())
            RemoveAll();
    } else {
        std::memmove(m_store.data() + at, m_store.data() + at + nCount, tail);
        m_store.resize(m_store.size() - static_cast<size_t>(nCount));
    }
}
