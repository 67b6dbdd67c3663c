// The client side of the crash-report tests, run as its own process.
//   crash_reporting_child crash <write location>
//     sets up crash reporting with fixed start-up facts, a service key and a
//     settings file holding a token, captures one event, then crashes.
//   crash_reporting_child start <write location> <endpoint> <CA bundle>
//     sets up crash reporting with the endpoint, waits until the stored
//     reports were uploaded and exits 0 (1 when they were not).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "crash/crash_handler.h"
#include "platform/crash/crash_reporter.h"
#include "settings/settings.h"
#include "utils/singleton.h"

namespace {

constexpr const char* kCredential = "CRED-SECRET-KEY-0123";

QOZ::CrashReporterSettings MakeSettings(const std::string& writeLocation) {
    QOZ::CrashReporterSettings settings;
    settings.writeLocation = writeLocation;
    settings.credential = kCredential;
    settings.describeOptions = [](const std::shared_ptr<QOZ::Options>&) {
        QOZ::CrashStartupFacts facts;
        facts.launcherEnv = "staging";
        facts.launcherUserId = "123E4567-E89B-12D3-A456-426614174000";
        facts.vmProvider = 1;
        facts.extraLogFile = "extra.log";
        facts.startupOptions = {{"server_mode", false}, {"ip", "127.0.0.1"},   {"port", 5000},
                                {"role", "primary"},    {"session_id", "s-1"}, {"dynamic", true}};
        return facts;
    };
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string writeLocation = argv[2];
    QOZ::CrashHandler* handler = Singleton<QOZ::CrashHandler>::instance(false);
    QOZ::CrashReporterSettings settings = MakeSettings(writeLocation);

    if (mode == "crash") {
        // The user's settings file carries tokens: it must never travel
        // with a report.
        const std::string config = writeLocation + "/config";
        std::ofstream(config) << R"({"token":"SETTINGS-SECRET-TOKEN"})";
        Settings::SetDefaultFilePath(config);
        std::ofstream(writeLocation + "/extra.log") << "extra log line\n";

        handler->ConfigureReporter(std::move(settings));
        handler->Init(nullptr, {{"Defender", true, true}, {"Avast", false, false}});
        handler->SetCtrlChanVersion(3, 12, 0);
        handler->AddGPUInformation({{"overlay_accel", "hardware"}, {"vram", 4096}});
        handler->CaptureEvent("NSException", {{"name", "NSRangeException"}, {"backtrace", {"a", "b"}}},
                              {{"where", "test"}}, "error");
        std::fflush(nullptr);
        // A real fault, not a raised signal.
        *reinterpret_cast<volatile int*>(16) = 1;
        return 0;
    }
    if (mode == "start" && argc >= 5) {
        settings.endpoint = argv[3];
        settings.caBundlePath = argv[4];
        handler->ConfigureReporter(std::move(settings));
        handler->Init(nullptr, {});
        const bool flushed = Kestro::Crash::Flush(std::chrono::seconds(20));
        handler->Cleanup();
        return flushed ? 0 : 1;
    }
    return 2;
}
