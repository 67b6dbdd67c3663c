// The byte-level side of one SPICE channel, apart from its transport: the
// link exchange (link message, the server's reply, the auth mechanism, the
// encrypted ticket, the link result), then the data messages: full headers
// (the client never announces mini headers), pings answered with pongs, and
// messages handed to the channel kind. Received bytes wait in one buffer
// that never holds more than one message: the link reply is capped at
// kMaxLinkReplySize and every message body at kMaxMessageBodySize, so a
// peer cannot make the channel wait for, or keep, gigabytes.
//
// Not thread-safe: one channel's thread makes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logger/secret.h"
#include "network/spice_wire_format.h"

namespace Spice {

inline constexpr std::size_t kMaxLinkReplySize = 4096;
inline constexpr std::size_t kMaxMessageBodySize = 1024 * 1024;

}  // namespace Spice

class SpiceProtocol {
  public:
    // Hands bytes to the transport as one message; false when they cannot
    // be sent. `label` names them for errors.
    using SendFunction = std::function<bool(const std::string& label, std::string bytes)>;

    SpiceProtocol(Kestro::SecretString ticket, std::uint32_t connectionId, std::uint8_t channelType,
                  std::uint8_t channelId, SendFunction send);
    virtual ~SpiceProtocol();

    // Sends the link message; false (logged) when it could not be sent.
    bool sendLinkMess();
    // Consumes received bytes, in any chunking. False (logged) when the
    // channel must stop: a refused link, a bad header or size, a send that
    // failed.
    bool onReadData(const std::uint8_t* data, std::size_t length);

    // A full header for a message the client sends (size set by the message).
    std::shared_ptr<ISpiceMessageHeader> createMessageHeader(std::uint64_t serial, std::uint16_t type) const;
    // Serialises and sends; throws SpiceChannelException when it cannot.
    void sendMessage(ISerializableSpiceMessage& message);

    const std::string& name() const { return m_Name; }
    bool inLinkPhase() const { return m_LinkPhase; }
    bool isReady() const { return m_Ready; }
    std::uint32_t connectionId() const { return m_ConnectionId; }
    std::uint64_t lastSerial() const { return m_LastSerial; }
    const std::set<std::string>& serverCommonCaps() const { return m_ServerCommonCaps; }
    // Bytes received and not yet consumed.
    std::size_t bufferedBytes() const { return m_Buffer.size() - m_Offset; }

  protected:
    // The first ping was answered.
    virtual void onChannelReady() {}
    // Whether `type` goes to parseAndHandleChannelMessage as raw bytes.
    virtual bool isChannelMessage(std::uint16_t /*type*/) const { return false; }
    // Pings are answered; anything else is skipped with a warning. `body`
    // holds exactly the message's body.
    virtual void parseAndHandleMessage(const ISpiceMessageHeader& header, std::istream& body);
    virtual void parseAndHandleChannelMessage(const ISpiceMessageHeader& header, const std::uint8_t* data,
                                              std::size_t length);
    void setConnectionId(std::uint32_t connectionId) { m_ConnectionId = connectionId; }
    void sendData(const std::string& label, std::string bytes);

  private:
    // One step on the buffered bytes: true when something was consumed,
    // false when more bytes are needed. Throws SpiceChannelException.
    bool step();
    bool handleLinkReply();
    bool readMessage();
    std::size_t available() const { return m_Buffer.size() - m_Offset; }
    const std::uint8_t* cursor() const {
        return reinterpret_cast<const std::uint8_t*>(m_Buffer.data()) + m_Offset;
    }

    Kestro::SecretString m_Ticket;
    std::uint32_t m_ConnectionId;
    std::uint8_t m_ChannelType;
    std::uint8_t m_ChannelId;
    std::string m_Name;
    SendFunction m_Send;

    bool m_LinkPhase = true;
    bool m_LinkSent = false;
    bool m_HaveServerHeader = false;
    std::uint32_t m_ServerReplySize = 0;
    bool m_TicketSent = false;
    bool m_Ready = false;
    std::uint64_t m_LastSerial = 0;
    std::shared_ptr<ISpiceMessageHeader> m_Header;  // read, body not yet
    std::set<std::string> m_ServerCommonCaps;
    std::set<std::string> m_ServerChannelCaps;

    std::string m_Buffer;
    std::size_t m_Offset = 0;
};

// The main channel's messages: the channel list is asked for after the first
// ping; each list reply hands over the usbredir channel ids it names; the
// main init message gives the session's connection id.
class SpiceMainProtocol : public SpiceProtocol {
  public:
    using ChannelsListCallback = std::function<void(const std::vector<std::uint8_t>& usbRedirIds)>;
    SpiceMainProtocol(Kestro::SecretString ticket, SendFunction send, ChannelsListCallback onChannelsList);

  protected:
    void onChannelReady() override;
    void parseAndHandleMessage(const ISpiceMessageHeader& header, std::istream& body) override;

  private:
    ChannelsListCallback m_OnChannelsList;
};

// A usbredir channel: data messages carry the usbredir bytes of one device.
class SpiceUsbRedirProtocol : public SpiceProtocol {
  public:
    using DataCallback = std::function<void(const std::uint8_t* data, std::size_t length)>;
    // `onReady` (may be empty) runs once the link is complete and the first
    // ping was answered.
    SpiceUsbRedirProtocol(Kestro::SecretString ticket, std::uint32_t connectionId, std::uint8_t channelId,
                          SendFunction send, DataCallback onData, std::function<void()> onReady = {});
    // Sends usbredir bytes as one data message; throws SpiceChannelException
    // when it cannot.
    void sendUsbRedirData(const std::uint8_t* data, std::size_t length);

  protected:
    void onChannelReady() override {
        if (m_OnReady) {
            m_OnReady();
        }
    }
    bool isChannelMessage(std::uint16_t type) const override { return type == Spice::kMsgUsbRedirData; }
    void parseAndHandleChannelMessage(const ISpiceMessageHeader& header, const std::uint8_t* data,
                                      std::size_t length) override;

  private:
    DataCallback m_OnData;
    std::function<void()> m_OnReady;
};
