// KestroUSB: the USB daemon the launcher drives over a JSON command server on
// the loopback interface.

#include <cxxopts.hpp>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "kestro_usb_entry.h"
#include "logger/logger.h"
#include "platform/crash_reporting.h"
#include "platform/daemon_version.h"
#include "platform/event_sender.h"
#include "signal_watcher.h"
#include "utils/daemon_logger.h"

namespace {

struct CommandLine {
    bool ws = false;
    bool filter = false;
    std::string userUuid;
    int verbosity = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // A client that resets its connection while an answer is queued would
    // otherwise end the daemon with SIGPIPE; the write fails with EPIPE instead
    // and the client is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    // -w, -f and -v have an implicit value of true, so the bare flag turns them on.
    cxxopts::Options options("KestroUSB", "This is the native USB-over-IP deamon");
    options.add_options()("h,help", "Print help", cxxopts::value<bool>()->default_value("false"))(
        "version", "Print version", cxxopts::value<bool>()->default_value("false"))(
        "w,ws", "Connect through websockets", cxxopts::value<bool>()->default_value("false")->implicit_value("true"))(
        "f,filter", "Filter usb devices according (based on internal logic)",
        cxxopts::value<bool>()->default_value("false")->implicit_value("true"))(
        "u,user-uuid", "Set user UUID", cxxopts::value<std::string>()->default_value(""))(
        "v,verbose", "Enable debug logs (vv for more logs)",
        cxxopts::value<bool>()->default_value("false")->implicit_value("true"));

    CommandLine line;
    try {
        const cxxopts::ParseResult result = options.parse(argc, argv);
        // Each -v counts once, so -vv gives 2.
        const std::size_t verboseCount = result.count("verbose");
        // Help is checked before version, so "-h --version" prints only the help, to standard
        // error, and exits 0.
        if (result["help"].as<bool>()) {
            std::cerr << options.help();
            return 0;
        }
        if (result["version"].as<bool>()) {
            std::cout << KestroUSB::kVersion << "\n";
            return 0;
        }
        line.ws = result["ws"].as<bool>();
        line.filter = result["filter"].as<bool>();
        line.userUuid = result["user-uuid"].as<std::string>();
        // No flag gives 0, -v gives count 1 and so verbosity 1, -vv gives 2.
        line.verbosity = verboseCount < 2 ? (result["verbose"].as<bool>() ? 1 : 0) : 2;
    } catch (const cxxopts::exceptions::exception& error) {
        std::cerr << "error parsing options: " << error.what() << "\n";
        return 1;
    }

    // Before any thread exists, so that only the watcher takes the signals.
    const bool blocked = KestroUSB::SignalWatcher::BlockSignals();

    // Must be a std::shared_ptr: Init uses weak_from_this and shared_from_this.
    auto app = std::make_shared<KestroUSB::KestroUSBEntry>();
    if (const int status = KestroUSB::Logger::Init(line.verbosity); status != 0) {
        return status;
    }
    if (!blocked) {
        KLOG_ERROR("cant install handler for SIGINT signal");
    }
    std::weak_ptr<KestroUSB::KestroUSBEntry> weakApp = app;
    // The callback runs on the watcher thread; through the weak pointer, a signal that arrives
    // after app is gone does nothing.
    auto watcher = std::make_unique<KestroUSB::SignalWatcher>([weakApp] {
        if (auto entry = weakApp.lock()) {
            entry->Stop();
        }
    });

    KLOG_INFO("Service Started: press Ctrl+C or Ctrl+Break to quit...");
    KLOG_INFO("KestroUSB version: {}", KestroUSB::kVersion);
    KestroUSB::SentryCrashHandler::Init(line.userUuid);
    KestroUSB::EventSender = [](std::string_view name, const nlohmann::json& context) {
        KestroUSB::SentryCrashHandler::CaptureEvent(name, context);
    };

    int status = 0;
    // Run and Destroy follow only a successful Init.
    if (app->Init(line.ws, line.filter) == 0) {
        if (const int result = app->Run(); result != 0) {
            KLOG_FATAL("KestroUSB run failed: {}", result);
            status = 1;
        }
        app->Destroy();
    }
    KestroUSB::EventSender = [](std::string_view, const nlohmann::json&) {};
    KestroUSB::SentryCrashHandler::Cleanup();
    // The watcher is joined before app is released, so no Stop can arrive during teardown; the
    // logger shuts down last.
    watcher->Shutdown();
    watcher.reset();
    app.reset();
    KestroUSB::Logger::Shutdown();
    return status;
}
