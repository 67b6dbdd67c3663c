// Wire compatibility against independent implementations of the same schemas:
// Python's flatbuffers runtime with code flatc generates at test time, and
// flatc's own JSON conversion.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "message_test_support.h"
#include "testing/peer_process.h"

namespace Kestro::Protocols {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::Recorder;

// Schema directory and the path of the Python peer script, both fixed when the test is built. The
// schemas feed flatc, and the peer is run with the generated code.
const fs::path kSchemas = KESTRO_PROTOCOLS_SCHEMA_DIR;
const fs::path kPeer = fs::path(KestroTest::SourceDir()) / "tests/peers/protocols_wire_peer.py";

// status stays -1 unless the command runner reports one, so a default Outcome never passes a check
// for status 0.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a program with an argument vector (no shell) and collects its stdout.
Outcome RunProgram(const std::vector<std::string>& args) {
    auto result = KestroTest::RunCommand(args);
    return {result.status, std::move(result.output)};
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which the
// unprefixed test checks for.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Collects only the top-level .fbs files in the schema directory, in the directory iterator's
// unspecified order. flatc receives them all at once.
std::vector<std::string> SchemaFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(kSchemas)) {
        if (entry.path().extension() == ".fbs") {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

// Each test gets its own temporary directory, with Python code generated by flatc from every
// schema. A failing ASSERT in SetUp stops the test before its body runs. TearDown deletes the
// directory.
class WirePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-protocols-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the string's writable buffer is passed
        // and then kept as the unique directory path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::vector<std::string> args = {KESTRO_FLATC, "--python", "--no-warnings", "-o",
                                         (dir_ / "gen").string()};
        for (const auto& file : SchemaFiles()) {
            args.push_back(file);
        }
        ASSERT_EQ(RunProgram(args).status, 0) << "flatc --python failed";
    }
    void TearDown() override {
        // The error_code overload keeps cleanup from throwing if the directory is partly gone.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Prepends the interpreter, the peer script and the generated-code directory, so callers pass
    // only the subcommand and its arguments.
    Outcome Python(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", kPeer.string(), (dir_ / "gen").string()});
        return RunProgram(args);
    }

    fs::path dir_;
};

// Compares the three header fields that every callback record carries with the sidecar JSON the
// peer wrote next to each binary.
void ExpectHeader(const Commons::MessageHeader& header, const json& expect) {
    EXPECT_EQ(header.version, expect["version"].get<int>());
    EXPECT_EQ(header.sequence, expect["sequence"].get<int64_t>());
    EXPECT_EQ(header.timestamp, expect["timestamp"].get<int64_t>());
}

// Streamer messages built by Python reach our callbacks with every field.
TEST_F(WirePeer, PythonBuiltStreamerMessagesDecode) {
    // For each seed the peer writes a set of .bin messages, each with a .json file holding the
    // expected field values. Every .bin must decode completely and be counted, and exactly 12 are
    // expected per seed.
    for (const int seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(seed);
        const fs::path out = dir_ / ("server" + std::to_string(seed));
        fs::create_directories(out);
        ASSERT_EQ(Python({"encode", out.string(), std::to_string(seed)}).status, 0);
        int decoded = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().extension() != ".bin") {
                continue;
            }
            SCOPED_TRACE(entry.path().filename().string());
            const auto bytes = ReadFile(entry.path());
            std::ifstream json_in(fs::path(entry.path()).replace_extension(".json"));
            const json expect = json::parse(json_in);
            const std::string kind = expect["kind"];

            // Channel-type messages are checked through the stream-observer interface. All other
            // kinds go through the Recorder, which must record exactly one call.
            if (kind == "channel") {
                Testing::StreamObserverLike observer;
                ASSERT_EQ(Deserialize(bytes.data(), bytes.size(), &observer), static_cast<int>(bytes.size()));
                const auto& message = observer.received.at(0);
                ExpectHeader(message.header, expect);
                EXPECT_EQ(message.type, expect["type"].get<int>());
                EXPECT_EQ(message.outputId, expect["outputId"].get<int32_t>());
                ++decoded;
                continue;
            }
            Recorder recorder;
            ASSERT_EQ(Testing::DeserializeAll(bytes, recorder), static_cast<int>(bytes.size()));
            ASSERT_EQ(recorder.calls.size(), 1u);
            ExpectHeader(recorder.last_header, expect);
            if (kind == "position") {
                EXPECT_EQ(recorder.position->number, expect["number"].get<int32_t>());
                EXPECT_EQ(recorder.position->flags, expect["flags"].get<int>());
                EXPECT_EQ(recorder.position->x, expect["x"].get<int>());
                EXPECT_EQ(recorder.position->y, expect["y"].get<int>());
            } else if (kind == "cursor") {
                const auto& shape = *recorder.cursor;
                EXPECT_EQ(shape.kind, expect["cursorKind"].get<int>());
                EXPECT_EQ(shape.visible, expect["visible"].get<bool>());
                EXPECT_EQ(shape.flag, expect["flag"].get<bool>());
                EXPECT_EQ(shape.value, expect["value"].get<int>());
                const auto info = expect["info"].get<std::vector<int32_t>>();
                EXPECT_EQ((std::vector<int32_t>{shape.info.format, shape.info.width, shape.info.height,
                                                shape.info.pitch, shape.info.hotX, shape.info.hotY}),
                          info);
                EXPECT_EQ(recorder.cursor_bytes, expect["data"].get<std::vector<uint8_t>>());
            } else if (kind == "clipboard") {
                EXPECT_EQ(recorder.clipboard_bytes, expect["data"].get<std::vector<uint8_t>>());
            } else if (kind == "clipboard1") {
                EXPECT_EQ(recorder.calls[0], "clipboard1");
            } else if (kind == "micro_value") {
                EXPECT_EQ(recorder.micro_value->value, expect["value"].get<int>());
            } else if (kind == "micro_flag") {
                EXPECT_EQ(recorder.micro_flag->flag, expect["flag"].get<bool>());
            } else if (kind == "reply") {
                EXPECT_EQ(recorder.reply->request, expect["request"].get<int>());
                EXPECT_EQ(recorder.reply->status, expect["status"].get<int>());
                EXPECT_EQ(recorder.reply->deviceId, expect["deviceId"].get<int>());
                EXPECT_EQ(recorder.reply->index, expect["index"].get<int>());
            } else if (kind == "vibration_value") {
                EXPECT_EQ(recorder.value->deviceId, expect["deviceId"].get<int>());
                EXPECT_EQ(recorder.value->motor1, expect["motors"][0].get<int>());
                EXPECT_EQ(recorder.value->motor2, expect["motors"][1].get<int>());
                EXPECT_EQ(recorder.value->value, expect["value"].get<int>());
            } else if (kind == "vibration_effect") {
                EXPECT_EQ(recorder.effect->deviceId, expect["deviceId"].get<int>());
                EXPECT_EQ(recorder.effect->motor1, expect["motors"][0].get<int>());
                EXPECT_EQ(recorder.effect->motor2, expect["motors"][1].get<int>());
                EXPECT_EQ(
                    std::vector<uint8_t>(recorder.effect->values.begin(), recorder.effect->values.end()),
                    expect["values"].get<std::vector<uint8_t>>());
            } else if (kind == "haptic") {
                EXPECT_EQ(recorder.haptic->deviceId, expect["deviceId"].get<int>());
                // The first haptic value is compared as a 64-bit integer and the other three as
                // floats.
                EXPECT_EQ(recorder.haptic->value0, expect["values"][0].get<int64_t>());
                EXPECT_EQ(recorder.haptic->value1, expect["values"][1].get<float>());
                EXPECT_EQ(recorder.haptic->value2, expect["values"][2].get<float>());
                EXPECT_EQ(recorder.haptic->value3, expect["values"][3].get<float>());
            } else {
                ADD_FAILURE() << "unknown kind " << kind;
            }
            ++decoded;
        }
        // The count guards against a seed that writes fewer files, which would otherwise pass with
        // nothing checked.
        EXPECT_EQ(decoded, 12);
    }
}

