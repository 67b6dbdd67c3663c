/*
 * Tests TcpIOChannel on a BaseEngine started for each test, against Python peers and raw sockets
 * on the loopback. RecordingTcpChannel records the transport's callbacks on the engine thread into
 * an Awaited<Observed>, which the test thread waits on and copies. Its optional address list
 * replaces the resolver's answer. Work that touches the socket or its write queue runs on the
 * engine thread through RunOnEngine. Channels registered with add are removed in TearDown before
 * the engine stops, and EngineLeftNoHandleOpen then checks that no libuv handle remains.
 */
#include "network/tcp_io_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <csignal>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "network/tests/transport_test_support.h"

namespace {

using KestroTest::EngineLeftNoHandleOpen;
using KestroTest::RunOnEngine;
using State = Channel::State;
using TransportTest::Awaited;
using TransportTest::EventCollector;
using TransportTest::PythonPeer;

// Default for RecordingTcpChannel: both IPv4 and IPv6 addresses may be tried.
const std::set<std::int32_t> kBothFamilies{AF_INET, AF_INET6};

// Changed only inside Awaited::update on the engine thread; tests read copies through get or
// inside waitFor predicates. states holds each new state in the order the changes happened.
struct Observed {
    std::vector<std::uint8_t> received;
    std::vector<std::int32_t> receiveErrors;
    std::vector<std::int32_t> connectFailures;
    int connectSuccesses = 0;
    std::vector<State> states;
};

// A complete TCP channel that records everything the transport tells it.
// `addresses`, when set, stands in for the resolver's answer.
class RecordingTcpChannel : public TcpIOChannel {
  public:
    RecordingTcpChannel(std::string host, std::uint16_t port, std::set<std::int32_t> families = kBothFamilies)
        : TcpIOChannel("Test", std::move(host), port, std::move(families)) {}

    // Set before the channel is added. When it has a value, ResolveHost returns it unchanged and
    // in its order instead of resolving the host name.
    std::optional<std::vector<sockaddr_storage>> addresses;
    Awaited<Observed> observed;

    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        observed.update([&](Observed& o) { o.received.insert(o.received.end(), data, data + length); });
    }
    void OnReceiveError(std::int32_t status) override {
        observed.update([&](Observed& o) { o.receiveErrors.push_back(status); });
    }
    void onChannelStateChanged(State, State now) override {
        observed.update([&](Observed& o) { o.states.push_back(now); });
    }
    // Descriptor of the connected socket (engine thread).
    int clientFd() {
        uv_os_fd_t fd = -1;
        // Gives -1 when there is no connected handle or uv_fileno fails; uv_fileno returns 0 on
        // success.
        return m_ClientUvTcp != nullptr && uv_fileno(reinterpret_cast<uv_handle_t*>(m_ClientUvTcp), &fd) == 0
                   ? fd
                   : -1;
    }
    // Exposes the protected WriteNowOrQueue so tests can mix it with Send, SendVector and TrySend.
    bool writeNowOrQueue(const std::uint8_t* data, std::size_t length) {
        return WriteNowOrQueue(data, length);
    }
    // Bytes waiting in the write queue (engine thread).
    std::size_t queuedBytes() {
        // libuv's count of bytes still waiting in this stream's write queue, or 0 when there is no
        // handle.
        return m_ClientUvTcp != nullptr
                   ? uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(m_ClientUvTcp))
                   : 0;
    }
    // Holds one (queued, refused) pair per OnWriteQueueFull call. It has no lock, so it is read
    // only on the engine thread.
    std::vector<std::pair<std::size_t, std::size_t>> queueFullReports;  // engine thread

  protected:
    // Every read lands in the same 4096-byte buffer, whatever size libuv suggests. OnDataReceived
    // copies the bytes out, so reusing the buffer loses nothing.
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t) override {
        *buffer =
            uv_buf_init(reinterpret_cast<char*>(m_Buffer.data()), static_cast<unsigned>(m_Buffer.size()));
    }
    // The tests expect this only after all addresses have failed, once, with the last status.
    void OnConnectFailure(std::int32_t status) override {
        observed.update([&](Observed& o) { o.connectFailures.push_back(status); });
    }
    void OnConnectSuccess() override {
        observed.update([&](Observed& o) { ++o.connectSuccesses; });
    }
    void OnWriteQueueFull(std::size_t queued, std::size_t refused) override {
        queueFullReports.emplace_back(queued, refused);
    }
    // socketType reaches only the real resolver; a stored list is returned with status 0 whatever
    // the type.
    int ResolveHost(int socketType, std::vector<sockaddr_storage>& results) override {
        if (!addresses) {
            return TcpIOChannel::ResolveHost(socketType, results);
        }
        results = *addresses;
        return 0;
    }

  private:
    std::array<std::uint8_t, 4096> m_Buffer{};
};

