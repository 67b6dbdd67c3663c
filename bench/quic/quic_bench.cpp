// bench_quic [scale]: messages through Client::sendMessage to quic-go on
// loopback, answered by the peer (one small server message per message), and
// the same run with quic-go's own client as the reference.
//
// Rows: small input messages unpaced (messages/s, at most 1000 unanswered)
// and at 1 kHz (round-trip p50/p99/max), and bulk clipboard messages of 64 KiB
// and 1 MiB (MB/s and CPU of the sending process).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "go_peer_support.h"
#include "network_protocol/protocols/generated/inputs_generated.h"
#include "network_protocol/protocols/message_framing.h"
#include "network_protocol/quic/log_sink.h"
#include "network_protocol/quic_channel_manager/client.h"

namespace {

using namespace std::chrono;
namespace P = Kestro::Protocols;
using Kestro::ChannelManager::Client;

// The numbers for one side of a row. p50, p99 and max are round trips in microseconds, and cpuMs
// is process CPU in milliseconds. For the reference run, answered is count when a RESULT line was
// found and 0 otherwise.
struct Result {
    double messagesPerSecond = 0;
    double megabytesPerSecond = 0;
    long p50 = 0, p99 = 0, max = 0;  // microseconds
    long cpuMs = 0;
    size_t answered = 0;
};

// Collects a timestamp for each position reply, plus readiness and the latest error. Every field
// is guarded by mutex, and changed is notified on each update so that ours can wait for readiness,
// room in the window, completion or an error.
class Session : public Client::Observer {
  public:
    // Each reply counts as the answer to one message. ours pairs the i-th answer with the i-th
    // send, so the order of arrival decides the pairing.
    void OnInputPosition(const P::Inputs::Client::Position&) override {
        std::lock_guard lock(mutex);
        answers.push_back(steady_clock::now());
        changed.notify_all();
    }
    // The other server messages carry no answer for this benchmark and are ignored.
    void OnCursor(const P::Cursor::Client::Shape&) override {}
    void OnControllerMessage1(const P::Controller::Client::ServerMessage1&) override {}
    void OnReply(const P::Controller::Client::Reply&) override {}
    void OnVibrationEffect(const P::Controller::Client::VibrationEffect&) override {}
    void OnVibrationValue(const P::Controller::Client::VibrationValue&) override {}
    void OnVrControllerHaptic(const P::Controller::Client::VrHaptic&) override {}
    void OnClipboardMessage1(const P::Clipboard::Client::ServerMessage1&) override {}
    void OnClipboardUpdate(const P::Clipboard::Client::Update&) override {}
    void OnMicroValue(const P::Micro::Client::ServerValue&) override {}
    void OnMicroFlag(const P::Micro::Client::ServerFlag&) override {}
    void onConnectionReady() override {
        std::lock_guard lock(mutex);
        ready = true;
        changed.notify_all();
    }
    // A connection or channel error ends every wait in ours early, since each wait predicate
    // checks for a non-empty error.
    void onConnectionError(const std::string& message) override {
        std::lock_guard lock(mutex);
        error = message;
        changed.notify_all();
    }
    void onChannelError(P::ChannelType::TypeName, uint32_t, const std::string& message) override {
        std::lock_guard lock(mutex);
        error = message;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<steady_clock::time_point> answers;
    bool ready = false;
    std::string error;
};

// User plus system CPU of the whole process in milliseconds, covering all of its threads. For
// example, 1 s of user time and 500000 µs of system time give 1500.
long CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Writes bytes to the file at path, replacing any previous contents.
void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Takes a copy so that sorting it leaves the caller's vector unchanged. p50 is the element at
// index n/2, and p99 is at floor(0.99*(n-1)); for n = 20000 that is 0.99*19999 = 19799.01, so
// index 19799. An empty list leaves all three at 0.
void Percentiles(std::vector<long> rtts, Result& result) {
    if (rtts.empty()) {
        return;
    }
    std::sort(rtts.begin(), rtts.end());
    result.p50 = rtts[rtts.size() / 2];
    result.p99 = rtts[static_cast<size_t>(0.99 * static_cast<double>(rtts.size() - 1))];
    result.max = rtts.back();
}

// Holds the Go peer binary and a scratch folder with the test CA files. Every run starts its own
// server, so the runs do not share a connection.
struct Bench {
    std::string peer;
    PeerTest::ScratchDir dir;

