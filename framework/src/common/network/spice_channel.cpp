/*
 * Connects the SPICE protocol objects to a TLS WebSocket transport. Each channel gives its
 * SpiceProtocol a send function that writes one binary WebSocket message. It forwards open and
 * binary-message events to the protocol and stops the channel whenever the protocol returns false.
 * SpiceMainChannel owns a private engine and a map of usbredir slots filled from the server's
 * channel list. Usbredir channels that the caller builds are added to that engine and removed from
 * it as slots are taken and released.
 */
#include "network/spice_channel.h"

#include <sys/socket.h>

#include "logger/logger.h"

SpiceChannel::SpiceChannel(const Kestro::SecretString& url, std::string name, SslContext& context)
    : SslWebsocketClientChannel(name, url.Reveal(), kSendBufferSize, context, false,
                                std::set<std::int32_t>{AF_INET, AF_INET6}),
      m_Name(std::move(name)) {}

SpiceChannel::~SpiceChannel() = default;

bool SpiceChannel::sendBytes(std::string bytes) {
    return SendBinary(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void SpiceChannel::OnWebsocketOpen() {
    // If the link message cannot be sent, the channel stops at once.
    if (!m_Protocol->sendLinkMess()) {
        stop();
    }
}

void SpiceChannel::OnWebsocketClose() {
    stop();
}

void SpiceChannel::OnWebsocketBinaryReceived(const std::uint8_t* data, std::size_t length) {
    // A false result from the protocol's read loop stops the channel.
    if (!m_Protocol->onReadData(data, length)) {
        stop();
    }
}

void SpiceChannel::OnSslError(std::int32_t code) {
    KLOG_ERROR("{}: {}", "OnSslError", code);
    stop();
}

// Receive errors and connect failures are only logged; neither stops the channel in this class.
void SpiceChannel::OnReceiveError(std::int32_t code) {
    KLOG_ERROR("[{}] Receive error: {}", m_Name, code);
}

void SpiceChannel::OnConnectFailure(std::int32_t code) {
    KLOG_ERROR("[{}] Connect failure: {}", m_Name, code);
}

void SpiceChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("[{}] state changed from {} to {}", m_Name, ToString(oldState), ToString(newState));
}

SpiceMainChannel::SpiceMainChannel(const Kestro::SecretString& url, Kestro::SecretString ticket,
                                   ChannelsListCallback onChannelsList, StoppedCallback onStopped,
                                   SslContext& context)
    : SpiceChannel(url, SpiceChannelName(Spice::kChannelMain, 0), context),
      m_Url(url),
      m_Ticket(std::move(ticket)),
      m_OnChannelsList(std::move(onChannelsList)),
      m_OnStopped(std::move(onStopped)),
      m_Engine(std::make_shared<BaseEngine>("SpiceMain")) {
    // Both lambdas capture this. The protocol is held in the channel's own m_Protocol, so it goes
    // away together with the object they point at.
    setProtocol(std::make_unique<SpiceMainProtocol>(
        m_Ticket, [this](const std::string&, std::string bytes) { return sendBytes(std::move(bytes)); },
        [this](const std::vector<std::uint8_t>& ids) { handleChannelsList(ids); }));
}

SpiceMainChannel::~SpiceMainChannel() {
    if (m_Engine->isStarted() && !m_Engine->isEngineThread()) {
        m_Engine->stop();
    }
}

bool SpiceMainChannel::start(uv_loop_s* loop) {
    // The usbredir engine starts before the connection, so it is already running when a channel
    // list arrives and the callback fills slots.
    m_Engine->start();
    return SpiceChannel::start(loop);
}

bool SpiceMainChannel::stop() {
    const State state = getChannelState();
    if (state == State::Stopping) {
        KLOG_INFO("[{}] Channel already stopping", name());
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("[{}] Channel already stopped", name());
        return true;
    }
    // Each usbredir channel is removed from the engine before the engine stops. The map is
    // cleared, so after a later start there are no slots until the next list arrives.
    for (auto& [id, channel] : m_Slots) {
        if (channel) {
            m_Engine->Remove(channel);
        }
    }
    m_Slots.clear();
    m_Engine->stop();
    return SpiceChannel::stop();
}

void SpiceMainChannel::onChannelStateChanged(State oldState, State newState) {
    SpiceChannel::onChannelStateChanged(oldState, newState);
    // The base logs first. m_OnStopped fires on every transition into Stopped, not only the first.
    if (newState == State::Stopped && m_OnStopped) {
        m_OnStopped();
    }
}

void SpiceMainChannel::handleChannelsList(const std::vector<std::uint8_t>& ids) {
    // Ids the server no longer lists are kept. For example, after {2, 3} and then {1, 2}, the
    // slots are 1, 2 and 3, and 2 and 3 keep their channels.
    for (const auto id : ids) {
        // A repeated list keeps a taken slot with its channel: emptying it
        // would leave that channel running and give the id out twice.
        m_Slots.try_emplace(id);
    }
    KLOG_INFO("[{}] Found {} USBREDIR channels", name(), m_Slots.size());
    if (m_OnChannelsList) {
        // shared_from_this requires the channel to be owned by a shared_ptr already when a list
        // arrives.
        m_OnChannelsList(std::dynamic_pointer_cast<SpiceMainChannel>(shared_from_this()));
    }
}

std::map<std::uint8_t, bool> SpiceMainChannel::slots() const {
    std::map<std::uint8_t, bool> out;
    for (const auto& [id, channel] : m_Slots) {
        out[id] = channel != nullptr;
    }
    return out;
}

std::optional<std::uint8_t> SpiceMainChannel::addUsbRedirChannel(
    const std::function<std::shared_ptr<Channel>(std::uint8_t id)>& make) {
    // Having no slots at all is logged as an error; having every slot busy is only a warning.
    if (m_Slots.empty()) {
        KLOG_ERROR("No usbredir slot available");
        return std::nullopt;
    }
    // The map is ordered by id, so the first empty slot has the lowest free id. If make is empty
    // or returns null, nothing is taken and later free slots are not tried.
    for (auto& [id, slot] : m_Slots) {
        if (slot) {
            continue;
        }
        auto channel = make ? make(id) : nullptr;
        if (!channel) {
            return std::nullopt;
        }
        slot = channel;
        m_Engine->Add(channel);
        return id;
    }
    KLOG_WARN("Usbredir slots are busy");
    return std::nullopt;
}

bool SpiceMainChannel::releaseUsbRedirChannel(std::uint8_t id, const Channel* channel) {
    const auto found = m_Slots.find(id);
    // Fails for an unknown id, a free slot, or a slot holding another channel. A null channel
    // skips the ownership check and frees whatever the slot holds.
    if (found == m_Slots.end() || !found->second || (channel != nullptr && found->second.get() != channel)) {
        return false;
    }
    m_Engine->Remove(found->second);
    found->second.reset();
    return true;
}

SpiceUsbRedirChannel::SpiceUsbRedirChannel(const Kestro::SecretString& url, Kestro::SecretString ticket,
                                           std::uint32_t connectionId, std::uint8_t channelId,
                                           DataCallback onData, SslContext& context)
    : SpiceChannel(url, SpiceChannelName(Spice::kChannelUsbRedir, channelId), context) {
    setProtocol(std::make_unique<SpiceUsbRedirProtocol>(
        std::move(ticket), connectionId, channelId,
        [this](const std::string&, std::string bytes) { return sendBytes(std::move(bytes)); },
        std::move(onData), [this] { onChannelReady(); }));
}

bool SpiceUsbRedirChannel::sendUsbRedirData(const std::uint8_t* data, std::size_t length) {
    // Send failures arrive as a SpiceChannelException and become false plus a log line; other
    // exception types pass through. The cast relies on the constructor having installed a
    // SpiceUsbRedirProtocol.
    try {
        static_cast<SpiceUsbRedirProtocol&>(protocol()).sendUsbRedirData(data, length);
        return true;
    } catch (const SpiceChannelException& error) {
        KLOG_ERROR("[{}] Transfer error: {}", name(), error.what());
        return false;
    }
}
