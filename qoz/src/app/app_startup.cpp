// Start-up: Init checks the state, opens the launcher link and checks the
// start-up budget; InitAll starts every component in order. Any failure
// records its code and reason and runs StopAll, so the program ends with the
// matching exit code.
#include <cstdlib>
#include <map>
#include <string_view>

#include <net/if.h>

#include "app/app.h"
#include "app/exit_codes.h"
#include "comchan/com_chan_interface.h"
#include "comchan/launcher_descriptor.h"
#include "core/base_engine.h"
#include "engine_utils/engine_utils.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "logger/src/platform_description/platform_description.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "state_monitor/renderer_state_timeouts.h"
#include "state_monitor/state_monitor.h"
#include "utils/defines.h"
#include "utils/jwt_helpers.h"
#include "utils/network_utils.h"

#ifndef KESTRO_SOURCE_REVISION
#define KESTRO_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace QOZ {

namespace {

// The last start-up step the budget covers (Ready).
constexpr int32_t kLastBudgetStep = 37;
// The window of a new session takes this share of its screen.
constexpr float kWindowSizeRatio = 0.8f;
// Extra-screen windows are spread by this many points per output.
constexpr uint64_t kExtraScreenOffset = 100;
// At most one "weak_ptr_invalid" metric per this period.
constexpr std::chrono::seconds kInvalidPointerMetricPeriod{2};

// Metric label for the profile; any value other than the three named profiles reports "undefined".
std::string_view StreamingProfileMetricName(StreamingProfile profile) {
    switch (profile) {
        case StreamingProfile::Speed:
            return "speed";
        case StreamingProfile::Reliability:
            return "reliability";
        case StreamingProfile::Manual:
            return "manual";
        default:
            return "undefined";
    }
}

std::string_view VmProviderName(VmProvider provider) {
    switch (provider) {
        case VmProvider::Legacy:
            return "Legacy";
        case VmProvider::OpenStack:
            return "OpenStack";
        case VmProvider::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

// The list ends with an entry whose index is 0, so a non-zero first index means at least one
// interface exists. A failing if_nameindex counts as none.
bool HasNetworkInterface() {
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) {
        return false;
    }
    const bool any = list[0].if_index != 0;
    if_freenameindex(list);
    return any;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsAlnum(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Four dot-separated groups of one to three decimal digits.
bool IsIpv4Literal(std::string_view text) {
    int groups = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (IsDigit(c)) {
            if (++digits > 3) {
                return false;
            }
        } else if (c == '.' && digits > 0 && groups < 3) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

// A traceroute target goes into a child program's arguments: only an IP
// literal or a plain host name (labels of letters, digits and hyphens, none
// starting with a hyphen) is accepted, so it can never read as an option.
bool IsSafeTracerouteHost(std::string_view host) {
    // These are the DNS limits on the length of a whole name and of one label.
    constexpr std::size_t kMaxHostLength = 253;
    constexpr std::size_t kMaxLabelLength = 63;
    if (host.empty() || host.size() > kMaxHostLength) {
        return false;
    }
    // Any colon switches to the IPv6 check. That check accepts only hexadecimal digits, colons and
    // dots, and does not check their layout. No hyphen can appear in such a host.
    if (host.find(':') != std::string_view::npos) {
        // An IPv6 literal: hexadecimal digits, colons and dots only.
        for (const char c : host) {
            if (!IsDigit(c) && c != ':' && c != '.' && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
                return false;
            }
        }
        return true;
    }
    // label counts the characters of the current label, and a hyphen is accepted only after its
    // first character. "a-b.c" passes; "-a", "a..b" and ".a" fail.
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (IsAlnum(c) || (c == '-' && label > 0)) {
            if (++label > kMaxLabelLength) {
                return false;
            }
        } else {
            return false;
        }
    }
    // A trailing dot leaves label at 0, so "a.b." is rejected.
    return label > 0;
}

// The sum of the start-up steps' time-outs, in whole seconds per step.
int32_t TotalStartupBudgetSeconds() {
    // Only steps with ids 0 to 37 count, and each time-out is truncated to whole seconds: 2500 ms
    // adds 2 and 800 ms adds 0.
    int32_t total = 0;
    for (const auto& [step, timeoutMs] : RendererStateTimeoutsMs()) {
        const auto id = static_cast<int32_t>(step);
        if (id >= 0 && id <= kLastBudgetStep) {
            total += static_cast<int32_t>(timeoutMs / 1000);
        }
    }
    return total;
}

}  // namespace

// The code and reason are stored before StopAll, so StopAll reports them in its exit message and
// notifications.
int32_t App::FailStartup(int32_t code, QuitReason reason) {
    quitCode = code;
    quitReason = reason;
    StopAll();
    return ErrorCodeToExitCode(code);
}

// Init runs only from Stopped while stopped is false. Since StopAll sets stopped for good, an app
// that has stopped cannot be initialised again. Init returns 0, APP_INVALID_STATE or a process
// exit code.
int32_t App::Init() {
    KLOG_INFO("Starting App init...");
    AppState expected = AppState::Stopped;
    if (stopped || !state.compare_exchange_strong(expected, AppState::Initializing)) {
        return APP_INVALID_STATE;
    }
    automaticFramerate = !options->disable_automatic_framerate;
    if (!options->token.Reveal().empty()) {
        (void)KestroUtils::DecodeJwt(options->token.Reveal().c_str());
    }

    // The launcher link is opened only when NODE_CHANNEL_FD is set in the environment and the
    // renderer supports the link.
    if (std::getenv("NODE_CHANNEL_FD") != nullptr && rendererCapabilities->launcherChannel) {
        const auto descriptor = ReadLauncherDescriptor();
        if (!descriptor || !InitComChan(*descriptor)) {
            KLOG_INFO("Failed to init ComChanInterface");
            return FailStartup(COMCHAN_FAILED_TO_INITIALIZE, QuitReason::RendererFatalError);
        }
        // The shared copy keeps the wait state alive for the whole wait.
        const auto wait = launcherWait;
        {
            std::unique_lock lock(wait->mutex);
            KLOG_INFO("Waiting for ComChanInterface to be ready...");
            const auto deadline = std::chrono::steady_clock::now() + launcherReadyTimeout;
            // IsReady is checked before each wait and after each wake-up. This covers a started
            // event that came before the wait began, and also spurious wake-ups. The loop ends on
            // ready or at the deadline.
            while (!comChan->IsReady() && wait->ready.wait_until(lock, deadline) != std::cv_status::timeout) {
            }
        }
        // Checked again because the loop also ends when the deadline passes.
        if (!comChan->IsReady()) {
            KLOG_INFO("Failed to init ComChanInterface");
            return FailStartup(COMCHAN_FAILED_TO_INITIALIZE, QuitReason::RendererFatalError);
        }
    }

    // A value of 0 or less disables the check. Otherwise it is compared with the step total in
    // seconds: a 30 s budget against steps summing to 45 s ends start-up.
    const int64_t maxStartup = options->max_startup_timeout;
    if (maxStartup > 0) {
        KLOG_INFO("Max startup timeout: {}", maxStartup);
        const int32_t total = TotalStartupBudgetSeconds();
        KLOG_INFO("Total steps timeout: {}s", total);
        if (maxStartup < total) {
            KLOG_FATAL("Max startup timeout is too short");
            return FailStartup(RENDERER_STATE_STARTUP_TIMEOUT_TOO_SHORT, QuitReason::RendererFatalError);
        }
    }
    // On failure InitAll has already run StopAll through FailStartup, so only the exit code is
    // left to compute.
    if (InitAll() != 0) {
        return ErrorCodeToExitCode(quitCode);
    }
    return 0;
}

// The action is registered before the channel is started with the descriptor. The channel's
// callback wakes Init's wait and forwards every channel event to the window manager's queue. The
// channel becomes an observer only when Init returns 0.
bool App::InitComChan(int descriptor) {
    KLOG_INFO("Init ComChan and wait for it to be started to continue full init");
    const std::weak_ptr<App> weakApp = WeakSelf();
    comChan = std::make_shared<ComChanInterface>();
    // The action is registered before the link starts, so no request can
    // find the registry half filled.
    comChan->RegisterAction(ActionType::WindowVisibility, [weakApp](const nlohmann::json& args) {
        const auto app = weakApp.lock();
        if (!app) {
            ReportInvalidPointer("App", __LINE__);
            return;
        }
        nlohmann::json copy = args;
        // The action is called by the channel, and the arguments are copied and applied later on
        // the window manager's loop.
        app->windowManager->PostTask([weakApp, copy = std::move(copy)] {
            if (const auto strong = weakApp.lock()) {
                strong->ApplyWindowVisibility(copy);
            } else {
                ReportInvalidPointer("App", __LINE__);
            }
        });
    });
    const auto wait = launcherWait;
    const int result = comChan->Init(descriptor, [weakApp, wait](const KestroComChanEvents& event) {
        const auto app = weakApp.lock();
        if (!app) {
            ReportInvalidPointer("App", __LINE__);
            return;
        }
        const bool started = std::holds_alternative<KestroComChanStartedEvent>(event);
        // Only while the app is Initializing does a started event wake the waiter; after that it
        // is only forwarded.
        if (started && app->state.load() == AppState::Initializing) {
            std::lock_guard lock(wait->mutex);
            wait->ready.notify_all();
        }
        // Every event is posted to the loop, including the started event that woke the waiter.
        std::visit([&app](const auto& inner) { app->windowManager->PostEvent(MakeKestroEvent(inner)); }, event);
    });
    if (result != 0) {
        KLOG_INFO("Failed to init ComChanInterface");
        return false;
    }
    AddObserver(comChan);
    return true;
}

// Values other than "visible" and "hidden" are only logged. "visible" shows only the windows whose
// rendering started, while "hidden" hides every window.
void App::ApplyWindowVisibility(const nlohmann::json& args) {
    KLOG_INFO("WindowVisibility action with args {}", args.dump());
    if (!args.is_object() || !args.contains("visibility") || !args["visibility"].is_string()) {
        return;
    }
    const auto& visibility = args["visibility"].get_ref<const std::string&>();
    if (visibility == "visible") {
        for (const int32_t windowId : renderingStartedWindows) {
            windowManager->ShowWindow(windowId);
        }
        windowsShown = true;
        UpdateMouseMode();
    } else if (visibility == "hidden") {
        for (const int32_t windowId : windowManager->GetWindowIds()) {
            windowManager->HideWindow(windowId);
        }
        windowsShown = false;
        UpdateMouseMode();
    }
}

// The VM address is used when it is an IPv4 literal, and for OpenStack only if a network interface
// exists. Otherwise the speedtest URL's host is used, then SpeedTestHostName of the address. A
// host that fails the safety check clears tracerouteHost.
void App::SetTracerouteHost(const std::string& speedtestUrl, const std::string& vmAddress, VmProvider provider) {
    std::string host;
    if (IsIpv4Literal(vmAddress) && (provider != VmProvider::OpenStack || HasNetworkInterface())) {
        host = vmAddress;
    } else if (const auto parts = KestroUtils::SplitUrl(speedtestUrl); !parts.host.empty()) {
        host = parts.host;
    } else {
        host = SpeedTestHostName(vmAddress);
        if (host.empty()) {
            KLOG_ERROR("Hostname has invalid format, traceroute disabled: '{}'", vmAddress);
            return;
        }
    }
    if (!IsSafeTracerouteHost(host)) {
        KLOG_ERROR("Traceroute host '{}' is not a plain host name or address, traceroute disabled", host);
        tracerouteHost.clear();
        return;
    }
    tracerouteHost = host;
    KLOG_INFO("Traceroute host set to {}", tracerouteHost);
}

// Sends with a count of 1, and does nothing when the factory gives an empty sender.
void App::SendRendererMetric(std::string_view name, nlohmann::json values) {
    if (const auto sender = factory->MetricSender()) {
        sender(name, 1, std::move(values));
    }
}

ClientConfig App::BuildClientConfig(const std::string& partnerUrl) const {
    ClientConfig config;
    config.role = options->role;
    config.ip = options->ip;
    config.port = options->port;
    config.partnerUrl = partnerUrl;
    config.vmProvider = static_cast<int32_t>(options->vm_provider);
    config.vmUuid = options->vm_uuid;
    config.vmSessionId = options->vm_session_id;
    config.sessionId = options->session_id;
    config.messagingUrl = options->messaging_url;
    config.token = options->token;
    config.agent = options->agent;
    config.metricSender = static_cast<int32_t>(options->metric_sender);
    // The launch bitrate is capped at kMaxBitrate before it reaches the client.
    config.bitrate = std::min(options->bitrate, kMaxBitrate);
    config.bitrateRatio = bitrateRatio;
    config.secondBitrateRatio = 1.0f;
    config.displaySafeMode = options->display_safe_mode;
    config.displayWidth = options->display_width;
    config.displayHeight = options->display_height;
    config.displayRate = options->display_rate;
    config.pipeline = selectedPipeline;
    config.streamingProfile = options->streaming_profile;
    // The launcher's "default" audio codec is Opus for the streamer.
    config.audioOutCodec = options->audio_codec == AudioCodecEnum::Default ? AudioCodecEnum::Opus
                                                                            : options->audio_codec;
    config.useMic = options->use_mic;
    config.enableMic = options->enable_mic;
    config.outputId = options->OutputId();
    config.rendererVersion = kVersion;
    config.audioJitter = rendererCapabilities->audioJitter;
    config.gamepads = rendererCapabilities->gamepads;
    return config;
}

// Components start in a fixed order: state monitor, crash handler, traceroute, stats, window,
// client, renderer, overlay. Each failure calls FailStartup and returns -1, which leaves quitCode
// for Init. The client is started and the state set to Running only at the very end.
int32_t App::InitAll() {
    KLOG_INFO("Initiating all components...");
    // shared_from_this needs the App to be owned by a shared_ptr; this copy keeps it alive until
    // InitAll returns.
    const auto self = shared_from_this();

    KLOG_INFO("Kestro client version : {}(sha:{})", kVersion, KESTRO_SOURCE_REVISION);
    const auto description = Kestro::PlatformDescription::FromCurrentMachine(options->device_id);
    KLOG_INFO("Running on {}", description.ToJson().dump());

    SetTracerouteHost(options->speedtest_url, options->ip, options->vm_provider);

    const std::weak_ptr<App> weakApp = WeakSelf();
    stateMonitor = std::make_shared<StateMonitor>(
        [weakApp](const RendererState& rendererState) {
            if (const auto app = weakApp.lock()) {
                app->NotifyRendererStateChanged(rendererState);
            } else {
                ReportInvalidPointer("App", __LINE__);
            }
        },
        [weakApp](bool available) {
            if (const auto app = weakApp.lock()) {
                app->NotifyVideoAvailable(app->primaryWindowId, available);
                app->NotifyRendererReady(available);
            } else {
                ReportInvalidPointer("App", __LINE__);
            }
        },
        std::weak_ptr<EventLoopAbstract>(windowManager), options->disable_state_timeout, factory->MetricSender());
    // The monitor is told Starting before any other component starts.
    stateMonitor->onStateChanged(RendererState::Starting);

    factory->CrashHandler().Init(options, {});
    {
        auto sender = factory->MetricSender();
        auto lastSent = std::make_shared<std::map<std::string, std::chrono::steady_clock::time_point>>();
        auto lastSentMutex = std::make_shared<std::mutex>();
        // At most one metric is sent per 2 s; a zero time point means none has been sent yet.
        // Reports at 0 s, 1 s and 2.5 s send at 0 s and 2.5 s. Copies of the handler share the
        // map, and the mutex serialises concurrent reports.
        SetInvalidPointerHandler([sender, lastSent, lastSentMutex](const char* file, int32_t line) {
            if (!sender) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(*lastSentMutex);
                auto& last = (*lastSent)["weak_ptr_invalid"];
                if (last.time_since_epoch().count() != 0 && now - last < kInvalidPointerMetricPeriod) {
                    return;
                }
                last = now;
            }
            sender("weak_ptr_invalid", 1, {{"type", "debug_event"}, {"file", file}, {"line", line}});
        });
        auto crashFactory = factory;
        SetEventReportCallback([crashFactory](const std::string& name, const nlohmann::json& data) {
            crashFactory->CrashHandler().CaptureEvent(name, data, nlohmann::json::object(), "error");
        });
    }

    if (!tracerouteHost.empty()) {
        tracerouteUpdater = factory->CreateTracerouteUpdater();
        if (tracerouteUpdater) {
            KLOG_INFO("Start new traceroute");
            // Any earlier periodic update is killed before the new timer id is stored.
            tracerouteUpdater->KillPeriodicTracerouteUpdate(tracerouteTimer);
            tracerouteTimer = tracerouteUpdater->PeriodicTracerouteUpdate(kTraceroutePeriodSeconds, tracerouteHost);
        }
    }

    statsCollector = factory->CreateStatsCollector();
    // A missing collector fails start-up just as a failed Start does.
    if (!statsCollector || statsCollector->Start() < 0) {
        KLOG_ERROR("Fail to start StatsCollector");
        FailStartup(STATS_COLLECTOR_INIT_FAILED, QuitReason::RendererFatalError);
        return -1;
    }

    eventSenderProxy = std::make_shared<ClientMetricMetadata>();
    // Checked after the stats collector has started; FailStartup still stops it through StopAll.
    if (options->vm_uuid.empty()) {
        KLOG_FATAL("VM UUID is empty, it should always be given");
        FailStartup(APP_INVALID_ARGUMENTS, QuitReason::RendererFatalError);
        return -1;
    }
    {
        std::lock_guard lock(eventSenderProxy->mutex);
        eventSenderProxy->metadata = {{"vm_session_id", options->vm_session_id},
                                      {"session_id", options->session_id},
                                      {"vm-uuid", options->vm_uuid}};
    }

    // A pipeline is selected only for roles with video permission, and a selection failure ends
    // start-up.
    if (options->role.HasPermissions(Permission::kVideo)) {
        wantedPipeline = VideoPipeline{options->renderer_type, options->decoder_type, options->painter_type,
                                       options->video_codec,   options->video_chroma, options->decoding_mode};
        if (!UpdateVideoPipeline(wantedPipeline)) {
            KLOG_FATAL("Failed to select video pipeline");
            FailStartup(VIDEO_CONFIGURATION_NOT_SUPPORTED, QuitReason::RenderingNotSupported);
            return -1;
        }
    }

    SendRendererMetric("event", {{"type", "renderer"},
                                 {"event", "streaming_profile_startup"},
                                 {"streaming_profile", StreamingProfileMetricName(options->streaming_profile)}});

    std::string partnerUrl = options->mirabole_url;
    if (partnerUrl.empty()) {
        partnerUrl = fmt::format("https://{}/{}", options->ip, options->port / 1000);
        KLOG_INFO("Mirabole URL not set, defaulting to legacy URL : {}", partnerUrl);
    }
    KLOG_INFO("Mirabole URL : {}", partnerUrl);
    KLOG_INFO("VM Provider: {}", VmProviderName(options->vm_provider));

    if (options->vm_provider == VmProvider::OpenStack && options->metrics_url.empty()) {
        KLOG_FATAL("Metrics URL is not set, it should be given when using an OpenStack VM");
        FailStartup(APP_INVALID_ARGUMENTS, QuitReason::RendererFatalError);
        return -1;
    }

    const uint8_t outputId = options->OutputId();
    std::optional<WindowFrame> savedFrame;
    {
        Settings settings;
        if (options->display_safe_mode) {
            KLOG_INFO("Using display safe mode!");
            settings.clearScreenConfigurations();
            settings.clearWindowFrames();
        }
        // 0 serves as the "not saved" default; any other stored ratio replaces bitrateRatio.
        const float savedRatio = settings.getBitrateRatio(0.0f);
        if (savedRatio != 0.0f) {
            KLOG_INFO("Using saved bitrate ratio {}", savedRatio);
            bitrateRatio = savedRatio;
        }
        // When the renderer cannot fit, the stored value becomes false and fitting is off. When
        // the option is given, it is stored and used. Otherwise the saved value is used, which is
        // true when nothing is saved.
        const bool savedFit = settings.getFitToScreen(true);
        if (!rendererCapabilities->fitToScreen) {
            if (savedFit) {
                settings.setFitToScreen(false);
            }
            fitToScreen = false;
        } else if (options->fit_to_screen_given) {
            KLOG_INFO("Forcing fit to screen to {}", options->fit_to_screen);
            settings.setFitToScreen(options->fit_to_screen);
            fitToScreen = options->fit_to_screen;
        } else {
            fitToScreen = savedFit;
        }

        KLOG_INFO("Starting renderer with role {}", options->role.ToString());
        if (rendererCapabilities->restoreWindowFrames) {
            savedFrame = settings.getWindowFrames(outputId);
            // A saved frame opens fullscreen when the renderer does not honour window state or the
            // saved state is Undefined.
            if (savedFrame && savedFrame->isValid() &&
                (!rendererCapabilities->honourWindowState || savedFrame->state == WindowState::Undefined)) {
                savedFrame->setState(WindowState::Fullscreen);
            }
        }
        gamepadCompatibilityMode = settings.getGamepadCompatibilityMode(false);
        KLOG_INFO("gamepad compatibility mode {}", gamepadCompatibilityMode ? "enabled" : "disabled");

        const MouseControl savedControl = settings.getMouseControl();
        // With no option, a saved mode other than User becomes Smart; an explicit option is used
        // as given.
        if (options->mouse_control == MouseControl::Undefined) {
            if (savedControl != MouseControl::Undefined) {
                KLOG_INFO("Using saved mouse control mode {}", MouseControlName(savedControl));
                mouseControl = savedControl == MouseControl::User ? MouseControl::User : MouseControl::Smart;
            }
        } else {
            KLOG_INFO("Forced mouse control mode set by startup option to {}",
                      MouseControlName(options->mouse_control));
            mouseControl = options->mouse_control;
        }
    }
    // Built after the settings block, so a saved bitrate ratio is already in bitrateRatio.
    ClientConfig config = BuildClientConfig(partnerUrl);

    const bool validFrame = savedFrame && savedFrame->isValid();
    int32_t windowId = -1;
    if (validFrame) {
        KLOG_INFO("Init window with saved frame: {}", savedFrame->toString());
        windowId = windowManager->CreateWindowWithFrame(selectedPipeline.painter, *savedFrame);
        if (windowId == -1) {
            KLOG_ERROR("Fail to create window with saved frame");
            FailStartup(WINDOW_CREATION_FAILED, QuitReason::RendererFatalError);
            return -1;
        }
    } else {
        // An extra-screen window on output 2 is offset by 200, others by 0; the window takes 80%
        // of its screen.
        const uint64_t offset = options->role.IsExtraScreen() ? outputId * kExtraScreenOffset : 0;
        KLOG_INFO("Init window with offset {} and ratio {}", offset, kWindowSizeRatio);
        windowId = windowManager->CreateWindow(selectedPipeline.painter, offset, true, kWindowSizeRatio);
        if (windowId == -1) {
            KLOG_ERROR("Fail to create window with ratio and offset");
            FailStartup(WINDOW_CREATION_FAILED, QuitReason::RendererFatalError);
            return -1;
        }
    }
    // A window without a valid saved frame is treated as fullscreen, with the mouse locked.
    const bool fullscreen = !validFrame || savedFrame->state == WindowState::Fullscreen;
    ApplySavedMouseMode(fullscreen ? WindowState::Fullscreen : WindowState::Windowed,
                        fullscreen ? MouseUserState::Locked : MouseUserState::Unlocked,
                        !options->role.IsExtraScreen(), false);
    primaryWindowId = windowId;
    // Until the window's own events say otherwise, it is where it opened.
    if (const auto screen = windowManager->GetWindowScreen(windowId)) {
        windowScreens[windowId] = *screen;
    }
    if (mouseControl.load() == MouseControl::User) {
        SaveMouseMode();
    }
    NotifyUserBitrateApplied(config.bitrate, 0);

    joystickProxy = factory->CreateJoystickProxy();
    gamepadToMouse = factory->CreateGamepadToMouse();

    if (options->use_mic) {
        audioDeviceManager = factory->CreateAudioDeviceManager();
        if (audioDeviceManager) {
            audioDeviceManager->SetCallback(
                [weakApp](AudioDeviceManagerPort::Event event, uint32_t deviceId, const std::string& name) {
                    const auto app = weakApp.lock();
                    if (!app) {
                        ReportInvalidPointer("App", __LINE__);
                        return;
                    }
                    app->AudioDeviceManagerEvent(event, deviceId, name);
                });
        }
    }

    engine = factory->CreateEngine();
    if (engine) {
        engine->start();
    }

    m_PrimaryClient = factory->CreateClient(config, weakApp, audioDeviceManager, engine, 0);
    // The primary client takes index 0 in the high byte, so output 3 maps to stream id 3;
    // try_emplace keeps an existing entry.
    windowOutputs.try_emplace(windowId, static_cast<uint16_t>(0 << 8 | outputId));
    // A missing client counts as CLIENT_INIT_FAILED. Any negative result becomes the quit code,
    // with quitReason left as it was.
    const int32_t clientInit = m_PrimaryClient ? m_PrimaryClient->Init() : CLIENT_INIT_FAILED;
    if (clientInit < 0) {
        FailStartup(clientInit, quitReason);
        return -1;
    }
    m_PrimaryClient->SetMouseMode(0);

    // A renderer is needed for either the overlay or video.
    if (options->use_cef || options->role.HasPermissions(Permission::kVideo)) {
        if (!CreateRenderer(windowId)) {
            FailStartup(VIDEO_RENDERER_CREATION_FAILED, QuitReason::RenderingNotSupported);
            return -1;
        }
    } else {
        KLOG_INFO("Not creating a video renderer as video and/or overlay not requested");
    }

    KLOG_INFO("Retrieve write location");
    std::string writeLocation;
    // Failing to get the write location is not fatal, unlike the resources path. A secondary
    // role's location gets a suffix such as "-secondary-2".
    if (platform->GetWriteLocation(writeLocation) && !writeLocation.empty() &&
        m_PrimaryClient->GetRole().IsSecondary()) {
        writeLocation += "-secondary-" + std::to_string(outputId);
    }
    KLOG_INFO("Retrieve resource location");
    std::string resourcesPath;
    if (!platform->GetRessourcesPath(resourcesPath)) {
        KLOG_ERROR("Failed to get ressources path");
        FailStartup(BENCH_FILE_SYSTEM_ERROR, QuitReason::RendererFatalError);
        return -1;
    }

    if (options->use_cef) {
        overlay = factory->CreateOverlay();
        KLOG_INFO("Init overlay");
        // Overlay failures only drop the overlay; start-up continues without it.
        if (overlay && overlay->Init(resourcesPath) == 0) {
            if (StartOverlay(windowId) < 0) {
                KLOG_ERROR("Failed to StartOverlay with window id {}", windowId);
                overlay.reset();
            }
        } else {
            KLOG_ERROR("Failed to init overlay with resources path {}", resourcesPath);
            overlay.reset();
        }
    } else {
        KLOG_INFO("Not creating an overlay as not requested");
    }

    // The client starts only after every component is in place. Running is stored last, and
    // OnKestroQuit only proceeds from that state.
    m_PrimaryClient->Start();
    state.store(AppState::Running);
    return 0;
}

}  // namespace QOZ
