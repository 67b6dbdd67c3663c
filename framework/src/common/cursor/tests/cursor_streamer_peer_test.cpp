// Random cursor shapes of every kind from the Python cursor streamer, whose
// expected images are computed there from the conversion rules: a second
// reading of the conversion, marks included.
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "cursor/src/cursor_transport_channels.h"
#include "testing/await_limit.h"
#include "testing/peer_process.h"

namespace {

// Writes "-" for no pixels. Otherwise it writes each pixel's four bytes lowest first, two hex
// digits each, so 0x80030201 becomes "01020380". `byte` holds two digits plus the terminator.
std::string Hex(const std::vector<std::uint32_t>& pixels) {
    if (pixels.empty()) {
        return "-";
    }
    std::string out;
    char byte[3];
    for (std::uint32_t p : pixels) {
        for (int i = 0; i < 4; ++i) {
            std::snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned>((p >> (8 * i)) & 0xFF));
            out += byte;
        }
    }
    return out;
}

TEST(CursorStreamerTest, RandomShapesOfEachKindMatchTheStreamersImages) {
    constexpr int kCount = 20;
    // The fixed seed 7 makes the peer's random shapes repeat from run to run.
    KestroTest::PeerProcess peer({KestroTest::kPython3, KestroTest::PeerScript("streamer/cursor_streamer.py"),
                                  "--count", std::to_string(kCount), "--seed", "7"});
    bool found = false;
    // The peer prints the port it listens on after "port ". The channel then dials that port on
    // loopback.
    const std::string port = peer.WaitForLine("port ", &found);
    ASSERT_TRUE(found);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> shown;
    auto engine = std::make_shared<BaseEngine>("Cursor");
    engine->start();
    auto channel = std::make_shared<CursorTcpChannel>(
        "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), std::vector<std::uint8_t>{},
        [&](bool visible, std::uint8_t, std::vector<std::uint32_t> pixels, cursor_dxgi_pointer_shape_info_t) {
            std::lock_guard lock(mutex);
            // Each delivery becomes "1 " or "0 " followed by Hex of the pixels, the same text the
            // peer prints after "expect ".
            shown.push_back(std::string(visible ? "1 " : "0 ") + Hex(pixels));
            changed.notify_all();
        },
        [](CursorChannelNotification) {}, std::set<std::int32_t>{AF_INET});
    ASSERT_TRUE(engine->Add(channel));

    std::vector<std::string> expected;
    // Three expectations per count, 60 in all. Lines not starting with "expect " are skipped, and
    // an empty line means the peer's output ended early.
    for (int i = 0; i < 3 * kCount; ++i) {
        std::string line;
        do {
            line = peer.ReadLine();
        } while (!line.empty() && line.rfind("expect ", 0) != 0);
        ASSERT_FALSE(line.empty()) << "shape " << i;
        expected.push_back(line.substr(7));
    }
    {
        std::unique_lock lock(mutex);
        // Waits for at least as many deliveries as expectations, then compares them in order, one
        // shape each.
        ASSERT_TRUE(changed.wait_for(lock, KestroTest::kAwaitLimit,
                                     [&] { return shown.size() >= expected.size(); }))
            << shown.size() << " shown; peer: " << peer.Output().substr(0, 400);
    }
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shown[i], expected[i]) << "shape " << i;
    }
    engine->Remove(channel);
    engine->stop();
}

}  // namespace
