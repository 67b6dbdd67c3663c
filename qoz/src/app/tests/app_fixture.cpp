/*
 * Gives the fake window manager its map-backed behaviour and the fake factory its creation of
 * client, rendering engines and metric sink. It also implements the fixture's setup, teardown and
 * event delivery. Windows created by the fake land on the lowest screen id present, and the first
 * one created becomes the main window. The fixture gives each instance its own settings file and
 * seeds screen 500 before the test builds the App. Build must run before Deliver, which posts to
 * the fake's loop and then drains it.
 */
#include "app_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "settings/settings.h"

namespace AppTest {

// An unknown screen returns -1 and leaves config untouched; otherwise the whole stored
// configuration is copied out and 0 is returned.
int32_t FakeWindowManager::GetCurrentScreenConfiguration(uint64_t screenId, Settings::ScreenConfiguration& config) {
    const auto it = screens.find(screenId);
    if (it == screens.end()) {
        return -1;
    }
    config = it->second;
    return 0;
}

bool FakeWindowManager::GetScaling(uint64_t screenId, float& scaling) {
    const auto it = screens.find(screenId);
    if (it == screens.end()) {
        return false;
    }
    scaling = it->second.scaling;
    return true;
}

// An unknown screen reports 0 Hz, which is how the App can tell a screen has gone.
float FakeWindowManager::GetRefreshRate(uint64_t screenId) {
    const auto it = screens.find(screenId);
    return it == screens.end() ? 0.0f : it->second.rate;
}

std::vector<uint8_t> FakeWindowManager::GetScreenEDID(uint64_t screenId) {
    // The counter goes up before the lookup, so queries for screens without EDID bytes count too;
    // the EDID cache test depends on this count.
    ++edidQueries;
    const auto it = edids.find(screenId);
    return it == edids.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint64_t> FakeWindowManager::GetScreenIds() {
    std::vector<uint64_t> ids;
    // The ids come out in ascending order because screens is a std::map.
    for (const auto& [id, config] : screens) {
        ids.push_back(id);
    }
    return ids;
}

int32_t FakeWindowManager::CreateWindowWithFrame(PainterType, const WindowFrame& frame) {
    // The call is logged before the failure check, so a failed creation still shows up in calls.
    calls.push_back("CreateWindowWithFrame " + frame.toString());
    if (failWindowCreation) {
        return -1;
    }
    const int32_t id = nextWindowId++;
    // screens.begin() is the lowest id; with the fixture's 500, 600 and 700 every new window
    // starts on 500. With no screens at all, screen stays empty.
    windows[id] = Window{frame, false, frame.state == WindowState::Fullscreen,
                         screens.empty() ? std::nullopt : std::optional<uint64_t>(screens.begin()->first)};
    // Only the first successful creation sets the main window; later windows and removals leave it
    // as it is.
    if (mainWindowId == -1) {
        mainWindowId = id;
    }
    return id;
}

int32_t FakeWindowManager::CreateWindow(PainterType, uint64_t offset, bool fullscreen, float ratio) {
    // The ratio is logged as a truncated tenth-count, so 1.78 becomes "17" and 1.0 becomes "10".
    calls.push_back("CreateWindow " + std::to_string(offset) + " " + (fullscreen ? "full" : "windowed") + " " +
                    std::to_string(static_cast<int>(ratio * 10)));
    if (failWindowCreation) {
        return -1;
    }
    const int32_t id = nextWindowId++;
    // The frame is fixed at 1280 by 720 whatever the screen, and its state follows the fullscreen
    // flag.
    windows[id] = Window{WindowFrame(0, 0, 1280, 720, fullscreen ? WindowState::Fullscreen : WindowState::Windowed),
                         false, fullscreen,
                         screens.empty() ? std::nullopt : std::optional<uint64_t>(screens.begin()->first)};
    if (mainWindowId == -1) {
        mainWindowId = id;
    }
    return id;
}

void FakeWindowManager::RemoveWindow(int32_t windowId) {
    Call("RemoveWindow", windowId);
    // Erasing an unknown id does nothing, but the call is still logged.
    windows.erase(windowId);
}

std::vector<int32_t> FakeWindowManager::GetWindowIds() {
    std::vector<int32_t> ids;
    for (const auto& [id, window] : windows) {
        ids.push_back(id);
    }
    return ids;
}

std::optional<uint64_t> FakeWindowManager::GetWindowScreen(int32_t windowId) {
    const auto it = windows.find(windowId);
    // An unknown window and a window with no screen both yield nullopt.
    return it == windows.end() ? std::nullopt : it->second.screen;
}

// The screen id is stored without checking that it exists in screens, so a test can move a window
// anywhere.
int32_t FakeWindowManager::MoveWindowToScreen(int32_t windowId, uint64_t screenId) {
    const auto it = windows.find(windowId);
    if (it == windows.end()) {
        return -1;
    }
    it->second.screen = screenId;
    return 0;
}

bool FakeWindowManager::ShowWindow(int32_t windowId) {
    Call("ShowWindow", windowId);
    const auto it = windows.find(windowId);
    if (it == windows.end()) {
        return false;
    }
    // Only a known window changes state, but the log entry is written either way, so the log shows
    // attempts, not successes.
    it->second.shown = true;
    return true;
}

bool FakeWindowManager::HideWindow(int32_t windowId) {
    Call("HideWindow", windowId);
    const auto it = windows.find(windowId);
    if (it == windows.end()) {
        return false;
    }
    it->second.shown = false;
    return true;
}

bool FakeWindowManager::IsWindowFullscreen(int32_t windowId) {
    const auto it = windows.find(windowId);
    return it != windows.end() && it->second.fullscreen;
}

void FakeWindowManager::SetWindowFullscreen(int32_t windowId, bool fullscreen) {
    // The log entry holds the flag as 1 or 0, not the window id.
    Call("SetWindowFullscreen", fullscreen);
    const auto it = windows.find(windowId);
    if (it != windows.end()) {
        it->second.fullscreen = fullscreen;
    }
}

WindowFrame FakeWindowManager::GetWindowFrame(int32_t windowId) {
    const auto it = windows.find(windowId);
    return it == windows.end() ? WindowFrame{} : it->second.frame;
}

bool FakeWindowManager::Called(const std::string& entry) const {
    // Needs an exact match of the whole entry, for example "HideWindow 3"; a prefix does not
    // count.
    return std::find(calls.begin(), calls.end(), entry) != calls.end();
}

std::shared_ptr<QOZ::ClientPort> FakeFactory::CreateClient(const QOZ::ClientConfig& config,
                                                           std::weak_ptr<QOZ::DisplayInterface> displayInterface,
                                                           std::shared_ptr<QOZ::AudioDeviceManagerPort>,
                                                           std::shared_ptr<BaseEngine>, int32_t clientId) {
    // Only the most recent client and display are kept, so a second CreateClient replaces what
    // tests read through client.
    display = std::move(displayInterface);
    client = std::make_shared<FakeClient>(config, clientId);
    // The preset result is copied when the client is made, so clientInitResult must be set before
    // the App creates its client.
    client->initResult = clientInitResult;
    return client;
}

std::shared_ptr<QOZ::RenderingEnginePort> FakeFactory::CreateRenderingEngine(int32_t windowId) {
    auto engine = std::make_shared<FakeRenderingEngine>();
    engine->initResult = rendererInitResult;
    // A second engine for the same window id replaces the first in renderers.
    renderers[windowId] = engine;
    return engine;
}

QOZ::AppMetricSender FakeFactory::MetricSender() {
    // Copying the shared pointer into the lambda keeps the vector alive for as long as the App
    // holds the sender, and lets the test read every metric through factory->metrics.
    auto sink = metrics;
    return [sink](std::string_view name, uint32_t, nlohmann::json values) {
        // Each metric becomes an object with "name" and "values"; the uint32_t argument is
        // dropped.
        sink->push_back({{"name", std::string(name)}, {"values", std::move(values)}});
    };
}

AppFixture::AppFixture() {
    // The counter is static and atomic, so fixtures in one process get distinct numbers, and the
    // pid keeps processes apart, for example kestro_app_test_4321_0.json, then _1.
    static std::atomic<int> counter{0};
    settingsPath = (std::filesystem::temp_directory_path() /
                    ("kestro_app_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".json"))
                       .string();
    // A file left by an earlier run with the same pid and counter would otherwise feed stale
    // settings into the App.
    std::filesystem::remove(settingsPath);
    // Settings objects made without a path, as in the display test's Settings(), now read and
    // write this per-test file.
    Settings::SetDefaultFilePath(settingsPath);
    ::unsetenv("NODE_CHANNEL_FD");
    options->vm_uuid = "0c8f3c52-vm";
    options->ip = "10.1.2.3";
    options->port = 7011;
    options->use_cef = false;
    // Screen 500 is the lowest id, so the fake puts every window it creates there unless a test
    // adds a lower one.
    windows->screens[500] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
}

AppFixture::~AppFixture() {
    if (app) {
        // Waits for any pending diagnosis before the App is released.
        app->WaitForDiagnosis();
    }
    app.reset();
    // Clearing the default path before deleting the file keeps later Settings objects from
    // pointing at it.
    Settings::SetDefaultFilePath({});
    std::filesystem::remove(settingsPath);
}

void AppFixture::Build() {
    app = std::make_shared<QOZ::App>(options, platform, windows, caps, factory);
    // The observer and the event handler are attached before Init, so notifications from Init
    // itself are recorded.
    app->AddObserver(observer);
    app->RegisterEventHandler();
}

int32_t AppFixture::BuildAndInit() {
    Build();
    return app->Init();
}

void AppFixture::Deliver(const KestroEvent& event) {
    // PostEvent goes through the App's registered handler onto the manual loop, and RunPending
    // then runs it on the test's thread.
    windows->PostEvent(event);
    windows->loop.RunPending();
}

}  // namespace AppTest