sockaddr_storage Address(const char* ip, std::uint16_t port) {
    sockaddr_storage record{};
    if (std::string(ip).find(':') != std::string::npos) {
        uv_ip6_addr(ip, port, reinterpret_cast<sockaddr_in6*>(&record));
    } else {
        uv_ip4_addr(ip, port, reinterpret_cast<sockaddr_in*>(&record));
    }
    return record;
}

// Byte i is (i + seed) mod 251. With seed 3, i = 247 gives 250 and i = 248 gives 0. The run
// repeats every 251 bytes, and each seed shifts it.
std::vector<std::uint8_t> Pattern(std::size_t length, std::size_t seed = 0) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
    }
    return bytes;
}

// Lowercase hex, high nibble first, so byte 0x5c gives "5c", 64 characters in all. The tests
// compare it, plus a newline, with what a digest-mode peer sends back.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xf];
    }
    return text;
}

// Counts over a snapshot, so events reported after the call are not included.
std::size_t CountEvents(EventCollector& events, const std::string& name) {
    std::size_t count = 0;
    for (const auto& event : events.events()) {
        count += event.first == name ? 1 : 0;
    }
    return count;
}

class TcpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("TcpTest");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    // Only channels registered through add are removed here; other channels are handled by their
    // tests.
    void TearDown() override {
        for (auto& channel : m_Channels) {
            m_Engine->Remove(channel);
        }
        m_Engine->stop();
        EXPECT_TRUE(EngineLeftNoHandleOpen(*m_Engine));
    }
    std::shared_ptr<RecordingTcpChannel> add(std::shared_ptr<RecordingTcpChannel> channel) {
        m_Channels.push_back(channel);
        m_Engine->Add(channel);
        return channel;
    }
    // Requires both a success callback and a last state of Running. Each wait has its own
    // kAwaitLimit, and false means one of them timed out.
    static bool connected(RecordingTcpChannel& channel) {
        return channel.observed.waitFor([](const Observed& o) { return o.connectSuccesses > 0; }) &&
               channel.observed.waitFor(
                   [](const Observed& o) { return !o.states.empty() && o.states.back() == State::Running; });
    }
    // The peer's first output line is its listening port; an empty line gives 0.
    static std::uint16_t peerPort(PythonPeer& peer) {
        const std::string line = peer.readLine();
        return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line));
    }

    std::shared_ptr<BaseEngine> m_Engine;
    std::vector<std::shared_ptr<RecordingTcpChannel>> m_Channels;
};

