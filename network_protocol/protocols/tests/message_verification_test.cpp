// Corrupted buffers: every one is refused by the verifier before a field is
// read, and none makes a reader touch bytes outside the message.
#include <algorithm>
#include <cstring>
#include <functional>

#include "message_test_support.h"

namespace Kestro::Protocols {
namespace {

using Testing::Frame;
using Testing::Recorder;

uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void Write32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

std::vector<uint8_t> ClipboardUpdate(const std::string& text) {
    flatbuffers::FlatBufferBuilder builder;
    const auto data = builder.CreateVector(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const auto update = Clipboard::CreateUpdate(builder, static_cast<uint32_t>(text.size()), data);
    const auto control =
        Clipboard::CreateServerControl(builder, Clipboard::ServerControlUnion_Update, update.Union());
    const auto server =
        Clipboard::CreateServerMessage(builder, Clipboard::ServerUnion_ServerControl, control.Union());
    return Frame(builder, Commons::Body_ClipboardServer, server.Union());
}

std::vector<uint8_t> Haptic() {
    flatbuffers::FlatBufferBuilder builder;
    const auto haptic = Controller::CreateHaptic(builder, 1, 2.0f, 3.0f, 4.0f);
    const auto feedback =
        Controller::CreateFeedback(builder, 7, Controller::FeedbackUnion_Haptic, haptic.Union());
    const auto server =
        Controller::CreateServerMessage(builder, Controller::ServerUnion_Feedback, feedback.Union());
    return Frame(builder, Commons::Body_ControllerServer, server.Union());
}

std::vector<uint8_t> CursorShape() {
    flatbuffers::FlatBufferBuilder builder;
    const std::vector<uint8_t> pixels(64, 0xAB);
    const Cursor::ShapeInfo info(2, 4, 4, 16, 0, 0);
    const auto shape = Cursor::CreateShapeDirect(builder, 1, true, false, 0, &info, 64, &pixels);
    return Frame(builder, Commons::Body_CursorServer, Cursor::CreateServerMessage(builder, shape).Union());
}

// Offset (from the start of the bytes) of the root table's vtable entry for
// `field`.
size_t RootVtableEntry(const std::vector<uint8_t>& bytes, int field) {
    const size_t table = 4 + Read32(bytes, 4);
    int32_t soffset;
    std::memcpy(&soffset, bytes.data() + table, 4);
    const size_t vtable = table - soffset;
    return vtable + 4 + 2 * field;
}

TEST(Verification, CorruptedStructureIsRefused) {
    const auto clipboard = ClipboardUpdate("some clipboard text");
    const size_t text_at = [&] {
        const std::string needle = "some clipboard text";
        return static_cast<size_t>(
            std::search(clipboard.begin(), clipboard.end(), needle.begin(), needle.end()) -
            clipboard.begin());
    }();

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
    };
    const std::vector<Case> cases = {
        {"root offset past the end", [](auto& b) { Write32(b, 4, static_cast<uint32_t>(b.size())); }},
        {"root offset zero", [](auto& b) { Write32(b, 4, 0); }},
        {"root offset negative", [](auto& b) { Write32(b, 4, 0x80000000u); }},
        {"vtable outside the buffer", [](auto& b) { Write32(b, 4 + Read32(b, 4), 0x7FFFFFF0u); }},
        {"odd vtable size",
         [](auto& b) {
             const size_t entry = RootVtableEntry(b, 0) - 4;
             b[entry] |= 1;
         }},
        {"vector longer than the buffer", [&](auto& b) { Write32(b, text_at - 4, 0x7FFFFFFFu); }},
        {"vector length that overflows", [&](auto& b) { Write32(b, text_at - 4, 0xFFFFFFFFu); }},
        // The builder puts the 64-bit sequence on an 8-byte boundary; moving its
        // slot by 4 makes it misaligned, which the verifier must refuse rather
        // than let the accessor load it.
        {"misaligned 64-bit field",
         [](auto& b) {
             const size_t entry = RootVtableEntry(b, 1);
             uint16_t voffset;
             std::memcpy(&voffset, b.data() + entry, 2);
             voffset = static_cast<uint16_t>(voffset >= 8 ? voffset - 4 : voffset + 4);
             std::memcpy(b.data() + entry, &voffset, 2);
         }},
        {"prefix shorter than the message",
         [](auto& b) {
             Write32(b, 0, Read32(b, 0) - 16);
             b.resize(b.size() - 16);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = clipboard;
        c.corrupt(bytes);
        Recorder recorder;
        EXPECT_EQ(Testing::DeserializeAll(bytes, recorder), kResultInvalid);
        EXPECT_TRUE(recorder.calls.empty());
    }
    Recorder intact;
    EXPECT_GT(Testing::DeserializeAll(clipboard, intact), 0);
}

// Every single-byte change of a valid message either decodes or is refused;
// the recorder copies every data vector it is given, so a pointer outside the
// message would show up under AddressSanitizer.
TEST(Verification, SingleByteCorruptionNeverReadsOutside) {
    Inputs::Client::PenBatch pens;
    pens.pens.resize(2);
    const std::vector<std::vector<uint8_t>> samples = {ClipboardUpdate("abc"), Haptic(), CursorShape(),
                                                       Serialize(pens)};
    for (const auto& sample : samples) {
        for (size_t at = 0; at < sample.size(); ++at) {
            for (const uint8_t value :
                 {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(sample[at] ^ 0x80)}) {
                // Exactly sized heap copies so that any overread is caught.
                std::vector<uint8_t> bytes(sample);
                bytes[at] = value;
                auto exact = std::make_unique<uint8_t[]>(bytes.size());
                std::memcpy(exact.get(), bytes.data(), bytes.size());
                Recorder recorder;
                const int result = Deserialize(exact.get(), bytes.size(), &recorder);
                EXPECT_TRUE(result < 0 || result == static_cast<int>(bytes.size())) << at;
            }
        }
    }
}

}  // namespace
}  // namespace Kestro::Protocols
