// KUFP media path, in memory: the cipher on 1200-byte payloads (with a bare
// EVP update loop, what `openssl speed -evp` times, as the in-process
// reference), UdpFrame::write against a memcpy of the same bytes, and the
// whole receive path of a channel (parse, decrypt, reassemble, write the
// frame) against copying the payloads alone. The socket-level comparison is
// bench_kufp_ingest; run_cipher_compare.sh sets the cipher rows against
// `openssl speed` of the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kufp_bench_support.h"

namespace {

using namespace KufpBench;

constexpr std::uint32_t kPayload = 1200;
constexpr std::uint32_t kSealed = kPayload + kSealOverhead;

void BM_CipherEncrypt1200(benchmark::State& state) {
    Keys keys;
    auto cipher = keys.NewCipher("bench");
    std::vector<std::uint8_t> buffer(kSealed, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher->Encrypt(buffer.data(), kPayload, kSealed));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_CipherEncrypt1200);

// Every payload needs a fresh nonce: a batch of sealed payloads is opened by
// a new receiving cipher each time round (set up outside the timing). The
// batch is small enough to stay in the cache, as the encrypt benchmark's one
// buffer does, so both time the cipher and not memory.
void BM_CipherDecrypt1200(benchmark::State& state) {
    constexpr std::size_t kBatch = 64;
    Keys keys;
    auto sender = keys.NewCipher("sender");
    std::vector<std::uint8_t> sealed(kBatch * kSealed, 0x5A);
    for (std::size_t i = 0; i < kBatch; ++i) {
        sender->Encrypt(sealed.data() + i * kSealed, kPayload, kSealed);
    }
    std::vector<std::uint8_t> work(sealed.size());
    std::shared_ptr<CryptoCipher> receiver;
    std::size_t next = kBatch;
    bool ok = true;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            std::memcpy(work.data(), sealed.data(), sealed.size());
            receiver = keys.NewCipher("receiver");
            next = 0;
            state.ResumeTiming();
        }
        std::uint8_t* payload = work.data() + next * kSealed;
        ok &= receiver->Decrypt(payload, kPayload, payload + kPayload, payload + kPayload + 12);
        ++next;
    }
    if (!ok) {
        state.SkipWithError("a payload did not decrypt");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_CipherDecrypt1200);

// What `openssl speed -evp chacha20-poly1305 -bytes 1200` times: one context,
// EVP update calls back to back, no nonce, no tag.
void BM_EvpUpdateOnly1200(benchmark::State& state) {
    const bool decrypt = state.range(0) != 0;
    std::vector<std::uint8_t> key(32, 1);
    std::vector<std::uint8_t> iv(12, 2);
    std::vector<std::uint8_t> buffer(kPayload, 0x5A);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data(), decrypt ? 0 : 1);
    int written = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(context, buffer.data(), &written, buffer.data(), kPayload);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_EvpUpdateOnly1200)->Arg(0)->Arg(1)->ArgName("decrypt");

// The fewest EVP calls a sealed payload takes (new nonce, update, final,
// tag), with nothing around them: the floor for CryptoCipherOpenSsl::Encrypt.
void BM_EvpSealSequence1200(benchmark::State& state) {
    std::vector<std::uint8_t> key(32, 1);
    std::vector<std::uint8_t> buffer(kSealed, 0x5A);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    std::uint64_t counter = 0;
    int written = 0;
    for (auto _ : state) {
        ++counter;
        std::memcpy(buffer.data() + kPayload, &counter, sizeof(counter));
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, buffer.data() + kPayload);
        EVP_EncryptUpdate(context, buffer.data(), &written, buffer.data(), kPayload);
        EVP_EncryptFinal_ex(context, buffer.data() + written, &written);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, buffer.data() + kPayload + 12);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_EvpSealSequence1200);

std::unique_ptr<KufpTest::TestFrame> CompleteFrame(std::size_t frameSize) {
    Streamer streamer(nullptr, frameSize);
    const auto chunks = streamer.ChunksPerFrame();
    auto frame = std::make_unique<KufpTest::TestFrame>(1, static_cast<std::uint16_t>(chunks - 1), 2);
    std::vector<std::uint8_t> datagram(kDatagramSize);
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t length = streamer.Chunk(1, static_cast<std::uint16_t>(c), datagram.data());
        auto chunk = std::make_unique<UdpDataChunk>();
        auto* buffer = new std::uint8_t[UdpDataChunk::kDatagramBufferSize];
        std::memcpy(buffer, datagram.data(), length);
        chunk->init(buffer, length);
        frame->insert(chunk);
    }
    frame->Reconstruct(nullptr);
    return frame;
}

