/*
 * Fills the request payloads the client sends to the streamer: pings and state queries,
 * authentication with the client's capabilities, lock states, session unregistration, display
 * configuration, the encryption offer, video session updates and VR start. Every function taking a
 * Request clears it first, so a reused Request carries exactly the one payload just written. The
 * two that return bool refuse values the protocol cannot carry, logging why and leaving the
 * request cleared.
 */
#include "ctrlchanv2/control_requests.h"

#include <limits>

#include "ctrlchanv2/control_enum_conversions.h"
#include "logger/logger.h"

namespace {

bool FitsUint32(uint64_t value) {
    // Takes 64-bit inputs so that a value above 4,294,967,295 is caught before the 32-bit wire
    // fields would truncate it.
    return value <= std::numeric_limits<uint32_t>::max();
}

// Only the three quarter turns are sent; anything else is no rotation.
ControlProto::Position_Rotation WireRotation(int32_t rotation) {
    if (rotation >= 1 && rotation <= 3) {
        return static_cast<ControlProto::Position_Rotation>(rotation);
    }
    return ControlProto::Position_Rotation_ROT_0;
}

}  // namespace

void FillPing(ControlProto::Request& request) {
    request.Clear();
    // Calling the mutable accessor sets the payload even though the ping message has no fields.
    request.mutable_ping();
}

void FillVersionQuery(ControlProto::Request& request) {
    request.Clear();
    request.mutable_state()->mutable_version();
}

void FillStatisticsQuery(ControlProto::Request& request) {
    request.Clear();
    request.mutable_state()->mutable_statistics();
}

void FillRestart(ControlProto::Request& request) {
    request.Clear();
    request.mutable_restart();
}

void FillKeyboardFlush(ControlProto::Request& request) {
    request.Clear();
    request.mutable_flush()->set_type(ControlProto::Request_Flush_Type_KEYBOARD);
}

void FillClientCapabilities(ControlProto::Capabilities& capabilities) {
    auto* streaming = capabilities.mutable_streaming();
    streaming->set_tlssupported(true);
    // Does not clear: it only sets two flags on the message it is given, which FillAuthentication
    // passes freshly cleared.
    streaming->set_sparecapability(true);
}

void FillAuthentication(ControlProto::Request& request, const AuthenticationRequest& values) {
    request.Clear();
    auto* auth = request.mutable_authentication();
    auth->set_spareflag(false);
    auth->set_displayclient(values.displayClient);
    auth->set_permissions(values.permissions);
    // The token bytes are copied into the proto's string field as they are, with no text
    // conversion.
    auth->set_token(std::string(values.token.begin(), values.token.end()));
    auth->set_sessionuniqueid(values.sessionUniqueId);
    auth->set_connectionuniqueid(values.connectionUniqueId);
    FillClientCapabilities(*auth->mutable_capabilities());
    auth->set_client_id(values.clientId);
}

void FillHid(ControlProto::Request& request, int8_t numLock, int8_t capsLock, int8_t scrollLock) {
    request.Clear();
    auto* hid = request.mutable_hid();
    // Each lock is tri-state: negative leaves its sub-message absent, zero sends off, positive
    // sends on. Example: numLock -1, capsLock 1, scrollLock 0 sends caps lock on and scroll lock
    // off, with no num lock.
    if (numLock >= 0) {
        hid->mutable_numlock()->set_enabled(numLock > 0);
    }
    if (capsLock >= 0) {
        hid->mutable_capslock()->set_enabled(capsLock > 0);
    }
    if (scrollLock >= 0) {
        hid->mutable_scrolllock()->set_enabled(scrollLock > 0);
    }
}

bool FillUnregisterSession(ControlProto::Request& request, StreamType type, std::optional<uint32_t> sessionId,
                           uint8_t index) {
    request.Clear();
    const auto kind = FindControlProtoStreamKind(type);
    // A stream type with no wire kind cannot be named, so nothing is written and the caller gets
    // false.
    if (!kind) {
        KLOG_ERROR("Unknown stream type {}: not unregistering {}-{}", static_cast<int32_t>(type),
                   static_cast<int32_t>(type), index);
        return false;
    }
    if (!sessionId) {
        KLOG_ERROR("Unable to find session id for {} streaming session", static_cast<int32_t>(type));
        return false;
    }
    auto* stream = request.mutable_unregistersession()->add_streams();
    stream->set_streamtype(*kind);
    stream->set_sessionid(*sessionId);
    // The index is written for video only; other kinds go out with just their kind and session id.
    if (type == StreamType::VIDEO) {
        stream->set_index(index);
    }
    return true;
}

