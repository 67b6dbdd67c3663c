/*
 * Unit tests of the records kept in settings and of the typed accessors over a real file. The
 * record tests cover how screen configurations compare and print, how window frames read old and
 * new JSON forms, how enumeration names parse, and how saved mouse modes convert. Most tests are
 * table-driven, and each case streams its name into the failure message. The file test uses two
 * Settings objects in separate scopes because a Settings writes its file when destroyed, and it
 * parses the file directly between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/settings.h"
#include "settings_test_support.h"

namespace {

using SettingsTest::CaptureLog;
using SettingsTest::Contains;
using SettingsTest::ReadFile;
using SettingsTest::TempFolder;
using SettingsTest::WriteFile;
using json = nlohmann::json;
using Screen = Settings::ScreenConfiguration;

// Position and rotation keep the record's own defaults, so cases that need other values set them
// afterwards, as moved and rotated do.
Screen MakeScreen(uint64_t w, uint64_t h, float rate, float scaling = 1.0f, Screen::Size physical = {}) {
    Screen s;
    s.width = w;
    s.height = h;
    s.rate = rate;
    s.scaling = scaling;
    s.physicalSize = physical;
    return s;
}

TEST(SettingRecordsTest, ScreenConfigurationEquality) {
    struct Case {
        const char* name;
        Screen a;
        Screen b;
        bool equal;
    };
    Screen moved = MakeScreen(1920, 1080, 60);
    moved.posX = 1;
    Screen rotated = MakeScreen(1920, 1080, 60);
    rotated.rotation = 90;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases fix the equality rules. Rates 0.5 Hz apart are equal but 1.1 Hz apart are not, and
    // NaN never equals itself. A logical size matches the other side's physical size in either
    // order, but equal physical sizes alone do not make different pixel sizes equal. Scaling,
    // position and rotation must match exactly, so 2.0 against 2.0001 differs.
    const Case cases[] = {
        {"rates within 1 Hz", MakeScreen(1920, 1080, 59.5f), MakeScreen(1920, 1080, 60), true},
        {"rates 1.1 Hz apart", MakeScreen(1920, 1080, 58.9f), MakeScreen(1920, 1080, 60), false},
        {"NaN rate", MakeScreen(1920, 1080, nan), MakeScreen(1920, 1080, nan), false},
        {"logical size against physical", MakeScreen(1440, 900, 60),
         MakeScreen(2880, 1800, 60, 1, {1440, 900}), true},
        {"physical against logical size", MakeScreen(2880, 1800, 60, 1, {1440, 900}),
         MakeScreen(1440, 900, 60), true},
        {"physical sizes alone", MakeScreen(2880, 1800, 60, 1, {1440, 900}),
         MakeScreen(1920, 1200, 60, 1, {1440, 900}), false},
        {"scaling differs slightly", MakeScreen(1920, 1080, 60, 2.0f), MakeScreen(1920, 1080, 60, 2.0001f),
         false},
        {"position differs", moved, MakeScreen(1920, 1080, 60), false},
        {"rotation differs", rotated, MakeScreen(1920, 1080, 60), false},
    };
    // Both operators are checked so that != cannot drift from ==.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
}

TEST(SettingRecordsTest, TextFormsAndValidity) {
    EXPECT_EQ(MakeScreen(1920, 1080, 59.94f, 1.5f).toString(), "1920x1080 @ 59.94Hz x1.5 (pos: 0,0)");
    EXPECT_EQ(MakeScreen(2880, 1800, 60, 2, {1440, 900}).toString(),
              "2880x1800 @ 60Hz x2 (pos: 0,0) with physical size 1440x900");
    // A physical size with a zero side is left out of the text.
    EXPECT_EQ(MakeScreen(2880, 1800, 60, 2, {1440, 0}).toString(), "2880x1800 @ 60Hz x2 (pos: 0,0)");
    EXPECT_FALSE(Screen{}.isValid());
    EXPECT_FALSE(MakeScreen(1920, 1080, 0).isValid());
    // A NaN rate still counts as valid, unlike a zero one.
    EXPECT_TRUE(MakeScreen(1920, 1080, std::numeric_limits<float>::quiet_NaN()).isValid());

    EXPECT_EQ(WindowFrame{}.toString(), "(0;0) 0x0 (Undefined)");
    EXPECT_FALSE(WindowFrame{}.isValid());
    EXPECT_EQ(WindowFrame(-3, 4, 800, 600, WindowState::Maximized).toString(), "(-3;4) 800x600 (Maximized)");
    // An out-of-range state prints as an empty name.
    EXPECT_EQ(WindowFrame(0, 0, 0, 0, static_cast<WindowState>(9)).toString(), "(0;0) 0x0 ()");

    MicrophoneConfiguration microphone;
    EXPECT_EQ(microphone.toString(),
              "microphone configuration is: enabled=false, followDefault=true, lastId=4294967295");
    std::ostringstream os;
    // The stream operator must give exactly the toString text.
    os << microphone;
    EXPECT_EQ(os.str(), microphone.toString());
}

TEST(SettingRecordsTest, NamesParseWholeTextIgnoringCase) {
    struct Case {
        const char* text;
        std::optional<WindowState> state;
    };
    // Parsing ignores case but must match the whole text, so a prefix, a trailing space or empty
    // text gives nullopt.
    const Case cases[] = {{"windowed", WindowState::Windowed},
                          {"WINDOWED", WindowState::Windowed},
                          {"Fullscreen", WindowState::Fullscreen},
                          {"Window", std::nullopt},
                          {"Windowed ", std::nullopt},
                          {"", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseWindowState(c.text), c.state) << c.text;
    }
    EXPECT_EQ(ParseMouseControl("SMART"), MouseControl::Smart);
    EXPECT_EQ(ParseSavedMouseMode("unlocked"), SavedMouseMode::Unlocked);
    // An out-of-range enumeration value names as an empty string.
    EXPECT_EQ(MouseControlName(static_cast<MouseControl>(7)), "");
}

TEST(SettingRecordsTest, WindowFrameReadsLegacyAndCurrentState) {
    struct Case {
        const char* stored;
        WindowState state;
    };
    // Old files hold a "maximized" boolean: true reads as Maximized and false as Undefined. A
    // "state" text, matched ignoring case, wins over it. An unknown name or nulls give Undefined,
    // and unknown members are ignored.
    const Case cases[] = {
        {R"({"maximized":true})", WindowState::Maximized},
        {R"({"maximized":false})", WindowState::Undefined},
        {R"({"maximized":true,"state":"Windowed"})", WindowState::Windowed},
        {R"({"state":"Sideways"})", WindowState::Undefined},
        {R"({"state":"fullscreen","state2":1})", WindowState::Fullscreen},
        {R"({"state":null,"maximized":null})", WindowState::Undefined},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(c.stored).get<WindowFrame>().state, c.state) << c.stored;
    }
    // Null and missing numbers read as 0, but a value of the wrong JSON type throws type_error,
    // which getValue turns into its default.
    auto frame = json::parse(R"({"origX":-4,"width":10,"height":null})").get<WindowFrame>();
    EXPECT_EQ(frame, WindowFrame(-4, 0, 10, 0, WindowState::Undefined));
    EXPECT_THROW(json::parse(R"({"width":"wide"})").get<WindowFrame>(), json::type_error);
}

TEST(SettingRecordsTest, TypedAccessorsThroughTheFile) {
    TempFolder folder;
    const std::string path = folder.File("config");
    {
        Settings settings(path);
        EXPECT_EQ(settings.getMicrophoneConfiguration(), MicrophoneConfiguration{});
        // A screen that was never stored reads as the invalid default record.
        EXPECT_FALSE(settings.getScreenConfiguration(7).isValid());
        EXPECT_EQ(settings.getMouseControl(), MouseControl::Undefined);
        EXPECT_EQ(settings.getMouseMode(WindowState::Windowed), SavedMouseMode::Undefined);

        settings.setScreenConfiguration(7, MakeScreen(1920, 1080, 60));
        settings.setWindowFrames(WindowFrame(1, 2, 3, 4, WindowState::Fullscreen), 2);
        settings.setMouseControl(MouseControl::Smart);
        settings.setMouseMode(WindowState::Windowed, SavedMouseMode::Locked);
        settings.setMouseMode(WindowState::Windowed, SavedMouseMode::Undefined);  // keeps Locked
        settings.setUsbDevices({{"pad", 1, 2}});
    }
    auto stored = json::parse(ReadFile(path));
    // A parsed object iterates its keys in sorted order, so this list checks the exact set of
    // members written for a screen.
    auto screen = stored["display"]["screens"]["id_7"]["resolution"];
    std::vector<std::string> members;
    for (auto& item : screen.items()) {
        members.push_back(item.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"height", "physicalSize", "posX", "posY", "rate", "rotation",
                                                 "scaling", "width"}));
    // Storing index 2 into an empty list made three entries; the first two are default frames
    // whose state is written as "Undefined".
    EXPECT_EQ(stored["display"]["frames"].size(), 3u);
    EXPECT_EQ(stored["display"]["frames"][0]["state"], "Undefined");
    EXPECT_EQ(stored["mouse_control"], "smart");
    EXPECT_EQ(stored["mouse_mode"]["Windowed"], "Locked");

    {
        Settings settings(path);
        EXPECT_EQ(settings.getScreenConfiguration(7), MakeScreen(1920, 1080, 60));
        EXPECT_EQ(settings.getWindowFrames(2), WindowFrame(1, 2, 3, 4, WindowState::Fullscreen));
        EXPECT_EQ(settings.getWindowFrames(5), std::nullopt);
        // Removing index 0 shifts the Fullscreen frame from index 2 to index 1.
        settings.removeWindowFrame(0);
        EXPECT_EQ(settings.getAllWindowFrames().size(), 2u);
        EXPECT_EQ(settings.getWindowFrames(1)->state, WindowState::Fullscreen);
        EXPECT_EQ(settings.getUsbDevices(), (std::vector<SavedUsbDevice>{{"pad", 1, 2}}));
        settings.clearScreenConfigurations();
        settings.clearMicrophoneConfiguration();
    }
    stored = json::parse(ReadFile(path));
    // Clearing keeps the screens member as an empty object instead of removing it.
    EXPECT_EQ(stored["display"]["screens"], json::object());
}

TEST(SettingRecordsTest, StoredTextsParseAsEnumerations) {
    struct Case {
        const char* stored;
        MouseControl control;
    };
    const Case cases[] = {{R"("SMART")", MouseControl::Smart},
                          {R"("Smart")", MouseControl::Smart},
                          {R"("user")", MouseControl::User},
                          {R"("")", MouseControl::Undefined},
                          {R"("clever")", MouseControl::Undefined}};
    for (const auto& c : cases) {
        // A fresh folder per case gives a fresh path, so each Settings loads its own file rather
        // than a document this process already loaded under that path.
        TempFolder folder;
        const std::string path = folder.File("config");
        WriteFile(path, std::string(R"({"mouse_control":)") + c.stored + "}");
        Settings settings(path);
        // Stored names match ignoring case, and empty or unknown text reads as Undefined.
        EXPECT_EQ(settings.getMouseControl(), c.control) << c.stored;
    }
}

TEST(SettingRecordsTest, SavedMouseModesConversions) {
    SavedMouseModes modes;
    // The Undefined state holds no mode, so this set is dropped; only states that were set appear
    // in the JSON.
    modes.set(WindowState::Undefined, SavedMouseMode::Locked);
    EXPECT_EQ(modes.get(WindowState::Undefined), SavedMouseMode::Undefined);
    modes.set(WindowState::Fullscreen, SavedMouseMode::Locked);
    EXPECT_EQ(json(modes), json::parse(R"({"Fullscreen":"Locked"})"));

    SavedMouseModes read;
    // A bogus stored mode is logged and leaves that state Undefined, while the other entries still
    // read.
    std::string log =
        CaptureLog([&] { read = json::parse(R"({"Windowed":"Bogus","Fullscreen":"unlocked"})"); });
    EXPECT_TRUE(Contains(log, "Failed to stringify the mouse mode 'Bogus'"));
    EXPECT_EQ(read.get(WindowState::Windowed), SavedMouseMode::Undefined);
    EXPECT_EQ(read.get(WindowState::Fullscreen), SavedMouseMode::Unlocked);
}

}  // namespace
