// The WebSocket codec that carries every usbredir byte over SPICE: a client
// encodes masked frames, a server decodes (and unmasks) them. Each row has a
// memcpy of the same payload in the same run as its reference.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "network/websocket_frame.h"

namespace {

const std::array<std::uint8_t, 4> kMask{0x12, 0x34, 0x56, 0x78};

void BM_EncodeMasked(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> payload(size, 0xA5);
    std::vector<std::uint8_t> out(size + Websocket::kMaxHeaderSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Websocket::EncodeFrame(out.data(), out.size(), Websocket::kBinary, payload.data(), size, &kMask));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_DecodeMasked(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> payload(size, 0xA5);
    std::vector<std::uint8_t> frame(size + Websocket::kMaxHeaderSize);
    frame.resize(Websocket::EncodeFrame(frame.data(), frame.size(), Websocket::kBinary, payload.data(), size, &kMask));
    std::vector<std::uint8_t> work(frame.size());
    for (auto _ : state) {
        // The channel unmasks in its read buffer; copying the frame in is
        // the read's part, counted here on purpose.
        std::memcpy(work.data(), frame.data(), frame.size());
        Websocket::WebsocketFrame decoded;
        std::size_t header = 0;
        Websocket::DecodeHeader(work.data(), work.size(), Websocket::Role::Server, 1 << 20, decoded, header);
        Websocket::ApplyMask(work.data() + header, static_cast<std::size_t>(decoded.length), decoded.maskingKey);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A client decodes the server's unmasked frames in place: the header only.
void BM_DecodeUnmasked(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> payload(size, 0xA5);
    std::vector<std::uint8_t> frame(size + Websocket::kMaxHeaderSize);
    frame.resize(Websocket::EncodeFrame(frame.data(), frame.size(), Websocket::kBinary, payload.data(), size, nullptr));
    for (auto _ : state) {
        Websocket::WebsocketFrame decoded;
        std::size_t header = 0;
        benchmark::DoNotOptimize(
            Websocket::DecodeHeader(frame.data(), frame.size(), Websocket::Role::Client, 1 << 20, decoded, header));
        benchmark::DoNotOptimize(decoded.length);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> payload(size, 0xA5);
    std::vector<std::uint8_t> out(size + Websocket::kMaxHeaderSize);
    for (auto _ : state) {
        std::memcpy(out.data(), payload.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(100)->Arg(65536);
BENCHMARK(BM_EncodeMasked)->Arg(100)->Arg(65536);
BENCHMARK(BM_DecodeMasked)->Arg(100)->Arg(65536);
BENCHMARK(BM_DecodeUnmasked)->Arg(100)->Arg(65536);
