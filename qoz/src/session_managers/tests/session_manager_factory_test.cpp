/*
 * Checks the factory's port arithmetic and how it makes the video manager. SessionPort adds the
 * offset, and the cases refuse port 0 and any sum above 65535. MakeVideo asks the frame-queue
 * provider once for the request's client and output. It returns null when the provider gives no
 * queue or the port is refused.
 */
#include <gtest/gtest.h>

#include "events/manual_event_loop.h"
#include "session_managers/session_manager_factory.h"

namespace {

QOZ::ManagerRequest VideoRequest(std::uint32_t port, std::uint16_t offset) {
    QOZ::ManagerRequest request;
    request.clientId = 4;
    request.type = StreamType::VIDEO;
    request.outputId = 1;
    request.host = "127.0.0.1";
    request.portOffset = offset;
    request.session.video.present = true;
    request.session.video.granted = true;
    request.session.video.port = port;
    request.session.video.channelType = ChannelType::TCP;
    request.session.video.frameRate = 60.0f;
    request.eventLoop = std::make_shared<ManualEventLoop>();
    return request;
}

TEST(SessionManagerFactory, PortsStayInRange) {
    struct Case {
        std::uint32_t port;
        std::uint16_t offset;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {7013, 0, 7013}, {7013, 100, 7113}, {65535, 0, 65535}, {65535, 1, std::nullopt},
        {0x10000 + 5, 0, std::nullopt}, {0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QOZ::SessionManagerFactory::SessionPort(c.port, c.offset), c.expected) << c.port << "+" << c.offset;
    }
}

// The video manager is made for the granted output, on the frame queue its
// pipeline gives, and takes key-frame requests through the client's
// control interface.
TEST(SessionManagerFactory, VideoManagerForTheGrantedOutput) {
    std::vector<std::pair<std::int32_t, std::uint8_t>> asked;
    auto queue = std::make_shared<VideoFrameQueue>();
    // The provider records each (client, output) pair it is asked for and hands back one shared
    // queue.
    QOZ::SessionManagerFactory factory([&](std::int32_t client, std::uint8_t output) {
        asked.emplace_back(client, output);
        return queue;
    });
    auto manager = factory.MakeVideo(VideoRequest(7013, 0));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetStreamType(), StreamType::VIDEO);
    EXPECT_TRUE(manager->IsState(NetworkState::Stopped, false, ""));
    EXPECT_NE(dynamic_cast<QOZ::VideoStreamControl*>(manager.get()), nullptr);
    // Exactly one request is made, for clientId 4 and outputId 1, as set by VideoRequest.
    EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, std::uint8_t>>{{4, 1}}));
}

TEST(SessionManagerFactory, RefusedWhenItCannotServe) {
    QOZ::SessionManagerFactory noQueue([](std::int32_t, std::uint8_t) { return nullptr; });
    EXPECT_EQ(noQueue.MakeVideo(VideoRequest(7013, 0)), nullptr);
    QOZ::SessionManagerFactory factory;
    // 65000+1000 is 66000, which is out of range.
    EXPECT_EQ(factory.MakeVideo(VideoRequest(65000, 1000)), nullptr);
    EXPECT_NE(factory.MakeVideo(VideoRequest(7013, 0)), nullptr);  // a queue of its own
    // Kinds without a manager in this tree.
    auto request = VideoRequest(7014, 0);
    EXPECT_EQ(factory.MakeAudioOut(request), nullptr);
    EXPECT_EQ(factory.MakeInput(request), nullptr);
    EXPECT_EQ(factory.MakeFileTransfer(request), nullptr);
}

}  // namespace
