// What the session client needs of its VM proxy session, so that the real
// one (VmProxyHttp) and a test fake serve alike. Main thread, except
// IsStopped and GetClientId (any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "values/secret.h"
#include "vmproxy/vm_proxy_http.h"

namespace QOZ {

// Everything a session must provide is pure virtual, while the VM proxy answer hooks have
// defaults, so a fake overrides only the hooks it needs.
class VmProxySession {
  public:
    // Virtual so that deleting through this interface also destroys the derived session and its
    // members.
    virtual ~VmProxySession() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStopped() const = 0;
    virtual SecretString GetVmToken() const = 0;
    virtual std::string GetClientId() const = 0;
    virtual std::int32_t OnNetworkError(Kestro::NetworkErrorType type, Kestro::NetworkError error,
                                        bool raiseError) = 0;
    // Hands one metric to the VM proxy manager; negative when there is none.
    virtual std::int32_t SendMetric(const nlohmann::json& metric) = 0;

    // The VM proxy's answers and the shutdown order, handed over by the
    // application; a session that serves none answers -1935.
    virtual std::int32_t Shutdown() { return kNotServed; }
    virtual std::int32_t OnListClients(std::int32_t, const std::vector<VmProxyClient>&) { return kNotServed; }
    virtual std::int32_t OnClientCreated(std::int32_t, std::string_view) { return kNotServed; }
    virtual std::int32_t OnClientDeleted(std::int32_t, std::string_view) { return kNotServed; }
    virtual std::int32_t OnVersion(std::int32_t, std::string_view) { return kNotServed; }
    virtual std::int32_t OnStatus(std::int32_t, bool, bool, Kestro::VmProxyNotification) { return kNotServed; }
    virtual std::int32_t OnNotification(Kestro::VmProxyNotification, bool) { return kNotServed; }

  protected:
    // A single value shared by every hook, so a caller can tell that a call went unserved but not
    // which hook refused it; subclasses may return it too.
    static constexpr std::int32_t kNotServed = -1935;
};

// The real session.
class VmProxyHttpSession : public VmProxySession {
  public:
    // Expects a non-null session, since every method calls through m_Session without checking.
    explicit VmProxyHttpSession(std::shared_ptr<VmProxyHttp> session) : m_Session(std::move(session)) {}
    void Start() override { m_Session->start(); }
    void Stop() override { m_Session->stop(); }
    bool IsStopped() const override { return m_Session->isStopped(); }
    SecretString GetVmToken() const override { return m_Session->getVmToken(); }
    std::string GetClientId() const override { return m_Session->getClientId(); }
    std::int32_t OnNetworkError(Kestro::NetworkErrorType type, Kestro::NetworkError error,
                                bool raiseError) override {
        return m_Session->onNetworkError(type, error, raiseError);
    }
    // The manager is looked up on every call; when there is none, the error is logged and -1 is
    // returned, as the base contract asks; otherwise the manager's own result is passed back.
    std::int32_t SendMetric(const nlohmann::json& metric) override {
        auto manager = m_Session->getManager();
        if (!manager) {
            KLOG_ERROR("VmProxyManager is not available to send metrics");
            return -1;
        }
        return manager->sendMetric(metric);
    }
    std::int32_t Shutdown() override { return m_Session->shutdown(); }
    std::int32_t OnListClients(std::int32_t code, const std::vector<VmProxyClient>& clients) override {
        return m_Session->onListClients(code, clients);
    }
    std::int32_t OnClientCreated(std::int32_t code, std::string_view id) override {
        return m_Session->onClientCreated(code, id);
    }
    std::int32_t OnClientDeleted(std::int32_t code, std::string_view id) override {
        return m_Session->onClientDeleted(code, id);
    }
    std::int32_t OnVersion(std::int32_t code, std::string_view version) override {
        // Forwards to onVersionReceived, whose name differs from the hook's.
        return m_Session->onVersionReceived(code, version);
    }
    std::int32_t OnStatus(std::int32_t code, bool reachable, bool streamerUp,
                          Kestro::VmProxyNotification status) override {
        // Forwards to onStatusReceived, passing the status code, the two flags and the
        // notification unchanged.
        return m_Session->onStatusReceived(code, reachable, streamerUp, status);
    }
    std::int32_t OnNotification(Kestro::VmProxyNotification notification, bool vmShuttingDown) override {
        return m_Session->onNotification(notification, vmShuttingDown);
    }
    // Returned by reference, so it stays valid only while this session lives; callers copy it to
    // keep the VmProxyHttp longer.
    const std::shared_ptr<VmProxyHttp>& Http() const { return m_Session; }

  private:
    // Shared with whoever created the session; this wrapper adds no state of its own.
    std::shared_ptr<VmProxyHttp> m_Session;
};

}  // namespace QOZ
