#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "app_interface/notification_values.h"
#include "app_interface/ports/gamepad_ports.h"

namespace QOZ {

// A pad as its backend knows it: the backend's interface number and the
// backend's own index of the pad. Events carry it packed in 16 bits.
struct GamepadId {
    std::uint8_t interface = 0;
    std::uint8_t localIndex = 0;
    bool operator==(const GamepadId&) const = default;
};
inline std::uint16_t PackGamepadId(const GamepadId& id) {
    return static_cast<std::uint16_t>((id.interface << 8) | id.localIndex);
}
inline GamepadId UnpackGamepadId(std::uint16_t packed) {
    return GamepadId{static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed & 0xFF)};
}

// A joystick backend (SDL game controllers, or a test fake). Its calls come
// from the main thread; it synchronises with its own threads itself.
class JoystickInterface {
  public:
    virtual ~JoystickInterface() = default;
    virtual void SetVibration(std::uint8_t localIndex, std::uint8_t first, std::uint8_t second) = 0;
    virtual void SetHaptic(std::uint8_t localIndex, std::int64_t value, const std::array<std::int64_t, 3>& haptic) = 0;
    // The pads present; each description's localIndex is the backend's index.
    virtual std::vector<GamepadData> ListControllers() = 0;

    std::uint8_t GetInterfaceNumber() const { return m_InterfaceNumber; }
    void SetInterfaceNumber(std::uint8_t number) { m_InterfaceNumber = number; }

  private:
    std::uint8_t m_InterfaceNumber = 0;
};

// Stands between the joystick backends and the engine: hands out the
// gamepad ids 1 to 4 (the smallest free one first), translates a backend pad
// to its id and back, and forwards vibration and haptics to the backend that
// owns the pad.
//
// Main thread only; no lock.
class JoystickProxy : public JoystickProxyPort, public std::enable_shared_from_this<JoystickProxy> {
  public:
    static constexpr std::uint8_t kMaxPads = 4;
    static constexpr int32_t kNoSlotError = 19;
    static constexpr std::uint8_t kNoPad = 255;

    // Told (error 19, pad 255) when a pad finds no free id.
    using ErrorCallback = std::function<void(int32_t error, std::uint8_t pad)>;

    explicit JoystickProxy(ErrorCallback onError);

    void AddJoystickInterface(const std::shared_ptr<JoystickInterface>& backend);

    int32_t OnGamepadPlugged(uint16_t padKey, GamepadData& description) override;
    int32_t RemoveGamepad(uint16_t padKey, uint8_t& localId) override;
    int32_t GetGamepadId(uint16_t padKey, uint8_t& localId) override;
    void SetVibration(uint8_t localId, uint8_t first, uint8_t second) override;
    void SetHaptic(uint8_t localId, int64_t value, const std::array<int64_t, 3>& pulse) override;
    // Every pad present with its id, registering those without one; the
    // whole list sorted by id.
    void OnGamepadChannelStarted(std::vector<GamepadData>& pads);

  private:
    int32_t GetJoystickFromItf(const std::shared_ptr<JoystickInterface>& backend, std::uint8_t localIndex,
                               GamepadData& out);
    // The smallest free id for `pad`, or -1898 (error 19 reported).
    int32_t TakeId(const GamepadId& pad);
    std::shared_ptr<JoystickInterface> BackendOf(std::uint8_t gamepadId, std::uint8_t& localIndex);

    ErrorCallback m_OnError;
    std::unordered_map<std::uint8_t, std::shared_ptr<JoystickInterface>> m_Interfaces;
    std::unordered_map<std::uint8_t, GamepadId> m_Pads;
    std::uint8_t m_InterfaceCounter = 0;
    std::set<std::uint8_t> m_FreeIds{1, 2, 3, 4};
};

// For the front end's component factory.
std::shared_ptr<JoystickProxy> CreateJoystickProxy(JoystickProxy::ErrorCallback onError);

}  // namespace QOZ
