// The gamepad channel against a datagram socket on loopback standing in for
// the streamer: records on the wire, vibration and replies back, sealed
// datagrams both ways in version 4, and bit-flipped or short datagrams
// dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "gamepad/src/gamepad_channel.h"
#include "testing/await_limit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects callback strings under a mutex, since callbacks run on the engine thread while the test
// thread waits. WaitFor returns false if fewer than n arrive within kAwaitLimit.
class Events {
  public:
    void Add(std::string e) {
        std::lock_guard lock(m_Mutex);
        m_List.push_back(std::move(e));
        m_Changed.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return m_List.size() >= n; });
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(m_Mutex);
        return m_List;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_List;
};

class GamepadChannelTest : public ::testing::Test {
  protected:
    // Binds a loopback UDP socket as the streamer before the engine starts, so each test can point
    // its channel at it.
    void SetUp() override {
        peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
        // The bind used port 0, so getsockname reads back the port the system chose.
        port = ntohs(addr.sin_port);
        engine = std::make_shared<BaseEngine>("Gamepad");
        engine->start();
    }
    // The channel leaves the engine before the engine stops, and the peer socket closes last.
    void TearDown() override {
        if (channel) {
            engine->Remove(channel);
        }
        engine->stop();
        ::close(peer);
    }
    // Every callback records a string. Started notifications go to a separate Events, and Start
    // waits for one so that each test begins with a running channel.
    void Start(std::uint8_t version, std::shared_ptr<CryptoFactory> factory = nullptr) {
        GamepadChannelCallbacks callbacks;
        callbacks.vibration = [this](std::uint8_t id, std::uint8_t a, std::uint8_t b) {
            events.Add("vibration " + std::to_string(id) + " " + std::to_string(a) + " " + std::to_string(b));
        };
        callbacks.haptic = [this](std::uint8_t id, std::int64_t, const GamepadHaptic&) {
            events.Add("haptic " + std::to_string(id));
        };
        callbacks.notify = [this](GamepadChannelNotification n) {
            if (n == GamepadChannelNotification::Started) {
                started.Add("started");
            }
        };
        callbacks.plugReply = [this](std::int8_t local, std::uint8_t remote, std::uint32_t status) {
            events.Add("plug " + std::to_string(local) + " " + std::to_string(remote) + " " + std::to_string(status));
        };
        callbacks.reply = [this](std::uint8_t remote, ControllerMessageType type, std::uint32_t status) {
            events.Add("reply " + std::to_string(remote) + " " + std::to_string(type) + " " +
                       std::to_string(status));
        };
        channel = std::make_shared<GamepadChannel>("127.0.0.1", port, version, callbacks, factory);
        ASSERT_TRUE(engine->Add(channel));
        ASSERT_TRUE(started.WaitFor(1));
    }
    // An empty result means nothing arrived within kAwaitLimit. recvfrom stores the channel's
    // address in client, which Reply sends to, so a test must receive once before replying.
    Bytes Receive() {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
            return {};
        }
        Bytes data(2048);
        socklen_t len = sizeof(client);
        const ssize_t n = ::recvfrom(peer, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return data;
    }
    void Reply(const Bytes& bytes) {
        ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
    }
    // Copies the generated transmit key and lengths into the receive config. A cipher from this
    // factory then opens what another from the same factory seals, which lets the test's peer
    // cipher talk to the channel.
    static std::shared_ptr<CryptoFactory> LoopbackFactory() {
        auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
        EXPECT_TRUE(factory->GenerateKey());
        const auto& tx = factory->GetTxConfig();
        EXPECT_TRUE(factory->SetRxConfig({tx.key, tx.nonceLength, tx.tagLength}));
        return factory;
    }

    int peer = -1;
    std::uint16_t port = 0;
    sockaddr_in client{};
    Events events;
    Events started;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<GamepadChannel> channel;
};

