// Input: byte 0 seeds the read sizes, byte 1 chooses a stream the peer opened
// (its first message must name the channel) or one this side opened for the
// cursor channel; the rest is what the streamer sends on it, split into reads
// anywhere. Whatever arrives, the observer must stay within its limits and
// stop reading once it reported the stream as broken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "network_protocol/protocols/client_deserialize_callbacks.h"
#include "network_protocol/quic_channel_manager/stream_observer.h"

namespace {

using Kestro::ChannelManager::ClientDeserializeCallbacks;
namespace P = Kestro::Protocols;

class Receivers : public ClientDeserializeCallbacks {
  public:
    void OnInputPosition(const P::Inputs::Client::Position&) override { ++count; }
    void OnCursor(const P::Cursor::Client::Shape& m) override {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < m.length; ++i) {
            sink = sink ^ m.data[i];
        }
        ++count;
    }
    void OnControllerMessage1(const P::Controller::Client::ServerMessage1&) override { ++count; }
    void OnReply(const P::Controller::Client::Reply&) override { ++count; }
    void OnVibrationEffect(const P::Controller::Client::VibrationEffect&) override { ++count; }
    void OnVibrationValue(const P::Controller::Client::VibrationValue&) override { ++count; }
    void OnVrControllerHaptic(const P::Controller::Client::VrHaptic&) override { ++count; }
    void OnClipboardMessage1(const P::Clipboard::Client::ServerMessage1&) override { ++count; }
    void OnClipboardUpdate(const P::Clipboard::Client::Update& m) override {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < m.size; ++i) {
            sink = sink ^ m.data[i];
        }
        ++count;
    }
    void OnMicroValue(const P::Micro::Client::ServerValue&) override { ++count; }
    void OnMicroFlag(const P::Micro::Client::ServerFlag&) override { ++count; }
    int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint32_t state = data[0];
    const bool peerStream = (data[1] & 1) != 0;
    data += 2;
    size -= 2;
    Receivers receivers;
    auto budget = std::make_shared<std::atomic<size_t>>(0);
    bool failed = false;
    int identified = 0;
    using Observer = Kestro::ChannelManager::StreamObserver<ClientDeserializeCallbacks>;
    Observer::OnChannelType onChannelType;
    if (peerStream) {
        onChannelType = [&](P::ChannelType::TypeName, uint32_t) { ++identified; };
    }
    Observer observer(&receivers, onChannelType, [] {}, [] {}, [&](const std::string&) { failed = true; }, budget,
                      peerStream ? P::ChannelType::kUnknown : P::ChannelType::kCursor);
    while (size > 0) {
        state = state * 1103515245u + 12345u;
        size_t piece = 1 + (state >> 16) % 600;
        piece = piece < size ? piece : size;
        observer.onDataReceived(data, piece, {});
        data += piece;
        size -= piece;
        if (budget->load() > Kestro::ChannelManager::kConnectionBufferBudget) {
            std::abort();
        }
        if (failed && observer.bufferSize() > Kestro::ChannelManager::kLargeChannelMessageLimit + 4) {
            std::abort();
        }
    }
    if (identified > 1) {
        std::abort();  // only the first message can name the channel
    }
    return 0;
}
