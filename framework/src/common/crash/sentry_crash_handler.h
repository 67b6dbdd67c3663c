#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/crash_handler_interface.h"
#include "utils/app_version.h"

namespace QOZ {

// What the reporter takes from the start-up options. The options record
// belongs to the front end, which fills this in through
// CrashReporterSettings::describeOptions.
struct CrashStartupFacts {
    // Reported as the environment ("launcher_env").
    std::string launcherEnv;
    // The launcher's user identifier; used as the report's user when it is a
    // UUID.
    std::string launcherUserId;
    // Used as the user when there is no launcher user identifier.
    std::optional<std::array<std::uint8_t, 16>> machineUuid;
    // 0 legacy, 1 openstack, 2 unknown.
    int vmProvider = 0;
    // Name of an extra log file in the write location, attached to reports.
    std::string extraLogFile;
    // The "Renderer Startup Options" context, one member per option.
    nlohmann::json startupOptions;
};

// Deployment settings of the reporter. The service's address and key are
// configuration, never built in.
struct CrashReporterSettings {
    // https URL reports are posted to; empty: reports are stored only.
    std::string endpoint;
    // The service's key; sent as a request header only, never stored in a
    // report or logged.
    std::string credential;
    // CA bundle for the endpoint; empty: the system store.
    std::string caBundlePath;
    // The client's write location; reports go to "<it>/crashhandler". Empty:
    // crash reporting stays off.
    std::string writeLocation;
    std::string release = Kestro::kAppVersion;
    // Reads the facts above out of the options given to Init (which may be
    // null); unset: no option facts.
    std::function<CrashStartupFacts(const std::shared_ptr<Options>&)> describeOptions;
};

// The crash reporter used when crash reporting is enabled: native crashes and
// captured events are stored in the crash database and uploaded to the
// configured endpoint (the stand-in reporter of platform/crash).
//
// Init, SetCtrlChanVersion, Cleanup and Configure: main thread. CaptureEvent
// and AddGPUInformation: any thread.
class SentryCrashHandler : public CrashHandlerInterface {
  public:
    SentryCrashHandler() = default;
    explicit SentryCrashHandler(CrashReporterSettings settings) : m_Settings(std::move(settings)) {}

    // Before Init.
    void Configure(CrashReporterSettings settings);

    void Init(const std::shared_ptr<Options>& options, const std::vector<AntivirusInfo>& antivirus) override;
    void Cleanup() override;
    void SetCtrlChanVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) override;
    void CaptureEvent(const std::string& message, const nlohmann::json& status, const nlohmann::json& tags,
                      const std::string& level) override;
    void AddGPUInformation(const nlohmann::json& information) override;

    // Whether KESTRO_DBG_LIBSENTRY was set when the program started.
    static bool DebugEnabled();

  private:
    CrashReporterSettings m_Settings;
    std::mutex m_GpuMutex;
    nlohmann::json m_GpuInformation = nlohmann::json::object();
};

// The reporter's form of a JSON object: scalars become strings holding their
// compact JSON text (a string keeps its quotes), arrays lists of such strings,
// objects are converted member by member. A non-object gives an empty object.
nlohmann::ordered_json ToReporterObject(const nlohmann::json& value);

// "<name> (enabled|disabled, up-to-date|out-of-date)" joined by ", ".
std::string AntivirusSummary(const std::vector<AntivirusInfo>& antivirus);
// The enabled products' names (all names when none is enabled), sorted and
// joined by " + ".
std::string AntivirusTag(const std::vector<AntivirusInfo>& antivirus);

}  // namespace QOZ