TEST_F(GamepadChannelTest, PlainRecordsOutVibrationAndRepliesBack) {
    // In version 3 a plugged record is 12 bytes with the controller type in byte 3. Hat (-0.7,
    // 0.7) gives bits 6, and a VR call fails outside version 4.
    Start(3);
    ASSERT_TRUE(channel->onGamepadPluggedEvent(1, 2));
    EXPECT_EQ(Receive(), (Bytes{3, 1, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(channel->onGamepadHatEvent(4, -0.7f, 0.7f));
    EXPECT_EQ(Receive()[3], 6);
    EXPECT_FALSE(channel->onGamepadVrIpdEvent(4, 1, 60));

    Reply({3, 4, 7, 10, 200});
    Reply({3, 4, 7, 10});                             // short: dropped
    Reply({3, 9, 8, 3, 0, 0, 0, 0, 0, 0, 0, 1});      // plug reply: local 1 → remote 9
    Reply({3, 9, 8, 5, 0, 0, 0, 0, 0, 0, 0});         // ping reply: ignored
    Reply({3, 9, 8, 4, 0, 0, 0, 2, 0, 0, 0});         // unplug reply, status 2
    // Of the five replies, the short vibration is dropped and counted, and the ping reply is
    // swallowed. That leaves three events in arrival order.
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"vibration 4 10 200", "plug 1 9 0", "reply 9 4 2"}));
    EXPECT_EQ(channel->GetDroppedCount(), 1u);
}

TEST_F(GamepadChannelTest, VersionTwoAnswersPlugAndUnplugItself) {
    // The self-made version 2 replies are delivered synchronously, so events can be checked before
    // either 6-byte record is read.
    Start(2);
    ASSERT_TRUE(channel->onGamepadPluggedEvent(3, 1));
    ASSERT_TRUE(channel->onGamepadUnpluggedEvent(3));
    EXPECT_EQ(events.Get(), (std::vector<std::string>{"plug 3 3 0", "reply 3 4 0"}));
    EXPECT_EQ(Receive(), (Bytes{2, 3, 3, 0, 0, 0}));
    EXPECT_EQ(Receive(), (Bytes{2, 3, 4, 0, 0, 0}));
}

TEST_F(GamepadChannelTest, VersionFourIsSealedBothWays) {
    auto factory = LoopbackFactory();
    auto peerCipher = factory->NewCipher("Gamepad");
    Start(4, factory);
    // The button record, opened with the peer cipher, must show timestamp 1, button 3 and
    // pressed|flag = 3 in the 14-byte version 4 layout.
    ASSERT_TRUE(channel->onGamepadButtonEvent(0, 1, 3, true, true));
    Bytes sealed = Receive();
    const std::size_t nonce = peerCipher->GetRxNonceLength();
    ASSERT_EQ(sealed.size(), 14u + nonce + peerCipher->GetRxTagLength());
    ASSERT_TRUE(peerCipher->Decrypt(sealed.data(), 14, sealed.data() + 14, sealed.data() + 14 + nonce));
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 14), (Bytes{4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3}));

    // Mirrors GamepadChannel::Send: it adds room for nonce and tag after the plaintext, then trims
    // to the length Encrypt reports.
    auto seal = [&](Bytes plain) {
        const auto length = static_cast<std::uint32_t>(plain.size());
        plain.resize(plain.size() + peerCipher->GetTxNonceLength() + peerCipher->GetTxTagLength());
        const auto total = peerCipher->Encrypt(plain.data(), length, static_cast<std::uint32_t>(plain.size()));
        plain.resize(total);
        return plain;
    };
    // The flipped byte fails to open, and so does the unsealed datagram, giving two drops. Only
    // the genuine sealed vibration reaches the callback.
    Bytes flipped = seal({4, 2, 7, 1, 1});
    flipped[1] ^= 0x01;
    Reply(flipped);                   // does not open: dropped
    Reply({4, 2, 7, 1, 1});           // plaintext: does not open either
    Reply(seal({4, 2, 7, 10, 200}));  // genuine
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.Get(), std::vector<std::string>{"vibration 2 10 200"});
    EXPECT_EQ(channel->GetDroppedCount(), 2u);
}

// The test relies on this fresh factory yielding no Gamepad cipher. start then fails before
// touching the loop, so uv_loop_close finds nothing pending and returns 0.
TEST(GamepadChannelStartTest, EncryptedSessionWithoutCipherDoesNotStart) {
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    GamepadChannel c("127.0.0.1", 9, 4, {}, factory);
    uv_loop_t loop;
    uv_loop_init(&loop);
    EXPECT_FALSE(c.start(&loop));
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