// The JSON object the peer prints for each decoded message. prefix_matches true means the peer
// found the length prefix consistent with the file.
json Root(int body_type, json body) {
    return {{"prefix_matches", true}, {"version", 1}, {"body_type", body_type}, {"body", std::move(body)}};
}

// Expected JSON for a pointer built by PointerRecord with the same arguments. The fourth point
// uses the int32 extremes so that neither sign nor width is lost.
json Pointer(int stream_index, int id, int state, bool flag, int base) {
    return {{"streamIndex", stream_index},
            {"id", id},
            {"state", state},
            {"flag", flag},
            {"points", {{base, -base}, {base + 1, 7}, {-base, 0}, {2147483647, -2147483647 - 1}}}};
}

// The encoder-side counterpart of Pointer. The two must be kept in step field by field.
Inputs::Client::PointerInfo PointerRecord(int32_t stream_index, int32_t id, uint8_t state, uint8_t flag,
                                          int32_t base) {
    Inputs::Client::PointerInfo pointer;
    pointer.streamIndex = stream_index;
    pointer.id = id;
    pointer.state = state;
    pointer.flag = flag;
    pointer.point0 = {base, -base};
    pointer.point1 = {base + 1, 7};
    pointer.point2 = {-base, 0};
    pointer.point3 = {2147483647, -2147483647 - 1};
    return pointer;
}

