// One QUIC stream: sends the caller's bytes without copying (a ring of send
// slots holds them until the back end reports them sent), hands received bytes
// to the observer, and reports start, abort and end.
//
// Threads: sendData from any thread; setObserver/setName/shutdown and
// destruction on the owner's thread (possibly the worker inside a
// notification); events on the back end's worker, one at a time. The observer
// may destroy the stream from onStreamShutdownComplete.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/quic/quic_api.h"
#include "network_protocol/quic/quic_interfaces.h"

namespace Kestro::NetworkProtocol {

// Sends in flight per stream; a send beyond them is refused at once.
inline constexpr size_t kSendSlots = 128;
// The error code of this side's stream aborts.
inline constexpr uint64_t kStreamAbortErrorCode = 6;

class MQStream : public IStream {
  public:
    MQStream(HQUIC connection, const StreamOptions& options, Utils::ObserverPtr<IStream::IObserver> observer,
             std::string name);
    // Adopts a stream the peer opened.
    explicit MQStream(HQUIC handle);
    ~MQStream() override;

    void setObserver(Utils::ObserverPtr<IStream::IObserver> observer) override;
    void setName(std::string name) override;
    void sendData(std::span<const uint8_t> data, std::function<void()> onSent) override;
    void shutdown() override;

    static QUIC_STATUS onQuicStreamEvent(HQUIC handle, void* context, QUIC_STREAM_EVENT* event);

    // Sends accepted and not yet completed (for tests and diagnostics).
    size_t sendsInFlight() const;

  private:
    struct SendSlot {
        QUIC_BUFFER buffer{};
        std::function<void()> onSent;
        bool inUse = false;
    };

    QUIC_STATUS handleEvent(QUIC_STREAM_EVENT& event);
    QUIC_STATUS onReceive(QUIC_STREAM_EVENT& event);
    void onSendComplete(void* context);
    void onAborted();
    void onShutdownComplete();
    std::string name() const;

    Utils::ObserverPtr<IStream::IObserver> m_Observer;
    mutable std::mutex m_NameMutex;
    std::string m_Name;
    HQUIC m_Handle = nullptr;
    mutable std::mutex m_SendMutex;
    std::array<SendSlot, kSendSlots> m_Slots;
    size_t m_NextSlot = 0;
    size_t m_InFlight = 0;
    bool m_AbortNotified = false;
    std::mutex m_ShutdownMutex;
    std::condition_variable m_ShutdownCv;
    bool m_ShutdownComplete = false;
    std::atomic<bool> m_Destroying{false};
};

}  // namespace Kestro::NetworkProtocol
