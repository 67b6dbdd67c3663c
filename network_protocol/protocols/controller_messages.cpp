/*
 * Encodes gamepad and VR controller records into FlatBuffers client messages, and decodes the
 * streamer's controller messages into records for the callbacks. Each Serialize builds its
 * innermost table first on one builder. It then passes that offset outward through the Finish
 * helpers, which wrap it level by level (device or action, then Connect or GamepadEvent/VrEvent,
 * then Control or Event, then the client message) until FinishMessage closes the frame. Enum-like
 * fields are clamped before encoding. DeserializeControllerMessage verifies the body and branches
 * on its union type. On success it calls one callback and returns the message size; on failure it
 * returns a negative result without calling any.
 */
#include "network_protocol/protocols/controller_messages.h"

#include <cstring>
#include <type_traits>

namespace Kestro::Protocols {

namespace {

namespace fb = Controller;
namespace rec = Controller::Client;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Top of every encoding chain: wraps a Control or Event offset into the ClientMessage and tags the
// body as ControllerClient. `inner` must come from this same builder, since a FlatBuffers offset
// has meaning only inside the buffer that produced it.
std::vector<uint8_t> FinishClient(FlatBufferBuilder& builder, fb::ClientUnion type, Offset<void> inner) {
    const auto client = fb::CreateClientMessage(builder, type, inner);
    return FinishMessage(builder, Commons::Body_ControllerClient, client.Union());
}

std::vector<uint8_t> FinishControl(FlatBufferBuilder& builder, fb::ControlUnion type, Offset<void> inner) {
    const auto control = fb::CreateControl(builder, type, inner);
    return FinishClient(builder, fb::ClientUnion_Control, control.Union());
}

// The device index sits on the Connect table, next to the device union, not inside the device
// table itself.
std::vector<uint8_t> FinishConnect(FlatBufferBuilder& builder, uint8_t device_index, fb::DeviceUnion type,
                                   Offset<void> device) {
    const auto connect = fb::CreateConnect(builder, device_index, type, device);
    return FinishControl(builder, fb::ControlUnion_Connect, connect.Union());
}

// The device index is carried on the Event table, so gamepad and VR events share the same place
// for it.
std::vector<uint8_t> FinishEvent(FlatBufferBuilder& builder, uint8_t device_index, fb::EventUnion type,
                                 Offset<void> inner) {
    const auto event = fb::CreateEvent(builder, device_index, type, inner);
    return FinishClient(builder, fb::ClientUnion_Event, event.Union());
}

// Called only after the action table is finished: FlatBuffers builds children before parents, so
// each level is created from the inside out.
std::vector<uint8_t> FinishGamepadEvent(FlatBufferBuilder& builder, uint8_t device_index,
                                        fb::GamepadUnion type, Offset<void> inner) {
    const auto gamepad = fb::CreateGamepadEvent(builder, type, inner);
    return FinishEvent(builder, device_index, fb::EventUnion_GamepadEvent, gamepad.Union());
}

std::vector<uint8_t> FinishVrEvent(FlatBufferBuilder& builder, uint8_t device_index, fb::VrUnion type,
                                   Offset<void> inner) {
    const auto vr = fb::CreateVrEvent(builder, type, inner);
    return FinishEvent(builder, device_index, fb::EventUnion_VrEvent, vr.Union());
}

// Range clamps the streamer relies on; values are compared as unsigned so
// negative ones fall outside every range.
uint8_t BelowOr(int32_t value, uint32_t limit, uint8_t otherwise) {
    // Worked example: BelowOr(-1, 3, 3) casts -1 to 4294967295, which is not below 3, so it yields
    // 3. BelowOr(5, 19, 18) yields 5, and BelowOr(19, 19, 18) yields 18.
    const auto unsigned_value = static_cast<uint32_t>(value);
    return unsigned_value < limit ? static_cast<uint8_t>(unsigned_value) : otherwise;
}

template <typename Block>
Block CopyBlock(const void* source) {
    // The memcpy below is only defined for trivially copyable types, so this check rejects any
    // Block that is not.
    static_assert(std::is_trivially_copyable_v<Block>);
    Block block;
    // Reads exactly sizeof(Block) bytes from `source`, so the array passed in must be at least
    // that long.
    std::memcpy(&block, source, sizeof(Block));
    return block;
}

}  // namespace

std::vector<uint8_t> Serialize(const rec::Gamepad::Connect& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // Only 1 survives as 1. Values such as 0, 2 or -1 are all sent as 0.
    const uint8_t mode = message.mode == 1 ? 1 : 0;
    const auto device = fb::CreateGamepadDevice(builder, mode, message.value0, message.value1);
    return FinishConnect(builder, message.deviceIndex, fb::DeviceUnion_GamepadDevice, device.Union());
}

std::vector<uint8_t> Serialize(const rec::VrController::Connect& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    uint8_t variant = 0;
    // Mapping: 0 stays 0, 1 stays 1, and any other value, such as 7 or -3, becomes 2.
    if (message.variant != 0) {
        variant = message.variant == 1 ? 1 : 2;
    }
    const auto device = fb::CreateVrDevice(builder, variant);
    return FinishConnect(builder, message.deviceIndex, fb::DeviceUnion_VrDevice, device.Union());
}

std::vector<uint8_t> Serialize(const rec::Disconnect& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto disconnect = fb::CreateDisconnect(builder, message.deviceIndex);
    return FinishControl(builder, fb::ControlUnion_Disconnect, disconnect.Union());
}

std::vector<uint8_t> Serialize(const rec::Message3&) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto inner = fb::CreateMessage3(builder);
    return FinishControl(builder, fb::ControlUnion_Message3, inner.Union());
}

