// VmProxyHttpChannel: the reply handlers of the REST requests. Each turns
// (status, transport error, body) into exactly one call of the caller's
// callback with a result code (0, the HTTP status, 1000 without status, 1001
// for a body of the wrong shape), or hands a transport failure to the
// network-error callback.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "logger/logger.h"
#include "utils/json_validator.h"
#include "vmproxy/vm_proxy_http_channel.h"
#include "vmproxy/vm_proxy_json.h"
#include "vmproxy/vm_proxy_log.h"
#include "vmproxy/vm_proxy_templates.h"

namespace Kestro {

namespace {

using VmProxyJson::Compact;
using VmProxyJson::StringAt;
namespace T = VmProxyTemplates;

// Groups the three log texts that one reply handler needs, so ReadBody and ReadReply can log for
// any request without knowing which request it is.
struct Messages {
    const char* name;       // CheckHttpErrorCode's display name
    const char* parse;      // body is not JSON
    const char* malformed;  // body does not match its template
};

// One set of texts per request kind; the handlers pass these to ReadReply or ReadBody, and some
// handlers also use the name field for their own status check.
constexpr Messages kVersion{"Get version", "Failed to parse get version json", "Get version received malformed json"};
constexpr Messages kStatus{"Get status", "Failed to parse get status json", "Get status received malformed json"};
constexpr Messages kList{"List clients", "Failed to parse list clients json", "List clients received malformed json"};
constexpr Messages kGetClient{"Get client", "Failed to parse get client json", "Get client received malformed json"};
constexpr Messages kCreate{"Create client", "Failed to parse create client json",
                           "Create client received malformed json"};
constexpr Messages kAddUsb{"Add USB device", "Failed to parse add USB device json",
                           "Add USB device received malformed json"};
constexpr Messages kRemoveUsb{"Remove USB device", "Failed to parse remove USB device json",
                              "Remove USB device received malformed json"};
constexpr Messages kSpice{"Refresh Spice token", "Failed to parse refresh Spice token json",
                          "Refresh Spice token received malformed json"};

// Parses and checks a body; 0 and the document, or 1001 after the logs.
int ReadBody(const std::string& body, const nlohmann::json& shape, const Messages& messages, nlohmann::json& out) {
    // A body that is not JSON and a body that fails the template check both give 1001, so callers
    // cannot tell these two cases apart from the code, only from the log.
    auto parsed = VmProxyHttpChannel::ParseJson(body, "operator()");
    if (!parsed) {
        KLOG_ERROR("{}", messages.parse);
        return 1001;
    }
    // Only after this check passes do the handlers index into the document, relying on the keys
    // and types the template requires.
    if (!KestroUtils::ValidateKeysAndTypes(*parsed, shape)) {
        KLOG_ERROR("{} {}", messages.malformed, VmProxyTextForLog(Compact(*parsed)));
        return 1001;
    }
    // The document is moved out only on success, so on 1001 the caller's out parameter is left as
    // it was.
    out = std::move(*parsed);
    return 0;
}

// Status check, then body: 0 and the document, or the failure code.
int ReadReply(int32_t status, const std::string& body, int expected, const nlohmann::json& shape,
              const Messages& messages, nlohmann::json& out) {
    // A non-zero status result returns before the body is parsed, so an error reply's body is
    // never checked against the success template.
    const int code = VmProxyHttpChannel::CheckHttpErrorCode(status, expected, messages.name, body);
    if (code != 0) return code;
    return ReadBody(body, shape, messages, out);
}

// Address family of the client's visible address, without a name lookup: a
// name the proxy sends must not make us ask a resolver.
int32_t IpFamilyOfLiteral(const std::string& address) {
    // Sized for an IPv6 address, which is also large enough for an IPv4 one; inet_pton only parses
    // literals and never does a lookup. A dotted IPv4 literal gives AF_INET, an IPv6 literal gives
    // AF_INET6, and a host name or empty string gives 0.
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return AF_INET;
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return AF_INET6;
    return 0;
}

// Turns a JSON number into a non-negative count without throwing: -5 gives 0, 3.7 gives 3, NaN
// gives 0, 1e20 gives UINT64_MAX, and any value that is not a number gives 0.
uint64_t UnsignedOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        return v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!(v > 0)) return 0;
        // As a double this literal rounds up to 2^64, so every value that reaches the cast below
        // is small enough to fit in uint64_t.
        if (v >= 18446744073709551615.0) return UINT64_MAX;
        return static_cast<uint64_t>(v);
    }
    return 0;
}

}  // namespace

