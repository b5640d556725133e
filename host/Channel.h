// Channel kinds and channel definitions of the host.
#pragma once

#include <string>
#include <vector>

#include "host/BlockPool.h"
#include "host/SharedText.h"
#include "platform/Export.h"

class CVRXAcqThread;

using ChannelFactory = CVRXAcqThread* (*)(void* pParentWnd);

// The registry of channel kinds, filled by channel modules when the host initialises them.
class VRX_EXPORT CChannelInfo {
public:
    struct Kind {
        std::string strKind;
        int nFlags = 0;
        std::string strExtra;
        std::string strDisplayName;
        ChannelFactory pfnFactory = nullptr;
    };

    static void Register(const std::string& strKind, int nFlags, const std::string& strExtra,
                         const std::string& strDisplayName, ChannelFactory pfnFactory);
    static void Unregister(const std::string& strKind);
    // The registered kind, copied, or false.
    static bool Find(const std::string& strKind, Kind& out);
};

// A channel definition (caller destroys it). Its texts are shared between copies: a lookup hands out a new
// definition for every message.
class VRX_EXPORT CCommChannel {
public:
    virtual ~CCommChannel();
    // A definition is handed out and destroyed for every message.
    static void* operator new(std::size_t n) { return blockpool::Allocate(n); }
    static void operator delete(void* p, std::size_t n) noexcept { blockpool::Release(p, n); }

    CSharedText m_strParam1;  // first parameter text: the relay number
    CSharedText m_strParam2;  // second parameter text: every other key
    CSharedText m_strProtocolGroup;
    CSharedText m_strRelayGroup;
    int m_nResendMinutes = 5;

    // The channel key of a channel number and name.
    static std::string GetName(int nChannelNo, const std::string& strChannelName, int nReserved);
};

class VRX_EXPORT CCommChannelRT {
public:
    // A new channel definition for the key, or nullptr.
    static CCommChannel* GetCommChannelRT(const std::string& strChannelKey);
};

// A new channel definition for a channel number and name, or nullptr.
VRX_EXPORT CCommChannel* GetCommChannel(int nChannelNo, const std::string& strChannelName);

// The names listed under a group key (protocol groups, relay groups); empty when unknown.
VRX_EXPORT void GetAggArray(const std::string& strGroupKey, std::vector<std::string>& names);
