// A metric patch text as the overlay page hands it in: refused or merged,
// never a crash, and the envelope's name and metadata always survive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "metrics/external_metric.h"

namespace {

class CheckingSender : public QOZ::MetricSenderInterface {
  public:
    int Send(nlohmann::json&& document) override {
        if (!document.is_object() || document["name"] != "renderer_fuzz.m" ||
            !document["metadata"].is_object()) {
            std::abort();
        }
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        SetMetricSender(std::make_shared<CheckingSender>());
        return true;
    }();
    (void)installed;
    RecordExternalMetric("fuzz", "m", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
