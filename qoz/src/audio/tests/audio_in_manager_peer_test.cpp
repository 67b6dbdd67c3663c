// The microphone end to end: a scripted capture device (or SDL's disk
// driver) feeds a device manager, the audio-in manager encodes what it
// captures and its channel sends it over UDP to a loopback socket or the
// stand-in streamer: first the format with its codec header, then the frames
// in order. Opus frames decode back to the tone; PCM arrives byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "audio/audio_in_manager.h"
#include "audio/src/audio_device_watcher.h"
#include "audio/src/opus_audio_decoder.h"
#include "audio/src/osx_audio_device_manager.h"
#include "crypto/crypto_factory.h"
#include "errors/kestro_error_codes.h"
#include "platform/audio/fake_audio_capture.h"
#include "platform/audio/sdl_audio_capture.h"
#include "sdl2/sdl_audio_device_manager.h"
#include "settings/settings.h"
#include "testing/await_limit.h"
#include "testing/awaiter.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace QOZ {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A loopback UDP socket standing in for the streamer. Binding port 0 lets the system pick a free
// port, and getsockname reads that port back.
class UdpStreamer {
  public:
    UdpStreamer() {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~UdpStreamer() { ::close(m_Fd); }
    // Returns one datagram of at most 4096 bytes. It gives false on a timeout of kAwaitLimit, on a
    // receive error or on an empty datagram.
    bool Receive(Bytes& out) {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
            return false;
        }
        out.resize(4096);
        const ssize_t n = ::recv(m_Fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0;
    }
    std::uint16_t port = 0;

  private:
    int m_Fd;
};

// 20 ms of a stereo 48 kHz sine, block `index` of the stream.
Bytes ToneBlock(std::size_t index) {
    // 960 stereo frames of two 16-bit samples each make 3840 bytes, which is 20 ms at 48 kHz.
    Bytes bytes(960 * 4);
    for (std::size_t i = 0; i < 960; ++i) {
        // The time runs on from the frame index across blocks (block 1 starts at 960/48000 s), so
        // the tone keeps its phase from one block to the next.
        const double t = static_cast<double>(index * 960 + i) / 48000.0;
        // The same sample, at amplitude 8000, is written to both the left and the right channel.
        const auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * t)));
        std::memcpy(bytes.data() + i * 4, &v, 2);
        std::memcpy(bytes.data() + i * 4 + 2, &v, 2);
    }
    return bytes;
}

// The parameter picks the codec: true for Opus, false for PCM.
class MicrophoneRoadTest : public ::testing::TestWithParam<bool> {
  protected:
    // One plugged default microphone and a stored configuration with the microphone enabled, so
    // that a Start also opens capture.
    void SetUp() override {
        backend->Plug("Built-in Microphone");
        backend->SetDefault("Built-in Microphone");
        devices = std::make_shared<SdlAudioDeviceManager>(backend);
        settings = std::make_shared<Settings>(dir.File("settings.json"));
        MicrophoneConfiguration enabled;
        enabled.enabled = true;
        settings->setMicrophoneConfiguration(enabled);
    }
    // `events` is declared after `manager` and so is destroyed before it; dropping the manager
    // here first stops its callbacks from adding to an awaiter that is already gone.
    void TearDown() override { manager.reset(); }

    // The event callback plays the session client's part and calls OnChannelStarted through the
    // weak pointer, so it creates no ownership cycle. The metric sender records each metric's
    // "event" field, for example "record_started".
    void Make(ChannelType transport, bool useOpus, std::uint16_t port) {
        AudioInManager::Config config{"127.0.0.1", port, false, transport, useOpus};
        manager = std::make_shared<AudioInManager>(
            config, devices,
            [this](KestroAudioDeviceEvents event) {
                if (const auto* notify = std::get_if<KestroAudioInNotifyEvent>(&event)) {
                    // The session client's reaction, on the engine thread here.
                    if (auto self = weakManager.lock(); self && notify->notification == kAudioInChannelStarted) {
                        self->OnChannelStarted();
                    }
                    events.Add("notify " + std::to_string(notify->notification));
                } else if (std::holds_alternative<KestroAudioDevicesFollowDefaultRecordingChangedEvent>(event)) {
                    events.Add("follow default");
                }
            },
            std::weak_ptr<ChannelsObserver>{}, std::weak_ptr<Kestro::ChannelManager::Client>{}, 5, nullptr, settings,
            AudioInManager::EncoderFactory{},
            [this](std::string_view, std::uint32_t, nlohmann::json values) {
                events.Add(values.value("event", std::string()));
            });
        weakManager = manager;
    }

