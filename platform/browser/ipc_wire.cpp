/*
 * Encodes process messages into length-prefixed frames, decodes their payloads back, and splits a
 * received byte stream into frames. Writer appends little-endian values to a vector and stops at
 * nesting or size limits; EncodeMessageFrame reserves the 5-byte header, writes the payload, then
 * patches its length in. Reader walks a span, keeps the first failure reason and refuses any count
 * or length that runs past the bytes left. FrameDecoder holds unread bytes behind an offset and
 * checks each header before waiting for its payload.
 */
#include "platform/browser/ipc_wire.h"

#include <bit>
#include <cstring>
#include <string>

namespace KestroPlatform {

std::string_view WireErrorName(WireError error) {
    switch (error) {
        case WireError::None:
            return "none";
        case WireError::FrameTooLong:
            return "frame too long";
        case WireError::UnknownFrameKind:
            return "unknown frame kind";
        case WireError::Truncated:
            return "truncated";
        case WireError::TrailingBytes:
            return "trailing bytes";
        case WireError::BadType:
            return "bad value type";
        case WireError::BadBool:
            return "bad bool";
        case WireError::TooDeep:
            return "nesting too deep";
        case WireError::BadUtf8:
            return "bad UTF-8";
    }
    return "unknown";
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        std::size_t extra = 0;
        uint32_t point = 0;
        // Lead bytes C0–DF, E0–EF and F0–F7 start 2-, 3- and 4-byte sequences; a stray
        // continuation byte (80–BF) or F8–FF falls to the final branch.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last continuation byte, so it must lie inside the text.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        // kMinimum is indexed by extra and rejects overlong forms: C0 80 decodes to 0, below 0x80.
        // ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, past the maximum.
        if (point < kMinimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out(out) {}

    void U8(uint8_t value) { out.push_back(value); }
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    void U32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    void U64(uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    // Writing does not check UTF-8; the reading side refuses such text with BadUtf8.
    bool Text(std::string_view text) {
        // The cap keeps the size within u32; the whole payload is checked again in
        // EncodeMessageFrame, since several texts each under the cap can still exceed it.
        if (text.size() > kMaxFramePayload) {
            return false;
        }
        U32(static_cast<uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
        return true;
    }
    bool Value(const CefValue& value, int depth);
    bool List(const CefListValue& list, int depth) {
        // Elements keep the same depth and only Value's container cases add one; with the argument
        // list at depth 1, a container sixteen levels below it reaches 17 and fails.
        if (depth > kMaxNesting) {
            return false;
        }
        U32(static_cast<uint32_t>(list.GetSize()));
        for (std::size_t i = 0; i < list.GetSize(); ++i) {
            if (!Value(*list.GetValue(i), depth)) {
                return false;
            }
        }
        return true;
    }
    bool Dictionary(const CefDictionaryValue& dictionary, int depth) {
        if (depth > kMaxNesting) {
            return false;
        }
        U32(static_cast<uint32_t>(dictionary.GetSize()));
        for (const auto& [key, value] : dictionary.Entries()) {
            if (!Text(key) || !Value(value, depth)) {
                return false;
            }
        }
        return true;
    }

  private:
    std::vector<uint8_t>& out;
};

bool Writer::Value(const CefValue& value, int depth) {
    // The type byte goes out before the switch, so an unknown type leaves it in out; the false
    // result makes EncodeMessageFrame discard the whole buffer.
    U8(value.GetType());
    switch (value.GetType()) {
        case VTYPE_INVALID:
        case VTYPE_NULL:
            return true;
        case VTYPE_BOOL:
            U8(std::get<bool>(value.data) ? 1 : 0);
            return true;
        case VTYPE_INT:
            U32(static_cast<uint32_t>(std::get<int32_t>(value.data)));
            return true;
        case VTYPE_DOUBLE:
            U64(std::bit_cast<uint64_t>(std::get<double>(value.data)));
            return true;
        case VTYPE_STRING:
            return Text(std::get<CefString>(value.data));
        case VTYPE_BINARY: {
            const auto& bytes = std::get<CefBinary>(value.data);
            // Binary shares the length-prefixed layout of text; only the reading side tells them
            // apart, skipping the UTF-8 check for binary.
            return Text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        case VTYPE_DICTIONARY: {
            const auto& dictionary = std::get<CefRefPtr<CefDictionaryValue>>(value.data);
            // A null container is written as count 0 after its type byte, so it reads back as an
            // empty container, not as null.
            return dictionary ? Dictionary(*dictionary, depth + 1) : (U32(0), true);
        }
        case VTYPE_LIST: {
            const auto& list = std::get<CefRefPtr<CefListValue>>(value.data);
            return list ? List(*list, depth + 1) : (U32(0), true);
        }
    }
    return false;
}

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes(bytes) {}

    WireError error = WireError::None;
    bool AtEnd() const { return position == bytes.size(); }

    // Only the first reason is kept; later failures while unwinding nested values leave it as is.
    // Always false, so it can end a boolean chain.
    bool Fail(WireError reason) {
        if (error == WireError::None) {
            error = reason;
        }
        return false;
    }
    bool Need(std::size_t count) {
        // position never passes bytes.size(), so the subtraction cannot wrap, and comparing
        // remaining bytes instead of position + count avoids overflow for huge counts.
        return bytes.size() - position >= count ? true : Fail(WireError::Truncated);
    }
    bool U8(uint8_t& value) {
        if (!Need(1)) {
            return false;
        }
        value = bytes[position++];
        return true;
    }
    bool U32(uint32_t& value) {
        if (!Need(4)) {
            return false;
        }
        value = 0;
        for (int k = 0; k < 4; ++k) {
            value |= static_cast<uint32_t>(bytes[position++]) << (8 * k);
        }
        return true;
    }
    bool U64(uint64_t& value) {
        if (!Need(8)) {
            return false;
        }
        value = 0;
        for (int k = 0; k < 8; ++k) {
            value |= static_cast<uint64_t>(bytes[position++]) << (8 * k);
        }
        return true;
    }
    bool Bytes(std::string& out) {
        uint32_t length = 0;
        if (!U32(length) || !Need(length)) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(bytes.data() + position), length);
        position += length;
        return true;
    }
    bool Text(std::string& out) { return Bytes(out) && (IsUtf8(out) || Fail(WireError::BadUtf8)); }
    bool Bool(bool& out) {
        uint8_t raw = 0;
        if (!U8(raw)) {
            return false;
        }
        // Only 0 and 1 are accepted, so each bool has a single encoding.
        if (raw > 1) {
            return Fail(WireError::BadBool);
        }
        out = raw == 1;
        return true;
    }
    bool Value(CefValue& out, int depth);
    bool List(CefListValue& list, int depth) {
        if (depth > kMaxNesting) {
            return Fail(WireError::TooDeep);
        }
        uint32_t count = 0;
        // Each element takes at least its type byte: a count beyond the
        // bytes left is a lie, refused before anything is reserved.
        if (!U32(count) || !Need(count)) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            CefValue value;
            if (!Value(value, depth)) {
                return false;
            }
            list.SetValue(i, std::move(value));
        }
        return true;
    }
    bool Dictionary(CefDictionaryValue& dictionary, int depth) {
        if (depth > kMaxNesting) {
            return Fail(WireError::TooDeep);
        }
        uint32_t count = 0;
        // Each entry needs at least a 4-byte key length and a 1-byte value type, so count 1000
        // requires 5000 bytes left; the product is taken in size_t, not uint32_t.
        if (!U32(count) || !Need(static_cast<std::size_t>(count) * 5)) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            std::string key;
            CefValue value;
            if (!Text(key) || !Value(value, depth)) {
                return false;
            }
            dictionary.SetValue(key, std::move(value));
        }
        return true;
    }

  private:
    std::span<const uint8_t> bytes;
    std::size_t position = 0;
};

bool Reader::Value(CefValue& out, int depth) {
    uint8_t type = 0;
    if (!U8(type)) {
        return false;
    }
    switch (type) {
        case VTYPE_INVALID:
            out.data = std::monostate{};
            return true;
        case VTYPE_NULL:
            out.data = nullptr;
            return true;
        case VTYPE_BOOL: {
            bool value = false;
            if (!Bool(value)) {
                return false;
            }
            out.data = value;
            return true;
        }
        case VTYPE_INT: {
            uint32_t raw = 0;
            if (!U32(raw)) {
                return false;
            }
            // The u32 is read as two's complement: FF FF FF FF comes back as -1.
            out.data = static_cast<int32_t>(raw);
            return true;
        }
        case VTYPE_DOUBLE: {
            uint64_t raw = 0;
            if (!U64(raw)) {
                return false;
            }
            out.data = std::bit_cast<double>(raw);
            return true;
        }
        case VTYPE_STRING: {
            std::string text;
            if (!Text(text)) {
                return false;
            }
            out.data = std::move(text);
            return true;
        }
        case VTYPE_BINARY: {
            std::string raw;
            if (!Bytes(raw)) {
                return false;
            }
            out.data = CefBinary(raw.begin(), raw.end());
            return true;
        }
        case VTYPE_DICTIONARY: {
            auto dictionary = CefDictionaryValue::Create();
            if (!Dictionary(*dictionary, depth + 1)) {
                return false;
            }
            out.data = std::move(dictionary);
            return true;
        }
        case VTYPE_LIST: {
            auto list = CefListValue::Create();
            if (!List(*list, depth + 1)) {
                return false;
            }
            out.data = std::move(list);
            return true;
        }
        default:
            return Fail(WireError::BadType);
    }
}

void PutU32(std::vector<uint8_t>& out, std::size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        out[at + static_cast<std::size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
    }
}

}  // namespace

