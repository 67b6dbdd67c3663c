// The user's settings file: one JSON document per file, shared by every
// short-lived Settings object of that file in the process.
//
// Usage: construct a Settings on the stack (empty path: the default file),
// call typed accessors, let it go; the destructor writes the file when the
// object changed something. Every live Settings holds one process-wide
// recursive lock, so settings accesses of all threads are serialised; do not
// keep one alive while waiting for another thread that uses settings.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "settings/screen_configuration.h"
#include "settings/setting_records.h"

class Settings {
  public:
    // Display mode of one screen (settings/screen_configuration.h).
    using ScreenConfiguration = ::ScreenConfiguration;

    // One per resolved file path per process; lives until exit.
    struct JsonData {
        std::string path;
        bool loaded = false;
        nlohmann::json document;
    };

    static constexpr uint32_t kCurrentVersion = 2;

    explicit Settings(const std::string& filePath = {});
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    static void SetDefaultFilePath(const std::filesystem::path& path);
    static std::filesystem::path GetDefaultFilePath();

    // Generic access by JSON pointer. Reads never change the document; a
    // value that cannot be converted gives the default (logged).
    template <typename T>
    T getValue(const nlohmann::json::json_pointer& pointer, const T& defaultValue) const;
    // Stores only when the value differs from the stored one.
    template <typename T>
    void setValue(const nlohmann::json::json_pointer& pointer, const T& value);
    // Empties the value in place, keeping its type ({} [] "" 0 false).
    void clearValue(const nlohmann::json::json_pointer& pointer);

    void updateVersion();
    void saveRunStartDate(const std::string& date);
    void clearAll();
    void setVersion(uint32_t version);
    uint32_t getVersion() const;

    // Typed accessors.
    void setMicrophoneConfiguration(const MicrophoneConfiguration& config);
    MicrophoneConfiguration getMicrophoneConfiguration() const;
    void clearMicrophoneConfiguration();
    void setGamepadCompatibilityMode(bool enabled);
    bool getGamepadCompatibilityMode(bool defaultValue) const;
    std::string getLastRunDate(const std::string& defaultValue) const;
    void setFitToScreen(bool enabled);
    bool getFitToScreen(bool defaultValue) const;
    void setBitrateRatio(float ratio);
    float getBitrateRatio(float defaultValue) const;
    void setAutomaticMultiscreen(bool enabled);
    bool getAutomaticMultiscreen(bool defaultValue) const;
    void setUsbDevices(const std::vector<SavedUsbDevice>& devices);
    std::vector<SavedUsbDevice> getUsbDevices() const;
    void setScreenConfiguration(uint64_t screenId, const ScreenConfiguration& config);
    ScreenConfiguration getScreenConfiguration(uint64_t screenId) const;
    void clearScreenConfigurations();
    void setWindowFrames(const WindowFrame& frame, uint8_t windowIndex);
    std::optional<WindowFrame> getWindowFrames(uint8_t windowIndex) const;
    std::vector<WindowFrame> getAllWindowFrames() const;
    void removeWindowFrame(uint8_t windowIndex);
    void clearWindowFrames();
    void setMouseMode(WindowState state, SavedMouseMode mode);
    SavedMouseMode getMouseMode(WindowState state) const;
    void setMouseControl(MouseControl control);
    MouseControl getMouseControl() const;

    // File access. Load keeps `document` unchanged on failure; an unparsable
    // (or empty) file is renamed aside (".bad") so that the next save cannot
    // destroy it.
    static bool Load(const std::string& path, nlohmann::json& document);
    // Writes a temporary file of its own beside the file ("<path>.tmp.XXXXXX"),
    // flushes it to disk, then renames it over the file.
    static bool Save(const nlohmann::json& document, const std::string& path);
    static void migrateToVersion1(nlohmann::json& document);
    static void migrateToVersion2(nlohmann::json& document);

    // Renames a file that cannot be used aside ("<path>.bad", or
    // "<path>.bad.N" when that exists); returns the new name, empty on failure.
    static std::string KeepAside(const std::string& path);

  private:
    void markModified() { modified_ = true; }

    std::unique_lock<std::recursive_mutex> lock_;
    std::shared_ptr<JsonData> data_;
    bool modified_ = false;
};

// Pointers of every key, parsed once.
namespace SettingsKeys {
extern const nlohmann::json::json_pointer kMicrophone;
extern const nlohmann::json::json_pointer kAutomaticMultiscreen;
extern const nlohmann::json::json_pointer kBitrateRatio;
extern const nlohmann::json::json_pointer kFitToScreen;
extern const nlohmann::json::json_pointer kFrames;
extern const nlohmann::json::json_pointer kScreens;
extern const nlohmann::json::json_pointer kLegacyFrame;
extern const nlohmann::json::json_pointer kGamepadCompatibilityMode;
extern const nlohmann::json::json_pointer kLastRunDate;
extern const nlohmann::json::json_pointer kVersion;
extern const nlohmann::json::json_pointer kMouseControl;
extern const nlohmann::json::json_pointer kMouseMode;
extern const nlohmann::json::json_pointer kUsbDevices;
}  // namespace SettingsKeys

template <typename T>
T Settings::getValue(const nlohmann::json::json_pointer& pointer, const T& defaultValue) const {
    if (!data_) {
        return defaultValue;
    }
    try {
        const nlohmann::json& document = data_->document;
        if (!document.contains(pointer)) {
            return defaultValue;
        }
        // Start from T's own defaults so that members missing from a stored
        // record keep them.
        T value{};
        document.at(pointer).get_to(value);
        return value;
    } catch (const std::exception& e) {
        KLOG_WARN("Can't GET setting value {}: {}", pointer.to_string(), e.what());
        return defaultValue;
    }
}

template <typename T>
void Settings::setValue(const nlohmann::json::json_pointer& pointer, const T& value) {
    if (!data_) {
        return;
    }
    try {
        nlohmann::json converted = value;
        nlohmann::json& document = data_->document;
        if (!document.contains(pointer) || document.at(pointer) != converted) {
            document[pointer] = std::move(converted);
            markModified();
        }
    } catch (const std::exception& e) {
        KLOG_WARN("Can't SET setting value {}: {}", pointer.to_string(), e.what());
    }
}
