/*
 * Picks a crash reporter once, at construction, and forwards every call to it. When disabled it
 * holds a do-nothing handler and no reporter, so ConfigureReporter has nothing to reach. Otherwise
 * one Sentry handler serves as both m_Reporter and m_Impl, so the settings land on the same object
 * that later gets Init and the events.
 */
#include "crash/crash_handler.h"

#include "crash/sentry_crash_handler.h"

#include "logger/logger.h"

namespace QOZ {

CrashHandler::CrashHandler(bool disabled) : m_Disabled(disabled) {
    KLOG_INFO("Sentry crash handler is {}", disabled ? "disabled" : "enabled");
    if (disabled) {
        m_Impl = std::make_shared<DummyCrashHandler>();
    } else {
        m_Reporter = std::make_shared<SentryCrashHandler>();
        m_Impl = m_Reporter;
    }
}

void CrashHandler::ConfigureReporter(CrashReporterSettings settings) {
    if (m_Reporter) {
        m_Reporter->Configure(std::move(settings));
    }
}

void CrashHandler::Init(const std::shared_ptr<Options>& options,
                        const std::vector<AntivirusInfo>& antivirus) {
    m_Impl->Init(options, antivirus);
}

void CrashHandler::Cleanup() {
    m_Impl->Cleanup();
}

void CrashHandler::SetCtrlChanVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    m_Impl->SetCtrlChanVersion(major, minor, patch);
}

void CrashHandler::CaptureEvent(const std::string& message, const nlohmann::json& status,
                                const nlohmann::json& tags, const std::string& level) {
    m_Impl->CaptureEvent(message, status, tags, level);
}

void CrashHandler::AddGPUInformation(const nlohmann::json& information) {
    // Logs the GPU facts even when the do-nothing handler is in use; invalid UTF-8 is replaced
    // rather than making the dump throw.
    KLOG_INFO("GPU information: {}",
              information.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    m_Impl->AddGPUInformation(information);
}

}  // namespace QOZ
