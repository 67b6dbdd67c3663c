/*
 * Cuts the pipe's byte stream into NUL-ended texts, sorts each text into an answer, an event or a
 * fault, and writes outgoing commands. DevToolsReader keeps one growing buffer. offset marks where
 * the next untaken text starts. scanned marks how far the buffer is known to hold no NUL, so bytes
 * already searched are not searched again. scanned never falls below offset. A failure is sticky:
 * after one, Feed and Next give nothing more.
 */
#include "platform/browser/devtools/devtools_messages.h"

#include <algorithm>

namespace KestroPlatform {

using Json = DevToolsJson;

bool DevToolsReader::Feed(std::span<const uint8_t> bytes) {
    if (failed) {
        return false;
    }
    // Drop what was already handed out before growing.
    if (offset > 0 && offset == buffer.size()) {
        buffer.clear();
        scanned = offset = 0;
    } else if (offset > (1u << 20) && offset * 2 > buffer.size()) {
        buffer.erase(0, offset);
        scanned -= offset;
        offset = 0;
    }
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A text without its end that is already too long can never be taken;
    // only the new bytes are searched.
    const std::size_t end = buffer.find('\0', std::max(offset, scanned));
    if (end == std::string::npos) {
        scanned = buffer.size();
        // Only a text still lacking its NUL is measured here. A 65 MiB text whose NUL arrives in
        // the same chunk passes Feed and is refused by Next.
        if (buffer.size() - offset > kMaxDevToolsMessage) {
            failed = true;
        }
    }
    return !failed;
}

std::optional<std::string> DevToolsReader::Next() {
    if (failed) {
        return std::nullopt;
    }
    const std::size_t end = buffer.find('\0', std::max(offset, scanned));
    if (end == std::string::npos) {
        scanned = buffer.size();
        return std::nullopt;
    }
    if (end - offset > kMaxDevToolsMessage) {
        failed = true;
        return std::nullopt;
    }
    std::string text = buffer.substr(offset, end - offset);
    // Both markers move past the NUL, so the next search starts at the following text.
    offset = scanned = end + 1;
    return text;
}

std::variant<DevToolsResponse, DevToolsEvent, DevToolsFault> ParseDevToolsMessage(std::string_view text) {
    // The non-throwing parse yields a discarded value on invalid JSON instead of throwing.
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        return DevToolsFault::NotJson;
    }
    if (!root.is_object()) {
        return DevToolsFault::BadShape;
    }
    const auto id = root.find("id");
    // Any "id" makes the text an answer, even when "method" is also present. A non-integer id such
    // as "3" is a fault.
    if (id != root.end()) {
        if (!id->is_number_integer()) {
            return DevToolsFault::BadShape;
        }
        DevToolsResponse response;
        response.id = id->get<int64_t>();
        const auto error = root.find("error");
        // An error object takes precedence over result. Inside it, code and message are optional
        // and stay 0 and empty when absent or of the wrong type.
        if (error != root.end()) {
            if (!error->is_object()) {
                return DevToolsFault::BadShape;
            }
            response.failed = true;
            const auto code = error->find("code");
            const auto message = error->find("message");
            if (code != error->end() && code->is_number_integer()) {
                response.errorCode = code->get<int64_t>();
            }
            if (message != error->end() && message->is_string()) {
                response.errorMessage = message->get<std::string>();
            }
            return response;
        }
        const auto result = root.find("result");
        // An answer with neither error nor an object result is a fault. This includes a bare
        // {"id":3} or an array result.
        if (result == root.end() || !result->is_object()) {
            return DevToolsFault::BadShape;
        }
        response.result = std::move(*result);
        return response;
    }
    const auto method = root.find("method");
    if (method == root.end() || !method->is_string()) {
        return DevToolsFault::BadShape;
    }
    DevToolsEvent event;
    event.method = method->get<std::string>();
    const auto params = root.find("params");
    if (params != root.end()) {
        if (!params->is_object()) {
            return DevToolsFault::BadShape;
        }
        event.params = std::move(*params);
    } else {
        // An event without params gets an empty object, so handlers can index params without
        // checking for it.
        event.params = Json::object();
    }
    const auto session = root.find("sessionId");
    if (session != root.end()) {
        if (!session->is_string()) {
            return DevToolsFault::BadShape;
        }
        event.sessionId = session->get<std::string>();
    }
    return event;
}

std::string EncodeDevToolsCommand(int64_t id, std::string_view method, const Json& params,
                                  std::string_view sessionId) {
    Json command = {
        {"id", id}, {"method", std::string(method)}, {"params", params.is_null() ? Json::object() : params}};
    // An empty session id leaves the key out entirely.
    if (!sessionId.empty()) {
        command["sessionId"] = std::string(sessionId);
    }
    // The text is compact, with no indentation; invalid UTF-8 in strings is replaced rather than
    // throwing.
    std::string text = command.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    return text;
}

}  // namespace KestroPlatform
