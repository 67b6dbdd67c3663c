/*
 * Keeps one shared JSON document per resolved settings file path and lets Settings objects read,
 * change, migrate and save it. The constructor holds the process-wide instance lock through lock_
 * and resolves the given or default path through the registry to a shared JsonData. It loads the
 * file the first time that data is used. Changes mark the object modified, and the destructor then
 * writes the whole document through a temporary file, fsync and rename. Unparsable files and files
 * from a newer version are renamed aside before they could be overwritten.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace SettingsKeys {
// JSON pointers into the settings document, one object key per segment; e.g. kMicrophone reaches
// document["audio"]["microphone"].
const nlohmann::json::json_pointer kMicrophone{"/audio/microphone"};
const nlohmann::json::json_pointer kAutomaticMultiscreen{"/display/automatic_multiscreen"};
const nlohmann::json::json_pointer kBitrateRatio{"/display/bitrate_ratio"};
const nlohmann::json::json_pointer kFitToScreen{"/display/fit_to_screen"};
const nlohmann::json::json_pointer kFrames{"/display/frames"};
const nlohmann::json::json_pointer kScreens{"/display/screens"};
const nlohmann::json::json_pointer kLegacyFrame{"/display/frame"};
const nlohmann::json::json_pointer kGamepadCompatibilityMode{"/gamepad/compatibility_mode"};
const nlohmann::json::json_pointer kLastRunDate{"/meta/last_run_date"};
const nlohmann::json::json_pointer kVersion{"/meta/version"};
const nlohmann::json::json_pointer kMouseControl{"/mouse_control"};
const nlohmann::json::json_pointer kMouseMode{"/mouse_mode"};
const nlohmann::json::json_pointer kUsbDevices{"/usb/devices"};
}  // namespace SettingsKeys

namespace {

// Held by every live Settings object, whatever its file.
std::recursive_mutex& InstanceLock() {
    // Function-local static, built on first use, so it exists before any Settings object needs it,
    // even one made during static initialisation.
    static std::recursive_mutex mutex;
    return mutex;
}

// Guards the default path, the registry and the run-start-date flag. Always
// taken after the instance lock, never before it.
struct Registry {
    std::recursive_mutex mutex;
    std::filesystem::path defaultFilePath;
    // Keyed by resolved path, so two spellings of one file share a single document and its loaded
    // flag.
    std::unordered_map<std::string, std::shared_ptr<Settings::JsonData>> documents;
    // Set only by saveRunStartDate and never cleared, so only the first call in a process writes
    // the date.
    bool runStartDateSaved = false;
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

std::string ResolvePath(const std::filesystem::path& path) {
    std::error_code ec;
    // An existing file gets its real path with symlinks and dot segments resolved; e.g.
    // ./a/../s.json becomes /work/s.json when run from /work.
    if (std::filesystem::exists(path, ec)) {
        auto canonical = std::filesystem::canonical(path, ec);
        if (!ec) {
            return canonical.string();
        }
    }
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        // No usable working directory: keep the path as given, normalised.
        return path.lexically_normal().string();
    }
    // A file not yet created is resolved against the working directory, with the existing leading
    // parts made canonical.
    auto resolved = std::filesystem::weakly_canonical(cwd / path, ec);
    if (ec) {
        return (cwd / path).lexically_normal().string();
    }
    return resolved.string();
}

bool WriteAll(int fd, const std::string& text) {
    const char* cursor = text.data();
    size_t left = text.size();
    // write may take only part of the buffer or be interrupted by a signal; the loop runs until
    // every byte is written and retries only on EINTR.
    while (left > 0) {
        ssize_t n = ::write(fd, cursor, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        cursor += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a finished rename survive a power loss as well.
void SyncParentDirectory(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    // Without a parent component the working directory is synced; failure to open or sync is
    // ignored.
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Settings::Settings(const std::string& filePath) : lock_(InstanceLock()) {
    Registry& registry = GetRegistry();
    {
        std::lock_guard<std::recursive_mutex> registryLock(registry.mutex);
        std::filesystem::path path =
            filePath.empty() ? registry.defaultFilePath : std::filesystem::path(filePath);
        if (path.empty()) {
            KLOG_ERROR("Can't load settings file: no file path specified");
            // data_ stays null here; clearValue, updateVersion and clearAll check for that, and
            // the destructor then saves nothing.
            return;
        }
        std::string resolved = ResolvePath(path);
        // operator[] inserts an empty entry the first time a path is seen; it is filled just below
        // while the registry lock is still held.
        auto& entry = registry.documents[resolved];
        if (!entry) {
            entry = std::make_shared<JsonData>();
            entry->path = resolved;
        }
        data_ = entry;
    }
    // Load runs outside the registry lock but while the instance lock is held, so no two objects
    // load the same data at once; a failed load leaves loaded false and the next object tries
    // again.
    if (!data_->loaded) {
        try {
            data_->loaded = Load(data_->path, data_->document);
            if (!data_->loaded) {
                KLOG_ERROR("Failed to load settings file {}", data_->path);
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("Can't load settings file {}: {}", data_->path, e.what());
        }
    }
}

Settings::~Settings() {
    // Only a modified object saves, and it writes the shared document as a whole, including
    // changes made through other objects on the same file.
    if (data_ && !data_->path.empty() && modified_) {
        try {
            Save(data_->document, data_->path);
        } catch (const std::exception& e) {
            KLOG_ERROR("Can't save settings file {}: {}", data_->path, e.what());
        }
    }
    data_.reset();
}

void Settings::SetDefaultFilePath(const std::filesystem::path& path) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> registryLock(registry.mutex);
    KLOG_INFO("Default settings file path: {}", path.string());
    registry.defaultFilePath = path;
}

std::filesystem::path Settings::GetDefaultFilePath() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> registryLock(registry.mutex);
    return registry.defaultFilePath;
}

std::string Settings::KeepAside(const std::string& path) {
    std::string target = path + ".bad";
    std::error_code ec;
    // Picks the first free name among .bad, .bad.1 up to .bad.99; if all exist, the rename
    // replaces .bad.99.
    for (int n = 1; std::filesystem::exists(target, ec) && n < 100; ++n) {
        target = path + ".bad." + std::to_string(n);
    }
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        KLOG_ERROR("Failed to keep {} aside as {}: {}", path, target, std::strerror(errno));
        // An empty string tells the caller that nothing was moved.
        return {};
    }
    return target;
}

bool Settings::Load(const std::string& path, nlohmann::json& document) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        KLOG_ERROR("Failed to open (r) {}", path);
        return false;
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    try {
        // An empty file is no document either: kept aside like any other.
        document = nlohmann::json::parse(content);
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's message quotes the text it read last, which may be a
        // private value: only the size and the position are logged.
        KLOG_WARN("Failed to parse {}: {} bytes, error {} at byte {}", path, content.size(), e.id, e.byte);
        // The next save would replace the file; keep the user's data aside.
        std::string aside = KeepAside(path);
        if (!aside.empty()) {
            KLOG_WARN("Unreadable settings file kept as {}", aside);
        }
        return false;
    }
}

bool Settings::Save(const nlohmann::json& document, const std::string& path) {
    // May throw (a string holding invalid UTF-8) before the file is touched.
    const std::string text = document.dump(2);

    // A name of its own in the same folder (mode 0600): two processes saving
    // at once never write into each other's file, and the rename stays within
    // one file system.
    std::string tmpPath = path + ".tmp.XXXXXX";
    // mkostemp replaces the six X characters in place with a unique suffix, which is why tmpPath
    // is passed as writable data.
    int fd = ::mkostemp(tmpPath.data(), O_CLOEXEC);
    if (fd < 0) {
        KLOG_ERROR("Failed to open (w) {}", tmpPath);
        return false;
    }
    // Only a file whose bytes reached the disk may replace the old one.
    bool ok = WriteAll(fd, text);
    // errno is kept before fsync or close can overwrite it, so the log names the first failure.
    int savedErrno = errno;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        KLOG_ERROR("Failed to write {}: {}", tmpPath, std::strerror(savedErrno));
        ::unlink(tmpPath.c_str());
        return false;
    }
    // rename replaces the old file in one step, so readers see either the old document or the
    // whole new one.
    if (std::rename(tmpPath.c_str(), path.c_str()) != 0) {
        KLOG_WARN("Failed to rename {} in {}", tmpPath, path);
        ::unlink(tmpPath.c_str());
        return false;
    }
    SyncParentDirectory(path);
    return true;
}

void Settings::clearValue(const nlohmann::json::json_pointer& pointer) {
    if (!data_) {
        return;
    }
    try {
        // operator[] with a pointer creates missing objects along the path, so clearing an absent
        // key leaves a null there and returns without marking anything.
        nlohmann::json& value = data_->document[pointer];
        if (value.is_null()) {
            return;
        }
        // clear keeps the value's type: an object becomes {}, a number 0, a string empty; the key
        // itself stays.
        value.clear();
        markModified();
    } catch (const std::exception& e) {
        KLOG_WARN("Can't CLEAR setting value {}: {}", pointer.to_string(), e.what());
    }
}

void Settings::updateVersion() {
    if (!data_) {
        return;
    }
    const uint32_t version = getValue<uint32_t>(SettingsKeys::kVersion, 0);
    if (version > kCurrentVersion) {
        KLOG_WARN("config version too high ({} > {}), clearing...", version, kCurrentVersion);
        // Written by a newer build: keep its file for that build before the
        // document is emptied and saved over it.
        std::error_code ec;
        if (std::filesystem::exists(data_->path, ec)) {
            std::string aside = KeepAside(data_->path);
            if (!aside.empty()) {
                KLOG_WARN("Settings file of a newer version kept as {}", aside);
            }
        }
        data_->document.clear();
        markModified();
    } else if (version < kCurrentVersion) {
        try {
            // Version 0 needs both steps; any other older version needs only the second. A failure
            // is logged and the version is still raised below, so the migration is not tried
            // again.
            if (version < 1) {
                migrateToVersion1(data_->document);
            }
            migrateToVersion2(data_->document);
        } catch (const std::exception& e) {
            KLOG_ERROR("Settings migration from version {} failed: {}", version, e.what());
        }
    }
    setValue<uint32_t>(SettingsKeys::kVersion, kCurrentVersion);
}

void Settings::saveRunStartDate(const std::string& date) {
    Registry& registry = GetRegistry();
    // Taken while this object already holds the instance lock, keeping the required lock order.
    std::lock_guard<std::recursive_mutex> registryLock(registry.mutex);
    if (registry.runStartDateSaved) {
        KLOG_WARN("Run start date already saved");
        return;
    }
    setValue(SettingsKeys::kLastRunDate, date);
    registry.runStartDateSaved = true;
}

void Settings::clearAll() {
    if (!data_) {
        return;
    }
    data_->document.clear();
    markModified();
}

void Settings::setVersion(uint32_t version) {
    setValue<uint32_t>(SettingsKeys::kVersion, version);
}

uint32_t Settings::getVersion() const {
    return getValue<uint32_t>(SettingsKeys::kVersion, 0);
}

void Settings::migrateToVersion1(nlohmann::json& document) {
    KLOG_INFO("migrate settings to version 1");
    if (!document.contains(SettingsKeys::kScreens)) {
        return;
    }
    nlohmann::json& screens = document.at(SettingsKeys::kScreens);
    // Example: {"1": {...}, "2": {...}} becomes {"id_1": {...}, "id_2": {...}}.
    nlohmann::json renamed;  // null stays null
    for (auto& item : screens.items()) {
        renamed["id_" + item.key()] = std::move(item.value());
    }
    screens = std::move(renamed);
}

namespace {

nlohmann::json ConvertLegacyFrame(const nlohmann::json& legacy) {
    nlohmann::json frame = nlohmann::json::object();
    if (!legacy.is_object()) {
        return frame;
    }
    for (const auto& item : legacy.items()) {
        if (item.key() != "maximized") {
            frame[item.key()] = item.value();
        } else if (item.value().is_boolean()) {
            // Example: {"width": 800, "maximized": true} becomes {"width": 800, "state":
            // "Maximized"}.
            frame["state"] = item.value().get<bool>() ? "Maximized" : "Windowed";
        } else {
            // Cannot say which state it was: the frame keeps no state rather
            // than failing the whole migration.
            KLOG_WARN("Ignoring a legacy window frame state that is not a boolean");
        }
    }
    return frame;
}

}  // namespace

void Settings::migrateToVersion2(nlohmann::json& document) {
    KLOG_INFO("migrate settings to version 2");
    if (!document.contains(SettingsKeys::kLegacyFrame)) {
        return;
    }
    const nlohmann::json& legacy = document.at(SettingsKeys::kLegacyFrame);
    // Without a primary frame nothing is converted, but the legacy key is still erased below.
    if (legacy.is_object() && legacy.contains("primary")) {
        nlohmann::json frames = nlohmann::json::array();
        frames.push_back(ConvertLegacyFrame(legacy.at("primary")));
        if (legacy.contains("secondary")) {
            frames.push_back(ConvertLegacyFrame(legacy.at("secondary")));
        }
        document[SettingsKeys::kFrames] = std::move(frames);
    }
    // contains(kLegacyFrame) above shows that display is an object holding frame, so at and erase
    // do not throw here.
    document.at("display").erase("frame");
}
