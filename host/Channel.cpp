// Channel kind registry and channel-definition lookups over the in-memory database.
#include "host/Channel.h"

#include <map>
#include <mutex>

#include "host/HostDatabase.h"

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
    return std::to_string(nChannelNo) + "/" + strChannelName;
}

CCommChannel* CCommChannelRT::GetCommChannelRT(const std::string& strChannelKey) {
    return CHostDatabase::Instance().NewChannel(strChannelKey);
}

CCommChannel* GetCommChannel(int nChannelNo, const std::string& strChannelName) {
    return CHostDatabase::Instance().NewChannel(CCommChannel::GetName(nChannelNo, strChannelName, 0));
}

void GetAggArray(const std::string& strGroupKey, std::vector<std::string>& names) {
    names = CHostDatabase::Instance().Group(strGroupKey);
}

CCommChannel::~CCommChannel() = default;
