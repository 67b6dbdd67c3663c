// Bounds of what a streamer can make the channel manager hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network_protocol/protocols/channel_type_messages.h"

namespace Kestro::ChannelManager {

// Largest message body on the cursor and clipboard channels (cursor images,
// clipboard contents).
inline constexpr uint64_t kLargeChannelMessageLimit = 4ull * 1024 * 1024;
// Largest message body on every other channel.
inline constexpr uint64_t kSmallChannelMessageLimit = 64ull * 1024;
// Largest first message of a stream the peer opened: its ChannelType message.
inline constexpr uint64_t kUnidentifiedMessageLimit = 256;
// Reassembly memory of all streams of one connection together.
inline constexpr size_t kConnectionBufferBudget = 16ull * 1024 * 1024;
// A stream's reassembly buffer above this size is released once it is idle.
inline constexpr size_t kRetainedBufferSize = 64ull * 1024;
// Peer streams whose ChannelType message has not arrived yet.
inline constexpr size_t kMaxUnidentifiedStreams = 16;
// Messages waiting per channel for the stream to start or for a free send
// slot. A channel whose backlog is full is aborted and reported, never
// thinned out silently (a lost key release leaves a key down).
inline constexpr size_t kMaxQueuedMessages = 4096;
// Initial reassembly buffer of a stream.
inline constexpr size_t kStreamInitialBuffer = 1024;

inline uint64_t MessageLimitFor(Protocols::ChannelType::TypeName type) {
    switch (type) {
        case Protocols::ChannelType::kCursor:
        case Protocols::ChannelType::kClipboard:
            return kLargeChannelMessageLimit;
        default:
            return kSmallChannelMessageLimit;
    }
}

}  // namespace Kestro::ChannelManager