    // Starts the peer in sink mode on a free loopback port. It answers each message with the
    // contents of reply.bin, and the rest of its "PORT " line is parsed as the port.
    std::unique_ptr<PeerTest::PeerProcess> startServer(uint16_t& port) {
        auto server = std::make_unique<PeerTest::PeerProcess>(std::vector<std::string>{
            peer, "-addr", "127.0.0.1:0", "-cert", dir.File("server.pem"), "-key", dir.File("server.key"), "-mode",
            "sink", "-quiet", "-reply", dir.File("reply.bin")});
        bool found = false;
        port = static_cast<uint16_t>(std::stoi(server->WaitForLine("PORT ", &found)));
        return server;
    }

    // Sends message through the peer's own client with the same count, window and interval as
    // ours. The client is asked for a RESULT line up to 12 times, and the six fields are read into
    // Result in declaration order.
    Result reference(const std::string& message, int count, int window, int intervalUs) {
        uint16_t port = 0;
        auto server = startServer(port);
        Write(dir.File("msg.bin"), std::vector<uint8_t>(message.begin(), message.end()));
        PeerTest::PeerProcess client({peer, "-client", "127.0.0.1:" + std::to_string(port), "-ca", dir.File("ca.pem"),
                                      "-msg", dir.File("msg.bin"), "-n", std::to_string(count), "-window",
                                      std::to_string(window), "-interval", std::to_string(intervalUs)});
        bool found = false;
        std::string line;
        for (int i = 0; i < 12 && !found; ++i) {
            line = client.WaitForLine("RESULT ", &found);
        }
        Result result;
        std::istringstream in(line);
        in >> result.messagesPerSecond >> result.megabytesPerSecond >> result.p50 >> result.p99 >> result.max >>
            result.cpuMs;
        result.answered = found ? static_cast<size_t>(count) : 0;
        return result;
    }

