// KestroViewerHelper: the program the viewer starts for the overlay's
// browser processes. Prints its command line, chooses the application of
// its process type and runs that process to its end.
#include <csignal>
#include <cstdio>
#include <string>

#include "helper/app/helper_process.h"
#include "overlay_protocol/process_setup.h"
#include "platform/browser/cef_command_line.h"

int main(int argc, char** argv) {
    // A viewer that goes away mid-write must not end the helper by signal.
    std::signal(SIGPIPE, SIG_IGN);
    const auto commandLine = KestroPlatform::CefCommandLine::FromArgv(argc, argv);
    if (KestroHelper::LoadInHelper(commandLine).empty()) {
        std::fputs("kestro helper: browser not found\n", stderr);
        return 1;
    }
    const std::string line = "spawn cef helper: " + KestroHelper::CommandLineString(argc, argv) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    const auto app = KestroHelper::ChooseApp(QOZ::GetCefProcessType(commandLine));
    return KestroHelper::CefExecuteProcess(app, commandLine);
}
