/*
 * Encodes and decodes the SPICE wire records: the link message, full and mini data headers, pings,
 * pongs, channel lists and usbredir data, all little-endian through Put and Get. Serialisers
 * return the number of bytes they wrote, and deserialisers the number the record takes up. Bad
 * input throws SpiceChannelException or leaves the stream failed. Headers check whether a type
 * fits their channel, and each record renders itself as JSON for logs. Lookup functions turn
 * channel types, message types, capability bits and link errors into their SPICE names.
 */
#include "network/spice_wire_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <typeinfo>

#include <fmt/format.h>

namespace {

template <typename T>
void Put(std::ostream& out, T value) {
    // Writes sizeof(T) bytes lowest first regardless of host order, so a uint16 of 0x0201 goes out
    // as 01 02.
    std::array<char, sizeof(T)> bytes{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    }
    out.write(bytes.data(), bytes.size());
}

template <typename T>
T Get(std::istream& in) {
    // The bytes start at zero, so on a short read the missing bytes count as zero. The stream's
    // failbit, or an exception if enabled, reports the short read.
    std::array<unsigned char, sizeof(T)> bytes{};
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

std::string Demangled(const std::type_info& type) {
    std::string name = type.name();
    // Itanium names of plain classes: length digits then the name.
    std::size_t i = 0;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
        ++i;
    }
    // For example, "14SpicePongReply" becomes "SpicePongReply".
    return name.substr(i);
}

const char* Pick(const char* const* names, std::size_t count, int first, int value) {
    // Returns names[value - first] when value lies in [first, first + count), and nullptr
    // otherwise. With first 1, value 9 gives names[8].
    if (value < first || value >= first + static_cast<int>(count)) {
        return nullptr;
    }
    return names[value - first];
}

}  // namespace

LinkMess::LinkMess(std::uint32_t connectionId, std::uint8_t channelType, std::uint8_t channelId,
                   std::vector<std::uint32_t> words)
    : header(std::make_shared<SpiceLinkHeader>()), mess(std::make_shared<SpiceLinkMess>()), caps(std::move(words)) {
    // The declared size covers the 18-byte link message plus 4 bytes per capability word, so one
    // word gives 22.
    header->size = static_cast<std::uint32_t>(18 + 4 * caps.size());
    mess->connectionId = connectionId;
    mess->channelType = channelType;
    mess->channelId = channelId;
    mess->numCommonCaps = static_cast<std::uint32_t>(caps.size());
    mess->numChannelCaps = 0;
    // The capability words follow the 18 fixed bytes directly, and all of them are common
    // capabilities.
    mess->capsOffset = 18;
}

int SerializeLinkMess(const LinkMess& link, std::ostream& out) {
    Put(out, link.header->magic);
    Put(out, link.header->major);
    Put(out, link.header->minor);
    Put(out, link.header->size);
    Put(out, link.mess->connectionId);
    Put(out, link.mess->channelType);
    Put(out, link.mess->channelId);
    Put(out, link.mess->numCommonCaps);
    Put(out, link.mess->numChannelCaps);
    Put(out, link.mess->capsOffset);
    for (std::uint32_t word : link.caps) {
        Put(out, word);
    }
    // The return value counts the 16-byte link header, the 18-byte message and 4 bytes per word:
    // one word gives 38.
    return static_cast<int>(34 + 4 * link.caps.size());
}

bool ASpiceMessageHeader::isValidMessageType(std::uint16_t type, std::uint32_t size) const {
    // Zero-size messages are refused on every channel. Types 1 to 99 are accepted on any channel.
    // Above that, usbredir accepts only 101 and main accepts 101 to 118, while any other channel
    // type accepts every type.
    if (size == 0) {
        return false;
    }
    if (type >= 1 && type <= 99) {
        return true;
    }
    if (m_ChannelType == Spice::kChannelUsbRedir) {
        return type == 101;
    }
    if (m_ChannelType == Spice::kChannelMain) {
        return type >= 101 && type <= 118;
    }
    return true;
}

nlohmann::json ASpiceMessageHeader::typeJson() const {
    if (!isValid()) {
        // An invalid header shows its raw type number instead of a name that may not apply.
        return getType();
    }
    // The client flag selects the client or server name table, because the same number names
    // different messages in each direction.
    return m_Client ? SpiceClientMessageToString(m_ChannelType, getType())
                    : SpiceServerMessageToString(m_ChannelType, getType());
}

std::string ASpiceMessageHeader::toString() const {
    return Demangled(typeid(*this)) + ": " + toJson().dump(4);
}