    KestroTest::TempDir dir;
    std::shared_ptr<KestroPlatform::FakeAudioCaptureBackend> backend =
        std::make_shared<KestroPlatform::FakeAudioCaptureBackend>();
    std::shared_ptr<SdlAudioDeviceManager> devices;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<AudioInManager> manager;
    std::weak_ptr<AudioInManager> weakManager;
    KestroTest::Awaiter events;
};

// Id 5 given in Make is the id that isRecording checks at the end of the test.
TEST_P(MicrophoneRoadTest, CapturedSoundReachesTheStreamerOverUdp) {
    const bool opus = GetParam();
    UdpStreamer streamer;
    Make(ChannelType::UDP, opus, streamer.port);
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->GetProtocolVersion(), 1);
    ASSERT_TRUE(events.WaitFor("notify 1"));
    ASSERT_TRUE(events.WaitFor("record_started"));
    ASSERT_TRUE(events.WaitFor("follow default"));
    EXPECT_EQ(manager->GetState(), NetworkState::Started);
    EXPECT_EQ(manager->GetMicrophoneConfiguration().lastId,
              SdlAudioDeviceManager::DeviceId("Built-in Microphone"));

    Bytes format;
    ASSERT_TRUE(streamer.Receive(format));
    // The format message is a 7-byte header followed by a 1350-byte body.
    ASSERT_EQ(format.size(), 7u + 1350);
    // Byte 3 of the header is 1 for Opus and 0 for PCM; the other header bytes are the same for
    // both codecs.
    EXPECT_EQ(Bytes(format.begin(), format.begin() + 7), (Bytes{1, 2, 0, static_cast<std::uint8_t>(opus ? 1 : 0), 0, 0, 0}));

    constexpr std::size_t kBlocks = 50;
    Bytes sent;
    std::vector<Bytes> received;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        const Bytes block = ToneBlock(b);
        sent.insert(sent.end(), block.begin(), block.end());
        ASSERT_EQ(backend->Capture("Built-in Microphone", block), 1);
        // One capture buffer becomes one frame (PCM: split in 1364-byte chunks).
        Bytes message;
        // A PCM block of 3840 bytes needs (3840 + 1363) / 1364 = 3 messages: 1364 + 1364 + 1112
        // bytes.
        const std::size_t expected = opus ? 1 : (block.size() + 1363) / 1364;
        for (std::size_t m = 0; m < expected; ++m) {
            ASSERT_TRUE(streamer.Receive(message)) << "block " << b;
            received.push_back(message);
        }
    }
    // Data messages are counted from 0 after the format message. Byte 2 holds the low byte of the
    // count and bytes 3–4 hold the count little-endian; with PCM, 50 blocks give 150 messages.
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_GE(received[i].size(), 8u);
        EXPECT_EQ(received[i][0], 1);
        EXPECT_EQ(received[i][1], 0);
        EXPECT_EQ(received[i][2], static_cast<std::uint8_t>(i));
        EXPECT_EQ(static_cast<std::uint32_t>(received[i][3] | (received[i][4] << 8)), i);
    }
    if (!opus) {
        // After the 7-byte headers are stripped, the PCM payloads joined in order must equal the
        // captured bytes exactly.
        Bytes got;
        for (const Bytes& m : received) {
            got.insert(got.end(), m.begin() + 7, m.end());
        }
        EXPECT_EQ(got, sent);
    } else {
        // The codec header in the format message initialises a decoder.
        EXPECT_EQ(Bytes(format.begin() + 7, format.begin() + 10), (Bytes{1, 0, 1}));
        OpusAudioDecoder decoder;
        AudioFormat decoded;
        // The decoder is initialised from the first 266 bytes of the format body, the part that
        // starts with the 1, 0, 1 checked above.
        ASSERT_EQ(decoder.Init(Bytes(format.begin() + 7, format.begin() + 7 + 266), decoded), 0);
        EXPECT_EQ(decoded.channels, 2);
        std::vector<std::int16_t> pcm;
        // Room for 5760 stereo frames (120 ms at 48 kHz). Decode returns frames per channel, so n
        // frames fill n * 2 samples.
        std::vector<std::int16_t> out(5760 * 2);
        for (const Bytes& m : received) {
            const int n = decoder.Decode(Bytes(m.begin() + 7, m.end()), out.data(), out.size());
            ASSERT_GT(n, 0);
            pcm.insert(pcm.end(), out.begin(), out.begin() + n * 2);
        }
        std::vector<std::int16_t> input(sent.size() / 2);
        std::memcpy(input.data(), sent.data(), sent.size());
        // Align (the encoder's look-ahead), then compare the left channel.
        double best = -1;
        // Tries each delay from 0 to 999 frames and skips the first 4800 frames (100 ms) of
        // warm-up. The ratio is in dB, so a residual carrying 1% of the signal's energy gives 20
        // dB, the pass mark.
        for (std::size_t delay = 0; delay < 1000; ++delay) {
            double signal = 0;
            double noise = 0;
            for (std::size_t i = 4800; i + delay < pcm.size() / 2 && i < input.size() / 2; ++i) {
                const double s = input[i * 2];
                const double d = pcm[(i + delay) * 2] - s;
                signal += s * s;
                noise += d * d;
            }
            best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
        }
        EXPECT_GE(best, 20.0);
    }
    ASSERT_EQ(manager->Stop(), 0);
    // Stopping must lead to a "record_stopped" metric and end capture for id 5.
    ASSERT_TRUE(events.WaitFor("record_stopped"));
    EXPECT_FALSE(devices->isRecording(5));
}

