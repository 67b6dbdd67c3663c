#include "network_protocol/protocols/message_framing.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace Kestro::Protocols {

namespace {

std::atomic<int64_t> g_message_counter{0};

// Depth and table limits of the flatbuffers verifier; alignment is checked
// (relative to the size prefix, as the builder aligns) because the generated
// accessors load scalars in place.
flatbuffers::Verifier::Options VerifierOptions() {
    flatbuffers::Verifier::Options options;
    options.max_depth = 64;
    options.max_tables = 1000000;
    options.check_alignment = true;
    options.check_nested_flatbuffers = true;
    return options;
}

// body_type -> MessageId, built once.
constexpr std::array<int, 12> kBodyToMessageId = {
    0,                  // none
    kCursorClient,      // 1
    kCursorServer,      // 2
    kInputsClient,      // 3
    kInputsServer,      // 4
    kControllerClient,  // 5
    kControllerServer,  // 6
    kClipboardClient,   // 7
    kClipboardServer,   // 8
    kMicroClient,       // 9
    kMicroServer,       // 10
    kChannelType,       // 11
};

constexpr size_t kStorageAlignment = alignof(uint64_t);

}  // namespace

uint64_t ReadSizePrefix(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr || count < kSizePrefixBytes) {
        return 0;
    }
    const uint64_t n = static_cast<uint64_t>(bytes[0]) | (static_cast<uint64_t>(bytes[1]) << 8) |
                       (static_cast<uint64_t>(bytes[2]) << 16) | (static_cast<uint64_t>(bytes[3]) << 24);
    return n + kSizePrefixBytes;
}

void ReadMessageHeader(const Commons::Message* root, Commons::MessageHeader& header) {
    header.version = root->version();
    header.sequence = root->sequence();
    header.timestamp = root->timestamp();
}

int ParseMessage(const uint8_t* bytes, size_t count, ParsedMessage& out) {
    const uint64_t total = ReadSizePrefix(bytes, count);
    if (total == 0) {
        return kResultIncomplete;
    }
    // Checked before "incomplete" so that a reader waiting for more bytes never
    // waits (and buffers) for a message it would refuse anyway.
    if (total - kSizePrefixBytes > kMaxMessageSize) {
        return kResultInvalid;
    }
    if (total > count) {
        return kResultIncomplete;
    }
    // No room for a root offset and a table.
    if (total - kSizePrefixBytes <= sizeof(flatbuffers::uoffset_t)) {
        return kResultInvalid;
    }

    auto infos = std::make_unique<Commons::InternalBaseMessageInfos>();
    const uint8_t* base = bytes;
    if (reinterpret_cast<uintptr_t>(bytes) % kStorageAlignment != 0) {
        const size_t words = (total + sizeof(uint64_t) - 1) / sizeof(uint64_t);
        infos->aligned_copy = std::make_unique<uint64_t[]>(words);
        std::memcpy(infos->aligned_copy.get(), bytes, total);
        base = reinterpret_cast<const uint8_t*>(infos->aligned_copy.get());
    }

    infos->verifier = std::make_unique<flatbuffers::Verifier>(base, total, VerifierOptions());
    if (!infos->verifier->VerifySizePrefixedBuffer<Commons::Message>(nullptr)) {
        return kResultInvalid;
    }
    infos->root = flatbuffers::GetSizePrefixedRoot<Commons::Message>(base);
    infos->size = total;

    const auto body_type = static_cast<size_t>(infos->root->body_type());
    if (body_type == 0 || body_type >= kBodyToMessageId.size()) {
        return kResultNotHandled;
    }
    out.id = kBodyToMessageId[body_type];
    out.infos = std::move(infos);
    return 0;
}

flatbuffers::Offset<Commons::Message> CreateMessage(flatbuffers::FlatBufferBuilder& builder,
                                                    Commons::Body body_type, flatbuffers::Offset<void> body) {
    const int64_t sequence = g_message_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000;
    return Commons::CreateMessage(builder, 1, sequence, timestamp, body_type, body);
}

std::vector<uint8_t> FinishMessage(flatbuffers::FlatBufferBuilder& builder, Commons::Body body_type,
                                   flatbuffers::Offset<void> body) {
    builder.FinishSizePrefixed(CreateMessage(builder, body_type, body));
    const uint8_t* data = builder.GetBufferPointer();
    return std::vector<uint8_t>(data, data + builder.GetSize());
}

}  // namespace Kestro::Protocols