void BM_FrameWrite(benchmark::State& state) {
    auto frame = CompleteFrame(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> out(frame->GetPayloadSize());
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame->write(out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_FrameWrite)->Arg(kEncodedFrame)->Arg(kRawFrame);

// The same number of bytes from one contiguous buffer.
void BM_FrameMemcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> in(size, 0x5A);
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FrameMemcpy)->Arg(kEncodedFrame)->Arg(kRawFrame);

// The same bytes copied chunk by chunk straight from the datagram buffers
// (pointers gathered beforehand): what the scattered layout alone costs.
void BM_ChunkMemcpy(benchmark::State& state) {
    auto frame = CompleteFrame(static_cast<std::size_t>(state.range(0)));
    std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
    for (std::size_t i = 0; frame->GetChunk(i) != nullptr; ++i) {
        const UdpDataChunk* chunk = frame->GetChunk(i);
        pieces.emplace_back(chunk->GetData() + chunk->GetPayloadOffset(),
                            chunk->GetSize() - chunk->GetPayloadOffset());
    }
    std::vector<std::uint8_t> out(frame->GetPayloadSize());
    for (auto _ : state) {
        std::size_t offset = 0;
        for (const auto& [data, size] : pieces) {
            std::memcpy(out.data() + offset, data, size);
            offset += size;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ChunkMemcpy)->Arg(kEncodedFrame)->Arg(kRawFrame);

// Datagrams of `frames` frames, sealed when `encrypted`.
std::vector<std::vector<std::uint8_t>> Stream(std::shared_ptr<CryptoCipher> cipher, std::size_t frameSize,
                                              std::size_t frames) {
    Streamer streamer(std::move(cipher), frameSize);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < streamer.ChunksPerFrame(); ++c) {
            std::vector<std::uint8_t> datagram(kDatagramSize);
            datagram.resize(
                streamer.Chunk(static_cast<std::uint8_t>(f), static_cast<std::uint16_t>(c), datagram.data()));
            datagrams.push_back(std::move(datagram));
        }
    }
    return datagrams;
}

// One iteration: one datagram copied into a new receive buffer (as the
// kernel fills the channel's buffer) and handed to the channel.
void BM_ChannelIngest(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    const auto frameSize = static_cast<std::size_t>(state.range(1));
    Keys keys;
    const auto datagrams =
        Stream(encrypted ? keys.NewCipher("streamer") : nullptr, frameSize, frameSize > 1'000'000 ? 8 : 64);
    std::unique_ptr<SinkChannel> channel;
    std::size_t next = datagrams.size();
    std::uint64_t frames = 0;
    std::uint64_t lost = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (next == datagrams.size()) {
            state.PauseTiming();
            if (channel) {
                frames += channel->frames;
                lost += channel->lost;
            }
            channel = std::make_unique<SinkChannel>(encrypted ? keys.NewCipher("client") : nullptr);
            next = 0;
            state.ResumeTiming();
        }
        const auto& datagram = datagrams[next++];
        auto* buffer = new std::uint8_t[UdpDataChunk::kDatagramBufferSize];
        std::memcpy(buffer, datagram.data(), datagram.size());
        channel->OnDataReceived(buffer, datagram.size());
        bytes += datagram.size();
    }
    frames += channel->frames;
    lost += channel->lost;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_ChannelIngest)
    ->Args({1, kEncodedFrame})
    ->Args({1, kRawFrame})
    ->Args({0, kEncodedFrame})
    ->ArgNames({"encrypted", "frame"});

// The copy alone: every datagram's payload into a frame buffer.
void BM_PayloadCopy(benchmark::State& state) {
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    const auto datagrams = Stream(nullptr, frameSize, frameSize > 1'000'000 ? 8 : 64);
    std::vector<std::uint8_t> out(UdpDataChunk::kMaxFrameSize);
    std::size_t next = 0;
    std::size_t offset = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto& datagram = datagrams[next];
        next = next + 1 == datagrams.size() ? 0 : next + 1;
        const std::size_t length = datagram.size() - kHeaderSize;
        if (offset + length > out.size()) {
            offset = 0;
        }
        std::memcpy(out.data() + offset, datagram.data() + kHeaderSize, length);
        offset += length;
        bytes += datagram.size();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PayloadCopy)->Arg(kEncodedFrame)->Arg(kRawFrame);

}  // namespace
