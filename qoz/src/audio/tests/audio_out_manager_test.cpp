// The audio-out manager's refusals and life cycle, without a peer: what it
// refuses to start, and the codes of operations in the wrong state.
#include "audio/audio_out_manager.h"

#include <gtest/gtest.h>

#include "crypto/crypto_factory.h"
#include "errors/kestro_error_codes.h"
#include "testing/log_capture.h"

namespace QOZ {
namespace {

class SilentPlayer : public AudioPlayer {
  public:
    int init(const AudioFormat&) override { return 0; }
    int start() override { return 0; }
    int stop() override { return 0; }
    int uninit() override { return 0; }
    int write(const std::uint8_t*, std::size_t frames) override { return static_cast<int>(frames); }
    int getStats(AudioPlayerStats&) override { return 0; }
};

std::shared_ptr<AudioOutManager> Make(AudioOutManager::Config config, bool withPlayer = true,
                                      std::shared_ptr<CryptoFactory> cipher = nullptr) {
    AudioOutManager::PlayerFactory factory;
    if (withPlayer) {
        factory = [] { return std::make_shared<SilentPlayer>(); };
    }
    return std::make_shared<AudioOutManager>(config, nullptr, std::weak_ptr<ChannelsObserver>{},
                                             std::weak_ptr<Kestro::ChannelManager::Client>{}, 7,
                                             std::vector<std::uint8_t>{1, 2, 3}, std::move(cipher), factory);
}

AudioOutManager::Config Session(std::int32_t codec, ChannelType protocol, bool encrypted = false) {
    AudioOutManager::Config config;
    config.host = "127.0.0.1";
    config.port = 9;  // discard: nothing answers, the channel only tries
    config.codec = codec;
    config.protocol = protocol;
    config.encrypted = encrypted;
    return config;
}

TEST(AudioOutManagerTest, RefusesToStartWithoutPlayerCodecOrCipher) {
    struct Case {
        const char* name;
        AudioOutManager::Config config;
        bool withPlayer;
        const char* line;
        NetworkState after;
    };
    const Case cases[] = {
        {"no player", Session(kAudioCodecOpus, ChannelType::UDP), false, "Failed to create audio player",
         NetworkState::Stopped},
        {"codec 0", Session(kAudioCodecUndefined, ChannelType::UDP), true, "Invalid audio codec 0",
         NetworkState::Starting},
        {"codec 1", Session(kAudioCodecDefault, ChannelType::TCP), true, "Invalid audio codec 1",
         NetworkState::Starting},
        {"encrypted UDP without key", Session(kAudioCodecOpus, ChannelType::UDP, true), true,
         "no AudioOut cipher is available", NetworkState::Stopped},
    };
    for (const Case& c : cases) {
        auto manager = Make(c.config, c.withPlayer, std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305));
        std::int32_t result = 0;
        const std::string log = KestroTest::CaptureLog([&] { result = manager->Start(); });
        EXPECT_EQ(result, CALL_REJECTED) << c.name;
        EXPECT_TRUE(KestroTest::Contains(log, c.line)) << c.name << ": " << log;
        EXPECT_EQ(manager->GetState(), c.after) << c.name;
        // No channel was made: Stop has nothing to stop.
        EXPECT_EQ(manager->Stop(), CHANNEL_INVALID) << c.name;
        EXPECT_EQ(manager->GetPipeline(), nullptr) << c.name;
    }
}

// The log is captured once for the whole test: capturing duplicates the
// standard output's descriptor, which must not race with the engine thread
// opening and closing sockets.
TEST(AudioOutManagerTest, OperationsOutOfTurnAreRefused) {
    KestroTest::ConsoleLog console;
    auto manager = Make(Session(kAudioCodecPcm, ChannelType::UDP));
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
    EXPECT_EQ(manager->EnableFrameDump("/nonexistent"), CHANNEL_INVALID);
    EXPECT_EQ(manager->Pause(), NETWORK_STATE_INVALID);
    AudioOutChannelStats stats;
    EXPECT_EQ(manager->GetStats(stats), NETWORK_STATE_INVALID);

    EXPECT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->GetState(), NetworkState::Starting);
    EXPECT_NE(manager->GetPipeline(), nullptr);
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    EXPECT_EQ(manager->Pause(), NETWORK_STATE_INVALID);  // not started until the channel says so
    EXPECT_EQ(manager->Stop(), 0);
    EXPECT_EQ(manager->GetState(), NetworkState::Stopping);
    // The pipeline outlives the stop, but the dump is refused.
    EXPECT_NE(manager->GetPipeline(), nullptr);
    EXPECT_EQ(manager->EnableFrameDump("/nonexistent"), NETWORK_STATE_INVALID);
    manager.reset();
    const std::string log = console.take();
    EXPECT_TRUE(KestroTest::Contains(log, "(7) audio out: using UDP")) << log;
}

TEST(AudioOutManagerTest, NamesTheTransportItUses) {
    struct Case {
        ChannelType protocol;
        bool encrypted;
        const char* line;
    };
    KestroTest::ConsoleLog console;
    for (const Case& c : {Case{ChannelType::TCP, false, "(7) audio out: using TCP"},
                          Case{ChannelType::TCP, true, "(7) audio out: using SSL encrypted TCP"}}) {
        auto manager = Make(Session(kAudioCodecFlac, c.protocol, c.encrypted));
        EXPECT_EQ(manager->Start(), 0);
        EXPECT_EQ(manager->Stop(), 0);
    }
    const std::string log = console.take();
    EXPECT_TRUE(KestroTest::Contains(log, "(7) audio out: using TCP")) << log;
    EXPECT_TRUE(KestroTest::Contains(log, "(7) audio out: using SSL encrypted TCP")) << log;
}

}  // namespace
}  // namespace QOZ
