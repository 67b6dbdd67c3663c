/*
 * Runs the renderer once, from the command line to the exit code. Options are parsed and the token
 * values scrubbed, then the settings file path is chosen and its version updated, and the log
 * files are opened with a context built from the options. After that the run either deletes the
 * settings file (clear_config) or hands over to the front-end hook. The logger is shut down on
 * every path that reached the log files, and earlier returns happen before it has any output.
 */
#include "renderer/renderer_run.h"

#include <cstdio>
#include <iostream>

#include "edid/platform_identity.h"
#include "engine_utils/engine_utils.h"
#include "linux/write_location.h"
#include "logger/logger.h"
#include "renderer/component_makers.h"
#include "renderer/front_end_run.h"
#include "renderer/options_parser.h"
#include "renderer/settings_path.h"
#include "settings/settings.h"

namespace KestroRenderer {

namespace {

constexpr const char* kServiceName = "KestroRenderer";
constexpr const char* kServiceVersion = "13.2.5";
constexpr const char* kLogName = "kestro";

Kestro::LogResourceInfo BuildLogContext(const QOZ::Options& options) {
    Kestro::LogResourceInfo context;
    context.platform = GetPlatformDescription();
    context.serviceName = kServiceName;
    context.serviceVersion = kServiceVersion;
    context.userId = options.user_uuid;
    context.serviceEnvironment = options.launcher_env;
    // The region is the first element of the pair ParseComputeHostName returns for the ip option.
    context.cloudRegion = ParseComputeHostName(options.ip).first;
    context.cloudInstanceId = options.vm_uuid;
    return context;
}

}  // namespace

RunHooks DefaultRunHooks() {
    RunHooks hooks;
    hooks.writeLocation = [](std::string& out) { return QOZ::GetWriteLocation(out); };
    hooks.runFrontEnd = [](const std::shared_ptr<QOZ::Options>& options) {
        FrontEndHooks frontEnd;
        frontEnd.makers = MakeComponentMakers();
        return RunFrontEnd(options, frontEnd);
    };
    return hooks;
}

int32_t Run(int argc, char** argv, const RunHooks& hooks) {
    std::shared_ptr<QOZ::Options> options = ParseOptions(argc, argv);
    // Scrubbing follows parsing, which reads the token values, and comes before the early returns,
    // so a rejected command line is overwritten too.
    ScrubSecretArguments(argc, argv);
    if (!options) {
        return kExitBadCommandLine;
    }
    if (options->exit_requested) {
        return 0;
    }
    SetGlobalIdentifier(options->device_id.data(), options->device_id.size());

    std::string writeLocation;
    // An empty hook and a hook returning false both mean no write location, so the settings and
    // log setup both get the empty string.
    const bool haveWriteLocation = hooks.writeLocation && hooks.writeLocation(writeLocation);
    // The logger has no output yet: early problems go to standard error.
    const std::string settingsPath =
        SetupSettingsPath(haveWriteLocation ? writeLocation : std::string(), options->launcher_env, std::cerr);
    Settings::SetDefaultFilePath(settingsPath);
    {
        // The Settings object exists only to update the version in the file at the new default
        // path, and it is dropped at the end of the scope.
        Settings settings;
        settings.updateVersion();
    }

    SetupLogFiles(haveWriteLocation ? writeLocation : std::string(), kLogName, BuildLogContext(*options),
                  options->with_elk, options->elk_log_level, options->log_level, hooks.now);
    if (options->branch != "undefined") {
        KLOG_INFO("Using branch {}", options->branch);
    }
    if (options->launcher_env != "unknown") {
        KLOG_INFO("Using local env {}", options->launcher_env);
    }
    // The parser returns clear_config records without the combination checks. Only the settings
    // file this run would use is removed, and the run ends with 0 without the front end.
    if (options->clear_config) {
        KLOG_INFO("Deleting {}", settingsPath);
        std::remove(settingsPath.c_str());
        Kestro::SpdlogLogger::Instance().Shutdown();
        return 0;
    }

    // The -1 default remains when no front-end hook is set.
    int32_t exitCode = kExitWindowManagerFailed;
    if (hooks.runFrontEnd) {
        exitCode = hooks.runFrontEnd(options);
    } else {
        KLOG_ERROR("Fail to create and init window manager");
    }
    Kestro::SpdlogLogger::Instance().Shutdown();
    return exitCode;
}

}  // namespace KestroRenderer
