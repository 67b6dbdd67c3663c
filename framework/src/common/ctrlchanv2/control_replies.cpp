/*
 * Converts the streamer's replies (version, statistics, authentication with capabilities, lock
 * states, ended sessions, display configuration, receive encryption, VR status and session
 * updates) into the engine's plain structs. Each reader copies fields one to one and supplies
 * defaults where the wire leaves a value out. ReadAuthentication reuses ReadCapabilities, and
 * ReadDisplayConfig reuses ReadScreenConfiguration, which the resolution notifications also call.
 * Only ReadEncryption refuses a whole reply, returning nothing after a log line;
 * ReadUnregisterSession drops single entries instead.
 */
#include "ctrlchanv2/control_replies.h"

#include "ctrlchanv2/control_enum_conversions.h"
#include "logger/logger.h"

uint64_t StreamerVersion::Combined() const {
    // Example: 2.3.4 folds to 2,000,000 + 30,000 + 400 = 2,030,400; a minor of 100 would reach
    // into the next major, which is why comparisons use the struct's own ordering.
    return uint64_t{major} * 1000000u + uint64_t{minor} * 10000u + uint64_t{patch} * 100u;
}

StreamerVersion ReadVersion(const ControlProto::Reply_State_Version& version) {
    return StreamerVersion{version.major(), version.minor(), version.patch()};
}

bool IsStreamerVersionSupported(const StreamerVersion& version) {
    // Uses the defaulted three-way comparison, field by field from major down, so 1.99.99 is below
    // 2.0.0.
    return version >= kMinimumStreamerVersion;
}

QuendorStats ReadStatistics(const ControlProto::Reply_State_Statistics& statistics) {
    QuendorStats stats;
    const auto& general = statistics.general();
    stats.general.ping = general.ping();
    stats.general.bitrate_server = general.bitrateserver();
    stats.general.bitrate_client = general.bitrateclient();
    stats.general.packet_loss = general.packetloss();

    const auto& video = statistics.video();
    stats.video.acquisition_fps_proxy = video.acquisitionfpsproxy();
    stats.video.encoding_fps_proxy = video.encodingfpsproxy();
    stats.video.bitrate = video.bitrate();
    stats.video.packet_loss = video.packetloss();
    stats.video.acquisition_delay = video.acquisitiondelay();
    stats.video.encoding_delay = video.encodingdelay();
    stats.video.total_data_sent = video.totaldatasent();

    const auto& audio = statistics.audio();
    stats.audio.fps = audio.fps();
    stats.audio.bitrate = audio.bitrate();
    stats.audio.packet_loss = audio.packetloss();
    stats.audio.acquisition_delay = audio.acquisitiondelay();
    stats.audio.encoding_delay = audio.encodingdelay();

    const auto& input = statistics.input();
    stats.input.fps = input.fps();
    stats.input.bitrate = input.bitrate();
    stats.input.packet_loss = input.packetloss();
    stats.input.injection_delay = input.injectiondelay();

    const auto& cursor = statistics.cursor();
    stats.cursor.fps = cursor.fps();
    stats.cursor.bitrate = cursor.bitrate();
    return stats;
}

StreamerCapabilities ReadCapabilities(const ControlProto::Capabilities* capabilities) {
    StreamerCapabilities result;
    if (capabilities != nullptr) {
        result.present = true;
        if (capabilities->has_streaming()) {
            const auto& streaming = capabilities->streaming();
            result.tlsSupported = streaming.tlssupported();
            result.spareCapability = streaming.sparecapability();
            // A streamer that leaves multiscreen unset is treated as supporting it; only an
            // explicit false turns it off.
            result.multiscreen = streaming.has_multiscreen() ? streaming.multiscreen() : true;
            for (const auto& entry : streaming.channelnetworktypes()) {
                // operator[] creates the entry on first use, so a kind listed twice merges its
                // transports into one set.
                auto& types = result.channelTypes[ToStreamType(entry.streamkind())];
                for (int networkType : entry.networktypes()) {
                    types.insert(ToChannelType(networkType));
                }
            }
        }
    }
    static constexpr StreamType kAllTypes[] = {
        StreamType::UNDEFINED,    StreamType::VIDEO,     StreamType::AUDIO,      StreamType::INPUT,
        StreamType::CURSOR,       StreamType::MICRO,     StreamType::CONTROLLER, StreamType::CLIPBOARD,
        StreamType::FILETRANSFER, StreamType::MAX_VALUE,
    };
    // Runs even when capabilities are absent: every kind whose set is still empty, UNDEFINED and
    // MAX_VALUE included, gets UDP and TCP, so callers can look up any kind without checking.
    // Example: a streamer listing only TCP for VIDEO keeps {TCP} for VIDEO while AUDIO falls back
    // to {UDP, TCP}.
    for (StreamType type : kAllTypes) {
        auto& types = result.channelTypes[type];
        if (types.empty()) {
            types = {ChannelType::UDP, ChannelType::TCP};
        }
    }
    return result;
}

