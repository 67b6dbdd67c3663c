// What the session client needs of its VM proxy session, so that the real
// one (VmProxyHttp) and a test fake serve alike. Main thread, except
// IsStopped and GetClientId (any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "values/secret.h"
#include "vmproxy/vm_proxy_http.h"

namespace QOZ {

class VmProxySession {
  public:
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
};

// The real session.
class VmProxyHttpSession : public VmProxySession {
  public:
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
    std::int32_t SendMetric(const nlohmann::json& metric) override {
        auto manager = m_Session->getManager();
        if (!manager) {
            KLOG_ERROR("VmProxyManager is not available to send metrics");
            return -1;
        }
        return manager->sendMetric(metric);
    }
    const std::shared_ptr<VmProxyHttp>& Http() const { return m_Session; }

  private:
    std::shared_ptr<VmProxyHttp> m_Session;
};

}  // namespace QOZ
