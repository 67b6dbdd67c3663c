/*
 * Drives one SPICE channel from raw bytes. sendLinkMess starts the link, and onReadData appends
 * each received chunk to m_Buffer and then loops step(). step() runs handleLinkReply until the
 * link result arrives and readMessage after that. Each step either consumes bytes by advancing
 * m_Offset or returns false to wait for more, and consumed bytes are erased once the loop ends.
 * Failures are thrown as SpiceChannelException or std::ios::failure and caught only at the two
 * public entry points, which log them and return false. SpiceMainProtocol and
 * SpiceUsbRedirProtocol override the message handlers and the ready hook for their channel kind.
 */
#include "network/spice_protocol.h"

#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "logger/logger.h"
#include "network/spice_ticket.h"

namespace {

template <typename T>
T ReadLittle(const std::uint8_t* bytes) {
    // Builds T from sizeof(T) bytes, lowest first, whatever the host byte order, so bytes 01 02 00
    // 00 give 0x0201 (513). The caller must make sure sizeof(T) bytes are readable at `bytes`.
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    }
    return value;
}

// The link reply's fixed part: error, public key, two capability counts and
// the capabilities' offset.
constexpr std::size_t kPublicKeySize = 162;
// Client common capabilities: protocol auth selection and SPICE auth.
constexpr std::uint32_t kClientCommonCaps = 3;
// Written as the 4-byte auth mechanism record when the server's link reply offers auth selection.
constexpr std::uint32_t kAuthSpice = 1;

}  // namespace

SpiceProtocol::SpiceProtocol(Kestro::SecretString ticket, std::uint32_t connectionId,
                             std::uint8_t channelType, std::uint8_t channelId, SendFunction send)
    : m_Ticket(std::move(ticket)),
      m_ConnectionId(connectionId),
      m_ChannelType(channelType),
      m_ChannelId(channelId),
      m_Name(SpiceChannelName(channelType, channelId)),
      m_Send(std::move(send)) {}

SpiceProtocol::~SpiceProtocol() = default;

// Throws instead of returning false, so a failed send deep inside handleLinkReply or a message
// handler unwinds to onReadData or sendLinkMess, which log it. An empty SendFunction counts as a
// failure too.
void SpiceProtocol::sendData(const std::string& label, std::string bytes) {
    if (!m_Send || !m_Send(label, std::move(bytes))) {
        throw SpiceChannelException(fmt::format("Unable to send {}", label));
    }
}

bool SpiceProtocol::sendLinkMess() {
    try {
        LinkMess link(m_ConnectionId, m_ChannelType, m_ChannelId, {kClientCommonCaps});
        std::ostringstream out;
        // With these exceptions set, a stream failure throws std::ios::failure, which the second
        // catch below logs, instead of sending a partly written message.
        out.exceptions(std::ios::badbit | std::ios::failbit);
        // A serialised size below 1 sends nothing and leaves m_LinkSent false, but the method
        // still returns true.
        if (SerializeLinkMess(link, out) < 1) {
            return true;
        }
        sendData("LinkMess", out.str());
        m_LinkSent = true;
        return true;
    } catch (const SpiceChannelException& error) {
        KLOG_ERROR("[{}] Error during LinkMess transfer: {}", m_Name, error.what());
    } catch (const std::ios::failure& error) {
        KLOG_ERROR("[{}] Error during LinkMess serialization: {}", m_Name, error.what());
    }
    return false;
}

bool SpiceProtocol::onReadData(const std::uint8_t* data, std::size_t length) {
    try {
        m_Buffer.append(reinterpret_cast<const char*>(data), length);
        // Chunks may split or join messages anywhere. step() runs until it needs more bytes or
        // none are left, so one call may handle several messages or only part of one.
        while (available() > 0 && step()) {
        }
        // Consumed bytes are dropped: the buffer holds at most the message
        // being received.
        m_Buffer.erase(0, m_Offset);
        m_Offset = 0;
        return true;
    } catch (const SpiceChannelException& error) {
        KLOG_ERROR("[{}] Transfer error: {}", m_Name, error.what());
    } catch (const std::ios::failure& error) {
        KLOG_ERROR("[{}] Serialize error: {}", m_Name, error.what());
    }
    // After any error the buffered bytes are dropped. The phase flags and any pending header are
    // left as they were.
    m_Buffer.clear();
    m_Offset = 0;
    return false;
}

