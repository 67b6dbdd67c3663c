#pragma once

// Helpers of the launcher-link tests: a launcher end on a socketpair, a
// recorder that tests wait on, command words with a given hash, and log
// capture.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "testing/awaiter.h"
#include "testing/log_capture.h"

namespace ComChanTest {

using KestroTest::kAwaitLimit;

// A string whose HashString is `target`: 13 characters from 0x01 to 0x21,
// the base-33 digits of what the hash needs. Lets the tests send commands
// that are known only by their hash.
inline std::string WordWithHash(std::uint64_t target) {
    constexpr int kLength = 13;
    std::uint64_t power = 1;
    std::uint64_t ones = 0;
    for (int i = 0; i < kLength; ++i) {
        ones += power;
        power *= 33;
    }
    std::uint64_t rest = target - 5381 * power - ones;
    std::string word(kLength, '\0');
    for (int i = 0; i < kLength; ++i) {
        word[static_cast<std::size_t>(i)] = static_cast<char>(rest % 33 + 1);
        rest /= 33;
    }
    return word;
}

// Things that happened, in order, awaited by the test thread.
using Recorder = KestroTest::Awaiter;

// The launcher's end of a socketpair; the other end goes to the client.
class LauncherEnd {
public:
    LauncherEnd() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            m_Launcher = fds[0];
            m_Client = fds[1];
        }
    }
    ~LauncherEnd() {
        Close();
        // The client end belongs to the pipe once the channel opened it.
    }
    int client() const { return m_Client; }
    int launcher() const { return m_Launcher; }
    void Write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_Launcher, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // The next line from the client, without its line feed; empty after
    // the time limit.
    std::string ReadLine() {
        for (;;) {
            const auto end = m_Buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                return line;
            }
            pollfd poller{m_Launcher, POLLIN, 0};
            if (poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(kAwaitLimit).count())) <= 0) {
                return {};
            }
            char chunk[4096];
            const ssize_t n = ::read(m_Launcher, chunk, sizeof(chunk));
            if (n <= 0) {
                return {};
            }
            m_Buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void Close() {
        if (m_Launcher >= 0) {
            ::close(m_Launcher);
            m_Launcher = -1;
        }
    }

private:
    int m_Launcher = -1;
    int m_Client = -1;
    std::string m_Buffer;
};

// Collects the log lines (the shared ConsoleLog) until End.
class LogCapture : public KestroTest::ConsoleLog {
  public:
    std::string End() { return take(); }
};

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace ComChanTest