SpiceMessageHeader::SpiceMessageHeader(std::uint8_t channelType, std::uint64_t serial, std::uint16_t type,
                                       std::uint32_t size, bool client)
    : ASpiceMessageHeader(channelType, client), m_Serial(serial), m_Type(type), m_Size(size) {}

int SpiceMessageHeader::serialize(std::ostream& out) {
    // Full header layout: serial, type and size, then a zero 32-bit field.
    Put(out, m_Serial);
    Put(out, m_Type);
    Put(out, m_Size);
    Put(out, std::uint32_t{0});
    return static_cast<int>(Spice::kFullHeaderSize);
}

int SpiceMessageHeader::deserialize(std::istream& in) {
    m_Serial = Get<std::uint64_t>(in);
    m_Type = Get<std::uint16_t>(in);
    m_Size = Get<std::uint32_t>(in);
    // Reads the same layout and discards the trailing 32-bit field.
    Get<std::uint32_t>(in);
    return static_cast<int>(Spice::kFullHeaderSize);
}

nlohmann::json SpiceMessageHeader::toJson() const {
    return {{"serial", m_Serial}, {"type", typeJson()}, {"size", m_Size}, {"valid", isValid()}};
}

SpiceMiniMessageHeader::SpiceMiniMessageHeader(std::uint8_t channelType, std::uint16_t type, std::uint32_t size,
                                               bool client)
    : ASpiceMessageHeader(channelType, client), m_Type(type), m_Size(size) {}

int SpiceMiniMessageHeader::serialize(std::ostream& out) {
    // The mini header carries only type and size, with no serial.
    Put(out, m_Type);
    Put(out, m_Size);
    return static_cast<int>(Spice::kMiniHeaderSize);
}

int SpiceMiniMessageHeader::deserialize(std::istream& in) {
    m_Type = Get<std::uint16_t>(in);
    m_Size = Get<std::uint32_t>(in);
    return static_cast<int>(Spice::kMiniHeaderSize);
}

nlohmann::json SpiceMiniMessageHeader::toJson() const {
    return {{"type", typeJson()}, {"size", m_Size}, {"valid", isValid()}};
}

std::string ASerializableSpiceMessage::toString() const {
    return Demangled(typeid(*this)) + ": " + toJson().dump(4);
}

int SpiceChannelsListRequest::serialize(std::ostream& out) {
    // The attach request has no body, so only its header is written, or nothing when it has none.
    return m_Header ? m_Header->serialize(out) : 0;
}

nlohmann::json SpiceChannelsListRequest::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    if (m_Header) {
        j["header"] = m_Header->toJson();
    }
    return j;
}

SpicePongReply::SpicePongReply(std::shared_ptr<ISpiceMessageHeader> header, std::uint32_t id, std::uint64_t time)
    : ASerializableSpiceMessage(std::move(header)), m_Id(id), m_Time(time) {
    if (m_Header) {
        // Only the id and time follow the pong's header, so its size is the fixed ping size.
        m_Header->setSize(static_cast<std::uint32_t>(Spice::kPingFixedSize));
    }
}

int SpicePongReply::serialize(std::ostream& out) {
    if (!m_Header) {
        return 0;
    }
    const int n = m_Header->serialize(out);
    Put(out, m_Id);
    Put(out, m_Time);
    return n + static_cast<int>(Spice::kPingFixedSize);
}

nlohmann::json SpicePongReply::toJson() const {
    nlohmann::json j = {{"id", m_Id}, {"time", m_Time}};
    if (m_Header) {
        j["header"] = m_Header->toJson();
    }
    return j;
}

SpiceUsbRedirMessage::SpiceUsbRedirMessage(std::shared_ptr<ISpiceMessageHeader> header, const std::uint8_t* data,
                                           std::size_t length)
    : ASerializableSpiceMessage(std::move(header)), m_Data(data), m_Length(length) {
    if (m_Header) {
        // The payload is the caller's bytes, kept by pointer: `data` must stay valid until
        // serialize runs.
        m_Header->setSize(static_cast<std::uint32_t>(length));
    }
}

int SpiceUsbRedirMessage::serialize(std::ostream& out) {
    if (!m_Header) {
        return 0;
    }
    const int n = m_Header->serialize(out);
    out.write(reinterpret_cast<const char*>(m_Data), static_cast<std::streamsize>(m_Length));
    // Returns the header's size plus the payload length.
    return n + static_cast<int>(m_Length);
}

nlohmann::json SpiceUsbRedirMessage::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    if (m_Header) {
        j["header"] = m_Header->toJson();
    }
    return j;
}

