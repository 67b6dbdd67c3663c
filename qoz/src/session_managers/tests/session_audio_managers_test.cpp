/*
 * Tests that SessionManagerFactory builds the sound and microphone managers from a grant. The
 * tests check that each config follows the granted host, port plus offset, transport, encryption
 * and codec. They also check that out-of-range ports yield null and that the microphone is made
 * only when the request carries an audio device service.
 */
#include <gtest/gtest.h>

#include "audio/audio_out_manager.h"
#include "events/manual_event_loop.h"
#include "platform/audio/fake_audio_capture.h"
#include "sdl2/audio_device_port_adapter.h"
#include "session_managers/session_audio_managers.h"
#include "session_managers/session_manager_factory.h"

namespace {

// Both audio parts get the same port, TCP and encryption. The codecs differ, Flac for sound and
// Pcm for microphone, so each test can tell which part was read.
QOZ::ManagerRequest AudioRequest(std::uint32_t port, std::uint16_t offset) {
    QOZ::ManagerRequest request;
    request.clientId = 2;
    request.host = "127.0.0.1";
    request.portOffset = offset;
    for (auto* part : {&request.session.audio, &request.session.micro}) {
        part->present = true;
        part->granted = true;
        part->port = port;
        part->channelType = ChannelType::TCP;
        part->encrypted = true;
    }
    request.session.audio.codec = AudioCodecEnum::Flac;
    request.session.micro.codec = AudioCodecEnum::Pcm;
    request.eventLoop = std::make_shared<ManualEventLoop>();
    return request;
}

// The grant decides where and how the sound channel connects.
TEST(SessionAudioManagers, SoundManagerFollowsTheGrant) {
    QOZ::SessionManagerFactory factory;
    auto manager = factory.MakeAudioOut(AudioRequest(7022, 100));
    ASSERT_NE(manager, nullptr);
    auto* audio = dynamic_cast<QOZ::AudioOutManager*>(manager.get());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->GetConfig().host, "127.0.0.1");
    // 7022 plus the offset of 100 gives 7122.
    EXPECT_EQ(audio->GetConfig().port, 7122);
    EXPECT_TRUE(audio->GetConfig().encrypted);
    EXPECT_EQ(audio->GetConfig().codec, static_cast<std::int32_t>(AudioCodecEnum::Flac));
    EXPECT_EQ(audio->GetConfig().protocol, ChannelType::TCP);
    // 65535 + 1 = 65536 leaves the 16-bit range, so SessionPort gives none and the factory returns
    // null.
    EXPECT_EQ(factory.MakeAudioOut(AudioRequest(65535, 1)), nullptr);
}

// The microphone needs the front end's device service; with it, the
// client's device requests reach the manager through its control interface.
TEST(SessionAudioManagers, MicrophoneNeedsTheDeviceService) {
    QOZ::SessionManagerFactory factory;
    auto request = AudioRequest(7026, 0);
    // Without audioDevices, MakeAudioIn returns null even though the grant is valid.
    EXPECT_EQ(factory.MakeAudioIn(request), nullptr);

    auto backend = std::make_shared<KestroPlatform::FakeAudioCaptureBackend>();
    // A fake capture backend stands behind the SDL device port, so no real device is opened.
    request.audioDevices = QOZ::CreateSdlAudioDevicePort(backend);
    auto manager = factory.MakeAudioIn(request);
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(dynamic_cast<QOZ::AudioInControl*>(manager.get()), nullptr);
    auto* micro = dynamic_cast<QOZ::AudioInManager*>(manager.get());
    ASSERT_NE(micro, nullptr);
    EXPECT_EQ(micro->GetConfig().port, 7026);
    // The Pcm codec from AudioRequest means the microphone does not use Opus.
    EXPECT_FALSE(micro->GetConfig().useOpus);
    EXPECT_EQ(micro->GetConfig().transport, ChannelType::TCP);
    // SessionPort rejects a sum of 0. This fresh request also has no device service, so null
    // follows on either account.
    EXPECT_EQ(factory.MakeAudioIn(AudioRequest(0, 0)), nullptr);
}

}  // namespace
