/*
 * Checks that StreamInterface turns a channel's format-change and stop reports into video events,
 * and that these reach the loop's handler only once the loop runs its pending work. The events
 * carry the client and output ids given at construction. It also checks that a channel without a
 * loop takes both reports without crashing. Delivered collects whatever the handler receives, and
 * As unwraps one event for the field checks.
 */
#include "streaming_capabilities/stream_interface.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "events/manual_event_loop.h"

namespace {

struct Delivered {
    std::vector<KestroEvent> events;
};

std::shared_ptr<ManualEventLoop> LoopRecordingInto(Delivered& delivered) {
    auto loop = std::make_shared<ManualEventLoop>();
    loop->RegisterEventHandler([&delivered](const KestroEvent& event) { delivered.events.push_back(event); });
    return loop;
}

template <typename T>
const T& As(const KestroEvent& event) {
    // The outer std::get picks the video group out of KestroEvent and the inner one picks the
    // exact event; a wrong alternative throws std::bad_variant_access and fails the test.
    return std::get<T>(std::get<KestroVideoEvents>(event));
}

TEST(StreamInterface, FormatChangeAndStopBecomeVideoEvents) {
    Delivered delivered;
    auto loop = LoopRecordingInto(delivered);
    std::shared_ptr<VideoStreamInterface> stream = std::make_shared<StreamInterface>(loop, 3, 2);

    stream->OnStreamFormatChanged(2560, 1440, 3, 59.94f);
    stream->OnStreamStopped();
    EXPECT_TRUE(delivered.events.empty()) << "events run on the loop's thread";
    loop->RunPending();

    // Events arrive in call order: the format change first, then the stop.
    ASSERT_EQ(delivered.events.size(), 2u);
    const auto& format = As<KestroVideoChannelFormatChangedEvent>(delivered.events[0]);
    EXPECT_EQ(format.clientId, 3);
    EXPECT_EQ(format.outputId, 2);
    EXPECT_EQ(format.codec, 3);
    EXPECT_EQ(format.width, 2560u);
    EXPECT_EQ(format.height, 1440u);
    EXPECT_EQ(format.unused, 0.0f);
    EXPECT_FLOAT_EQ(format.frameRate, 59.94f);
    EXPECT_EQ(format.timestamp, 0u);

    const auto& stopped = As<KestroVideoChannelStoppedEvent>(delivered.events[1]);
    EXPECT_EQ(stopped.clientId, 3);
    EXPECT_EQ(stopped.outputId, 2);
    EXPECT_EQ(stopped.timestamp, 0u);
}

// A channel built without a loop must not crash its engine thread.
TEST(StreamInterface, WithoutALoopNothingIsPosted) {
    // The two reports are simply accepted; nothing can be observed except that the calls return.
    StreamInterface stream(nullptr, 1, 0);
    stream.OnStreamFormatChanged(1920, 1080, 2, 60.0f);
    stream.OnStreamStopped();
    SUCCEED();
}

}  // namespace
