// Filling the requests the client sends to the streamer. Each function
// empties the request it is given and selects and fills one kind, so that
// nothing of an earlier use of the same object leaks into the new request.
// Functions that can refuse return false after logging why and leave the
// request empty: it must then not be sent.
// Pure functions on plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/stream_type.h"
#include "settings/settings.h"

// Bits of the authentication request's permissions: the channels the client
// asks for. Bit 1 is never set; a main-screen client sends all of them (510).
namespace ControlPermission {
inline constexpr uint32_t kVideo = 2;
inline constexpr uint32_t kAudioIn = 4;
inline constexpr uint32_t kAudioOut = 8;
inline constexpr uint32_t kCursor = 16;
inline constexpr uint32_t kInput = 32;
inline constexpr uint32_t kGamepad = 64;
inline constexpr uint32_t kClipboard = 128;
inline constexpr uint32_t kFileTransfer = 256;
}  // namespace ControlPermission

struct AuthenticationRequest {
    uint32_t permissions = 0;    // ControlPermission bits
    bool displayClient = true;   // false for a secondary client that shows no screen
    std::vector<uint8_t> token;  // streaming token from the VM proxy; empty without one
    std::string sessionUniqueId;
    std::string connectionUniqueId;
    std::string clientId;  // the VM proxy's id of this client; empty without one
};

void FillPing(ControlProto::Request& request);
void FillVersionQuery(ControlProto::Request& request);
void FillStatisticsQuery(ControlProto::Request& request);
void FillRestart(ControlProto::Request& request);
// The client only ever flushes the keyboard.
void FillKeyboardFlush(ControlProto::Request& request);

void FillAuthentication(ControlProto::Request& request, const AuthenticationRequest& values);
// What the client can do: TLS on streaming channels (and the spare flag).
void FillClientCapabilities(ControlProto::Capabilities& capabilities);

// One signed value per lock: negative leaves the lock out (no state given),
// 0 is off, positive is on.
void FillHid(ControlProto::Request& request, int8_t numLock, int8_t capsLock, int8_t scrollLock);

// Ends one streaming session. Refused when the stream type has no protocol
// kind (sending it as video would end the wrong session) or when the session
// has no identifier (0 would name no session the streamer granted).
bool FillUnregisterSession(ControlProto::Request& request, StreamType type, std::optional<uint32_t> sessionId,
                           uint8_t index);

// Mode, position and EDID of one remote screen. Refused when a width or
// height does not fit the 32-bit fields (it would reach the VM truncated).
bool FillDisplayConfig(ControlProto::Request& request, uint8_t screenIndex, const std::vector<uint8_t>& edid,
                       const Settings::ScreenConfiguration& configuration);

// The client's transmit key and cipher sizes. Without the streamer's
// capabilities (an older streamer) the request also names the streams to
// encrypt: video, input, microphone, audio.
void FillEncryption(ControlProto::Request& request, uint16_t keyLength, uint16_t nonceLength,
                    uint16_t tagLength, const std::vector<uint8_t>& key, bool streamerSentCapabilities);

// A session update changes one value at a time.
void FillVideoBitrateUpdate(ControlProto::Request& request, uint32_t sessionId, uint32_t maxBitrate);
void FillVideoFramerateUpdate(ControlProto::Request& request, uint32_t sessionId, float frameRate);

// VR systems 2, 3 and 4 ask for headsets 1, 2 and 3; anything else for 0.
void FillInitVR(ControlProto::Request& request, int32_t vrSystem);
