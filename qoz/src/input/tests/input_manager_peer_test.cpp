// The input manager over a UDP input channel against a datagram socket on
// loopback: the error codes of each state, events reaching the wire once
// started, pause refusing new presses but letting the releases of keys and
// buttons already down through, and combinations without a channel refused
// before the manager moves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"
#include "input/input_manager.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps only the notification codes of notify events, though every event wakes the waiters.
// WaitFor succeeds if the code arrived at any time before the call.
class Notes {
  public:
    void Add(const KestroInputEvents& e) {
        std::lock_guard lock(m_Mutex);
        if (const auto* n = std::get_if<KestroInputNotifyEvent>(&e)) {
            m_Notes.push_back(n->notification);
        }
        m_Changed.notify_all();
    }
    bool WaitFor(std::int32_t note) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            return std::find(m_Notes.begin(), m_Notes.end(), note) != m_Notes.end();
        });
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::int32_t> m_Notes;
};

// A UDP socket bound to a loopback port the kernel picks plays the remote end. Make gives its port
// to each manager.
class InputManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        engine = std::make_shared<BaseEngine>("Input");
        engine->start();
    }
    // Stops the last manager built by Make, if any, before the engine; tests that reset manager
    // skip this Stop.
    void TearDown() override {
        if (manager) {
            manager->Stop();
        }
        engine->stop();
        ::close(peer);
    }
    // Stores the new manager in the fixture so TearDown stops it. A given loop lets the test drive
    // the manager's timers by hand.
    std::shared_ptr<QOZ::InputManager> Make(ChannelType transport, ProtocolType type = ProtocolType::KUFP,
                                            std::shared_ptr<EventLoopAbstract> loop = nullptr) {
        QOZ::InputManagerConfig config;
        config.loop = std::move(loop);
        config.host = "127.0.0.1";
        config.port = port;
        config.transport = transport;
        config.channelType = type;
        manager = std::make_shared<QOZ::InputManager>(
            engine, config, [this](const KestroInputEvents& e) { notes.Add(e); }, std::weak_ptr<QOZ::ChannelsObserver>{},
            std::weak_ptr<Kestro::ChannelManager::Client>{}, 7);
        return manager;
    }
    // The next datagram that is not a connect record.
    Bytes NextRecord() {
        // Datagrams shorter than two bytes are skipped too. Anything past 2048 bytes is cut off,
        // and an empty result means kAwaitLimit passed with nothing suitable.
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
                return {};
            }
            Bytes data(2048);
            const ssize_t n = ::recv(peer, data.data(), data.size(), 0);
            data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (data.size() >= 2 && data[1] != 16) {
                return data;
            }
        }
    }

    int peer = -1;
    std::uint16_t port = 0;
    Notes notes;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<QOZ::InputManager> manager;
};

TEST_F(InputManagerTest, CodesThroughTheLifeCycle) {
    auto m = Make(ChannelType::UDP);
    // The states in order: before Start, events get CHANNEL_INVALID. After Start, a second Start
    // and any event get NETWORK_STATE_INVALID until notification 1 arrives and OnChannelStarted is
    // called; after that, events return 0.
    EXPECT_EQ(m->OnScanCodeEvent(0x1E, 1, 0), CHANNEL_INVALID) << "before Start";
    ASSERT_EQ(m->Start(), 0);
    EXPECT_EQ(m->Start(), NETWORK_STATE_INVALID);
    EXPECT_EQ(m->OnScanCodeEvent(0x1E, 1, 0), NETWORK_STATE_INVALID) << "not started yet";
    ASSERT_TRUE(notes.WaitFor(1));
    m->OnChannelStarted();
    EXPECT_EQ(m->OnScanCodeEvent(0x1E, 1, 0), 0);
    // The key record is 24 bytes long, with the scancode 0x1E in byte 2.
    const Bytes key = NextRecord();
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key[2], 0x1E);
    EXPECT_EQ(key[3], 0x02);
}

