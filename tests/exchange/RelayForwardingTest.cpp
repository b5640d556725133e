// Relay forwarding: relay data turned into relay-station entries in the send list every five minutes.
#include "support/ExchangeSupport.h"

namespace {

CDateTime At(int h, int m, int s) {
    return CDateTime(2026, 12, 22, h, m, s);
}

class RelayForwarding : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        // The bases differ, so the first byte of a packet tells which protocol built it and which
        // of its two packets it is.
        DefineRelayProtocol("R1", 0x10);
        DefineRelayProtocol("R2", 0x20);
        // 555 is the relay station's number, which comes back as the address in each entry.
        OpenChannel("", "RELAYNO:555", {}, {"R1", "R2"});
        // Minute 5 is a multiple of five, so a pass may run at once unless a test moves the clock.
        clock.Set(At(10, 5, 0));
    }

    // Builds two packets {base+1, items} and {base+2, items}, noting the data and mode it was given.
    void DefineRelayProtocol(const std::string& name, int base) {
        ProtocolScript p;
        // Name and base are captured by value because the script runs long after this function has
        // returned.
        p.buildRelay = [this, name, base](std::list<CRelayPacket*>& packets, std::list<CRelayData*>& data,
                                          int mode) {
            seen.push_back(name + " items " + std::to_string(data.size()) + " mode " + std::to_string(mode));
            for (int k = 1; k <= 2; ++k) {
                // Allocated here and handed over through the list. The channel has to free the
                // packets once they are turned into entries.
                auto* pPacket = new CRelayPacket;
                pPacket->m_Data.Add(static_cast<unsigned char>(base + k));
                pPacket->m_Data.Add(static_cast<unsigned char>(data.size()));
                pPacket->m_strDesc = name + " packet " + std::to_string(k);
                packets.push_back(pPacket);
            }
            // The reports show each packet's m_strDesc and not this text.
            return std::string("ignored");
        };
        protocols.Define(name, p);
    }

    // Takes m_csRelay, the lock that guards the list, so it must not be called by code that
    // already holds it.
    size_t DataWaiting() {
        std::lock_guard<std::mutex> lock(ch->m_csRelay);
        return ch->m_RelayDataList.size();
    }

    std::vector<std::string> seen;
};

TEST_F(RelayForwarding, PassRunsOnlyInMinutesThatAreMultiplesOfFive) {
    const struct {
        CDateTime now;
        bool bRuns;
    } cases[] = {{At(10, 6, 0), false},  {At(10, 4, 59), false}, {At(10, 5, 0), true},
                 {At(10, 9, 59), false}, {At(10, 0, 30), true},  {At(10, 55, 59), true}};
    for (const auto& c : cases) {
        // Puts the last pass far back, so that only the minute rule decides and not the ten-second
        // gap.
        ch->m_tmLastRelay = CDateTime(1970, 1, 1, 12, 0, 0);
        ch->m_SendList.clear();
        {
            std::lock_guard<std::mutex> lock(ch->m_csRelay);
            // The list holds owning pointers, and a case that did not run leaves its data behind.
            // It is freed here, or it would count in the next case.
            for (CRelayData* p : ch->m_RelayDataList) delete p;
            ch->m_RelayDataList.clear();
        }
        ch->AddRelayString(4, "data");
        clock.Set(c.now);
        ch->SendRelayData();
        // A pass takes all the data, and a call outside the right minute leaves it waiting. The
        // seconds play no part: 10:00:30 and 10:55:59 run, 10:04:59 does not.
        EXPECT_EQ(DataWaiting() == 0, c.bRuns) << c.now.Format("%H:%M:%S");
        // Two protocols with two packets each make four entries.
        EXPECT_EQ(SendList().size(), c.bRuns ? 4u : 0u) << c.now.Format("%H:%M:%S");
    }
}

TEST_F(RelayForwarding, PassesInOneMinuteAreAtLeastTenSecondsApart) {
    ch->AddRelayString(4, "a");
    ch->SendRelayData();
    EXPECT_EQ(ch->m_tmLastRelay, At(10, 5, 0));
    ch->AddRelayString(4, "b");
    clock.Set(At(10, 5, 9));
    ch->SendRelayData();
    // Data that comes too early is kept for the next pass, not lost.
    EXPECT_EQ(DataWaiting(), 1u) << "9 seconds after a pass";
    clock.Set(At(10, 5, 10));
    ch->SendRelayData();
    EXPECT_EQ(DataWaiting(), 0u) << "exactly 10 seconds is enough";
    EXPECT_EQ(ch->m_tmLastRelay, At(10, 5, 10));
    EXPECT_EQ(SendList().size(), 8u);
}