std::vector<uint8_t> EncodeMessageFrame(const CefProcessMessage& message, FrameKind kind) {
    // The five header bytes stay zero while the payload is written; bytes 0–3 then get its length
    // via PutU32, and byte 4 holds the kind.
    std::vector<uint8_t> out(kFrameHeaderSize, 0);
    out[4] = static_cast<uint8_t>(kind);
    Writer writer(out);
    bool ok = writer.Text(message.GetName());
    writer.U8(message.GetSource().mainFrame ? 1 : 0);
    ok = ok && writer.Text(message.GetSource().origin);
    // Depth 1 here matches the decoder, so both sides count the argument list as the first nesting
    // level.
    ok = ok && writer.List(*message.GetArgumentList(), 1);
    const std::size_t payload = out.size() - kFrameHeaderSize;
    if (!ok || payload > kMaxFramePayload) {
        return {};
    }
    PutU32(out, 0, static_cast<uint32_t>(payload));
    return out;
}

DecodedMessage DecodeMessagePayload(std::span<const uint8_t> payload) {
    Reader reader(payload);
    std::string name;
    bool mainFrame = false;
    std::string origin;
    if (!reader.Text(name) || !reader.Bool(mainFrame) || !reader.Text(origin)) {
        // The three fields are read in the order EncodeMessageFrame wrote them; any failure
        // returns the Reader's first error and no message.
        return {nullptr, reader.error};
    }
    auto message = CefProcessMessage::Create(std::move(name));
    if (!reader.List(*message->GetArgumentList(), 1)) {
        return {nullptr, reader.error};
    }
    // A payload must be consumed exactly; bytes after the argument list refuse the whole message.
    if (!reader.AtEnd()) {
        return {nullptr, WireError::TrailingBytes};
    }
    message->SetSource({mainFrame, std::move(origin)});
    return {std::move(message), WireError::None};
}