    // Connects after waiting up to 10 s for readiness or an error, then sends count messages while
    // keeping at most window of them unanswered.
    template <typename Message>
    Result ours(const Message& message, size_t bytes, int count, int window, int intervalUs) {
        uint16_t port = 0;
        auto server = startServer(port);
        Session session;
        Client client(&session, "127.0.0.1", port, Kestro::ChannelManager::StreamerTrust{dir.File("ca.pem"), ""});
        {
            std::unique_lock lock(session.mutex);
            session.changed.wait_for(lock, 10s, [&] { return session.ready || !session.error.empty(); });
        }
        std::vector<steady_clock::time_point> sent(static_cast<size_t>(count));
        const long cpuBefore = CpuMs();
        const auto start = steady_clock::now();
        auto next = start;
        for (int i = 0; i < count; ++i) {
            // Sleeps until absolute deadlines start + (i+1) × interval, so a late wake-up does not
            // push back later sends.
            if (intervalUs > 0) {
                next += microseconds(intervalUs);
                std::this_thread::sleep_until(next);
            }
            {
                std::unique_lock lock(session.mutex);
                // Message i waits until more than i - window answers have arrived. With a window
                // of 1000, message 1000 waits for the first answer. After 10 s it is sent anyway.
                session.changed.wait_for(lock, 10s, [&] {
                    return static_cast<int>(session.answers.size()) > i - window || !session.error.empty();
                });
                if (!session.error.empty()) {
                    break;
                }
            }
            // The send time is taken after the window wait, so the round trip excludes time spent
            // blocked here.
            sent[static_cast<size_t>(i)] = steady_clock::now();
            client.sendMessage(message);
        }
        {
            std::unique_lock lock(session.mutex);
            // Gives the remaining answers up to 30 s; this wait is included in seconds below.
            session.changed.wait_for(lock, 30s, [&] {
                return static_cast<int>(session.answers.size()) >= count || !session.error.empty();
            });
        }
        const double seconds = duration<double>(steady_clock::now() - start).count();
        Result result;
        result.cpuMs = CpuMs() - cpuBefore;
        std::lock_guard lock(session.mutex);
        result.answered = session.answers.size();
        result.messagesPerSecond = static_cast<double>(result.answered) / seconds;
        // For example, 200 answers of about 1.05e6 bytes in 2 s give about 105 MB/s.
        result.megabytesPerSecond = static_cast<double>(result.answered * bytes) / seconds / 1e6;
        std::vector<long> rtts;
        // Pairs answer i with send i, up to the shorter of the two lists.
        for (size_t i = 0; i < session.answers.size() && i < sent.size(); ++i) {
            rtts.push_back(duration_cast<microseconds>(session.answers[i] - sent[i]).count());
        }
        Percentiles(rtts, result);
        if (!session.error.empty()) {
            std::printf("  (our run ended early: %s)\n", session.error.c_str());
        }
        return result;
    }
};

// Prints our line, with answered out of count, and the reference line beneath it under a blank
// label.
void Row(const char* what, const Result& ours, const Result& reference, int count) {
    std::printf("%-28s ours: %9.0f msg/s %8.1f MB/s p50 %5ld us p99 %5ld us max %6ld us cpu %5ld ms answered %zu/%d\n",
                what, ours.messagesPerSecond, ours.megabytesPerSecond, ours.p50, ours.p99, ours.max, ours.cpuMs,
                ours.answered, count);
    std::printf("%-28s  go : %9.0f msg/s %8.1f MB/s p50 %5ld us p99 %5ld us max %6ld us cpu %5ld ms\n", "",
                reference.messagesPerSecond, reference.megabytesPerSecond, reference.p50, reference.p99,
                reference.max, reference.cpuMs);
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument below 1, or one atoi cannot read, becomes 1. The scale multiplies every message
    // count.
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    // Discards the library's log output so it does not mix with the table.
    Kestro::NetworkProtocol::setLogFunction([](Kestro::NetworkProtocol::LogLevel, const std::string&) {});
    Bench bench;
    bench.peer = Kestro::ChannelManager::Testing::GoPeer();
    if (bench.peer.empty() || PeerTest::MakeTestCa(bench.dir).empty()) {
        std::fprintf(stderr, "bench_quic: the Go peer or the test CA is missing\n");
        return 1;
    }
    {
        // Builds the server's answer, an inputs server message holding a Position. The sink peer
        // sends it back for each message, and Session counts it through OnInputPosition.
        flatbuffers::FlatBufferBuilder builder(256);
        auto position = P::Inputs::CreatePosition(builder, 1, 0, 10, 20);
        auto server = P::Inputs::CreateServerMessage(builder, P::Inputs::ServerUnion_Position, position.Union());
        Write(bench.dir.File("reply.bin"), P::FinishMessage(builder, P::Commons::Body_InputsServer, server.Union()));
    }

    // One small virtual-key message. ours sends the struct, the reference sends its serialized
    // bytes, and their size is used for MB/s.
    P::Inputs::Client::VirtualKey key;
    key.code = 0x41;
    key.pressed = 1;
    const std::vector<uint8_t> keyBytes = P::Serialize(key);
    const std::string keyMessage(keyBytes.begin(), keyBytes.end());

    // 20000 × scale messages with up to 1000 unanswered and no pacing.
    const int unpaced = 20000 * scale;
    Row("input, unpaced", bench.ours(key, keyBytes.size(), unpaced, 1000, 0),
        bench.reference(keyMessage, unpaced, 1000, 0), unpaced);
    // An interval of 1000 µs gives 1 kHz pacing over 2000 × scale messages.
    const int paced = 2000 * scale;
    Row("input, 1 kHz", bench.ours(key, keyBytes.size(), paced, 1000, 1000),
        bench.reference(keyMessage, paced, 1000, 1000), paced);

    for (const size_t size : {size_t{64} * 1024, size_t{1024} * 1024}) {
        std::vector<uint8_t> payload(size, 0x5A);
        P::Clipboard::Client::Update update;
        update.size = static_cast<uint32_t>(payload.size());
        update.data = payload.data();
        const std::vector<uint8_t> bytes = P::Serialize(update);
        const std::string message(bytes.begin(), bytes.end());
        // Each bulk size gets its own count and window. For example, scale 2 sends 4000 messages
        // of 64 KiB with a window of 64, and 400 of 1 MiB with a window of 8.
        const int count = static_cast<int>((size == 64 * 1024 ? 2000 : 200) * scale);
        const int window = size == 64 * 1024 ? 64 : 8;
        Row(size == 64 * 1024 ? "bulk 64 KiB" : "bulk 1 MiB", bench.ours(update, bytes.size(), count, window, 0),
            bench.reference(message, count, window, 0), count);
    }
    return 0;
}