// Every client message our encoders build is read by Python field by field.
TEST_F(WirePeer, PythonDecodesEveryClientMessage) {
    namespace in = Inputs::Client;
    namespace ctl = Controller::Client;
    // Each entry pairs the bytes our encoder wrote with what Python must read. Expected values are
    // taken after the encoders' mappings, so some differ from the inputs: codec 1 is read as 2 and
    // 2 as 1, and gamepad button 25 is read as 18. std::map keeps the file order stable by name.
    std::map<std::string, std::pair<std::vector<uint8_t>, json>> cases;

    cases["inputs_connect"] = {Serialize(in::Connect{}), Root(3, {{"message_type", 1}, {"control", 1}})};
    cases["inputs_ping"] = {Serialize(in::Ping{}), Root(3, {{"message_type", 1}, {"control", 2}})};
    cases["scancode"] = {Serialize(in::Scancode{{}, 17, 1, 0xE05E, 0}), Root(3, {{"message_type", 2},
                                                                                 {"sequence", 17},
                                                                                 {"event_type", 2},
                                                                                 {"pressed", 1},
                                                                                 {"key_type", 1},
                                                                                 {"code", 0xE05E},
                                                                                 {"flags", 0}})};
    cases["virtual_key"] = {Serialize(in::VirtualKey{{}, 255, 0, 0x5B}), Root(3, {{"message_type", 2},
                                                                                  {"sequence", 255},
                                                                                  {"event_type", 2},
                                                                                  {"pressed", 0},
                                                                                  {"key_type", 2},
                                                                                  {"code", 0x5B}})};
    cases["unicode"] = {Serialize(in::Unicode{{}, 0, 1, 0x10FFFF}), Root(3, {{"message_type", 2},
                                                                             {"sequence", 0},
                                                                             {"event_type", 2},
                                                                             {"pressed", 1},
                                                                             {"key_type", 3},
                                                                             {"codepoint", 0x10FFFF}})};
    cases["mouse_move"] = {Serialize(in::MouseMove{{}, 3, 1, -5, 32767, 0}), Root(3, {{"message_type", 2},
                                                                                      {"sequence", 3},
                                                                                      {"event_type", 1},
                                                                                      {"streamIndex", 1},
                                                                                      {"x", -5},
                                                                                      {"y", 32767},
                                                                                      {"absolute", 0},
                                                                                      {"action_type", 1}})};
    cases["mouse_button"] = {Serialize(in::MouseButton{{}, 4, 2, 640, 480, 1, 9, 1}),
                             Root(3, {{"message_type", 2},
                                      {"sequence", 4},
                                      {"event_type", 1},
                                      {"streamIndex", 2},
                                      {"x", 640},
                                      {"y", 480},
                                      {"absolute", 1},
                                      {"action_type", 2},
                                      {"button", 0},
                                      {"pressed", true}})};
    cases["mouse_wheel"] = {Serialize(in::MouseWheel{{}, 5, 0, 0, 0, 0, 1, -2.25f}),
                            Root(3, {{"message_type", 2},
                                     {"sequence", 5},
                                     {"event_type", 1},
                                     {"streamIndex", 0},
                                     {"x", 0},
                                     {"y", 0},
                                     {"absolute", 0},
                                     {"action_type", 3},
                                     {"axis", 1},
                                     {"delta", -2.25}})};
    in::PenBatch pens;
    pens.sequence = 6;
    // Stream index 0x1FF is expected back as 0xFF, so the field keeps only its low 8 bits on the
    // wire. flag 1 is read as true.
    pens.pens.push_back({PointerRecord(0x1FF, -9, 3, 1, 100), 4, {5, 6}, 65535, 1, -32768, 32767});
    pens.pens.push_back({PointerRecord(2, 8, 0, 0, -3), 0, {0, 0}, 0, 0, 0, 0});
    cases["pen_batch"] = {Serialize(pens), Root(3, {{"message_type", 2},
                                                    {"sequence", 6},
                                                    {"event_type", 3},
                                                    {"pens",
                                                     {{{"pointer", Pointer(0xFF, -9, 3, true, 100)},
                                                       {"value0", 4},
                                                       {"pair", {5, 6}},
                                                       {"value1", 65535},
                                                       {"value2", 1},
                                                       {"value3", -32768},
                                                       {"value4", 32767}},
                                                      {{"pointer", Pointer(2, 8, 0, false, -3)},
                                                       {"value0", 0},
                                                       {"pair", {0, 0}},
                                                       {"value1", 0},
                                                       {"value2", 0},
                                                       {"value3", 0},
                                                       {"value4", 0}}}}})};
    in::TouchBatch touches;
    touches.sequence = 7;
    touches.touches.push_back({PointerRecord(1, 2, 1, 1, 5), {1, 2, 3, 4}, {-1, -2, -3, -4}, 10, 65535});
    cases["touch_batch"] = {Serialize(touches), Root(3, {{"message_type", 2},
                                                         {"sequence", 7},
                                                         {"event_type", 4},
                                                         {"touches",
                                                          {{{"pointer", Pointer(1, 2, 1, true, 5)},
                                                            {"rect0", {1, 2, 3, 4}},
                                                            {"rect1", {-1, -2, -3, -4}},
                                                            {"value0", 10},
                                                            {"value1", 65535}}}}})};
    // An empty batch must still carry an empty pens array, not leave the field out.
    cases["empty_pen_batch"] = {
        Serialize(in::PenBatch{}),
        Root(3, {{"message_type", 2}, {"sequence", 0}, {"event_type", 3}, {"pens", json::array()}})};

    cases["cursor_connect"] = {Serialize(Cursor::Client::Connect{}),
                               Root(1, {{"message_type", 1}, {"control", 1}})};
    cases["cursor_message2"] = {Serialize(Cursor::Client::Message2{}),
                                Root(1, {{"message_type", 1}, {"control", 2}})};
    cases["cursor_request"] = {Serialize(Cursor::Client::RequestCursor{}),
                               Root(1, {{"message_type", 1}, {"control", 3}})};

    // Includes byte 0xFF so that the data is checked as raw bytes, not text. size 5 counts every
    // byte.
    const std::string text = "clip\xFF";
    cases["clipboard_update"] = {
        Serialize(Clipboard::Client::Update{{}, 5, reinterpret_cast<const uint8_t*>(text.data())}),
        Root(7, {{"message_type", 1},
                 {"control", 3},
                 {"size", 5},
                 {"data", {'c', 'l', 'i', 'p', 255}},
                 {"data_present", true}})};
    // A default Update still writes its data vector, with data_present true and an empty array.
    cases["clipboard_empty"] = {Serialize(Clipboard::Client::Update{}), Root(7, {{"message_type", 1},
                                                                                 {"control", 3},
                                                                                 {"size", 0},
                                                                                 {"data", json::array()},
                                                                                 {"data_present", true}})};
    cases["clipboard_message1"] = {Serialize(Clipboard::Client::Message1{}),
                                   Root(7, {{"message_type", 1}, {"control", 1}})};
    cases["clipboard_message2"] = {Serialize(Clipboard::Client::Message2{}),
                                   Root(7, {{"message_type", 1}, {"control", 2}})};

    cases["micro_data"] = {Serialize(Micro::Client::DataMessage{{}, {1, 2, 250}}),
                           Root(9, {{"message_type", 1}, {"data", {1, 2, 250}}})};
    cases["micro_codec_pcm"] = {
        Serialize(Micro::Client::CodecMessage{{}, 1, 48000, 2, 16}),
        Root(9, {{"message_type", 2}, {"codec", 2}, {"value0", 2}, {"value1", 16}, {"value2", 48000}})};
    cases["micro_codec_two"] = {
        Serialize(Micro::Client::CodecMessage{{}, 2, 0, 0, 0}),
        Root(9, {{"message_type", 2}, {"codec", 1}, {"value0", 0}, {"value1", 0}, {"value2", 0}})};

    cases["gamepad_connect"] = {Serialize(ctl::Gamepad::Connect{{}, 3, 1, 0x054C, 0x09CC}),
                                Root(5, {{"message_type", 1},
                                         {"control", 1},
                                         {"deviceIndex", 3},
                                         {"device_type", 1},
                                         {"mode", 1},
                                         {"value0", 0x054C},
                                         {"value1", 0x09CC}})};
    cases["vr_connect"] = {
        Serialize(ctl::VrController::Connect{{}, 4, 9}),
        Root(5,
             {{"message_type", 1}, {"control", 1}, {"deviceIndex", 4}, {"device_type", 2}, {"variant", 2}})};
    cases["disconnect"] = {Serialize(ctl::Disconnect{{}, 3}),
                           Root(5, {{"message_type", 1}, {"control", 2}, {"deviceIndex", 3}})};
    cases["message3"] = {Serialize(ctl::Message3{}), Root(5, {{"message_type", 1}, {"control", 3}})};
    cases["dpad"] = {Serialize(ctl::Gamepad::DPad{{}, 1, 0, 1, 1, false}), Root(5, {{"message_type", 2},
                                                                                    {"deviceIndex", 1},
                                                                                    {"event_type", 1},
                                                                                    {"gamepad_type", 1},
                                                                                    {"dpad", {0, 1, 1, 0}}})};
    cases["button"] = {Serialize(ctl::Gamepad::Button{{}, 1, 25, 1}), Root(5, {{"message_type", 2},
                                                                               {"deviceIndex", 1},
                                                                               {"event_type", 1},
                                                                               {"gamepad_type", 2},
                                                                               {"button", 18},
                                                                               {"pressed", true}})};
    cases["axis"] = {Serialize(ctl::Gamepad::Axis{{}, 1, -1, -300}), Root(5, {{"message_type", 2},
                                                                              {"deviceIndex", 1},
                                                                              {"event_type", 1},
                                                                              {"gamepad_type", 3},
                                                                              {"axis", 3},
                                                                              {"value", -300}})};
    cases["trigger"] = {Serialize(ctl::Gamepad::Trigger{{}, 1, 5, 200}), Root(5, {{"message_type", 2},
                                                                                  {"deviceIndex", 1},
                                                                                  {"event_type", 1},
                                                                                  {"gamepad_type", 4},
                                                                                  {"side", true},
                                                                                  {"value", 200}})};
    cases["vr_event1"] = {Serialize(ctl::VrController::Event1{{}, 2, 9, 0.5f}), Root(5, {{"message_type", 2},
                                                                                         {"deviceIndex", 2},
                                                                                         {"event_type", 2},
                                                                                         {"vr_type", 1},
                                                                                         {"input", 2},
                                                                                         {"value", 0.5}})};
    cases["vr_event2"] = {Serialize(ctl::VrController::Event2{{}, 2, 6, 2}), Root(5, {{"message_type", 2},
                                                                                      {"deviceIndex", 2},
                                                                                      {"event_type", 2},
                                                                                      {"vr_type", 2},
                                                                                      {"input", 6},
                                                                                      {"state", 2}})};
    cases["fov"] = {Serialize(ctl::VrController::Fov{{}, 2, -1.0f, 1.0f, 0.75f, -0.75f}),
                    Root(5, {{"message_type", 2},
                             {"deviceIndex", 2},
                             {"event_type", 2},
                             {"vr_type", 3},
                             {"fov", {-1.0, 1.0, 0.75, -0.75}}})};
    cases["ipd"] = {
        Serialize(ctl::VrController::Ipd{{}, 2, 63.5f}),
        Root(5, {{"message_type", 2}, {"deviceIndex", 2}, {"event_type", 2}, {"vr_type", 4}, {"ipd", 63.5}})};
    ctl::VrController::Tracking tracking;
    tracking.deviceIndex = 2;
    tracking.tracking.block0 = {1.0f, 2.0f, 3.0f};
    tracking.tracking.block1 = {4.0f, 5.0f, 6.0f, 7.0f};
    tracking.tracking.block2 = {8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f};
    tracking.tracking.block3 = {-1.0f, -2.0f, -3.0f, -4.0f, -5.0f, 0.125f};
    cases["tracking"] = {Serialize(tracking), Root(5, {{"message_type", 2},
                                                       {"deviceIndex", 2},
                                                       {"event_type", 2},
                                                       {"vr_type", 5},
                                                       {"tracking",
                                                        {{1.0, 2.0, 3.0},
                                                         {4.0, 5.0, 6.0, 7.0},
                                                         {8.0, 9.0, 10.0, 11.0, 12.0, 13.0},
                                                         {-1.0, -2.0, -3.0, -4.0, -5.0, 0.125}}}})};

    // Writes every case to its own file and decodes them all with one Python run. The peer prints
    // one JSON object keyed by file name.
    const fs::path out = dir_ / "client";
    fs::create_directories(out);
    std::vector<std::string> args = {"decode"};
    for (const auto& [name, message] : cases) {
        const auto path = out / (name + ".bin");
        WriteFile(path, message.first);
        args.push_back(path.string());
    }
    const auto outcome = Python(args);
    ASSERT_EQ(outcome.status, 0);
    const json decoded = json::parse(outcome.out);
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(decoded.contains(name + ".bin"));
        const auto& got = decoded[name + ".bin"];
        // Compares whole JSON objects, so any extra or missing field fails, and prints both sides.
        EXPECT_EQ(got, message.second)
            << "python read: " << got.dump() << "\nexpected:    " << message.second.dump();
    }
}

