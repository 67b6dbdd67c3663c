// Per-stage latency of 1080p60 H.264 from the stand-in streamer over
// loopback (KUFP plain and sealed, KTFP): arrival -> reassembled -> queued ->
// decode start -> decoded -> taken by a null painter, from the statistics
// record that rides with each frame; p50 and p99 per stage, beside the
// decode stage (libavcodec's own per-frame time in this path).
//
// Usage: bench_video_latency [scratch folder].
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/base_engine.h"
#include "crypto/crypto_factory.h"
#include "network/tests/peer_process.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/video_decoding_engine.h"
#include "video/src/video_tcp_channel.h"
#include "video/src/video_udp_channel.h"

namespace {

// The stage times of one record, steady-clock ns (0: not set).
struct Stages {
    // Filled from the record's creation time, which the report treats as the moment the frame's
    // first bytes arrived.
    std::int64_t arrival = 0;
    // The network record's received time, or 0 when the frame's record has no network part.
    std::int64_t reassembled = 0;
    std::int64_t queued = 0;
    std::int64_t decodeStart = 0;
    std::int64_t decoded = 0;
    std::int64_t released = 0;
};

// Turns each VideoFrameStats record handed to the sink into its six stage times; the mutex lets
// pushStat and Take run on different threads.
class Collector : public StatsSink {
  public:
    void pushStat(std::unique_ptr<StatsBase>& record) override {
        // Records of any other statistics type are dropped without a trace.
        if (auto* stats = dynamic_cast<VideoFrameStats*>(record.get())) {
            const auto* network = NetworkStatsOf(stats);
            std::lock_guard lock(m_Mutex);
            records.push_back(Stages{stats->created, network != nullptr ? network->received : 0, stats->queued,
                                     stats->decoding, stats->decoded, stats->finished});
        }
    }
    // Returns a copy, so pushes that come in later leave the caller's vector unchanged.
    std::vector<Stages> Take() {
        std::lock_guard lock(m_Mutex);
        return records;
    }

  private:
    std::mutex m_Mutex;
    std::vector<Stages> records;
};

// A steady-clock nanosecond span in microseconds, e.g. from 1,000 to 251,000 gives 250.0; a
// negative span stays negative.
double Micro(std::int64_t from, std::int64_t to) {
    return static_cast<double>(to - from) / 1000.0;
}

// Takes the values by copy because it sorts them; an empty stage prints dashes instead of
// percentiles.
void Report(const char* name, std::vector<double> values) {
    if (values.empty()) {
        std::printf("| %s | - | - |\n", name);
        return;
    }
    std::sort(values.begin(), values.end());
    // Quantile q picks index floor(q * n), clamped to the last element: with 600 values p50 is
    // values[300] and p99 is values[594]; with one value both are values[0].
    const auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
    std::printf("| %s | %.0f us | %.0f us |\n", name, at(0.5), at(0.99));
}

// Two lower-case hex digits per byte; pair has room for the two digits and the terminating NUL.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string hex;
    char pair[3];
    for (auto byte : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        hex += pair;
    }
    return hex;
}

