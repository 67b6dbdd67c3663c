#include "logger/redact.h"

#include <fmt/format.h>

namespace Kestro {

namespace {
constexpr std::size_t kShownPrefix = 4;
constexpr std::size_t kMinLengthForPrefix = 16;
}  // namespace

std::string Redact(std::string_view secret) {
    std::string shown;
    if (secret.size() >= kMinLengthForPrefix) {
        for (char c : secret.substr(0, kShownPrefix)) {
            // Keep the line readable and single-line whatever the secret holds.
            const bool printable = c >= 0x21 && c <= 0x7e;
            shown.push_back(printable ? c : '?');
        }
    }
    return fmt::format("{}\u2026({} bytes)", shown, secret.size());
}

}  // namespace Kestro