AuthenticationResult ReadAuthentication(const ControlProto::Reply_Authentication& reply) {
    AuthenticationResult result;
    result.status = reply.status();
    result.authenticated = reply.status() == ControlProto::Reply_Authentication_Status_VALID;
    // Measured on the whole reply, so any set field, token or capabilities included, makes it
    // non-empty.
    result.empty = reply.ByteSizeLong() == 0;
    const std::string& token = reply.streamingtoken();
    result.streamingToken.assign(token.begin(), token.end());
    for (int type : reply.encryptiontypes()) {
        // Other offered schemes are skipped; a repeated CHACHA just sets the flag again.
        if (type == ControlProto::Reply_Authentication_EncryptionType_CHACHA) {
            result.chachaOffered = true;
        }
    }
    // Passing null for a missing sub-message still yields the full default transport table, with
    // present left false.
    result.capabilities = ReadCapabilities(reply.has_capabilities() ? &reply.capabilities() : nullptr);
    return result;
}

HidStatus ReadHid(const ControlProto::HID& hid) {
    HidStatus status;
    status.capsLock = hid.has_capslock() && hid.capslock().enabled();
    status.numLock = hid.has_numlock() && hid.numlock().enabled();
    status.scrollLock = hid.has_scrolllock() && hid.scrolllock().enabled();
    return status;
}

std::vector<UnregisteredStream> ReadUnregisterSession(const ControlProto::Reply_UnregisterSession& reply,
                                                      uint32_t requestSessionId, uint8_t requestIndex) {
    std::vector<UnregisteredStream> streams;
    streams.reserve(static_cast<size_t>(reply.streams_size()));
    for (const auto& entry : reply.streams()) {
        UnregisteredStream stream;
        stream.type = ToStreamType(entry.streamtype());
        // A zero session id is what proto3 reads for an absent one, so the request's id is used
        // instead. The index starts from the request's and is replaced only when the entry's oneof
        // holds an index.
        stream.sessionId = entry.sessionid() != 0 ? entry.sessionid() : requestSessionId;
        stream.index = requestIndex;
        if (entry.value_case() == ControlProto::Reply_UnregisterSession_UnregisterStream::kIndex) {
            // Example: index 300 would narrow to 44 and name another output, so this entry is
            // dropped while the rest of the list is still read.
            if (entry.index() > 0xFF) {
                KLOG_WARN("Unregistered stream index {} is not an output index; entry ignored",
                          entry.index());
                continue;
            }
            stream.index = static_cast<uint8_t>(entry.index());
        }
        streams.push_back(stream);
    }
    return streams;
}

Settings::ScreenConfiguration ReadScreenConfiguration(const ControlProto::Resolution& resolution,
                                                      const ControlProto::Position& position) {
    Settings::ScreenConfiguration configuration;
    configuration.width = resolution.width();
    configuration.height = resolution.height();
    configuration.rate = resolution.frequency();
    configuration.posX = position.posx();
    configuration.posY = position.posy();
    configuration.scaling = position.scaling();
    const int rotation = position.rotation();
    // Example: rotation 2 is kept, while 4 or -1 becomes 0.
    configuration.rotation = (rotation >= 1 && rotation <= 3) ? rotation : 0;
    configuration.physicalSize = {};
    return configuration;
}

DisplayConfigResult ReadDisplayConfig(const ControlProto::Reply_DisplayConfig& reply) {
    DisplayConfigResult result;
    result.status = ToDisplayConfigStatus(reply.status());
    result.applied = ReadScreenConfiguration(reply.resolution(), reply.position());
    result.available.reserve(static_cast<size_t>(reply.resolutions_size()));
    for (const auto& resolution : reply.resolutions()) {
        // Only width, height and frequency are copied for the alternatives; position and scaling
        // come with the applied mode alone.
        result.available.push_back({resolution.width(), resolution.height(), resolution.frequency()});
    }
    return result;
}

std::optional<ReceiveEncryption> ReadEncryption(const ControlProto::Encryption& encryption) {
    ReceiveEncryption result;
    if (encryption.key().empty()) {
        // No key means no cipher, not a refusal: the all-zero result is returned as success, and
        // the sizes are not checked.
        return result;
    }
    if (encryption.key().size() != kChaChaKeyLength || encryption.noncelength() != kChaChaNonceLength ||
        encryption.taglength() != kChaChaTagLength) {
        KLOG_ERROR(
            "ctrlchanv2: encryption reply with key {} bytes, nonce {} and tag {} does not fit the cipher "
            "({}/{}/{}); refused",
            encryption.key().size(), encryption.noncelength(), encryption.taglength(), kChaChaKeyLength,
            kChaChaNonceLength, kChaChaTagLength);
        return std::nullopt;
    }
    // The check above pins these to 12 and 16, so narrowing to 16 bits keeps their values.
    result.nonceLength = static_cast<uint16_t>(encryption.noncelength());
    result.tagLength = static_cast<uint16_t>(encryption.taglength());
    result.key.assign(encryption.key().begin(), encryption.key().end());
    return result;
}

InitVRStatusReturnCode ReadInitVRStatus(const ControlProto::Reply_InitVRStatus& reply) {
    return ToReturnCode(reply.status());
}

ControlSession ReadUpdateSession(const ControlProto::UpdateSession& reply) {
    ControlSession session;
    if (reply.has_video()) {
        const auto& video = reply.video();
        session.video.present = true;
        session.video.sessionId = video.sessionid();
        session.video.frameRate = video.framerate();
        session.video.maxBitrate = video.maxbitrate();
    }
    return session;
}
