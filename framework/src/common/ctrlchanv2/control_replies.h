// Reading the streamer's replies into the engine's values. Absent fields read
// as zero, false or empty, absent sub-messages as their defaults. Functions
// that can refuse return nothing after logging why.
// Pure functions on plain values: any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "ctrlchanv2/channel_type.h"
#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/control_session.h"
#include "ctrlchanv2/display_config_status.h"
#include "ctrlchanv2/display_resolution.h"
#include "ctrlchanv2/init_vr_status_return_code.h"
#include "ctrlchanv2/quendor_stats.h"
#include "ctrlchanv2/stream_type.h"
#include "settings/settings.h"

// The streamer's version. Compared number by number: folding the three into
// one integer lets a large minor or patch pass for a newer major.
struct StreamerVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;

    auto operator<=>(const StreamerVersion&) const = default;
    // Folded form for logs and reports only (64-bit, so it never wraps).
    uint64_t Combined() const;
};

// The oldest streamer the client can talk to.
inline constexpr StreamerVersion kMinimumStreamerVersion{2, 0, 0};

StreamerVersion ReadVersion(const ControlProto::Reply_State_Version& version);
bool IsStreamerVersionSupported(const StreamerVersion& version);

QuendorStats ReadStatistics(const ControlProto::Reply_State_Statistics& statistics);

// Transports of each media kind, and the streamer's flags.
using StreamChannelTypes = std::map<StreamType, std::set<ChannelType>>;

struct StreamerCapabilities {
    bool present = false;  // false for an older streamer that sends none
    bool tlsSupported = false;
    bool spareCapability = false;
    bool multiscreen = true;  // an absent value means supported
    // Every StreamType value has an entry; a kind that lists no transport may
    // use UDP and TCP (but not QUIC).
    StreamChannelTypes channelTypes;
};

// `capabilities` is null when the reply carried none.
StreamerCapabilities ReadCapabilities(const ControlProto::Capabilities* capabilities);

struct AuthenticationResult {
    bool authenticated = false;  // status VALID
    int32_t status = 0;          // the wire value, for the log line of a refusal
    // The reply carried no field at all. Proto3 does not write VALID (0), so
    // an empty reply reads as authenticated; the caller decides whether that
    // is enough.
    bool empty = false;
    std::vector<uint8_t> streamingToken;
    bool chachaOffered = false;  // the one scheme the client supports
    StreamerCapabilities capabilities;
};

AuthenticationResult ReadAuthentication(const ControlProto::Reply_Authentication& reply);

// A lock reads as on only when its message is present and enabled.
struct HidStatus {
    bool capsLock = false;
    bool numLock = false;
    bool scrollLock = false;
    bool operator==(const HidStatus&) const = default;
};

HidStatus ReadHid(const ControlProto::HID& hid);

struct UnregisteredStream {
    StreamType type = StreamType::UNDEFINED;  // UNDEFINED for a kind outside the protocol's list
    uint32_t sessionId = 0;
    uint8_t index = 0;
    bool operator==(const UnregisteredStream&) const = default;
};

// One entry per ended session, in list order. An absent session id or index
// stands for the one of the request. An entry whose index is not an 8-bit
// output index names no session of the client and is left out (logged).
std::vector<UnregisteredStream> ReadUnregisterSession(const ControlProto::Reply_UnregisterSession& reply,
                                                      uint32_t requestSessionId, uint8_t requestIndex);

struct DisplayConfigResult {
    DisplayConfigStatus status = DisplayConfigStatus::Ok;
    Settings::ScreenConfiguration applied;  // physical size 0 by 0
    std::vector<DisplayResolution> available;
};

DisplayConfigResult ReadDisplayConfig(const ControlProto::Reply_DisplayConfig& reply);

// Screen configuration from a mode and a position; an absent part reads as
// zeros (scaling included), a rotation other than 1, 2 or 3 as 0.
Settings::ScreenConfiguration ReadScreenConfiguration(const ControlProto::Resolution& resolution,
                                                      const ControlProto::Position& position);

// Receive direction of the media cipher (ChaCha20-Poly1305).
inline constexpr uint32_t kChaChaKeyLength = 32;
inline constexpr uint32_t kChaChaNonceLength = 12;
inline constexpr uint32_t kChaChaTagLength = 16;

struct ReceiveEncryption {
    uint16_t nonceLength = 0;
    uint16_t tagLength = 0;
    std::vector<uint8_t> key;  // empty: the streamer gave no key, install no cipher
    bool operator==(const ReceiveEncryption&) const = default;
};

// Refused unless a key that is given has the cipher's sizes: the receive side
// would read nonces and tags of whatever length the peer chose.
std::optional<ReceiveEncryption> ReadEncryption(const ControlProto::Encryption& encryption);

InitVRStatusReturnCode ReadInitVRStatus(const ControlProto::Reply_InitVRStatus& reply);

// The video part of a session-update answer: present when the reply holds one.
ControlSession ReadUpdateSession(const ControlProto::UpdateSession& reply);
