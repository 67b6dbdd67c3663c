// The benchmark's input list: any bytes, parsed and checked entry by entry.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "bench/kestro_bench.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false, false);
    if (document.is_discarded()) {
        return 0;
    }
    KestroBench bench(nullptr);
    bench.ParseJson(document);
    return 0;
}
