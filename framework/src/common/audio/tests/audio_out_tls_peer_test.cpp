// The audio-out channel over TLS against a TLS stand-in thread using a
// throw-away test CA: the connect message arrives inside TLS, the header
// request goes back inside it, and the sound plays; a server the session's
// trust refuses gets nothing and the owner hears of a connection failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "audio/src/audio_out_transport_channels.h"
#include "audio_test_support.h"
#include "core/base_engine.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "testing/await_limit.h"
#include "testing/test_ca.h"

namespace {

using AudioTest::Bytes;

// Counts the frames written; it keeps no format and no write count.
class WaitablePlayer : public AudioPlayer {
  public:
    int init(const AudioFormat& /*format*/) override { return 0; }
    int start() override { return 0; }
    int stop() override { return 0; }
    int uninit() override { return 0; }
    int write(const std::uint8_t* /*data*/, std::size_t count) override {
        std::lock_guard lock(m_Mutex);
        frames += count;
        m_Changed.notify_all();
        return 0;
    }
    int getStats(AudioPlayerStats& /*stats*/) override { return 0; }
    // Returns false unless at least n frames in total have been written within kAwaitLimit.
    bool WaitForFrames(std::size_t n) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return frames >= n; });
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::size_t frames = 0;
};

// Collects every notification the channel's callback delivers.
class Notifications {
  public:
    void Add(AudioOutChannelNotification n) {
        std::lock_guard lock(m_Mutex);
        m_List.push_back(n);
        m_Changed.notify_all();
    }
    // Returns true as soon as n appears anywhere in the list, including entries added before the
    // call; it returns false after kAwaitLimit.
    bool WaitFor(AudioOutChannelNotification n) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit,
                                  [&] { return std::find(m_List.begin(), m_List.end(), n) != m_List.end(); });
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<AudioOutChannelNotification> m_List;
};

// Loops SSL_read until n bytes have arrived; any result of zero or below gives false. It has no
// timeout of its own, so it blocks until data arrives, an error occurs or the peer closes.
bool SslReadExactly(SSL* ssl, Bytes& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

const Bytes kToken = {0x51, 0x52};

class AudioOutTlsTest : public ::testing::Test {
  protected:
    // The CA and its certificates are made once per suite inside a temporary directory, which
    // TearDownTestSuite deletes.
    static void SetUpTestSuite() {
        s_Dir = new KestroTest::TempDir("audio-tls");
        s_Ca = KestroTest::MakeTestCa(s_Dir->path());
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }
    // Each test gets a listener on a kernel-chosen loopback port before the engine starts.
    void SetUp() override {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(listener, 1);
        engine = std::make_shared<BaseEngine>("AudioOutMngr");
        engine->start();
    }
    // The order matters. Removing the channel and stopping the engine let the client close its
    // side, which ends the server body's read. Only then can the server thread be joined, and the
    // listener is closed last.
    void TearDown() override {
        if (channel) {
            engine->Remove(channel);
        }
        engine->stop();
        if (server.joinable()) {
            server.join();
        }
        ::close(listener);
    }
    // Serves one TLS connection with the given certificate.
    void Serve(const std::filesystem::path& cert, const std::filesystem::path& key,
               const std::function<void(SSL*)>& body) {
        // cert, key and body are copied into the thread; this is captured for listener. The thread
        // gives up silently if no connection arrives within kAwaitLimit. The body runs only if the
        // TLS handshake succeeds.
        server = std::thread([=, this] {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
                return;
            }
            const int fd = ::accept(listener, nullptr, nullptr);
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                body(ssl);
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
        });
    }

    static KestroTest::TempDir* s_Dir;
    static KestroTest::TestCa s_Ca;
    int listener = -1;
    std::uint16_t port = 0;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<Channel> channel;
    std::thread server;
};

KestroTest::TempDir* AudioOutTlsTest::s_Dir = nullptr;
KestroTest::TestCa AudioOutTlsTest::s_Ca;