bool SpiceProtocol::step() {
    return m_LinkPhase ? handleLinkReply() : readMessage();
}

bool SpiceProtocol::handleLinkReply() {
    // Third link stage: after the ticket, the server answers with a 4-byte result. A result of 0
    // ends the link phase, and every later step reads data messages.
    if (m_TicketSent) {
        if (available() < 4) {
            return false;
        }
        const auto result = ReadLittle<std::uint32_t>(cursor());
        m_Offset += 4;
        if (result != 0) {
            throw SpiceChannelException(fmt::format("SPICE link encrypted ticket reply failure [{}]",
                                                    SpiceLinkErrorToString(result)));
        }
        m_LinkPhase = false;
        m_TicketSent = false;
        return true;
    }
    // First link stage: the 16-byte link header, with magic at offset 0, major version at 4 and
    // reply size at 12. The size is bounded here, so the next stage waits for at most
    // kMaxLinkReplySize bytes.
    if (!m_HaveServerHeader) {
        if (available() < 16) {
            return false;
        }
        const auto magic = ReadLittle<std::uint32_t>(cursor());
        const auto major = ReadLittle<std::uint32_t>(cursor() + 4);
        const auto size = ReadLittle<std::uint32_t>(cursor() + 12);
        if (magic != Spice::kMagic || major != Spice::kMajor) {
            throw SpiceChannelException(
                fmt::format("Not a SPICE link reply (magic {:#x}, version {})", magic, major));
        }
        if (size < Spice::kLinkReplyFixedSize || size > Spice::kMaxLinkReplySize) {
            throw SpiceChannelException(fmt::format("SPICE link reply of {} bytes refused", size));
        }
        m_Offset += 16;
        m_HaveServerHeader = true;
        m_ServerReplySize = size;
        return true;
    }
    // Second stage: the whole reply must be buffered before any field is read, because the
    // capability words sit at an offset the reply itself names.
    if (available() < m_ServerReplySize) {
        return false;
    }
    const std::uint8_t* reply = cursor();
    const auto error = ReadLittle<std::uint32_t>(reply);
    const std::uint8_t* publicKey = reply + 4;
    const auto commonCount = ReadLittle<std::uint32_t>(reply + 4 + kPublicKeySize);
    const auto channelCount = ReadLittle<std::uint32_t>(reply + 8 + kPublicKeySize);
    const auto capsOffset = ReadLittle<std::uint32_t>(reply + 12 + kPublicKeySize);
    // Cleared before the error checks, so after a throw the next received bytes are read as a new
    // link header.
    m_HaveServerHeader = false;
    if (error != 0) {
        throw SpiceChannelException(fmt::format("Spice link error {}", SpiceLinkErrorToString(error)));
    }
    // Computed in 64 bits so large counts cannot wrap. For example, offset 200 with one common
    // word and two channel words ends at 200 + 4 * 3 = 212, which must not exceed the reply size.
    const std::uint64_t capsEnd =
        static_cast<std::uint64_t>(capsOffset) + 4ull * (commonCount + uint64_t{channelCount});
    if (capsOffset < Spice::kLinkReplyFixedSize || capsEnd > m_ServerReplySize) {
        throw SpiceChannelException("SPICE link reply capabilities out of bounds");
    }
    for (std::uint32_t i = 0; i < commonCount; ++i) {
        // Each capability word is decoded into names and merged into the set. Bits the decoder has
        // no name for are ignored.
        for (auto& name : SpiceCommonCapsToStrings(ReadLittle<std::uint32_t>(reply + capsOffset + 4 * i))) {
            m_ServerCommonCaps.insert(std::move(name));
        }
    }
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        const auto word = ReadLittle<std::uint32_t>(reply + capsOffset + 4 * (commonCount + i));
        for (auto& name : SpiceMainCapsToStrings(m_ChannelType, word)) {
            m_ServerChannelCaps.insert(std::move(name));
        }
    }
    // If the server offers auth selection, the client must name SPICE auth before the ticket. A
    // server without auth selection gets the ticket directly.
    if (m_ServerCommonCaps.count("SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION") != 0) {
        if (m_ServerCommonCaps.count("SPICE_COMMON_CAP_AUTH_SPICE") == 0) {
            throw SpiceChannelException("No compatible auth mecanism");
        }
        std::string mechanism(4, '\0');
        std::memcpy(mechanism.data(), &kAuthSpice, 4);  // little-endian hosts only, as the wire format
        sendData("SpiceLinkAuthMechanism", std::move(mechanism));
    }
    // The public key starts right after the 4-byte error word. RsaEncrypt refuses keys whose
    // cipher text would not fit the fixed ticket record.
    const auto cipher = RsaEncrypt(publicKey, kPublicKeySize, m_Ticket.Reveal());
    if (!cipher || cipher->size() > Spice::kEncryptedTicketSize) {
        throw SpiceChannelException("Password encryption failure");
    }
    // The ticket record is always kEncryptedTicketSize bytes, and a shorter cipher is zero-padded
    // at the end.
    std::string ticket(Spice::kEncryptedTicketSize, '\0');
    std::memcpy(ticket.data(), cipher->data(), cipher->size());
    // The reply is consumed just before the ticket goes out. m_TicketSent then switches the next
    // step to reading the link result.
    m_Offset += m_ServerReplySize;
    sendData("SpiceLinkEncryptedTicket", std::move(ticket));
    m_TicketSent = true;
    return true;
}

