// The flatbuffers input channel over TCP against a stream socket on
// loopback: the messages on the wire equal those the protocol's encoder
// makes, an unknown button is refused, position messages joined in one read
// are all delivered, and a broken size prefix ends the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "input/input_flatbuffers_channels.h"
#include "network_protocol/protocols/generated/commons_generated.h"
#include "network_protocol/protocols/generated/inputs_generated.h"
#include "network_protocol/protocols/message_framing.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace Inputs = Kestro::Protocols::Inputs::Client;

// Builds a size-prefixed server message that carries one Position, as the peer sends it. Stream, x
// and y are what the position callback must print back.
Bytes PositionBytes(std::int16_t x, std::int16_t y, std::uint8_t stream) {
    flatbuffers::FlatBufferBuilder builder;
    const auto position = Kestro::Protocols::Inputs::CreatePosition(builder, 7, stream, x, y);
    const auto body = Kestro::Protocols::Inputs::CreateServerMessage(
        builder, Kestro::Protocols::Inputs::ServerUnion_Position, position.Union());
    return Kestro::Protocols::FinishMessage(builder, Kestro::Protocols::Commons::Body_InputsServer, body.Union());
}

// What a client message says, without the envelope's stamp.
std::string Describe(const Bytes& bytes) {
    namespace fb = Kestro::Protocols::Inputs;
    // Fewer than 8 bytes cannot hold a size prefix and a root offset, so nothing is parsed.
    if (bytes.size() < 8) {
        return "short";
    }
    // Reads the root straight from the bytes; expect passes it exactly one message's length.
    const auto* root = Kestro::Protocols::Commons::GetSizePrefixedMessage(bytes.data());
    const auto* client = root->body_as_InputsClient();
    if (client == nullptr) {
        return "not input";
    }
    if (const auto* control = client->message_as_Control()) {
        return "control " + std::to_string(control->message_type());
    }
    const auto* event = client->message_as_Event();
    if (event == nullptr) {
        return "unknown";
    }
    // The text includes the sequence, so a skipped or reused sequence number shows up as a
    // mismatch.
    std::string out = "event " + std::to_string(event->sequence());
    if (const auto* keyboard = event->event_as_Keyboard()) {
        out += " key " + std::to_string(keyboard->pressed());
        if (const auto* code = keyboard->key_as_Scancode()) {
            out += " scancode " + std::to_string(code->code()) + " " + std::to_string(code->flags());
        }
    } else if (const auto* mouse = event->event_as_Mouse()) {
        out += " mouse " + std::to_string(mouse->streamIndex()) + " " + std::to_string(mouse->x()) + " " +
               std::to_string(mouse->y()) + " " + std::to_string(mouse->absolute());
        if (const auto* button = mouse->action_as_MouseButton()) {
            out += " button " + std::to_string(button->button()) + " " + std::to_string(button->pressed());
        } else if (mouse->action_as_MouseMove() != nullptr) {
            out += " move";
        }
    }
    return out;
}

// Holds the strings that the channel's callbacks add from another thread. WaitFor blocks until the
// exact string is present or kAwaitLimit runs out, and it also finds strings added before the
// call.
class Seen {
  public:
    void Add(std::string s) {
        std::lock_guard lock(m_Mutex);
        m_List.push_back(std::move(s));
        m_Changed.notify_all();
    }
    bool WaitFor(const std::string& s) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit,
                                  [&] { return std::find(m_List.begin(), m_List.end(), s) != m_List.end(); });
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

// Polls before each recv until n bytes have arrived. Returns false on a timeout, a socket error or
// a peer close (recv returning 0), leaving out partly filled.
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