// The name "localhost" as this machine resolves it, with a listener on the
// IPv4 loopback only: every IPv6 address of the name is tried first, fails,
// and is reported once; the channel then connects over IPv4.
TEST_F(TcpChannelTest, LocalhostWithAnIpv4OnlyListenerFallsBackOverFamilies) {
    PythonPeer peer("tcp_peer.py", {"--host", "127.0.0.1", "--mode", "send", "--length", "5"});
    ASSERT_TRUE(peer.started());
    const std::uint16_t port = peerPort(peer);
    ASSERT_NE(port, 0);

    // SOCK_STREAM keeps one entry per address rather than one per socket type, so ipv6Count is the
    // number of IPv6 addresses there are to try.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &results), 0);
    std::size_t ipv6Count = 0;
    for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        ipv6Count += entry->ai_family == AF_INET6 ? 1 : 0;
    }
    freeaddrinfo(results);

    // Created before the channel so it catches the events of the first attempts.
    EventCollector events;
    auto channel = add(std::make_shared<RecordingTcpChannel>("localhost", port));
    ASSERT_TRUE(connected(*channel));
    // Each refused IPv6 address yields one event. If localhost has no IPv6 entry, the count is 0
    // and the first IPv4 attempt connects.
    EXPECT_EQ(CountEvents(events, "TCP_FAILED_TO_CONNECT"), ipv6Count);
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.received.size() == 5; }));
    EXPECT_EQ(channel->observed.get().received, Pattern(5));
}

// The same with a resolver that answers both families, whatever this
// machine's hosts file says, in both listener set-ups.
TEST_F(TcpChannelTest, OneFamilyListenerIsReachedAfterTheOtherFamilyFails) {
    struct Case {
        const char* listenOn;
        std::size_t expectedEvents;
        const char* failedIp;
    };
    for (const Case& c : {Case{"127.0.0.1", 1, "::1"}, Case{"::1", 0, ""}}) {
        SCOPED_TRACE(c.listenOn);
        PythonPeer peer("tcp_peer.py", {"--host", c.listenOn, "--mode", "send", "--length", "3"});
        ASSERT_TRUE(peer.started());
        const std::uint16_t port = peerPort(peer);
        ASSERT_NE(port, 0);

        EventCollector events;
        auto channel = std::make_shared<RecordingTcpChannel>("localhost", port);
        // Resolver order: IPv4 first; the channel still tries IPv6 first.
        channel->addresses = std::vector<sockaddr_storage>{Address("127.0.0.1", port), Address("::1", port)};
        add(channel);
        ASSERT_TRUE(connected(*channel));
        ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.received.size() == 3; }));

        // Read only after the data arrived, when no more attempts are made.
        const auto reported = events.events();
        ASSERT_EQ(reported.size(), c.expectedEvents);
        if (c.expectedEvents == 1) {
            const nlohmann::json& payload = reported[0].second;
            EXPECT_EQ(reported[0].first, "TCP_FAILED_TO_CONNECT");
            EXPECT_EQ(payload["ip"], c.failedIp);
            EXPECT_EQ(payload["port"], port);
            EXPECT_EQ(payload["error"], UV_ECONNREFUSED);
            EXPECT_EQ(payload["name"], "ECONNREFUSED");
            // The class field holds the reporting channel's demangled type, inside this file's
            // anonymous namespace.
            EXPECT_EQ(payload["class"], "(anonymous namespace)::RecordingTcpChannel");
        }
        // A refused address followed by a successful one does not reach OnConnectFailure.
        EXPECT_TRUE(channel->observed.get().connectFailures.empty());
    }
}

TEST_F(TcpChannelTest, KeepAliveAndNoDelayAreSetOnTheSocket) {
    PythonPeer peer("tcp_peer.py", {"--host", "127.0.0.1", "--mode", "digest", "--length", "1"});
    ASSERT_TRUE(peer.started());
    const std::uint16_t port = peerPort(peer);
    auto channel = add(std::make_shared<RecordingTcpChannel>("127.0.0.1", port));
    ASSERT_TRUE(connected(*channel));

    struct Option {
        int level;
        int name;
        int expected;
        const char* what;
    };
    // Expected settings: keepalive after 5 s idle, 2 probes 2 s apart, a user timeout of 9000 ms,
    // and no Nagle delay.
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, 5, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPCNT, 2, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_KEEPINTVL, 2, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, 9000, "TCP_USER_TIMEOUT"},
        {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
    };
    // The descriptor is read on the engine thread, where the handle lives. A failed ASSERT inside
    // the lambda ends only the lambda.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        const int fd = channel->clientFd();
        ASSERT_GE(fd, 0);
        for (const Option& option : options) {
            int value = -1;
            socklen_t size = sizeof(value);
            ASSERT_EQ(getsockopt(fd, option.level, option.name, &value, &size), 0) << option.what;
            // SO_KEEPALIVE and TCP_NODELAY are on/off options, so any nonzero value passes; the
            // timing options must match exactly.
            if (option.level == SOL_SOCKET || option.name == TCP_NODELAY) {
                EXPECT_NE(value, 0) << option.what;
            } else {
                EXPECT_EQ(value, option.expected) << option.what;
            }
        }
    }));
}

