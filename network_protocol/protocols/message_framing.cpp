#include "network_protocol/protocols/message_framing.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace Kestro::Protocols {

namespace {

std::atomic<int64_t> g_message_counter{0};

// Depth and table limits of the flatbuffers verifier. Alignment is checked
// against the storage the accessors will read (they load scalars in place);
// ParseMessage picks that storage so that any encoder's layout fits.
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

    // The flatbuffer is the N bytes after the prefix. Encoders align its
    // 8-byte fields either to its own start (a plain builder, framed by hand)
    // or to the prefix (a size-prefixed builder), and both are valid
    // messages. The verifier checks alignment within the layout it is given
    // and the accessors load scalars in place, so each layout is verified on
    // storage aligned to match: the caller's bytes when they already are,
    // else a copy.
    auto infos = std::make_unique<Commons::InternalBaseMessageInfos>();
    const size_t length = static_cast<size_t>(total - kSizePrefixBytes);
    const size_t prefixMisalignment = reinterpret_cast<uintptr_t>(bytes) % kStorageAlignment;
    const bool prefixAlignedInPlace = prefixMisalignment == 0;
    const bool bodyAlignedInPlace = prefixMisalignment == kStorageAlignment - kSizePrefixBytes;
    // The layout the bytes already fit goes first; a copy only when needed.
    const bool prefixedFirst = !bodyAlignedInPlace;
    bool verified = false;
    for (const bool prefixed : {prefixedFirst, !prefixedFirst}) {
        const uint8_t* start = bytes;
        if (prefixed ? !prefixAlignedInPlace : !bodyAlignedInPlace) {
            // Storage from an 8-byte boundary; the body layout puts the
            // flatbuffer (not the prefix) on it.
            const size_t offset = prefixed ? 0 : kStorageAlignment - kSizePrefixBytes;
            const size_t words = (offset + total + sizeof(uint64_t) - 1) / sizeof(uint64_t);
            infos->aligned_copy = std::make_unique<uint64_t[]>(words);
            auto* storage = reinterpret_cast<uint8_t*>(infos->aligned_copy.get()) + offset;
            std::memcpy(storage, bytes, total);
            start = storage;
        }
        if (prefixed) {
            infos->verifier = std::make_unique<flatbuffers::Verifier>(start, total, VerifierOptions());
            verified = infos->verifier->VerifySizePrefixedBuffer<Commons::Message>(nullptr);
            infos->root = flatbuffers::GetSizePrefixedRoot<Commons::Message>(start);
        } else {
            const uint8_t* flatbuffer = start + kSizePrefixBytes;
            infos->verifier = std::make_unique<flatbuffers::Verifier>(flatbuffer, length, VerifierOptions());
            verified = infos->verifier->VerifyBuffer<Commons::Message>(nullptr);
            infos->root = flatbuffers::GetRoot<Commons::Message>(flatbuffer);
        }
        if (verified) {
            break;
        }
    }
    if (!verified) {
        return kResultInvalid;
    }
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
