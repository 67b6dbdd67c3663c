// Secrets carried in engine and control values (streaming token, media key, passwords).
// The value is reachable only through Reveal(); every printed form (stream,
// fmt/spdlog, test output) is the redacted one, so a secret logged by
// mistake still never shows. Plain values: any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/redact.h"

namespace Kestro {

template <typename Value>
class Secret {
  public:
    Secret() = default;
    explicit Secret(Value value) : value(std::move(value)) {}

    // The clear value, for the code that has to use it (cipher set-up,
    // authentication). Never pass it to a log line.
    const Value& Reveal() const { return value; }

    bool empty() const { return value.empty(); }
    std::size_t size() const { return value.size(); }

    // Text: "abcd…(64 bytes)" as Kestro::Redact gives it. Binary key material
    // shows its length only.
    std::string Redacted() const {
        if constexpr (std::is_same_v<Value, std::string>) {
            return Redact(value);
        } else {
            return fmt::format("\u2026({} bytes)", value.size());
        }
    }

    bool operator==(const Secret&) const = default;

  private:
    Value value;
};

using SecretString = Secret<std::string>;
using SecretBytes = Secret<std::vector<uint8_t>>;

template <typename Value>
std::ostream& operator<<(std::ostream& os, const Secret<Value>& secret) {
    return os << secret.Redacted();
}

}  // namespace Kestro

template <typename Value>
struct fmt::formatter<Kestro::Secret<Value>> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Kestro::Secret<Value>& secret, FormatContext& ctx) const {
        const std::string redacted = secret.Redacted();
        return fmt::formatter<std::string_view>::format(std::string_view(redacted), ctx);
    }
};