INSTANTIATE_TEST_SUITE_P(Codecs, MicrophoneRoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Opus" : "Pcm"; });

// With the microphone disabled, the channel still starts, but no capture stream is opened on the
// device.
TEST_F(MicrophoneRoadTest, DisabledMicrophoneStartsNoCapture) {
    MicrophoneConfiguration disabled;
    settings->setMicrophoneConfiguration(disabled);
    UdpStreamer streamer;
    Make(ChannelType::UDP, true, streamer.port);
    // One capture for the whole test: it must not race with the engine
    // thread's sockets.
    KestroTest::ConsoleLog console;
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(events.WaitFor("notify 1"));
    EXPECT_EQ(backend->OpenStreams("Built-in Microphone"), 0);
    // The manager is no longer stopped, so a second Start is refused.
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    manager->EnableRecordingDevice(false);
    // The manager is destroyed before the captured log is taken, so the capture covers everything
    // logged up to that point.
    manager.reset();
    const std::string log = console.take();
    EXPECT_TRUE(KestroTest::Contains(log, "MICROPHONE requester=renderer, action=disable microphone (startup)"))
        << log;
    EXPECT_TRUE(KestroTest::Contains(log, "Microphone is already disabled")) << log;
}

// Over TCP the format follows the connection, then PCM in 1364-byte chunks.
TEST_F(MicrophoneRoadTest, PcmOverTcpFollowsTheConnection) {
    // A loopback listener on a system-chosen port with a backlog of one, standing in for the TCP
    // streamer.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 1);
    Make(ChannelType::TCP, false, ntohs(addr.sin_port));
    ASSERT_EQ(manager->Start(), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())), 0);
    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // Keeps reading until n bytes have arrived, a wait times out, or the peer closes. A short
    // result is returned as it is, so the size checks below catch it.
    auto readExactly = [fd](std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
                break;
            }
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    };
    ASSERT_TRUE(events.WaitFor("notify 2"));  // connected
    ASSERT_TRUE(events.WaitFor("record_started"));
    const Bytes format = readExactly(7 + 1350);
    ASSERT_EQ(format.size(), 7u + 1350);
    // The same header as the UDP format message, with 0 in byte 3 for PCM.
    EXPECT_EQ(Bytes(format.begin(), format.begin() + 7), (Bytes{1, 2, 0, 0, 0, 0, 0}));
    const Bytes block = ToneBlock(0);
    ASSERT_EQ(backend->Capture("Built-in Microphone", block), 1);
    Bytes got;
    // One 3840-byte block arrives as 1364, 1364 and 3840 − 2728 = 1112 bytes, each with its own
    // 7-byte header.
    for (const std::size_t chunk : {std::size_t{1364}, std::size_t{1364}, block.size() - 2728}) {
        const Bytes message = readExactly(7 + chunk);
        ASSERT_EQ(message.size(), 7 + chunk);
        EXPECT_EQ(message[0], 1);
        EXPECT_EQ(message[1], 0);
        got.insert(got.end(), message.begin() + 7, message.end());
    }
    EXPECT_EQ(got, block);
    ASSERT_EQ(manager->Stop(), 0);
    // The manager is destroyed before the sockets are closed, so its channel is gone before the
    // peer end disappears.
    manager.reset();
    ::close(fd);
    ::close(listener);
}

