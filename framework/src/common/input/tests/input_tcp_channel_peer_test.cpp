// The TCP input channel against a stream socket on loopback standing in for
// the streamer: the connect record once the connection is up, position
// records joined and split across reads, and a record of an unknown version
// ending the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "input/src/input_tcp_channels.h"
#include "testing/await_limit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Thread-safe list of callback events, each a string starting with "pos " or "note ". The engine
// thread fills it and the test thread reads it.
class Seen {
  public:
    void Add(std::string what) {
        std::lock_guard lock(m_Mutex);
        m_List.push_back(std::move(what));
        m_Changed.notify_all();
    }
    // Waits up to kAwaitLimit until at least n entries start with prefix, and returns false on
    // timeout. The predicate is checked once before waiting and again on every Add, so entries
    // added earlier count.
    bool WaitForCount(std::size_t n, const std::string& prefix) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            return static_cast<std::size_t>(std::count_if(m_List.begin(), m_List.end(), [&](const std::string& s) {
                       return s.rfind(prefix, 0) == 0;
                   })) >= n;
        });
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

// Collects exactly n bytes over as many recv calls as needed; returns false if a poll times out,
// recv fails or the peer closes first.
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

TEST(InputTcpChannelTest, PositionRecordsJoinedSplitAndABrokenStream) {
    // Port 0 in the zeroed address lets the kernel choose a free loopback port, which getsockname
    // then reads back for the channel.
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
    // Version 2 channel; position callbacks become "pos x y stream" and notifications become "note
    // n".
    auto channel = std::make_shared<InputTcpChannel>(
        "127.0.0.1", ntohs(addr.sin_port), 2, Kestro::SecretBytes{},
        [&seen](std::uint64_t x, std::uint64_t y, std::uint8_t s) {
            // The signed casts print a coordinate whose 64 bits are all ones as -1, which the
            // expectation for the split record uses.
            seen.Add("pos " + std::to_string(static_cast<std::int64_t>(x)) + " " +
                     std::to_string(static_cast<std::int64_t>(y)) + " " + std::to_string(s));
        },
        [&seen](InputChannelNotification n) { seen.Add("note " + std::to_string(static_cast<int>(n))); },
        std::set<std::int32_t>{AF_INET});
    ASSERT_TRUE(engine->Add(channel));

    // The channel connects on its own after Add. Accepting only once the listener is readable
    // makes a failed connect fail the test within the limit instead of blocking.
    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())), 0);
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Bytes connect;
    // The connect record comes first: 24 bytes, with version 2 in byte 0 and kind 16 in byte 1.
    ASSERT_TRUE(ReadExactly(fd, connect, 24));
    EXPECT_EQ(connect[0], 2);
    EXPECT_EQ(connect[1], 16);

    // Two position records in one send; the channel has to cut them apart from a single read.
    const Bytes joined{1, 7, 0, 0, 0, 8, 0, 0, 0, 1, 2, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0};
    ::send(fd, joined.data(), joined.size(), 0);
    ASSERT_TRUE(seen.WaitForCount(2, "pos "));
    // Sent as the first 4 bytes and then the rest, so the record is cut part-way through.
    const Bytes split{1, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 2, 5};
    ::send(fd, split.data(), 4, 0);
    ::send(fd, split.data() + 4, split.size() - 4, 0);
    ASSERT_TRUE(seen.WaitForCount(3, "pos "));
    std::vector<std::string> positions;
    for (const auto& s : seen.Get()) {
        if (s.rfind("pos ", 0) == 0) {
            positions.push_back(s);
        }
    }
    // Records are delivered in the order they were sent, whether they arrived joined or split.
    EXPECT_EQ(positions, (std::vector<std::string>{"pos 7 8 2", "pos 9 10 2", "pos -1 3 5"}));

    // A record the channel rejects; afterwards it must report notification 2, close the socket and
    // decode nothing more.
    const Bytes broken{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    ::send(fd, broken.data(), broken.size(), 0);
    ASSERT_TRUE(seen.WaitForCount(1, "note 2"));
    Bytes rest;
    // ReadExactly returns false once recv sees the connection closed.
    EXPECT_FALSE(ReadExactly(fd, rest, 1)) << "the client closed the connection";
    const auto all = seen.Get();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& s) { return s.rfind("pos ", 0) == 0; }),
              3)
        << "nothing read after the broken record";

    engine->Remove(channel);
    engine->stop();
    ::close(fd);
    ::close(listener);
}

}  // namespace
