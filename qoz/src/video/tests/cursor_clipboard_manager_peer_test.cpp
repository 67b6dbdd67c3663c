// The cursor and clipboard managers over their stream channels against a
// stream socket on loopback: events for the session, the cursor request on
// the engine thread, the codes of each state, and the transports each
// manager picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/src/tcp_clipboard_channel.h"
#include "errors/kestro_error_codes.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"
#include "video/clipboard_manager.h"
#include "video/cursor_manager.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A thread-safe list of the events that the engine's callback thread hands over, so the test
// thread can block until one of a given alternative turns up.
template <class Variant>
class Collected {
  public:
    // Wakes every waiter on each addition, so that each pending WaitFor checks the whole list
    // again.
    void Add(const Variant& e) {
        std::lock_guard lock(m_Mutex);
        m_List.push_back(e);
        m_Changed.notify_all();
    }
    // Checks every stored event and not only new ones, so an event that arrived before the call
    // still matches. Returns false if no match appears within the await limit.
    template <class T>
    bool WaitFor(const std::function<bool(const T&)>& match) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            for (const auto& e : m_List) {
                if (const auto* t = std::get_if<T>(&e); t != nullptr && match(*t)) {
                    return true;
                }
            }
            return false;
        });
    }
    // Copies the matching alternatives out under the lock, so the caller gets a snapshot that
    // later Add calls cannot change.
    template <class T>
    std::vector<T> All() {
        std::lock_guard lock(m_Mutex);
        std::vector<T> out;
        for (const auto& e : m_List) {
            if (const auto* t = std::get_if<T>(&e)) {
                out.push_back(*t);
            }
        }
        return out;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Variant> m_List;
};

// Plays the streamer's side: a loopback TCP server on a port chosen by the kernel that serves at
// most one accepted client.
class Listener {
  public:
    Listener() {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, so bind picks a free port, and getsockname then
        // reads the chosen number back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_Port = ntohs(addr.sin_port);
        ::listen(m_Fd, 1);
    }
    // The client socket exists only if Accept succeeded; otherwise it is still -1.
    ~Listener() {
        if (m_Client >= 0) {
            ::close(m_Client);
        }
        ::close(m_Fd);
    }
    std::uint16_t Port() const { return m_Port; }
    void Send(const Bytes& bytes) { ::send(m_Client, bytes.data(), bytes.size(), 0); }
    // Waits up to the await limit for the manager to connect. Returns -1 if nobody connected,
    // because m_Client keeps its initial value.
    int Accept() {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) > 0) {
            m_Client = ::accept(m_Fd, nullptr, nullptr);
        }
        return m_Client;
    }
    // Keeps calling recv until exactly n bytes have arrived, waiting up to the await limit before
    // each chunk. Returns false on a timeout, an error or the peer closing. out is resized to n
    // even when the read fails.
    bool Read(Bytes& out, std::size_t n) {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            pollfd p{m_Client, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
                return false;
            }
            const ssize_t r = ::recv(m_Client, out.data() + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

  private:
    int m_Fd = -1;
    int m_Client = -1;
    std::uint16_t m_Port = 0;
};

// Appends v in little-endian order: 4 becomes 04 00 00 00, and 0xFF0000FF becomes FF 00 00 FF.
void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

TEST(CursorManagerTest, CursorEventHoldsPackedRowsAndTheHotSpot) {
    // With a width of 1, the four source words act as two rows of two. Only the first word of each
    // row is kept, so 0xDEAD and 0xBEEF are dropped, and each kept pixel is emitted low byte
    // first.
    const cursor_dxgi_pointer_shape_info_t info{2, 1, 2, 8, 3, 4};
    const auto event = QOZ::CursorManager::MakeCursorEvent(5, true, 1, {0xFF112233, 0xDEAD, 0x80445566, 0xBEEF},
                                                           info);
    EXPECT_EQ(event.image, (Bytes{0x33, 0x22, 0x11, 0xFF, 0x66, 0x55, 0x44, 0x80}));
    EXPECT_EQ(event.values.width, 1u);
    EXPECT_EQ(event.values.height, 2u);
    EXPECT_EQ(event.values.hotspotX, 3u);
    EXPECT_EQ(event.outputId, 1);
    EXPECT_FALSE(event.mouseMode);
    // When the second argument is false and no pixels are given, the image is empty and mouseMode
    // becomes true.
    const auto hidden = QOZ::CursorManager::MakeCursorEvent(5, false, 255, {}, info);
    EXPECT_TRUE(hidden.image.empty());
    EXPECT_TRUE(hidden.mouseMode);
}

TEST(CursorManagerTest, TcpCursorEventsAndTheRequest) {
    Listener listener;
    auto engine = std::make_shared<BaseEngine>("Cursor");
    engine->start();
    Collected<KestroCursorEvents> events;
    QOZ::StreamEndpointConfig config;
    config.host = "127.0.0.1";
    config.port = listener.Port();
    config.transport = ChannelType::TCP;
    config.streamingToken = {1, 2};
    auto manager = std::make_shared<QOZ::CursorManager>(
        engine, [&](const KestroCursorEvents& e) { events.Add(e); }, std::weak_ptr<QOZ::ChannelsObserver>{},
        std::weak_ptr<Kestro::ChannelManager::Client>{}, 3, config);
    // There is no channel before Start, so the request is refused with CHANNEL_INVALID.
    EXPECT_EQ(manager->AskForNewCursor(), CHANNEL_INVALID);
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->AskForNewCursor(), NETWORK_STATE_INVALID) << "still starting";
    ASSERT_GE(listener.Accept(), 0);
    Bytes connect;
    // Reads exactly as many bytes as a connect message built with the same config and token {1,
    // 2}. Only the length is checked, not the content.
    ASSERT_TRUE(listener.Read(connect, Ktfp::BuildConnectMessage(kCursorConnectConfig, {1, 2}).size()));
    // Notification 1 arrives once the channel is connected. The test then calls OnChannelStarted
    // itself to move the manager into its started state, which AskForNewCursor needs.
    ASSERT_TRUE(events.WaitFor<KestroCursorNotifyEvent>([](const auto& n) { return n.notification == 1; }));
    manager->OnChannelStarted();

    // A cursor message whose last word is the single pixel 0xFF0000FF. The received event must
    // carry that pixel as FF 00 00 FF.
    Bytes body{4, 2, 1, 0, 0, 0, 0, 0};
    PutU32(body, 4);
    for (std::uint32_t v : {2u, 1u, 1u, 4u, 0u, 0u}) {
        PutU32(body, v);
    }
    PutU32(body, 0xFF0000FF);
    Bytes block;
    // Puts the header, whose length field is the body size, in front of the body so that one send
    // carries the whole block.
    Ktfp::AppendHeader(block, Ktfp::Header{2, 1, 1, static_cast<std::uint32_t>(body.size()), 0});
    block.insert(block.end(), body.begin(), body.end());
    listener.Send(block);
    ASSERT_TRUE(events.WaitFor<KestroCursorReceivedEvent>(
        [](const auto& c) { return c.image == Bytes{0xFF, 0, 0, 0xFF} && c.outputId == 2; }));
    Bytes dummy;
    // Once started, the request returns 0 and writes the single byte 0x64 to the streamer.
    EXPECT_EQ(manager->AskForNewCursor(), 0);
    ASSERT_TRUE(listener.Read(dummy, 1));
    EXPECT_EQ(dummy, Bytes{0x64});

    manager->Stop();
    engine->stop();
}

