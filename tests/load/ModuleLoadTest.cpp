// Loads libVRXBeiDou.so as a host does: dlopen, VRXLibInit, both factories, destruction, dlclose.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "host/Channel.h"
#include "platform/RuntimeClass.h"

namespace {

// Loads the module at run time and checks what it adds to the process-wide registries and what it
// takes away again. Loading makes the class known by name, and the channel kind can be looked up
// once VRXLibInit has run. A channel is then made through each route, the two are compared field
// by field as text, and each gets a counting port that shows whether its destruction closes the
// port. Channels must be deleted before dlclose, because their code lives in the module. Both
// tests unload what they load, so each can start from empty registries.
class CountingPort : public IPort {
public:
    bool Open() override { return false; }
    void Close() override { ++closes; }
    bool IsOpen() const override { return false; }
    int Handle() const override { return -1; }
    int Receive(CExByteArray&) override { return 0; }
    int Write(const unsigned char*, int) override { return 0; }
    int GetState(unsigned&, unsigned&) override { return 0; }
    // The tests read this after the channel is gone, which works because they keep their own
    // shared pointer to the port.
    int closes = 0;
};

// Field values of a fresh channel, compared between the two ways of making one.
std::string Fields(const CBeiDouAcq& c) {
    // The receive buffer and the send list count only by size, the times as milliseconds. A field
    // that is not added here can differ between the two channels without the comparison noticing.
    return std::to_string(c.m_RecvBuf.GetSize()) + "," + std::to_string(c.m_nLastMinute) + "," +
           std::to_string(c.m_nBeam) + "," + std::to_string(c.m_nSendSeq) + "," +
           std::to_string(c.m_SendList.size()) + "," + std::to_string(c.m_tmLastSend.GetTotalMilliseconds()) +
           "," + std::to_string(c.m_tmLastBroadcast.GetTotalMilliseconds()) + "," +
           std::to_string(c.m_tmLastInfo.GetTotalMilliseconds()) + "," + std::to_string(c.m_nTermType) + "," +
           std::to_string(c.m_nLocalId) + "," + std::to_string(c.m_nBroadcastId) + "," +
           std::to_string(c.m_bCheckTime) + "," + std::to_string(c.m_bBroadcast) + "," +
           std::to_string(c.m_nBrcTime) + "," + std::to_string(c.m_nOffset) + "," +
           std::to_string(c.m_nBrcTry) + "," + std::to_string(c.m_nBrcCount) + "," +
           std::to_string(c.m_nSendFreq) + "," + std::to_string(c.m_bChDown) + "," + c.m_strRelayNo + "," +
           std::to_string(c.m_tmLastRelay.GetTotalMilliseconds()) + "," + std::to_string(c.m_hComm);
}

TEST(ModuleLoad, RegistersCreatesDestroysAndUnregisters) {
    CChannelInfo::Kind kind;
    // Neither registry may know the channel yet; if it were linked into the test program, the
    // lookups after loading would prove nothing.
    ASSERT_FALSE(CChannelInfo::Find("BEIDOU", kind));
    ASSERT_EQ(CRuntimeClass::FromName("CBeiDouAcq"), nullptr);

    // RTLD_NOW resolves the module's functions at once, so a missing symbol fails here and not in
    // a later call. RTLD_LOCAL keeps its symbols out of the global scope, so the entry point has
    // to be fetched with dlsym.
    void* h = dlopen(VRX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();

    // Loading alone makes the class known by name, with its base class.
    const CRuntimeClass* rc = CRuntimeClass::FromName("CBeiDouAcq");
    ASSERT_NE(rc, nullptr);
    EXPECT_STREQ(rc->m_lpszBaseClassName, "CVRXAcqThread");

    auto init = reinterpret_cast<void (*)()>(dlsym(h, "VRXLibInit"));
    ASSERT_NE(init, nullptr) << dlerror();
    init();
    ASSERT_TRUE(CChannelInfo::Find("BEIDOU", kind));
    EXPECT_EQ(kind.nFlags, 1);
    EXPECT_EQ(kind.strExtra, "");
    EXPECT_EQ(kind.strDisplayName, kTextChannelKindName);
    ASSERT_NE(kind.pfnFactory, nullptr);

    CVRXAcqThread* byFactory = kind.pfnFactory(nullptr);
    CObject* byName = rc->CreateObject();
    ASSERT_NE(byFactory, nullptr);
    ASSERT_NE(byName, nullptr);
    EXPECT_STREQ(byName->GetRuntimeClass()->m_lpszClassName, "CBeiDouAcq");

    auto* a = static_cast<CBeiDouAcq*>(byFactory);
    // CreateObject returns the root class, so the cast goes down in two steps; the class name
    // checked above makes it valid.
    auto* b = static_cast<CBeiDouAcq*>(static_cast<CVRXAcqThread*>(byName));
    EXPECT_EQ(Fields(*a), Fields(*b));
    EXPECT_EQ(a->m_hComm, -1);
    EXPECT_FALSE(a->m_bCheckTime);

    auto portA = std::make_shared<CountingPort>();
    auto portB = std::make_shared<CountingPort>();
    a->SetPort(portA);
    b->SetPort(portB);
    // Both are deleted through base pointers, which must still reach the channel's own destructor.
    // The count of 1 rules out a port left open as well as one closed twice.
    delete byFactory;
    delete byName;
    EXPECT_EQ(portA->closes, 1);
    EXPECT_EQ(portB->closes, 1);

    // There is no call that undoes VRXLibInit: unloading by itself must remove both entries, or
    // the registries would keep pointers into unmapped code.
    ASSERT_EQ(dlclose(h), 0);
    EXPECT_FALSE(CChannelInfo::Find("BEIDOU", kind));
    EXPECT_EQ(CRuntimeClass::FromName("CBeiDouAcq"), nullptr);
}

TEST(ModuleLoad, UnloadUnregistersWithoutAnyChannel) {
    void* h = dlopen(VRX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    reinterpret_cast<void (*)()>(dlsym(h, "VRXLibInit"))();
    CChannelInfo::Kind kind;
    ASSERT_TRUE(CChannelInfo::Find("BEIDOU", kind));
    // No channel was ever made here, so the clean-up cannot depend on one being created or
    // destroyed.
    ASSERT_EQ(dlclose(h), 0);
    EXPECT_FALSE(CChannelInfo::Find("BEIDOU", kind));
}

}  // namespace
