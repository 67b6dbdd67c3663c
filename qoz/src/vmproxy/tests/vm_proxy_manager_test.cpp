// The VM proxy manager without a proxy: life-cycle refusals, answers after
// the manager is gone, and the engine's copy of client records.
#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"
#include "utils/defines.h"
#include "vmproxy/vm_proxy_client_parse.h"
#include "vmproxy/vm_proxy_http_manager.h"

namespace {

using Kestro::ClientKind;
using Kestro::VmProxyConnectedClient;

// Before Start the manager refuses Stop, requests and removals. Pause and Resume are not
// implemented. Start and Stop each succeed only once, in turn.
TEST(VmProxyManagerTest, LifeCycleRefusals) {
    auto loop = std::make_shared<ManualEventLoop>();
    auto manager = std::make_shared<QOZ::VmProxyHttpManager>(QOZ::VmProxyHttpManager::Config{}, loop, nullptr, 1);
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
    EXPECT_EQ(manager->Resume(), NOT_IMPLEMENTED);
    EXPECT_EQ(manager->Pause(), NOT_IMPLEMENTED);
    EXPECT_EQ(manager->getVersion(), NETWORK_STATE_INVALID);
    // A removal refused before Start must not run its completion; FAIL() there would fail the
    // test.
    EXPECT_EQ(manager->removeClient("x", [] { FAIL(); }), NETWORK_STATE_INVALID);
    // No token exists before a start.
    EXPECT_TRUE(manager->getVmToken().empty());
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    EXPECT_EQ(manager->Stop(), 0);
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
}

// A channel taken from a started manager outlives it. The notification it then tries to deliver
// reaches the invalid pointer handler exactly once.
TEST(VmProxyManagerTest, AnswersAfterTheManagerIsGoneAreDropped) {
    auto loop = std::make_shared<ManualEventLoop>();
    int invalid = 0;
    SetInvalidPointerHandler([&](const char*, int32_t) { ++invalid; });
    std::shared_ptr<Kestro::VmProxyHttpChannel> channel;
    {
        auto manager = std::make_shared<QOZ::VmProxyHttpManager>(QOZ::VmProxyHttpManager::Config{}, loop, nullptr, 1);
        ASSERT_EQ(manager->Start(), 0);
        channel = manager->getChannel();
        // Marks the manager started by hand, without a running transport.
        manager->Notify(NetworkState::Started);
        bool done = false;
        // Not started transport: the refusal answers at once, manager alive.
        manager->removeClient("c", [&] { done = true; });
        EXPECT_TRUE(done);
    }
    // The channel outlives the manager: its notifications find no manager.
    channel->handleSSEData(R"({"type":"event","event":"getout"})");
    EXPECT_EQ(invalid, 1);
    // The handler is process-wide, so it is cleared before the test ends.
    SetInvalidPointerHandler(nullptr);
    loop->RunPending();
}

// Only a valid description JSON gives a nonempty OS. Every other field is copied whatever the
// opaque text holds.
TEST(ParseOpaqueFieldTest, ADescriptionOnlyFromAValidOpaqueField) {
    const auto valid = Kestro::PlatformDescription("linux", "Debian", "12", "x86_64", "desktop", "t", "d").ToJson().dump();
    struct Case {
        std::string opaque;
        bool described;
    };
    const Case cases[] = {
        {valid, true},
        {"", false},
        {"not json", false},
        {R"({"version":"2.0.0","os":"linux"})", false},
        {R"({"version":"1.0.0","os":5})", false},
        {"[1]", false},
    };
    for (const auto& c : cases) {
        const VmProxyConnectedClient record(ClientKind::Usb, "u1", c.opaque, "agent", {"all"}, false);
        const auto client = QOZ::ParseOpaqueField(record);
        // The description pointer is set even for empty or broken opaque text.
        ASSERT_NE(client.opaque, nullptr) << c.opaque;
        EXPECT_EQ(!client.opaque->GetOs().empty(), c.described) << c.opaque;
        EXPECT_EQ(client.kind, ClientKind::Usb);
        EXPECT_EQ(client.id, "u1");
        EXPECT_EQ(client.agent, "agent");
        EXPECT_EQ(client.permissions, std::vector<std::string>{"all"});
        EXPECT_FALSE(client.active);
    }
}

}  // namespace