HttpCallback VmProxyHttpChannel::makeGetVersionReply(const VersionCallback& callback) {
    return guarded([callback](VmProxyHttpChannel& channel, int32_t status, NetworkError error, const std::string& body) {
        // When reportNetworkError returns false, the reply still goes through the status check,
        // and the callback gets whatever code CheckHttpErrorCode gives for this status.
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Connect, error)) return;
        std::string version;
        nlohmann::json doc;
        int code = ReadReply(status, body, 200, T::VersionTemplate, kVersion, doc);
        // Read only after ReadReply returned 0, so on failure the callback gets the code together
        // with an empty version.
        if (code == 0) version = doc["data"]["version"].get<std::string>();
        if (callback) callback(code, version);
    });
}

HttpCallback VmProxyHttpChannel::makeGetStatusReply(const StatusCallback& callback) {
    return guarded([callback](VmProxyHttpChannel& channel, int32_t status, NetworkError error, const std::string& body) {
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Connect, error)) return;
        bool reachable = false;
        bool streamerUp = false;
        auto vmStatus = VmProxyNotification::kVmProxyUndefined;
        nlohmann::json doc;
        // On failure the callback still runs, with false, false and kVmProxyUndefined next to the
        // code.
        const int code = ReadReply(status, body, 200, T::StatusTemplate, kStatus, doc);
        if (code == 0) {
            const auto& data = doc["data"];
            reachable = data["reachable"].get<bool>();
            streamerUp = data["streamer_up"].get<bool>();
            vmStatus = EnumFromString(data["vm_status"].get<std::string>());
        }
        if (callback) callback(code, reachable, streamerUp, vmStatus);
    });
}

HttpCallback VmProxyHttpChannel::makeListClientsReply(const ListClientsCallback& callback, ClientKind kind) {
    return guarded([callback, kind](VmProxyHttpChannel&, int32_t status, NetworkError error, const std::string& body) {
        std::vector<VmProxyConnectedClient> clients;
        // Unlike most handlers here, a transport failure is not passed to the network-error
        // callback; it answers the caller with the status, or 1000 when there is none.
        if (error != NetworkError::None) {
            KLOG_ERROR("List clients failed with network error {}", static_cast<int32_t>(error));
            if (callback) callback(status > 0 ? status : 1000, clients, 0, 0);
            return;
        }
        nlohmann::json doc;
        const int code = ReadReply(status, body, 200, T::ListClientsTemplate, kList, doc);
        if (code != 0) {
            if (callback) callback(code, clients, 0, 0);
            return;
        }
        const int total = VmProxyJson::IntAt(doc["meta"], "total", 0);
        // count is lowered once for each skipped client, but total is not. With meta count 5,
        // total 12 and two clients of another kind, the callback gets 3 clients, count 3 and total
        // 12.
        int count = VmProxyJson::IntAt(doc["meta"], "count", 0);
        for (const auto& element : doc["data"]) {
            auto client = VmProxyConnectedClient::FromJson(element);
            if (kind == ClientKind::All || client.kind() == kind) {
                clients.push_back(std::move(client));
            } else {
                KLOG_WARN("List clients received client of wrong kind: {}", VmProxyTextForLog(Compact(element)));
                --count;
            }
        }
        if (callback) callback(0, clients, total, count);
    });
}

HttpCallback VmProxyHttpChannel::makeGetClientReply(const GetClientCallback& callback) {
    return guarded([callback](VmProxyHttpChannel& channel, int32_t status, NetworkError error, const std::string& body) {
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Connect, error)) return;
        nlohmann::json doc;
        const int code = ReadReply(status, body, 200, T::GetClientTemplate, kGetClient, doc);
        // The failure branch still builds a client, from null JSON, so the callback gets a client
        // object together with any code.
        const auto client = code == 0 ? VmProxyConnectedClient::FromJson(doc["data"])
                                      : VmProxyConnectedClient::FromJson(nullptr);
        if (callback) callback(client, code);
    });
}

