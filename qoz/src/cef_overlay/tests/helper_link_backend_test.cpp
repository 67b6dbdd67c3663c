/*
 * Tests HelperLinkBackend with the test itself acting as the helper over an in-process socketpair.
 * SetUp writes the hello before handing one end to InitializeWithLink, then the test writes
 * encoded frames and reads back what the backend sends with ReadUntil. Because the backend only
 * acts while the fake loop turns, both Pump and ReadUntil drive the loop. The tests cover
 * page-message routing and refusal, frame painting and paint validation, the close handshake,
 * console escaping and limits, and a corrupt stream.
 */
#include <poll.h>
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "cef_overlay/tests/helper_link_fixture.h"
#include "platform/browser/ipc_wire.h"
#include "testing/log_capture.h"

namespace QOZ {
namespace {

using namespace KestroPlatform;

// The test plays the helper on the other end of an in-process socketpair.
class InProcessLink : public Testing::HelperLinkFixture {
  protected:
    // The hello is already waiting in the socket before the backend takes fds[0], so
    // InitializeWithLink can find it. TearDown closes only peer.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        Send(Record("hello"), FrameKind::Control);
        // Default settings are enough here: no helper process is launched, because the link is
        // handed over directly.
        backend = std::make_shared<HelperLinkBackend>(loop, app, HelperLinkSettings{});
        ASSERT_TRUE(backend->InitializeWithLink(fds[0], Config()));
    }
    void TearDown() override {
        backend.reset();
        ::close(peer);
    }
    // Builds a record whose source says whether it came from the main frame and from which origin.
    // The origin defaults to empty.
    static CefRefPtr<CefProcessMessage> Record(const char* name, bool main = true, const char* origin = "") {
        auto message = CefProcessMessage::Create(name);
        message->SetSource({main, origin});
        return message;
    }
    void Send(const CefRefPtr<CefProcessMessage>& message, FrameKind kind) {
        // The whole frame must go out in one write; a short write fails the test instead of
        // leaving a partial frame on the link.
        const auto bytes = EncodeMessageFrame(*message, kind);
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads what the viewer sent until a record named `name` arrives (or has
    // arrived unclaimed since an earlier call).
    bool ReadUntil(const std::string& name) {
        uint8_t chunk[4096];
        for (;;) {
            // Drains every complete frame the decoder holds and keeps the name of each decodable
            // record; undecodable payloads are skipped.
            while (auto frame = decoder.Next()) {
                const auto decoded = DecodeMessagePayload(frame->payload);
                if (decoded.message) {
                    seen.push_back(decoded.message->GetName());
                }
            }
            // Only one matching name is claimed, so a later call for the same name needs a further
            // arrival.
            if (const auto found = std::find(seen.begin(), seen.end(), name); found != seen.end()) {
                seen.erase(found);
                return true;
            }
            // The viewer's side only works while its loop turns.
            const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
            // Polls with a 1 ms timeout. Each round that finds nothing to read turns the loop and
            // advances the fake clock by 1 ms, which gives the backend's timers the chance to send
            // something.
            pollfd waiter{peer, POLLIN, 0};
            while (::poll(&waiter, 1, 1) != 1) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
                loop.RunUntilIdle();
                loop.AdvanceBy(std::chrono::milliseconds(1));
            }
            const ssize_t got = ::read(peer, chunk, sizeof(chunk));
            // Zero or a negative result means the backend's end closed or the read failed, so the
            // wait fails rather than spinning.
            if (got <= 0) {
                return false;
            }
            decoder.Feed(std::span<const uint8_t>(chunk, static_cast<std::size_t>(got)));
        }
    }

    // The decoder keeps partial frames between calls, and seen holds names that were read but not
    // yet claimed.
    FrameDecoder decoder;
    std::vector<std::string> seen;
    int peer = -1;
    std::shared_ptr<HelperLinkBackend> backend;
};

TEST_F(InProcessLink, PageCommandsFramesAndCloseTravelTheLink) {
    ASSERT_TRUE(backend->CreateBrowser(Config(), true, 2.0f, events));
    ASSERT_TRUE(ReadUntil("createBrowser"));
    // Before the browser is announced page messages have nowhere to go.
    Send(Record("shutdown", true, kOrigin), FrameKind::ProcessMessage);
    // Sent before afterCreated, so it is counted as a page message without a browser and no
    // application call is made.
    ASSERT_TRUE(Pump([&] { return backend->GetCounters().pageMessagesWithoutBrowser == 1; }));
    // Announcing the browser makes the backend ask for the view rectangle.
    Send(Record("afterCreated"), FrameKind::Control);
    ASSERT_TRUE(ReadUntil("viewRect"));
    Send(Record("shutdown", true, kOrigin), FrameKind::ProcessMessage);
    Send(Record("shutdown", false, kOrigin), FrameKind::ProcessMessage);  // a subframe: refused
    // Of the two shutdowns, only the main-frame one reaches the application, so exactly one call
    // is expected.
    ASSERT_TRUE(Pump([&] { return app->calls.size() == 1; }));
    EXPECT_EQ(app->calls[0].op, "Shutdown");

    // The heartbeat asks for a frame; a painted frame reaches the handler.
    ASSERT_TRUE(ReadUntil("beginFrame"));
    // The frame is 2x1 pixels with 8 bytes of data, four per pixel. Its first pixel's bytes 0x10
    // and 0x80 become firstPixel 0x80000010 in RecordingEvents.
    auto paint = Record("paint");
    paint->GetArgumentList()->SetInt(0, 2);
    paint->GetArgumentList()->SetInt(1, 1);
    paint->GetArgumentList()->SetBinary(2, {0x10, 0, 0, 0x80, 0, 0, 0, 0});
    Send(paint, FrameKind::Control);
    // A 4x4 frame needs 64 bytes but gets 3, so it must be counted as a bad record and paints must
    // stay at 1.
    auto bad = Record("paint");
    bad->GetArgumentList()->SetInt(0, 4);
    bad->GetArgumentList()->SetInt(1, 4);
    bad->GetArgumentList()->SetBinary(2, {1, 2, 3});
    Send(bad, FrameKind::Control);
    ASSERT_TRUE(Pump([&] { return backend->GetCounters().badRecords == 1; }));
    EXPECT_EQ(events->paints, 1);
    EXPECT_EQ(events->firstPixel, 0x80000010u);

    backend->CloseBrowser();
    // Closing is not confirmed until the helper answers with browserClosed.
    EXPECT_FALSE(backend->IsCloseConfirmed());
    ASSERT_TRUE(ReadUntil("closeBrowser"));
    Send(Record("browserClosed"), FrameKind::Control);
    ASSERT_TRUE(Pump([&] { return backend->IsCloseConfirmed(); }));
    EXPECT_TRUE(events->lost.empty());
}

TEST_F(InProcessLink, ConsoleLinesAreCutEscapedAndLimited) {
    std::string line = "token=abc\x1b[2J\n";
    line += std::string(3000, 'x');
    const std::string output = KestroTest::CaptureLog([&] {
        // Twenty identical lines are sent and ten must be dropped, which shows the console output
        // is limited.
        for (int i = 0; i < 20; ++i) {
            auto record = Record("console");
            record->GetArgumentList()->SetInt(0, 1);
            record->GetArgumentList()->SetString(1, line);
            Send(record, FrameKind::Control);
        }
        ASSERT_TRUE(Pump([&] { return backend->GetCounters().consoleDropped == 10; }));
    });
    // No raw escape byte may reach the log, and no run of 1025 x may appear there, so the
    // 3000-byte tail was cut.
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_EQ(output.find(std::string(1025, 'x')), std::string::npos);
    const std::string escaped = EscapeConsoleLine(line, HelperLinkBackend::kMaxConsoleLine);
    EXPECT_EQ(escaped.rfind("token=abc\\x1b[2J\\x0a", 0), 0u) << escaped.substr(0, 40);
    // 1 KiB of input: 14 leading bytes (two escaped to four each), 1010 x, "...".
    EXPECT_EQ(escaped.size(), 20u + 1010u + 3u);
}

TEST_F(InProcessLink, ABrokenStreamLosesTheBrowserOnce) {
    ASSERT_TRUE(backend->CreateBrowser(Config(), false, 1.0f, events));
    // The expected reason shows these bytes make the decoder reject the frame as too long, which
    // breaks the stream.
    const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 1};
    ASSERT_EQ(::write(peer, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
    ASSERT_TRUE(Pump([&] { return !events->lost.empty(); }));
    EXPECT_EQ(events->lost, std::vector<std::string>{"helper link broken (frame too long)"});
    EXPECT_FALSE(backend->HasBrowser());
    // Once the link is broken, this backend can no longer create a browser.
    EXPECT_FALSE(backend->CreateBrowser(Config(), false, 1.0f, events));
}

}  // namespace
}  // namespace QOZ
