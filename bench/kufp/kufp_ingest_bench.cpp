// KUFP ingest over loopback UDP. A streamer thread first fills the receiving
// socket (a 64 MiB buffer) with frames cut into 1200-byte datagrams (sealed
// with ChaCha20-Poly1305, or plain); only then does the receiver start, so it
// runs saturated and is never paced by the one sender. The receiver is
//   bare:    recvmmsg + memcpy of each payload into a frame buffer;
//   media:   recvmmsg into 2048-byte buffers, then the channel's
//            OnDataReceived (parse, decrypt, reassemble, write the frame out);
//   channel: the KUFP channel itself on an engine thread: libuv's batched
//            receive, the copy out of the slab, and the same media path.
// Reports datagrams/s, Mbit/s and the receiving thread's CPU per datagram and
// per Mbit/s, summed over rounds. Streamer and receiver are pinned to two
// different cores.
//
// bench_kufp_ingest [frames per round] [frame bytes] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base_engine.h"
#include "kufp_bench_support.h"

namespace {

using namespace KufpBench;

// Number of datagrams each sendmmsg or recvmmsg call handles; it also sizes the per-batch storage
// on both sides (64 × 1200 bytes for the streamer).
constexpr int kBatch = 64;
// Receive treats a datagram as the end only when it is exactly one byte long and that byte is this
// value, so a chunk whose first byte happens to match is never taken for the end.
constexpr std::uint8_t kEndMarker = 0xE0;  // version 0: never a chunk

// Counts only the calling thread's CPU time, in seconds. It is called on the receiving thread or
// inside engine callbacks, so the streamer's sealing work is never included.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Binds the calling thread to the single core `cpu`. The streamer always uses core 2 and the
// receiver core 4, so the two never share a core.
void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The zeroed address has port 0, so the kernel picks a free loopback port, and getsockname writes
// it back into `address` for the caller to send to. SO_RCVBUFFORCE can go past the system's limit
// when the process is allowed to; otherwise SO_RCVBUF is used and the kernel caps it.
int BoundSocket(sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int buffer = 64 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    }
    // The one-second receive time-out makes recvmmsg return at most a second after the traffic
    // stops, so Receive ends even if no end marker arrives.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// Sends `frames` frames from `fd` to `to`, sealing each datagram as it goes
// (on its own core), then end markers; sets `sent` when done. The receiving
// socket holds them all: nothing paces the sender.
void Stream(int fd, const sockaddr_in& to, std::shared_ptr<CryptoCipher> cipher, std::size_t frameSize,
            std::size_t frames, int cpu, std::atomic<bool>& sent) {
    Pin(cpu);
    Streamer streamer(std::move(cipher), frameSize);
    const std::size_t chunks = streamer.ChunksPerFrame();
    std::vector<std::uint8_t> storage(kBatch * kDatagramSize);
    mmsghdr messages[kBatch]{};
    iovec vectors[kBatch]{};
    int pending = 0;
    // sendmmsg may send fewer messages than asked; the loop resends from the first unsent one. On
    // an error or zero it gives up, and the rest of the batch is not sent. `pending` is reset
    // either way, so the storage slots are reused.
    auto flush = [&] {
        for (int done = 0; done < pending;) {
            const int n = sendmmsg(fd, messages + done, static_cast<unsigned>(pending - done), 0);
            if (n <= 0) {
                break;
            }
            done += n;
        }
        pending = 0;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < chunks; ++c) {
            // Slot `pending` of `storage` holds this datagram until the next flush. The slot is
            // reused only after sendmmsg has returned for it.
            std::uint8_t* out = storage.data() + pending * kDatagramSize;
            const std::size_t length =
                streamer.Chunk(static_cast<std::uint8_t>(f), static_cast<std::uint16_t>(c), out);
            vectors[pending] = {out, length};
            messages[pending].msg_hdr.msg_iov = &vectors[pending];
            messages[pending].msg_hdr.msg_iovlen = 1;
            // msghdr's name field is not const, hence the cast; sendmmsg only reads the address.
            messages[pending].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            messages[pending].msg_hdr.msg_namelen = sizeof(to);
            if (++pending == kBatch) {
                flush();
            }
        }
    }
    flush();
    // Sixteen markers go out instead of one, so losing a few still leaves one for Receive to see;
    // if every one is lost, the receive time-out ends the loop.
    for (int i = 0; i < 16; ++i) {
        sendto(fd, &kEndMarker, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Receive spins on this flag, so reception starts only after every datagram is queued at the
    // receiving socket.
    sent = true;
}

// One run's totals; wall and cpu are in seconds. Add sums them over rounds, so Print's rates are a
// ratio of totals, not a mean of per-round rates.
struct Result {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    double wall = 0;
    double cpu = 0;
    std::uint64_t frames = 0;
    std::uint64_t lost = 0;
};

// Receives until the end marker, once the socket is full. `media` selects
// the channel's receive path fed by this loop.
Result Receive(int fd, bool media, std::shared_ptr<CryptoCipher> cipher, std::atomic<bool>& sent) {
    Result result;
    // Bare path only: payloads are copied back to back, and `offset` returns to 0 whenever the
    // next payload would not fit, so the copy stays inside the buffer.
    std::vector<std::uint8_t> frame(UdpDataChunk::kMaxFrameSize);
    std::size_t offset = 0;
    // The channel exists on both paths; on the bare path nothing feeds it, so its frame and loss
    // counts stay 0.
    SinkChannel channel(cipher);
    std::vector<std::uint8_t> bareStorage(kBatch * UdpDataChunk::kDatagramBufferSize);
    std::uint8_t* buffers[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        // In media mode each slot has its own heap buffer, because after OnDataReceived the loop
        // puts a fresh allocation in that slot. Only the buffers still in the slots at the end are
        // deleted here.
        buffers[i] = media ? new std::uint8_t[UdpDataChunk::kDatagramBufferSize]
                           : bareStorage.data() + i* UdpDataChunk::kDatagramBufferSize;
    }
    mmsghdr messages[kBatch]{};
    iovec vectors[kBatch]{};
    bool started = false;
    double cpuStart = 0;
    auto wallStart = std::chrono::steady_clock::now();
    // The clocks are started again at the first batch that arrives, so this spin is not measured.
    while (!sent.load()) {
        std::this_thread::yield();
    }
    bool done = false;
    while (!done) {
        // The iovecs are rebuilt before every call, because on the media path buffers[i] points
        // somewhere new after each datagram it took.
        for (int i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers[i], UdpDataChunk::kDatagramBufferSize};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_WAITFORONE blocks only for the first datagram and then returns what is already
        // queued, up to 64. A full socket therefore gives full batches.
        const int n = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            break;  // time-out: the end markers were lost
        }
        if (!started) {
            started = true;
            cpuStart = ThreadCpuSeconds();
            wallStart = std::chrono::steady_clock::now();
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t length = messages[i].msg_len;
            // The marker is checked before counting. Breaking here leaves any datagrams after it
            // in the same batch uncounted.
            if (length == 1 && buffers[i][0] == kEndMarker) {
                done = true;
                break;
            }
            ++result.datagrams;
            result.bytes += length;
            if (media) {
                channel.OnDataReceived(buffers[i], length);
                buffers[i] = new std::uint8_t[UdpDataChunk::kDatagramBufferSize];
            } else {
                // The bare path never opens the seal, so the copied payload includes the nonce and
                // tag: a full datagram copies 1200 − 11 = 1189 bytes.
                const std::size_t payload = length - kHeaderSize;
                if (offset + payload > frame.size()) {
                    offset = 0;
                }
                std::memcpy(frame.data() + offset, buffers[i] + kHeaderSize, payload);
                offset += payload;
            }
        }
    }
    // Both clocks stop before the buffers are freed, so the deletes are not counted.
    result.cpu = ThreadCpuSeconds() - cpuStart;
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (media) {
        for (auto* buffer : buffers) {
            delete[] buffer;
        }
    }
    result.frames = channel.frames;
    result.lost = channel.lost;
    return result;
}

// Keys makes both ciphers from one key, so the client opens what the streamer seals. The sender
// socket is not bound, so the kernel gives it a port on the first send. This thread is pinned to
// core 4 and stays pinned for the rounds that follow.
Result Run(bool media, bool encrypted, std::size_t frameSize, std::size_t frames) {
    Keys keys;
    sockaddr_in address{};
    const int fd = BoundSocket(address);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    std::atomic<bool> sent{false};
    // std::thread copies its arguments, and an atomic cannot be copied, so `sent` is passed
    // through std::ref.
    std::thread streamer(Stream, sender, address, encrypted ? keys.NewCipher("streamer") : nullptr, frameSize,
                         frames, 2, std::ref(sent));
    Pin(4);
    const Result result = Receive(fd, media, encrypted ? keys.NewCipher("client") : nullptr, sent);
    // The streamer is joined before its socket is closed, so no send is still using it.
    streamer.join();
    close(sender);
    close(fd);
    return result;
}

// Runs the read on the engine thread through CallCb and blocks on the future until it has run, so
// the promise captured by reference is still alive when the callback sets it.
double ThreadCpuOf(BaseEngine& engine, const std::weak_ptr<Channel>& channel) {
    std::promise<double> cpu;
    engine.CallCb(channel, [&cpu] { cpu.set_value(ThreadCpuSeconds()); });
    return cpu.get_future().get();
}

// The channel on its engine: the streamer fills the channel's socket while the
// engine thread is held, then the engine drains it.
Result RunChannel(bool encrypted, std::size_t frameSize, std::size_t frames) {
    Keys keys;
    sockaddr_in streamerAddress{};
    const int streamerFd = BoundSocket(streamerAddress);
    auto channel = std::make_shared<SinkChannel>(encrypted ? keys.NewCipher("client") : nullptr,
                                                 ntohs(streamerAddress.sin_port));
    // CheckTarget records the engine thread's CPU time and the wall time once frames plus lost
    // frames reach this count.
    channel->target = frames;
    auto engine = std::make_shared<BaseEngine>("ingest");
    engine->start();
    engine->Add(channel);
    // The channel's socket must exist before the callback below reads its descriptor.
    while (!channel->isRunning()) {
        std::this_thread::yield();
    }
    const std::weak_ptr<Channel> weak = channel;
    // Pin the engine thread, size the channel's socket buffer, learn its port.
    std::promise<sockaddr_in> local;
    // Runs on the engine thread because the libuv handle behind Fd() belongs to it. This thread
    // waits on `local` for the port the streamer must send to.
    engine->CallCb(weak, [&] {
        Pin(4);
        const int fd = channel->Fd();
        const int buffer = 64 * 1024 * 1024;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        }
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        local.set_value(address);
    });
    const sockaddr_in to = local.get_future().get();
    std::atomic<bool> sent{false};
    std::promise<void> held;
    double cpuStart = 0;
    std::chrono::steady_clock::time_point wallStart;
    // Holds the engine thread. It signals `held`, then spins until the streamer is done, so the
    // engine reads nothing while the socket fills. The start times are taken on the engine thread
    // as soon as it is released.
    engine->CallCb(weak, [&] {
        held.set_value();
        while (!sent.load()) {
            std::this_thread::yield();
        }
        cpuStart = ThreadCpuSeconds();
        wallStart = std::chrono::steady_clock::now();
    });
    // The streamer starts only once the engine thread is inside the hold; otherwise the engine
    // could drain datagrams as they arrive and run paced.
    held.get_future().get();
    std::thread streamer(Stream, streamerFd, to, encrypted ? keys.NewCipher("streamer") : nullptr, frameSize, frames,
                         2, std::ref(sent));
    streamer.join();
    // The wait is capped at 30 s. If the target is never reached, the fallback below takes the
    // engine's CPU time and the wall time as of now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (channel->wallAtTargetNs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the engine's progress
    }
    Result result;
    const std::int64_t endNs = channel->wallAtTargetNs.load();
    const double cpuEnd = endNs != 0 ? channel->cpuAtTarget.load() : ThreadCpuOf(*engine, weak);
    result.cpu = cpuEnd - cpuStart;
    // wallAtTargetNs and wallStart both count steady_clock nanoseconds from the same epoch, so
    // their difference × 1e-9 gives seconds.
    result.wall = endNs != 0 ? static_cast<double>(endNs - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              wallStart.time_since_epoch())
                                                              .count()) *
                                   1e-9
                             : std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    result.frames = channel->frames.load();
    result.lost = channel->lost.load();
    // This path counts no datagrams, so the expected count is used, and every datagram is counted
    // at the full 1200 bytes. A 200000-byte frame is 173 chunks, so it counts as 207600 bytes even
    // though its last datagram is 348 bytes.
    result.datagrams = frames * Streamer(nullptr, frameSize).ChunksPerFrame();
    result.bytes = result.datagrams * kDatagramSize;
    engine->Remove(channel);
    engine->stop();
    close(streamerFd);
    return result;
}