TEST(InputFlatBuffersChannelTest, MessagesPositionsAndABrokenStream) {
    // The test is the server: a loopback listener on a port the kernel picks, since sin_port stays
    // 0. The channel connects out to it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 1);

    Seen seen;
    auto engine = std::make_shared<BaseEngine>("Input");
    engine->start();
    auto channel = std::make_shared<QOZ::InputTcpFlatBuffersChannel>(
        "127.0.0.1", ntohs(addr.sin_port), 2, Kestro::SecretBytes{},
        [&seen](std::uint64_t x, std::uint64_t y, std::uint8_t s) {
            seen.Add("pos " + std::to_string(static_cast<std::int64_t>(x)) + " " +
                     std::to_string(static_cast<std::int64_t>(y)) + " " + std::to_string(s));
        },
        [&seen](InputChannelNotification n) { seen.Add("note " + std::to_string(static_cast<int>(n))); },
        std::set<std::int32_t>{AF_INET});
    ASSERT_TRUE(engine->Add(channel));
    // Waits for the channel's connect before calling accept, so a failed connect fails here
    // instead of blocking in accept.
    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())), 0);
    const int fd = ::accept(listener, nullptr, nullptr);
    // Turns off Nagle delay on this socket, so the test's small writes leave at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // Compares descriptions rather than raw bytes, because the envelope's stamp differs between
    // the channel's message and the locally serialized one. The read length must still match
    // exactly.
    auto expect = [&](const Bytes& wanted) {
        Bytes got;
        ASSERT_TRUE(ReadExactly(fd, got, wanted.size()));
        EXPECT_EQ(Describe(got), Describe(wanted));
    };
    // The first message on the wire is a Connect control message; after it the channel reports
    // notification 1.
    expect(Kestro::Protocols::Serialize(Inputs::Connect{}));
    ASSERT_TRUE(seen.WaitFor("note 1"));

    // 0x11D is expected on the wire as code 0x1D with flags 1.
    ASSERT_TRUE(channel->onScanCodeEvent(0x11D, true, 0));
    Inputs::Scancode scancode;
    scancode.pressed = 1;
    scancode.code = 0x1D;
    scancode.flags = 1;
    expect(Kestro::Protocols::Serialize(scancode));
    EXPECT_EQ(Describe(Kestro::Protocols::Serialize(scancode)), "event 0 key 1 scancode 29 1");

    std::string log;
    // Mouse button 6 is refused and logged, yet it still uses up a sequence number.
    log = KestroTest::CaptureLog([&] { EXPECT_FALSE(channel->onMouseButtonEvent(0, 6, 0, 0, true, 0, 0)); });
    EXPECT_NE(log.find("Unhandled mouse event 6"), std::string::npos);
    ASSERT_TRUE(channel->onMouseLeftButtonEvent(1, 2, 3, true, 1, 0));
    Inputs::MouseButton button;
    button.sequence = 1;  // the refused button took sequence 0
    button.streamIndex = 1;
    button.x = 2;
    button.y = 3;
    button.absolute = 1;
    button.button = 0;
    button.pressed = 1;
    expect(Kestro::Protocols::Serialize(button));
    EXPECT_EQ(Describe(Kestro::Protocols::Serialize(button)), "event 1 mouse 1 2 3 1 button 0 1");

    // Two absolute moves sent back to back both reach the wire. The expected moves carry sequences
    // 0, 1 and then 2, not continuing from the button's 1.
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(0, 10, 10, 1'000'000));
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(0, 11, 11, 2'000'000));
    Inputs::MouseMove move;
    move.absolute = 1;
    move.x = 10;
    move.y = 10;
    expect(Kestro::Protocols::Serialize(move));
    move.sequence = 1;
    move.x = 11;
    move.y = 11;
    expect(Kestro::Protocols::Serialize(move));  // no rate limit here

    // Relative deltas are cut to their low 16 bits. 70000 is 0x11170 and becomes 0x1170 (4464);
    // -70000 becomes 0xEE90, which is -4464 as int16.
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(70000, -70000, 0));
    Inputs::MouseMove relative;
    relative.sequence = 2;
    relative.x = 0x1170;
    relative.y = static_cast<std::int16_t>(0xEE90);
    expect(Kestro::Protocols::Serialize(relative));

    // A batch of kMaxBatchPoints + 1 touches is refused; exactly kMaxBatchPoints is accepted.
    Inputs::TouchBatch big;
    big.touches.resize(QOZ::InputFlatBuffersChannel::kMaxBatchPoints + 1);
    log = KestroTest::CaptureLog([&] { EXPECT_FALSE(channel->onTouchEvent(big)); });
    big.touches.resize(QOZ::InputFlatBuffersChannel::kMaxBatchPoints);
    EXPECT_TRUE(channel->onTouchEvent(big)) << "the largest batch fits the scratch buffer";

    // Two messages go out in one send, so the reader must split them by their size prefixes and
    // deliver both.
    Bytes joined = PositionBytes(5, -6, 2);
    const Bytes second = PositionBytes(7, 8, 3);
    joined.insert(joined.end(), second.begin(), second.end());
    ::send(fd, joined.data(), joined.size(), 0);
    ASSERT_TRUE(seen.WaitFor("pos 7 8 3"));
    // Seen keeps every string, so the earlier position is found even though the wait for the later
    // one ran first.
    EXPECT_TRUE(seen.WaitFor("pos 5 -6 2"));

    // A size prefix of 0xFFFFFFFF is treated as broken: the channel must end the connection and
    // report notification 2 rather than wait for that many bytes.
    const Bytes broken{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    ::send(fd, broken.data(), broken.size(), 0);
    ASSERT_TRUE(seen.WaitFor("note 2"));
    engine->Remove(channel);
    engine->stop();
    ::close(fd);
    ::close(listener);
}

}  // namespace
