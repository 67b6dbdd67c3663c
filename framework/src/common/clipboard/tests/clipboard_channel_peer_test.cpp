// The TCP and TLS clipboard channels against the Python clipboard stand-in:
// the Connect message goes out first, every received type reaches its
// callback, the largest text arrives whole from one-byte writes, and a
// broken or oversized header ends the connection without a phantom message
// or a large allocation.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/src/ssl_clipboard_channel.h"
#include "clipboard/src/tcp_clipboard_channel.h"
#include "core/base_engine.h"
#include "network/ssl_context.h"
#include "testing/await_limit.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

// What the callbacks saw, in order; read by the test thread.
class Record {
  public:
    // Appends under the lock and wakes every WaitFor, so a waiter sees events added from the
    // engine thread.
    void Add(std::string event) {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(std::move(event));
        m_Changed.notify_all();
    }
    // Returns true once the event has been recorded at any point, or false after kAwaitLimit.
    bool WaitFor(const std::string& event) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            return std::find(m_Events.begin(), m_Events.end(), event) != m_Events.end();
        });
    }
    // Returns a copy, so callers can iterate without holding the lock.
    std::vector<std::string> Events() {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    // Keeps only the entries that do not start with "notify" (rfind at 0 is a prefix test),
    // leaving the received messages in arrival order.
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (const auto& e : Events()) {
            if (e.rfind("notify", 0) != 0) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::string textDigest;

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Events;
};

// Byte i is i % 251, so byte 251 is 0 again and byte 252 is 1.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

ClipboardChannelCallbacks Callbacks(const std::shared_ptr<Record>& r) {
    return {[r](ClipboardChannelNotification n) { r->Add("notify " + std::to_string(static_cast<int>(n))); },
            [r] { r->Add("flush"); },
            [r](std::uint16_t f) { r->Add("update " + std::to_string(f)); },
            [r](std::uint16_t f) { r->Add("request " + std::to_string(f)); },
            [r](const CLIPBOARD_MESSAGE* m) {
                // Texts over 100 bytes are recorded by kind and size to keep events short; the
                // largest text becomes "text pattern 1048566".
                const std::string text(reinterpret_cast<const char*>(m->data), m->length);
                if (text.size() > 100) {
                    r->Add(text == Pattern(text.size()) ? "text pattern " + std::to_string(text.size())
                                                        : "text other " + std::to_string(text.size()));
                } else {
                    r->Add("text " + text);
                }
            }};
}

class ClipboardChannelPeerTest : public ::testing::Test {
  protected:
    // One CA per suite: TLS peers get its server certificate and key, and channels trust its CA
    // certificate.
    static void SetUpTestSuite() {
        s_Dir = new KestroTest::TempDir("clipboard-tls");
        s_Ca = KestroTest::MakeTestCa(s_Dir->path());
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }
    // The channel is removed before the engine stops.
    void TearDown() override {
        if (channel) {
            engine->Remove(channel);
        }
        if (engine) {
            engine->stop();
        }
    }

    // The peer prints a "port N" line once it listens, and the number after the prefix is the port
    // the channel connects to.
    std::uint16_t StartPeer(const std::string& scenario, int messages, bool tls) {
        std::vector<std::string> argv{"/usr/bin/python3", KestroTest::PeerScript("clipboard_peer.py"), "--scenario",
                                      scenario, "--messages", std::to_string(messages)};
        if (tls) {
            argv.insert(argv.end(), {"--cert", s_Ca.serverCert.string(), "--key", s_Ca.serverKey.string()});
        }
        peer = std::make_unique<KestroTest::PeerProcess>(argv);
        bool found = false;
        const std::string port = peer->WaitForLine("port ", &found);
        EXPECT_TRUE(found);
        return static_cast<std::uint16_t>(std::stoi(port));
    }

    template <class T>
    std::shared_ptr<T> Start(std::shared_ptr<T> made) {
        // Each test gets a fresh engine. The channel is kept in the fixture so TearDown can remove
        // it.
        engine = std::make_shared<BaseEngine>("Clipboard");
        engine->start();
        channel = made;
        EXPECT_TRUE(engine->Add(channel));
        return made;
    }

    std::shared_ptr<TcpClipboardChannel> StartTcp(const std::string& scenario, int messages = 1) {
        const std::uint16_t port = StartPeer(scenario, messages, false);
        return Start(std::make_shared<TcpClipboardChannel>("127.0.0.1", port, Callbacks(record),
                                                           std::set<std::int32_t>{AF_INET}));
    }

    std::shared_ptr<SslClipboardChannel> StartTls(const std::string& scenario, int messages = 1) {
        const std::uint16_t port = StartPeer(scenario, messages, true);
        auto context = std::make_shared<SslContext>(TLS_client_method(), s_Ca.caCert.string());
        return Start(std::make_shared<SslClipboardChannel>("127.0.0.1", port, context, Callbacks(record),
                                                           std::set<std::int32_t>{AF_INET}));
    }

    // The next message the peer received, as hex.
    std::string NextRecv() {
        // Skips peer output that does not start with "recv ". An empty line ends the search as
        // "(none)".
        for (;;) {
            const std::string line = peer->ReadLine();
            if (line.empty()) {
                return "(none)";
            }
            if (line.rfind("recv ", 0) == 0) {
                return line.substr(5);
            }
        }
    }

    static KestroTest::TempDir* s_Dir;
    static KestroTest::TestCa s_Ca;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::unique_ptr<KestroTest::PeerProcess> peer;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<Channel> channel;
};

KestroTest::TempDir* ClipboardChannelPeerTest::s_Dir = nullptr;
KestroTest::TestCa ClipboardChannelPeerTest::s_Ca;

// Four messages in this order are expected from the "messages" scenario.
const std::vector<std::string> kAllTypes{"flush", "update 13", "request 7", "text hello"};

TEST_F(ClipboardChannelPeerTest, TcpConnectsThenExchangesEveryType) {
    auto tcp = StartTcp("messages", 5);
    // The first thing the peer receives is the all-zero Connect header.
    EXPECT_EQ(NextRecv(), "00000000000000000000");
    ASSERT_TRUE(record->WaitFor("text hello"));
    EXPECT_EQ(record->Messages(), kAllTypes);
    EXPECT_TRUE(record->WaitFor("notify 4"));
    EXPECT_TRUE(record->WaitFor("notify 1"));

    // Each Send is checked both for its return value and for the bytes the peer decoded.
    EXPECT_TRUE(tcp->SendFlush());
    EXPECT_TRUE(tcp->SendUpdate(13));
    EXPECT_TRUE(tcp->SendRequest(7));
    EXPECT_TRUE(tcp->SendText("hi"));
    EXPECT_EQ(NextRecv(), "00000001000000000000");
    // 000d is format 13 in bytes 4-5.
    EXPECT_EQ(NextRecv(), "00000002000d00000000");
    EXPECT_EQ(NextRecv(), "00000003000700000000");
    // Type 4, length 2 in bytes 6-9, then the two bytes of "hi" with no terminator.
    EXPECT_EQ(NextRecv(), "000000040000000000026869");
}

// 1048566 is kClipboardMaxTextSize, so the text fills the largest message exactly.
TEST_F(ClipboardChannelPeerTest, TcpLargestTextInOneByteWritesArrivesOnce) {
    StartTcp("big-text");
    ASSERT_TRUE(record->WaitFor("text pattern 1048566"));
    EXPECT_EQ(record->Messages(), std::vector<std::string>{"text pattern 1048566"});
}

struct BrokenCase {
    std::string scenario;
    bool tls;
};

class ClipboardBrokenStreamTest : public ClipboardChannelPeerTest,
                                  public ::testing::WithParamInterface<BrokenCase> {};

// ru_maxrss is the peak resident size in KiB on Linux.
long MaxRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peer reports "closed" when the client ends the connection. No message may reach the
// callbacks. On TCP, a growth of under 4 MiB shows the huge announced length was never allocated.
TEST_P(ClipboardBrokenStreamTest, EndsTheConnectionWithoutAMessage) {
    const long before = MaxRssKiB();
    if (GetParam().tls) {
        StartTls(GetParam().scenario);
    } else {
        StartTcp(GetParam().scenario);
    }
    ASSERT_TRUE(record->WaitFor("notify 2"));
    bool found = false;
    peer->WaitForLine("closed", &found);
    EXPECT_TRUE(found) << "the client ended the connection";
    EXPECT_TRUE(record->Messages().empty());
    if (!GetParam().tls) {
        // The TLS variant's first handshake grows the process by itself.
        EXPECT_LT(MaxRssKiB() - before, 4 * 1024) << "KiB grown";
    }
}

// Test names may not contain '-', so "huge-header" with Tcp becomes "hugeheaderTcp".
INSTANTIATE_TEST_SUITE_P(Streams, ClipboardBrokenStreamTest,
                         ::testing::Values(BrokenCase{"huge-header", false}, BrokenCase{"broken", false},
                                           BrokenCase{"huge-header", true}, BrokenCase{"broken", true}),
                         [](const auto& info) {
                             std::string name = info.param.scenario + (info.param.tls ? "Tls" : "Tcp");
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Checks that notification 1 was recorded before notification 8.
TEST_F(ClipboardChannelPeerTest, TlsHandshakeThenConnectAndEveryType) {
    auto tls = StartTls("messages", 2);
    EXPECT_EQ(NextRecv(), "00000000000000000000");
    ASSERT_TRUE(record->WaitFor("text hello"));
    EXPECT_EQ(record->Messages(), kAllTypes);
    const auto events = record->Events();
    const auto started = std::find(events.begin(), events.end(), "notify 1");
    const auto connected = std::find(events.begin(), events.end(), "notify 8");
    ASSERT_NE(started, events.end());
    EXPECT_LT(started, connected);
    EXPECT_TRUE(tls->SendUpdate(13));
    EXPECT_EQ(NextRecv(), "00000002000d00000000");
}

// A channel that was never started is already Stopped, so both calls take the early return and
// return true.
TEST_F(ClipboardChannelPeerTest, StoppingTwiceSucceeds) {
    auto tcp = std::make_shared<TcpClipboardChannel>("127.0.0.1", 1, Callbacks(record),
                                                     std::set<std::int32_t>{AF_INET});
    EXPECT_TRUE(tcp->stop());
    EXPECT_TRUE(tcp->stop());
}

}  // namespace