int SpiceChannelsListReply::deserialize(std::istream& in) {
    const auto count = Get<std::uint32_t>(in);
    // `needed` counts the 4-byte count plus 2 bytes per entry, so 3 channels need 10 bytes, which
    // must fit the header's size. The check runs before the loop, so a huge count never fills the
    // vector or reads past the body.
    const std::uint64_t needed = 4 + 2ull * count;
    if (count > Spice::kMaxListedChannels || (m_Header && needed > m_Header->getSize())) {
        throw SpiceChannelException(fmt::format("channel list of {} entries refused", count));
    }
    m_Channels.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto type = Get<std::uint8_t>(in);
        const auto id = Get<std::uint8_t>(in);
        m_Channels.emplace_back(type, id);
    }
    return static_cast<int>(needed);
}

int SpicePingRequest::deserialize(std::istream& in) {
    if (!m_Header) {
        return 0;
    }
    const std::uint32_t size = m_Header->getSize();
    // A ping body shorter than its fixed id and time fields is refused. Extra bytes after them are
    // skipped, so the stream ends at the body's end.
    if (size < Spice::kPingFixedSize) {
        throw SpiceChannelException(fmt::format("ping of {} bytes refused", size));
    }
    m_Id = Get<std::uint32_t>(in);
    m_Time = Get<std::uint64_t>(in);
    in.ignore(static_cast<std::streamsize>(size - Spice::kPingFixedSize));
    if (!in) {
        in.setstate(std::ios::failbit);
    }
    return static_cast<int>(size);
}

std::string SpiceChannelTypeToString(std::uint8_t channelType) {
    static const char* const kNames[] = {"SPICE_CHANNEL_MAIN",     "SPICE_CHANNEL_DISPLAY", "SPICE_CHANNEL_INPUTS",
                                         "SPICE_CHANNEL_CURSOR",   "SPICE_CHANNEL_PLAYBACK", "SPICE_CHANNEL_RECORD",
                                         "SPICE_CHANNEL_TUNNEL",   "SPICE_CHANNEL_SMARTCARD", "SPICE_CHANNEL_USBREDIR",
                                         "SPICE_CHANNEL_PORT",     "SPICE_CHANNEL_WEBDAV"};
    if (const char* n = Pick(kNames, std::size(kNames), 1, channelType)) {
        return n;
    }
    return fmt::format("{} ???", channelType);
}

std::string SpiceMainServerMessageToString(std::uint16_t type) {
    static const char* const kNames[] = {
        "SPICE_MSG_MAIN_MIGRATE_BEGIN", "SPICE_MSG_MAIN_MIGRATE_CANCEL", "SPICE_MSG_MAIN_INIT",
        "SPICE_MSG_MAIN_CHANNELS_LIST", "SPICE_MSG_MAIN_MOUSE_MODE", "SPICE_MSG_MAIN_MULTI_MEDIA_TIME",
        "SPICE_MSG_MAIN_AGENT_CONNECTED", "SPICE_MSG_MAIN_AGENT_DISCONNECTED", "SPICE_MSG_MAIN_AGENT_DATA",
        "SPICE_MSG_MAIN_AGENT_TOKEN", "SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST", "SPICE_MSG_MAIN_MIGRATE_END",
        "SPICE_MSG_MAIN_NAME", "SPICE_MSG_MAIN_UUID", "SPICE_MSG_MAIN_AGENT_CONNECTED_TOKENS",
        "SPICE_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS", "SPICE_MSG_MAIN_MIGRATE_DST_SEAMLESS_ACK",
        "SPICE_MSG_MAIN_MIGRATE_DST_SEAMLESS_NACK"};
    // Main server messages are numbered from 101, above the common range of 1 to 99.
    const char* n = Pick(kNames, std::size(kNames), 101, type);
    return n ? n : "???";
}

std::string SpiceMainClientMessageToString(std::uint16_t type) {
    static const char* const kNames[] = {
        "SPICE_MSGC_MAIN_CLIENT_INFO", "SPICE_MSGC_MAIN_MIGRATE_CONNECTED", "SPICE_MSGC_MAIN_MIGRATE_CONNECT_ERROR",
        "SPICE_MSGC_MAIN_ATTACH_CHANNELS", "SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST", "SPICE_MSGC_MAIN_AGENT_START",
        "SPICE_MSGC_MAIN_AGENT_DATA", "SPICE_MSGC_MAIN_AGENT_TOKEN", "SPICE_MSGC_MAIN_MIGRATE_END",
        "SPICE_MSGC_MAIN_MIGRATE_DST_DO_SEAMLESS", "SPICE_MSGC_MAIN_MIGRATE_CONNECTED_SEAMLESS",
        "SPICE_MSGC_MAIN_QUALITY_INDICATOR"};
    const char* n = Pick(kNames, std::size(kNames), 101, type);
    return n ? n : "???";
}

