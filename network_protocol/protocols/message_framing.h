// Size-prefixed framing of the channel messages, the root table every message
// shares, and the parser that verifies one received message.
//
// Wire form: a 4-byte little-endian count N, then N bytes holding a flatbuffer
// whose root is Commons::Message (no file identifier). Messages follow each
// other back to back on a stream.
//
// Every function here may run on any thread; the only shared state is the
// process-wide message counter (atomic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "network_protocol/protocols/generated/commons_generated.h"
#include "network_protocol/protocols/message_header.h"

namespace Kestro::Protocols {

namespace Commons {

// The parsed form of one received message, owned by the ParsedMessage that
// holds it. `root` points into the caller's buffer, or into `aligned_copy` when
// the caller's bytes were not aligned the way the encoder laid the message
// out (flatbuffers reads scalars in place, so misaligned storage would mean
// misaligned loads). `verifier` covers the layout the message verified in.
struct InternalBaseMessageInfos {
    std::unique_ptr<flatbuffers::Verifier> verifier;
    const Message* root = nullptr;
    uint64_t size = 0;  // 4 + N
    std::unique_ptr<uint64_t[]> aligned_copy;
};

}  // namespace Commons

struct ParsedMessage {
    int id = 0;  // a MessageId once parsed
    std::unique_ptr<Commons::InternalBaseMessageInfos> infos;
};

// 0 when fewer than 4 bytes are given, else the prefix value plus 4. 64-bit so
// that the largest prefix cannot wrap around.
uint64_t ReadSizePrefix(const uint8_t* bytes, size_t count);

// True when a message whose ReadSizePrefix is `total` may be buffered at all:
// stream readers check this before growing a buffer for it.
inline bool IsAcceptableMessageSize(uint64_t total) {
    return total > kSizePrefixBytes && total - kSizePrefixBytes <= kMaxMessageSize;
}

// Copies fields 0 to 2 of the root table (defaults when absent).
void ReadMessageHeader(const Commons::Message* root, Commons::MessageHeader& header);

// Verifies the message at the start of `bytes` and fills `out` on success.
// Returns 0, kResultIncomplete (the whole message is not held yet),
// kResultInvalid (verification failed, or a prefix beyond kMaxMessageSize, which
// can never become valid by waiting) or kResultNotHandled (no known body).
int ParseMessage(const uint8_t* bytes, size_t count, ParsedMessage& out);

// Root table for an encoder: version 1, the next value of the process-wide
// counter (the first message of the process gets 1) and the steady clock in
// microseconds.
flatbuffers::Offset<Commons::Message> CreateMessage(flatbuffers::FlatBufferBuilder& builder,
                                                    Commons::Body body_type, flatbuffers::Offset<void> body);

// Initial capacity of the builder of every encoder.
inline constexpr size_t kEncoderInitialCapacity = 1024;

// Finishes the root with a size prefix and no file identifier and copies the
// bytes out (the builder is then discarded by the caller).
std::vector<uint8_t> FinishMessage(flatbuffers::FlatBufferBuilder& builder, Commons::Body body_type,
                                   flatbuffers::Offset<void> body);

namespace detail {

// Body table of the root, verified again with the message's own verifier;
// null when absent or when it does not verify.
template <typename T>
const T* VerifiedBody(const Commons::InternalBaseMessageInfos& infos) {
    const auto* body = static_cast<const T*>(infos.root->body());
    if (body == nullptr || !body->Verify(*infos.verifier)) {
        return nullptr;
    }
    return body;
}

// A table reached through a union or an offset, verified; null otherwise.
template <typename T>
const T* Verified(const Commons::InternalBaseMessageInfos& infos, const T* table) {
    if (table == nullptr || !table->Verify(*infos.verifier)) {
        return nullptr;
    }
    return table;
}

inline int MessageSize(const Commons::InternalBaseMessageInfos& infos) {
    return static_cast<int>(infos.size);
}

}  // namespace detail

}  // namespace Kestro::Protocols
