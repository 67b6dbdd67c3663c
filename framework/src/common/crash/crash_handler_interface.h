#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QOZ {

// The client's start-up options; defined by the application.
struct Options;

// One antivirus product as the platform reports it.
struct AntivirusInfo {
    std::string name;
    bool enabled = false;
    bool upToDate = false;
};

// A crash-reporter back end. None of the operations fails or throws: a
// reporter that cannot report degrades to doing nothing.
class CrashHandlerInterface {
  public:
    virtual ~CrashHandlerInterface() = default;

    // Main thread, during the application's start-up.
    virtual void Init(const std::shared_ptr<Options>& options,
                      const std::vector<AntivirusInfo>& antivirus) = 0;
    // Main thread, when the application stops.
    virtual void Cleanup() = 0;
    // Main thread: the streamer's version, for later reports.
    virtual void SetCtrlChanVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) = 0;
    // Any thread: one event with a message, a status context, tags and the
    // crash service's level name ("error").
    virtual void CaptureEvent(const std::string& message, const nlohmann::json& status,
                              const nlohmann::json& tags, const std::string& level) = 0;
    // Any thread (calls never overlap): GPU facts gathered while running.
    virtual void AddGPUInformation(const nlohmann::json& information) = 0;
};

// The reporter used when crash reporting is disabled: does nothing.
class DummyCrashHandler : public CrashHandlerInterface {
  public:
    void Init(const std::shared_ptr<Options>&, const std::vector<AntivirusInfo>&) override {}
    void Cleanup() override {}
    void SetCtrlChanVersion(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void CaptureEvent(const std::string&, const nlohmann::json&, const nlohmann::json&,
                      const std::string&) override {}
    void AddGPUInformation(const nlohmann::json&) override {}
};

}  // namespace QOZ
