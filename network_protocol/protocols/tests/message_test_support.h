// Helpers shared by the message tests: a receiver that records every callback,
// and small builders for messages the client never sends (streamer messages,
// malformed ones).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "network_protocol/protocols/client_deserialize_callbacks.h"
#include "network_protocol/protocols/deserialize.h"

namespace Kestro::Protocols::Testing {

// Everything a receiver of this program may implement, recorded.
class Recorder : public ChannelType::DeserializeCallbacks, public ChannelManager::ClientDeserializeCallbacks {
  public:
    void OnChannelTypeMessage(const ChannelType::ChannelTypeMessage& m) override {
        Note("channel", m);
        channel = m;
    }
    void OnInputPosition(const Inputs::Client::Position& m) override {
        Note("position", m);
        position = m;
    }
    void OnCursor(const Cursor::Client::Shape& m) override {
        Note("cursor", m);
        cursor = m;
        cursor_bytes.assign(m.data, m.data + m.length);
    }
    void OnControllerMessage1(const Controller::Client::ServerMessage1& m) override {
        Note("controller1", m);
    }
    void OnReply(const Controller::Client::Reply& m) override {
        Note("reply", m);
        reply = m;
    }
    void OnVibrationEffect(const Controller::Client::VibrationEffect& m) override {
        Note("effect", m);
        effect = m;
    }
    void OnVibrationValue(const Controller::Client::VibrationValue& m) override {
        Note("value", m);
        value = m;
    }
    void OnVrControllerHaptic(const Controller::Client::VrHaptic& m) override {
        Note("haptic", m);
        haptic = m;
    }
    void OnClipboardMessage1(const Clipboard::Client::ServerMessage1& m) override { Note("clipboard1", m); }
    void OnClipboardUpdate(const Clipboard::Client::Update& m) override {
        Note("clipboard", m);
        clipboard_bytes.assign(m.data, m.data + m.size);
        clipboard_size = m.size;
    }
    void OnMicroValue(const Micro::Client::ServerValue& m) override {
        Note("micro_value", m);
        micro_value = m;
    }
    void OnMicroFlag(const Micro::Client::ServerFlag& m) override {
        Note("micro_flag", m);
        micro_flag = m;
    }

    std::vector<std::string> calls;
    Commons::MessageHeader last_header;
    std::optional<ChannelType::ChannelTypeMessage> channel;
    std::optional<Inputs::Client::Position> position;
    std::optional<Cursor::Client::Shape> cursor;
    std::vector<uint8_t> cursor_bytes;
    std::optional<Controller::Client::Reply> reply;
    std::optional<Controller::Client::VibrationEffect> effect;
    std::optional<Controller::Client::VibrationValue> value;
    std::optional<Controller::Client::VrHaptic> haptic;
    std::vector<uint8_t> clipboard_bytes;
    uint32_t clipboard_size = 0;
    std::optional<Micro::Client::ServerValue> micro_value;
    std::optional<Micro::Client::ServerFlag> micro_flag;

  private:
    template <typename Record>
    void Note(const char* name, const Record& record) {
        calls.emplace_back(name);
        last_header = record.header;
    }
};

// The channel manager's stream observer: channel-type messages only.
class StreamObserverLike : public ChannelType::DeserializeCallbacks {
  public:
    void OnChannelTypeMessage(const ChannelType::ChannelTypeMessage& m) override { received.push_back(m); }
    std::vector<ChannelType::ChannelTypeMessage> received;
};

// The flatbuffers input channels: the input position only.
class InputChannelLike : public Inputs::Client::DeserializeCallbacks {
  public:
    void OnInputPosition(const Inputs::Client::Position& m) override { received.push_back(m); }
    std::vector<Inputs::Client::Position> received;
};

inline int DeserializeAll(const std::vector<uint8_t>& bytes, Recorder& recorder) {
    return Deserialize(bytes.data(), bytes.size(), &recorder);
}

// Parses a message the test expects to be valid; keeps its bytes alive.
struct Parsed {
    std::vector<uint8_t> bytes;
    ParsedMessage message;
    const Commons::Message* root() const { return message.infos->root; }
};

inline Parsed MustParse(std::vector<uint8_t> bytes) {
    Parsed parsed;
    parsed.bytes = std::move(bytes);
    const int result = ParseMessage(parsed.bytes.data(), parsed.bytes.size(), parsed.message);
    EXPECT_EQ(result, 0);
    if (result != 0) {
        throw std::runtime_error("message does not parse");
    }
    return parsed;
}

// Whether a field is written at all (defaults are omitted on the wire).
template <typename T>
bool HasField(const T* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Builds a table field by field without the generated builders (which refuse
// to leave required fields out).
class RawTable {
  public:
    explicit RawTable(flatbuffers::FlatBufferBuilder& builder)
        : builder_(builder), start_(builder.StartTable()) {}
    template <typename T>
    RawTable& Scalar(flatbuffers::voffset_t field, T value) {
        builder_.AddElement<T>(field, value);
        return *this;
    }
    template <typename T>
    RawTable& Struct(flatbuffers::voffset_t field, const T& value) {
        builder_.AddStruct(field, &value);
        return *this;
    }
    RawTable& Offset(flatbuffers::voffset_t field, flatbuffers::Offset<void> value) {
        builder_.AddOffset(field, value);
        return *this;
    }
    flatbuffers::Offset<void> Finish() { return flatbuffers::Offset<void>(builder_.EndTable(start_)); }

  private:
    flatbuffers::FlatBufferBuilder& builder_;
    flatbuffers::uoffset_t start_;
};

// Wraps a body into a complete message as the streamer would send it.
inline std::vector<uint8_t> Frame(flatbuffers::FlatBufferBuilder& builder, uint8_t body_type,
                                  flatbuffers::Offset<void> body) {
    return FinishMessage(builder, static_cast<Commons::Body>(body_type), body);
}

}  // namespace Kestro::Protocols::Testing