std::string SpiceServerMessageToString(std::uint8_t channelType, std::uint16_t type) {
    static const char* const kNames[] = {"SPICE_MSG_MIGRATE", "SPICE_MSG_MIGRATE_DATA", "SPICE_MSG_SET_ACK",
                                         "SPICE_MSG_PING", "SPICE_MSG_WAIT_FOR_CHANNELS", "SPICE_MSG_DISCONNECTING",
                                         "SPICE_MSG_NOTIFY", "SPICE_MSG_LIST"};
    if (const char* n = Pick(kNames, std::size(kNames), 1, type)) {
        return n;
    }
    // Type 101 on usbredir is its data message. On the main channel, 101 falls through to the main
    // table instead.
    if (channelType == Spice::kChannelUsbRedir && type == 101) {
        return "SPICE_USBREDIR_MESSAGE";
    }
    if (channelType == Spice::kChannelMain) {
        return SpiceMainServerMessageToString(type);
    }
    return "???";
}

std::string SpiceClientMessageToString(std::uint8_t channelType, std::uint16_t type) {
    static const char* const kNames[] = {"SPICE_MSGC_ACK_SYNC", "SPICE_MSGC_ACK", "SPICE_MSGC_PONG",
                                         "SPICE_MSGC_MIGRATE_FLUSH_MARK", "SPICE_MSGC_MIGRATE_DATA",
                                         "SPICE_MSGC_DISCONNECTING"};
    if (const char* n = Pick(kNames, std::size(kNames), 1, type)) {
        return n;
    }
    if (channelType == Spice::kChannelUsbRedir && type == 101) {
        return "SPICE_USBREDIR_MESSAGE";
    }
    if (channelType == Spice::kChannelMain) {
        return SpiceMainClientMessageToString(type);
    }
    return "???";
}

std::vector<std::string> SpiceCommonCapsToStrings(std::uint32_t word) {
    static const char* const kNames[] = {"SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION", "SPICE_COMMON_CAP_AUTH_SPICE",
                                         "SPICE_COMMON_CAP_AUTH_SASL", "SPICE_COMMON_CAP_MINI_HEADER"};
    std::vector<std::string> out;
    // Only the four lowest bits have names, so the client's kClientCommonCaps of 3 decodes to auth
    // selection and SPICE auth.
    for (int bit = 0; bit < 4; ++bit) {
        if (word & (1u << bit)) {
            out.emplace_back(kNames[bit]);
        }
    }
    return out;
}

std::vector<std::string> SpiceMainCapsToStrings(std::uint8_t channelType, std::uint32_t word) {
    static const char* const kNames[] = {"SPICE_MAIN_CAP_SEMI_SEAMLESS_MIGRATE", "SPICE_MAIN_CAP_NAME_AND_UUID",
                                         "SPICE_MAIN_CAP_AGENT_CONNECTED_TOKENS", "SPICE_MAIN_CAP_SEAMLESS_MIGRATE"};
    std::vector<std::string> out;
    // Channel capability words are decoded only for the main channel; every other channel type
    // yields no names.
    if (channelType != Spice::kChannelMain) {
        return out;
    }
    for (int bit = 0; bit < 4; ++bit) {
        if (word & (1u << bit)) {
            out.emplace_back(kNames[bit]);
        }
    }
    return out;
}

std::string SpiceLinkErrorToString(std::uint32_t error) {
    static const char* const kNames[] = {
        "SPICE_LINK_ERR_OK", "SPICE_LINK_ERR_ERROR", "SPICE_LINK_ERR_INVALID_MAGIC", "SPICE_LINK_ERR_INVALID_DATA",
        "SPICE_LINK_ERR_VERSION_MISMATCH", "SPICE_LINK_ERR_NEED_SECURED", "SPICE_LINK_ERR_NEED_UNSECURED",
        "SPICE_LINK_ERR_PERMISSION_DENIED", "SPICE_LINK_ERR_BAD_CONNECTION_ID", "SPICE_LINK_ERR_CHANNEL_NOT_AVAILABLE",
        "SPICE_LINK_ERR_ENUM_END"};
    // Link errors index the table directly from 0, and values past its end print as decimal.
    if (error < std::size(kNames)) {
        return kNames[error];
    }
    return std::to_string(error);
}

std::string SpiceChannelName(std::uint8_t channelType, std::uint8_t channelId) {
    std::string name = SpiceChannelTypeToString(channelType);
    if (auto pos = name.find("_CHANNEL"); pos != std::string::npos) {
        name.erase(pos, 8);
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (channelType != Spice::kChannelMain) {
        name += ":" + std::to_string(channelId);
    }
    return name;
}
