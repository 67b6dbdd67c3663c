/*
 * Maps the VM manager's installer statuses to and from their names, and turns a manager answer's
 * JSON into a typed ResponseStatus. Installer names sit in an array indexed by enumerator value.
 * Status words go through a lookup table, and a word missing from it falls to
 * GetUnhandledResponseStatusType. MakeResponseStatus then picks the subclass by type, reading the
 * extra fields that only disk-full and blacklisted-antivirus answers carry.
 */
#include "vmproxy/src/model/kestro_status.h"

#include <array>
#include <unordered_map>

#include "logger/logger.h"

namespace kestrostatus {

namespace {

// Indexed by the enumerator's int value, so the order must follow InstallationStatus exactly. A
// slot left without an initializer would be an empty view, which InstallationStatusFromString
// could never match, since it rejects empty text.
constexpr std::array<std::string_view, kInstallationStatusCount> kInstallationNames = {
    "Undefined",
    "AcquiringAlreadyRunningKestroInstallerProcessHandleFailed",
    "CloningKestroInstallerFailed",
    "DeployingMornflakeAfterQueryingFailedRebootFailed",
    "DeployingMornflakeBeforeInstallsFailed",
    "DeployingMornflakeBeforeUninstallsFailed",
    "EndInstallFullPackageUpdateInVM",
    "EqualManifestsNothingToDo",
    "ExecClonedKestroInstallerFailed",
    "ExecPowershellCommandFailed",
    "ExecutingMornflakeScriptFailed",
    "FailedDownloadOperation",
    "FailedInstallOperation",
    "FailedUninstallOperation",
    "GettingPowershellCommandExitCodeFailed",
    "HasCrashed",
    "InstallsSucceeded",
    "InstallsSucceededRebooting",
    "JSONManifestCannotOpenFile",
    "JSONManifestKeyNotFoundEnvironment",
    "JSONManifestKeyNotFoundMetadata",
    "JSONManifestParsingFailed",
    "NoFullPathToKestroInstaller",
    "NoClonePathToKestroInstaller",
    "NukingComponentFailed",
    "NukingComponentRequiredReboot",
    "NukingComponentSucceeded",
    "ObtainingAlreadyRunningKestroInstallerPathFailed",
    "QueryingRebootAfterFailedInstallsFailed",
    "QueryingRebootAfterFailedUninstallsFailed",
    "QueryingRebootAfterSuccessfulInstallsFailed",
    "QueryingRebootAfterSuccessfulUninstallsFailed",
    "RegisteringForWindowsStartupAfterFailedInstallsFailed",
    "RegisteringForWindowsStartupAfterFailedUninstallsFailed",
    "RegisteringForWindowsStartupAfterSuccessfulUninstallsFailed",
    "ResetingMornflakeFailureCounterRegistryKeyFailed",
    "SchedulingTaskFailed",
    "SettingUpServiceAsFallbackFailed",
    "SetupEnvFailedInvalidKestroInstallerPath",
    "StartingDownload",
    "StartingInstall",
    "StartingUninstall",
    "StartInstallFullPackageUpdateInVM",
    "SuccessfulDownloadOperation",
    "SuccessfulInstallOperation",
    "SuccessfulInstallOperationRebootRequired",
    "SuccessfulUninstallOperation",
    "SuccessfulUninstallOperationRebootRequired",
    "TerminatingAlreadyRunningKestroInstallerProcessFailed",
    "TerminatingPowershellCommandFailed",
    "TerminatingMornflakeScriptFailed",
    "UninstallsSucceeded",
    "UninstallsSucceededRebooting",
    "WaitingForPowershellCommandCompletionFailed",
    "WaitingForMornflakeScriptCompletionFailed",
};

// Maps A-Z to a-z and leaves every other byte unchanged, so only ASCII letters compare
// case-insensitively.
char FoldAsciiUpper(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Built once on first call and shared after that. Keys are matched exactly, so an upper-case or
// padded word such as "Yes" misses and falls to GetUnhandledResponseStatusType.
const std::unordered_map<std::string, ResponseStatusType>& WordTable() {
    static const std::unordered_map<std::string, ResponseStatusType> table = {
        {"yes", ResponseStatusType::Yes},
        {"no", ResponseStatusType::No},
        {"in_progress", ResponseStatusType::InProgress},
        {"mornflake_in_progress", ResponseStatusType::MornflakeInProgress},
        {"windows_update_in_progress", ResponseStatusType::WindowsUpdateInProgress},
        {"success", ResponseStatusType::Success},
        {"mornflake_yes", ResponseStatusType::MornflakeYes},
        {"error", ResponseStatusType::Error},
        {"error_invalid_environment_name", ResponseStatusType::ErrorInvalidEnvironmentName},
        {"error_manifest_name_download_failed", ResponseStatusType::ErrorManifestNameDownloadFailed},
        {"error_manifest_download_failed", ResponseStatusType::ErrorManifestDownloadFailed},
        {"error_invalid_manifest", ResponseStatusType::ErrorInvalidManifest},
        {"error_writing_manifest", ResponseStatusType::ErrorWritingManifest},
        {"error_executing_kestroinstaller", ResponseStatusType::ErrorExecutingKestroInstaller},
        {"error_windows_updates_running", ResponseStatusType::ErrorWindowsUpdatesRunning},
        {"error_write_installer_manifest_failed", ResponseStatusType::ErrorWriteInstallerManifestFailed},
        {"error_no_path_to_kestroinstaller", ResponseStatusType::ErrorNoPathToKestroInstaller},
        {"error_disk_full", ResponseStatusType::ErrorDiskFull},
        {"error_vastrelm_timeout", ResponseStatusType::ErrorVastrelmTimeout},
        {"error_mornflake_clean_unknown", ResponseStatusType::ErrorMornflakeCleanUnknown},
        {"error_mornflake_clean_sync", ResponseStatusType::ErrorMornflakeCleanSync},
        {"error_mornflake_clean_nuke_kestromanager", ResponseStatusType::ErrorMornflakeCleanNukeKestroManager},
        {"error_mornflake_clean_install_kestromanager", ResponseStatusType::ErrorMornflakeCleanInstallKestroManager},
        {"error_mornflake_clean_nuke_component", ResponseStatusType::ErrorMornflakeCleanNukeComponent},
        {"error_mornflake_clean_install_kestroinstaller",
         ResponseStatusType::ErrorMornflakeCleanInstallKestroInstaller},
        {"error_mornflake_clean_save_env", ResponseStatusType::ErrorMornflakeCleanSaveEnv},
        {"error_mornflake_clean_registration_task", ResponseStatusType::ErrorMornflakeCleanRegistrationTask},
        {"error_mornflake_deploy_unknown", ResponseStatusType::ErrorMornflakeDeployUnknown},
        {"error_mornflake_deploy_lock", ResponseStatusType::ErrorMornflakeDeployLock},
        {"error_mornflake_deploy_install_component", ResponseStatusType::ErrorMornflakeDeployInstallComponent},
        {"error_mornflake_deploy_save_env", ResponseStatusType::ErrorMornflakeDeploySaveEnv},
        {"error_blacklisted_av_installed", ResponseStatusType::ErrorBlacklistedAvInstalled},
        {"error_get_blacklisted_av", ResponseStatusType::ErrorGetBlacklistedAv},
    };
    return table;
}

// Returns the text under `key`, or an empty string when `object` is not an object, lacks the key,
// or holds a non-string there; a number 5 reads as "".
std::string StringMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view InstallationStatusName(InstallationStatus status) {
    const auto value = static_cast<int32_t>(status);
    // Guards values cast in from outside the enumerators, for example -1 or 55, which would index
    // past the array.
    if (value < 0 || value >= kInstallationStatusCount) return {};
    return kInstallationNames[static_cast<size_t>(value)];
}

std::optional<InstallationStatus> InstallationStatusFromString(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (int32_t value = 0; value < kInstallationStatusCount; ++value) {
        const std::string_view name = kInstallationNames[static_cast<size_t>(value)];
        // The length check rejects most names cheaply and keeps text[i] in range for the byte
        // loop.
        if (name.size() != text.size()) continue;
        bool equal = true;
        for (size_t i = 0; i < name.size() && equal; ++i) equal = FoldAsciiUpper(name[i]) == FoldAsciiUpper(text[i]);
        // For example, "installssucceeded" folds equal to "InstallsSucceeded" and returns it. The
        // longer InstallsSucceededRebooting can never match that text because the lengths differ.
        if (equal) return static_cast<InstallationStatus>(value);
    }
    return std::nullopt;
}

ResponseStatusType GetUnhandledResponseStatusType(std::string_view word) {
    // A substring search, not a prefix test, so "x_error_mornflake_y" also counts. An empty word
    // falls through to Undefined.
    if (word.find("error_mornflake_") != std::string_view::npos) {
        KLOG_ERROR("Unhandled mornflake error: {}", word);
        return ResponseStatusType::MornflakeUnhandled;
    }
    KLOG_ERROR("Undefined status: {}", word);
    return ResponseStatusType::Undefined;
}

std::unique_ptr<ResponseStatus> MakeResponseStatus(const nlohmann::json& response) {
    // A missing or non-string "value" gives "", which is not in the table, so it ends as a logged
    // ResponseStatusUndefined carrying an empty word.
    const std::string word = StringMember(response, "value");
    const auto& table = WordTable();
    const auto found = table.find(word);
    const ResponseStatusType type =
        found != table.end() ? found->second : GetUnhandledResponseStatusType(word);
    switch (type) {
        case ResponseStatusType::Undefined:
            // Carries the unmatched word, which GetUnhandledResponseStatusType has already logged.
            return std::make_unique<ResponseStatusUndefined>(word);
        case ResponseStatusType::ErrorDiskFull: {
            int32_t megabytes = 0;
            // contains() is checked first because nlohmann::json's const operator[] requires the
            // key to exist.
            if (response.is_object() && response.contains("data")) {
                const auto& data = response["data"];
                if (data.is_object()) {
                    const auto it = data.find("megabytes-to-free");
                    // Only a JSON integer counts, so 1.5 or "200" leave megabytes at 0.
                    if (it != data.end() && it->is_number_integer()) {
                        const auto value = it->get<int64_t>();
                        // Values outside the int32 range also stay 0 rather than being truncated;
                        // 5000000000 gives 0.
                        if (value >= INT32_MIN && value <= INT32_MAX) megabytes = static_cast<int32_t>(value);
                    }
                }
            }
            return std::make_unique<ResponseStatusErrorDiskFull>(megabytes);
        }
        case ResponseStatusType::MornflakeUnhandled:
            // Keeps the full unhandled mornflake word for the receiver.
            return std::make_unique<ResponseStatusMornflakeUnhandled>(word);
        case ResponseStatusType::ErrorBlacklistedAvInstalled:
            return std::make_unique<ResponseStatusErrorBlacklistedAntivirusInstalled>(
                StringMember(response, "installed-blacklisted-av"));
        default:
            // Every other table type, such as Yes or Success, carries no extra data and gets the
            // base class.
            return std::make_unique<ResponseStatus>(type);
    }
}

}  // namespace kestrostatus