bool SpiceProtocol::readMessage() {
    // Two phases, like the link: first a full header is parsed from exactly kFullHeaderSize bytes
    // and kept in m_Header, then later steps wait until its whole body is buffered.
    if (!m_Header) {
        if (available() < Spice::kFullHeaderSize) {
            return false;
        }
        auto header = std::make_shared<SpiceMessageHeader>(m_ChannelType, 0, 0, 0, false);
        // The header bytes are copied into a stream with exceptions enabled, so a short or failed
        // read throws std::ios::failure to onReadData.
        std::istringstream in(std::string(reinterpret_cast<const char*>(cursor()), Spice::kFullHeaderSize));
        in.exceptions(std::ios::badbit | std::ios::failbit);
        header->deserialize(in);
        if (!header->isValid()) {
            throw SpiceChannelException("Unable to parse SpiceDataHeader header, abort");
        }
        // Bounding the body size here keeps m_Buffer at most one header plus kMaxMessageBodySize
        // bytes while a message is pending.
        if (header->getSize() > Spice::kMaxMessageBodySize) {
            throw SpiceChannelException(fmt::format("SPICE message of {} bytes refused", header->getSize()));
        }
        m_Offset += Spice::kFullHeaderSize;
        m_Header = std::move(header);
        return true;
    }
    const std::size_t size = m_Header->getSize();
    if (available() < size) {
        return false;
    }
    // m_Header is emptied before any handler runs, so the next step starts on a new header.
    const auto header = std::move(m_Header);
    m_Header.reset();
    const std::uint8_t* body = cursor();
    // The body is consumed whatever its handler reads of it.
    m_Offset += size;
    // Channel messages get a pointer into m_Buffer, valid only during the call because the buffer
    // is erased and appended afterwards. Other messages get a copy as a stream holding exactly the
    // body, with exceptions enabled.
    if (isChannelMessage(header->getType())) {
        parseAndHandleChannelMessage(*header, body, size);
    } else {
        std::istringstream in(std::string(reinterpret_cast<const char*>(body), size));
        in.exceptions(std::ios::badbit | std::ios::failbit);
        parseAndHandleMessage(*header, in);
    }
    return true;
}

std::shared_ptr<ISpiceMessageHeader> SpiceProtocol::createMessageHeader(std::uint64_t serial,
                                                                        std::uint16_t type) const {
    // The true flag marks the header as client-sent, so its type is named from the client message
    // table.
    return std::make_shared<SpiceMessageHeader>(m_ChannelType, serial, type, 0, true);
}

void SpiceProtocol::sendMessage(ISerializableSpiceMessage& message) {
    std::ostringstream out;
    // A message that serialises to zero bytes, such as one without a header, is skipped without
    // sending anything.
    if (message.serialize(out) > 0) {
        sendData(message.toString(), out.str());
    }
}