// Many writes of every kind, some far larger than the socket buffers (so the
// socket takes only part of an immediate write), must reach the peer whole
// and in the order they were made.
TEST_F(TcpChannelTest, LargeWritesOfEveryKindArriveWholeAndInOrder) {
    // Seeds 0 to 7 give each piece its own pattern. The total is 24,183,892 bytes: 8, 3 and 12 MiB
    // plus 66,644 bytes in smaller pieces.
    std::vector<std::vector<std::uint8_t>> pieces;
    std::size_t seed = 0;
    for (std::size_t size :
         {std::size_t{1}, std::size_t{100}, std::size_t{8} << 20, std::size_t{65536}, std::size_t{3} << 20,
          std::size_t{7}, std::size_t{12} << 20, std::size_t{1000}}) {
        pieces.push_back(Pattern(size, seed++));
    }
    std::vector<std::uint8_t> expected;
    for (const auto& piece : pieces) {
        expected.insert(expected.end(), piece.begin(), piece.end());
    }

    // The peer reads exactly this many bytes and answers with their digest.
    PythonPeer peer("tcp_peer.py",
                    {"--host", "127.0.0.1", "--mode", "digest", "--length", std::to_string(expected.size())});
    ASSERT_TRUE(peer.started());
    const std::uint16_t port = peerPort(peer);
    auto channel = add(std::make_shared<RecordingTcpChannel>("127.0.0.1", port));
    ASSERT_TRUE(connected(*channel));

    // All writes are made in one engine-thread call, so no write completion runs between them.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        // Immediate writes may refuse (EAGAIN) once writes are queued; those
        // pieces then go out queued, keeping the order.
        EXPECT_TRUE(channel->Send(pieces[0].data(), static_cast<std::uint32_t>(pieces[0].size())));
        EXPECT_TRUE(channel->writeNowOrQueue(pieces[1].data(), pieces[1].size()));
        EXPECT_TRUE(channel->writeNowOrQueue(pieces[2].data(), pieces[2].size()));
        EXPECT_TRUE(channel->SendVector({pieces[3], pieces[4]}));
        // When TrySend refuses, the same piece goes out through Send instead.
        if (!channel->TrySend(pieces[5].data(), pieces[5].size())) {
            EXPECT_TRUE(channel->Send(pieces[5].data(), static_cast<std::uint32_t>(pieces[5].size())));
        }
        EXPECT_TRUE(channel->Send(pieces[6].data(), static_cast<std::uint32_t>(pieces[6].size())));
        EXPECT_TRUE(channel->writeNowOrQueue(pieces[7].data(), pieces[7].size()));
    }));
    const std::string want = Sha256Hex(expected) + "\n";
    // want is 65 characters. Waiting until at least that many bytes arrive, for up to 30 s, covers
    // a reply that comes in several reads.
    ASSERT_TRUE(channel->observed.waitFor([&](const Observed& o) { return o.received.size() >= want.size(); },
                                          std::chrono::seconds(30)));
    const auto received = channel->observed.get().received;
    EXPECT_EQ(std::string(received.begin(), received.end()), want);
}

