// Protocol factory by name and the base protocol's do-nothing operations.
#include "host/Protocol.h"

#include <map>
#include <mutex>

namespace {
std::mutex& FactoryLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, CProtocol::Factory>& Factories() {
    static std::map<std::string, CProtocol::Factory> f;
    return f;
}
}  // namespace

void CProtocol::RegisterFactory(const std::string& strName, Factory factory) {
    std::lock_guard<std::mutex> lock(FactoryLock());
    Factories()[strName] = std::move(factory);
}

void CProtocol::UnregisterFactory(const std::string& strName) {
    std::lock_guard<std::mutex> lock(FactoryLock());
    Factories().erase(strName);
}

std::vector<std::string> CProtocol::RegisteredNames() {
    std::lock_guard<std::mutex> lock(FactoryLock());
    std::vector<std::string> names;
    for (const auto& [name, f] : Factories()) names.push_back(name);
    return names;
}

CProtocol* CProtocol::CreateNew(const std::string& strName, CRTUDef* pDef) {
    Factory f;
    {
        std::lock_guard<std::mutex> lock(FactoryLock());
        auto it = Factories().find(strName);
        if (it == Factories().end())
            return nullptr;
        f = it->second;
    }
    CProtocol* p = f ? f(pDef) : nullptr;
    if (p)
        p->m_strName = strName;
    return p;
}

std::string CProtocol::BinToString(const unsigned char* pData, int n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    if (!pData || n <= 0)
        return s;
    s.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        s += kHex[pData[i] >> 4];
        s += kHex[pData[i] & 0x0F];
    }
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
std::string CProtocol::EncodeCommand(CExByteArray& data) {
    return BinToString(data.GetData(), data.GetSize());
}

void CProtocol::TextToBytes(const std::string& strText, CExByteArray& out) {
    out.Add(reinterpret_cast<const unsigned char*>(strText.data()), static_cast<int>(strText.size()));
}

int CProtocol::DecodeFrame(CExByteArray&, CExByteArray&, CExByteArray&) {
    return 0;
}
int CProtocol::HandleFrame(CExByteArray&, CVRXAcqThread*) {
    return 0;
}
