// The WebSocket server side of the daemon's transport: a real WebSocket
// client (python websockets) and raw sockets that break the protocol on
// purpose, against an echoing server on an engine.

#include <gtest/gtest.h>

#include <array>
#include <vector>
#include <memory>
#include <string>

#include "core/base_engine.h"
#include "network/websocket_frame.h"
#include "transport/tests/transport_test_support.h"

namespace {

using SdkTransportTest::EchoServer;
using SdkTransportTest::RawSocket;
using SdkTransportTest::ServerEvents;
using PeerTest::PeerProcess;

// Each test gets a fresh engine and an echo server whose listening port is read back after it is
// added. SetUp must finish before any socket or peer connects, because Request and Client both
// read m_Port.
class WebsocketServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("WsTest");
        m_Engine->start();
        m_Server = std::make_shared<EchoServer<WebSocket<Tcp>>>();
        m_Server->SetAllowedOrigins({"file://"});
        m_Engine->Add(m_Server);
        ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] { m_Port = m_Server->GetListeningPort(); }));
        ASSERT_NE(m_Port, 0);
    }
    // Removing the server and draining the engine before stop lets work queued by the removal run
    // while the engine is still up.
    void TearDown() override {
        m_Engine->Remove(m_Server);
        KestroTest::DrainEngine(*m_Engine);
        m_Engine->stop();
    }

    std::string Request(const std::string& extra = "", const std::string& host = "",
                        const std::string& method = "GET", const std::string& version = "13") {
        return method + " / HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(m_Port) : host) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: " +
               version + "\r\n" + extra + "\r\n";
    }
    // Starts the Python peer in client mode against m_Port; extra arguments such as "--origin" and
    // its value are appended after the port.
    PeerProcess Client(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"/usr/bin/python3", PeerTest::PeerScript("websocket_peer.py"), "client",
                                         "--port", std::to_string(m_Port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return PeerProcess(args);
    }

    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<EchoServer<WebSocket<Tcp>>> m_Server;
    std::uint16_t m_Port = 0;
};

// A masked client frame.
std::string Frame(std::uint8_t opcode, const std::string& payload, bool fin = true) {
    // The 14 bytes cover the largest client header: 2 base bytes, 8 for a 64-bit length and 4 for
    // the mask. EncodeFrame returns the bytes it wrote, so for "hello" the string is cut to 6
    // header bytes plus 5 payload bytes, 11 in all.
    std::string out(payload.size() + 14, '\0');
    const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    const std::size_t size =
        Websocket::EncodeFrame(reinterpret_cast<std::uint8_t*>(out.data()), out.size(), opcode,
                               reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), &mask);
    out.resize(size);
    // Clearing the top bit of the first byte drops FIN, which turns the frame into the start or
    // middle of a fragmented message.
    if (!fin) {
        out[0] = static_cast<char>(out[0] & 0x7F);
    }
    return out;
}

// The status of the close frame at the start of `frames` (-1 when none).
int CloseStatus(const std::string& frames) {
    // Reads the status only when an unfragmented close frame comes first and has its status in
    // bytes 2 and 3. Server frames with short payloads fit this. For example, "\x88\x02\x03\xE8"
    // gives (0x03 << 8) | 0xE8 = 1000.
    if (frames.size() < 4 || static_cast<std::uint8_t>(frames[0]) != 0x88) {
        return -1;
    }
    return (static_cast<std::uint8_t>(frames[2]) << 8) | static_cast<std::uint8_t>(frames[3]);
}