// flatc's own reader agrees on a sample of client messages, and messages that
// flatc builds from JSON reach our callbacks.
TEST_F(WirePeer, FlatcJsonConversionAgrees) {
    const fs::path out = dir_ / "flatc";
    fs::create_directories(out);
    Inputs::Client::MouseButton button;
    button.sequence = 250;
    button.x = -7;
    button.button = 3;
    button.pressed = 1;
    // Fields left unset keep their defaults and are covered only by flatc's JSON output.
    WriteFile(out / "button.bin", Serialize(button));
    Micro::Client::CodecMessage codec;
    codec.codec = 1;
    codec.value2 = 44100;
    WriteFile(out / "codec.bin", Serialize(codec));

    const std::string commons = (kSchemas / "commons.fbs").string();
    // The -- separator marks the following files as binaries to convert. --raw-binary lets flatc
    // read them without checking a file identifier, and --size-prefixed makes it skip our 4-byte
    // prefix. flatc writes a .json file beside each one, named after it.
    ASSERT_EQ(RunProgram({KESTRO_FLATC, "--no-warnings", "--json", "--strict-json", "--raw-binary",
                          "--size-prefixed", "-I", kSchemas.string(), "-o", out.string(), commons, "--",
                          (out / "button.bin").string(), (out / "codec.bin").string()})
                  .status,
              0);
    std::ifstream button_in(out / "button.json");
    const json button_json = json::parse(button_in);
    EXPECT_EQ(button_json["version"], 1);
    // flatc prints union types by name, so the body type and action type are compared as strings.
    EXPECT_EQ(button_json["body_type"], "InputsClient");
    const auto& event = button_json["body"]["message"];
    EXPECT_EQ(event["sequence"], 250);
    EXPECT_EQ(event["event"]["x"], -7);
    EXPECT_EQ(event["event"]["action_type"], "MouseButton");
    EXPECT_EQ(event["event"]["action"]["button"], 3);
    EXPECT_EQ(event["event"]["action"]["pressed"], true);
    std::ifstream codec_in(out / "codec.json");
    const json codec_json = json::parse(codec_in);
    // The codec written as 1 reads back as 2, the same mapping the Python test expects.
    EXPECT_EQ(codec_json["body"]["message"]["codec"], 2);
    EXPECT_EQ(codec_json["body"]["message"]["value2"], 44100);

    const json position = {
        {"version", 1},
        {"sequence", 99},
        {"body_type", "InputsServer"},
        {"body", {{"message_type", "Position"}, {"message", {{"flags", 1}, {"x", -1}, {"y", 1080}}}}}};
    std::ofstream(out / "position.json") << position.dump();
    // The reverse direction: flatc builds a size-prefixed binary from JSON, and our Deserialize
    // must hand the Position to the Recorder with the sequence given in the JSON.
    ASSERT_EQ(RunProgram({KESTRO_FLATC, "--no-warnings", "-b", "--size-prefixed", "-I", kSchemas.string(),
                          "-o", out.string(), commons, (out / "position.json").string()})
                  .status,
              0);
    const auto bytes = ReadFile(out / "position.bin");
    Recorder recorder;
    ASSERT_EQ(Testing::DeserializeAll(bytes, recorder), static_cast<int>(bytes.size()));
    EXPECT_EQ(recorder.position->header.sequence, 99);
    EXPECT_EQ(recorder.position->flags, 1);
    EXPECT_EQ(recorder.position->x, -1);
    EXPECT_EQ(recorder.position->y, 1080);
}

