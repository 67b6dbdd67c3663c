// Any output a traceroute program could print: the parse either returns an
// array of well-formed hop records or throws std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "traceroute/traceroute_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LinuxTraceRouteParser parser;
    try {
        nlohmann::json result = parser.parse(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!result.is_array()) {
            std::abort();
        }
        for (const auto& record : result) {
            if (!record["hop"].is_number_integer() || !record["ip"].is_string() || !record["latencies"].is_array()) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
