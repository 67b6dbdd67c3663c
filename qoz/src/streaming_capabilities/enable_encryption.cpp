/*
 * Decides whether one stream kind's channel is encrypted. It uses that kind's constant channel
 * lists, the session's transport, the streamer's TLS support, and an optional bit mask read from
 * the environment on every call. The checks run in a fixed order: transport accepted, then the
 * mask, then the per-transport rule. As a result, an unsupported transport is logged even when the
 * mask would switch encryption off. The same mask also yields the kinds left unencrypted, which
 * are warned about at start.
 */
#include "streaming_capabilities/enable_encryption.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "logger/logger.h"

namespace {

// These are namespace-scope arrays, so the spans returned by ChannelCapabilitiesOf stay valid for
// the whole program.
constexpr std::array<ChannelType, 2> kUdpTcp = {ChannelType::UDP, ChannelType::TCP};
constexpr std::array<ChannelType, 2> kTcpUdp = {ChannelType::TCP, ChannelType::UDP};
constexpr std::array<ChannelType, 1> kUdp = {ChannelType::UDP};
constexpr std::array<ChannelType, 1> kTcp = {ChannelType::TCP};

bool Contains(std::span<const ChannelType> list, ChannelType type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

bool AllowedByMask(CapabilityStream stream, uint32_t mask) {
    // The enum value is the bit index, so mask 31 allows Video to Cursor (0 to 4) but not Gamepad
    // (5).
    const auto bit = static_cast<int32_t>(stream);
    // Kinds without a bit of their own are never allowed by the variable.
    if (bit < 0 || bit >= 32) {
        return false;
    }
    return (mask >> bit) & 1u;
}

}  // namespace

StreamChannelCapabilities ChannelCapabilitiesOf(CapabilityStream stream) {
    switch (stream) {
        case CapabilityStream::Video:
            return {kUdpTcp, kUdpTcp};
        case CapabilityStream::Input:
            return {kTcpUdp, kUdpTcp};
        case CapabilityStream::AudioIn:
            return {kUdp, kUdpTcp};
        case CapabilityStream::AudioOut:
            return {kUdpTcp, kUdpTcp};
        case CapabilityStream::Cursor:
            return {kUdpTcp, kUdpTcp};
        case CapabilityStream::Gamepad:
            return {kUdp, kUdp};
        case CapabilityStream::Clipboard:
            return {kTcp, kTcp};
        case CapabilityStream::FileTransfer:
            // FileTransfer and values outside the enum get two empty lists, so EnableEncryption
            // refuses them as an unsupported protocol.
            break;
    }
    return {};
}

std::optional<uint32_t> ParseEncryptedChannelsMask(const char* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    const char* cursor = value;
    // Only spaces are skipped; any other leading whitespace fails the digit check below.
    while (*cursor == ' ') {
        ++cursor;
    }
    const char* digits = cursor;
    if (*digits == '+' || *digits == '-') {
        ++digits;
    }
    // strtoll alone would yield 0 for text without digits; this check turns "", "abc" and "+" into
    // no mask instead.
    if (!std::isdigit(static_cast<unsigned char>(*digits))) {
        return std::nullopt;
    }
    // errno is reset so that a stale ERANGE from an earlier call is not taken as overflow.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(cursor, &end, 10);
    if (errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
        parsed > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    // The value passes through int32 so negatives keep their bit pattern: -1 becomes 0xFFFFFFFF,
    // with every bit set.
    return static_cast<uint32_t>(static_cast<int32_t>(parsed));
}

std::optional<uint32_t> EncryptedChannelsMaskFromEnvironment() {
    return ParseEncryptedChannelsMask(std::getenv(kEncryptedChannelsVariable));
}

bool EnableEncryption(CapabilityStream stream, std::span<const ChannelType> encryptable,
                      std::span<const ChannelType> accepted, ChannelType sessionType,
                      bool streamerSupportsTls, ChannelType udpLookup) {
    if (!Contains(accepted, sessionType)) {
        KLOG_ERROR("Unsupported channel protocol {} for {}", static_cast<int32_t>(sessionType),
                   CapabilityStreamToString(stream));
        return false;
    }
    // A missing or unusable value yields no mask and so never switches encryption off; a refusal
    // here logs nothing.
    if (const auto mask = EncryptedChannelsMaskFromEnvironment(); mask && !AllowedByMask(stream, *mask)) {
        return false;
    }
    switch (sessionType) {
        case ChannelType::UDP:
            // A UDP session ignores streamerSupportsTls.
            return Contains(encryptable, udpLookup);
        case ChannelType::TCP:
            if (!streamerSupportsTls) {
                KLOG_WARN("Streamer doesn't support TLS for streaming");
                return false;
            }
            return Contains(encryptable, ChannelType::TCP);
        // This is reached by an accepted type that is neither UDP nor TCP; this message omits the
        // stream name.
        default:
            KLOG_ERROR("Unsupported channel protocol {}", static_cast<int32_t>(sessionType));
            return false;
    }
}

std::vector<CapabilityStream> StreamsLeftUnencrypted(std::optional<uint32_t> mask) {
    std::vector<CapabilityStream> streams;
    if (!mask) {
        return streams;
    }
    // The loop walks every enum value from 0 to 7, so FileTransfer is listed when its bit is
    // clear, although it has no channel lists.
    for (int32_t value = 0; value < kCapabilityStreamCount; ++value) {
        const auto stream = static_cast<CapabilityStream>(value);
        if (!AllowedByMask(stream, *mask)) {
            streams.push_back(stream);
        }
    }
    return streams;
}

std::vector<CapabilityStream> WarnAboutUnencryptedStreams() {
    const std::vector<CapabilityStream> streams =
        StreamsLeftUnencrypted(EncryptedChannelsMaskFromEnvironment());
    for (const CapabilityStream stream : streams) {
        KLOG_WARN("{} leaves the {} stream unencrypted", kEncryptedChannelsVariable,
                  CapabilityStreamToString(stream));
    }
    return streams;
}