TEST_F(InputManagerTest, HeldMoveGoesOutWhenTheWindowEnds) {
    auto loop = std::make_shared<ManualEventLoop>();
    auto m = Make(ChannelType::UDP, ProtocolType::KUFP, loop);
    ASSERT_EQ(m->Start(), 0);
    ASSERT_TRUE(notes.WaitFor(1));
    m->OnChannelStarted();
    // The first move goes out at once. The second, stamped 1000 units later, is held back until
    // AdvanceBy(4) on the manual loop sends it, with x in byte 2 and y in byte 6; no timer is left
    // after that.
    ASSERT_EQ(m->OnMouseAbsoluteMoveEvent(0, 10, 10, 1'000'000'000), 0);
    ASSERT_EQ(m->OnMouseAbsoluteMoveEvent(0, 20, 30, 1'000'001'000), 0);
    const Bytes first = NextRecord();
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first[2], 10);
    loop->AdvanceBy(4);
    const Bytes last = NextRecord();
    ASSERT_EQ(last.size(), 24u);
    EXPECT_EQ(last[2], 20) << "the last position is not lost";
    EXPECT_EQ(last[6], 30);
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
}

TEST_F(InputManagerTest, PauseRefusesPressesButNotReleasesOfWhatIsDown) {
    auto m = Make(ChannelType::UDP);
    ASSERT_EQ(m->Start(), 0);
    ASSERT_TRUE(notes.WaitFor(1));
    m->OnChannelStarted();
    // Key 0x41 and the left button go down before the pause, so only their releases pass
    // afterwards.
    ASSERT_EQ(m->OnVirtualKeyEvent(0x41, 1, 0), 0);
    ASSERT_EQ(m->OnMouseLeftButtonEvent(0, 1, 1, 1, 1, 0), 0);
    EXPECT_EQ(m->Pause(), 0);
    // While paused, new presses, moves and the release of a key never sent down all get
    // CHANNEL_PAUSED.
    EXPECT_EQ(m->OnVirtualKeyEvent(0x42, 1, 0), CHANNEL_PAUSED);
    EXPECT_EQ(m->OnVirtualKeyEvent(0x42, 0, 0), CHANNEL_PAUSED) << "never pressed: nothing to release";
    EXPECT_EQ(m->OnMouseAbsoluteMoveEvent(0, 5, 5, 0), CHANNEL_PAUSED);
    EXPECT_EQ(m->OnVirtualKeyEvent(0x41, 0, 0), 0) << "the release of a key sent down passes";
    EXPECT_EQ(m->OnMouseLeftButtonEvent(0, 1, 1, 0, 1, 0), 0);
    // The pass for a held key is used up by its first release, so a second release is refused.
    EXPECT_EQ(m->OnVirtualKeyEvent(0x41, 0, 0), CHANNEL_PAUSED) << "released once";
    EXPECT_EQ(m->Resume(), 0);
    EXPECT_EQ(m->OnVirtualKeyEvent(0x42, 1, 0), 0);
}

TEST_F(InputManagerTest, CombinationsWithoutAChannelAreRefusedBeforeStarting) {
    struct Case {
        ChannelType transport;
        ProtocolType type;
        const char* log;
    };
    // Three combinations that yield no channel: UDP with flatbuffers, plus the FILE and UNDEFINED
    // transports. Each one's log text is checked.
    for (const Case& c : {Case{ChannelType::UDP, ProtocolType::FLATBUFFERS, "no input channel"},
                          Case{ChannelType::FILE, ProtocolType::KUFP, "Unsupported transport protocol: FILE"},
                          Case{ChannelType::UNDEFINED, ProtocolType::KUFP, "Unsupported transport protocol: UNDEFINED"}}) {
        auto m = Make(c.transport, c.type);
        std::int32_t rc = 0;
        const std::string log = KestroTest::CaptureLog([&] { rc = m->Start(); });
        EXPECT_EQ(rc, CHANNEL_INVALID);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // A failed Start leaves the manager Stopped, and it refuses events with CHANNEL_INVALID.
        EXPECT_TRUE(m->IsState(NetworkState::Stopped, false, ""));
        EXPECT_EQ(m->OnUnicodeEvent(0x61, 1, 0), CHANNEL_INVALID);
        // Dropping the fixture's reference keeps TearDown from calling Stop on this manager.
        manager.reset();
    }
}

// With no client, the QUIC manager has no channel: events are refused and SetMouseRate has nothing
// to forward to.
TEST_F(InputManagerTest, QuicWithoutAClientRefusesEvents) {
    auto m = Make(ChannelType::QUIC);
    EXPECT_EQ(m->OnScanCodeEvent(0x1E, 1, 0), CHANNEL_INVALID);
    m->SetMouseRate(150);  // nothing to forward to
    EXPECT_EQ(m->GetChannel(), nullptr);
    manager.reset();
}

// Both transports report encryption when the flag is true.
TEST(InputManagerEncryptionTest, InputIsEncryptableOnTcpAndUdp) {
    EXPECT_TRUE(QOZ::IsInputChannelEncrypted(ChannelType::TCP, true));
    EXPECT_TRUE(QOZ::IsInputChannelEncrypted(ChannelType::UDP, true));
}

}  // namespace
