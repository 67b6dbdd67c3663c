/*
 * Builds a client's role from a permission bit set or from a comma-separated list of words. The
 * constructor walks a fixed table of eight channels, and for each bit held it records the allowed
 * stream type, the ControlPermission bit sent when authenticating, and the channel's name in the
 * text form. The role queries only compare these bits and the secondary flag. ParsePermissions
 * maps words through a static table, and ToClientRole maps three role names to fixed permission
 * sets.
 */
#include "client_role/client_role.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "ctrlchanv2/control_requests.h"
#include "logger/logger.h"

namespace {

// One row ties a permission bit to the stream type it allows, the name shown in the channel text,
// and the bit asked of the streamer.
struct ChannelPermission {
    std::uint16_t bit;
    StreamType streamType;
    std::string_view channelName;
    std::uint32_t authenticationBit;  // what the streamer is asked for (ControlPermission)
};

// In the order the channel text lists them. The VM proxy permission allows no
// stream, names no channel and asks the streamer for nothing.
constexpr std::array<ChannelPermission, 8> kChannelPermissions = {{
    {QOZ::Permission::kVideo, StreamType::VIDEO, "Video", ControlPermission::kVideo},
    {QOZ::Permission::kCursor, StreamType::CURSOR, "Cursor", ControlPermission::kCursor},
    {QOZ::Permission::kInput, StreamType::INPUT, "Input", ControlPermission::kInput},
    {QOZ::Permission::kGamepad, StreamType::CONTROLLER, "Gamepad", ControlPermission::kGamepad},
    {QOZ::Permission::kClipboard, StreamType::CLIPBOARD, "Clipboard", ControlPermission::kClipboard},
    {QOZ::Permission::kAudioOut, StreamType::AUDIO, "AudioOut", ControlPermission::kAudioOut},
    {QOZ::Permission::kAudioIn, StreamType::MICRO, "AudioIn", ControlPermission::kAudioIn},
    {QOZ::Permission::kFileTransfer, StreamType::FILETRANSFER, "FileTransfer", ControlPermission::kFileTransfer},
}};

// Built on first use (thread-safe) and kept until exit.
const std::unordered_map<std::string, std::uint16_t>& PermissionWords() {
    // A function-local static is built once, on the first call, and construction is thread-safe.
    // Keys are lowercase and must match exactly; "all" maps to kAll, so that single word sets
    // every bit.
    static const std::unordered_map<std::string, std::uint16_t> words = {
        {"video", QOZ::Permission::kVideo},
        {"cursor", QOZ::Permission::kCursor},
        {"input", QOZ::Permission::kInput},
        {"gamepad", QOZ::Permission::kGamepad},
        {"clipboard", QOZ::Permission::kClipboard},
        {"audioout", QOZ::Permission::kAudioOut},
        {"audioin", QOZ::Permission::kAudioIn},
        {"vmproxy", QOZ::Permission::kVmProxy},
        {"filetransfer", QOZ::Permission::kFileTransfer},
        {"all", QOZ::Permission::kAll},
    };
    return words;
}

}  // namespace

namespace QOZ {

// Example: kVideo|kInput (5) gives streams {VIDEO, INPUT}, text "| Video | Input | ", count 2, and
// authentication bits ControlPermission::kVideo|kInput. kAll (511) gives count 8, because kVmProxy
// has no row in the table.
ClientRole::ClientRole(bool secondary, std::uint16_t permissions)
    : m_Secondary(secondary), m_Permissions(permissions), m_ChannelsText("| ") {
    for (const auto& channel : kChannelPermissions) {
        // Bits with no row, such as kVmProxy, are skipped without adding a stream, a name or an
        // authentication bit.
        if ((m_Permissions & channel.bit) == 0) {
            continue;
        }
        m_AllowedStreamTypes.insert(channel.streamType);
        m_AuthenticationPermissions |= channel.authenticationBit;
        m_ChannelsText.append(channel.channelName);
        m_ChannelsText.append(" | ");
        ++m_ChannelCount;
    }
}

// ParsePermissions runs first, so an unknown word is logged before the role exists.
ClientRole::ClientRole(bool secondary, const std::string& permissionList)
    : ClientRole(secondary, ParsePermissions(permissionList)) {}

bool ClientRole::HasPermissions(std::uint16_t requested) const {
    // With permissions 1 and requested kVideo|kCursor (3): 1 & 3 = 1, which is not 3, so the
    // result is false. A requested value of 0 is always true.
    return (m_Permissions & requested) == requested;
}

bool ClientRole::IsMainScreen() const {
    // Exact equality with kAll, so a missing bit makes this false, and so does any bit above 511.
    return !m_Secondary && m_Permissions == Permission::kAll;
}

bool ClientRole::IsExtraScreen() const {
    return m_Secondary && (m_Permissions & Permission::kVideo) != 0;
}

bool ClientRole::IsDisplayClient() const {
    // A non-secondary client counts as a display client even without video; a secondary client
    // counts only when it holds the video permission.
    return !m_Secondary || IsExtraScreen();
}

std::string ClientRole::ToString() const {
    if (m_Secondary) {
        return "secondary";
    }
    // A non-secondary role short of all permissions reports "unknown role", not "mainscreen".
    return m_Permissions == Permission::kAll ? "mainscreen" : "unknown role";
}

}  // namespace QOZ

std::uint16_t ParsePermissions(const std::string& permissionList) {
    std::uint16_t permissions = 0;
    // Returns early so that an empty list yields 0 instead of being looked up as one empty word
    // and logged as unknown.
    if (permissionList.empty()) {
        return permissions;
    }
    const auto& words = PermissionWords();
    std::size_t begin = 0;
    while (true) {
        // For example, "video,,all" splits into "video", "" (unknown, logged) and "all", which
        // gives 511; a trailing comma likewise yields a final empty word.
        const std::size_t comma = permissionList.find(',', begin);
        const std::string word =
            permissionList.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        const auto found = words.find(word);
        if (found != words.end()) {
            // The cast is needed because | promotes both operands to int.
            permissions = static_cast<std::uint16_t>(permissions | found->second);
        } else {
            KLOG_WARN("Unknown permission: {}", word);
        }
        if (comma == std::string::npos) {
            break;
        }
        // The next word starts just after the comma; the loop ends only once no comma is found.
        begin = comma + 1;
    }
    return permissions;
}

QOZ::ClientRole ToClientRole(const std::string& role) {
    if (role == "mainscreen") {
        return QOZ::ClientRole(false, QOZ::Permission::kAll);
    }
    if (role == "extrascreen") {
        // Video, cursor and input: 1|2|4 = 7.
        return QOZ::ClientRole(true,
                               static_cast<std::uint16_t>(QOZ::Permission::kVideo | QOZ::Permission::kCursor |
                                                          QOZ::Permission::kInput));
    }
    // An unknown role and "secondary" both give a secondary role with no permissions; only the
    // unknown role logs.
    if (role != "secondary") {
        KLOG_ERROR("undefined role");
    }
    return QOZ::ClientRole(true, static_cast<std::uint16_t>(0));
}
