// The KTFP cursor channel against a stream socket on loopback standing in for
// the streamer: the connect message, a cursor shape turned into pixels, the
// one-byte cursor request, a frame whose payload is shorter than its header
// says, and a paused channel that still dumps but shows nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "cursor/src/cursor_transport_channels.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::uint32_t>;

// Shown collects what the channel's two callbacks deliver, under one mutex. Every Add or Note
// wakes the one condition variable, so a test thread can block until the engine thread has
// delivered enough.
class Shown {
  public:
    void Add(bool visible, Pixels pixels) {
        std::lock_guard lock(m_Mutex);
        // Deliveries are kept in arrival order, so Get()[0] is always the first frame the channel
        // showed.
        m_List.push_back({visible, std::move(pixels)});
        m_Changed.notify_all();
    }
    void Note(CursorChannelNotification n) {
        std::lock_guard lock(m_Mutex);
        m_Notes.push_back(n);
        m_Changed.notify_all();
    }
    // Counts deliveries rather than waiting for a specific one, so WaitFor(1) also passes if more
    // arrived. Returns false if fewer than n arrived within kAwaitLimit.
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return m_List.size() >= n; });
    }
    bool WaitForNote(CursorChannelNotification note) {
        std::unique_lock lock(m_Mutex);
        // Searches the whole history, so a notification that arrived before the call still
        // satisfies the wait.
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            return std::find(m_Notes.begin(), m_Notes.end(), note) != m_Notes.end();
        });
    }
    std::vector<std::pair<bool, Pixels>> Get() {
        std::lock_guard lock(m_Mutex);
        // Returns a copy taken under the lock, so the caller can read it while the engine thread
        // keeps appending.
        return m_List;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::pair<bool, Pixels>> m_List;
    std::vector<CursorChannelNotification> m_Notes;
};

// Little-endian: 0x01020304 is written as 04 03 02 01.
void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// A KTFP frame holding a version-4 cursor header and `payload`; the header
// announces `announced` payload bytes.
Bytes CursorBlock(std::uint8_t number, std::uint32_t type, std::uint32_t w, std::uint32_t h, std::uint32_t pitch,
                  const Bytes& payload, std::uint32_t announced) {
    // A 36-byte version-4 cursor header: version 4, screen 0 and visible byte 1 in the first eight
    // bytes, then the announced payload size, then six shape words with both hotspots zero.
    Bytes body{4, 0, 1, 0, 0, 0, 0, 0};
    PutU32(body, announced);
    for (std::uint32_t v : {type, w, h, pitch, 0u, 0u}) {
        PutU32(body, v);
    }
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes block;
    // The KTFP length is the real body size, so a short payload still makes a complete KTFP frame.
    // Only the cursor header's own count disagrees with it.
    Ktfp::AppendHeader(block, Ktfp::Header{2, 1, number, static_cast<std::uint32_t>(body.size()), 0});
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

// Loops because a stream recv may return fewer bytes than asked. Each wait is bounded by
// kAwaitLimit. Returns false on timeout, error or peer close (recv returning 0), leaving `out`
// resized to n with only `got` bytes filled.
bool ReadExactly(int fd, Bytes& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
            return false;
        }
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

class CursorTcpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays zero, so bind picks a free port, which getsockname then reads back for
        // the channel to dial.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        ::listen(listener, 1);
        engine = std::make_shared<BaseEngine>("Cursor");
        engine->start();
        // The channel dials the listener over IPv4 only and carries {0x51, 0x52} as its connect
        // payload. Shown pixels and notifications go into `shown`.
        channel = std::make_shared<CursorTcpChannel>(
            "127.0.0.1", ntohs(addr.sin_port), Bytes{0x51, 0x52},
            [this](bool visible, std::uint8_t, Pixels pixels, cursor_dxgi_pointer_shape_info_t) {
                shown.Add(visible, std::move(pixels));
            },
            [this](CursorChannelNotification n) { shown.Note(n); }, std::set<std::int32_t>{AF_INET});
        // The channel is added to the engine before the accept, because the connection only starts
        // once the engine runs it. poll bounds the wait for it.
        ASSERT_TRUE(engine->Add(channel));
        pollfd p{listener, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())), 0);
        fd = ::accept(listener, nullptr, nullptr);
        // Disables Nagle on the test's end so the frames the tests send go out without delay.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // The very first bytes on the wire must be exactly the KTFP connect message built from the
        // same config and payload.
        const Bytes expected = Ktfp::BuildConnectMessage(kCursorConnectConfig, Bytes{0x51, 0x52});
        Bytes connect;
        ASSERT_TRUE(ReadExactly(fd, connect, expected.size()));
        EXPECT_EQ(connect, expected);
        // Tests start only after the channel has reported Connected, so frames sent later are not
        // raced against the handshake.
        ASSERT_TRUE(shown.WaitForNote(CursorChannelNotification::Connected));
    }
    void TearDown() override {
        // The channel is removed while the engine still runs, then the engine is stopped, and only
        // then are the sockets closed.
        engine->Remove(channel);
        engine->stop();
        ::close(fd);
        ::close(listener);
    }
    // Runs `body` on the channel's engine thread and waits for it.
    void OnEngine(std::function<void()> body) {
        std::mutex m;
        std::condition_variable cv;
        // The `done` flag keeps the wait correct both for spurious wakeups and for a body that
        // finishes before the wait begins.
        bool done = false;
        engine->CallCb(std::weak_ptr<Channel>(channel), BaseEngine::Function([&] {
            body();
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        }));
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, KestroTest::kAwaitLimit, [&] { return done; }));
    }

    int listener = -1;
    int fd = -1;
    Shown shown;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<CursorTcpChannel> channel;
};

