// A session client on fakes: the real control-channel manager on a fake
// channel, fake media managers, a fake VM proxy session and display, and a
// manual event loop whose events the fixture hands to the client, as the
// application does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_interface/display_interface.h"
#include "client/client.h"
#include "ctrlchan_manager/tests/ctrl_chan_v2_manager_fixture.h"
#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"

namespace ClientTest {

using CtrlChanTest::FakeChannel;
using CtrlChanTest::FakeEngine;
using Kind = ControlProto::Request::RequestCase;

// A media manager whose transport starts and stops when the loop runs
// (or when the test says so).
class FakeManager : public QOZ::ChannelManager {
  public:
    // With autoStart false, Start leaves the manager in Starting until the test calls
    // ReportStarted.
    FakeManager(StreamType type, std::shared_ptr<ManualEventLoop> loop, std::weak_ptr<QOZ::Client> client,
                bool autoStart)
        : ChannelManager(type, {}, {}, 7), m_Loop(std::move(loop)), m_Client(std::move(client)),
          m_AutoStart(autoStart) {}

    // Accepts a start only from Stopped and refuses any other state with -1. The completion is
    // posted to the manual loop, so it happens on a later RunPending, as an asynchronous transport
    // would.
    std::int32_t Start() override {
        if (!IsState(NetworkState::Stopped, false, "")) {
            return -1;
        }
        Notify(NetworkState::Starting);
        ++starts;
        if (m_AutoStart) {
            m_Loop->PostTask([this] { ReportStarted(); });
        }
        return 0;
    }
    // Refused once the manager is already stopping or stopped. The posted completion updates this
    // manager first and then tells the client, which is held weakly, so a destroyed client is
    // skipped.
    std::int32_t Stop() override {
        if (IsStoppingOrStopped()) {
            return -1;
        }
        Notify(NetworkState::Stopping);
        ++stops;
        m_Loop->PostTask([this] {
            OnChannelStopped();
            if (auto c = m_Client.lock()) {
                c->OnChannelStopped();
            }
        });
        return 0;
    }
    // Only records the path, so tests can check what the client asked for.
    std::int32_t EnableFrameDump(const std::string& path) override {
        dumpPath = path;
        return 0;
    }
    std::string dumpPath;
    std::int32_t Resume() override { return 0; }
    std::int32_t Pause() override { return 0; }
    // Does nothing unless the manager is Starting, so calling it twice or after Stop has no
    // effect.
    void ReportStarted() {
        if (!IsState(NetworkState::Starting, false, "")) {
            return;
        }
        OnChannelStarted();
        if (auto c = m_Client.lock()) {
            c->OnStreamingChannelStarted(GetStreamType());
        }
    }

    int starts = 0;
    int stops = 0;