bool FrameDecoder::Feed(std::span<const uint8_t> bytes) {
    if (error != WireError::None) {
        return false;
    }
    // When every held byte has been consumed, the buffer is emptied before appending instead of
    // growing behind offset.
    if (offset > 0 && offset == buffer.size()) {
        buffer.clear();
        offset = 0;
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return true;
}

std::optional<Frame> FrameDecoder::Next() {
    if (error != WireError::None || buffer.size() - offset < kFrameHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* head = buffer.data() + offset;
    const uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                            static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    // Length and kind are checked as soon as the 5 header bytes are present, before waiting for
    // the payload, so a bad header is refused without buffering up to 16 MiB; with length capped
    // here, kFrameHeaderSize + length below cannot overflow.
    if (length > kMaxFramePayload) {
        error = WireError::FrameTooLong;
        return std::nullopt;
    }
    if (head[4] != static_cast<uint8_t>(FrameKind::ProcessMessage) && head[4] != static_cast<uint8_t>(FrameKind::Control)) {
        error = WireError::UnknownFrameKind;
        return std::nullopt;
    }
    if (buffer.size() - offset < kFrameHeaderSize + length) {
        return std::nullopt;
    }
    Frame frame;
    frame.kind = static_cast<FrameKind>(head[4]);
    frame.payload.assign(head + kFrameHeaderSize, head + kFrameHeaderSize + length);
    offset += kFrameHeaderSize + length;
    // Keep the buffer from growing with consumed bytes.
    if (offset > kFrameHeaderSize + kMaxFramePayload / 4 || offset == buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    }
    return frame;
}

}  // namespace KestroPlatform