// Returns the bytes after the first blank line, which are the WebSocket frames after the HTTP
// head. The result is empty while the head is incomplete.
std::string AfterHead(const std::string& bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

// Checks that replies are routed per connection: the first client's output must never hold the
// second's "text two". The peer sends "x|y|z" as fragments that must come back as the single
// message "xyz". Each close with 1000 must be echoed before the server counts two closes.
TEST_F(WebsocketServerTest, TwoClientsGetTheirOwnRepliesAndCloseCleanly) {
    PeerProcess first = Client();
    PeerProcess second = Client();
    bool found = false;
    first.WaitForLine("open", &found);
    ASSERT_TRUE(found);
    second.WaitForLine("open", &found);
    ASSERT_TRUE(found);
    first.Write("send one\n");
    second.Write("send two\n");
    first.WaitForLine("text one", &found);
    EXPECT_TRUE(found);
    second.WaitForLine("text two", &found);
    EXPECT_TRUE(found);
    first.Write("fragments x|y|z\n");
    first.WaitForLine("text xyz", &found);
    EXPECT_TRUE(found);
    first.Write("ping\n");
    first.WaitForLine("pong", &found);
    EXPECT_TRUE(found);
    first.Write("close 1000\n");
    EXPECT_EQ(first.WaitForLine("closed ", &found), "1000");
    EXPECT_EQ(first.Output().find("text two"), std::string::npos);
    second.Write("close 1000\n");
    EXPECT_EQ(second.WaitForLine("closed ", &found), "1000");
    EXPECT_TRUE(m_Server->events.waitFor([](const ServerEvents& e) { return e.closed == 2; }));
}

// The Python client reports the server's 403 as "refused 403". A second client with the allowed
// Origin then still opens, so a refusal leaves the listener working.
TEST_F(WebsocketServerTest, ForeignOriginIsRefused) {
    PeerProcess evil = Client({"--origin", "https://evil.example"});
    bool found = false;
    EXPECT_EQ(evil.WaitForLine("refused ", &found), "403");
    PeerProcess local = Client({"--origin", "file://"});
    local.WaitForLine("open", &found);
    EXPECT_TRUE(found);
}

TEST_F(WebsocketServerTest, HandshakeTable) {
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    };
    const std::string port = std::to_string(m_Port);
    const Case cases[] = {
        {"no Origin", Request(), "HTTP/1.1 101"},
        {"allowed Origin", Request("Origin: file://\r\n"), "HTTP/1.1 101"},
        {"localhost", Request("", "localhost:" + port), "HTTP/1.1 101"},
        {"foreign Origin", Request("Origin: https://evil.example\r\n"), "HTTP/1.1 403"},
        {"null Origin", Request("Origin: null\r\n"), "HTTP/1.1 403"},
        {"foreign Host", Request("", "evil.example"), "HTTP/1.1 403"},
        {"other port", Request("", "127.0.0.1:1"), "HTTP/1.1 403"},
        {"POST", Request("", "", "POST"), "HTTP/1.1 400"},
        {"version 8", Request("", "", "GET", "8"), "HTTP/1.1 426"},
        {"9 KiB of headers", Request("X-Filler: " + std::string(9 * 1024, 'a') + "\r\n"), "HTTP/1.1 400"},
        {"no upgrade", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", "HTTP/1.1 426"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a new connection, because every refusal ends its socket.
        RawSocket socket(m_Port);
        ASSERT_TRUE(socket.connected());
        socket.Write(c.request);
        bool closed = false;
        const std::string answer = socket.ReadUntil(
            [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }, &closed);
        // The first 12 characters are "HTTP/1.1", a space and the three-digit code.
        EXPECT_EQ(answer.substr(0, 12), c.status);
        // A refused request must be followed by the server closing the socket. An accepted one
        // must carry the accept value for the fixed key.
        if (c.status != "HTTP/1.1 101") {
            socket.ReadToClose(&closed);
            EXPECT_TRUE(closed);
        } else {
            EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
        }
    }
}

// Splitting at bytes 10 and 40 spreads the head across three writes, and the last write also
// carries a frame. The server must therefore keep the bytes after the blank line for the frame
// parser. The echo is a 2-byte unmasked header plus "hello", 7 bytes in all.
TEST_F(WebsocketServerTest, UpgradeInThreeWritesSucceeds) {
    RawSocket socket(m_Port);
    const std::string request = Request();
    socket.Write(request.substr(0, 10));
    socket.Write(request.substr(10, 30));
    socket.Write(request.substr(40) + Frame(Websocket::kText, "hello"));
    const std::string answer = socket.ReadUntil([](const std::string& bytes) {
        return bytes.find("\r\n\r\n") != std::string::npos && AfterHead(bytes).size() >= 7;
    });
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 101");
    EXPECT_EQ(AfterHead(answer), std::string("\x81\x05hello", 7));
}

TEST_F(WebsocketServerTest, ProtocolViolationsCloseWithTheirStatus) {
    struct Case {
        const char* name;
        std::string frames;
        int status;
    };
    // Hand-built frames: this one has no mask. Below, "\x82\xFF" starts a masked binary frame
    // whose 127 length marker points to an 8-byte length. Both 65535 in the 64-bit form and 5 in
    // the 16-bit form must get 1002. 1 GiB is well formed but too large, so it gets 1009, and a
    // length with the top bit set gets 1002.
    std::string unmasked = "\x81\x02hi";
    std::string reserved = Frame(Websocket::kText, "x");
    reserved[0] = static_cast<char>(reserved[0] | 0x40);
    std::string opcode3 = Frame(3, "x");
    std::string opcode11 = Frame(11, "x");
    std::string pingLong = Frame(Websocket::kPing, std::string(126, 'p'));
    std::string length65535 = std::string("\x82\xFF", 2) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8);
    std::string length16Short = std::string("\x82\xFE\x00\x05", 4);
    std::string oneGiB = std::string("\x82\xFF", 2) + std::string("\x00\x00\x00\x00\x40\x00\x00\x00", 8);
    std::string top = std::string("\x82\xFF", 2) + std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8);
    // A 126-byte ping is over the 125-byte limit for control payloads. The 70 KiB message limit
    // also applies to the sum of fragments, so 40 KiB plus 30 KiB gets 1009 as well.
    const Case cases[] = {
        {"unmasked frame", unmasked, 1002},
        {"reserved bits", reserved, 1002},
        {"opcode 3", opcode3, 1002},
        {"opcode 11", opcode11, 1002},
        {"fragmented ping", Frame(Websocket::kPing, "p", false), 1002},
        {"ping of 126 bytes", pingLong, 1002},
        {"64-bit length 65535", length65535, 1002},
        {"16-bit length 5", length16Short, 1002},
        {"1 GiB", oneGiB, 1009},
        {"2^63", top, 1002},
        {"orphan continuation", Frame(Websocket::kContinuation, "x"), 1002},
        {"invalid UTF-8", Frame(Websocket::kText, "\xC3\x28"), 1007},
        {"70 KiB message", Frame(Websocket::kBinary, std::string(70 * 1024, 'b')), 1009},
        {"70 KiB in fragments", Frame(Websocket::kBinary, std::string(40 * 1024, 'b'), false) +
                                    Frame(Websocket::kContinuation, std::string(30 * 1024, 'b')),
         1009},
        {"text inside a fragmented message", Frame(Websocket::kText, "a", false) + Frame(Websocket::kText, "b"),
         1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket socket(m_Port);
        socket.Write(Request());
        // The head is awaited before the frames are sent, so the violation reaches the frame
        // parser and not the handshake.
        socket.ReadUntil([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
        socket.Write(c.frames);
        bool closed = false;
        const std::string all = socket.ReadToClose(&closed);
        EXPECT_TRUE(closed);
        // The close frame is looked for right after the 101 head, so no echo may come before it.
        EXPECT_EQ(CloseStatus(AfterHead(all)), c.status);
    }
}

// The 300-byte frame has an 8-byte header: 2 base bytes, 2 for the 16-bit length and 4 for the
// mask. Cutting at byte 3 splits the length field itself, and the rest arrives in one write
// together with more frames.
TEST_F(WebsocketServerTest, FramesAcrossReadsFragmentsPingAndClose) {
    RawSocket socket(m_Port);
    socket.Write(Request());
    socket.ReadUntil([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    const std::string big = Frame(Websocket::kText, std::string(300, 'z'));
    socket.Write(big.substr(0, 3));
    socket.Write(big.substr(3, 100));
    // The ping sits between the fragments "ab" and "cd", so its pong must be sent before the
    // joined message.
    socket.Write(big.substr(103) + Frame(Websocket::kText, "ab", false) + Frame(Websocket::kPing, "abc") +
                 Frame(Websocket::kContinuation, "cd") + Frame(Websocket::kClose, std::string("\x03\xE8", 2)));
    bool closed = false;
    const std::string frames = AfterHead(socket.ReadToClose(&closed));
    EXPECT_TRUE(closed);
    // 0x7E followed by 0x012C is the 16-bit length form for 300. The pong echoes "abc", the
    // fragments come back as one 4-byte text "abcd", and the close echoes status 0x03E8 = 1000.
    const std::string expected = std::string("\x81\x7E\x01\x2C", 4) + std::string(300, 'z') +
                                 std::string("\x8A\x03", 2) + "abc" + std::string("\x81\x04", 2) + "abcd" +
                                 std::string("\x88\x02\x03\xE8", 4);
    EXPECT_EQ(frames, expected);
    EXPECT_TRUE(m_Server->events.waitFor([](const ServerEvents& e) { return e.closed == 1; }));
}

// kMaxClients raw sockets connect but never send a handshake. Draining the engine makes sure all
// of them are accepted before the real client connects, and that client must still be opened and
// echoed.
TEST_F(WebsocketServerTest, IdleConnectionsGiveWayToANewClient) {
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (std::size_t i = 0; i < TransportLimits::kMaxClients; ++i) {
        idle.push_back(std::make_unique<RawSocket>(m_Port));
    }
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    PeerProcess client = Client();
    bool found = false;
    client.WaitForLine("open", &found);
    EXPECT_TRUE(found);
    client.Write("send still served\n");
    client.WaitForLine("text still served", &found);
    EXPECT_TRUE(found);
}

}  // namespace
