// Cost of one mouse-move message on the QUIC input channel: encoding it, and
// reading it back through the verified parser, against a bare flatbuffers
// verifier plus a table read of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "network_protocol/protocols/input_messages.h"
#include "network_protocol/protocols/message_framing.h"

namespace {

using Kestro::Protocols::Inputs::Client::MouseMove;

MouseMove SampleMove(int32_t sequence) {
    MouseMove move;
    move.sequence = sequence;
    move.streamIndex = 1;
    move.x = 1234;
    move.y = 567;
    move.absolute = 1;
    return move;
}

void BM_EncodeMouseMove(benchmark::State& state) {
    int32_t sequence = 0;
    for (auto _ : state) {
        std::vector<uint8_t> bytes = Kestro::Protocols::Serialize(SampleMove(++sequence));
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_EncodeMouseMove);

void BM_ParseMouseMove(benchmark::State& state) {
    const std::vector<uint8_t> bytes = Kestro::Protocols::Serialize(SampleMove(1));
    for (auto _ : state) {
        Kestro::Protocols::ParsedMessage parsed;
        int result = Kestro::Protocols::ParseMessage(bytes.data(), bytes.size(), parsed);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ParseMouseMove);

// The floor: what flatbuffers itself costs to verify and read the same bytes.
void BM_BareVerifierAndRead(benchmark::State& state) {
    const std::vector<uint8_t> bytes = Kestro::Protocols::Serialize(SampleMove(1));
    for (auto _ : state) {
        flatbuffers::Verifier verifier(bytes.data(), bytes.size());
        bool ok = verifier.VerifySizePrefixedBuffer<Kestro::Protocols::Commons::Message>(nullptr);
        auto type = flatbuffers::GetSizePrefixedRoot<Kestro::Protocols::Commons::Message>(bytes.data())->body_type();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_BareVerifierAndRead);

}  // namespace