TEST_F(AudioOutTlsTest, PlaysInsideTls) {
    std::atomic<bool> connectOk{false};
    std::atomic<bool> requestOk{false};
    Serve(s_Ca.serverCert, s_Ca.serverKey, [&](SSL* ssl) {
        Bytes got;
        const Bytes connect = Ktfp::BuildConnectMessage(kAudioOutConnectConfig, kToken);
        connectOk = SslReadExactly(ssl, got, connect.size()) && got == connect;
        // A mute block is sent before any header; the client must answer it with the one-byte
        // header request inside TLS.
        Bytes block = AudioTest::KtfpBlock(AudioTest::Body(kAudioFrameMute, {}));
        SSL_write(ssl, block.data(), static_cast<int>(block.size()));
        requestOk = SslReadExactly(ssl, got, 1) && got == Bytes{0x47};
        // The same PCM header bytes the loopback test uses.
        const Bytes header = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0};
        block = AudioTest::KtfpBlock(AudioTest::Body(kAudioFrameHeader, header));
        SSL_write(ssl, block.data(), static_cast<int>(block.size()));
        // One data block of 480 * 4 bytes; the test waits for exactly these 480 frames.
        block = AudioTest::KtfpBlock(AudioTest::Body(kAudioFrameData, Bytes(480 * 4, 3)));
        SSL_write(ssl, block.data(), static_cast<int>(block.size()));
        SslReadExactly(ssl, got, 1 << 20);  // until the client closes
    });
    // The client trusts only the test CA's certificate.
    SslContext context(TLS_client_method(), s_Ca.caCert.string());
    auto player = std::make_shared<WaitablePlayer>();
    // The engine stops the channel after the test body: the callback keeps
    // its own reference.
    auto notifications = std::make_shared<Notifications>();
    // The callback holds its own shared pointer to notifications, so the object outlives the test
    // body even if the engine reports later.
    channel = std::make_shared<AudioOutSslTcpChannel>(
        "127.0.0.1", port, context, kToken, [notifications](AudioOutChannelNotification n) { notifications->Add(n); },
        std::make_shared<AudioPipeline>(nullptr, player), nullptr, std::set<std::int32_t>{AF_INET});
    engine->Add(channel);
    EXPECT_TRUE(notifications->WaitFor(kAudioOutChannelConnected));
    ASSERT_TRUE(player->WaitForFrames(480));
    EXPECT_TRUE(connectOk);
    EXPECT_TRUE(requestOk);
    engine->Remove(channel);
    channel.reset();
}

TEST_F(AudioOutTlsTest, UntrustedServerGetsNothing) {
    std::atomic<bool> gotBytes{false};
    // The server presents a self-signed certificate that the test CA did not sign. gotBytes can
    // become true only if the handshake completes and the client then sends a byte.
    Serve(s_Ca.selfSignedCert, s_Ca.selfSignedKey, [&](SSL* ssl) {
        Bytes got;
        gotBytes = SslReadExactly(ssl, got, 1);
    });
    SslContext context(TLS_client_method(), s_Ca.caCert.string());
    // The engine stops the channel after the test body: the callback keeps
    // its own reference.
    auto notifications = std::make_shared<Notifications>();
    channel = std::make_shared<AudioOutSslTcpChannel>(
        "127.0.0.1", port, context, kToken, [notifications](AudioOutChannelNotification n) { notifications->Add(n); },
        std::make_shared<AudioPipeline>(nullptr, std::make_shared<WaitablePlayer>()), nullptr,
        std::set<std::int32_t>{AF_INET});
    engine->Add(channel);
    // The refused handshake must reach the owner as kAudioOutChannelConnectFailure.
    EXPECT_TRUE(notifications->WaitFor(kAudioOutChannelConnectFailure));
    engine->Remove(channel);
    channel.reset();
    // The server is joined here so gotBytes is final before it is checked; TearDown then finds the
    // thread already joined.
    if (server.joinable()) {
        server.join();
    }
    EXPECT_FALSE(gotBytes);
}

}  // namespace