  private:
    std::shared_ptr<ManualEventLoop> m_Loop;
    std::weak_ptr<QOZ::Client> m_Client;
    bool m_AutoStart;
};

class FakeFactory : public QOZ::ClientManagerFactory {
  public:
    // Records every request, then builds the manager with `maker` when it is set, otherwise with a
    // plain FakeManager that starts by itself unless its type is in manualStart. A second manager
    // for the same type and output replaces the earlier one in `made`.
    std::shared_ptr<QOZ::ChannelManager> Make(const QOZ::ManagerRequest& r) {
        requests.push_back(r);
        auto m = maker ? maker(r) : std::make_shared<FakeManager>(r.type, loop, client, !manualStart.contains(r.type));
        made[{r.type, r.outputId}] = m;
        return m;
    }
    // Every kind goes through Make, so `requests` keeps the order in which the client asked for
    // managers.
    std::shared_ptr<QOZ::ChannelManager> MakeVideo(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeAudioOut(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeAudioIn(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeInput(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeCursor(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeClipboard(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeGamepad(const QOZ::ManagerRequest& r) override { return Make(r); }
    std::shared_ptr<QOZ::ChannelManager> MakeFileTransfer(const QOZ::ManagerRequest& r) override { return Make(r); }

    std::shared_ptr<ManualEventLoop> loop;
    std::weak_ptr<QOZ::Client> client;
    std::set<StreamType> manualStart;
    // Makes the managers instead of the plain fake when set.
    std::function<std::shared_ptr<FakeManager>(const QOZ::ManagerRequest&)> maker;
    std::vector<QOZ::ManagerRequest> requests;
    std::map<std::pair<StreamType, std::uint8_t>, std::shared_ptr<FakeManager>> made;
};

class FakeVmProxy : public QOZ::VmProxySession {
  public:
    // The proxy starts as stopped. Start clears that flag, and Stop sets it and runs the test's
    // onStop hook.
    void Start() override {
        ++starts;
        stopped = false;
    }
    void Stop() override {
        ++stops;
        stopped = true;
        if (onStop) {
            onStop();
        }
    }
    bool IsStopped() const override { return stopped; }
    QOZ::SecretString GetVmToken() const override { return QOZ::SecretString(std::string("vm-token-secret")); }
    std::string GetClientId() const override { return "vmp-client-1"; }
    // Counts only the errors the caller asks to raise and always answers -1.
    std::int32_t OnNetworkError(Kestro::NetworkErrorType, Kestro::NetworkError, bool raise) override {
        raised += raise ? 1 : 0;
        return -1;
    }
    std::int32_t SendMetric(const nlohmann::json& metric) override {
        metrics.push_back(metric);
        return 0;
    }
    std::vector<nlohmann::json> metrics;
    bool stopped = true;
    int starts = 0;
    int stops = 0;
    int raised = 0;
    std::function<void()> onStop;
};

// Fixed answers: a 1920x1080 screen at 60 Hz, scale 1, an empty EDID and screen id 1.
class FakeDisplay : public QOZ::DisplayInterface {
  public:
    bool GetScaling(int32_t, uint8_t, float& s) override {
        s = 1.0f;
        return true;
    }
    int32_t GetScreenConfiguration(int32_t, uint8_t, Settings::ScreenConfiguration& c) override {
        c.width = 1920;
        c.height = 1080;
        c.rate = 60.0f;
        return 0;
    }
    float GetRefreshRate(int32_t, uint8_t) override { return 60.0f; }
    std::vector<uint8_t> GetScreenEDID(int32_t, uint8_t) override { return {}; }
    std::optional<uint64_t> GetScreenID(int32_t, uint8_t) override { return 1; }
    int32_t FindWindowOfOutput(int32_t, uint8_t) override { return 0; }
};

class ClientFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every event the loop posts passes through Deliver, as it would in the application.
        loop->RegisterEventHandler([this](const KestroEvent& e) { Deliver(e); });
        // A VM proxy session that has stopped says so, as the real one does.
        vmProxy->onStop = [this] {
            // The notice is posted rather than sent at once, so the client hears it on a later
            // RunPending and not inside Stop. `client` is null until Make has run.
            loop->PostTask([this] {
                if (client) {
                    client->OnVmProxyUpAndRunning(false);
                }
            });
        };
    }

    // Builds, inits and starts the client; returns Start's result.
    int Make(QOZ::Client::Config config = {}) {
        // An empty host becomes the loopback address.
        config.host = config.host.empty() ? "127.0.0.1" : config.host;
        QOZ::Client::Dependencies deps;
        deps.eventLoop = loop;
        deps.display = display;
        deps.ctrlEngine = engine;
        // Each control channel made records its port and trust and replaces `channel`.
        // displayAnswered goes back to 0 because the new channel's sent list starts empty and
        // AnswerDisplayConfigs counts into it.
        deps.ctrlChannelFactory = [this](const CtrlChanV2Config& c, std::uint16_t port, CtrlChanV2Callbacks cb) {
            ports.push_back(port);
            trusts.push_back(c.trust);
            channel = std::make_shared<FakeChannel>(std::move(cb));
            displayAnswered = 0;
            ++channelsMade;
            return channel;
        };
        deps.managers = factory;
        // The same proxy object is returned on every call, so its counters add up across restarts.
        deps.vmProxyFactory = [this](const QOZ::Client::Config&, const QOZ::SessionTrust&) { return vmProxy; };
        deps.metrics = [this](const std::string&, const nlohmann::json& j) {
            // Keeps only values.event of each metric, in the order they were sent.
            steps.push_back(j["values"]["event"].get<std::string>());
        };
        // The returned pointer points into the map's string, so it stays valid while that entry is
        // left unchanged.
        deps.environment = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        // An empty `home` is passed as null.
        deps.home = home.empty() ? nullptr : home.c_str();
        deps.appConfig = appConfig;
        deps.videoPlatform = videoPlatform;
        // Client id 7 matches the clientId the helpers put in their events.
        client = std::make_shared<QOZ::Client>(config, deps, 7);
        // The factory can only receive the client once the client exists. It gets it before Start,
        // which may ask for managers. The final RunPending lets the posted start work finish
        // before Make returns.
        factory->loop = loop;
        factory->client = client;
        client->Init();
        const int result = client->Start();
        loop->RunPending();
        return result;
    }

    // Events are recorded even when handleEvents is false, so a test can watch what was posted
    // without the client acting on it.
    void Deliver(const KestroEvent& e) {
        events.push_back(e);
        if (client && handleEvents) {
            client->HandleEvent(e);
        }
    }

    template <typename T>
    std::vector<T> Posted() {
        // Drains the loop first so queued events are included. The result holds every matching
        // event since SetUp, not only the new ones.
        loop->RunPending();
        std::vector<T> found;
        for (const auto& event : events) {
            VisitKestroEvent(
                [&](const auto& e) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, T>) {
                        found.push_back(e);
                    }
                },
                event);
        }
        return found;
    }

    void Notify(ControlNotification n) {
        channel->dispatcher.RaiseNotify(n);
        loop->RunPending();
    }
    // The channel starts and its TLS session is up: the version request goes out.
    void Connect() {
        Notify(ControlNotification::Connected);
        Notify(ControlNotification::TlsHandshakeDone);
    }
    void Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
        // The combined number is major*1000000 + minor*10000 + patch*100, so 2.0.0 gives 2000000.
        client->OnCtrlChanV2Version({7, major * 1000000 + minor * 10000 + patch * 100, major, minor, patch, 0});
        loop->RunPending();
    }
    void Auth(bool ok, bool encryption) {
        // Streaming TLS is always on here. `encryption` only decides whether ChaCha is offered.
        KestroCtrlChanV2AuthEvent e;
        e.clientId = 7;
        e.authenticated = ok;
        e.streamingToken = QOZ::SecretBytes(std::vector<std::uint8_t>{'s', 't'});
        e.chachaOffered = encryption;
        e.tlsOnStreaming = true;
        client->OnCtrlChanV2Auth(e);
        loop->RunPending();
    }
    void EncryptReply() {
        KestroCtrlChanV2EncryptEvent e;
        e.clientId = 7;
        e.nonceLength = 12;
        e.tagLength = 16;
        // A 32-byte key of repeated 5s, with a 12-byte nonce and a 16-byte tag.
        e.key = QOZ::SecretBytes(std::vector<std::uint8_t>(32, 5));
        client->OnCtrlChanV2Encrypt(e);
        loop->RunPending();
    }
    // The VM applies every display configuration asked for so far.
    void AnswerDisplayConfigs() {
        if (!channel) {
            return;
        }
        // Collects the screen index of every display-config request sent on the current channel
        // and answers only those past displayAnswered. With two requests sent and one already
        // answered, only outputs[1] is answered.
        std::vector<std::uint32_t> outputs;
        for (const auto& m : channel->sent) {
            if (m.request().request_case() == Kind::kDisplayConfig) {
                outputs.push_back(m.request().displayconfig().screenindex());
            }
        }
        for (; displayAnswered < outputs.size(); ++displayAnswered) {
            KestroCtrlChanV2DisplayConfigSetEvent e;
            e.clientId = 7;
            e.outputId = static_cast<std::uint8_t>(outputs[displayAnswered]);
            client->OnCtrlChanV2DisplayConfigSet(e);
            loop->RunPending();
        }
    }
    // Version, authentication without encryption, display configuration:
    // registrations go out.
    void SetUpControl() {
        Connect();
        Version(2, 0, 0);
        Auth(true, false);
        AnswerDisplayConfigs();
    }
    // A reply for one kind and output.
    void Reply(StreamType type, bool granted, bool offer = false, std::uint8_t output = 0,
               const std::function<void(ControlSession&)>& edit = {}) {
        // Fills the session part of the given kind. Any kind without its own case, file transfer
        // included, uses the fileTransfer part, and audio also gets the Opus codec.
        KestroCtrlChanV2RegisteredEvent e;
        e.clientId = 7;
        e.streamType = type;
        e.outputIndex = output;
        ControlSession::BaseSession* part = nullptr;
        switch (type) {
            case StreamType::VIDEO: part = &e.session.video; break;
            case StreamType::AUDIO:
                part = &e.session.audio;
                e.session.audio.codec = AudioCodecEnum::Opus;
                break;
            case StreamType::INPUT: part = &e.session.input; break;
            case StreamType::CURSOR: part = &e.session.cursor; break;
            case StreamType::MICRO: part = &e.session.micro; break;
            case StreamType::CONTROLLER: part = &e.session.gamepad; break;
            case StreamType::CLIPBOARD: part = &e.session.clipboard; break;
            default: part = &e.session.fileTransfer; break;
        }
        part->present = true;
        part->granted = granted;
        part->infoFlag = offer;
        part->output = output;
        // Cursor, clipboard and file transfer get TCP, and the other kinds get UDP. `edit` runs
        // afterwards and can override any of these fields.
        part->channelType = type == StreamType::CURSOR || type == StreamType::CLIPBOARD ||
                                    type == StreamType::FILETRANSFER
                                ? ChannelType::TCP
                                : ChannelType::UDP;
        part->encrypted = true;
        if (edit) {
            edit(e.session);
        }
        // What the manager does with the reply before posting it.
        if (auto ctrl = client->GetCtrlChan()) {
            if (granted) {
                ctrl->UpdateStreamingSessionState(type, output, QOZ::CtrlChanV2Manager::SessionState::Registered);
                ctrl->UpdateStreamingSessionId(type, output, 100u + output);
            } else {
                ctrl->RemoveStreamingSession(type, output);
            }
        }
        client->OnCtrlChanV2SessionRegistered(e);
        loop->RunPending();
        // A reply can lead the client to ask for display configuration, which is answered here
        // unless autoDisplay is off.
        if (autoDisplay) {
            AnswerDisplayConfigs();
        }
    }
    // Every kind of a main-screen role (without microphone) granted.
    void GrantAll() {
        // Seven kinds, with the microphone left out.
        for (auto t : {StreamType::VIDEO, StreamType::CURSOR, StreamType::INPUT, StreamType::AUDIO,
                       StreamType::CONTROLLER, StreamType::CLIPBOARD, StreamType::FILETRANSFER}) {
            Reply(t, true);
        }
    }
    // When no manager was made for the key, this returns a new unstarted FakeManager that is not
    // stored in `made`, so its counters read zero.
    std::shared_ptr<FakeManager> M(StreamType type, std::uint8_t output) {
        auto it = factory->made.find({type, output});
        return it == factory->made.end() ? std::make_shared<FakeManager>(type, loop, client, false) : it->second;
    }
    // Counts only on the current channel, so registrations sent on an earlier channel are not
    // included.
    std::size_t Registrations() const { return channel->Count(Kind::kRegisterSession); }
    std::vector<QOZ::RendererState> RendererStates() {
        std::vector<QOZ::RendererState> s;
        for (const auto& e : Posted<KestroAppRendererStateChangedEvent>()) {
            s.push_back(e.state);
        }
        return s;
    }

    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<FakeVmProxy> vmProxy = std::make_shared<FakeVmProxy>();
    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
    std::shared_ptr<QOZ::Client> client;
    std::shared_ptr<FakeChannel> channel;
    std::vector<std::uint16_t> ports;
    std::vector<TlsPeerVerification> trusts;
    std::vector<std::string> steps;
    std::map<std::string, std::string> env;
    std::string home;           // the user's home for downloads
    QOZ::ClientConfig appConfig;
    std::shared_ptr<QOZ::VideoPlatform> videoPlatform;  // none: pipelines never decode
    std::vector<KestroEvent> events;
    int channelsMade = 0;
    std::size_t displayAnswered = 0;
    // When false, display configurations wait for an explicit AnswerDisplayConfigs call.
    bool autoDisplay = true;
    bool handleEvents = true;
};

}  // namespace ClientTest
