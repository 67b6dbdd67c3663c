// Whether the channel of one kind of stream is encrypted when its session is
// registered: ChaCha20-Poly1305 on UDP, TLS on TCP. Each channel manager
// calls EnableEncryption with its own stream kind and capability lists.
// Reads the environment and constant data only: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ctrlchanv2/channel_type.h"
#include "streaming_capabilities/capability_stream.h"

// When set, a decimal integer whose bit n (n a CapabilityStream value)
// allows encryption for that stream kind. Unset, or holding no usable
// number, every stream kind may be encrypted.
inline constexpr const char* kEncryptedChannelsVariable = "KESTRO_CLIENT_ENCRYPTED_CHANNELS";

// The channel types on which a stream kind can be encrypted, and those it
// accepts at all. The lists are constant data shared by the managers.
struct StreamChannelCapabilities {
    std::span<const ChannelType> encryptable;
    std::span<const ChannelType> accepted;
};

// The lists of one stream kind; both empty for a kind that has none
// (FileTransfer, unknown values).
StreamChannelCapabilities ChannelCapabilitiesOf(CapabilityStream stream);

// True when the channel of `stream`, running on `sessionType`, is to be
// encrypted. `udpLookup` is the channel type looked up in `encryptable` for
// a UDP session (every caller passes UDP).
bool EnableEncryption(CapabilityStream stream, std::span<const ChannelType> encryptable,
                      std::span<const ChannelType> accepted, ChannelType sessionType,
                      bool streamerSupportsTls, ChannelType udpLookup = ChannelType::UDP);

// The variable's value read as the engine reads it: a decimal integer with
// optional leading spaces and sign, anything after the digits ignored.
// Empty for a missing value, one without digits, or one outside the 32-bit
// range.
std::optional<uint32_t> ParseEncryptedChannelsMask(const char* value);
// The same, from the process environment.
std::optional<uint32_t> EncryptedChannelsMaskFromEnvironment();

// The stream kinds that `mask` leaves unencrypted (none without a mask).
std::vector<CapabilityStream> StreamsLeftUnencrypted(std::optional<uint32_t> mask);

// Called once at start by the application: logs one warning for each stream
// kind that the variable leaves unencrypted, so that switched-off encryption
// never goes unnoticed. Returns those kinds.
std::vector<CapabilityStream> WarnAboutUnencryptedStreams();
