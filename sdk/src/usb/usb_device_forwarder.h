#pragma once

#include <functional>
#include <memory>

#include "core/base_engine.h"

namespace KestroUSB {

// What a forwarder reports to the device manager; any thread (the manager
// posts its work to the engine).
class IUsbDeviceForwarderCallback {
  public:
    virtual void onDeviceForwarded(int deviceId) = 0;
    virtual void onDeviceUnforwarded(int deviceId) = 0;
    virtual void onDeviceForwardError(int deviceId, int errorCode) = 0;
    virtual ~IUsbDeviceForwarderCallback() = default;
};

// Carries devices to the VM. Engine thread, except isDeviceForwarded (any).
class IUsbDeviceForwarder {
  public:
    virtual ~IUsbDeviceForwarder() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool forwardDevice(int deviceId) = 0;
    virtual bool unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine,
                                 std::function<void(bool)> completion) = 0;
    virtual bool unforwardAllDevices(std::weak_ptr<BaseEngine> engine, std::function<void()> completion) = 0;
    virtual bool unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine) = 0;
    virtual bool isDeviceForwarded(int deviceId) = 0;
    virtual void addCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) = 0;
    virtual void removeCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) = 0;
};

}  // namespace KestroUSB