// An immediate write larger than the socket can take at once is not cut:
// the remainder follows, and the peer sees every byte.
TEST_F(TcpChannelTest, ImmediateWriteLargerThanTheSocketBufferIsNotTruncated) {
    const auto payload = Pattern(std::size_t{16} << 20, 3);
    PythonPeer peer("tcp_peer.py",
                    {"--host", "127.0.0.1", "--mode", "digest", "--length", std::to_string(payload.size())});
    ASSERT_TRUE(peer.started());
    const std::uint16_t port = peerPort(peer);
    auto channel = add(std::make_shared<RecordingTcpChannel>("127.0.0.1", port));
    ASSERT_TRUE(connected(*channel));

    // Captures console output from here on, so the channel's message about the queued remainder
    // can be checked afterwards.
    TransportTest::ConsoleLog log;
    ASSERT_TRUE(
        RunOnEngine(*m_Engine, [&] { EXPECT_TRUE(channel->TrySend(payload.data(), payload.size())); }));
    EXPECT_NE(log.take().find("the rest is queued"), std::string::npos);
    const std::string want = Sha256Hex(payload) + "\n";
    ASSERT_TRUE(channel->observed.waitFor([&](const Observed& o) { return o.received.size() >= want.size(); },
                                          std::chrono::seconds(30)));
    const auto received = channel->observed.get().received;
    EXPECT_EQ(std::string(received.begin(), received.end()), want);
}

// A peer that accepts and never reads: the write queue stops at its bound,
// every write beyond it is refused whole, counted and reported.
TEST_F(TcpChannelTest, AStalledPeerCannotGrowTheWriteQueueWithoutBound) {
    // A raw listener on a free IPv4 port that accepts once and never reads, so the client's data
    // backs up.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage address = Address("127.0.0.1", 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // getsockname gives the port chosen by bind.
    const auto port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);

    auto channel = add(std::make_shared<RecordingTcpChannel>("127.0.0.1", port));
    ASSERT_TRUE(connected(*channel));
    // The connection is already complete; accepting it keeps it open without ever reading.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // Forty 4 MiB pieces, 160 MiB in all, alternating between Send and writeNowOrQueue.
    const auto piece = Pattern(std::size_t{4} << 20);
    int accepted_writes = 0;
    int refused = 0;
    std::size_t queued = 0;
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        // Far more than the socket buffers and the bound together.
        for (int i = 0; i < 40; ++i) {
            const bool ok = i % 2 == 0 ? channel->Send(piece.data(), static_cast<std::uint32_t>(piece.size()))
                                       : channel->writeNowOrQueue(piece.data(), piece.size());
            (ok ? accepted_writes : refused) += 1;
            // Keeps the highest queue size seen after any write, which must never pass
            // kMaxQueuedWriteBytes.
            queued = std::max(queued, channel->queuedBytes());
        }
    }));
    EXPECT_GT(accepted_writes, 0);
    EXPECT_GT(refused, 0);
    EXPECT_LE(queued, TcpIOChannel::kMaxQueuedWriteBytes);
    // Each refused write is counted whole. The refused bytes equal refused times 4 MiB, and there
    // is one OnWriteQueueFull report per refusal.
    EXPECT_EQ(channel->GetRefusedWrites().writes, static_cast<std::uint64_t>(refused));
    EXPECT_EQ(channel->GetRefusedWrites().bytes, static_cast<std::uint64_t>(refused) * piece.size());
    // queueFullReports is touched only on the engine thread, so it is read there.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        EXPECT_EQ(channel->queueFullReports.size(), static_cast<std::size_t>(refused));
    }));
    // Like any libuv program, the test ignores SIGPIPE: the queued bytes
    // meet a reset connection once the peer closes.
    ::signal(SIGPIPE, SIG_IGN);
    ::close(accepted);
    ::close(listener);
}

