/*
 * Maps the command line's "type" switch to a process type, and turns a locale into an
 * Accept-Language list with a language-only fallback.
 */
#include "overlay_protocol/process_setup.h"

#include <array>
#include <string_view>

namespace QOZ {

namespace {

// Both sides are folded, so the argument order does not matter. For example, "Renderer" matches
// "renderer".
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

CefProcessType GetCefProcessType(const KestroPlatform::CefCommandLine& commandLine) {
    if (!commandLine.HasSwitch("type")) {
        return CefProcessType::browser;
    }
    const std::string value = commandLine.GetSwitchValue("type");
    static constexpr std::array<std::pair<std::string_view, CefProcessType>, 4> kTypes = {{
        {"browser", CefProcessType::browser},
        {"renderer", CefProcessType::renderer},
        {"zygote", CefProcessType::zygote},
        {"other", CefProcessType::other},
    }};
    for (const auto& [name, type] : kTypes) {
        if (EqualsIgnoringAsciiCase(value, name)) {
            return type;
        }
    }
    // Any value not among the four names lands here, for example "gpu-process", or an empty value
    // from "--type=" or a bare "--type".
    return CefProcessType::other;
}

std::string BuildAcceptLanguageList(const std::string& locale) {
    std::string result = locale;
    for (char& c : result) {
        if (c == '_') {
            c = '-';
        }
    }
    // Underscores are already dashes at this point. The part before the first dash is appended as
    // the fallback: "pt_BR" becomes "pt-BR", then "pt-BR,pt". A locale with no dash, including an
    // empty one, is returned unchanged.
    const auto dash = result.find('-');
    if (dash == std::string::npos) {
        return result;
    }
    return result + "," + result.substr(0, dash);
}

}  // namespace QOZ
