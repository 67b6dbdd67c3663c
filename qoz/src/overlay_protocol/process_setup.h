// Small set-up facts of the browser processes. Pure functions: any thread.
#pragma once

#include <string>

#include "platform/browser/cef_command_line.h"

namespace QOZ {

enum class CefProcessType : int { browser = 0, renderer = 1, zygote = 2, other = 3 };

// No "type" switch: browser; otherwise its value compared without regard to
// ASCII case with the four names; anything else is other.
CefProcessType GetCefProcessType(const KestroPlatform::CefCommandLine& commandLine);

// "fr_FR" -> "fr-FR,fr"; "de" -> "de"; "" -> "".
std::string BuildAcceptLanguageList(const std::string& locale);

}  // namespace QOZ