HttpCallback VmProxyHttpChannel::makeCreateClientReply(const CreateClientCallback& callback, ClientKind kind,
                                                       VmProvider provider) {
    return guarded([callback, kind, provider](VmProxyHttpChannel& channel, int32_t status, NetworkError error,
                                              const std::string& body) {
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Connect, error)) return;
        // The template depends on the requested kind and provider: Launcher and Usb replies carry
        // other fields than Main or Secondary ones, and a Usb client under OpenStack has its own
        // template.
        const nlohmann::json* shape = &T::CreateClientTemplate;
        if (kind == ClientKind::Launcher) {
            shape = &T::CreateLauncherClientTemplate;
        } else if (kind == ClientKind::Usb) {
            shape = provider == VmProvider::OpenStack ? &T::CreateUsbSpiceClientTemplate : &T::CreateUsbClientTemplate;
        }
        std::string id;
        std::string token;
        std::string spiceUrl;
        std::string endOfSession;
        int32_t family = 0;
        uint64_t expiry = 0;
        nlohmann::json doc;
        // Client creation expects 201, not 200.
        const int code = ReadReply(status, body, 201, *shape, kCreate, doc);
        if (code == 0) {
            const auto& data = doc["data"];
            id = data["id"].get<std::string>();
            {
                // Only the first created id is stored; later creates under this channel leave
                // m_ClientId unchanged. The mutex guards m_ClientId against other threads.
                std::lock_guard lock(channel.m_ClientIdMutex);
                if (channel.m_ClientId.empty()) {
                    KLOG_INFO("Client id set to {}", id);
                    channel.m_ClientId = id;
                }
            }
            switch (kind) {
                case ClientKind::Main:
                case ClientKind::Secondary: {
                    // The expiry goes through UnsignedOf, so a negative, fractional or oversized
                    // number is clamped rather than causing a throw.
                    expiry = UnsignedOf(data["streamingtoken_expiry"]);
                    token = data["streamingtoken"].get<std::string>();
                    endOfSession = StringAt(data, "end_of_session");
                    const std::string remote = data["remote"].get<std::string>();
                    KLOG_INFO("Visible IP info: {}", remote);
                    // family stays 0 when the proxy sends a name instead of an address literal.
                    family = IpFamilyOfLiteral(remote);
                    break;
                }
                case ClientKind::Launcher:
                    token = data["spice_secret"].get<std::string>();
                    break;
                case ClientKind::Usb:
                    if (provider == VmProvider::OpenStack) {
                        spiceUrl = data["spice_url"].get<std::string>();
                    } else {
                        token = data["tlskey"].get<std::string>();
                    }
                    break;
                // Any other kind only returns the id; token, URL and family keep their empty or
                // zero values.
                default:
                    break;
            }
        }
        if (callback) callback(code, id, token, family, expiry, spiceUrl, endOfSession);
    });
}

HttpCallback VmProxyHttpChannel::makeRemoveClientReply(const RemoveClientCallback& callback, std::string_view id) {
    return guarded([callback, id = std::string(id)](VmProxyHttpChannel&, int32_t status, NetworkError error,
                                                    const std::string& body) {
        // The id is held as an owned string because the string_view given to the factory is not
        // kept past this call; the callback gets it back to match the reply to its request.
        const int code = error != NetworkError::None ? (status > 0 ? status : 1000)
                                                     : CheckHttpErrorCode(status, 204, "Remove client", body);
        if (callback) callback(code, id);
    });
}

HttpCallback VmProxyHttpChannel::makeAddUsbDeviceReply(const AddUsbDeviceCallback& callback) {
    return guarded([callback](VmProxyHttpChannel& channel, int32_t status, NetworkError error, const std::string& body) {
        // USB replies report transport failures as Read errors, while the client and status
        // replies above use Connect.
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Read, error)) return;
        nlohmann::json doc;
        const int code = ReadReply(status, body, 201, T::AddUsbDeviceTemplate, kAddUsb, doc);
        if (code != 0) {
            // On any failure the callback gets port 0 and an empty id.
            if (callback) callback(code, 0, "");
            return;
        }
        const int port = VmProxyJson::IntAt(doc["data"], "port", 0);
        const std::string id = doc["data"]["id"].get<std::string>();
        if (callback) callback(0, port, id);
    });
}

