/*
 * Tests App's clipboard and file paths against the fixture's window manager and client. It covers
 * UTF-8 cutting, local text sent whole or cut to App::kMaxClipboardBytes, and server data limited
 * by the sync flag, data type and size. It also checks that updates are held back without the
 * clipboard permission, and that file transfers and drops give the right answer codes.
 */
#include <string>
#include <vector>

#include "app/utf8_cut.h"
#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

// The budget counts bytes, and a cut that would split a multi-byte character backs off to that
// character's start. E.g. "a" plus the three-byte euro with budget 3 keeps only "a", and two euros
// with budget 5 keep one; bytes that are not UTF-8 are cut at the byte.
TEST(Utf8CutTest, CutsAtAWholeCharacter) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string text;
        std::size_t budget;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {"ab" + euro, 3, "ab"},
        {euro + euro, 5, euro},
        {"\xF0\x9F\x98\x80x", 3, ""},  // a four-byte character does not fit
        {std::string(5, '\x80'), 3, std::string(3, '\x80')},  // not UTF-8: byte cut
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QOZ::CutUtf8(c.text, c.budget), c.expected) << c.text.size() << "/" << c.budget;
    }
}

// limit + 1 bytes are cut to limit. limit - 1 bytes plus a euro (limit + 2 bytes) would split the
// euro at the limit, so limit - 1 are sent; empty text sends nothing.
TEST_F(AppFixture, LocalTextIsSentWholeOrCutAtACharacter) {
    ASSERT_EQ(BuildAndInit(), 0);
    const std::size_t limit = QOZ::App::kMaxClipboardBytes;
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string text;
        std::size_t sentBytes;  // 0: nothing sent
    };
    const std::vector<Case> cases = {
        {std::string(limit, 'a'), limit},
        {std::string(limit + 1, 'a'), limit},
        {std::string(limit - 1, 'a') + euro, limit - 1},
        {"", 0},
    };
    for (const Case& c : cases) {
        factory->client->sentTexts.clear();
        Deliver(KestroClipboardDataAsyncEvent{c.text, 0});
        if (c.sentBytes == 0) {
            EXPECT_TRUE(factory->client->sentTexts.empty());
        } else {
            ASSERT_EQ(factory->client->sentTexts.size(), 1u);
            EXPECT_EQ(factory->client->sentTexts[0].size(), c.sentBytes);
        }
    }
    // A server request's answer is sent without the flush and update.
    EXPECT_TRUE(factory->client->calls.empty());
}

// An update asks the server for slot 0. Of the three data events, only the small text reaches the
// local clipboard and exactly one drop is counted; a type-3 request is refused while the type-0
// request reads.
TEST_F(AppFixture, ServerClipboardFollowsTheSyncFlagAndTheSizeLimit) {
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroClipboardUpdateEvent{0, 0, 0});
    EXPECT_EQ(factory->client->calls, (std::vector<std::string>{"ClipboardRequest 0"}));
    Deliver(KestroClipboardDataEvent{0, 0, {'h', 'i'}, 0});
    Deliver(KestroClipboardDataEvent{0, 1, {'x'}, 0});  // not text: ignored
    Deliver(KestroClipboardDataEvent{0, 0, std::vector<uint8_t>(QOZ::App::kMaxClipboardBytes + 1, 'z'), 0});
    EXPECT_EQ(windows->clipboardTexts, (std::vector<std::string>{"hi"}));
    EXPECT_EQ(app->GetDroppedClipboardData(), 1u);

    Deliver(KestroClipboardRequestEvent{0, 0, 0});
    Deliver(KestroClipboardRequestEvent{0, 3, 0});  // not text: refused
    EXPECT_TRUE(windows->Called("ReadClipboard 0"));

    // answered starts at -5, so a sync event left unanswered shows as -5 instead of 0.
    int answered = -5;
    Deliver(KestroClipboardSyncEvent{false, QOZ::CompletionHandle::FromFunction([&](int32_t r) { answered = r; })});
    EXPECT_EQ(answered, 0);
    windows->calls.clear();
    factory->client->calls.clear();
    // With sync off a server update is still requested, its data dropped,
    // and the local clipboard is not read for the server.
    Deliver(KestroClipboardUpdateEvent{0, 0, 0});
    EXPECT_EQ(factory->client->calls, (std::vector<std::string>{"ClipboardRequest 0"}));
    Deliver(KestroClipboardDataEvent{0, 0, {'n', 'o'}, 0});
    Deliver(KestroClipboardRequestEvent{0, 0, 0});
    EXPECT_EQ(windows->clipboardTexts.size(), 1u);
    EXPECT_FALSE(windows->Called("ReadClipboard 0"));
}

// A role with only the video permission sends no ClipboardRequest on an update.
TEST_F(AppFixture, AnUpdateWaitsWhileTheRoleLacksTheClipboard) {
    options->role = QOZ::ClientRole(false, QOZ::Permission::kVideo);
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroClipboardUpdateEvent{0, 0, 0});
    EXPECT_TRUE(factory->client->calls.empty());
}

// Without Init both file commands answer CLIENT_NOT_INITIALIZED. After Init, a client failure to
// send files becomes CLIENT_SEND_FILES_FAILED, a failed cancel answers -1, and both cancels still
// reach the client.
TEST_F(AppFixture, FileTransfersAndDrops) {
    std::vector<int32_t> answers;
    const auto completion = [&] {
        return QOZ::CompletionHandle::FromFunction([&](int32_t r) { answers.push_back(r); });
    };
    Build();
    Deliver(KestroAppStartFileTransferEvent{{"/a"}, completion()});
    Deliver(KestroAppCancelFileTransferEvent{42, completion()});
    EXPECT_EQ(answers, (std::vector<int32_t>{CLIENT_NOT_INITIALIZED, CLIENT_NOT_INITIALIZED}));

    app.reset();
    windows = std::make_shared<FakeWindowManager>();
    answers.clear();
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroAppStartFileTransferEvent{{"/a"}, completion()});
    factory->client->sendFilesResult = -1;
    Deliver(KestroAppStartFileTransferEvent{{"/b"}, completion()});
    Deliver(KestroAppCancelFileTransferEvent{42, completion()});
    factory->client->cancelResult = -1937;
    Deliver(KestroAppCancelFileTransferEvent{43, completion()});
    EXPECT_EQ(answers, (std::vector<int32_t>{0, CLIENT_SEND_FILES_FAILED, 0, -1}));
    EXPECT_EQ(factory->client->cancelled, (std::vector<uint64_t>{42, 43}));

    factory->client->sendFilesResult = 0;
    factory->client->sentFiles.clear();
    // A drop with no files, or a drop on window -1, sends nothing; a drop on window 1 sends all
    // its paths in one call.
    Deliver(KestroWindowDragNDropCompletedEvent{1, {}, 3, 4});
    Deliver(KestroWindowDragNDropCompletedEvent{-1, {"/x"}, 3, 4});
    EXPECT_TRUE(factory->client->sentFiles.empty());
    Deliver(KestroWindowDragNDropCompletedEvent{1, {"/x", "/y"}, 3, 4});
    EXPECT_EQ(factory->client->sentFiles, (std::vector<std::vector<std::string>>{{"/x", "/y"}}));
}

}  // namespace
}  // namespace AppTest
