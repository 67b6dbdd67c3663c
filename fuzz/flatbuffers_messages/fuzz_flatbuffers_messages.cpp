// Arbitrary bytes as a stream of channel messages: every message is verified
// and dispatched to a receiver of every kind, and the receiver touches every
// byte it is handed so that reads outside the message are caught.
#include <cstddef>
#include <cstdint>

#include "network_protocol/protocols/client_deserialize_callbacks.h"
#include "network_protocol/protocols/deserialize.h"

namespace {

using namespace Kestro::Protocols;

// Sink implements both callback interfaces, so one object takes channel-type and client messages
// alike; every override folds what it reads into sum, so no read is dropped as unused.
class Sink : public ChannelType::DeserializeCallbacks,
             public Kestro::ChannelManager::ClientDeserializeCallbacks {
  public:
    // Fields are widened to int64_t before being added, so the sum is formed in 64 bits.
    void OnChannelTypeMessage(const ChannelType::ChannelTypeMessage& m) override { Mix(int64_t{m.type} + int64_t{m.outputId}); }
    void OnInputPosition(const Inputs::Client::Position& m) override { Mix(int64_t{m.number} + int64_t{m.x} + int64_t{m.y}); }
    void OnCursor(const Cursor::Client::Shape& m) override { Touch(m.data, m.length); }
    void OnControllerMessage1(const Controller::Client::ServerMessage1& m) override {
        Mix(m.header.sequence);
    }
    void OnReply(const Controller::Client::Reply& m) override { Mix(int64_t{m.request} + int64_t{m.status}); }
    void OnVibrationEffect(const Controller::Client::VibrationEffect& m) override { Mix(m.values[2]); }
    void OnVibrationValue(const Controller::Client::VibrationValue& m) override { Mix(m.value); }
    void OnVrControllerHaptic(const Controller::Client::VrHaptic& m) override { Mix(m.value0); }
    void OnClipboardMessage1(const Clipboard::Client::ServerMessage1& m) override { Mix(m.header.timestamp); }
    void OnClipboardUpdate(const Clipboard::Client::Update& m) override { Touch(m.data, m.size); }
    void OnMicroValue(const Micro::Client::ServerValue& m) override { Mix(m.value); }
    void OnMicroFlag(const Micro::Client::ServerFlag& m) override { Mix(m.flag); }

    // Running hash of every value mixed in; it starts at 0 for each Sink.
    uint64_t sum = 0;

  private:
    // Unsigned arithmetic wraps instead of overflowing; for example, from 0, mixing 5 gives 5 and
    // then mixing 2 gives 5 * 31 + 2 = 157.
    void Mix(int64_t value) { sum = sum * 31 + static_cast<uint64_t>(value); }
    // Reads each of the length bytes the message claims, so a length that overstates its buffer
    // shows up as an out-of-bounds read.
    void Touch(const uint8_t* data, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) {
            Mix(data[i]);
        }
    }
};

// Receiver of the channel-type kind only, for a pass in which the client message kinds have no
// handler.
class ObserverOnly : public ChannelType::DeserializeCallbacks {
  public:
    void OnChannelTypeMessage(const ChannelType::ChannelTypeMessage&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink sink;
    ObserverOnly observer;
    // A single pass over the whole input with the narrow receiver; its result is ignored.
    Deserialize(data, size, &observer);
    size_t offset = 0;
    while (offset < size) {
        const int result = Deserialize(data + offset, size - offset, &sink);
        // A positive result is the number of bytes the message took, so the next call starts right
        // after it.
        if (result > 0) {
            offset += static_cast<size_t>(result);
            continue;
        }
        // Skip a message that is complete but not for us; stop otherwise.
        const uint64_t total = ReadSizePrefix(data + offset, size - offset);
        // Stops on an incomplete message, on a size the check refuses, or on one that runs past
        // the input; for example, with 40 bytes left and a prefix of 24, the offset moves 24 bytes
        // on.
        if (result == kResultIncomplete || !IsAcceptableMessageSize(total) || total > size - offset) {
            break;
        }
        offset += static_cast<size_t>(total);
    }
    return 0;
}
