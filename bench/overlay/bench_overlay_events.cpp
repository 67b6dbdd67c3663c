// Building the page's event text from the viewer's argument list, beside
// serialising the same JSON document that is already built (the part of the
// work our layouts do not add to).
#include <benchmark/benchmark.h>

#include <string>

#include "helper/events/event_layout.h"

namespace {

using KestroPlatform::CefDictionaryValue;
using KestroPlatform::CefListValue;

CefListValue VmStats() {
    CefListValue list;
    // Rows shorter than seven keys are padded with null pointers, which the `if (key)` below
    // skips. Every value is the same integer.
    const char* groups[][7] = {
        {"ping", "bitrate_client", "bitrate_server", "packet_loss"},
        {"acquisition_fps_proxy", "encoding_fps_proxy", "bitrate", "packet_loss", "acquisition_delay",
         "encoding_delay"},
        {"fps", "bitrate", "packet_loss", "acquisition_delay", "encoding_delay"},
        {"fps", "bitrate", "packet_loss", "injection_delay"},
        {"fps", "bitrate"},
    };
    for (int g = 0; g < 5; ++g) {
        auto dictionary = CefDictionaryValue::Create();
        for (const char* key : groups[g]) {
            if (key) {
                dictionary->SetInt(key, 1234);
            }
        }
        list.SetDictionary(static_cast<std::size_t>(g), dictionary);
    }
    return list;
}

// Builds `screens` screens, each with `modes` identical resolutions. Topology(4, 30) gives 120
// mode dictionaries. Screen ids are a fixed digit string with the screen index appended, so each
// one differs.
CefListValue Topology(int screens, int modes) {
    auto screenList = CefListValue::Create();
    for (int s = 0; s < screens; ++s) {
        auto screen = CefDictionaryValue::Create();
        screen->SetString("id", "1844674407370955161" + std::to_string(s));
        screen->SetString("manufacturer", "Acme");
        screen->SetString("model", "X1");
        screen->SetBool("known", true);
        screen->SetDouble("scaling", 2.0);
        auto modeList = CefListValue::Create();
        for (int m = 0; m < modes; ++m) {
            auto mode = CefDictionaryValue::Create();
            mode->SetInt("height", 1080);
            mode->SetInt("width", 1920);
            mode->SetDouble("rate", 60.0);
            modeList->SetDictionary(static_cast<std::size_t>(m), mode);
        }
        screen->SetList("availableResolutions", modeList);
        screenList->SetDictionary(static_cast<std::size_t>(s), screen);
    }
    auto topology = CefDictionaryValue::Create();
    topology->SetList("windows", CefListValue::Create());
    topology->SetList("screens", screenList);
    CefListValue list;
    list.SetDictionary(0, topology);
    return list;
}

// The event spec is looked up once, outside the timed loop. Each pass builds the event from the
// list and serialises it.
void Build(benchmark::State& state, const char* name, const CefListValue& list) {
    const auto* spec = KestroHelper::FindPageEvent(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KestroHelper::SerializeForPage(KestroHelper::BuildEvent(*spec, list)));
    }
}

// The event is built once, before timing, so this benchmark's time subtracted from Build's is the
// cost of building.
void SerializeOnly(benchmark::State& state, const char* name, const CefListValue& list) {
    const auto event = KestroHelper::BuildEvent(*KestroHelper::FindPageEvent(name), list);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KestroHelper::SerializeForPage(event));
    }
}

void BM_VmStatsBuild(benchmark::State& state) {
    Build(state, "vmStats", VmStats());
}
void BM_VmStatsSerializeOnly(benchmark::State& state) {
    SerializeOnly(state, "vmStats", VmStats());
}
void BM_TopologyBuild(benchmark::State& state) {
    Build(state, "topologyChanged", Topology(4, 30));
}
void BM_TopologySerializeOnly(benchmark::State& state) {
    SerializeOnly(state, "topologyChanged", Topology(4, 30));
}

BENCHMARK(BM_VmStatsBuild);
BENCHMARK(BM_VmStatsSerializeOnly);
BENCHMARK(BM_TopologyBuild);
BENCHMARK(BM_TopologySerializeOnly);

}  // namespace
