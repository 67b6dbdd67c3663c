/*
 * Defines the fixed JSON shapes that VM proxy documents and outgoing metrics are checked against,
 * and maps forwarded result types to the template of their value. Each template is parsed from a
 * literal during static initialization. ForwardValueTemplate hands out pointers to these
 * namespace-scope objects, which live for the whole program, and returns nullptr when a result
 * type has no entry.
 */
#include "vmproxy/vm_proxy_templates.h"

#include <map>
#include <string>

namespace Kestro::VmProxyTemplates {

// One translation unit defines them all, so their order of construction is
// the order below.
const nlohmann::json ListClientsTemplate = nlohmann::json::parse(R"({"data":[],"meta":{"total":0,"count":0}})");
// Member values only mark the JSON type a member must have: "" a string, 0 a number, true a
// boolean.
const nlohmann::json GetClientTemplate = nlohmann::json::parse(R"({"data":{"id":"","opaque":""}})");
// "streamingtoken", "spice_secret", "tlskey" and "spice_url" in these replies are among the names
// VmProxyTextForLog redacts in log lines.
const nlohmann::json CreateClientTemplate = nlohmann::json::parse(
    R"({"data":{"id":"","streamingtoken":"","streamingtoken_expiry":0,"remote":""}})");
const nlohmann::json CreateLauncherClientTemplate =
    nlohmann::json::parse(R"({"data":{"id":"","spice_secret":""}})");
const nlohmann::json CreateUsbClientTemplate = nlohmann::json::parse(R"({"data":{"id":"","tlskey":""}})");
const nlohmann::json CreateUsbSpiceClientTemplate = nlohmann::json::parse(R"({"data":{"id":"","spice_url":""}})");
const nlohmann::json AddUsbDeviceTemplate = nlohmann::json::parse(R"({"data":{"id":"","port":0}})");
const nlohmann::json ErrorMessageTemplate = nlohmann::json::parse(R"({"error":{"message":""}})");
const nlohmann::json RemoteConsoleTemplate = nlohmann::json::parse(R"({"protocol":"","type":"","url":""})");
const nlohmann::json ForwardResponseTemplate = nlohmann::json::parse(R"({"id":""})");
const nlohmann::json SseDataTemplate = nlohmann::json::parse(R"({"type":""})");
const nlohmann::json SseEventTemplate = nlohmann::json::parse(R"({"type":"","event":""})");
// The four stream event templates differ only in "data": absent, or a number, a string or a
// boolean.
const nlohmann::json SseEventNumberTemplate = nlohmann::json::parse(R"({"type":"","event":"","data":0})");
const nlohmann::json SseEventStringTemplate = nlohmann::json::parse(R"({"type":"","event":"","data":""})");
const nlohmann::json SseEventBoolTemplate = nlohmann::json::parse(R"({"type":"","event":"","data":true})");
const nlohmann::json ManagerEventTemplate = nlohmann::json::parse(R"({"data":{"type":""}})");
const nlohmann::json InstallStatusEventTemplate = nlohmann::json::parse(R"({"data":{"value":{"status":""}}})");
const nlohmann::json InstallProgressEventTemplate = nlohmann::json::parse(
    R"({"data":{"value":{"component-number":0,"operation-number":0,"component-name":"","component-version":"",)"
    R"("total-components-number":0,"total-operations-number":0}}})");
const nlohmann::json ForwardInstallStatusTemplate =
    nlohmann::json::parse(R"({"data":{"data":{"data":{"status":""}}}})");
// The same six members as InstallProgressEventTemplate, but nested under data.data.data instead of
// data.value.
const nlohmann::json ForwardInstallProgressTemplate = nlohmann::json::parse(
    R"({"data":{"data":{"data":{"component-name":"","component-version":"","component-number":0,)"
    R"("operation-number":0,"total-components-number":0,"total-operations-number":0}}}})");
// Here "data" is an object with string members "resp" and "err", unlike the scalar "data" of the
// SseEvent templates.
const nlohmann::json L2tpEventTemplate =
    nlohmann::json::parse(R"({"type":"","event":"","data":{"resp":"","err":""}})");
const nlohmann::json VersionTemplate = nlohmann::json::parse(R"({"data":{"version":""}})");
const nlohmann::json StatusTemplate = nlohmann::json::parse(
    R"({"data":{"reachable":true,"streamer_up":true,"vm_status":""},"meta":{"version":""}})");
// "metadata" and "values" are empty objects; the 1s only make "timestamp" and "version" numbers.
const nlohmann::json MetricTemplate = nlohmann::json::parse(
    R"({"metadata":{},"name":"","privacy":"","timestamp":1,"values":{},"version":1})");
// "err" is a number inside "data", next to a "type" member.
const nlohmann::json ForwardEventTemplate = nlohmann::json::parse(R"({"data":{"err":0},"id":"","type":"forward"})");
const nlohmann::json ForwardTypeTemplate = nlohmann::json::parse(R"({"data":{"data":{"type":""}}})");
const nlohmann::json ForwardStringValueTemplate = nlohmann::json::parse(R"({"data":{"data":{"value":""}}})");
const nlohmann::json ForwardBoolValueTemplate = nlohmann::json::parse(R"({"data":{"data":{"value":true}}})");

const nlohmann::json* ForwardValueTemplate(const std::string& resultType) {
    // A function-local static is built on the first call, which C++ makes safe across threads. Its
    // entries only point at the templates above, and several result types share the string and
    // boolean value templates.
    static const std::map<std::string, const nlohmann::json*> table = {
        {"get_version", &ForwardStringValueTemplate},
        {"configure_drive", &ForwardBoolValueTemplate},
        {"is_up_to_date", &ForwardStringValueTemplate},
        {"get_current_environment_name", &ForwardStringValueTemplate},
        {"environment", &ForwardStringValueTemplate},
        {"get_last_install_status", &ForwardStringValueTemplate},
        {"subscribe_install_statuses", &ForwardBoolValueTemplate},
    };
    const auto it = table.find(resultType);
    // The lookup is exact and case-sensitive, so "Get_version" or any type not listed gives
    // nullptr.
    return it != table.end() ? it->second : nullptr;
}

}  // namespace Kestro::VmProxyTemplates