void Add(Result& sum, const Result& r) {
    sum.datagrams += r.datagrams;
    sum.bytes += r.bytes;
    sum.wall += r.wall;
    sum.cpu += r.cpu;
    sum.frames += r.frames;
    sum.lost += r.lost;
}

// mbit is the total in megabits. Taking 2 s of CPU for 8000 Mbit: 2 / 8000 × 100 × 100 = 2.5 % of
// a core per 100 Mbit/s, and 8000 / 2 / 1000 = 4 Gbit/s on one core.
void Print(const char* name, const Result& r, std::size_t expectedDatagrams, std::size_t expectedFrames) {
    const double mbit = static_cast<double>(r.bytes) * 8 / 1e6;
    std::printf(
        "%-16s %9.0f datagrams/s %8.0f Mbit/s  cpu %6.3f us/datagram  %6.2f%% of a core per 100 Mbit/s  "
        "one core: %5.2f Gbit/s  (%llu/%zu datagrams",
        name, static_cast<double>(r.datagrams) / r.wall, mbit / r.wall,
        r.cpu / static_cast<double>(r.datagrams) * 1e6, r.cpu / mbit * 100 * 100, mbit / r.cpu / 1000,
        static_cast<unsigned long long>(r.datagrams), expectedDatagrams);
    // The bare path passes 0, because it does no reassembly and has no frame counts to report.
    if (expectedFrames != 0) {
        std::printf(", %llu/%zu frames, %llu lost", static_cast<unsigned long long>(r.frames), expectedFrames,
                    static_cast<unsigned long long>(r.lost));
    }
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    // What a 64 MiB socket buffer holds of 1200-byte datagrams, with room.
    // 0 (or nothing) takes the default.
    const std::size_t frameArg = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    const std::size_t frameSize = frameArg != 0 ? frameArg : kEncodedFrame;
    const std::size_t chunks = Streamer(nullptr, frameSize).ChunksPerFrame();
    // With the default 200000-byte frame: 173 chunks per frame, so 20000 / 173 = 115 frames, or
    // 19895 datagrams per round. A frame needing more than 20000 chunks still gives one frame.
    const std::size_t fit = std::max<std::size_t>(20000 / chunks, 1);
    const std::size_t framesArg = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const std::size_t frames = framesArg != 0 ? framesArg : fit;
    // A missing, zero, negative or non-numeric round count gives 10 rounds.
    const int roundsArg = argc > 3 ? std::atoi(argv[3]) : 0;
    const int rounds = roundsArg > 0 ? roundsArg : 10;
    std::printf("%d rounds of %zu frames of %zu bytes, %zu datagrams of at most %zu bytes each\n", rounds,
                frames, frameSize, chunks, kDatagramSize);
    const std::size_t datagrams = frames * chunks * static_cast<std::size_t>(rounds);
    Result bare, media, channel, plain;
    // Each round runs the four receivers in the same order, each on its own fresh sockets. Only
    // the channel runs include a plain, unsealed variant.
    for (int round = 0; round < rounds; ++round) {
        Add(bare, Run(false, true, frameSize, frames));
        Add(media, Run(true, true, frameSize, frames));
        Add(channel, RunChannel(true, frameSize, frames));
        Add(plain, RunChannel(false, frameSize, frames));
    }
    const std::size_t allFrames = frames * static_cast<std::size_t>(rounds);
    Print("bare recvmmsg", bare, datagrams, 0);
    Print("media sealed", media, datagrams, allFrames);
    Print("channel sealed", channel, datagrams, allFrames);
    Print("channel plain", plain, datagrams, allFrames);
    // Each ratio divides that receiver's CPU per datagram by the bare path's, so 1.00x means no
    // cost beyond recvmmsg and memcpy.
    const double bareUs = bare.cpu / static_cast<double>(bare.datagrams);
    std::printf("CPU per datagram against bare: media sealed %.2fx, channel sealed %.2fx, channel plain %.2fx\n",
                media.cpu / static_cast<double>(media.datagrams) / bareUs,
                channel.cpu / static_cast<double>(channel.datagrams) / bareUs,
                plain.cpu / static_cast<double>(plain.datagrams) / bareUs);
    return 0;
}
