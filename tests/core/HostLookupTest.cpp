// The host's lookups as the inbound dispatch makes them for every message: channel keys, definitions, groups
// and protocol factories, read through per-thread caches that must never hand out a stale or torn answer.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/Channel.h"
#include "host/HostDatabase.h"
#include "host/Protocol.h"

namespace {

TEST(HostLookups, ChannelKeyIsNumberSlashName) {
    EXPECT_EQ(CCommChannel::GetName(3, "FZ", 0), "3/FZ");
    EXPECT_EQ(CCommChannel::GetName(-12, "", 0), "-12/");
    const std::string longName(100, 'n');
    EXPECT_EQ(CCommChannel::GetName(INT_MIN, longName, 0), "-2147483648/" + longName);
}

// Version k of a definition: its texts and its number all say k, so a torn copy shows.
CCommChannel Version(int k) {
    CCommChannel def;
    def.m_strParam2 = "TYPE:2 VERSION:" + std::to_string(k) + " longer than a short string";
    def.m_strProtocolGroup = k % 2 ? "lookup.odd" : "lookup.even";
    def.m_nResendMinutes = k;
    return def;
}

bool IsWholeVersion(const CCommChannel& def) {
    const int k = def.m_nResendMinutes;
    const CCommChannel want = Version(k);
    return def.m_strParam2.str() == want.m_strParam2.str() &&
           def.m_strProtocolGroup.str() == want.m_strProtocolGroup.str();
}

std::unique_ptr<CCommChannel> Lookup(const std::string& key) {
    return std::unique_ptr<CCommChannel>(CCommChannelRT::GetCommChannelRT(key));
}

TEST(HostLookups, AHandedOutDefinitionKeepsItsTextsWhileTheDatabaseChanges) {
    CHostDatabase& db = CHostDatabase::Instance();
    db.Clear();
    db.SetChannel("7/X", Version(1));
    const auto first = Lookup("7/X");
    db.SetChannel("7/X", Version(2));
    const auto second = Lookup("7/X");
    db.RemoveChannel("7/X");
    EXPECT_FALSE(Lookup("7/X")) << "a removed definition is not served from the cache";
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->m_nResendMinutes, 1);
    EXPECT_TRUE(IsWholeVersion(*first));
    EXPECT_EQ(second->m_nResendMinutes, 2);
    EXPECT_TRUE(IsWholeVersion(*second));
    CCommChannel copy = *second;
    copy.m_strParam2 = "changed";
    EXPECT_TRUE(IsWholeVersion(*second)) << "a copy's new text leaves the others alone";
    db.Clear();
}

// A factory that itself creates protocols by other names, more of them than a thread keeps, and one that
// registers a factory while it runs: the factory that is running must stay alive and whole to its end.
TEST(HostLookups, AFactoryMayCreateProtocolsAndChangeTheFactoriesWhileItRuns) {
    constexpr int kInner = 12;
    for (int i = 0; i < kInner; ++i)
        CProtocol::RegisterFactory("nest.inner" + std::to_string(i), [](CRTUDef*) { return new CProtocol; });
    const std::string tag(40, 't');  // held by the factory, on the heap: a destroyed factory shows under ASan
    CProtocol::RegisterFactory("nest.outer", [tag](CRTUDef*) -> CProtocol* {
        for (int i = 0; i < kInner; ++i)
            std::unique_ptr<CProtocol>(CProtocol::CreateNew("nest.inner" + std::to_string(i), nullptr));
        CProtocol::RegisterFactory("nest.late", [](CRTUDef*) { return new CProtocol; });
        return tag == std::string(40, 't') ? new CProtocol : nullptr;
    });
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<CProtocol> p(CProtocol::CreateNew("nest.outer", nullptr));
        ASSERT_TRUE(p) << "round " << round;
        EXPECT_EQ(p->GetName(), "nest.outer");
        std::unique_ptr<CProtocol> late(CProtocol::CreateNew("nest.late", nullptr));
        EXPECT_TRUE(late) << "a factory registered during a call is found after it";
    }
    EXPECT_FALSE(CProtocol::CreateNew("nest.none", nullptr));
    for (int i = 0; i < kInner; ++i) CProtocol::UnregisterFactory("nest.inner" + std::to_string(i));
    CProtocol::UnregisterFactory("nest.outer");
    CProtocol::UnregisterFactory("nest.late");
}

// Channel threads look up while a host thread changes the definition, its groups and a factory, as a
// configuration reload does: every answer is whole, and after the change each thread sees the last state.
TEST(HostLookupsCrossThread, ChannelThreadsNeverSeeATornOrStaleAnswer) {
    CHostDatabase& db = CHostDatabase::Instance();
    db.Clear();
    const std::string key = CCommChannel::GetName(9, "LOOKUP", 0);
    db.SetGroup("lookup.odd", {"lookup.P", "lookup.odd"});
    db.SetGroup("lookup.even", {"lookup.P"});
    db.SetChannel(key, Version(0));
    CProtocol::RegisterFactory("lookup.P", [](CRTUDef*) { return new CProtocol; });
    constexpr int kVersions = 300;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    auto reader = [&](int& lastSeen, bool& factoryGone) {
        for (bool last = false; !last;) {
            last = done.load();
            const auto def = Lookup(key);
            if (!def || !IsWholeVersion(*def)) {
                ++torn;
                continue;
            }
            std::vector<std::string> names;
            GetAggArray(def->m_strProtocolGroup, names);
            if (names.empty() || names[0] != "lookup.P")
                ++torn;
            std::unique_ptr<CProtocol> p(CProtocol::CreateNew("lookup.P", nullptr));
            if (p && p->GetName() != "lookup.P")
                ++torn;
            lastSeen = def->m_nResendMinutes;
            factoryGone = !p;
        }
    };
    int seen[2] = {-1, -1};
    bool gone[2] = {false, false};
    std::thread a(reader, std::ref(seen[0]), std::ref(gone[0]));
    std::thread b(reader, std::ref(seen[1]), std::ref(gone[1]));
    for (int k = 1; k <= kVersions; ++k) {
        db.SetChannel(key, Version(k));
        if (k % 50 == 0)
            CProtocol::RegisterFactory("lookup.P", [](CRTUDef*) { return new CProtocol; });
    }
    CProtocol::UnregisterFactory("lookup.P");
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i], kVersions) << "reader " << i << " kept a stale definition";
        EXPECT_TRUE(gone[i]) << "reader " << i << " kept a factory that was unregistered";
    }
    db.Clear();
}

}  // namespace