// Had the empty call set the time to 10:05:00, the data arriving at 10:05:03 would fall within the
// ten seconds and be held back.
TEST_F(RelayForwarding, CallWithoutRelayDataKeepsTheLastRelayTime) {
    const CDateTime before = ch->m_tmLastRelay;
    ch->SendRelayData();
    EXPECT_EQ(ch->m_tmLastRelay, before);
    EXPECT_TRUE(protocols.Events().empty()) << "nothing is looked up";
    clock.Set(At(10, 5, 3));
    ch->AddRelayString(4, "late");
    ch->SendRelayData();
    EXPECT_EQ(DataWaiting(), 0u) << "data that comes in later in the minute goes at the next call";
}

TEST_F(RelayForwarding, EveryProtocolBuildsFromAllTheDataAndItsPacketsQueueInOrder) {
    ch->AddRelayString(4, "one");
    ch->AddRelayString(5, "two");
    ch->AddRelayString(6, "three");
    ch->SendRelayData();
    // Both protocols see all three items, so the first does not use up the data for the second.
    EXPECT_EQ(seen, (std::vector<std::string>{"R1 items 3 mode 7", "R2 items 3 mode 7"}));
    // Each entry is protocol, relay number and packet in hex. "1103" is 0x10 + 1 followed by the
    // count of 3, and "2203" is 0x20 + 2 with the same count.
    EXPECT_EQ(SendList(),
              (std::vector<std::string>{"R1,555,1103", "R1,555,1203", "R2,555,2103", "R2,555,2203"}));
    EXPECT_EQ(LinesOf(reports),
              (std::vector<Line>{Line(2, 0, 0, "R1 packet 1"), Line(2, 0, 0, "R1 packet 2"),
                                 Line(2, 0, 0, "R2 packet 1"), Line(2, 0, 0, "R2 packet 2")}));
    EXPECT_EQ(DataWaiting(), 0u);
    EXPECT_TRUE(ch->m_RelayPacketList.empty());
    EXPECT_EQ(protocols.Live(), 0);
    EXPECT_TRUE(port->m_writes.empty()) << "entries leave through the send pacing";
}

TEST_F(RelayForwarding, NameWithoutAProtocolIsPassedOver) {
    CHostDatabase::Instance().SetGroup("group.relay", {"nobody", "R2"});
    ch->AddRelayString(4, "one");
    ch->SendRelayData();
    // One item was waiting, hence the 01 at the end of each packet.
    EXPECT_EQ(SendList(), (std::vector<std::string>{"R2,555,2101", "R2,555,2201"}));
}

TEST_F(RelayForwarding, WithoutAChannelDefinitionTheDataIsFreedUnsent) {
    // Removed after the channel was opened, so the pass itself meets the missing definition.
    CHostDatabase::Instance().RemoveChannel(ChannelKey());
    ch->AddRelayString(4, "one");
    ch->SendRelayData();
    EXPECT_EQ(DataWaiting(), 0u);
    EXPECT_TRUE(SendList().empty());
    EXPECT_TRUE(reports.Lines().empty());
    // The pass still counts, and the ten-second gap runs from it.
    EXPECT_EQ(ch->m_tmLastRelay, At(10, 5, 0));
}

TEST_F(RelayForwarding, DataAProtocolAddsDuringThePassIsFreedWithTheRest) {
    ProtocolScript p;
    p.buildRelay = [](std::list<CRelayPacket*>&, std::list<CRelayData*>& data, int) {
        // The protocol gives up ownership by adding to the list it was handed, which is the same
        // one the next protocol gets. R1 therefore counts 2 items, and the pass frees both.
        data.push_back(new CRelayData);
        return std::string();
    };
    protocols.Define("Grows", p);
    CHostDatabase::Instance().SetGroup("group.relay", {"Grows", "R1"});
    ch->AddRelayString(4, "one");
    ch->SendRelayData();
    EXPECT_EQ(seen, std::vector<std::string>{"R1 items 2 mode 7"});
    EXPECT_EQ(DataWaiting(), 0u);
}

}  // namespace
