/*
 * Describes the SPICE wire messages the USB daemon writes and reads, with their fixed sizes and
 * the number spaces they use. A LinkMess opens a channel. After that, each message is a header
 * object, either full with a serial or mini without one, shared by pointer with the message that
 * carries it. Outgoing messages implement Serializable and incoming ones Deserializable, and each
 * reader takes its header as a constructor argument because the body limits it checks come from
 * that header. Headers keep the channel type and direction alongside type and size.
 */
#pragma once

// The SPICE structures the USB daemon exchanges: link stage, data headers,
// the few channel messages it sends and reads, header validity and the names
// of SPICE numbers for logs. Little-endian, packed. Pure; any thread.
//
// Readers read with the stream's plain read: a stream with exceptions enabled
// raises its failure on a read past the available bytes.

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Spice {

inline constexpr std::uint32_t kMagic = 0x51444552;  // "REDQ"
inline constexpr std::uint32_t kMajor = 2;
inline constexpr std::uint32_t kMinor = 2;
inline constexpr std::uint8_t kChannelMain = 1;
inline constexpr std::uint8_t kChannelUsbRedir = 9;
// Server and client numbers overlap, as the two 104s show, so a type number means something only
// together with its channel and direction.
inline constexpr std::uint16_t kMsgPing = 4;
inline constexpr std::uint16_t kMsgMainInit = 103;
inline constexpr std::uint16_t kMsgMainChannelsList = 104;
inline constexpr std::uint16_t kMsgUsbRedirData = 101;
inline constexpr std::uint16_t kMsgcPong = 3;
inline constexpr std::uint16_t kMsgcMainAttachChannels = 104;
// Four bytes of id plus eight of time, the two fields SpicePingRequest reads.
inline constexpr std::size_t kPingFixedSize = 12;
inline constexpr std::size_t kLinkReplyFixedSize = 178;
inline constexpr std::size_t kFullHeaderSize = 18;
// Two bytes of type and four of size with no serial field, which is why SpiceMiniMessageHeader
// reports serial 0.
inline constexpr std::size_t kMiniHeaderSize = 6;
// Most channels a list may name.
inline constexpr std::uint32_t kMaxListedChannels = 256;

}  // namespace Spice

// Error type the readers throw when a count or body does not fit the message.
class SpiceChannelException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Serializable {
  public:
    virtual ~Serializable() = default;
    virtual int serialize(std::ostream& out) = 0;
};

class Deserializable {
  public:
    virtual ~Deserializable() = default;
    virtual int deserialize(std::istream& in) = 0;
};

// Preset to the magic and version this side speaks; only size needs filling before it is sent.
struct SpiceLinkHeader {
    std::uint32_t magic = Spice::kMagic;
    std::uint32_t major = Spice::kMajor;
    std::uint32_t minor = Spice::kMinor;
    std::uint32_t size = 0;
};

// Packed, these fields take 4 + 1 + 1 + 4 + 4 + 4 = 18 bytes, the default capsOffset, so the
// capability words follow the struct directly.
struct SpiceLinkMess {
    std::uint32_t connectionId = 0;
    std::uint8_t channelType = 0;
    std::uint8_t channelId = 0;
    std::uint32_t numCommonCaps = 0;
    std::uint32_t numChannelCaps = 0;
    std::uint32_t capsOffset = 18;
};

// The client's link message: header, SpiceLinkMess, capability words.
struct LinkMess {
    LinkMess(std::uint32_t connectionId, std::uint8_t channelType, std::uint8_t channelId,
             std::vector<std::uint32_t> caps);
    // The fixed 34 bytes are the 16-byte SpiceLinkHeader plus the 18-byte SpiceLinkMess. With
    // three capability words the message is 34 + 12 = 46 bytes.
    std::shared_ptr<SpiceLinkHeader> header;
    std::shared_ptr<SpiceLinkMess> mess;
    std::vector<std::uint32_t> caps;
};
// Writes the link message; 34 + 4 × word count.
int SerializeLinkMess(const LinkMess& link, std::ostream& out);

class ISpiceMessageHeader : public Serializable, public Deserializable {
  public:
    ~ISpiceMessageHeader() override = default;
    virtual std::uint64_t getSerial() const = 0;
    virtual std::uint16_t getType() const = 0;
    virtual std::uint32_t getSize() const = 0;
    virtual void setSize(std::uint32_t size) = 0;
    virtual bool isValid() const = 0;
    virtual nlohmann::json toJson() const = 0;
    virtual std::string toString() const = 0;
};

// Shared base of both header forms. It keeps the channel type and whether the client sent the
// message, so the validity check and text forms can use them alongside type and size.
class ASpiceMessageHeader : public ISpiceMessageHeader {
  public:
    ASpiceMessageHeader(std::uint8_t channelType, bool client) : m_ChannelType(channelType), m_Client(client) {}
    std::string toString() const override;
    // Takes type and size as arguments so each subclass can pass its own fields; both isValid
    // overrides forward to it.
    bool isValidMessageType(std::uint16_t type, std::uint32_t size) const;

  protected:
    nlohmann::json typeJson() const;
    std::uint8_t m_ChannelType;
    bool m_Client;
};

