#pragma once

#include <memory>

#include "crash/crash_handler_interface.h"
#include "crash/sentry_crash_handler.h"

namespace QOZ {

// The process-wide crash-handler front, reached through
// Singleton<QOZ::CrashHandler>::instance: the front end's start-up makes the
// first call with its "disable crash reporting" setting; a first call without
// argument makes an enabled handler. Every operation is forwarded to the
// reporter chosen at construction.
class CrashHandler : public CrashHandlerInterface {
  public:
    explicit CrashHandler(bool disabled = false);

    bool IsDisabled() const { return m_Disabled; }

    // Main thread, before Init: the reporter's deployment settings (endpoint,
    // key, write location, how to read the start-up options). Ignored when
    // crash reporting is disabled.
    void ConfigureReporter(CrashReporterSettings settings);

    void Init(const std::shared_ptr<Options>& options, const std::vector<AntivirusInfo>& antivirus) override;
    void Cleanup() override;
    void SetCtrlChanVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) override;
    void CaptureEvent(const std::string& message, const nlohmann::json& status, const nlohmann::json& tags,
                      const std::string& level) override;
    // Logs "GPU information: {}" with the compact JSON, then forwards it.
    void AddGPUInformation(const nlohmann::json& information) override;

  private:
    bool m_Disabled;
    std::shared_ptr<CrashHandlerInterface> m_Impl;
    // The enabled reporter; null when disabled.
    std::shared_ptr<SentryCrashHandler> m_Reporter;
};

}  // namespace QOZ