// An encrypted UDP session with no cipher factory, no event callback and no settings.
TEST_F(MicrophoneRoadTest, EncryptedUdpWithoutTheKeyIsRefused) {
    UdpStreamer streamer;
    AudioInManager::Config config{"127.0.0.1", streamer.port, true, ChannelType::UDP, true};
    auto refused = std::make_shared<AudioInManager>(
        config, devices, nullptr, std::weak_ptr<ChannelsObserver>{}, std::weak_ptr<Kestro::ChannelManager::Client>{},
        6, nullptr, nullptr);
    std::int32_t result = 0;
    const std::string log = KestroTest::CaptureLog([&] { result = refused->Start(); });
    EXPECT_EQ(result, CALL_REJECTED);
    EXPECT_TRUE(KestroTest::Contains(log, "no AudioIn cipher")) << log;
    // The refusal happens while the state is still Stopped; the manager never moves to Starting.
    EXPECT_EQ(refused->GetState(), NetworkState::Stopped);
}

}  // namespace
}  // namespace QOZ


namespace QOZ {
namespace {

// Signal-to-residual ratio of the best 440 Hz sine fit over `samples` (one
// channel), and the fitted amplitude: independent of the delay.
std::pair<double, double> ToneFit(const std::vector<double>& samples) {
    // A least-squares fit of a·sin + b·cos at 440 Hz. Any phase of that tone is such a sum, which
    // is why a delay does not matter.
    const double w = 2 * M_PI * 440 / 48000.0;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double s = std::sin(w * static_cast<double>(i));
        const double c = std::cos(w * static_cast<double>(i));
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += samples[i] * s;
        yc += samples[i] * c;
    }
    // Solves the 2×2 normal equations for a and b by Cramer's rule.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double fitted = 0, residual = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double f = a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
        fitted += f * f;
        residual += (samples[i] - f) * (samples[i] - f);
    }
    // The first value is the energy of the fitted tone over the residual energy, in dB; the second
    // is the fitted amplitude √(a² + b²).
    return {10 * std::log10(fitted / std::max(residual, 1e-9)), std::sqrt(a * a + b * b)};
}

// The microphone read by SDL's disk driver from an ffmpeg-made sine, through
// either device manager, sealed (version 2) over UDP to the stand-in, which
// opens every payload and writes the Opus packets as an Ogg file that ffmpeg
// decodes back to the tone.
class SdlMicrophoneTest : public ::testing::TestWithParam<bool> {};

