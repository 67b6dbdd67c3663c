// The parsed command line of the viewer: one record, filled once by the
// front end before the application is built, then shared read-only by every
// component (any thread may read it; nobody writes it after start-up).
// Tokens are secret values: they never reach a log line in clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_role/client_role.h"
#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "logger/log_level.h"
#include "settings/setting_records.h"
#include "values/secret.h"
#include "values/streaming_profile.h"
#include "values/video_chroma.h"
#include "video/pipeline_kinds.h"

namespace QOZ {

// Numeric values are fixed. EnumFromName maps "legacy", "openstack" and "unknown" onto them in any
// letter case.
enum class VmProvider : int32_t { Legacy = 0, OpenStack = 1, Unknown = 2 };
// The option record defaults to Legacy, not Undefined. The texts "undefined", "legacy" and
// "launcher" each select one value.
enum class MetricSenderType : int32_t { Undefined = 0, Legacy = 1, Launcher = 2 };

// Every member holds its default in place, so a record built with no options given is already
// complete. The three constants are the starting values of bitrate, max_screen_count and
// max_framerate.
struct Options {
    static constexpr uint32_t kDefaultBitrate = 20000000;
    static constexpr uint8_t kDefaultMaxScreenCount = 2;
    static constexpr float kDefaultMaxFramerate = 240.0f;

    std::string text;  // unused by the engine
    std::string launcher_env = "unknown";
    // Starts at Verbose. elk_log_level below is a separate level and stays empty unless it is set.
    Kestro::LogLevel log_level = Kestro::LogLevel::Verbose;
    bool server = false;
    std::string ip;
    uint16_t port = 0;
    std::string mirabole_url;
    VmProvider vm_provider = VmProvider::Legacy;
    std::string vm_uuid;
    std::string vm_session_id;
    SecretString token;
    SecretString usb_token;
    std::string agent;
    ClientRole role{false, static_cast<uint16_t>(511)};
    SecretString secondary_token;
    std::string speedtest_url;
    std::string metrics_url;
    MetricSenderType metric_sender = MetricSenderType::Legacy;
    std::string messaging_url;
    std::string session_id;
    std::string user_uuid;
    std::string device_id;
    std::string branch = "unknown";
    std::string vm_env = "unknown";
    bool use_mic = true;
    // Empty until set, which keeps "unset" apart from an explicit false. use_mic beside it always
    // holds a value and is true by default.
    std::optional<bool> enable_mic;
    bool disable_audio_jitter = false;
    bool clipboard_sync = true;
    MouseControl mouse_control = MouseControl::Undefined;
    std::optional<std::string> std_logfile;
    // Empty until set. OutputId() reads it as 0 in that case.
    std::optional<uint8_t> output_id;
    StreamingProfile streaming_profile = StreamingProfile::Speed;
    uint32_t bitrate = kDefaultBitrate;
    bool dynamic = false;
    bool disable_automatic_framerate = false;
    int32_t reserved1 = 0;
    RendererType renderer_type = RendererType::Default;
    DecoderType decoder_type = DecoderType::Default;
    PainterType painter_type = PainterType::Default;
    VideoCodecEnum video_codec = VideoCodecEnum::Default;
    VideoChroma video_chroma = VideoChroma::Default;
    DecodingMode decoding_mode = DecodingMode::Default;
    AudioCodecEnum audio_codec = AudioCodecEnum::Default;
    bool display_safe_mode = false;
    // Display and video width, height and rate all start at 0.
    uint16_t display_width = 0;
    uint16_t display_height = 0;
    float display_rate = 0.0f;
    std::vector<std::string> display_edid;
    bool fit_to_screen_given = false;
    bool fit_to_screen = true;
    uint16_t video_width = 0;
    uint16_t video_height = 0;
    float video_rate = 0.0f;
    int64_t fair_use_total = 0;
    int64_t fair_use_usage = 0;
    float fair_use_threshold = 0.0f;
    std::string fair_use_renewal_date;
    bool use_cef = true;
    bool cef_use_gpu = true;
    std::string url;
    std::string cef_locale;
    int32_t reserved2 = 0;
    bool clear_config = false;
    bool with_elk = false;
    std::optional<Kestro::LogLevel> elk_log_level;
    bool disable_sentry = false;
    int64_t max_startup_timeout = 0;  // seconds, 0: none
    bool disable_state_timeout = false;
    bool exit_requested = false;
    // Starts at 2, and max_framerate starts at 240. max_width and max_height start at 0 instead.
    uint8_t max_screen_count = kDefaultMaxScreenCount;
    bool disable_444 = false;
    float max_framerate = kDefaultMaxFramerate;
    uint16_t max_width = 0;
    uint16_t max_height = 0;

    // The output this client shows: the option's value, 0 when absent.
    uint8_t OutputId() const { return output_id.value_or(0); }
};

}  // namespace QOZ
