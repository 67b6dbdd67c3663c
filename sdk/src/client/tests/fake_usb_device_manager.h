/*
 * Stands in for the real manager so the control server's handlers can be checked: each action
 * appends a line built from its arguments (ForwardDevice with id 260 records "forward 260"), and
 * tests count those lines from the test thread while the engine thread adds them, hence the mutex.
 */
#pragma once

// A device manager for the control server's tests: a fixed device list, and
// a record of every call.

#include <mutex>
#include <string>
#include <vector>

#include "client/usb_device_manager_interface.h"

namespace KestroUSB {

class FakeUsbDeviceManager : public IUsbDeviceManager {
  public:
    std::vector<DeviceEntry> devices;
    // Returned by Connect, so a test can make a connect fail.
    bool connectResult = true;

    void Init() override {}
    void Stop() override {}
    bool Connect(std::string_view provider, std::string_view url, std::string_view messaging,
                 std::string_view token) override {
        Record("connect " + std::string(provider) + " " + std::string(url) + " " + std::string(messaging) + " " +
               std::string(token));
        return connectResult;
    }
    bool Disconnect() override {
        Record("disconnect");
        return true;
    }
    bool ForwardDevice(int id, const std::chrono::microseconds&) override {
        Record("forward " + std::to_string(id));
        return true;
    }
    bool UnforwardDevice(int id) override {
        Record("unforward " + std::to_string(id));
        return true;
    }
    bool GetDevices(std::vector<DeviceEntry>& out) override {
        out = devices;
        return true;
    }
    bool SyncDeviceList() override {
        Record("sync");
        return true;
    }
    void AddCallback(std::weak_ptr<IUsbManagerCallback> callback) override {
        std::lock_guard lock(m_Mutex);
        callbacks.push_back(callback);
    }
    // Clears every callback whatever it is passed; the ports test reads the empty list as proof
    // that the failed start unregistered.
    void RemoveCallback(std::weak_ptr<IUsbManagerCallback>) override {
        std::lock_guard lock(m_Mutex);
        callbacks.clear();
    }
    // Only vendor 0x1234 is allowed, which gives the list test one true and one false entry.
    bool IsAllowedForcedDevice(const UsbDevice& device) override { return device.vendorId == 0x1234; }

    // Returns a copy taken under the lock, so callers can iterate it while the engine keeps
    // recording.
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }
    std::vector<std::weak_ptr<IUsbManagerCallback>> callbacks;

  private:
    void Record(std::string call) {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(std::move(call));
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

}  // namespace KestroUSB