TEST_F(CursorTcpChannelTest, ShapeBecomesPixelsAndTheRequestIsOneByte) {
    // A 3×3 monochrome shape with pitch 1: three AND rows (E0 A0 E0), then three XOR rows of zero.
    // Only (1, 1) has AND 0 and XOR 0, so index 4 is black, with white marks right of it (index 5)
    // and below it (index 7).
    const Bytes block = CursorBlock(1, 1, 3, 3, 1, {0xE0, 0xA0, 0xE0, 0, 0, 0}, 6);
    ::send(fd, block.data(), block.size(), 0);
    ASSERT_TRUE(shown.WaitFor(1));
    const auto first = shown.Get()[0];
    EXPECT_TRUE(first.first);
    EXPECT_EQ(first.second, (Pixels{0, 0, 0, 0, 0xFF000000, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0}));

    bool asked = false;
    // AskForNewCursor is called on the engine thread, and its log line is captured around that
    // call.
    const std::string log = KestroTest::CaptureLog([&] { OnEngine([&] { asked = channel->AskForNewCursor(); }); });
    EXPECT_TRUE(asked);
    EXPECT_NE(log.find("cursor: asked Quendor to send us the cursor back"), std::string::npos);
    Bytes request;
    // The request reaches the peer as a single byte.
    ASSERT_TRUE(ReadExactly(fd, request, 1));
    EXPECT_EQ(request, Bytes{0x64});
}

TEST_F(CursorTcpChannelTest, ShortPayloadIsDroppedAndTheNextFrameStillShows) {
    // The header announces 4 payload bytes but carries 3. The second frame is a 1×1 colour shape
    // whose bytes 01 02 03 80 read as the word 0x80030201.
    const Bytes shorter = CursorBlock(1, 2, 1, 1, 4, {1, 2, 3}, 4);
    const Bytes good = CursorBlock(2, 2, 1, 1, 4, {1, 2, 3, 0x80}, 4);
    Bytes both = shorter;
    both.insert(both.end(), good.begin(), good.end());
    const std::string log = KestroTest::CaptureLog([&] {
        ::send(fd, both.data(), both.size(), 0);
        ASSERT_TRUE(shown.WaitFor(1));
    });
    // The short frame is rejected with its actual and announced sizes in the log. It is counted
    // once as dropped, and the following frame in the same send is still shown.
    EXPECT_NE(log.find("frame size differ than what was expected: 3 != 4"), std::string::npos) << log;
    EXPECT_EQ(shown.Get().size(), 1u);
    EXPECT_EQ(shown.Get()[0].second, Pixels{0x80030201});
    EXPECT_EQ(channel->GetDroppedFrameCount(), 1u);
}

TEST_F(CursorTcpChannelTest, PausedChannelDumpsButShowsNothing) {
    KestroTest::TempDir dir;
    const std::string folder = dir.File("cursor");
    // The dump is enabled on the engine thread, while pausing is done from the test thread.
    OnEngine([&] { channel->EnableFrameDump(folder); });
    channel->setPaused(true);
    const Bytes first = CursorBlock(1, 2, 1, 1, 4, {9, 9, 9, 0x80}, 4);
    ::send(fd, first.data(), first.size(), 0);
    // The dump file shows the frame went through the channel.
    const auto file = std::filesystem::path(folder) / "0.cursor";
    // Each OnEngine round trip gives the engine a turn. The file is named 0.cursor because dump
    // numbering starts at 0.
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
        OnEngine([] {});
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    channel->setPaused(false);
    const Bytes second = CursorBlock(2, 2, 1, 1, 4, {1, 1, 1, 0x80}, 4);
    ::send(fd, second.data(), second.size(), 0);
    // Only the frame sent after unpausing may be the first delivery, which proves the paused frame
    // was dumped but never shown.
    ASSERT_TRUE(shown.WaitFor(1));
    EXPECT_EQ(shown.Get()[0].second, Pixels{0x80010101}) << "the paused frame never reached the callback";
    OnEngine([&] { channel->DisableFrameDump(); });
}

TEST(CursorChannelTest, RequestOnAStoppedChannelSendsNothing) {
    // Never added to an engine, with null callbacks and an empty payload. Asking for a cursor
    // fails, and stop still returns true while logging that the channel was already stopped.
    auto c = std::make_shared<CursorTcpChannel>("127.0.0.1", 9, Bytes{}, nullptr, nullptr,
                                                std::set<std::int32_t>{AF_INET});
    EXPECT_FALSE(c->AskForNewCursor());
    const std::string log = KestroTest::CaptureLog([&] { EXPECT_TRUE(c->stop()); });
    EXPECT_NE(log.find("CursorTcpChannel already stopped"), std::string::npos);
}

}  // namespace