std::vector<uint8_t> Serialize(const rec::Gamepad::DPad& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto dpad =
        fb::CreateDPad(builder, message.yNegative, message.yPositive, message.xNegative, message.xPositive);
    return FinishGamepadEvent(builder, message.deviceIndex, fb::GamepadUnion_DPad, dpad.Union());
}

std::vector<uint8_t> Serialize(const rec::Gamepad::Button& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    fb::ButtonBuilder table(builder);
    // Buttons 0 to 18 pass unchanged. A value of 25 or -1 is sent as 18.
    table.add_button(BelowOr(message.button, 19, 18));
    // Writes the record's byte as given, without turning it into a bool. A zero equals the field
    // default, and FlatBuffers leaves such a field out unless defaults are forced, so the reader
    // sees 0 either way.
    builder.AddElement<uint8_t>(fb::Button::VT_PRESSED, message.pressed, 0);
    const auto button = table.Finish();
    return FinishGamepadEvent(builder, message.deviceIndex, fb::GamepadUnion_Button, button.Union());
}

std::vector<uint8_t> Serialize(const rec::Gamepad::Axis& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // Axes 0 to 2 pass unchanged. The limit equals the fallback, so 3, the unknown -1 and any
    // larger value are all sent as 3.
    const auto axis = fb::CreateAxis(builder, BelowOr(message.axis, 3, 3), message.value);
    return FinishGamepadEvent(builder, message.deviceIndex, fb::GamepadUnion_Axis, axis.Union());
}

std::vector<uint8_t> Serialize(const rec::Gamepad::Trigger& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // `side` is reduced to a bool, so 5 and -1 both select the same trigger as 1.
    const auto trigger = fb::CreateTrigger(builder, message.side != 0, message.value);
    return FinishGamepadEvent(builder, message.deviceIndex, fb::GamepadUnion_Trigger, trigger.Union());
}

std::vector<uint8_t> Serialize(const rec::VrController::Event1& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // Inputs 0 to 3 pass unchanged. A value of 4 or -1 is sent as 2.
    const auto event = fb::CreateVrEvent1(builder, BelowOr(message.input, 4, 2), message.value);
    return FinishVrEvent(builder, message.deviceIndex, fb::VrUnion_VrEvent1, event.Union());
}

