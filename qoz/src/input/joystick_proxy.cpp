/*
 * Keeps a registry that maps each backend pad to one of the gamepad ids held in m_FreeIds; a pad
 * is named by its backend's interface number and the backend's own index for it.
 * AddJoystickInterface numbers the backends. OnGamepadPlugged and OnGamepadChannelStarted take ids
 * only for pads the backend actually lists, and RemoveGamepad gives the id back. Vibration and
 * haptic calls go the other way, from a gamepad id through m_Pads and m_Interfaces to the owning
 * backend and its index. Each id sits either in m_Pads or in m_FreeIds, never in both.
 */
#include "input/joystick_proxy.h"

#include <algorithm>
#include <utility>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

JoystickProxy::JoystickProxy(ErrorCallback onError) : m_OnError(std::move(onError)) {}

// A null backend is ignored and takes no number. The counter is raised before use, so the first
// backend gets number 1 and the second gets 2; that number becomes the high byte of the pad keys
// that name its pads.
void JoystickProxy::AddJoystickInterface(const std::shared_ptr<JoystickInterface>& backend) {
    if (!backend) {
        return;
    }
    ++m_InterfaceCounter;
    backend->SetInterfaceNumber(m_InterfaceCounter);
    m_Interfaces[m_InterfaceCounter] = backend;
}

// Searches m_Pads linearly for the unpacked pair, and writes localId only on a match. Example:
// padKey 0x0102 names backend 1, its pad 2.
int32_t JoystickProxy::GetGamepadId(uint16_t padKey, uint8_t& localId) {
    const GamepadId pad = UnpackGamepadId(padKey);
    for (const auto& [id, registered] : m_Pads) {
        if (registered == pad) {
            localId = id;
            return 0;
        }
    }
    return OBJECT_NOT_FOUND;
}

int32_t JoystickProxy::TakeId(const GamepadId& pad) {
    if (m_FreeIds.empty()) {
        if (m_OnError) {
            m_OnError(kNoSlotError, kNoPad);
        }
        return GAMEPAD_NO_SLOT_AVAILABLE;
    }
    // m_FreeIds is ordered, so begin() is the smallest free id: with 1 and 3 taken, the free set
    // is {2, 4} and the pad gets 2.
    const std::uint8_t id = *m_FreeIds.begin();
    m_FreeIds.erase(m_FreeIds.begin());
    m_Pads[id] = pad;
    return id;
}

int32_t JoystickProxy::GetJoystickFromItf(const std::shared_ptr<JoystickInterface>& backend,
                                          std::uint8_t localIndex, GamepadData& out) {
    // Asks the backend for its current list on every call, so a pad the backend has dropped is not
    // found; the match is on the backend's own index, not on a gamepad id.
    const std::vector<GamepadData> pads = backend->ListControllers();
    for (const auto& pad : pads) {
        if (pad.localIndex == localIndex) {
            out = pad;
            return 0;
        }
    }
    KLOG_WARN("joystick with id {} not found. tables contains {} joysticks", localIndex, pads.size());
    return OBJECT_NOT_FOUND;
}

int32_t JoystickProxy::OnGamepadPlugged(uint16_t padKey, GamepadData& description) {
    const GamepadId pad = UnpackGamepadId(padKey);
    std::uint8_t existing = 0;
    // Every check runs before TakeId, so a duplicate, unknown or unlisted pad never uses up an id.
    if (GetGamepadId(padKey, existing) == 0) {
        KLOG_WARN("OnGamepadPlugged : trying to plug an already plugged gamepad {} - {}", pad.interface,
                  pad.localIndex);
        return GAMEPAD_ALREADY_PLUGGED;
    }
    const auto it = m_Interfaces.find(pad.interface);
    if (it == m_Interfaces.end()) {
        KLOG_WARN("OnGamepadPlugged: Unknown interface {}", pad.interface);
        return CALL_REJECTED;
    }
    GamepadData found;
    if (const int32_t rc = GetJoystickFromItf(it->second, pad.localIndex, found); rc < 0) {
        KLOG_WARN("OnGamepadPlugged: Unknown gamepad id {}", pad.localIndex);
        return rc;
    }
    const int32_t id = TakeId(pad);
    if (id < 0) {
        KLOG_WARN("OnGamepadPlugged: Fail to register gamepad {} - {}", pad.interface, pad.localIndex);
        return GAMEPAD_NO_SLOT_AVAILABLE;
    }
    // description is written only on success, with its localIndex replaced by the gamepad id the
    // pad now holds.
    description = found;
    description.localIndex = id;
    return 0;
}

int32_t JoystickProxy::RemoveGamepad(uint16_t padKey, uint8_t& localId) {
    std::uint8_t id = 0;
    if (GetGamepadId(padKey, id) != 0) {
        return OBJECT_NOT_FOUND;
    }
    // Freeing the id lets the next plug take it again; localId is left untouched when the pad was
    // not registered.
    m_Pads.erase(id);
    m_FreeIds.insert(id);
    localId = id;
    return 0;
}

// Returns null when the id is not registered or its interface number has no backend; localIndex is
// written only when a backend is returned.
std::shared_ptr<JoystickInterface> JoystickProxy::BackendOf(std::uint8_t gamepadId, std::uint8_t& localIndex) {
    const auto pad = m_Pads.find(gamepadId);
    if (pad == m_Pads.end()) {
        return nullptr;
    }
    const auto backend = m_Interfaces.find(pad->second.interface);
    if (backend == m_Interfaces.end()) {
        return nullptr;
    }
    localIndex = pad->second.localIndex;
    return backend->second;
}

void JoystickProxy::SetVibration(uint8_t localId, uint8_t first, uint8_t second) {
    std::uint8_t index = 0;
    // An unknown id is dropped without any error.
    if (auto backend = BackendOf(localId, index)) {
        backend->SetVibration(index, first, second);
    }
}

void JoystickProxy::SetHaptic(uint8_t localId, int64_t value, const std::array<int64_t, 3>& pulse) {
    std::uint8_t index = 0;
    if (auto backend = BackendOf(localId, index)) {
        backend->SetHaptic(index, value, pulse);
    }
}

// Appends to `pads` without clearing it first. A pad that is already registered keeps its id and a
// new one takes the smallest free id; when none is left, the error callback fires, that pad is
// left out, and the enumeration goes on.
void JoystickProxy::OnGamepadChannelStarted(std::vector<GamepadData>& pads) {
    for (const auto& [number, backend] : m_Interfaces) {
        for (const GamepadData& description : backend->ListControllers()) {
            GamepadData copy = description;
            const GamepadId pad{number, static_cast<std::uint8_t>(description.localIndex)};
            std::uint8_t id = 0;
            if (GetGamepadId(PackGamepadId(pad), id) == 0) {
                copy.localIndex = id;
                pads.push_back(copy);
                continue;
            }
            const int32_t taken = TakeId(pad);
            if (taken < 0) {
                KLOG_WARN("OnGamepadChannelStarted(): Register rejected, stop enumeration");
                continue;
            }
            copy.localIndex = taken;
            pads.push_back(copy);
        }
    }
    // m_Interfaces is an unordered map, so the listing order is unspecified; sorting on
    // localIndex, which now holds the gamepad id, gives a fixed order.
    std::stable_sort(pads.begin(), pads.end(),
                     [](const GamepadData& a, const GamepadData& b) { return a.localIndex < b.localIndex; });
}

std::shared_ptr<JoystickProxy> CreateJoystickProxy(JoystickProxy::ErrorCallback onError) {
    return std::make_shared<JoystickProxy>(std::move(onError));
}

}  // namespace QOZ