HttpCallback VmProxyHttpChannel::makeRemoveUsbDeviceReply(const RemoveUsbDeviceCallback& callback,
                                                          std::string_view id) {
    return guarded([callback, id = std::string(id)](VmProxyHttpChannel& channel, int32_t status, NetworkError error,
                                                    const std::string& body) {
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Read, error)) return;
        // On a non-204 reply the body is read as an error message only to log it; if the body does
        // not have that shape, the code becomes 1001 and the HTTP status is lost.
        int code = CheckHttpErrorCode(status, 204, kRemoveUsb.name, body);
        if (code != 0) {
            KLOG_ERROR("Remove USB device failed with error {}", code);
            nlohmann::json doc;
            if (ReadBody(body, T::ErrorMessageTemplate, kRemoveUsb, doc) == 0) {
                KLOG_ERROR("Remove USB device failed with message {}",
                           VmProxyTextForLog(doc["error"]["message"].get<std::string>()));
            } else {
                code = 1001;
            }
        }
        if (callback) callback(code, id);
    });
}

HttpCallback VmProxyHttpChannel::makeRemoveAllUsbDevicesReply(const CodeCallback& callback) {
    return guarded([callback](VmProxyHttpChannel&, int32_t status, NetworkError error, const std::string& body) {
        // No network-error callback here either: the callback gets the status, or 1000 when there
        // is none, and any non-zero code is logged.
        const int code = error != NetworkError::None ? (status > 0 ? status : 1000)
                                                     : CheckHttpErrorCode(status, 204, "Remove all USB devices", body);
        if (code != 0) KLOG_ERROR("Remove all USB devices failed with error {}", code);
        if (callback) callback(code);
    });
}

HttpCallback VmProxyHttpChannel::makeRefreshSpiceTokenReply(const RefreshSpiceTokenCallback& callback) {
    return guarded([callback](VmProxyHttpChannel& channel, int32_t status, NetworkError error, const std::string& body) {
        if (error != NetworkError::None && channel.reportNetworkError(NetworkErrorType::Read, error)) return;
        // Expects 201, and the URL is read from the top level of the body, not from a data object
        // as in the other replies.
        int code = CheckHttpErrorCode(status, 201, kSpice.name, body);
        std::string url;
        if (code != 0) {
            KLOG_ERROR("Refresh Spice token failed with error {}", code);
        } else {
            nlohmann::json doc;
            code = ReadBody(body, T::RemoteConsoleTemplate, kSpice, doc);
            if (code == 0) url = doc["url"].get<std::string>();
        }
        if (callback) callback(code, url);
    });
}

HttpCallback VmProxyHttpChannel::makeSendMetricsCallback(const CodeCallback& callback) {
    return guarded([callback](VmProxyHttpChannel& channel, int32_t status, NetworkError error, const std::string& body) {
        if (error != NetworkError::None) {
            // fetch_add returns the old value, so adding 1 gives the count that includes this
            // batch: the first drop logs total 1.
            const uint64_t total = channel.m_DroppedBatches.fetch_add(1) + 1;
            KLOG_WARN("Send metrics failed with network error {}, dropping batch (total {})",
                      static_cast<int32_t>(error), total);
            // A transport failure always gives 1000, even when a status was received.
            if (callback) callback(1000);
            return;
        }
        const int code = CheckHttpErrorCode(status, 200, "Send metrics", body);
        if (callback) callback(code);
    });
}

HttpCallback VmProxyHttpChannel::makeCommandPostReply(const CommandReplyCallback& callback, std::string_view type) {
    return guarded([callback, type = std::string(type)](VmProxyHttpChannel&, int32_t status, NetworkError error,
                                                        const std::string& body) {
        // A transport failure answers the command (1000 through the status
        // check) rather than the network-error callback: one lost command
        // must not restart the whole VM proxy session.
        if (error != NetworkError::None) {
            KLOG_ERROR("Forward {} failed with network error {}", type, NetworkErrorName(error));
            // Status 0 and an empty body reach the caller, which must treat status 0 as the
            // failure.
            if (callback) callback(type, 0, "");
            return;
        }
        // Status and body are passed on unchecked; it is up to the callback to interpret them.
        if (callback) callback(type, status, body);
    });
}

}  // namespace Kestro