std::vector<uint8_t> Serialize(const rec::VrController::Event2& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    // States 1 and 2 pass unchanged; 0, 3 or -1 become 0. Inputs 0 to 6 pass unchanged, and 7
    // becomes 0.
    const uint8_t state = message.state == 1 || message.state == 2 ? static_cast<uint8_t>(message.state) : 0;
    const auto event = fb::CreateVrEvent2(builder, BelowOr(message.input, 7, 0), state);
    return FinishVrEvent(builder, message.deviceIndex, fb::VrUnion_VrEvent2, event.Union());
}

std::vector<uint8_t> Serialize(const rec::VrController::Fov& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto fov = fb::CreateFov(builder, message.value0, message.value1, message.value2, message.value3);
    return FinishVrEvent(builder, message.deviceIndex, fb::VrUnion_Fov, fov.Union());
}

std::vector<uint8_t> Serialize(const rec::VrController::Ipd& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto ipd = fb::CreateIpd(builder, message.ipd);
    return FinishVrEvent(builder, message.deviceIndex, fb::VrUnion_Ipd, ipd.Union());
}

std::vector<uint8_t> Serialize(const rec::VrController::Tracking& message) {
    FlatBufferBuilder builder(kEncoderInitialCapacity);
    const auto& value = message.tracking;
    // Each float array is copied into the matching FlatBuffers struct. block3 reuses the
    // TrackingBlock2 type because both 24-byte blocks hold six floats.
    const auto block0 = CopyBlock<fb::TrackingBlock0>(value.block0.data());
    const auto block1 = CopyBlock<fb::TrackingBlock1>(value.block1.data());
    const auto block2 = CopyBlock<fb::TrackingBlock2>(value.block2.data());
    const auto block3 = CopyBlock<fb::TrackingBlock2>(value.block3.data());
    // Structs are stored inline in a FlatBuffers table, so the locals only need to live until this
    // call returns.
    const auto tracking = fb::CreateTracking(builder, &block0, &block1, &block2, &block3);
    return FinishVrEvent(builder, message.deviceIndex, fb::VrUnion_Tracking, tracking.Union());
}

