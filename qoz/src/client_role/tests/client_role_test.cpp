/*
 * Table-driven tests of the permission list parser and of QOZ::ClientRole, which turns a
 * permission mask and a secondary flag into channel names, stream types, an authentication mask,
 * role predicates and a role name. Each test walks a table of cases and tags every failed
 * expectation with that case's input, so one bad row reports itself without stopping the rest. Log
 * output is captured around the calls that may warn or err, and the tests check both the exact
 * warning lines and how many there are.
 */
#include "client_role/client_role.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

using KestroTest::CaptureLog;
using KestroTest::Contains;

namespace {

using namespace QOZ::Permission;

// Counts non-overlapping occurrences: the next search starts just past the previous match, so
// CountOf("aaaa", "aa") is 2, not 3.
std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(ParsePermissions, ListsToBits) {
    const struct {
        const char* list;
        std::uint16_t bits;
        std::vector<std::string> unknown;  // words warned about, in order
    } cases[] = {
        {"", 0, {}},
        {"video", kVideo, {}},
        {"video,audioin", 65, {}},
        {"all", 511, {}},
        {"all,video", 511, {}},
        {"vmproxy", 128, {}},
        {"video,cursor,input,gamepad,clipboard,audioout,audioin,vmproxy,filetransfer", 511, {}},
        {"Video", 0, {"Video"}},
        {" video", 0, {" video"}},
        {"video,,cursor", 3, {""}},
        {"video,", kVideo, {""}},
        {"video;cursor", 0, {"video;cursor"}},
    };
    // The rows pin the parsing rules. Matching is case-sensitive and nothing is trimmed ("Video",
    // " video"). Only a comma separates words, so "video;cursor" is one unknown word. An empty
    // word between or after commas is warned about as empty text. An unknown word adds no bit,
    // while the known words beside it still do. "all" absorbs any repetition.
    for (const auto& c : cases) {
        // Starts from a value no case expects, so a result left unassigned could not pass as a
        // match.
        std::uint16_t bits = 0xFFFF;
        const std::string out = CaptureLog([&] { bits = ParsePermissions(c.list); });
        EXPECT_EQ(bits, c.bits) << '"' << c.list << '"';
        // The count must match exactly, so an extra warning fails the case even when every
        // expected word appears.
        EXPECT_EQ(CountOf(out, "Unknown permission: "), c.unknown.size()) << '"' << c.list << "\": " << out;
        for (const auto& word : c.unknown) {
            // The level tag and the line feed pin the whole log line, so an expected empty word
            // matches only a warning whose text is empty.
            EXPECT_TRUE(Contains(out, "[warni] Unknown permission: " + word + "\n")) << out;
        }
    }
}

TEST(ClientRole, ChannelTextCountAndStreamTypes) {
    const struct {
        std::uint16_t bits;
        const char* text;
        std::uint64_t count;
        std::set<StreamType> streams;
    } cases[] = {
        {0, "| ", 0, {}},
        {kVmProxy, "| ", 0, {}},
        {65, "| Video | AudioIn | ", 2, {StreamType::VIDEO, StreamType::MICRO}},
        {kAll,
         "| Video | Cursor | Input | Gamepad | Clipboard | AudioOut | AudioIn | FileTransfer | ",
         8,
         {StreamType::VIDEO, StreamType::CURSOR, StreamType::INPUT, StreamType::CONTROLLER,
          StreamType::CLIPBOARD, StreamType::AUDIO, StreamType::MICRO, StreamType::FILETRANSFER}},
        {static_cast<std::uint16_t>(kFileTransfer | kGamepad),
         "| Gamepad | FileTransfer | ",
         2,
         {StreamType::CONTROLLER, StreamType::FILETRANSFER}},
    };
    // The text always opens with "| " and closes each name with " | ", so a mask with no channel,
    // vmproxy alone included, gives just "| " and a count of 0. Names come in one fixed order
    // whatever bits are set: FileTransfer|Gamepad still lists Gamepad first. Gamepad maps to
    // CONTROLLER, AudioOut to AUDIO and AudioIn to MICRO.
    for (const auto& c : cases) {
        const QOZ::ClientRole role(true, c.bits);
        EXPECT_EQ(role.GetChannelsText(), c.text) << c.bits;
        EXPECT_EQ(role.GetChannelCount(), c.count) << c.bits;
        EXPECT_EQ(role.GetChannels(), c.streams) << c.bits;
        EXPECT_EQ(role.GetPermissions(), c.bits);
    }
    // The string constructor parses the list the same way ParsePermissions does, giving the 65 of
    // the parser table.
    EXPECT_EQ(QOZ::ClientRole(false, std::string("video,audioin")).GetPermissions(), 65);
}

TEST(ClientRole, AuthenticationBitsAndDisplayClient) {
    const struct {
        bool secondary;
        std::uint16_t bits;
        std::uint32_t authentication;
        bool displayClient;
    } cases[] = {
        {false, kAll, 510, true},
        {false, kVideo, 2, true},
        {false, kCursor, 16, true},
        {false, kInput, 32, true},
        {false, kGamepad, 64, true},
        {false, kClipboard, 128, true},
        {false, kAudioOut, 8, true},
        {false, kAudioIn, 4, true},
        {false, kFileTransfer, 256, true},
        {false, kVmProxy, 0, true},
        {true, 0, 0, false},
        {true, kVmProxy, 0, false},
        {true, static_cast<std::uint16_t>(kCursor | kInput), 48, false},
        {true, static_cast<std::uint16_t>(kVideo | kCursor | kInput), 50, true},
    };
    // The authentication mask has its own layout. vmproxy contributes nothing, so kAll gives 510,
    // the sum of the eight other single-permission rows. A non-secondary role is a display client
    // in every row. A secondary one is a display client only when video is also held, as the
    // cursor-plus-input row without it shows.
    for (const auto& c : cases) {
        const QOZ::ClientRole role(c.secondary, c.bits);
        EXPECT_EQ(role.GetAuthenticationPermissions(), c.authentication) << c.secondary << " " << c.bits;
        EXPECT_EQ(role.IsDisplayClient(), c.displayClient) << c.secondary << " " << c.bits;
    }
    // The role words give the same results as the masks tested above.
    EXPECT_EQ(ToClientRole("mainscreen").GetAuthenticationPermissions(), 510u);
    EXPECT_TRUE(ToClientRole("extrascreen").IsDisplayClient());
    EXPECT_FALSE(ToClientRole("secondary").IsDisplayClient());
}

// One row of the role table: the expected predicates, the name ToString returns, and the exact
// mask the role holds.
struct RoleCase {
    const char* label;
    QOZ::ClientRole role;
    bool secondary;
    bool mainScreen;
    bool extraScreen;
    const char* text;
    std::uint16_t held;  // the permissions HasPermissions must grant
};

TEST(ClientRole, RoleByPermissionTable) {
    const std::vector<RoleCase> cases = {
        {"mainscreen", ToClientRole("mainscreen"), false, true, false, "mainscreen", kAll},
        {"extrascreen", ToClientRole("extrascreen"), true, false, true, "secondary",
         static_cast<std::uint16_t>(kVideo | kCursor | kInput)},
        {"secondary", ToClientRole("secondary"), true, false, false, "secondary", 0},
        {"front end extrascreen", QOZ::ClientRole(true, static_cast<std::uint16_t>(135)), true, false, true,
         "secondary", 135},
        {"vmproxy only", QOZ::ClientRole(true, std::string("vmproxy")), true, false, false, "secondary",
         kVmProxy},
        {"main without one permission", QOZ::ClientRole(false, static_cast<std::uint16_t>(510)), false, false,
         false, "unknown role", 510},
        {"secondary with all", QOZ::ClientRole(true, kAll), true, false, true, "secondary", kAll},
    };
    // Every single permission, probed one at a time against the held mask.
    const std::array<std::uint16_t, 9> permissions = {kVideo,    kCursor,  kInput,   kGamepad,     kClipboard,
                                                      kAudioOut, kAudioIn, kVmProxy, kFileTransfer};
    for (const auto& c : cases) {
        EXPECT_EQ(c.role.IsSecondary(), c.secondary) << c.label;
        EXPECT_EQ(c.role.IsMainScreen(), c.mainScreen) << c.label;
        EXPECT_EQ(c.role.IsExtraScreen(), c.extraScreen) << c.label;
        // Only the full mask without the secondary flag reads "mainscreen"; 510, one permission
        // short, reads "unknown role", while every secondary role reads "secondary".
        EXPECT_EQ(c.role.ToString(), c.text) << c.label;
        EXPECT_EQ(c.role.GetPermissions(), c.held) << c.label;
        for (std::uint16_t permission : permissions) {
            EXPECT_EQ(c.role.HasPermissions(permission), (c.held & permission) != 0)
                << c.label << " permission " << permission;
        }
        // An empty request is granted to every role, even one holding nothing.
        EXPECT_TRUE(c.role.HasPermissions(0)) << c.label;
        // kAll is granted only to a role holding every bit.
        EXPECT_EQ(c.role.HasPermissions(kAll), c.held == kAll) << c.label;
        // A request of two bits needs both.
        EXPECT_EQ(c.role.HasPermissions(static_cast<std::uint16_t>(kVideo | kAudioIn)),
                  (c.held & kVideo) != 0 && (c.held & kAudioIn) != 0)
            << c.label;
    }
}

TEST(ClientRole, UnknownRoleWordIsLoggedAndGrantsNothing) {
    // Starts from a full main-screen role so the checks below prove the assignment replaced it.
    QOZ::ClientRole role(false, kAll);
    // Role words are case-sensitive: "MainScreen" is not "mainscreen".
    const std::string out = CaptureLog([&] { role = ToClientRole("MainScreen"); });
    EXPECT_TRUE(Contains(out, "[error] undefined role")) << out;
    // The unknown word falls back to a secondary role with no permissions.
    EXPECT_TRUE(role.IsSecondary());
    EXPECT_EQ(role.GetPermissions(), 0);

    const std::string quiet = CaptureLog([&] { role = ToClientRole("secondary"); });
    // A known word logs nothing at all.
    EXPECT_EQ(quiet, "");
}

}  // namespace
