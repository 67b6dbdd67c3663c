// The server's request for the local clipboard: answered only when
// synchronisation is on and the session holds the clipboard permission.
#include "app_fixture.h"

namespace AppTest {
namespace {

// Each case rebuilds the app with a fresh window manager and one screen, turns sync off by event
// where the case asks for it, then requests slot 0. The "no clipboard permission" case clears only
// that bit from the "all" mask, and only the "all" case reads the local clipboard for the server.
TEST_F(AppFixture, LocalClipboardLeavesOnlyWithSyncAndPermission) {
    struct Case {
        const char* name;
        uint16_t permissions;
        bool sync;
        bool sent;
    };
    const Case cases[] = {
        {"all", 511, true, true},
        {"no clipboard permission", 511 & ~QOZ::Permission::kClipboard, true, false},
        {"sync off", 511, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        windows = std::make_shared<FakeWindowManager>();
        windows->screens[500] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
        options->role = QOZ::ClientRole(false, c.permissions);
        options->disable_state_timeout = true;
        ASSERT_EQ(BuildAndInit(), 0);
        if (!c.sync) {
            Deliver(KestroClipboardSyncEvent{false, {}});
        }
        Deliver(KestroClipboardRequestEvent{0, 0, 0});
        EXPECT_EQ(windows->Called("ReadClipboard 0"), c.sent);
    }
}

// Build alone starts no client, so the request reads nothing.
TEST_F(AppFixture, WithoutAClientTheLocalClipboardStays) {
    Build();
    Deliver(KestroClipboardRequestEvent{0, 0, 0});
    EXPECT_FALSE(windows->Called("ReadClipboard 0"));
}

}  // namespace
}  // namespace AppTest
