// Every record kind in every version over UDP, decoded by the Python input
// streamer from the protocol's tables: a second reading of the wire format,
// independent of the record writers.
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "input/src/input_udp_channel.h"
#include "testing/peer_process.h"

namespace {

using Fields = std::map<std::string, long long>;

// The record as the streamer prints it: json.dumps with sorted keys.
std::string Rec(std::uint8_t version, Fields fields, int stream = -1, int seq = 0, long long time = 0) {
    // Mirrors the streamer's output per version: version 0 prints only the version and the kind's
    // fields, 1 adds stream and seq, 2 also adds time, and a negative stream prints as 0. So
    // Rec(1, {{"kind", 16}}) gives {"kind": 16, "seq": 0, "stream": 0, "version": 1}.
    fields["version"] = version;
    if (version >= 1) {
        fields["stream"] = stream < 0 ? 0 : stream;
        fields["seq"] = seq;
    }
    if (version == 2) {
        fields["time"] = time;
    }
    // std::map iterates its keys in byte order, and ", " and ": " are json.dumps' default
    // separators, so the built text matches the streamer's line exactly.
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) {
            out += ", ";
        }
        out += "\"" + key + "\": " + std::to_string(value);
    }
    return out + "}";
}

// Fields of a mouse record (kind 0); every mouse-style event below, including finger and scroll
// events, is expected in this shape.
Fields Mouse(long long dx, long long dy, long long data, long long flags) {
    return {{"kind", 0}, {"dx", dx}, {"dy", dy}, {"data", data}, {"flags", flags}};
}

class InputStreamerTest : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(InputStreamerTest, EveryKindAsTheStreamerReadsIt) {
    const std::uint8_t v = GetParam();
    KestroTest::PeerProcess peer({KestroTest::kPython3, KestroTest::PeerScript("streamer/input_streamer.py")});
    bool found = false;
    const std::string port = peer.WaitForLine("port ", &found);
    ASSERT_TRUE(found);
    auto engine = std::make_shared<BaseEngine>("Input");
    engine->start();
    auto channel = std::make_shared<InputUdpChannel>("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), v,
                                                     Kestro::SecretBytes{}, nullptr, [](InputChannelNotification) {},
                                                     std::set<std::int32_t>{AF_INET}, nullptr);
    ASSERT_TRUE(engine->Add(channel));

    // Skips streamer lines that are not records; an empty line turns into "(none)", so a missing
    // record shows up as a failed comparison.
    auto next = [&] {
        for (;;) {
            const std::string line = peer.ReadLine();
            if (line.empty() || line.rfind("rec ", 0) == 0) {
                return line.empty() ? std::string("(none)") : line.substr(4);
            }
        }
    };
    // The first record after Add is the connect record, kind 16, which arrives before any event.
    EXPECT_EQ(next(), Rec(v, {{"kind", 16}}));

    // Each call must be accepted; the records are expected back in call order.
    ASSERT_TRUE(channel->onVirtualKeyEvent(0x41, true, 1001));
    ASSERT_TRUE(channel->onScanCodeEvent(0x11D, true, 1002));
    ASSERT_TRUE(channel->onUnicodeEvent(0x1F600, true, 1003));
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(3, 65535, 7, 1004));
    ASSERT_TRUE(channel->onFingerMoveEvent(4, 9, 10, 20, 1005));
    ASSERT_TRUE(channel->onMouseX2ButtonEvent(1, 5, 6, false, 1, 1006));
    ASSERT_TRUE(channel->onMouseButtonEvent(2, 7, 8, 9, true, 1, 1007));
    ASSERT_TRUE(channel->onFingerTouchEvent(5, 0, 11, 12, true, 1008));
    ASSERT_TRUE(channel->onMouseHScrollEvent(1009, -2.7));
    ASSERT_TRUE(channel->onMouseVScrollEvent(1010, 0.4));
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(-5, 9, 1011));

    // Keyboard, scan-code and unicode records share seq 0..2, while the discrete mouse,
    // finger-touch and scroll records count 0..4 on their own. Absolute, finger and relative moves
    // all carry seq 0. Scroll deltas lose their fraction: -2.7 arrives as data 0xFFFFFFFE (-2 in
    // 32 bits) and 0.4 as 0.
    const std::vector<std::string> expected{
        Rec(v, {{"kind", 1}, {"code", 0x41}, {"flags", 6}}, -1, 0, 1001),
        Rec(v, {{"kind", 1}, {"code", 0x1D}, {"flags", 3}}, -1, 1, 1002),
        Rec(v, {{"kind", 2}, {"code", 0x1F600}, {"down", 1}}, -1, 2, 1003),
        Rec(v, Mouse(65535, 7, 0, 0x8001), 3, 0, 1004),
        Rec(v, Mouse(10, 20, 0, 0x8001), 4, 0, 1005),
        Rec(v, Mouse(5, 6, 2, 0x8100), 1, 0, 1006),
        Rec(v, Mouse(8, 9, 0, 0x8000), 2, 1, 1007),
        Rec(v, Mouse(11, 12, 0, 0x8002), -1, 2, 1008),
        Rec(v, Mouse(0, 0, 0xFFFFFFFE, 0x1000), -1, 3, 1009),
        Rec(v, Mouse(0, 0, 0, 0x0800), -1, 4, 1010),
        Rec(v, Mouse(-5, 9, 0, 0x0001), -1, 0, 1011),
    };
    for (const auto& record : expected) {
        EXPECT_EQ(next(), record);
    }
    engine->Remove(channel);
    engine->stop();
}

// Runs the test once per protocol version, named V0, V1 and V2.
INSTANTIATE_TEST_SUITE_P(Versions, InputStreamerTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

}  // namespace