TEST_F(TcpChannelTest, ReceivesThePeersBytesThenItsEndOfStream) {
    // The peer sends 300000 bytes, then closes. All the bytes are delivered before the
    // end-of-stream status.
    PythonPeer peer("tcp_peer.py", {"--host", "127.0.0.1", "--mode", "send", "--length", "300000"});
    ASSERT_TRUE(peer.started());
    const std::uint16_t port = peerPort(peer);
    auto channel = add(std::make_shared<RecordingTcpChannel>("127.0.0.1", port));
    ASSERT_TRUE(connected(*channel));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return !o.receiveErrors.empty(); }));
    const Observed observed = channel->observed.get();
    EXPECT_EQ(observed.received, Pattern(300000));
    // End of stream is reported exactly once, as UV_EOF, through OnReceiveError.
    EXPECT_EQ(observed.receiveErrors, std::vector<std::int32_t>{UV_EOF});
    // A read error leaves the decision to the derived class.
    EXPECT_EQ(channel->getChannelState(), State::Running);
}

// Every address refuses: one event per address, one failure with the last
// status, and the channel is stopped with no socket left open.
TEST_F(TcpChannelTest, EveryAddressRefusingEndsInOneFailureAndStop) {
    // A port that was just free: bind, read the port, close.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_storage bound = Address("127.0.0.1", 0);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
    socklen_t boundSize = sizeof(bound);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &boundSize), 0);
    // After this close nothing listens on the port, so each attempt is refused.
    close(probe);
    const std::uint16_t port = NetworkIOChannel::AddressPort(bound);

    EventCollector events;
    auto channel = std::make_shared<RecordingTcpChannel>("localhost", port);
    // The same refusing address twice gives two attempts and two events, then a single failure.
    channel->addresses =
        std::vector<sockaddr_storage>{Address("127.0.0.1", port), Address("127.0.0.1", port)};
    add(channel);
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return !o.connectFailures.empty(); }));
    ASSERT_TRUE(channel->observed.waitFor(
        [](const Observed& o) { return !o.states.empty() && o.states.back() == State::Stopped; }));
    EXPECT_EQ(channel->observed.get().connectFailures, std::vector<std::int32_t>{UV_ECONNREFUSED});
    EXPECT_EQ(CountEvents(events, "TCP_FAILED_TO_CONNECT"), 2u);
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
    // Once the channel is stopped, both Send and TrySend return false.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        const std::uint8_t byte = 1;
        EXPECT_FALSE(channel->Send(&byte, 1));
        EXPECT_FALSE(channel->TrySend(&byte, 1));
    }));
}

TEST_F(TcpChannelTest, NoAllowedAddressFailsStart) {
    // An IPv4 literal with only IPv6 allowed leaves no address to try. The channel is not added to
    // the engine, so start is called directly on the engine thread.
    auto channel = std::make_shared<RecordingTcpChannel>("127.0.0.1", 9, std::set<std::int32_t>{AF_INET6});
    bool started = true;
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        uv_loop_t* loop = nullptr;
        // The engine's loop, as a hosted channel gets it.
        m_Engine->CallCb(std::weak_ptr<Channel>(channel), [&](uv_loop_s* l) { loop = l; });
        started = channel->start(loop);
    }));
    EXPECT_FALSE(started);
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
}

// Stopping while attempts are still pending closes them; their cancelled
// completions never reach the (possibly destroyed) channel.
TEST_F(TcpChannelTest, StopDuringPendingAttemptsLeavesNothingOpen) {
    // "example" is never resolved, because addresses replaces the resolver's answer.
    auto channel = std::make_shared<RecordingTcpChannel>("example", 9);
    // A documentation-range address that never answers, twice.
    channel->addresses =
        std::vector<sockaddr_storage>{Address("198.51.100.1", 9), Address("198.51.100.2", 9)};
    m_Engine->Add(channel);
    // An empty task on the engine thread before Remove.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [] {}));
    m_Engine->Remove(channel);
    // The test's last reference is dropped before draining, so the cancelled completions run while
    // the channel may already be gone. This channel is not in m_Channels, so TearDown does not
    // remove it again.
    channel.reset();
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
}

}  // namespace
