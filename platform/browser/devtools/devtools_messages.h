// The browser's debugging protocol on its pipe: JSON texts each ended by a
// NUL byte. The reader cuts a byte stream into texts (each at most
// kMaxDevToolsMessage bytes) and the parser tells a command's answer from an
// event. Pure functions and a reader used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace KestroPlatform {

// Objects keep their keys in the order written: what the page receives
// reads in the order it was built.
using DevToolsJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDevToolsMessage = 64u * 1024u * 1024u;

class DevToolsReader {
  public:
    // Appends bytes; false once a text has run past the limit (the stream
    // is then unusable and stays failed).
    bool Feed(std::span<const uint8_t> bytes);
    // The next whole text, if any.
    std::optional<std::string> Next();
    bool Failed() const { return failed; }

  private:
    std::string buffer;
    std::size_t offset = 0;
    std::size_t scanned = 0;
    bool failed = false;
};

// The answer to command `id`: its result, or the error's code and message.
struct DevToolsResponse {
    int64_t id = 0;
    DevToolsJson result;
    bool failed = false;
    int64_t errorCode = 0;
    std::string errorMessage;
};

// A notification: its method, parameters and, for an attached target, the
// session it came from (empty for the browser's own).
struct DevToolsEvent {
    std::string method;
    DevToolsJson params;
    std::string sessionId;
};

enum class DevToolsFault : uint8_t { NotJson, BadShape };

std::variant<DevToolsResponse, DevToolsEvent, DevToolsFault> ParseDevToolsMessage(std::string_view text);

// One command as text with its NUL: {"id", "method", "params"[, "sessionId"]}.
std::string EncodeDevToolsCommand(int64_t id, std::string_view method, const DevToolsJson& params,
                                  std::string_view sessionId);

}  // namespace KestroPlatform
