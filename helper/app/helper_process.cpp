/*
 * Decides how a helper process starts. A process type picks an application, and the viewer's
 * command line sets the renderer's Chromium switches. The browser binary is located, then the
 * process is run. Only the renderer does real work: it reads the viewer's socket descriptor from
 * its switch and passes it to the renderer session, while other types end at once and browser or
 * zygote get -1.
 */
#include "helper/app/helper_process.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <span>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/app/renderer_session.h"

namespace KestroHelper {

using KestroPlatform::CefCommandLine;

namespace {

// A path counts only if it is non-empty, stat finds a regular file (following symlinks) with some
// execute bit set, and access grants this process execute permission.
bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0 &&
           ::access(path.c_str(), X_OK) == 0;
}

// The whole string must be a number: "7" gives 7, while "7x", "-3", an empty string or a value
// past int's range give -1.
int ParseFd(const std::string& text) {
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || fd < 0) {
        return -1;
    }
    return fd;
}

}  // namespace

HelperApp ChooseApp(QOZ::CefProcessType type) {
    switch (type) {
        case QOZ::CefProcessType::renderer:
            return HelperApp::Renderer;
        case QOZ::CefProcessType::other:
            return HelperApp::Other;
        case QOZ::CefProcessType::browser:
        case QOZ::CefProcessType::zygote:
            return HelperApp::None;
    }
    // Reached only by a value outside the listed enumerators, which gets None.
    return HelperApp::None;
}

std::string LogSeverityName(int level) {
    switch (level) {
        case 1:
            return "verbose";
        case 3:
            return "warning";
        case 4:
            return "error";
        case 5:
            return "fatal";
        case 99:
            return "disable";
        default:
            return "info";
    }
}

std::vector<std::string> RendererSwitches(const CefCommandLine& viewerLine) {
    std::vector<std::string> switches;
    if (viewerLine.HasSwitch(kNoSandboxSwitch)) {
        switches.emplace_back("--no-sandbox");
    }
    switches.push_back("--log-severity=" + LogSeverityName(0));
    switches.emplace_back("--disable-pinch");
    return switches;
}

std::vector<std::string> OtherSwitches() {
    return {"--log-severity=" + LogSeverityName(0)};
}

std::string CommandLineString(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i) {
            line += ' ';
        }
        line += argv[i] ? argv[i] : "";
    }
    return line;
}

std::string LoadInHelper(const CefCommandLine& commandLine) {
    if (commandLine.HasSwitch(kBrowserSwitch)) {
        const std::string named = commandLine.GetSwitchValue(kBrowserSwitch);
        // A named browser that is not executable gives an empty result instead of falling back to
        // the defaults.
        return IsExecutableFile(named) ? named : std::string();
    }
    for (const char* candidate : {kDefaultBrowser, kFallbackBrowser}) {
        if (IsExecutableFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

int CefExecuteProcess(HelperApp app, const CefCommandLine& commandLine) {
    switch (app) {
        case HelperApp::None:
            return -1;
        case HelperApp::Other:
            return 0;
        case HelperApp::Renderer:
            break;
    }
    const int fd = ParseFd(commandLine.GetSwitchValue(kIpcFdSwitch));
    if (fd < 0) {
        std::fputs("kestro helper: no viewer socket\n", stderr);
        return 1;
    }
    return RunRendererSession(fd);
}

}  // namespace KestroHelper