// Another encoder's output: flatc builds the flatbuffer without a prefix and
// the test frames it by hand (u32 length, then the N bytes). Its 64-bit
// fields are aligned to the flatbuffer's own start, 4 bytes off the prefix;
// wherever the framed bytes lie in memory, the message reaches its callback.
TEST_F(WirePeer, UnprefixedFlatbufferFramedByHandIsRead) {
    const fs::path out = dir_ / "unprefixed";
    fs::create_directories(out);
    const json position = {
        {"version", 1},
        {"sequence", 1234567890123},
        {"timestamp", -987654321012},
        {"body_type", "InputsServer"},
        {"body", {{"message_type", "Position"}, {"message", {{"flags", 2}, {"x", 640}, {"y", -3}}}}}};
    std::ofstream(out / "position.json") << position.dump();
    const std::string commons = (kSchemas / "commons.fbs").string();
    // No --size-prefixed here, so the flatbuffer starts at offset 0 and its 64-bit fields are
    // aligned to that start rather than to a prefix.
    ASSERT_EQ(RunProgram({KESTRO_FLATC, "--no-warnings", "-b", "-I", kSchemas.string(), "-o", out.string(),
                          commons, (out / "position.json").string()})
                  .status,
              0);
    const auto flatbuffer = ReadFile(out / "position.bin");
    ASSERT_FALSE(flatbuffer.empty());
    std::vector<uint8_t> framed(4);
    const auto n = static_cast<uint32_t>(flatbuffer.size());
    // Writes the length little-endian byte by byte, so the frame does not depend on host byte
    // order.
    for (int i = 0; i < 4; ++i) {
        framed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    }
    framed.insert(framed.end(), flatbuffer.begin(), flatbuffer.end());

    // The uint64_t elements make the start 8-byte aligned, and size/8 + 2 words leave room for the
    // largest shift. With 100 framed bytes, 14 words give 112 bytes, enough for 7 + 100.
    std::vector<uint64_t> storage(framed.size() / 8 + 2);
    for (size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        auto* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
        std::copy(framed.begin(), framed.end(), at);
        Recorder recorder;
        // Every shift from 0 to 7 places the 64-bit header fields at a different alignment, and
        // each must decode to the same values.
        ASSERT_EQ(Deserialize(at, framed.size(), &recorder), static_cast<int>(framed.size()));
        ASSERT_TRUE(recorder.position.has_value());
        EXPECT_EQ(recorder.position->header.sequence, 1234567890123);
        EXPECT_EQ(recorder.position->header.timestamp, -987654321012);
        EXPECT_EQ(recorder.position->flags, 2);
        EXPECT_EQ(recorder.position->x, 640);
        EXPECT_EQ(recorder.position->y, -3);
    }
}

}  // namespace
}  // namespace Kestro::Protocols
