/*
 * Checks that the factory builds input, cursor and clipboard managers, each reachable through its
 * own control interface. It also checks that the factory refuses them when the port plus the
 * offset leaves the 16-bit range. A last test shows that an input manager refuses pointer and
 * touch events before its channel starts.
 */
#include <gtest/gtest.h>

#include "events/manual_event_loop.h"
#include "session_managers/session_input_managers.h"
#include "channel_manager/channel_manager.h"
#include "session_managers/session_manager_factory.h"

namespace {

QOZ::ManagerRequest InputRequest(std::uint32_t port, std::uint16_t offset) {
    QOZ::ManagerRequest request;
    request.clientId = 3;
    request.host = "127.0.0.1";
    request.portOffset = offset;
    // The three parts share one setup, so each is marked present and granted on the same TCP port.
    for (auto* part : std::initializer_list<ControlSession::BaseSession*>{
             &request.session.input, &request.session.cursor, &request.session.clipboard}) {
        part->present = true;
        part->granted = true;
        part->port = port;
        part->channelType = ChannelType::TCP;
    }
    request.eventLoop = std::make_shared<ManualEventLoop>();
    return request;
}

// Each kind is made with the control interface the client reaches it by,
// and refused when its port would leave the 16-bit range.
TEST(SessionInputManagers, EachKindServesItsControlInterface) {
    // Each case pairs a factory method with the dynamic_cast check for the interface that kind
    // must expose.
    struct Case {
        const char* kind;
        std::function<std::shared_ptr<QOZ::ChannelManager>(QOZ::SessionManagerFactory&, const QOZ::ManagerRequest&)> make;
        std::function<bool(QOZ::ChannelManager*)> serves;
    };
    const Case cases[] = {
        {"input", [](auto& f, const auto& r) { return f.MakeInput(r); },
         [](QOZ::ChannelManager* m) { return dynamic_cast<QOZ::InputControl*>(m) != nullptr; }},
        {"cursor", [](auto& f, const auto& r) { return f.MakeCursor(r); },
         [](QOZ::ChannelManager* m) { return dynamic_cast<QOZ::CursorControl*>(m) != nullptr; }},
        {"clipboard", [](auto& f, const auto& r) { return f.MakeClipboard(r); },
         [](QOZ::ChannelManager* m) { return dynamic_cast<QOZ::ClipboardControl*>(m) != nullptr; }},
    };
    for (const auto& c : cases) {
        QOZ::SessionManagerFactory factory;
        auto manager = c.make(factory, InputRequest(7023, 10));
        ASSERT_NE(manager, nullptr) << c.kind;
        EXPECT_TRUE(c.serves(manager.get())) << c.kind;
        // 65530 plus offset 10 is 65540, past 65535, so the same factory must refuse it.
        EXPECT_EQ(c.make(factory, InputRequest(65530, 10)), nullptr) << c.kind;
        manager.reset();  // the factory then stops the engine they shared
    }
}

// Motion before the channel runs is refused, never sent or queued
// forever, whatever the coordinates.
TEST(SessionInputManagers, MotionBeforeStartIsRefused) {
    QOZ::SessionManagerFactory factory;
    auto manager = factory.MakeInput(InputRequest(7023, 0));
    auto* input = dynamic_cast<QOZ::InputControl*>(manager.get());
    ASSERT_NE(input, nullptr);
    // The absolute call mixes a negative coordinate with a very large one, and only a negative
    // result is required, not a particular code.
    EXPECT_LT(input->SendMouseAbsolute(0, -5, 1 << 20, 1), 0);
    EXPECT_LT(input->SendMouseRelative(3, -3, 1), 0);
    // A default-built touch event is refused with CHANNEL_INVALID because nothing has started the
    // channel.
    EXPECT_EQ(input->SendTouch(KestroTouchEvent{}), CHANNEL_INVALID);
}

}  // namespace
