// The observer of one channel stream: reassembles the size-prefixed messages
// and hands each one to the session's receivers (the first message of a
// stream the peer opened names its channel).
//
// Threads: every method runs on the stream's callback thread, one at a time;
// the constructor on the thread that creates the channel.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "network/data_block_factory.h"
#include "network_protocol/protocols/deserialize.h"
#include "network_protocol/quic/quic_interfaces.h"
#include "network_protocol/quic_channel_manager/channel_limits.h"

namespace Kestro::ChannelManager {

using Protocols::ChannelType::TypeName;

template <typename Receivers>
class StreamObserver : public NetworkProtocol::IStream::IObserver,
                       public Protocols::ChannelType::DeserializeCallbacks,
                       public DataBlockFactory::Observer {
  public:
    using OnChannelType = std::function<void(TypeName, uint32_t)>;
    using OnEvent = std::function<void()>;
    // The stream can no longer be trusted: the text says why.
    using OnError = std::function<void(const std::string&)>;

    // `type` is the channel of a stream this side opened; a stream the peer
    // opened passes an `onChannelType` and learns it from its first message.
    StreamObserver(NetworkProtocol::Utils::ObserverPtr<Receivers> receivers, OnChannelType onChannelType,
                   OnEvent onStarted, OnEvent onShutdown, OnError onError = {},
                   std::shared_ptr<std::atomic<size_t>> budget = {}, TypeName type = Protocols::ChannelType::kUnknown)
        : m_Receivers(receivers),
          m_OnChannelType(std::move(onChannelType)),
          m_OnStarted(std::move(onStarted)),
          m_OnShutdown(std::move(onShutdown)),
          m_OnError(std::move(onError)),
          m_Budget(budget ? std::move(budget) : std::make_shared<std::atomic<size_t>>(0)),
          m_Factory(std::make_unique<DataBlockFactory>(this, kStreamInitialBuffer)),
          m_ChannelTypeKnown(!m_OnChannelType),
          m_Type(type) {
        if (m_Receivers.empty()) {
            throw std::invalid_argument("Observer is null");
        }
        if (!m_OnStarted) {
            throw std::invalid_argument("On stream ready callback is null");
        }
        if (!m_OnShutdown) {
            throw std::invalid_argument("On stream shutdown callback is null");
        }
        m_Reported = m_Factory->bufferSize();
        *m_Budget += m_Reported;
    }

    ~StreamObserver() override { *m_Budget -= m_Reported; }

    void onStreamStarted() override { m_OnStarted(); }
    void onStreamAborted() override {}
    void onStreamShutdownComplete() override { m_OnShutdown(); }

    bool onDataReceived(const uint8_t* data, uint64_t size, std::function<void()>) override {
        if (m_Failed) {
            return true;  // the stream is being aborted: nothing more is read
        }
        bool ok;
        try {
            ok = m_Factory->pushData(data, size);
        } catch (const std::exception& error) {
            m_Error = error.what();
            ok = false;
        }
        if (!ok) {
            fail(m_Error.empty() ? std::string("malformed message") : m_Error);
            return true;
        }
        // A big message passed: give its buffer back once nothing is pending.
        if (m_Factory->bufferedBytes() == 0 && m_Factory->bufferSize() > kRetainedBufferSize) {
            m_Factory = std::make_unique<DataBlockFactory>(this, kStreamInitialBuffer);
        }
        account();
        return true;
    }

    void OnChannelTypeMessage(const Protocols::ChannelType::ChannelTypeMessage& message) override {
        m_Type = message.type;
        if (m_OnChannelType) {
            m_OnChannelType(message.type, static_cast<uint32_t>(message.outputId));
        }
    }

    std::int64_t GetHeaderSize(std::uint8_t) override { return 4; }

    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override {
        if (headerSize < 4) {
            return -1;
        }
        const uint64_t body = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
                              static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
        const uint64_t limit = m_ChannelTypeKnown ? MessageLimitFor(m_Type) : kUnidentifiedMessageLimit;
        if (body > limit) {
            m_Error = fmt::format("message of {} bytes exceeds the channel's limit of {}", body, limit);
            return -1;
        }
        const uint64_t needed = body + 4;
        // The buffer grows only as bytes arrive, so a message is charged to the
        // connection's budget for its announced size: streams that announce big
        // messages and trickle them in cannot together pass the budget later.
        const size_t others = m_Budget->load() - m_Reported;
        if (needed > m_Factory->bufferSize() && others + needed > kConnectionBufferBudget) {
            m_Error = fmt::format("message of {} bytes exceeds the connection's buffer budget", body);
            return -1;
        }
        m_Announced = static_cast<size_t>(needed);
        account();
        return static_cast<std::int64_t>(body);
    }

    bool IsHeaderValid(const std::uint8_t*, std::size_t) override { return true; }

    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t size) override {
        m_Announced = 0;
        auto receivers = m_Receivers.lock();
        if (!receivers) {
            return true;
        }
        if (m_ChannelTypeKnown) {
            Protocols::Deserialize(block, size, receivers.get());
        } else {
            Protocols::Deserialize(block, size, static_cast<Protocols::ChannelType::DeserializeCallbacks*>(this));
            m_ChannelTypeKnown = true;
        }
        return true;
    }

    // Before the stream exists: who hears of a stream gone bad.
    void setOnError(OnError onError) { m_OnError = std::move(onError); }

    TypeName type() const { return m_Type; }
    size_t bufferSize() const { return m_Factory->bufferSize(); }

  private:
    void fail(const std::string& reason) {
        m_Failed = true;
        m_Factory->reset();
        m_Announced = 0;
        account();
        if (m_OnError) {
            m_OnError(reason);
        }
    }

    // Keeps the connection's budget in step with this stream's buffer.
    void account() {
        const size_t now = std::max(m_Factory->bufferSize(), m_Announced);
        *m_Budget += now;
        *m_Budget -= m_Reported;
        m_Reported = now;
    }

    NetworkProtocol::Utils::ObserverPtr<Receivers> m_Receivers;
    OnChannelType m_OnChannelType;
    OnEvent m_OnStarted;
    OnEvent m_OnShutdown;
    OnError m_OnError;
    std::shared_ptr<std::atomic<size_t>> m_Budget;
    std::unique_ptr<DataBlockFactory> m_Factory;
    bool m_ChannelTypeKnown;
    std::atomic<TypeName> m_Type;
    bool m_Failed = false;
    // The size of the message being received (header included), 0 between messages.
    size_t m_Announced = 0;
    std::string m_Error;
    size_t m_Reported = 0;
};

}  // namespace Kestro::ChannelManager