// Full header form, which carries a 64-bit serial next to type and size.
class SpiceMessageHeader : public ASpiceMessageHeader {
  public:
    SpiceMessageHeader(std::uint8_t channelType, std::uint64_t serial, std::uint16_t type, std::uint32_t size,
                       bool client);
    int serialize(std::ostream& out) override;
    int deserialize(std::istream& in) override;
    std::uint64_t getSerial() const override { return m_Serial; }
    std::uint16_t getType() const override { return m_Type; }
    std::uint32_t getSize() const override { return m_Size; }
    void setSize(std::uint32_t size) override { m_Size = size; }
    bool isValid() const override { return isValidMessageType(m_Type, m_Size); }
    nlohmann::json toJson() const override;

  private:
    std::uint64_t m_Serial;
    std::uint16_t m_Type;
    std::uint32_t m_Size;
};

class SpiceMiniMessageHeader : public ASpiceMessageHeader {
  public:
    SpiceMiniMessageHeader(std::uint8_t channelType, std::uint16_t type, std::uint32_t size, bool client);
    int serialize(std::ostream& out) override;
    int deserialize(std::istream& in) override;
    // The mini form has no serial on the wire, so every mini header reports 0.
    std::uint64_t getSerial() const override { return 0; }
    std::uint16_t getType() const override { return m_Type; }
    std::uint32_t getSize() const override { return m_Size; }
    void setSize(std::uint32_t size) override { m_Size = size; }
    bool isValid() const override { return isValidMessageType(m_Type, m_Size); }
    nlohmann::json toJson() const override;

  private:
    std::uint16_t m_Type;
    std::uint32_t m_Size;
};

class ISerializableSpiceMessage : public Serializable {
  public:
    virtual nlohmann::json toJson() const = 0;
    virtual std::string toString() const = 0;
};

class ASerializableSpiceMessage : public ISerializableSpiceMessage {
  public:
    explicit ASerializableSpiceMessage(std::shared_ptr<ISpiceMessageHeader> header) : m_Header(std::move(header)) {}
    std::string toString() const override;

  protected:
    std::shared_ptr<ISpiceMessageHeader> m_Header;
};

// Holds nothing beyond its header.
class SpiceChannelsListRequest : public ASerializableSpiceMessage {
  public:
    using ASerializableSpiceMessage::ASerializableSpiceMessage;
    int serialize(std::ostream& out) override;
    nlohmann::json toJson() const override;
};

// Carries the same id and time fields that SpicePingRequest reads.
class SpicePongReply : public ASerializableSpiceMessage {
  public:
    SpicePongReply(std::shared_ptr<ISpiceMessageHeader> header, std::uint32_t id, std::uint64_t time);
    int serialize(std::ostream& out) override;
    nlohmann::json toJson() const override;

  private:
    std::uint32_t m_Id;
    std::uint64_t m_Time;
};

// Refers to the caller's bytes, which must outlive serialize.
class SpiceUsbRedirMessage : public ASerializableSpiceMessage {
  public:
    SpiceUsbRedirMessage(std::shared_ptr<ISpiceMessageHeader> header, const std::uint8_t* data, std::size_t length);
    int serialize(std::ostream& out) override;
    nlohmann::json toJson() const override;

  private:
    // A borrowed pointer. The class declares no destructor, so the bytes remain the caller's.
    const std::uint8_t* m_Data;
    std::size_t m_Length;
};

class SpiceChannelsListReply : public Deserializable {
  public:
    // Takes the header already read, whose size bounds how many entries the body can hold.
    explicit SpiceChannelsListReply(std::shared_ptr<ISpiceMessageHeader> header) : m_Header(std::move(header)) {}
    // Throws SpiceChannelException for a count beyond kMaxListedChannels or
    // beyond the message body.
    int deserialize(std::istream& in) override;
    // Filled by deserialize and empty before it.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& getChannels() const { return m_Channels; }

  private:
    std::shared_ptr<ISpiceMessageHeader> m_Header;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> m_Channels;
};

class SpicePingRequest : public Deserializable {
  public:
    explicit SpicePingRequest(std::shared_ptr<ISpiceMessageHeader> header) : m_Header(std::move(header)) {}
    // Throws SpiceChannelException for a body shorter than id and time.
    int deserialize(std::istream& in) override;
    std::uint32_t getId() const { return m_Id; }
    std::uint64_t getTime() const { return m_Time; }

  private:
    std::shared_ptr<ISpiceMessageHeader> m_Header;
    // Stay 0 until deserialize reads them.
    std::uint32_t m_Id = 0;
    std::uint64_t m_Time = 0;
};

std::string SpiceChannelTypeToString(std::uint8_t channelType);
std::string SpiceServerMessageToString(std::uint8_t channelType, std::uint16_t type);
std::string SpiceClientMessageToString(std::uint8_t channelType, std::uint16_t type);
std::string SpiceMainServerMessageToString(std::uint16_t type);
std::string SpiceMainClientMessageToString(std::uint16_t type);
std::vector<std::string> SpiceCommonCapsToStrings(std::uint32_t word);
std::vector<std::string> SpiceMainCapsToStrings(std::uint8_t channelType, std::uint32_t word);
std::string SpiceLinkErrorToString(std::uint32_t error);
std::string SpiceChannelName(std::uint8_t channelType, std::uint8_t channelId);
