// The VM manager's vocabulary: the steps and outcomes of its installer
// (InstallationStatus, named on the wire by the enumerator's name) and the
// status words of its command answers, turned into typed objects. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrostatus {

enum class InstallationStatus : int32_t {
    Undefined = 0,
    AcquiringAlreadyRunningKestroInstallerProcessHandleFailed,
    CloningKestroInstallerFailed,
    DeployingMornflakeAfterQueryingFailedRebootFailed,
    DeployingMornflakeBeforeInstallsFailed,
    DeployingMornflakeBeforeUninstallsFailed,
    EndInstallFullPackageUpdateInVM,
    EqualManifestsNothingToDo,
    ExecClonedKestroInstallerFailed,
    ExecPowershellCommandFailed,
    ExecutingMornflakeScriptFailed,
    FailedDownloadOperation,
    FailedInstallOperation,
    FailedUninstallOperation,
    GettingPowershellCommandExitCodeFailed,
    HasCrashed,
    InstallsSucceeded,
    InstallsSucceededRebooting,
    JSONManifestCannotOpenFile,
    JSONManifestKeyNotFoundEnvironment,
    JSONManifestKeyNotFoundMetadata,
    JSONManifestParsingFailed,
    NoFullPathToKestroInstaller,
    NoClonePathToKestroInstaller,
    NukingComponentFailed,
    NukingComponentRequiredReboot,
    NukingComponentSucceeded,
    ObtainingAlreadyRunningKestroInstallerPathFailed,
    QueryingRebootAfterFailedInstallsFailed,
    QueryingRebootAfterFailedUninstallsFailed,
    QueryingRebootAfterSuccessfulInstallsFailed,
    QueryingRebootAfterSuccessfulUninstallsFailed,
    RegisteringForWindowsStartupAfterFailedInstallsFailed,
    RegisteringForWindowsStartupAfterFailedUninstallsFailed,
    RegisteringForWindowsStartupAfterSuccessfulUninstallsFailed,
    ResetingMornflakeFailureCounterRegistryKeyFailed,
    SchedulingTaskFailed,
    SettingUpServiceAsFallbackFailed,
    SetupEnvFailedInvalidKestroInstallerPath,
    StartingDownload,
    StartingInstall,
    StartingUninstall,
    StartInstallFullPackageUpdateInVM,
    SuccessfulDownloadOperation,
    SuccessfulInstallOperation,
    SuccessfulInstallOperationRebootRequired,
    SuccessfulUninstallOperation,
    SuccessfulUninstallOperationRebootRequired,
    TerminatingAlreadyRunningKestroInstallerProcessFailed,
    TerminatingPowershellCommandFailed,
    TerminatingMornflakeScriptFailed,
    UninstallsSucceeded,
    UninstallsSucceededRebooting,
    WaitingForPowershellCommandCompletionFailed,
    WaitingForMornflakeScriptCompletionFailed,
};

inline constexpr int32_t kInstallationStatusCount = 55;

// The enumerator's name; empty for a value outside 0..54.
std::string_view InstallationStatusName(InstallationStatus status);

// The status whose name equals `text` with A-Z folded to lower case on both
// sides; nothing for an empty or unknown text.
std::optional<InstallationStatus> InstallationStatusFromString(std::string_view text);

enum class ResponseStatusType : int32_t {
    Undefined = 0,
    Yes = 1,
    No = 2,
    InProgress = 3,
    MornflakeInProgress = 4,
    WindowsUpdateInProgress = 5,
    Success = 6,
    MornflakeYes = 7,
    Error = 8,
    ErrorInvalidEnvironmentName = 9,
    ErrorManifestNameDownloadFailed = 10,
    ErrorManifestDownloadFailed = 11,
    ErrorInvalidManifest = 12,
    ErrorWritingManifest = 13,
    ErrorExecutingKestroInstaller = 14,
    ErrorWindowsUpdatesRunning = 15,
    ErrorWriteInstallerManifestFailed = 16,
    ErrorNoPathToKestroInstaller = 17,
    ErrorDiskFull = 18,
    ErrorVastrelmTimeout = 19,
    ErrorMornflakeCleanUnknown = 20,
    ErrorMornflakeCleanSync = 21,
    ErrorMornflakeCleanNukeKestroManager = 22,
    ErrorMornflakeCleanInstallKestroManager = 23,
    ErrorMornflakeCleanNukeComponent = 24,
    ErrorMornflakeCleanInstallKestroInstaller = 25,
    ErrorMornflakeCleanSaveEnv = 26,
    ErrorMornflakeCleanRegistrationTask = 27,
    ErrorMornflakeDeployUnknown = 28,
    ErrorMornflakeDeployLock = 29,
    ErrorMornflakeDeployInstallComponent = 30,
    ErrorMornflakeDeploySaveEnv = 31,
    MornflakeUnhandled = 32,
    ErrorBlacklistedAvInstalled = 33,
    ErrorGetBlacklistedAv = 34,
};

// A typed status word of a manager answer. Owned by one unique pointer.
class ResponseStatus {
  public:
    explicit ResponseStatus(ResponseStatusType type) : type(type) {}
    virtual ~ResponseStatus() = default;
    ResponseStatusType type;
};

class ResponseStatusErrorDiskFull : public ResponseStatus {
  public:
    explicit ResponseStatusErrorDiskFull(int32_t megabytesToFree)
        : ResponseStatus(ResponseStatusType::ErrorDiskFull), megabytesToFree(megabytesToFree) {}
    int32_t megabytesToFree;
};

class ResponseStatusErrorBlacklistedAntivirusInstalled : public ResponseStatus {
  public:
    explicit ResponseStatusErrorBlacklistedAntivirusInstalled(std::string antivirus)
        : ResponseStatus(ResponseStatusType::ErrorBlacklistedAvInstalled), antivirus(std::move(antivirus)) {}
    std::string antivirus;
};

class ResponseStatusMornflakeUnhandled : public ResponseStatus {
  public:
    explicit ResponseStatusMornflakeUnhandled(std::string word)
        : ResponseStatus(ResponseStatusType::MornflakeUnhandled), word(std::move(word)) {}
    std::string word;
};

class ResponseStatusUndefined : public ResponseStatus {
  public:
    explicit ResponseStatusUndefined(std::string word)
        : ResponseStatus(ResponseStatusType::Undefined), word(std::move(word)) {}
    std::string word;
};

// For a word outside the table: MornflakeUnhandled when it contains
// "error_mornflake_" anywhere, else Undefined; each logged as an error.
ResponseStatusType GetUnhandledResponseStatusType(std::string_view word);

// The typed status of a manager answer object (its "value" word, and the
// details under "data" / "installed-blacklisted-av"). Never empty; a value of
// an unexpected JSON type reads as empty text or 0.
std::unique_ptr<ResponseStatus> MakeResponseStatus(const nlohmann::json& response);

}  // namespace kestrostatus
