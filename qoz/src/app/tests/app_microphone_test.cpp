/*
 * Checks that each microphone event completes its handle exactly once, with the result depending
 * on whether the App can record. An initialized App with the audio-in permission answers every
 * event with 0 and forwards five of them to the client, while an App that was built but never
 * initialized has no client and refuses with MICROPHONE_DISABLED, except the "changed" notice,
 * which still answers 0. A second test removes the permission through the role and switches off
 * use_mic, and expects refusals with no client call at all.
 */
#include <functional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

using QOZ::CompletionHandle;

TEST_F(AppFixture, MicrophoneRequestsAnswerOnceByPermission) {
    struct Case {
        const char* name;
        std::function<KestroEvent(CompletionHandle)> make;
        int32_t allowed;    // with the audio-in permission
        int32_t refused;    // without a client
    };
    const std::vector<Case> cases = {
        {"enable", [](CompletionHandle c) { return MakeKestroEvent(KestroAudioDevicesEnableRecordingEvent{true, c}); },
         0, MICROPHONE_DISABLED},
        {"select",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAudioDevicesSelectRecordingDeviceEvent{3, false, c}); },
         0, MICROPHONE_DISABLED},
        {"follow default",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAudioDevicesFollowDefaultRecordingEvent{c, "overlay"}); },
         0, MICROPHONE_DISABLED},
        {"changed",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAudioDevicesEnableRecordingChangedEvent{true, c}); }, 0,
         0},
        {"removed", [](CompletionHandle c) { return MakeKestroEvent(KestroAudioDeviceRemovedEvent{4, "mic", c}); }, 0,
         MICROPHONE_DISABLED},
        {"default", [](CompletionHandle c) { return MakeKestroEvent(KestroAudioDeviceDefaultChangedEvent{4, "m", c}); },
         0, MICROPHONE_DISABLED},
    };
    ASSERT_EQ(BuildAndInit(), 0);
    for (const Case& c : cases) {
        std::vector<int32_t> results;
        // The handle appends each result, so comparing with a one-element vector checks both the
        // value and that it was answered once.
        Deliver(c.make(CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); })));
        EXPECT_EQ(results, (std::vector<int32_t>{c.allowed})) << c.name;
    }
    // Six events but five calls: the "changed" notice reaches no client method.
    EXPECT_EQ(factory->client->calls, (std::vector<std::string>{"EnableRecording on", "SelectRecording 3",
                                                                "FollowDefault", "Removed 4", "Default 4"}));
    app.reset();
    // A fresh window manager and Build without Init leave the App with no client, which is what
    // produces the refusals.
    windows = std::make_shared<FakeWindowManager>();
    Build();
    for (const Case& c : cases) {
        std::vector<int32_t> results;
        Deliver(c.make(CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); })));
        EXPECT_EQ(results, (std::vector<int32_t>{c.refused})) << c.name;
    }
}

TEST_F(AppFixture, TheMicrophoneStaysOffWithoutItsPermissionOrOption) {
    // The role grants video only, without audio-in.
    options->role = QOZ::ClientRole(false, QOZ::Permission::kVideo);
    ASSERT_EQ(BuildAndInit(), 0);
    std::vector<int32_t> results;
    const auto done = [&] { return CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); }); };
    Deliver(KestroAudioDevicesEnableRecordingEvent{true, done()});
    // With the option off as well, even the "changed" notice, answered with 0 in the test above,
    // is refused.
    options->use_mic = false;
    Deliver(KestroAudioDevicesEnableRecordingChangedEvent{true, done()});
    EXPECT_EQ(results, (std::vector<int32_t>{MICROPHONE_DISABLED, MICROPHONE_DISABLED}));
    EXPECT_TRUE(factory->client->calls.empty());
}

}  // namespace
}  // namespace AppTest
