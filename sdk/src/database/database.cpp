/*
 * Holds vendor and product names parsed from a usb.ids list, plus the strings devices reported
 * about themselves, keyed by vendor/product model. UpdateDatabase first tries a cached or freshly
 * downloaded list in the temp directory, falls back to a local copy, and then loads the
 * extra-infos JSON file, deleting it if that load fails. m_Mutex guards the in-memory tables and
 * m_FileMutex guards the extra-infos file; no method here holds both at once. Paths, the download
 * and the clock all come through the injected DatabaseEnvironment.
 */
#include "database/database.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "platform/daemon_platform.h"
#include "platform/download_file.h"
#include "platform/event_sender.h"
#include "settings/settings.h"

namespace KestroUSB {
namespace {

// The vendor goes in the high 16 bits and the product in the low: vendor 0x1234 and product 0x5678
// give 0x12345678. The same key indexes products and extra infos, and in hex it names the members
// of the extra-infos file.
std::uint32_t Key(std::uint16_t vendorId, std::uint16_t productId) {
    return (static_cast<std::uint32_t>(vendorId) << 16) | productId;
}

// Asks for one byte more than the limit, so a file of exactly maxBytes passes and a longer one
// returns false, leaving the first maxBytes+1 bytes in `out`. A file that cannot be opened also
// gives false.
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(maxBytes + 1, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out.size() <= maxBytes;
}

// Keeps only members UpdateExtraInfosMap can load: a name of 1..16 hex digits, which stoull fits
// in 64 bits, and an object whose three fields are all strings.
bool IsValidExtraInfosMember(const std::string& name, const nlohmann::json& value) {
    if (name.empty() || name.size() > 16 || name.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    if (!value.is_object()) {
        return false;
    }
    for (const char* field : {"deviceName", "manufacturerName", "serialNumber"}) {
        if (!value.contains(field) || !value[field].is_string()) {
            return false;
        }
    }
    return true;
}

// EventSender may be empty, in which case the caller's log line is the only trace.
void SendDatabaseError(const char* text) {
    if (EventSender) {
        EventSender("DATABASE-UPDATE-ERROR", nlohmann::json{{"error", text}});
    }
}

}  // namespace

bool IsExtraInfosEmpty(const ExtraInfos& infos) {
    return infos.deviceName.empty() && infos.manufacturerName.empty() && infos.serialNumber.empty();
}

std::string UsbDeviceToString(const ExtraInfos& infos) {
    auto show = [](const std::string& value) { return value.empty() ? std::string("(empty)") : value; };
    return "deviceName: " + show(infos.deviceName) + ", manufacturerName: " + show(infos.manufacturerName) +
           ", serialNumber: " + show(infos.serialNumber);
}

std::string MakeVmProxyUrl(const std::string& ip, std::uint16_t port) {
    return fmt::format("https://{}/{}", ip, port / 1000);
}

// Each query for the download location builds a Settings object, and an unset key gives the empty
// string, which turns downloading off. The download is capped at kMaxUsbIdsFileBytes, the same
// limit ReadWholeFile applies when parsing.
DatabaseEnvironment DatabaseEnvironment::Platform() {
    DatabaseEnvironment env;
    env.getTempPath = [](std::string& out) { return Platform::GetTempPath(out); };
    env.getResourcePath = [](std::string& out) { return Platform::GetResourcePath(out); };
    env.getWriteLocation = [](std::string& out) { return Platform::GetWriteLocation(out); };
    env.getDownloadUrl = [] {
        Settings settings;
        return settings.getValue<std::string>(nlohmann::json::json_pointer("/usb/ids_url"), std::string());
    };
    env.download = [](const std::string& url, const std::string& destination) {
        Platform::DownloadLimits limits;
        limits.maxBytes = kMaxUsbIdsFileBytes;
        return Platform::DownloadFile(url, destination, limits);
    };
    env.now = [] { return std::time(nullptr); };
    return env;
}

Database::Database(DatabaseEnvironment environment) : m_Env(std::move(environment)) {}

// Built on first use with the platform's environment; since C++11, a function-local static is
// initialised once even when several threads call this at the same time.
Database& Database::GetInstance() {
    static Database instance(DatabaseEnvironment::Platform());
    return instance;
}

// Returns false only when neither usb.ids source could be parsed. Any failure to load the
// extra-infos file, including a missing or empty file, removes it under the file lock. Members
// loaded before a bad one stay in memory.
bool Database::UpdateDatabase(bool downloadAllowed) {
    if (!UpdateVendorAndProductMap(downloadAllowed)) {
        return false;
    }
    if (!UpdateExtraInfosMap()) {
        std::string path;
        if (!GetExtraInfosFilePath(path)) {
            KLOG_WARN("Failed to get extra infos file path");
        } else {
            std::lock_guard lock(m_FileMutex);
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
    return true;
}

// Short-circuit: the local list is read only when the remote path fails.
bool Database::UpdateVendorAndProductMap(bool downloadAllowed) {
    return UpdateVendorAndProductMapFromRemoteFile(downloadAllowed) || UpdateVendorAndProductMapFromLocalFile();
}

bool Database::UpdateVendorAndProductMapFromRemoteFile(bool downloadAllowed) {
    std::string dir;
    if (!m_Env.getTempPath || !m_Env.getTempPath(dir)) {
        KLOG_ERROR("Failed to get tmp path");
        return false;
    }
    const std::string cache = dir + "/" + kUsbIdsFileName;
    struct stat st {};
    // The cache counts as fresh while now < mtime + 86400: a file modified at T is used up to
    // T+86399 and refetched from T+86400. A fresh cache is used even when downloading is not
    // allowed.
    const bool fresh = ::stat(cache.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       m_Env.now() < st.st_mtime + kUsbIdsCacheLifetimeSeconds;
    if (fresh) {
        KLOG_INFO("Use cache file {}", cache);
    } else {
        if (!downloadAllowed) {
            KLOG_INFO("Network layer is not ready yet, fallback to local file");
            return false;
        }
        // The download is off unless a location is configured; it must be
        // https (DownloadFile verifies the server and the status).
        const std::string url = m_Env.getDownloadUrl ? m_Env.getDownloadUrl() : std::string();
        if (url.empty()) {
            KLOG_INFO("No usb.ids download location set, fallback to local file");
            return false;
        }
        if (url.rfind("https://", 0) != 0) {
            KLOG_ERROR("Refusing to download usb.ids over a non-https location");
            return false;
        }
        KLOG_INFO("Downloading usb.ids from {} to {}", url, cache);
        // The file lands at the cache path, where the freshness test above finds it on the next
        // update.
        if (!m_Env.download || !m_Env.download(url, cache)) {
            KLOG_ERROR("Failed to download file");
            SendDatabaseError("Failed to download file");
            return false;
        }
    }
    if (ParseFile(cache)) {
        return true;
    }
    KLOG_ERROR("Failed to parse the downloaded file");
    SendDatabaseError("Failed to parse the downloaded file");
    return false;
}

bool Database::UpdateVendorAndProductMapFromLocalFile() {
    std::string dir;
    if (!m_Env.getResourcePath || !m_Env.getResourcePath(dir)) {
        KLOG_ERROR("Failed to get exe path");
        return false;
    }
    // The list shipped beside the executable, else the system's copy.
    std::string path = dir + "/" + kUsbIdsFileName;
    std::error_code ec;
    // A missing shipped list, or a non-regular entry at that path, switches to systemListPath.
    // When systemListPath is empty, the first path is still tried and ParseFile fails.
    if (!std::filesystem::is_regular_file(path, ec) && !m_Env.systemListPath.empty()) {
        path = m_Env.systemListPath;
    }
    if (!ParseFile(path)) {
        KLOG_ERROR("Failed to parse the local file");
        return false;
    }
    return true;
}

bool Database::ParseFile(const std::string& path) {
    struct stat st {};
    // The stamp is the path, the size and the mtime in nanoseconds (10 s and 5 ns give
    // 10000000005). If stat fails, size stays -1 and the skip below never applies.
    SourceStamp stamp{path, 0, -1};
    if (::stat(path.c_str(), &st) == 0) {
        stamp.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp.size = st.st_size;
    }
    {
        // An unchanged source is not read again.
        std::lock_guard lock(m_Mutex);
        // An identical stamp is still reread if either table is empty.
        if (stamp.size >= 0 && stamp == m_LastSource && !m_Names.vendors.empty() && !m_Names.products.empty()) {
            return true;
        }
    }
    std::string text;
    // The separate open lets an unreadable file log its own message before the size-limited read.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        KLOG_ERROR("Could not open file {}", path);
        return false;
    }
    probe.close();
    if (!ReadWholeFile(path, kMaxUsbIdsFileBytes, text)) {
        KLOG_ERROR("Failed to parse file {}", path);
        return false;
    }
    UsbIdsTables parsed;
    {
        std::lock_guard lock(m_Mutex);
        parsed = m_Names;
    }
    const UsbIdsParseStats stats = ParseUsbIds(text, parsed);
    if (stats.longLines || stats.droppedEntries) {
        KLOG_WARN("usb.ids {}: {} over-long lines and {} entries skipped", path, stats.longLines,
                  stats.droppedEntries);
    }
    std::lock_guard lock(m_Mutex);
    // The tables are replaced even when the parse left one of them empty. m_LastSource is then
    // left unchanged, so the same file is parsed again on the next update.
    m_Names = std::move(parsed);
    if (m_Names.vendors.empty() || m_Names.products.empty()) {
        KLOG_ERROR("Failed to parse file {}", path);
        return false;
    }
    m_LastSource = stamp;
    return true;
}

bool Database::GetExtraInfosFilePath(std::string& out) {
    std::string dir;
    if (!m_Env.getWriteLocation || !m_Env.getWriteLocation(dir)) {
        KLOG_ERROR("Failed to get write location");
        return false;
    }
    out = dir + "/" + kExtraInfosFileName;
    return true;
}

// The file is read under the file lock but parsed after the lock is released. null, [] and {}
// count as failures, so UpdateDatabase then deletes the file.
bool Database::UpdateExtraInfosMap() {
    std::string path;
    if (!GetExtraInfosFilePath(path)) {
        KLOG_ERROR("Failed to get extra infos file path");
        return false;
    }
    KLOG_INFO("Loading extra infos from file: {}", path);
    std::string text;
    {
        std::lock_guard fileLock(m_FileMutex);
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            KLOG_WARN("Failed to open file: {}", path);
            return false;
        }
        probe.close();
        if (!ReadWholeFile(path, kMaxExtraInfosFileBytes, text)) {
            KLOG_ERROR("Failed to parse file: {}", path);
            return false;
        }
    }
    try {
        const nlohmann::json doc = nlohmann::json::parse(text);
        if (doc.is_null() || (doc.is_array() && doc.empty()) || (doc.is_object() && doc.empty())) {
            KLOG_ERROR("Failed to parse file: {}", path);
            return false;
        }
        if (!doc.is_object()) {
            KLOG_ERROR("Invalid file format: {}", path);
            return false;
        }
        for (const auto& [name, value] : doc.items()) {
            if (!value.is_object()) {
                KLOG_ERROR("Invalid file format: {}", path);
                return false;
            }
            std::size_t used = 0;
            // Names are hex keys: "10002" is vendor 0x0001 with product 0x0002. stoull throws when
            // there are no digits or on overflow, and a partial parse such as "12zz" is turned
            // into invalid_argument, so every bad name ends in the catch below.
            const unsigned long long number = std::stoull(name, &used, 16);
            if (used != name.size()) {
                throw std::invalid_argument("member name is not hexadecimal: " + SanitizeUtf8(name));
            }
            // .at and get throw for a missing or non-string field, which stops the load at this
            // member.
            ExtraInfos infos{SanitizeUtf8(value.at("deviceName").get<std::string>()),
                             SanitizeUtf8(value.at("manufacturerName").get<std::string>()),
                             SanitizeUtf8(value.at("serialNumber").get<std::string>())};
            std::lock_guard lock(m_Mutex);
            const auto key = static_cast<std::uint32_t>(number);
            // Once kMaxExtraInfos models are stored, new ones are dropped, but known ones still
            // update.
            if (m_ExtraInfos.size() < kMaxExtraInfos || m_ExtraInfos.contains(key)) {
                m_ExtraInfos[key] = std::move(infos);
            }
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to parse file: {}", path);
        KLOG_ERROR("Exception: {}", e.what());
        return false;
    }
    return true;
}

std::string Database::GetVendorName(std::uint16_t vendorId) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Names.vendors.find(vendorId);
    return it == m_Names.vendors.end() ? std::string() : it->second;
}

std::string Database::GetProductName(std::uint16_t vendorId, std::uint16_t productId) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Names.products.find(Key(vendorId, productId));
    return it == m_Names.products.end() ? std::string() : it->second;
}

bool Database::GetExtraInfos(std::uint16_t vendorId, std::uint16_t productId, ExtraInfos& out) {
    std::lock_guard lock(m_Mutex);
    // On a miss, `out` is left untouched.
    auto it = m_ExtraInfos.find(Key(vendorId, productId));
    if (it == m_ExtraInfos.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// The in-memory table is updated first and keeps the new strings even if saving fails. The file is
// then rewritten as a whole under the file lock.
bool Database::AddExtraInfos(std::uint16_t vendorId, std::uint16_t productId, const ExtraInfos& given) {
    // Device strings are outside input: keep them valid UTF-8 so that the
    // JSON dump cannot throw.
    const ExtraInfos infos{SanitizeUtf8(given.deviceName), SanitizeUtf8(given.manufacturerName),
                           SanitizeUtf8(given.serialNumber)};
    const std::uint32_t key = Key(vendorId, productId);
    {
        std::lock_guard lock(m_Mutex);
        if (m_ExtraInfos.size() < kMaxExtraInfos || m_ExtraInfos.contains(key)) {
            m_ExtraInfos[key] = infos;
        }
    }
    std::string path;
    if (!GetExtraInfosFilePath(path)) {
        KLOG_ERROR("Failed to get extra infos file path");
        return false;
    }
    std::lock_guard fileLock(m_FileMutex);
    nlohmann::json doc = nlohmann::json::object();
    std::string text;
    // A missing, unreadable or over-limit file, and one that does not parse, all start from an
    // empty document.
    if (ReadWholeFile(path, kMaxExtraInfosFileBytes, text)) {
        try {
            doc = nlohmann::json::parse(text);
            if (!doc.is_object()) {
                KLOG_WARN("Invalid file format: {}", path);
                doc = nlohmann::json::object();
            }
            // Members the loader would refuse are not carried over, so the
            // rewritten file always loads.
            for (auto it = doc.begin(); it != doc.end();) {
                if (!IsValidExtraInfosMember(it.key(), it.value())) {
                    it = doc.erase(it);
                } else {
                    ++it;
                }
            }
        } catch (const std::exception& e) {
            KLOG_WARN("Failed to parse extra infos file: {}", e.what());
            doc = nlohmann::json::object();
        }
    }
    // Uses uppercase hex without padding, the form the loader parses back: vendor 0x0001 with
    // product 0x00AB gives "100AB". An existing member for the same model is replaced.
    doc[fmt::format("{:X}", key)] = {{"deviceName", infos.deviceName},
                                     {"manufacturerName", infos.manufacturerName},
                                     {"serialNumber", infos.serialNumber}};
    // Written beside the file and renamed over it, so that a crash mid-write
    // keeps the old file.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            KLOG_ERROR("Failed to open file: {}", path);
            return false;
        }
        out << doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        out.flush();
        // Testing the stream after flush catches a failed write, and the partial temporary file is
        // then removed.
        if (!out) {
            KLOG_ERROR("Failed to open file: {}", path);
            std::remove(temporary.c_str());
            return false;
        }
    }
    // If the rename fails, the old file stays in place and the temporary file is removed.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        KLOG_ERROR("Failed to open file: {}", path);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::size_t Database::VendorCount() {
    std::lock_guard lock(m_Mutex);
    return m_Names.vendors.size();
}

std::size_t Database::ProductCount() {
    std::lock_guard lock(m_Mutex);
    return m_Names.products.size();
}

}  // namespace KestroUSB