bool FillDisplayConfig(ControlProto::Request& request, uint8_t screenIndex, const std::vector<uint8_t>& edid,
                       const Settings::ScreenConfiguration& configuration) {
    request.Clear();
    if (!FitsUint32(configuration.width) || !FitsUint32(configuration.height) ||
        !FitsUint32(configuration.physicalSize.width) || !FitsUint32(configuration.physicalSize.height)) {
        KLOG_ERROR("Output {} display config {}x{} (physical {}x{}) does not fit the protocol; not sent",
                   screenIndex, configuration.width, configuration.height, configuration.physicalSize.width,
                   configuration.physicalSize.height);
        return false;
    }
    auto* display = request.mutable_displayconfig();
    display->set_screenindex(screenIndex);
    // An empty EDID leaves the sub-message out rather than sending zero bytes.
    if (!edid.empty()) {
        display->mutable_edid()->set_data(std::string(edid.begin(), edid.end()));
    }
    auto* resolution = display->mutable_resolution();
    resolution->set_width(static_cast<uint32_t>(configuration.width));
    resolution->set_height(static_cast<uint32_t>(configuration.height));
    resolution->set_frequency(configuration.rate);
    // The physical size goes out only when both sides are known; a 0 in either leaves it absent.
    if (configuration.physicalSize.width != 0 && configuration.physicalSize.height != 0) {
        auto* size = display->mutable_physicalsize();
        size->set_width(static_cast<uint32_t>(configuration.physicalSize.width));
        size->set_height(static_cast<uint32_t>(configuration.physicalSize.height));
    }
    auto* position = display->mutable_position();
    position->set_posx(configuration.posX);
    position->set_posy(configuration.posY);
    position->set_scaling(configuration.scaling);
    position->set_rotation(WireRotation(configuration.rotation));
    return true;
}

void FillEncryption(ControlProto::Request& request, uint16_t keyLength, uint16_t nonceLength,
                    uint16_t tagLength, const std::vector<uint8_t>& key, bool streamerSentCapabilities) {
    request.Clear();
    auto* encryption = request.mutable_encryption();
    encryption->set_keylength(keyLength);
    encryption->set_noncelength(nonceLength);
    encryption->set_taglength(tagLength);
    encryption->set_key(std::string(key.begin(), key.end()));
    // Without the streamer's capabilities the four kinds are listed explicitly; with them the
    // stream list stays empty.
    if (!streamerSentCapabilities) {
        encryption->add_streams(ControlProto::VIDEO);
        encryption->add_streams(ControlProto::INPUT);
        encryption->add_streams(ControlProto::MICRO);
        encryption->add_streams(ControlProto::AUDIO);
    }
}

void FillVideoBitrateUpdate(ControlProto::Request& request, uint32_t sessionId, uint32_t maxBitrate) {
    request.Clear();
    auto* video = request.mutable_updatesession()->mutable_video();
    // The bitrate and frame-rate updates share the video session message, but each sets only its
    // own field, so one request never changes both.
    video->set_sessionid(sessionId);
    video->set_maxbitrate(maxBitrate);
}

void FillVideoFramerateUpdate(ControlProto::Request& request, uint32_t sessionId, float frameRate) {
    request.Clear();
    auto* video = request.mutable_updatesession()->mutable_video();
    video->set_sessionid(sessionId);
    video->set_framerate(frameRate);
}

void FillInitVR(ControlProto::Request& request, int32_t vrSystem) {
    request.Clear();
    auto headset = ControlProto::Request_InitVR_Headset_UNKNOWN;
    // Example: vrSystem 3 maps to headset value 2; 0, 1, 5 and any other value outside 2 to 4
    // sends UNKNOWN.
    if (vrSystem >= 2 && vrSystem <= 4) {
        headset = static_cast<ControlProto::Request_InitVR_Headset>(vrSystem - 1);
    }
    request.mutable_initvr()->set_headset(headset);
}
