/*
 * Makes VM proxy bodies fit for logs by scanning the raw text rather than parsed JSON, so cut or
 * malformed bodies are handled too. VmProxyTextForLog visits each double quote, and SecretValueAt
 * decides whether it opens a secret member name followed by a string. Only that string's content
 * goes through Redact; generic credential redaction and the length cap then run on the whole
 * result.
 */
#include "vmproxy/vm_proxy_log.h"

#include <array>

#include <fmt/format.h>

#include "logger/redact.h"
#include "network/http_log_redaction.h"

namespace Kestro {

namespace {

constexpr std::array<std::string_view, 7> kSecretKeys = {
    "streamingtoken", "tlskey", "spice_secret", "spice_url", "token", "appPassword", "password",
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// At `quote` (a '"' opening a member name): when the name is a secret key
// followed by ':' and a string, the offsets of that string's content
// [begin, end) (end may be the text's end for a cut string).
bool SecretValueAt(std::string_view text, size_t quote, size_t& begin, size_t& end) {
    for (const auto key : kSecretKeys) {
        if (text.compare(quote + 1, key.size(), key) != 0) continue;
        size_t at = quote + 1 + key.size();
        // The name must end right after the key, so "token" matches only a member named exactly
        // token, and "streamingtoken_expiry" is not treated as a secret.
        if (at >= text.size() || text[at] != '"') continue;
        ++at;
        while (at < text.size() && IsSpace(text[at])) ++at;
        if (at >= text.size() || text[at] != ':') continue;
        ++at;
        while (at < text.size() && IsSpace(text[at])) ++at;
        if (at >= text.size() || text[at] != '"') continue;
        begin = at + 1;
        end = begin;
        while (end < text.size() && text[end] != '"') end += (text[end] == '\\' && end + 1 < text.size()) ? 2 : 1;
        end = std::min(end, text.size());
        return true;
    }
    return false;
}

}  // namespace

std::string VmProxyTextForLog(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxLoggedBodyBytes * 2));
    size_t at = 0;
    while (at < text.size()) {
        const size_t quote = text.find('"', at);
        if (quote == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        size_t begin = 0;
        size_t end = 0;
        if (SecretValueAt(text, quote, begin, end)) {
            out.append(text.substr(at, begin - at));
            out.append(Redact(text.substr(begin, end - begin)));
            at = end;
        } else {
            // A quote that opens no secret is copied, and scanning resumes right after it, so
            // every quote is tried as the start of a name.
            out.append(text.substr(at, quote + 1 - at));
            at = quote + 1;
        }
    }
    out = RedactSecretsInText(out);
    // The cut comes after redaction, and the note gives the input's length: a 2000-byte body logs
    // 512 bytes then "…(2000 bytes)".
    if (out.size() > kMaxLoggedBodyBytes) {
        out.resize(kMaxLoggedBodyBytes);
        out += fmt::format("\u2026({} bytes)", text.size());
    }
    return out;
}

}  // namespace Kestro