namespace {

int ReadFeedback(const Commons::InternalBaseMessageInfos& infos, const fb::Feedback* feedback,
                 rec::DeserializeCallbacks* callbacks) {
    // An absent union is checked first, so it returns kResultInvalid instead of reaching the
    // default case and being reported as an unknown inner type.
    if (feedback->feedback_type() == fb::FeedbackUnion_NONE) {
        return kResultInvalid;
    }
    switch (feedback->feedback_type()) {
        case fb::FeedbackUnion_Haptic: {
            const auto* haptic = detail::Verified(infos, feedback->feedback_as_Haptic());
            if (haptic == nullptr) {
                return kResultInvalid;
            }
            rec::VrHaptic record;
            // The header comes from the message root, while the device id comes from the outer
            // Feedback table, not from the haptic table.
            ReadMessageHeader(infos.root, record.header);
            record.deviceId = feedback->deviceId();
            record.value0 = haptic->value0();
            record.value1 = haptic->value1();
            record.value2 = haptic->value2();
            record.value3 = haptic->value3();
            callbacks->OnVrControllerHaptic(record);
            return detail::MessageSize(infos);
        }
        case fb::FeedbackUnion_GamepadFeedback:
            break;
        default:
            return kResultUnknownInnerType;
    }

    // Only GamepadFeedback reaches this point; the haptic case has already returned. An absent
    // effect union, or an effect offset that is missing, rejects the whole message.
    const auto* gamepad = detail::Verified(infos, feedback->feedback_as_GamepadFeedback());
    if (gamepad == nullptr || gamepad->effect_type() == fb::EffectUnion_NONE ||
        gamepad->effect() == nullptr) {
        return kResultInvalid;
    }
    uint8_t motor1 = 0;
    uint8_t motor2 = 0;
    // The motors field is optional. When it is absent, both motor bytes are reported as 0 instead
    // of the message being rejected.
    if (const auto* motors = gamepad->motors()) {
        motor1 = motors->first();
        motor2 = motors->second();
    }
    switch (gamepad->effect_type()) {
        case fb::EffectUnion_EffectByte: {
            const auto* effect = detail::Verified(infos, gamepad->effect_as_EffectByte());
            if (effect == nullptr) {
                return kResultInvalid;
            }
            rec::VibrationValue record;
            ReadMessageHeader(infos.root, record.header);
            record.deviceId = feedback->deviceId();
            record.motor1 = motor1;
            record.motor2 = motor2;
            record.value = effect->value();
            callbacks->OnVibrationValue(record);
            break;
        }
        case fb::EffectUnion_EffectTriple: {
            const auto* effect = detail::Verified(infos, gamepad->effect_as_EffectTriple());
            // A triple effect without its values struct is rejected, so `values` is always filled
            // from the wire when the callback runs.
            if (effect == nullptr || effect->values() == nullptr) {
                return kResultInvalid;
            }
            rec::VibrationEffect record;
            ReadMessageHeader(infos.root, record.header);
            record.deviceId = feedback->deviceId();
            record.motor1 = motor1;
            record.motor2 = motor2;
            record.values = {effect->values()->first(), effect->values()->second(),
                             effect->values()->third()};
            callbacks->OnVibrationEffect(record);
            break;
        }
        default:
            return kResultUnknownInnerType;
    }
    // Reached only after one of the two vibration callbacks has run.
    return detail::MessageSize(infos);
}

}  // namespace

int DeserializeControllerMessage(const Commons::InternalBaseMessageInfos& infos,
                                 rec::DeserializeCallbacks* callbacks) {
    // An unverifiable body and an empty union are both reported as kResultInvalid. Only a union
    // tag this code does not know falls through to kResultUnknownInnerType.
    const auto* body = detail::VerifiedBody<fb::ServerMessage>(infos);
    if (body == nullptr || body->message_type() == fb::ServerUnion_NONE) {
        return kResultInvalid;
    }
    switch (body->message_type()) {
        case fb::ServerUnion_ServerMessage1: {
            // ServerMessage1 carries no fields, but its table is still verified, so a bad offset
            // rejects the message before the callback runs.
            if (detail::Verified(infos, body->message_as_ServerMessage1()) == nullptr) {
                return kResultInvalid;
            }
            rec::ServerMessage1 record;
            ReadMessageHeader(infos.root, record.header);
            callbacks->OnControllerMessage1(record);
            return detail::MessageSize(infos);
        }
        case fb::ServerUnion_Reply: {
            const auto* reply = detail::Verified(infos, body->message_as_Reply());
            if (reply == nullptr) {
                return kResultInvalid;
            }
            rec::Reply record;
            ReadMessageHeader(infos.root, record.header);
            const uint8_t request = reply->request();
            const uint8_t status = reply->status();
            // Worked example: request 0 or 11 arrives as 0, and request 4 stays 4. Status 3
            // arrives as 0.
            record.request = request >= 1 && request <= 10 ? request : 0;
            record.status = status == 1 || status == 2 ? status : 0;
            record.index = reply->index();
            record.deviceId = reply->deviceId();
            callbacks->OnReply(record);
            return detail::MessageSize(infos);
        }
        case fb::ServerUnion_Feedback: {
            const auto* feedback = detail::Verified(infos, body->message_as_Feedback());
            if (feedback == nullptr) {
                return kResultInvalid;
            }
            // The result of ReadFeedback is passed straight through, so its negative results reach
            // the caller unchanged.
            return ReadFeedback(infos, feedback, callbacks);
        }
        default:
            return kResultUnknownInnerType;
    }
}

}  // namespace Kestro::Protocols
