#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "database/usb_ids_parser.h"

namespace KestroUSB {

// The strings a device gave about itself, kept per model.
struct ExtraInfos {
    std::string deviceName;
    std::string manufacturerName;
    std::string serialNumber;
    bool operator==(const ExtraInfos&) const = default;
};

bool IsExtraInfosEmpty(const ExtraInfos& infos);
// "deviceName: …, manufacturerName: …, serialNumber: …", "(empty)" for an
// empty value; for log lines.
std::string UsbDeviceToString(const ExtraInfos& infos);
// "https://{ip}/{port / 1000}".
std::string MakeVmProxyUrl(const std::string& ip, std::uint16_t port);

inline constexpr const char* kExtraInfosFileName = "kestrousb-extra-infos.json";
inline constexpr const char* kUsbIdsFileName = "usb.ids";
inline constexpr const char* kSystemUsbIdsPath = "/usr/share/hwdata/usb.ids";
// Largest usb.ids list or extra-infos file read.
inline constexpr std::size_t kMaxUsbIdsFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxExtraInfosFileBytes = 1024 * 1024;
// Most models whose strings are remembered.
inline constexpr std::size_t kMaxExtraInfos = 4096;
inline constexpr std::int64_t kUsbIdsCacheLifetimeSeconds = 86400;

// Where the database finds and keeps its files, and how it downloads; the
// platform's by default, injected by tests.
struct DatabaseEnvironment {
    std::function<bool(std::string&)> getTempPath;
    std::function<bool(std::string&)> getResourcePath;
    std::function<bool(std::string&)> getWriteLocation;
    // The usb.ids download location ("/usb/ids_url"); empty: no download.
    std::function<std::string()> getDownloadUrl;
    std::function<bool(const std::string& url, const std::string& destination)> download;
    std::function<std::time_t()> now;
    std::string systemListPath = kSystemUsbIdsPath;

    static DatabaseEnvironment Platform();
};

// Vendor and product names from usb.ids, and the strings read from devices.
// All operations may run on any thread; the tables are guarded by one lock,
// and an update parses outside it and swaps the result in.
class Database {
  public:
    explicit Database(DatabaseEnvironment environment);

    static Database& GetInstance();

    bool UpdateDatabase(bool downloadAllowed);
    bool UpdateVendorAndProductMap(bool downloadAllowed);
    bool UpdateVendorAndProductMapFromRemoteFile(bool downloadAllowed);
    bool UpdateVendorAndProductMapFromLocalFile();
    bool ParseFile(const std::string& path);
    bool UpdateExtraInfosMap();
    bool GetExtraInfosFilePath(std::string& out);

    std::string GetVendorName(std::uint16_t vendorId);
    std::string GetProductName(std::uint16_t vendorId, std::uint16_t productId);
    bool GetExtraInfos(std::uint16_t vendorId, std::uint16_t productId, ExtraInfos& out);
    bool AddExtraInfos(std::uint16_t vendorId, std::uint16_t productId, const ExtraInfos& infos);

    std::size_t VendorCount();
    std::size_t ProductCount();

  private:
    struct SourceStamp {
        std::string path;
        std::int64_t mtime = 0;
        std::int64_t size = -1;
        bool operator==(const SourceStamp&) const = default;
    };

    DatabaseEnvironment m_Env;
    std::mutex m_Mutex;  // the three tables, the last source
    UsbIdsTables m_Names;
    std::map<std::uint32_t, ExtraInfos> m_ExtraInfos;
    SourceStamp m_LastSource;
    std::mutex m_FileMutex;  // the extra-infos file
};

}  // namespace KestroUSB
