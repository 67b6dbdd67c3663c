// Shared by the QUIC layer tests: a log capture and observers that record
// every call.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic/quic_interfaces.h"

namespace Kestro::NetworkProtocol::Testing {

// Installs itself as the layer's log function for its lifetime.
class LogCapture {
  public:
    // Every log line the layer emits while this object lives is appended under m_Mutex, the same
    // lock every reader below takes.
    LogCapture() {
        setLogFunction([this](LogLevel level, const std::string& text) {
            std::lock_guard lock(m_Mutex);
            m_Lines.push_back({level, text});
        });
    }
    // The installed lambda captures this, so it is removed before the capture is destroyed.
    ~LogCapture() { setLogFunction(nullptr); }

    struct Line {
        LogLevel level;
        std::string text;
    };

    // Returns a copy taken under the lock, so the caller can walk it while logging goes on.
    std::vector<Line> lines() const {
        std::lock_guard lock(m_Mutex);
        return m_Lines;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    // Counts lines equal to the whole text; contains below matches any substring instead.
    int count(const std::string& text) const {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(
            std::count_if(m_Lines.begin(), m_Lines.end(), [&](const Line& l) { return l.text == text; }));
    }
    bool contains(const std::string& part) const {
        std::lock_guard lock(m_Mutex);
        return std::any_of(m_Lines.begin(), m_Lines.end(),
                           [&](const Line& l) { return l.text.find(part) != std::string::npos; });
    }
    void clear() {
        std::lock_guard lock(m_Mutex);
        m_Lines.clear();
    }

  private:
    // Mutable so the const readers can take the lock too.
    mutable std::mutex m_Mutex;
    std::vector<Line> m_Lines;
};

class ClientObserver : public IClient::IObserver {};

class ConnectionRecorder : public IConnection::IObserver {
  public:
    void onConnected() override { ++connected; }
    void onShutdownInitiatedByTransport() override { ++byTransport; }
    void onShutdownInitiatedByPeer() override { ++byPeer; }
    void onShutdownComplete() override {
        ++complete;
        if (onComplete) {
            onComplete();
        }
    }
    // With takeStreams set, the stream is moved out of the caller's pointer and owned by taken;
    // otherwise the caller keeps it.
    void onNewStream(std::unique_ptr<IStream>& stream, bool bidirectional) override {
        ++newStreams;
        lastBidirectional = bidirectional;
        if (takeStreams) {
            taken.push_back(std::move(stream));
        }
    }

    // Atomic, so counts raised by callbacks can be read from the test thread without a lock.
    std::atomic<int> connected{0}, byTransport{0}, byPeer{0}, complete{0}, newStreams{0};
    bool lastBidirectional = false;
    bool takeStreams = true;
    std::vector<std::unique_ptr<IStream>> taken;
    std::function<void()> onComplete;
};

class StreamRecorder : public IStream::IObserver {
  public:
    void onStreamStarted() override { ++started; }
    void onStreamAborted() override { ++aborted; }
    void onStreamShutdownComplete() override {
        ++complete;
        if (onComplete) {
            onComplete();
        }
    }
    // Copies the bytes at once. With keep set, the release is stored and false returned, so the
    // buffer stays lent until the test runs it; the stream tests expect a pending status for a
    // single held buffer.
    bool onDataReceived(const uint8_t* data, uint64_t size, std::function<void()> release) override {
        received.emplace_back(data, data + size);
        if (keep) {
            releases.push_back(std::move(release));
            return false;
        }
        return true;
    }

    std::atomic<int> started{0}, aborted{0}, complete{0};
    std::vector<std::vector<uint8_t>> received;
    std::vector<std::function<void()>> releases;
    bool keep = false;
    std::function<void()> onComplete;
};

}  // namespace Kestro::NetworkProtocol::Testing
