// KUFP ingest over loopback UDP: a streamer thread sends frames cut into
// 1200-byte datagrams (sealed with ChaCha20-Poly1305, or plain), and the
// receiving thread either
//   bare:  recvmmsg + memcpy of each payload into a frame buffer, or
//   media: recvmmsg into the channel's 2048-byte buffers, then the channel's
//          receive path (parse, decrypt, reassemble, write the frame out).
// Reports datagrams/s, Mbit/s and the receiving thread's CPU per datagram and
// per Mbit/s. Streamer and receiver are pinned to two different cores.
//
// bench_kufp_ingest [frames] [frame bytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kufp_bench_support.h"

namespace {

using namespace KufpBench;

constexpr int kBatch = 64;
constexpr std::uint8_t kEndMarker = 0xE0;  // version 0: never a chunk

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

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
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// Sends `frames` frames, sealing each datagram as it goes (on its own core),
// then end markers.
void Stream(const sockaddr_in& to, std::shared_ptr<CryptoCipher> cipher, std::size_t frameSize,
            std::size_t frames, int cpu, std::atomic<bool>& ready) {
    Pin(cpu);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    Streamer streamer(std::move(cipher), frameSize);
    const std::size_t chunks = streamer.ChunksPerFrame();
    std::vector<std::uint8_t> storage(kBatch * kDatagramSize);
    mmsghdr messages[kBatch]{};
    iovec vectors[kBatch]{};
    while (!ready.load()) {
        std::this_thread::yield();
    }
    int pending = 0;
    auto flush = [&] {
        for (int sent = 0; sent < pending;) {
            const int n = sendmmsg(fd, messages + sent, static_cast<unsigned>(pending - sent), 0);
            if (n <= 0) {
                break;
            }
            sent += n;
        }
        pending = 0;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < chunks; ++c) {
            std::uint8_t* out = storage.data() + pending * kDatagramSize;
            const std::size_t length =
                streamer.Chunk(static_cast<std::uint8_t>(f), static_cast<std::uint16_t>(c), out);
            vectors[pending] = {out, length};
            messages[pending].msg_hdr.msg_iov = &vectors[pending];
            messages[pending].msg_hdr.msg_iovlen = 1;
            if (++pending == kBatch) {
                flush();
            }
        }
        // Keep the kernel queue from overflowing: the receiver is paced by
        // what the streamer sends, not the other way round.
        if (f % 4 == 3) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    flush();
    for (int i = 0; i < 16; ++i) {
        send(fd, &kEndMarker, 1, 0);
    }
    close(fd);
}

struct Result {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    double wall = 0;
    double cpu = 0;
    std::uint64_t frames = 0;
    std::uint64_t lost = 0;
};

// Receives until the end marker. `media` selects the channel path.
Result Receive(int fd, bool media, std::shared_ptr<CryptoCipher> cipher, std::atomic<bool>& ready) {
    Result result;
    std::vector<std::uint8_t> frame(UdpDataChunk::kMaxFrameSize);
    std::size_t offset = 0;
    SinkChannel channel(cipher);
    std::vector<std::uint8_t> bareStorage(kBatch * UdpDataChunk::kDatagramBufferSize);
    std::uint8_t* buffers[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        buffers[i] = media ? new std::uint8_t[UdpDataChunk::kDatagramBufferSize]
                           : bareStorage.data() + i* UdpDataChunk::kDatagramBufferSize;
    }
    mmsghdr messages[kBatch]{};
    iovec vectors[kBatch]{};
    bool started = false;
    double cpuStart = 0;
    auto wallStart = std::chrono::steady_clock::now();
    ready = true;
    bool done = false;
    while (!done) {
        for (int i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers[i], UdpDataChunk::kDatagramBufferSize};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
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
                const std::size_t payload = length - kHeaderSize;
                if (offset + payload > frame.size()) {
                    offset = 0;
                }
                std::memcpy(frame.data() + offset, buffers[i] + kHeaderSize, payload);
                offset += payload;
            }
        }
    }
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

Result Run(bool media, bool encrypted, std::size_t frameSize, std::size_t frames) {
    Keys keys;
    sockaddr_in address{};
    const int fd = BoundSocket(address);
    std::atomic<bool> ready{false};
    std::thread streamer(Stream, address, encrypted ? keys.NewCipher("streamer") : nullptr, frameSize, frames,
                         2, std::ref(ready));
    Pin(4);
    const Result result = Receive(fd, media, encrypted ? keys.NewCipher("client") : nullptr, ready);
    streamer.join();
    close(fd);
    return result;
}

void Print(const char* name, const Result& r, std::size_t expectedDatagrams, std::size_t expectedFrames) {
    const double mbit = static_cast<double>(r.bytes) * 8 / 1e6;
    std::printf(
        "%-16s %9.0f datagrams/s %8.0f Mbit/s  cpu %6.3f us/datagram  %6.2f%% of a core per 100 Mbit/s  "
        "one core: %5.2f Gbit/s  (%llu/%zu datagrams",
        name, static_cast<double>(r.datagrams) / r.wall, mbit / r.wall,
        r.cpu / static_cast<double>(r.datagrams) * 1e6, r.cpu / mbit * 100 * 100, mbit / r.cpu / 1000,
        static_cast<unsigned long long>(r.datagrams), expectedDatagrams);
    if (expectedFrames != 0) {
        std::printf(", %llu/%zu frames, %llu lost", static_cast<unsigned long long>(r.frames), expectedFrames,
                    static_cast<unsigned long long>(r.lost));
    }
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    const std::size_t frameSize = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : kEncodedFrame;
    const std::size_t chunks = Streamer(nullptr, frameSize).ChunksPerFrame();
    std::printf("%zu frames of %zu bytes, %zu datagrams of at most %zu bytes each\n", frames, frameSize,
                chunks, kDatagramSize);
    const std::size_t datagrams = frames * chunks;
    for (int round = 0; round < 2; ++round) {
        const Result bare = Run(false, true, frameSize, frames);
        const Result media = Run(true, true, frameSize, frames);
        const Result plain = Run(true, false, frameSize, frames);
        Print("bare recvmmsg", bare, datagrams, 0);
        Print("media sealed", media, datagrams, frames);
        Print("media plain", plain, datagrams, frames);
        std::printf("media sealed / bare CPU per datagram: %.2fx\n",
                    (media.cpu / static_cast<double>(media.datagrams)) /
                        (bare.cpu / static_cast<double>(bare.datagrams)));
    }
    return 0;
}
