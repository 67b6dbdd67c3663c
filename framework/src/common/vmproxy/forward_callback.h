// The callback of one command forwarded to the VM's manager while its result
// is awaited, in one of four kinds, and the delivery of a result to it: a
// callback always gets exactly one call, with its own kind's defaults when the
// result is of another shape. Worker thread of the VM proxy channel.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "vmproxy/src/model/kestro_status.h"

namespace Kestro {

using ForwardTextCallback = std::function<void(int code, std::string_view text)>;
using ForwardStatusCallback = std::function<void(int code, std::unique_ptr<kestrostatus::ResponseStatus> status)>;
using ForwardBoolCallback = std::function<void(int code, bool value)>;
using ForwardInstallCallback =
    std::function<void(int code, kestrostatus::InstallationStatus status, std::string_view componentName,
                       std::string_view componentVersion, int componentNumber, int totalComponents,
                       int operationNumber, int totalOperations)>;

using ForwardCallback =
    std::variant<ForwardTextCallback, ForwardStatusCallback, ForwardBoolCallback, ForwardInstallCallback>;

// One install-status report (of the stream or of a last-install-status result).
struct InstallProgress {
    kestrostatus::InstallationStatus status = kestrostatus::InstallationStatus::Undefined;
    std::string componentName;
    std::string componentVersion;
    int componentNumber = -1;
    int totalComponents = -1;
    int operationNumber = -1;
    int totalOperations = -1;
};

// The shapes of a delivered result.
struct ForwardFailure {};
using ForwardResult =
    std::variant<ForwardFailure, std::string, bool, std::unique_ptr<kestrostatus::ResponseStatus>, InstallProgress>;

// Calls the callback once with `code` and the result when its kind matches,
// else with its kind's defaults. An empty callback is skipped.
void DeliverForwardResult(const ForwardCallback& callback, int code, ForwardResult result);

}  // namespace Kestro