// The engine is never started and there is no callback, because no channel is ever created for a
// FILE transport.
TEST(CursorManagerTest, UnsupportedTransportIsLoggedAndNothingStarts) {
    auto engine = std::make_shared<BaseEngine>("Cursor");
    QOZ::StreamEndpointConfig config;
    config.transport = ChannelType::FILE;
    auto manager = std::make_shared<QOZ::CursorManager>(engine, nullptr, std::weak_ptr<QOZ::ChannelsObserver>{},
                                                        std::weak_ptr<Kestro::ChannelManager::Client>{}, 3, config);
    std::int32_t rc = -1;
    const std::string log = KestroTest::CaptureLog([&] { rc = manager->Start(); });
    // Start still reports 0. The refusal shows up only in the log line, which carries the client
    // id 3, and in the absent channel, which makes Pause answer NETWORK_STATE_INVALID.
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("(3) cursor: unsupported protocol FILE"), std::string::npos) << log;
    EXPECT_EQ(manager->GetChannel(), nullptr);
    EXPECT_EQ(manager->Pause(), NETWORK_STATE_INVALID);
}

TEST(ClipboardManagerTest, UdpSessionGetsAStreamChannelAndMessagesBecomeEvents) {
    Listener listener;
    auto engine = std::make_shared<BaseEngine>("Clipboard");
    engine->start();
    Collected<KestroClipboardEvents> events;
    QOZ::StreamEndpointConfig config;
    config.host = "127.0.0.1";
    config.port = listener.Port();
    config.transport = ChannelType::UDP;
    auto manager = std::make_shared<QOZ::ClipboardManager>(
        engine, [&](const KestroClipboardEvents& e) { events.Add(e); }, std::weak_ptr<QOZ::ChannelsObserver>{},
        std::weak_ptr<Kestro::ChannelManager::Client>{}, 4, config);
    // The clipboard manager never implements Pause, and flushing before Start finds no channel.
    EXPECT_EQ(manager->Pause(), NOT_IMPLEMENTED);
    EXPECT_EQ(manager->ClipboardFlush(), CHANNEL_INVALID);
    ASSERT_EQ(manager->Start(), 0);
    // The session is configured for UDP, yet the clipboard manager still builds a stream channel.
    EXPECT_NE(std::dynamic_pointer_cast<TcpClipboardChannel>(manager->GetChannel()), nullptr);
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    Bytes connect;
    // Consumes the 10-byte connect message without checking it; the token is empty here.
    ASSERT_TRUE(listener.Read(connect, 10));
    ASSERT_TRUE(events.WaitFor<KestroClipboardNotifyEvent>([](const auto& n) { return n.notification == 1; }));
    manager->OnChannelStarted();

    // One message from the streamer has to yield exactly one update event with format 13 and one
    // data event that carries the trailing bytes 'h' and 'i'.
    const Bytes incoming{0, 0, 0, 2, 0, 13, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0, 2, 'h', 'i'};
    ::send(fd, incoming.data(), incoming.size(), 0);
    ASSERT_TRUE(events.WaitFor<KestroClipboardDataEvent>([](const auto& d) { return d.data == Bytes{'h', 'i'}; }));
    ASSERT_EQ(events.All<KestroClipboardUpdateEvent>().size(), 1u);
    EXPECT_EQ(events.All<KestroClipboardUpdateEvent>()[0].format, 13);

    EXPECT_EQ(manager->ClipboardSendText("yo"), 0);
    Bytes text;
    // Sending "yo" writes exactly 12 bytes to the streamer, ending with the text itself.
    ASSERT_TRUE(listener.Read(text, 12));
    EXPECT_EQ(text, (Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 2, 'y', 'o'}));
    EXPECT_EQ(manager->Stop(), 0);
    engine->stop();
}

}  // namespace