void Run(const std::string& transport, bool sealed, const std::string& stream) {
    // The same 32 bytes go to the streamer as hex and into the receiving crypto config, so both
    // ends seal and open with one key.
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // The key argument is appended only for sealed runs; unsealed runs start the streamer without
    // one.
    std::vector<std::string> argv = {"/usr/bin/python3", PeerTest::PeerScript("streamer/video_streamer.py"),
                                     "--transport", transport, "--stream", stream, "--fps", "60"};
    if (sealed) {
        argv.insert(argv.end(), {"--key", Hex(key)});
    }
    PeerTest::PeerProcess peer(argv);
    // The streamer announces its listening port on a line starting with "PORT "; std::stoi throws
    // if the rest is not a number.
    const auto port = static_cast<std::uint16_t>(std::stoi(peer.WaitForLine("PORT ")));
    auto collector = std::make_shared<Collector>();
    auto builder = std::make_shared<VideoStatsBuilder>(collector);
    auto queue = std::make_shared<VideoFrameQueue>();
    auto index = std::make_shared<VideoBuffersIndex>();
    // The decoder writes decoded pictures into index, which the painter thread below reads.
    auto decoder = std::make_shared<FFMPEGVideoDecoder>(std::make_shared<SoftVideoBufferHandler>(), index, nullptr,
                                                        DecodingMode::Software, true);
    VideoDecodingEngine decoding(queue, decoder, nullptr);
    decoding.InitDecoder();
    decoding.start();
    std::atomic<bool> stop{false};
    // A null painter: it polls the buffer index and treats each new index as one picture shown, so
    // repeated reads of the same index release nothing.
    std::thread painter([&] {
        std::int32_t previous = -1;
        std::unique_ptr<VideoFrameStats> shown;
        while (!stop) {
            const std::int32_t i = index->AcquireReadIndex(5, &shown);
            if (i != previous) {
                previous = i;
                // The picture is "shown" at once: its record goes back now.
                VideoFrameStats::Release(std::move(shown));
            }
        }
    });
    auto engine = std::make_shared<BaseEngine>("VideoMngr");
    engine->start();
    std::shared_ptr<Channel> channel;
    if (transport == "udp") {
        std::shared_ptr<CryptoFactory> factory;
        if (sealed) {
            // Only UDP runs can be sealed; the TCP channel is built without a crypto factory.
            factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
            factory->GenerateKey();
            factory->SetRxConfig({key, 12, 16});
        }
        channel = std::make_shared<VideoUdpChannel>("127.0.0.1", port, 0, 2, queue, std::vector<std::uint8_t>{1},
                                                    factory, nullptr, nullptr, builder, nullptr,
                                                    std::set<std::int32_t>{AF_INET});
    } else {
        channel = std::make_shared<VideoTcpChannel>("127.0.0.1", port, 0, 2, queue, std::vector<std::uint8_t>{1},
                                                    nullptr, nullptr, builder, std::set<std::int32_t>{AF_INET});
    }
    engine->Add(channel);
    // After the streamer reports DONE, the 300 ms pause gives the last frames time to pass through
    // decoding and the painter before teardown.
    peer.WaitForLine("DONE");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Teardown runs from the network end toward the painter, and the painter thread stops last.
    engine->Remove(channel);
    engine->stop();
    decoding.stop();
    stop = true;
    painter.join();
    std::vector<double> reassembled, queued, waiting, decode, painted, total;
    for (const auto& r : collector->Take()) {
        // Pictures that were never decoded or never taken by the painter have no end time and are
        // left out of every stage.
        if (r.released == 0 || r.decoded == 0) {
            continue;
        }
        // Without a network time the reassembly stage is 0 and the queued stage is measured from
        // arrival.
        const auto done = r.reassembled != 0 ? r.reassembled : r.arrival;
        reassembled.push_back(Micro(r.arrival, done));
        queued.push_back(Micro(done, r.queued));
        waiting.push_back(Micro(r.queued, r.decodeStart));
        decode.push_back(Micro(r.decodeStart, r.decoded));
        painted.push_back(Micro(r.decoded, r.released));
        total.push_back(Micro(r.arrival, r.released));
    }
    // The picture count is the number of complete records, the same count that every stage row
    // reports on.
    std::printf("\n%s%s, %zu pictures\n\n| Stage | p50 | p99 |\n|---|---|---|\n", transport.c_str(),
                sealed ? " sealed" : "", total.size());
    Report("arrival -> reassembled", reassembled);
    Report("reassembled -> queued", queued);
    Report("queued -> decode start", waiting);
    Report("decode start -> decoded", decode);
    Report("decoded -> taken by the painter", painted);
    Report("arrival -> taken (all)", total);
}

}  // namespace

int main(int argc, char** argv) {
    // The scratch folder defaults to /tmp and holds the generated H.264 file.
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const std::string stream = folder + "/latency.h264";
    {
        // Encodes 600 frames of the 1920x1080 60 fps test pattern, ten seconds of video, into a
        // raw H.264 file that all three runs stream.
        PeerTest::PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                      "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-frames:v", "600",
                                      "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                                      "zerolatency", "-g", "120", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264",
                                      stream});
        ffmpeg.CloseStdin();
        // Reads output until ffmpeg exits or the read returns empty; the scope closes the process
        // before any run starts.
        while (ffmpeg.running() && !ffmpeg.WaitForLine("\x01").empty()) {
        }
    }
    // Plain UDP, sealed UDP and plain TCP in turn, each with its own streamer, decoder and report
    // table.
    Run("udp", false, stream);
    Run("udp", true, stream);
    Run("tcp", false, stream);
    return 0;
}
