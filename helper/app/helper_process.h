// The helper program's start: which application a process type gets, the
// switches each application lets through to Chromium, the check that the
// browser is there, and the stand-in for the browser framework's
// process runner. Pure functions unless said otherwise: main thread.
#pragma once

#include <string>
#include <vector>

#include "overlay_protocol/process_setup.h"
#include "platform/browser/cef_command_line.h"

namespace KestroHelper {

// Where the browser lives unless the viewer names it with
// "--kestro-browser=<path>"; the second is the fallback.
inline constexpr const char* kDefaultBrowser = "/usr/bin/chromium-headless-shell";
inline constexpr const char* kFallbackBrowser = "/usr/bin/chromium";
inline constexpr const char* kBrowserSwitch = "kestro-browser";
// The viewer's socket end, a descriptor number.
inline constexpr const char* kIpcFdSwitch = "kestro-ipc-fd";
// Present only when the viewer's settings explicitly run the browser
// without its sandbox.
inline constexpr const char* kNoSandboxSwitch = "kestro-no-sandbox";

enum class HelperApp { None, Renderer, Other };

// Renderer -> Renderer; browser and zygote -> None; the rest -> Other.
HelperApp ChooseApp(QOZ::CefProcessType type);

// The switch value of a browser log level; level 0 (the only one in use)
// gives "info".
std::string LogSeverityName(int level);

// The switches, in order, that an application adds to Chromium's command
// line. The renderer's never include media without a prompt or the mock
// keychain, and "no-sandbox" only when `viewerLine` asks for it.
std::vector<std::string> RendererSwitches(const KestroPlatform::CefCommandLine& viewerLine);
std::vector<std::string> OtherSwitches();

// The whole command line as one line: the arguments joined by spaces.
std::string CommandLineString(int argc, const char* const* argv);

// The browser to run: the named one, else the default or its fallback,
// whichever exists. Empty when none is an executable regular file.
std::string LoadInHelper(const KestroPlatform::CefCommandLine& commandLine);

// Runs the process of `app` to its end and gives its exit code: a
// renderer serves the viewer's socket until it closes (0; 1 when the socket
// is missing or its stream breaks); other types end at once (0); no
// application gives -1. Blocks.
int CefExecuteProcess(HelperApp app, const KestroPlatform::CefCommandLine& commandLine);

}  // namespace KestroHelper
