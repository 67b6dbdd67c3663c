// The shapes every JSON document from the VM proxy (replies, stream messages,
// forwarded results) and every outgoing metric must have before a field is
// read: keys and JSON types, checked with KestroUtils::ValidateKeysAndTypes.
// Built once before main; read-only afterwards, from any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace Kestro::VmProxyTemplates {

extern const nlohmann::json ListClientsTemplate;
extern const nlohmann::json GetClientTemplate;
extern const nlohmann::json CreateClientTemplate;
extern const nlohmann::json CreateLauncherClientTemplate;
extern const nlohmann::json CreateUsbClientTemplate;
extern const nlohmann::json CreateUsbSpiceClientTemplate;
extern const nlohmann::json AddUsbDeviceTemplate;
extern const nlohmann::json ErrorMessageTemplate;
extern const nlohmann::json RemoteConsoleTemplate;
extern const nlohmann::json ForwardResponseTemplate;
extern const nlohmann::json SseDataTemplate;
extern const nlohmann::json SseEventTemplate;
extern const nlohmann::json SseEventNumberTemplate;
extern const nlohmann::json SseEventStringTemplate;
extern const nlohmann::json SseEventBoolTemplate;
extern const nlohmann::json ManagerEventTemplate;
extern const nlohmann::json InstallStatusEventTemplate;
extern const nlohmann::json InstallProgressEventTemplate;
extern const nlohmann::json ForwardInstallStatusTemplate;
extern const nlohmann::json ForwardInstallProgressTemplate;
extern const nlohmann::json L2tpEventTemplate;
extern const nlohmann::json VersionTemplate;
extern const nlohmann::json StatusTemplate;
extern const nlohmann::json MetricTemplate;
extern const nlohmann::json ForwardEventTemplate;
extern const nlohmann::json ForwardTypeTemplate;
extern const nlohmann::json ForwardStringValueTemplate;
extern const nlohmann::json ForwardBoolValueTemplate;

// The value template of a forwarded result type ("get_version" ...), or
// nullptr for a type without one.
const nlohmann::json* ForwardValueTemplate(const std::string& resultType);

}  // namespace Kestro::VmProxyTemplates