TEST_P(SdlMicrophoneTest, DiskInputReachesTheStreamerSealedAndDecodesToTheTone) {
    // True runs the SDL device manager; false runs the default manager, which needs a watcher to
    // enumerate its devices.
    const bool sdlManager = GetParam();
    KestroTest::TempDir dir;
    const std::string input = dir.File("sine.raw");
    // Three seconds of a stereo 440 Hz sine at 48 kHz as raw signed 16-bit little-endian samples,
    // which SDL's disk driver reads as the microphone.
    ASSERT_EQ(KestroTest::RunCommand({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2", "-f", "s16le",
                                      "-acodec", "pcm_s16le", "-y", input})
                  .status,
              0);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILEIN", input.c_str(), 1);
    ::unsetenv("SDL_DISKAUDIODELAY");  // real time

    auto backend = std::make_shared<KestroPlatform::SdlAudioCaptureBackend>();
    ASSERT_TRUE(backend->IsValid());
    std::shared_ptr<AudioDeviceManager> devices;
    std::shared_ptr<AudioDeviceWatcher> watcher;
    if (sdlManager) {
        devices = std::make_shared<SdlAudioDeviceManager>(backend);
    } else {
        devices = std::make_shared<OsxAudioDeviceManager>(backend);
        watcher = std::make_shared<AudioDeviceWatcher>(backend, devices, nullptr);
        watcher->Start(false);  // enumerates at once without a scheduler
    }
    ASSERT_FALSE(devices->hasNoDevices());

    // The receive config is given the same key as the transmit one. The key is also handed in hex
    // to the peer, which uses it to open each payload.
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    ASSERT_TRUE(factory->GenerateKey());
    const auto& tx = factory->GetTxConfig();
    ASSERT_TRUE(factory->SetRxConfig({tx.key, tx.nonceLength, tx.tagLength}));
    std::string keyHex;
    for (const std::uint8_t b : tx.key) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        keyHex += two;
    }
    const std::string ogg = dir.File("mic.ogg");
    KestroTest::PeerProcess peer({KestroTest::kPython3, KestroTest::PeerScript("streamer/microphone_receiver.py"),
                                  "--transport", "udp", "--key", keyHex, "--ogg", ogg});
    // The peer prints the UDP port it listens on.
    const int port = std::stoi(peer.WaitForLine("PORT "));

    auto settings = std::make_shared<Settings>(dir.File("settings.json"));
    MicrophoneConfiguration enabled;
    enabled.enabled = true;
    settings->setMicrophoneConfiguration(enabled);
    KestroTest::Awaiter events;
    std::shared_ptr<AudioInManager> manager;
    std::weak_ptr<AudioInManager> weak;
    manager = std::make_shared<AudioInManager>(
        AudioInManager::Config{"127.0.0.1", static_cast<std::uint16_t>(port), true, ChannelType::UDP, true}, devices,
        [&weak, &events](KestroAudioDeviceEvents event) {
            if (const auto* notify = std::get_if<KestroAudioInNotifyEvent>(&event)) {
                if (auto self = weak.lock(); self && notify->notification == kAudioInChannelStarted) {
                    self->OnChannelStarted();
                }
                events.Add("notify " + std::to_string(notify->notification));
            }
        },
        std::weak_ptr<ChannelsObserver>{}, std::weak_ptr<Kestro::ChannelManager::Client>{}, 8, factory, settings);
    weak = manager;
    ASSERT_EQ(manager->Start(), 0);
    // The encrypted session uses protocol version 2, where the plain sessions above use 1.
    EXPECT_EQ(manager->GetProtocolVersion(), 2);

    bool found = false;
    const std::string format = peer.WaitForLine("FORMAT ", &found);
    ASSERT_TRUE(found);
    // Version 2, Opus; the header: version 1, Opus, signed 16-bit, 48 kHz, stereo.
    EXPECT_EQ(format.substr(0, 20), "2 1 010001001080bb02") << format;
    int data = 0;
    // Only "DATA 2 " lines are counted. Any line starting with "BAD" fails the test, and an empty
    // line means the peer's output ended early.
    while (data < 75) {  // 1.5 s
        const std::string line = peer.ReadLine();
        ASSERT_FALSE(line.empty()) << "after " << data << " frames";
        ASSERT_NE(line.rfind("BAD", 0), 0u) << line;
        if (line.rfind("DATA 2 ", 0) == 0) {
            ++data;
        }
    }
    // The manager is stopped and destroyed before the peer's stdin is closed; the peer then writes
    // the Ogg file and reports "OGG ".
    ASSERT_EQ(manager->Stop(), 0);
    manager.reset();
    peer.CloseStdin();
    ASSERT_NE(peer.WaitForLine("OGG "), "");
    EXPECT_EQ(peer.Output().find("BAD"), std::string::npos) << peer.Output();

    const auto decoded = KestroTest::RunCommand(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", ogg, "-f", "s16le", "-ac", "2", "-ar", "48000", "-"});
    ASSERT_EQ(decoded.status, 0);
    std::vector<std::int16_t> pcm(decoded.output.size() / 2);
    std::memcpy(pcm.data(), decoded.output.data(), pcm.size() * 2);
    // More than one second of stereo audio has to come back from decoding.
    ASSERT_GT(pcm.size(), 2u * 48000);
    // Half a second past the start, left channel.
    std::vector<double> window;
    // 24000 frames of the left channel, which is half a second, starting at frame 14400.
    for (std::size_t i = 14400; i < 14400 + 24000; ++i) {
        window.push_back(pcm[i * 2]);
    }
    const auto [snr, amplitude] = ToneFit(window);
    EXPECT_GE(snr, 20.0);
    // The level the input had.
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<double> original;
    // The first 24000 frames of the left channel of the input; the decoded amplitude must be
    // within 10% of theirs.
    for (std::size_t i = 0; i < 24000; ++i) {
        std::int16_t v;
        std::memcpy(&v, raw.data() + i * 4, 2);
        original.push_back(v);
    }
    const double inputAmplitude = ToneFit(original).second;
    EXPECT_NEAR(amplitude, inputAmplitude, inputAmplitude * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Managers, SdlMicrophoneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SdlManager" : "DefaultManager"; });

}  // namespace
}  // namespace QOZ
