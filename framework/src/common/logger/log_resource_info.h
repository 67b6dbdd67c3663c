#pragma once

#include <string>

#include "logger/src/platform_description/platform_description.h"

namespace Kestro {

// Describes the client to the remote log collector; handed unchanged from
// SpdlogLogger::Init to every remote sink.
struct LogResourceInfo {
    PlatformDescription platform;    // the machine and program the client runs on
    std::string serviceName;         // name of the logging program
    std::string serviceVersion;      // version of the program
    std::string userId;              // identifier of the user
    std::string serviceEnvironment;  // deployment environment name
    std::string cloudRegion;         // region of the user's virtual machine
    std::string cloudInstanceId;     // identifier of the user's virtual machine
};

}  // namespace Kestro
