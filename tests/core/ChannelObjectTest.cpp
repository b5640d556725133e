// The channel object: starting values, both ways of creating it, destruction, registration.
#include "core/GbkTexts.h"
#include "host/Channel.h"
#include "support/TestHost.h"

namespace {

// Exercises a CBeiDouAcq without starting it: fields are read straight after construction, two
// ways of creating one are compared, and one is deleted while it still holds queued data. The
// fixture supplies the clock and the port used here. The registration test stands outside the
// fixture and works on the table of channel kinds, from which it removes its own entry again.
class ChannelObject : public ChannelTest {};

TEST_F(ChannelObject, StartsWithTheTabledValues) {
    clock.Set(2026, 12, 22, 9, 30, 15);
    CBeiDouAcq c;
    EXPECT_EQ(c.m_RecvBuf.GetSize(), 0);
    EXPECT_EQ(c.m_nLastMinute, -1);
    EXPECT_EQ(c.m_nBeam, -1);
    EXPECT_EQ(c.m_nSendSeq, 1);
    EXPECT_TRUE(c.m_SendList.empty());
    EXPECT_EQ(c.m_tmLastSend, CDateTime());
    EXPECT_EQ(c.m_tmLastBroadcast, CDateTime(1970, 1, 1, 12, 0, 0));
    // The constructor stamps this field from the clock, so the clock has to be set before the
    // object is made.
    EXPECT_EQ(c.m_tmLastTimeQuery, CDateTime(2026, 12, 22, 9, 30, 15));
    EXPECT_EQ(c.m_tmLastInfo, CDateTime());
    EXPECT_EQ(c.m_nTermType, 0);
    EXPECT_EQ(c.m_nLocalId, 123456);
    EXPECT_EQ(c.m_nBroadcastId, 1234567);
    EXPECT_FALSE(c.m_bCheckTime);
    EXPECT_FALSE(c.m_bBroadcast);
    EXPECT_EQ(c.m_nBrcTime, 20);
    EXPECT_EQ(c.m_nOffset, 120);
    EXPECT_EQ(c.m_nBrcTry, 2);
    EXPECT_EQ(c.m_nBrcCount, 5);
    EXPECT_EQ(c.m_nSendFreq, 60);
    EXPECT_FALSE(c.m_bChDown);
    EXPECT_EQ(c.m_strRelayNo, "");
    EXPECT_EQ(c.m_tmLastRelay, CDateTime(1970, 1, 1, 12, 0, 0));
    EXPECT_EQ(c.m_hComm, -1);
}

TEST_F(ChannelObject, FactoryAndClassNameMakeTheSameObject) {
    // Creation by name needs the class in the runtime table first. The entry is taken out before
    // the checks, so a failing ASSERT cannot leave it behind.
    RegisterRuntimeClass(&CBeiDouAcq::classCBeiDouAcq);
    std::unique_ptr<CVRXAcqThread> a(CBeiDouAcq::CreateNew(nullptr));
    std::unique_ptr<CObject> b(CRuntimeClass::CreateObject("CBeiDouAcq"));
    UnregisterRuntimeClass(&CBeiDouAcq::classCBeiDouAcq);
    ASSERT_TRUE(a && b);
    auto& x = static_cast<CBeiDouAcq&>(*a);
    auto& y = static_cast<CBeiDouAcq&>(static_cast<CVRXAcqThread&>(*b));
    EXPECT_STREQ(y.GetRuntimeClass()->m_lpszClassName, "CBeiDouAcq");
    EXPECT_STREQ(y.GetRuntimeClass()->m_lpszBaseClassName, "CVRXAcqThread");
    EXPECT_EQ(x.m_nSendSeq, y.m_nSendSeq);
    EXPECT_EQ(x.m_nLocalId, y.m_nLocalId);
    // Equal only because both objects are built at the same clock reading.
    EXPECT_EQ(x.m_tmLastTimeQuery, y.m_tmLastTimeQuery);
    EXPECT_EQ(x.m_hComm, -1);
    EXPECT_EQ(y.m_hComm, -1);
    EXPECT_FALSE(x.m_bCheckTime);
    EXPECT_FALSE(y.m_bCheckTime);
}

TEST_F(ChannelObject, DestructionClosesThePortOnceAndFreesWhatIsLeft) {
    auto* c = new CBeiDouAcq;
    c->SetPort(port);
    c->m_SendList.push_back(",1,x");
    const Bytes bytes = B("abc");
    c->m_RecvBuf.Add(bytes.data(), 3);
    // Items still buffered when the channel ends are freed with it (leak checking shows otherwise).
    auto* item = new CBufferItem;
    item->m_nStationNo = 5;
    // The map holds a plain pointer that the channel owns from here on, so the test must not
    // delete the item itself.
    c->m_BufferMap[5] = item;
    delete c;
    EXPECT_EQ(port->m_nCloses, 1);
    EXPECT_EQ(port->m_nOpens, 0);
}

TEST(Registration, VRXLibInitRegistersTheKindWithItsFactory) {
    VRXLibInit();
    CChannelInfo::Kind kind;
    ASSERT_TRUE(CChannelInfo::Find("BEIDOU", kind));
    EXPECT_EQ(kind.nFlags, 1);
    EXPECT_EQ(kind.strExtra, "");
    EXPECT_EQ(kind.strDisplayName, kTextChannelKindName);
    // A wrongly encoded constant would still equal itself above, so its bytes are spelled out:
    // twelve, two for each of six characters.
    EXPECT_EQ(Hex(B(kind.strDisplayName)), "B1 B1 B6 B7 CE C0 D0 C7 D0 C5 B5 C0");
    EXPECT_EQ(kind.pfnFactory, &CBeiDouAcq::CreateNew);
    CChannelInfo::Unregister("BEIDOU");
    EXPECT_FALSE(CChannelInfo::Find("BEIDOU", kind));
}

}  // namespace
