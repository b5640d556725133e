// The host's station protocols: a factory by name and the virtual operations the channel uses.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "host/BlockPool.h"
#include "host/ByteArray.h"
#include "host/Records.h"
#include "platform/Export.h"

class CRTUDef;
class CVRXAcqThread;

class VRX_EXPORT CProtocol {
public:
    using Factory = std::function<CProtocol*(CRTUDef* pDef)>;

    virtual ~CProtocol() = default;
    // A protocol object is made and destroyed for every message.
    static void* operator new(std::size_t n) { return blockpool::Allocate(n); }
    static void operator delete(void* p, std::size_t n) noexcept { blockpool::Release(p, n); }

    // A new protocol object (caller destroys it) or nullptr for an unknown name.
    static CProtocol* CreateNew(const std::string& strName, CRTUDef* pDef);
    // Upper-case hexadecimal, two digits a byte.
    static std::string BinToString(const unsigned char* pData, int n);
    // Its inverse: appends the bytes of the leading pairs of hexadecimal digits (either case) and returns how
    // many characters were read; stops at the first pair that is not hexadecimal.
    static size_t StringToBin(const std::string& strText, CExByteArray& out);

    // Host side: make a protocol known by name (replacing one of the same name) or forget it.
    static void RegisterFactory(const std::string& strName, Factory factory);
    static void UnregisterFactory(const std::string& strName);
    // The names registered now, in order.
    static std::vector<std::string> RegisteredNames();

    const std::string& GetName() const { return m_strName; }

    // Virtual operations, in the host's slot order.
    virtual std::string PrepareCommand(CExByteArray& data, uint32_t dwParam);
    virtual std::string BuildBroadcast(CExByteArray& payload, int nBitmapLength,
                                       const unsigned char* pBitmap);
    virtual std::string BuildRelay(std::list<CRelayPacket*>& packets, std::list<CRelayData*>& data,
                                   int nMode);
    virtual std::string EncodeCommand(CExByteArray& data);
    virtual void TextToBytes(const std::string& strText, CExByteArray& out);
    virtual int DecodeFrame(CExByteArray& input, CExByteArray& spare, CExByteArray& frame);
    virtual int HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread);

protected:
    std::string m_strName;
};
