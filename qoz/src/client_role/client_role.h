// Which permissions this client holds. The main-screen client holds all of
// them; a secondary client (an extra screen, or one started for one purpose)
// only those its token grants. The application and the session client check
// the role before each action that needs a permission; crash reports carry its
// text form.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ctrlchanv2/stream_type.h"

namespace QOZ {

// Permission bits, named in a permission list by the word in the comment.
namespace Permission {
inline constexpr std::uint16_t kVideo = 1;           // "video"
inline constexpr std::uint16_t kCursor = 2;          // "cursor"
inline constexpr std::uint16_t kInput = 4;           // "input"
inline constexpr std::uint16_t kGamepad = 8;         // "gamepad"
inline constexpr std::uint16_t kClipboard = 16;      // "clipboard"
inline constexpr std::uint16_t kAudioOut = 32;       // "audioout"
inline constexpr std::uint16_t kAudioIn = 64;        // "audioin"
inline constexpr std::uint16_t kVmProxy = 128;       // "vmproxy": the right to use the VM proxy itself
inline constexpr std::uint16_t kFileTransfer = 256;  // "filetransfer"
inline constexpr std::uint16_t kAll = 511;           // "all"
}  // namespace Permission

// A plain value; any thread may read a role that no one changes.
class ClientRole {
  public:
    ClientRole(bool secondary, std::uint16_t permissions);
    // The list goes through ParsePermissions.
    ClientRole(bool secondary, const std::string& permissionList);

    // True when every requested bit is held (an empty request included).
    bool HasPermissions(std::uint16_t requested) const;
    // Not secondary and exactly every permission.
    bool IsMainScreen() const;
    bool IsSecondary() const { return m_Secondary; }
    // Secondary and holding the video permission.
    bool IsExtraScreen() const;
    // What the authentication request tells the streamer: the channels asked
    // for (ControlPermission bits; a main-screen client asks for 510), and
    // whether the client shows a remote screen (not a secondary client
    // without video).
    std::uint32_t GetAuthenticationPermissions() const { return m_AuthenticationPermissions; }
    bool IsDisplayClient() const;
    std::uint16_t GetPermissions() const { return m_Permissions; }
    // The stream types the client may register.
    std::set<StreamType> GetChannels() const { return m_AllowedStreamTypes; }
    // "| " then each held channel's name followed by " | ", in the order
    // Video, Cursor, Input, Gamepad, Clipboard, AudioOut, AudioIn,
    // FileTransfer.
    const std::string& GetChannelsText() const { return m_ChannelsText; }
    std::uint64_t GetChannelCount() const { return m_ChannelCount; }
    // "secondary", "mainscreen" (not secondary with every permission) or
    // "unknown role".
    std::string ToString() const;

  private:
    bool m_Secondary;
    std::uint16_t m_Permissions;
    std::string m_ChannelsText;
    std::uint64_t m_ChannelCount = 0;
    std::uint32_t m_AuthenticationPermissions = 0;
    std::set<StreamType> m_AllowedStreamTypes;
};

}  // namespace QOZ

// Comma-separated permission words (kept as written: no trimming, case
// matters, empty words count) to a permission set. An unknown word logs
// "Unknown permission: {}" and adds nothing. Any thread.
std::uint16_t ParsePermissions(const std::string& permissionList);

// "mainscreen": main with every permission; "extrascreen": secondary with
// video, cursor and input; "secondary": secondary with none; any other word
// logs "undefined role" and gives secondary with none. Any thread.
QOZ::ClientRole ToClientRole(const std::string& role);
