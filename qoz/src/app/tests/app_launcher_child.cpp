// The App on the fakes of the App tests, driven by a real launcher: the
// program the launcher scenarios of tests/peers/launcher_peer.js start. Its
// loop runs until the App reports that it stopped; SIGTERM asks it to quit as
// the front end does (reason window_closed). The process status is the
// App's exit code folded to 8 bits.
//
// Arguments: a scenario word.
//   quit         start, then wait for SIGTERM
//   client-fail  start, then the session client stops with -1984
//   ctrl-timeout start, then the control-channel step times out (-1864),
//                every address family reachable
//   no-vm        start without a VM UUID
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/exit_codes.h"
#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "settings/settings.h"

namespace {

volatile std::sig_atomic_t g_Terminate = 0;

void OnTerminate(int) {
    g_Terminate = 1;
}

// The fake client stops the way the real one does: it reports it later.
class StoppingClient : public AppTest::FakeClient {
  public:
    StoppingClient(QOZ::ClientConfig config, int32_t id, std::shared_ptr<EventLoopAbstract> loop)
        : FakeClient(std::move(config), id), loop(std::move(loop)) {}
    int32_t Stop(int32_t code) override {
        FakeClient::Stop(code);
        loop->PostEvent(MakeKestroEvent(KestroClientStoppedEvent{id, code, 0}));
        return 0;
    }
    std::shared_ptr<EventLoopAbstract> loop;
};

class ChildFactory : public AppTest::FakeFactory {
  public:
    explicit ChildFactory(std::shared_ptr<EventLoopAbstract> loop) : loop(std::move(loop)) {}
    std::shared_ptr<QOZ::ClientPort> CreateClient(const QOZ::ClientConfig& config,
                                                  std::weak_ptr<QOZ::DisplayInterface>,
                                                  std::shared_ptr<QOZ::AudioDeviceManagerPort>,
                                                  std::shared_ptr<BaseEngine>, int32_t clientId) override {
        return std::make_shared<StoppingClient>(config, clientId, loop);
    }
    std::shared_ptr<EventLoopAbstract> loop;
};

class StopObserver : public QOZ::Observer {
  public:
    void OnAppStopped(int32_t exitCode, QOZ::QuitReason) override {
        stopped = true;
        code = exitCode;
    }
    bool stopped = false;
    int32_t code = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "quit";
    std::signal(SIGTERM, OnTerminate);
    const std::string settings = "/tmp/kestro_app_launcher_child_" + std::to_string(::getpid()) + ".json";
    Settings::SetDefaultFilePath(settings);

    auto options = std::make_shared<QOZ::Options>();
    options->vm_uuid = scenario == "no-vm" ? "" : "vm";
    options->ip = "127.0.0.1";
    options->use_cef = false;
    auto windows = std::make_shared<AppTest::FakeWindowManager>();
    windows->screens[500] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
    auto factory = std::make_shared<ChildFactory>(windows);
    auto app = std::make_shared<QOZ::App>(options, std::make_shared<AppTest::FakePlatform>(), windows,
                                          std::make_shared<QOZ::RendererCapabilities>(), factory);
    auto observer = std::make_shared<StopObserver>();
    app->AddObserver(observer);
    app->RegisterEventHandler();
    app->SetConnectionDiagnosis([](const std::string&) { return QOZ::ConnectionTester::IpFamilies{true, true}; },
                                [](const std::string&, int, int64_t, const QOZ::ConnectionTester::IpFamilies&) {
                                    QOZ::ConnectionTester::TestResult ok{
                                        QOZ::ConnectionTester::TestResult::Status::Success, "ok"};
                                    return QOZ::ConnectionTester::ConnectionTestResults{ok, ok};
                                });

    const int32_t init = app->Init();
    if (init != 0) {
        std::remove(settings.c_str());
        return QOZ::ExitCodeToProcessStatus(init);
    }
    if (scenario == "client-fail") {
        windows->PostEvent(
            MakeKestroEvent(KestroClientStoppedEvent{0, CLIENT_CHANNEL_MANAGER_CONNECTION_FAILED, 0}));
    } else if (scenario == "ctrl-timeout") {
        windows->PostEvent(MakeKestroEvent(KestroAppRendererStateTimeoutEvent{
            QOZ::RendererState::ConnectingCtrlChan, RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN}));
    }
    bool quitPosted = false;
    while (!observer->stopped) {
        if (g_Terminate && !quitPosted) {
            quitPosted = true;
            windows->PostEvent(MakeKestroEvent(KestroQuitEvent{QOZ::QuitReason::WindowClosed, 0}));
        }
        windows->loop.RunPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    app->WaitForDiagnosis();
    const int32_t code = observer->code;
    app.reset();
    std::remove(settings.c_str());
    return QOZ::ExitCodeToProcessStatus(code);
}