void SpiceProtocol::parseAndHandleMessage(const ISpiceMessageHeader& header, std::istream& body) {
    if (header.getType() == Spice::kMsgPing) {
        // The header is copied as a server-side header so the ping parser can check the body size
        // against it.
        auto headerCopy = std::make_shared<SpiceMessageHeader>(m_ChannelType, header.getSerial(),
                                                               header.getType(), header.getSize(), false);
        SpicePingRequest ping(headerCopy);
        ping.deserialize(body);
        // The ping's serial becomes the serial of the pong and of every later client message built
        // from lastSerial().
        m_LastSerial = header.getSerial();
        SpicePongReply pong(createMessageHeader(m_LastSerial, Spice::kMsgcPong), ping.getId(),
                            ping.getTime());
        sendMessage(pong);
        // Only the first answered ping calls onChannelReady; m_Ready then stays true.
        if (!m_Ready) {
            m_Ready = true;
            onChannelReady();
        }
        return;
    }
    KLOG_WARN("[{}] Unhandled message {}", m_Name,
              SpiceServerMessageToString(m_ChannelType, header.getType()));
}

void SpiceProtocol::parseAndHandleChannelMessage(const ISpiceMessageHeader& header, const std::uint8_t*,
                                                 std::size_t) {
    KLOG_WARN("[{}] Unhandled message {}", m_Name,
              SpiceServerMessageToString(m_ChannelType, header.getType()));
}

SpiceMainProtocol::SpiceMainProtocol(Kestro::SecretString ticket, SendFunction send,
                                     ChannelsListCallback onChannelsList)
    : SpiceProtocol(std::move(ticket), 0, Spice::kChannelMain, 0, std::move(send)),
      m_OnChannelsList(std::move(onChannelsList)) {}

void SpiceMainProtocol::onChannelReady() {
    // The attach request reuses the serial of the ping that made the channel ready.
    SpiceChannelsListRequest request(createMessageHeader(lastSerial(), Spice::kMsgcMainAttachChannels));
    sendMessage(request);
}

void SpiceMainProtocol::parseAndHandleMessage(const ISpiceMessageHeader& header, std::istream& body) {
    if (header.getType() == Spice::kMsgMainChannelsList) {
        auto headerCopy = std::make_shared<SpiceMessageHeader>(Spice::kChannelMain, header.getSerial(),
                                                               header.getType(), header.getSize(), false);
        SpiceChannelsListReply reply(headerCopy);
        reply.deserialize(body);
        // Only usbredir entries are kept, so the callback receives an empty list when the server
        // names none.
        std::vector<std::uint8_t> ids;
        for (const auto& [type, id] : reply.getChannels()) {
            if (type == Spice::kChannelUsbRedir) {
                ids.push_back(id);
            }
        }
        if (m_OnChannelsList) {
            m_OnChannelsList(ids);
        }
        return;
    }
    if (header.getType() == Spice::kMsgMainInit) {
        std::uint8_t init[4] = {0};
        // Only the first 4 bytes, the connection id, are read. A shorter body fails the stream,
        // and because its exceptions are enabled this throws to onReadData.
        body.read(reinterpret_cast<char*>(init), sizeof(init));
        setConnectionId(ReadLittle<std::uint32_t>(init));
        return;
    }
    SpiceProtocol::parseAndHandleMessage(header, body);
}

SpiceUsbRedirProtocol::SpiceUsbRedirProtocol(Kestro::SecretString ticket, std::uint32_t connectionId,
                                             std::uint8_t channelId, SendFunction send, DataCallback onData,
                                             std::function<void()> onReady)
    : SpiceProtocol(std::move(ticket), connectionId, Spice::kChannelUsbRedir, channelId, std::move(send)),
      m_OnData(std::move(onData)),
      m_OnReady(std::move(onReady)) {}

void SpiceUsbRedirProtocol::sendUsbRedirData(const std::uint8_t* data, std::size_t length) {
    // The message takes the latest ping serial, and its constructor sets the header size to
    // `length`.
    SpiceUsbRedirMessage message(createMessageHeader(lastSerial(), Spice::kMsgUsbRedirData), data, length);
    sendMessage(message);
}

void SpiceUsbRedirProtocol::parseAndHandleChannelMessage(const ISpiceMessageHeader&, const std::uint8_t* data,
                                                         std::size_t length) {
    // `data` points into the receive buffer and is valid only during this callback.
    if (m_OnData) {
        m_OnData(data, length);
    }
}
