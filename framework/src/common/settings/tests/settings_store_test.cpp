/*
 * Tests of the settings store as a whole, each in its own TempFolder. They cover the exact bytes
 * written, first runs, version migrations, and what becomes of unreadable or newer files. Others
 * cover atomic replacement while processes are killed or save concurrently, failed saves,
 * serialisation across threads, writes only on change, fallbacks on type errors, and paths that
 * share one document. Settings objects live in inner scopes or CaptureLog lambdas so that the
 * destructor's save has happened before the file is read. The process tests fork children that
 * save in an endless loop and are ended with SIGKILL, since they never return on their own.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "settings_test_support.h"
#include "testing/peer_process.h"

namespace {

using SettingsTest::CaptureLog;
using SettingsTest::Contains;
using SettingsTest::ReadFile;
using SettingsTest::TempFolder;
using SettingsTest::WriteFile;
using json = nlohmann::json;

// Re-serialises a file with Python's json module, a writer independent of ours.
std::string PythonDump(const std::string& path) {
    // Loads the file and prints it with two-space indents, sorted keys and non-ASCII text
    // unescaped, adding no final newline. Comparing bytes against this output pins our writer to
    // that exact format.
    return KestroTest::RunCommand({KestroTest::kPython3, "-c",
                                   "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                                   "encoding='utf-8')), indent=2, sort_keys=True, ensure_ascii=False))",
                                   path})
        .output;
}

TEST(SettingsStoreTest, WrittenBytesMatchAnIndependentWriter) {
    TempFolder folder;
    const std::string path = folder.File("config");
    {
        Settings settings(path);
        settings.updateVersion();
        settings.setBitrateRatio(0.8f);
        settings.setFitToScreen(false);
        settings.setAutomaticMultiscreen(true);
        settings.setGamepadCompatibilityMode(true);
        settings.setMicrophoneConfiguration({true, false, 7});
        Settings::ScreenConfiguration screen;
        screen.width = 2880;
        screen.height = 1800;
        screen.rate = 59.94f;
        screen.posX = -1440;
        screen.scaling = 2.0f;
        screen.physicalSize = {1440, 900};
        settings.setScreenConfiguration(7, screen);
        settings.setWindowFrames(WindowFrame(-5, 10, 800, 600, WindowState::Windowed), 1);
        settings.setMouseMode(WindowState::Windowed, SavedMouseMode::Unlocked);
        settings.setMouseMode(WindowState::Fullscreen, SavedMouseMode::Locked);
        settings.setMouseControl(MouseControl::Smart);
        // The first name mixes a quote, a tab, a control byte and non-ASCII letters to exercise
        // string escaping; the second name is empty.
        settings.setUsbDevices({{"Clé \"USB\"\t\x01 ünïcode", 0x046d, 0xc52b}, {"", 0, 65535}});
        settings.setValue(SettingsKeys::kLastRunDate, std::string("2024-05-17T09-41-07+0200"));
        // Clearing a path that does not exist changes nothing, and the empty list is then stored.
        // The object stored next is cleared back to {}, since clearing keeps the value's type.
        settings.clearValue(json::json_pointer("/empty/list"));
        settings.setValue(json::json_pointer("/empty/list"), std::vector<SavedUsbDevice>{});
        settings.setValue(json::json_pointer("/empty/object"), MicrophoneConfiguration{});
        settings.clearValue(json::json_pointer("/empty/object"));
    }
    const std::string ours = ReadFile(path);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours, PythonDump(path));
    // The float 0.8f is widened to double before writing, so the text of that double is written,
    // not 0.8.
    EXPECT_TRUE(Contains(ours, "\"bitrate_ratio\": 0.800000011920929"));
    EXPECT_TRUE(Contains(ours, "\"scaling\": 2.0"));
    EXPECT_TRUE(Contains(ours, "\"mouse_control\": \"smart\""));
    EXPECT_TRUE(Contains(ours, "\"list\": []"));
    EXPECT_TRUE(Contains(ours, "\"object\": {}"));
    // The file ends without a newline, like the Python output.
    EXPECT_NE(ours.back(), '\n');
    // Personal data: only the user may read the file.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SettingsStoreTest, FirstRunWritesOnlyTheVersion) {
    TempFolder folder;
    const std::string path = folder.File("config");
    std::string log = CaptureLog([&] {
        Settings settings(path);
        settings.updateVersion();
    });
    // With no file, loading logs both failures, and updateVersion leaves a document holding just
    // the version.
    EXPECT_TRUE(Contains(log, "Failed to open (r) "));
    EXPECT_TRUE(Contains(log, "Failed to load settings file "));
    EXPECT_EQ(json::parse(ReadFile(path)), json::parse(R"({"meta":{"version":2}})"));
}

TEST(SettingsStoreTest, VersionUpdateAndMigrations) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    // Version 0 screen ids get the "id_" prefix, and a screens array becomes id_<index>. Legacy
    // display.frame primary and secondary become the frames list, with maximized turned into a
    // state name. A secondary without a primary is dropped along with the frame member, and a
    // non-boolean maximized is left out. A version 2 file is not touched, even with unprefixed
    // ids. Files are compared as parsed JSON, so member order does not matter.
    const Case cases[] = {
        {"version 0 screens get their prefix",
         R"({"display":{"screens":{"1":{"resolution":{"width":1}},"2":{}}}})",
         R"({"display":{"screens":{"id_1":{"resolution":{"width":1}},"id_2":{}}},"meta":{"version":2}})"},
        {"version 0 runs both migrations",
         R"({"display":{"screens":[{"a":1}],"frame":{"primary":{"width":3,"maximized":true}}}})",
         R"({"display":{"screens":{"id_0":{"a":1}},"frames":[{"width":3,"state":"Maximized"}]},"meta":{"version":2}})"},
        {"version 1 frames become a list",
         R"({"meta":{"version":1},"display":{"frame":{"primary":{"origX":1,"maximized":true},)"
         R"("secondary":{"origX":2,"maximized":false}}}})",
         R"({"meta":{"version":2},"display":{"frames":[{"origX":1,"state":"Maximized"},)"
         R"({"origX":2,"state":"Windowed"}]}})"},
        {"a secondary frame alone is dropped",
         R"({"meta":{"version":1},"display":{"frame":{"secondary":{"origX":2}},"fit_to_screen":true}})",
         R"({"meta":{"version":2},"display":{"fit_to_screen":true}})"},
        {"a legacy state that is not a boolean is left out",
         R"({"meta":{"version":1},"display":{"frame":{"primary":{"origX":1,"maximized":"yes"}}}})",
         R"({"meta":{"version":2},"display":{"frames":[{"origX":1}]}})"},
        {"a version 2 file is left alone", R"({"meta":{"version":2},"display":{"screens":{"5":{}}}})",
         R"({"meta":{"version":2},"display":{"screens":{"5":{}}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.File("config");
        WriteFile(path, c.before);
        {
            Settings settings(path);
            settings.updateVersion();
            EXPECT_EQ(settings.getVersion(), 2u);
        }
        EXPECT_EQ(json::parse(ReadFile(path)), json::parse(c.after));
    }
}

TEST(SettingsStoreTest, NewerVersionIsKeptAsideBeforeClearing) {
    TempFolder folder;
    const std::string path = folder.File("config");
    const std::string newer = R"({"meta":{"version":3},"display":{"fit_to_screen":false}})";
    WriteFile(path, newer);
    std::string log = CaptureLog([&] {
        Settings settings(path);
        settings.updateVersion();
    });
    // A version above kCurrentVersion is moved aside byte for byte as ".bad" before the document
    // is cleared to just the version.
    EXPECT_TRUE(Contains(log, "config version too high (3 > 2), clearing..."));
    EXPECT_EQ(json::parse(ReadFile(path)), json::parse(R"({"meta":{"version":2}})"));
    EXPECT_EQ(ReadFile(path + ".bad"), newer);
}

TEST(SettingsStoreTest, UnparsableFileIsKeptAsideAndNotLogged) {
    TempFolder folder;
    const std::string path = folder.File("config");
    // The broken text holds a recognisable value so the log can be checked to carry only the size,
    // never the content.
    const std::string broken = R"({"token": "secret-value-123", "display": )";
    WriteFile(path, broken);
    std::string log = CaptureLog([&] {
        Settings settings(path);
        EXPECT_TRUE(settings.getFitToScreen(true));
        settings.updateVersion();
    });
    EXPECT_TRUE(Contains(log, "Failed to parse "));
    EXPECT_TRUE(Contains(log, std::to_string(broken.size()) + " bytes"));
    EXPECT_TRUE(Contains(log, "Failed to load settings file "));
    EXPECT_FALSE(Contains(log, "secret-value-123"));
    EXPECT_EQ(ReadFile(path + ".bad"), broken);
    EXPECT_EQ(json::parse(ReadFile(path)), json::parse(R"({"meta":{"version":2}})"));

    // A second broken file does not replace the first one kept aside.
    WriteFile(path, "[1,");
    // Load is called directly into a throwaway document. The second broken file goes to ".bad.1"
    // because ".bad" is taken.
    EXPECT_FALSE(Settings::Load(path, *std::make_unique<json>()));
    EXPECT_EQ(ReadFile(path + ".bad"), broken);
    EXPECT_EQ(ReadFile(path + ".bad.1"), "[1,");
}

TEST(SettingsStoreTest, CrashBeforeTheRenameLeavesTheOldFileReadable) {
    TempFolder folder;
    const std::string path = folder.File("config");
    WriteFile(path, R"({"meta":{"version":2},"display":{"fit_to_screen":false}})");
    // What a crash while writing the next version leaves behind.
    WriteFile(path + ".tmp", R"({"meta":{"version":2},"disp)");
    {
        Settings settings(path);
        EXPECT_FALSE(settings.getFitToScreen(true));
        settings.setBitrateRatio(0.5f);
    }
    EXPECT_EQ(json::parse(ReadFile(path)),
              json::parse(R"({"meta":{"version":2},"display":{"fit_to_screen":false,"bitrate_ratio":0.5}})"));
    // The save left no temporary file of its own behind.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        (void)entry;
        ++files;
    }
    // Exactly two entries means the save renamed its own temporary file over the target and left
    // nothing else.
    EXPECT_EQ(files, 2u);  // the file and the earlier crash's leftover
}

TEST(SettingsStoreTest, AProcessKilledWhileSavingLeavesAWholeFile) {
    TempFolder folder;
    const std::string path = folder.File("config");
    const json::json_pointer counter("/test/counter");
    const json::json_pointer padding("/test/padding");
    {
        Settings settings(path);
        // A first whole save with counter 0 and no padding, so the parent always finds a file.
        settings.setValue(counter, 0u);
    }
    // A saving process killed at a different moment each round: the file is
    // always one whole save, never a mix or a truncated one.
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child saves forever, and counter and padding change together in each save.
            for (uint32_t i = 1;; ++i) {
                Settings settings(path);
                settings.setValue(counter, i);
                settings.setValue(padding, std::string(20000 + i % 997, 'x'));
            }
        }
        // A different delay each round, from 20 ms in round 0 to 97 ms in round 11, makes the kill
        // land at varying points of a save.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Parsing without exceptions yields a discarded value on bad text, which the next line
        // checks.
        const json stored = json::parse(ReadFile(path), nullptr, false);
        ASSERT_FALSE(stored.is_discarded()) << "round " << round;
        const uint32_t value = stored["test"]["counter"].get<uint32_t>();
        // The padding length is 20000 + counter % 997, so a file made from parts of two saves
        // fails this check. Counter 0 is the first save, which had no padding.
        if (value > 0) {
            EXPECT_EQ(stored["test"]["padding"].get<std::string>().size(), 20000 + value % 997)
                << "round " << round;
        }
    }
}

TEST(SettingsStoreTest, AnEmptyFileIsKeptAsideLikeAnyUnreadableOne) {
    TempFolder folder;
    const std::string path = folder.File("config");
    WriteFile(path, "");
    json document = json::parse(R"({"kept":true})");
    // An empty file fails like unparsable text: the passed document is left as it was and the file
    // is renamed aside, so the path no longer exists.
    EXPECT_FALSE(Settings::Load(path, document));
    EXPECT_EQ(document, json::parse(R"({"kept":true})"));
    EXPECT_TRUE(std::filesystem::exists(path + ".bad"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Two processes save the same file over and over while this one reads it:
// every read sees one whole save.
TEST(SettingsStoreTest, TwoSavingProcessesNeverShowAPartialFile) {
    TempFolder folder;
    const std::string path = folder.File("config");
    {
        Settings settings(path);
        settings.setValue(json::json_pointer("/test/counter"), 0u);
    }
    std::vector<pid_t> savers;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (uint32_t i = 1;; ++i) {
                Settings settings(path);
                settings.setValue(json::json_pointer("/test/counter"), i);
                // Each process pads with its own letter, 'a' or 'b', and uses a length that
                // changes with the counter.
                settings.setValue(json::json_pointer("/test/padding"), std::string(4000 + i % 97, 'a' + p));
            }
        }
        savers.push_back(pid);
    }
    int bad = 0;
    std::string example;
    for (int read = 0; read < 3000; ++read) {
        const std::string text = ReadFile(path);
        const json stored = json::parse(text, nullptr, false);
        // A read counts as bad if it does not parse or lacks the test member. The start of the
        // last such text is kept for the failure message.
        if (stored.is_discarded() || !stored.contains("test")) {
            ++bad;
            example = text.substr(0, 80);
        }
    }
    // The savers are killed before the check so that a failure does not leave them running.
    for (const pid_t pid : savers) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(bad, 0) << "e.g. \"" << example << "\"";
}

TEST(SettingsStoreTest, FailedSavesKeepTheOldFile) {
    TempFolder folder;
    const std::string path = folder.File("config");
    const std::string original = R"({"meta":{"version":2}})";
    WriteFile(path, original);

    // Invalid UTF-8 cannot be serialised.
    std::string log = CaptureLog([&] {
        Settings settings(path);
        // Invalid UTF-8 is stored but makes serialising fail, so the save fails and the file on
        // disk keeps its old bytes.
        settings.setValue(json::json_pointer("/name"), std::string("\xff\xfe"));
    });
    EXPECT_TRUE(Contains(log, "Can't save settings file "));
    EXPECT_EQ(ReadFile(path), original);

    // No folder to hold the temporary file.
    TempFolder other;
    // The folder "missing" is never created, so opening the temporary file fails and the target is
    // never created either.
    const std::string blocked = other.File("missing/config");
    log = CaptureLog([&] {
        Settings settings(blocked);
        settings.setFitToScreen(false);
    });
    EXPECT_TRUE(Contains(log, "Failed to open (w) " + blocked + ".tmp."));
    EXPECT_FALSE(std::filesystem::exists(blocked));
}

TEST(SettingsStoreTest, ConcurrentAccessLosesNoUpdate) {
    TempFolder folder;
    const std::string path = folder.File("config");
    constexpr int kThreads = 8;
    constexpr int kIncrements = 25;
    const json::json_pointer counter("/test/counter");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIncrements; ++i) {
                Settings settings(path);
                // The read and the write share one Settings, which holds the process-wide lock for
                // its whole life, so no thread can slip in between. Eight threads of 25 increments
                // must give 200.
                settings.setValue(counter, settings.getValue<uint32_t>(counter, 0) + 1);
                settings.setValue(json::json_pointer("/test/thread" + std::to_string(t)),
                                  static_cast<uint32_t>(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto stored = json::parse(ReadFile(path));
    EXPECT_EQ(stored["test"]["counter"], kThreads * kIncrements);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's own member ends at its last index, 24.
        EXPECT_EQ(stored["test"]["thread" + std::to_string(t)], kIncrements - 1);
    }
}

TEST(SettingsStoreTest, OnlyChangesAreWritten) {
    TempFolder folder;
    const std::string path = folder.File("config");
    {
        Settings settings(path);
        settings.setFitToScreen(true);
        settings.setBitrateRatio(0.8f);
        settings.setWindowFrames(WindowFrame(0, 0, 10, 10, WindowState::Windowed), 0);
    }
    // Deleting the file shows whether the next object writes it again.
    std::filesystem::remove(path);
    {
        Settings settings(path);  // the document stays in memory: no reload
        // Storing the same values again, clearing a missing path and passing Undefined modes leave
        // the object unmodified, so no save recreates the file.
        settings.setFitToScreen(true);
        settings.setBitrateRatio(0.8f);
        settings.setWindowFrames(WindowFrame(0, 0, 10, 10, WindowState::Windowed), 0);
        settings.clearValue(json::json_pointer("/not/there"));
        settings.setMouseMode(WindowState::Windowed, SavedMouseMode::Undefined);
        settings.setMouseControl(MouseControl::Undefined);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        Settings settings(path);
        // Clearing the frames changes the document, so this save writes the file with an empty
        // list.
        settings.clearWindowFrames();
    }
    EXPECT_EQ(json::parse(ReadFile(path))["display"]["frames"], json::array());
}

TEST(SettingsStoreTest, ReadsFallBackToDefaultsOnTypeErrors) {
    TempFolder folder;
    const std::string path = folder.File("config");
    WriteFile(path, R"({"display":{"fit_to_screen":1,"bitrate_ratio":true,"frames":[{"width":"wide"}]},)"
                    R"("meta":{"last_run_date":5},"gamepad":{"compatibility_mode":null}})");
    // The object is built outside CaptureLog, so only the messages of the reads below are
    // captured.
    Settings settings(path);
    std::string log = CaptureLog([&] {
        // The number 1 does not convert to a bool, so the default is returned and the failure is
        // logged.
        EXPECT_TRUE(settings.getFitToScreen(true));
        EXPECT_TRUE(settings.getAllWindowFrames().empty());
        // last_run_date holds a number, so the default "none" is returned.
        EXPECT_EQ(settings.getLastRunDate("none"), "none");
        EXPECT_TRUE(settings.getGamepadCompatibilityMode(true));
    });
    EXPECT_TRUE(Contains(log, "Can't GET setting value /display/fit_to_screen: "));
    EXPECT_TRUE(Contains(log, "Can't GET setting value /display/frames: "));
    EXPECT_TRUE(Contains(log, "Can't GET setting value /gamepad/compatibility_mode: "));
    // Numbers also read booleans.
    EXPECT_EQ(settings.getBitrateRatio(0.5f), 1.0f);
}

TEST(SettingsStoreTest, StoresThatCannotResolveTheirPointerChangeNothing) {
    TempFolder folder;
    const std::string path = folder.File("config");
    WriteFile(path, R"({"display":5,"usb":[1]})");
    std::string log = CaptureLog([&] {
        Settings settings(path);
        // A pointer through a number, or a non-numeric token into an array, cannot be resolved.
        // Each store logs its failure and leaves the document unmodified, so no save rewrites the
        // file, which keeps its exact bytes.
        settings.setFitToScreen(false);
        settings.setValue(json::json_pointer("/usb/devices"), true);
        settings.clearValue(json::json_pointer("/display/frames"));
    });
    EXPECT_TRUE(Contains(log, "Can't SET setting value /display/fit_to_screen: "));
    EXPECT_TRUE(Contains(log, "Can't SET setting value /usb/devices: "));
    EXPECT_TRUE(Contains(log, "Can't CLEAR setting value /display/frames: "));
    EXPECT_EQ(ReadFile(path), R"({"display":5,"usb":[1]})");
}

TEST(SettingsStoreTest, WithoutAnyPathTheObjectIsInert) {
    // The default path must still be empty here; the test below resets it to empty at its end.
    ASSERT_TRUE(Settings::GetDefaultFilePath().empty());
    std::string log = CaptureLog([] {
        // With no path nothing is loaded or stored: sets are dropped, reads give the default and
        // the version reads 0.
        Settings settings;
        settings.setFitToScreen(false);
        EXPECT_TRUE(settings.getFitToScreen(true));
        settings.updateVersion();
        EXPECT_EQ(settings.getVersion(), 0u);
    });
    EXPECT_TRUE(Contains(log, "Can't load settings file: no file path specified"));
}

TEST(SettingsStoreTest, PathsNamingOneFileShareOneDocument) {
    TempFolder folder;
    const std::string absolute = folder.File("config");
    // The default path is process-wide, so it is reset to empty at the end of this test.
    Settings::SetDefaultFilePath(absolute);
    {
        Settings settings;  // default path
        settings.setFitToScreen(false);
    }
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
    {
        // A relative path with "." and ".." components, taken from the new working folder, names
        // the same file and so the same loaded document.
        Settings settings("./sub/../config");
        EXPECT_FALSE(settings.getFitToScreen(true));
        WriteFile(absolute, R"({"display":{"fit_to_screen":true}})");  // another program
    }
    {
        Settings settings("config");
        EXPECT_FALSE(settings.getFitToScreen(true));  // not read back once loaded
    }
    // Restores the working folder and, next, the empty default path that other tests expect.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    Settings::SetDefaultFilePath({});
}

TEST(SettingsStoreTest, RunStartDateIsSavedOncePerProcess) {
    TempFolder folder;
    const std::string path = folder.File("config");
    std::string log = CaptureLog([&] {
        Settings settings(path);
        settings.saveRunStartDate("2024-05-17T09-41-07+0200");
        // The second call is refused with a log message, and the first date stays stored.
        settings.saveRunStartDate("2024-05-18T09-41-07+0200");
        EXPECT_EQ(settings.getLastRunDate(""), "2024-05-17T09-41-07+0200");
    });
    EXPECT_TRUE(Contains(log, "Run start date already saved"));
}

}  // namespace
