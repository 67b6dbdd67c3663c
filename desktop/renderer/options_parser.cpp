/*
 * Parses the renderer's command line into a QOZ::Options record with cxxopts. DeclareOptions binds
 * most options straight to fields of the record, and those that need converting to a Held struct;
 * parsing fills both. Convert then checks the required options, resolves the client role, maps
 * names to enum values with fallbacks and checks the display and video size pairs. Help and
 * clear-config return the record early, without those checks; any failed check prints to the error
 * stream and yields null. The held token copies are zero-filled after conversion, and
 * ScrubSecretArguments separately overwrites token values in argv itself.
 */
#include "renderer/options_parser.h"

#include <cxxopts.hpp>

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "engine_utils/engine_utils.h"
#include "options/enum_names.h"

namespace KestroRenderer {

namespace {

constexpr const char* kProgramName = "Rezovav Evovir";
constexpr const char* kDescription =
    "This is the native renderer for the Kestro Client, it's intended to be used with the Electron launcher and "
    "not standalone";

// Values that ParseOptions holds before converting them into the record.
struct Held {
    // Empty when not given; Convert then defaults to Legacy.
    std::string vmProvider;
    std::string token;
    std::string usbToken;
    std::string secondaryToken;
    std::string role;
    std::string tokenPermissions;
    bool secondary = false;
    std::string metricsSender;
    // Copied to the record only when --output-id is given.
    uint8_t outputId = 0;
    std::string clipboardSync;
    bool hevc = false;
    std::string videoRenderer;
    std::string videoDecoder;
    std::string videoPainter;
    std::string videoDecodingMode;
    std::string videoChroma;
    std::string videoCodec;
    std::string decoding;
    std::string rendering;
    std::string audioCodec;
    std::string useMic;
    bool enableMic = false;
    std::string streamingProfile;
    std::string useCef;
    std::string cefUseGpu;
    // The fair-use and timeout values are copied into the record even when not given, so they are
    // 0 then.
    int32_t fairUseTotal = 0;
    int32_t fairUseUsage = 0;
    std::string fitToScreen;
    bool localStreamer = false;
    std::string stdLogfile;
    std::string logLevel;
    std::string elkLogLevel;
    int32_t maxStartupTimeout = 0;
    bool disableStateTimeout = false;
    std::string mouseControl;
    bool help = false;
};

// Writes the text and a newline, flushing the stream.
void Line(std::ostream& stream, const std::string& text) { stream << text << std::endl; }

// The bound variables are written during table.parse; a record field bound here keeps its earlier
// value when its option is absent.
void DeclareOptions(cxxopts::Options& table, QOZ::Options& o, Held& h) {
    using cxxopts::value;
    // Only disable-state-timeout has an explicit default; every other target stays untouched when
    // its option is absent, which is why Convert tests presence with given.count.
    table.add_options()
        ("ip", "VM IP", value<std::string>(o.ip))
        ("port", "VM Port", value<uint16_t>(o.port))
        ("mirabole-url", "Mirabole URL", value<std::string>(o.mirabole_url))
        ("vm-uuid", "VM UUID", value<std::string>(o.vm_uuid))
        ("vm-session-id", "VM Session ID", value<std::string>(o.vm_session_id))
        ("vm-provider", "The VM provider (`legacy` or `openstack`, case insensitive)",
         value<std::string>(h.vmProvider))
        ("t,token", "Auth Token to use for remote VM (agent must be present)", value<std::string>(h.token))
        ("usb-token", "USB Auth Token to use for remote VM (agent must be present)",
         value<std::string>(h.usbToken))
        ("a,agent", "Agent to use for remote VM (token must be present)", value<std::string>(o.agent))
        ("secondary-token",
         "Secondary Auth Token (for other screen) to use for remote VM (agent must be present) [DEPRECATED]",
         value<std::string>(h.secondaryToken))
        ("r,role", "Role for the renderer (mainscreen | extrascreen) [DEPRECATED]", value<std::string>(h.role))
        ("token-permissions", "Permissions associated to the token", value<std::string>(h.tokenPermissions))
        ("secondary", "enable secondary clients (require --token-permissions)", value<bool>(h.secondary))
        ("session-id", "Streaming session ID", value<std::string>(o.session_id))
        ("user-uuid", "Launcher user UUID", value<std::string>(o.user_uuid))
        ("device-id", "Launcher device ID", value<std::string>(o.device_id))
        ("speedtest-url", "Speedtest URL", value<std::string>(o.speedtest_url))
        ("metrics-url", "Metrics URL", value<std::string>(o.metrics_url))
        ("metrics-sender", "Decide what to use as a sender (defaults to Legacy, i.e VMP)",
         value<std::string>(h.metricsSender))
        ("messaging-url", "Custom messaging URL for queries not based on the Mirabole URL",
         value<std::string>(o.messaging_url))
        ("branch", "vm environment (deprecated)", value<std::string>(o.branch))
        ("vm-env", "vm environment", value<std::string>(o.vm_env))
        ("launcher-env", "launcher environment", value<std::string>(o.launcher_env))
        ("b,bitrate", "Video bitrate in bits/sec", value<uint32_t>(o.bitrate))
        ("max-framerate", "Max framerate in frame per second", value<float>(o.max_framerate))
        ("o,output-id", "Which remote screen do you want", value<uint8_t>(h.outputId))
        ("clipboard-sync", "enable or disable clipboard synchronization", value<std::string>(h.clipboardSync))
        ("hevc", "use hevc encoding & decoding (DEPRECATED)", value<bool>(h.hevc))
        ("d,dynamic", "Ask dynamic quality instead of bitrate", value<bool>(o.dynamic))
        ("video-renderer", "Define which renderer implementation to use", value<std::string>(h.videoRenderer))
        ("video-decoder", "Define which decoder implementation to use", value<std::string>(h.videoDecoder))
        ("video-painter", "Define which painter implementation to use", value<std::string>(h.videoPainter))
        ("video-decoding-mode", "Define which decoding mode to use", value<std::string>(h.videoDecodingMode))
        ("video-chroma", "Define which video chroma subsampling", value<std::string>(h.videoChroma))
        ("video-codec", "Define which codec to use", value<std::string>(h.videoCodec))
        ("decoding", "Define which decoding mode to use (DEPRECATED)", value<std::string>(h.decoding))
        ("rendering", "Define which rendering mode to use (DEPRECATED)", value<std::string>(h.rendering))
        ("audio-codec", "codec which will be used for audio out", value<std::string>(h.audioCodec))
        ("use-mic", "enable/disable microphone feature", value<std::string>(h.useMic))
        ("enable-mic", "overrides the initial microphone state configuration", value<bool>(h.enableMic))
        ("streaming-profile", "streaming profile to use. Values: speed (default), reliability",
         value<std::string>(h.streamingProfile))
        ("disable-audio-jitter", "disable audio jitter", value<bool>(o.disable_audio_jitter))
        ("use-cef", "render overlay with cef", value<std::string>(h.useCef))
        ("cef-use-gpu", "use hardware acceleration for cef", value<std::string>(h.cefUseGpu))
        ("url", "url for cef", value<std::string>(o.url))
        ("cef-locale", "set the locale that will be used in CEF", value<std::string>(o.cef_locale))
        ("display-safe-mode", "use default Zelno Display", value<bool>(o.display_safe_mode))
        ("display-width", "set display width (if set, --display-height required", value<uint16_t>(o.display_width))
        ("display-height", "set display height (if set, --display-width", value<uint16_t>(o.display_height))
        ("fair-use-total", "fair-use monthly quota, in seconds", value<int32_t>(h.fairUseTotal))
        ("fair-use-usage", "fair-use consumed this month, in seconds", value<int32_t>(h.fairUseUsage))
        ("fair-use-threshold", "fair-use warning threshold, as a fraction (e.g. 0.85)",
         value<float>(o.fair_use_threshold))
        ("fair-use-renewal-date", "fair-use renewal date, ISO-8601 with timezone",
         value<std::string>(o.fair_use_renewal_date))
        ("display-rate", "set display rate (if set, --display-width", value<float>(o.display_rate))
        ("display-edid",
         "filepath to an edid to be used instead of current screen (it will always use this one during the "
         "session)",
         value<std::vector<std::string>>(o.display_edid))
        ("video-width", "set the video width wanted", value<uint16_t>(o.video_width))
        ("video-height", "set the video height wanted", value<uint16_t>(o.video_height))
        ("video-rate", "set the video rate wanted", value<float>(o.video_rate))
        ("server", "run in server mode (wait for outside instructions)", value<bool>(o.server))
        ("fit-to-screen", "start with fit to screen set at the given value (true|false)",
         value<std::string>(h.fitToScreen))
        ("disable-automatic-framerate", "disable automatic framerate adjustment",
         value<bool>(o.disable_automatic_framerate))
        ("clear-config", "remove the config file", value<bool>(o.clear_config))
        ("local-streamer", "connect to a local streamer", value<bool>(h.localStreamer))
        ("std-logfile", "name of the file containing the application's standad outputs",
         value<std::string>(h.stdLogfile))
        ("log-level", "set logging verbosity", value<std::string>(h.logLevel))
        ("with-elk", "activate log push with OpenTelemetry to our ELK", value<bool>(o.with_elk))
        ("elk-log-level",
         "specify the level of logs sent to ELK. Values: trace (default), debug, info, warn, error, fatal. "
         "Ineffective without the option '--with-elk'",
         value<std::string>(h.elkLogLevel))
        ("disable-sentry", "Disable sentry crash handler", value<bool>(o.disable_sentry))
        ("max-startup-timeout", "Maximum startup timeout set by caller in seconds (0 means no timeout)",
         value<int32_t>(h.maxStartupTimeout))
        ("disable-state-timeout", "Disable timeouts which could be triggered between two renderer states",
         value<bool>(h.disableStateTimeout)->default_value("false"))
        ("max-screen-count", "Maximum number of screens allowed to be used", value<uint8_t>(o.max_screen_count))
        ("disable-444", "Disable support of 444 video chroma", value<bool>(o.disable_444))
        ("max-width", "Maximum width allowed to be used (mandatory)", value<uint16_t>(o.max_width))
        ("max-height", "Maximum height allowed to be used (mandatory)", value<uint16_t>(o.max_height))
        ("mouse-control", "Set mouse control mode at startup (options: user, smart, defaults to undefined)",
         value<std::string>(h.mouseControl))
        ("h,help", "Print help", value<bool>(h.help));
}

// Sets known to whether the name matched and returns the matched value or the fallback; callers
// share one flag, which each call overwrites.
template <typename E>
E LookUpOr(const std::string& text, E fallback, bool& known) {
    const auto found = QOZ::EnumFromName<E>(text);
    known = found.has_value();
    return found.value_or(fallback);
}

// An unknown name is reported on the normal output stream, not the error stream, and parsing goes
// on with Default.
RendererType ParseRendererType(const std::string& text, std::ostream& out) {
    bool known = false;
    const auto type = LookUpOr(text, RendererType::Default, known);
    if (!known) {
        Line(out, "Unknown renderer type " + text + ", falling back to default");
    }
    return type;
}

// Works like ParseRendererType, for decoding modes; used by both --decoding and
// --video-decoding-mode.
DecodingMode ParseDecodingMode(const std::string& text, std::ostream& out) {
    bool known = false;
    const auto mode = LookUpOr(text, DecodingMode::Default, known);
    if (!known) {
        Line(out, "Unknown decoding mode " + text + ", falling back to default");
    }
    return mode;
}

// The role of steps that choose it; false after a printed failure.
bool ResolveRole(const cxxopts::ParseResult& given, const cxxopts::Options& table, QOZ::Options& o, Held& h,
                 std::ostream& out, std::ostream& err) {
    // The deprecated secondary-token comes before --role and the token and agent rules: it fills
    // both token fields and a secondary role, and still needs an agent unless --local-streamer is
    // given.
    if (given.count("secondary-token")) {
        Line(out, "Use of deprecated secondary-token option");
        o.token = QOZ::SecretString(h.secondaryToken);
        o.secondary_token = QOZ::SecretString(h.secondaryToken);
        o.role = QOZ::ClientRole(true, static_cast<uint16_t>(7));
        if (!h.localStreamer && !given.count("agent")) {
            Line(err, "You need to specify an agent");
            return false;
        }
        return true;
    }
    // --role alone needs neither token nor agent; only the two role names below are accepted.
    if (given.count("role")) {
        Line(out, "Use of deprecated role option : " + h.role);
        if (h.role == "extrascreen") {
            o.role = QOZ::ClientRole(true, static_cast<uint16_t>(135));
        } else if (h.role == "mainscreen") {
            o.role = QOZ::ClientRole(false, static_cast<uint16_t>(511));
        } else {
            Line(err, "Unknown role" + h.role);
            return false;
        }
        return true;
    }
    // From here, token and agent are both required unless --local-streamer is given.
    if (!h.localStreamer && (!given.count("token") || !given.count("agent"))) {
        Line(err, "Token AND agent need to be specified, if connecting to a local streamer use --local-streamer");
        Line(out, table.help({"", "Debug"}));
        return false;
    }
    // --secondary and --token-permissions must come together; permissions "read" give the role
    // text "read,vmproxy".
    if (h.secondary) {
        if (h.tokenPermissions.empty()) {
            Line(err, "token permissions has not been set");
            return false;
        }
        o.role = QOZ::ClientRole(true, h.tokenPermissions + ",vmproxy");
    } else {
        if (!h.tokenPermissions.empty()) {
            Line(err, "secondary has not been set");
            return false;
        }
        // The main-screen role, the same value as --role mainscreen.
        o.role = QOZ::ClientRole(false, static_cast<uint16_t>(511));
    }
    return true;
}

std::unique_ptr<QOZ::Options> Convert(const cxxopts::ParseResult& given, const cxxopts::Options& table,
                                      std::unique_ptr<QOZ::Options> record, Held& h, std::ostream& out,
                                      std::ostream& err) {
    QOZ::Options& o = *record;
    // Presence comes from the parse result, not from the value, so an option given with an empty
    // or default value still counts.
    const auto has = [&given](const char* name) { return given.count(name) > 0; };
    // Tokens are wrapped only when given; ParseOptions zero-fills the held strings after Convert
    // returns.
    if (has("token")) {
        o.token = QOZ::SecretString(h.token);
    }
    if (has("usb-token")) {
        o.usb_token = QOZ::SecretString(h.usbToken);
    }

    // ip and port may also come as the two positional arguments.
    if (!has("ip") || !has("port")) {
        Line(err, "You need at least an ip and a port");
        Line(out, table.help({"", "Debug"}));
        return nullptr;
    }
    if (!has("max-width") || !has("max-height")) {
        Line(err, "max-width and max-height options are mandatory");
        return nullptr;
    }
    // The role is resolved after the ip, port and maximum-size checks, so their messages come
    // first.
    if (!ResolveRole(given, table, o, h, out, err)) {
        return nullptr;
    }
    // An absent bitrate is replaced by the record's default, whatever the record held before.
    if (!has("bitrate")) {
        o.bitrate = QOZ::Options::kDefaultBitrate;
    }
    const auto& trueWords = QOZ::TrueWords();
    // use-cef and cef-use-gpu accept only the exact word "true", while use-mic, clipboard-sync and
    // fit-to-screen accept any of the shared true words.
    if (has("use-cef")) {
        o.use_cef = h.useCef == "true";
    }
    if (has("use-mic")) {
        o.use_mic = trueWords.contains(h.useMic);
    }
    if (has("clipboard-sync")) {
        o.clipboard_sync = trueWords.contains(h.clipboardSync);
    }
    if (has("enable-mic")) {
        o.enable_mic = h.enableMic;
    }
    if (has("cef-use-gpu")) {
        o.cef_use_gpu = h.cefUseGpu == "true";
    }
    if (has("fit-to-screen")) {
        // Records that the option was given at all, so a false value can be told from no value.
        o.fit_to_screen_given = true;
        o.fit_to_screen = trueWords.contains(h.fitToScreen);
    }
    if (has("output-id")) {
        o.output_id = h.outputId;
    }
    // One flag serves every LookUpOr below; each call sets it before it is read.
    bool known = false;
    if (has("streaming-profile")) {
        // An unknown profile falls back to Speed, reported on the error stream.
        o.streaming_profile = LookUpOr(h.streamingProfile, QOZ::StreamingProfile::Speed, known);
        if (!known) {
            Line(err, "Unknown streaming profile '" + h.streamingProfile + "'. Falling back to default profile");
        }
    }
    if (has("audio-codec")) {
        o.audio_codec = LookUpOr(h.audioCodec, AudioCodecEnum::Default, known);
        if (!known) {
            Line(err, "Unknown audio codec '" + h.audioCodec + "'. Falling back to default codec");
        }
    }
    // --hevc is applied before --video-codec, so when both are given --video-codec decides the
    // codec.
    if (has("hevc")) {
        Line(out, "--hevc is deprecated");
        o.video_codec = h.hevc ? VideoCodecEnum::H265 : VideoCodecEnum::H264;
    }
    if (has("video-codec")) {
        o.video_codec = LookUpOr(h.videoCodec, VideoCodecEnum::Default, known);
        if (!known) {
            Line(out, "Unknown video codec " + h.videoCodec + ", falling back to default");
        }
    }
    if (has("video-decoder")) {
        o.decoder_type = LookUpOr(h.videoDecoder, DecoderType::Default, known);
        if (!known) {
            Line(out, "Unknown video decoder type " + h.videoDecoder + ", falling back to default");
        }
    }
    // --video-decoding-mode is applied after --decoding and overrides it when both are given.
    if (has("decoding")) {
        Line(out, "--decoding is deprecated");
        o.decoding_mode = ParseDecodingMode(h.decoding, out);
    }
    if (has("video-decoding-mode")) {
        o.decoding_mode = ParseDecodingMode(h.videoDecodingMode, out);
    }
    // --video-renderer is applied afterwards and overrides the renderer type; the name
    // "Apple_Metal" also sets the Metal painter, which --video-painter can still change.
    if (has("rendering")) {
        Line(out, "--rendering is deprecated");
        o.renderer_type = ParseRendererType(h.rendering, out);
        if (h.rendering == "Apple_Metal") {
            o.painter_type = PainterType::Metal;
        }
    }
    if (has("video-renderer")) {
        o.renderer_type = ParseRendererType(h.videoRenderer, out);
    }
    if (has("video-painter")) {
        o.painter_type = LookUpOr(h.videoPainter, PainterType::Default, known);
        // MetalSoft is always replaced by MetalFFmpeg, so this option never leaves MetalSoft in
        // the record.
        if (o.painter_type == PainterType::MetalSoft) {
            o.painter_type = PainterType::MetalFFmpeg;
        }
        if (!known) {
            Line(out, "Unknown painter type " + h.videoPainter + ", falling back to default");
        }
    }
    if (has("video-chroma")) {
        o.video_chroma = QOZ::ParseVideoChroma(h.videoChroma);
        // ParseVideoChroma gives Undefined for unknown text, and Default is stored in its place.
        if (o.video_chroma == VideoChroma::Undefined) {
            Line(out, "Unknown video chroma " + h.videoChroma + ", falling back to default");
            o.video_chroma = VideoChroma::Default;
        }
    }
    if (has("std-logfile")) {
        o.std_logfile = h.stdLogfile;
    }
    if (has("log-level")) {
        // The name is lower-cased as ASCII and "warn" becomes "warning" before the lookup, so
        // "WARN" is looked up as "warning".
        std::string lowered = h.logLevel;
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (lowered == "warn") {
            lowered = "warning";
        }
        if (const auto level = QOZ::EnumFromName<Kestro::LogLevel>(lowered)) {
            o.log_level = *level;
        } else {
            // The record's current level is kept and named in the message.
            Line(out, "Unknown maximum loglevel named '" + h.logLevel + "', falling back to default (" +
                          QOZ::LogLevelName(o.log_level) + ")");
        }
    }
    if (has("elk-log-level")) {
        // with_elk is already filled by the parse, so the order of the two options on the command
        // line does not matter.
        if (!o.with_elk) {
            Line(out, "Ignore option elk-log-level because it requires option with-elk");
        } else {
            // An unknown name leaves the optional level empty.
            o.elk_log_level = QOZ::EnumFromName<Kestro::LogLevel>(h.elkLogLevel);
            if (!o.elk_log_level) {
                Line(out, "Unknown ELK maximum loglevel '" + h.elkLogLevel + "', falling back to default");
            }
        }
    }
    o.max_startup_timeout = h.maxStartupTimeout;
    o.fair_use_total = h.fairUseTotal;
    o.fair_use_usage = h.fairUseUsage;
    // disable-state-timeout is copied as parsed, false by its declared default.
    o.disable_state_timeout = h.disableStateTimeout;
    if (has("mouse-control")) {
        // An unknown mouse-control name becomes Undefined without any message, since known is not
        // checked here.
        o.mouse_control = LookUpOr(h.mouseControl, MouseControl::Undefined, known);
    }
    // max-framerate is required, but this check runs only after every conversion above.
    if (!has("max-framerate")) {
        Line(err, "No max framerate set, please set one");
        return nullptr;
    }
    // The display size needs both sizes and, with a width, a rate: width 1920 alone fails on the
    // missing height, and a height alone fails on the missing width.
    if (o.display_width != 0) {
        if (o.display_height == 0) {
            Line(err, "Invalid display size, --display-height needs to be set");
            return nullptr;
        }
        if (o.display_rate == 0.0f) {
            Line(err, "Invalid display rate, --display-rate needs to be set");
            return nullptr;
        }
    } else if (o.display_height != 0) {
        Line(err, "Invalid display size, --display-width needs to be set");
        return nullptr;
    }
    // Display sizes above the required maximums are clamped with a message, not rejected: width
    // 3840 with max-width 2560 becomes 2560.
    if (o.display_width > o.max_width) {
        Line(err, "Display width was automatically set to max_width (i.e " + std::to_string(o.max_width) + ")");
        o.display_width = o.max_width;
    }
    if (o.display_height > o.max_height) {
        Line(err,
             "Display height was automatically set to max_height (i.e " + std::to_string(o.max_height) + ")");
        o.display_height = o.max_height;
    }
    // Mirrors the display check, with height leading: a video height needs a width and a rate.
    if (o.video_height != 0) {
        if (o.video_width == 0) {
            Line(err, "Invalid video size, --video-width needs to be set");
            return nullptr;
        }
        if (o.video_rate == 0.0f) {
            Line(err, "Invalid video rate, --video-rate needs to be set");
            return nullptr;
        }
    } else if (o.video_width != 0) {
        Line(err, "Invalid video size, --video-height needs to be set");
        return nullptr;
    }
    // Without a session id a generated dev id is used and printed.
    if (o.session_id.empty()) {
        o.session_id = GenerateDevId();
        Line(out, "Not session_id found. A dev one has been generated: " + o.session_id);
    }
    // An empty provider defaults to Legacy, but an unknown name that was given fails.
    if (h.vmProvider.empty()) {
        Line(out, "No VM Provider given, defaulting to Legacy");
        o.vm_provider = QOZ::VmProvider::Legacy;
    } else if (const auto provider = QOZ::EnumFromName<QOZ::VmProvider>(h.vmProvider)) {
        o.vm_provider = *provider;
    } else {
        Line(err, "Unknown VM Provider " + h.vmProvider);
        return nullptr;
    }
    // The metric sender is optional; when given, it must be a known name.
    if (!h.metricsSender.empty()) {
        if (const auto sender = QOZ::EnumFromName<QOZ::MetricSenderType>(h.metricsSender)) {
            o.metric_sender = *sender;
        } else {
            Line(err, "Unknown Metric Sender Type " + h.metricsSender);
            return nullptr;
        }
    }
    // Checked after the chroma fallback, so only an explicit VC444 can conflict with
    // --disable-444.
    if (o.video_chroma == VideoChroma::VC444 && o.disable_444) {
        Line(err, "Cannot set VC444 because disable-444 capability overrides over video chroma option");
        return nullptr;
    }
    return record;
}

// Overwrites a C string in place, keeping its length.
void Blank(char* text) {
    // Null is skipped; each character becomes 'x', so "abc" becomes "xxx".
    if (text != nullptr) {
        std::memset(text, 'x', std::strlen(text));
    }
}

}  // namespace

std::unique_ptr<QOZ::Options> ParseOptions(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err) {
    // The record and the held values must outlive table.parse, which writes into them through the
    // bindings.
    auto record = std::make_unique<QOZ::Options>();
    Held held;
    cxxopts::Options table(kProgramName, kDescription);
    // Unrecognised options are accepted instead of raising a parse error.
    table.allow_unrecognised_options();
    table.custom_help("[OPTION...]");
    table.positional_help("ip port");
    DeclareOptions(table, *record, held);
    // The first two positional arguments fill ip and port.
    table.parse_positional({"ip", "port"});

    try {
        const cxxopts::ParseResult given = table.parse(argc, argv);
        if (given.count("help")) {
            Line(out, table.help({"", "Debug"}));
            record->exit_requested = true;
            return record;
        }
        // A vm-env of "unknown" is replaced by the deprecated --branch value.
        if (record->vm_env == "unknown") {
            record->vm_env = record->branch;
        }
        // --clear-config skips Convert entirely, so none of the required-option checks apply.
        if (given.count("clear-config")) {
            return record;
        }
        auto result = Convert(given, table, std::move(record), held, out, err);
        // The held copies are zero-filled whether Convert succeeded or not; the record keeps its
        // SecretString copies.
        held.token.assign(held.token.size(), '\0');
        held.usbToken.assign(held.usbToken.size(), '\0');
        held.secondaryToken.assign(held.secondaryToken.size(), '\0');
        return result;
    } catch (const cxxopts::exceptions::exception& e) {
        Line(err, std::string("error parsing options: ") + e.what());
        return nullptr;
    }
}

// Writes to standard output and standard error.
std::unique_ptr<QOZ::Options> ParseOptions(int argc, const char* const* argv) {
    return ParseOptions(argc, argv, std::cout, std::cerr);
}

void ScrubSecretArguments(int argc, char** argv) {
    // Only the token options are scrubbed: these long forms and the short -t.
    static constexpr std::string_view kLong[] = {"--token", "--usb-token", "--secondary-token"};
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr) {
            continue;
        }
        const std::string_view text(arg);
        // A bare "--" ends the scan; the arguments after it are left as they are.
        if (text == "--") {
            break;
        }
        bool separateValue = text == "-t";
        // An attached value is blanked in place: "-tabc" becomes "-txxx".
        if (!separateValue && text.size() > 2 && text.substr(0, 2) == "-t" && text[1] != '-') {
            Blank(arg + 2);  // "-tVALUE"
            continue;
        }
        // "--token=abc" becomes "--token=xxx", while "--token" alone marks the next argument for
        // blanking.
        for (const std::string_view name : kLong) {
            if (text == name) {
                separateValue = true;
            } else if (text.size() > name.size() && text.substr(0, name.size()) == name &&
                       text[name.size()] == '=') {
                Blank(arg + name.size() + 1);
            }
        }
        // The value argument is skipped after blanking, so it is not examined as an option itself;
        // a trailing flag with no value blanks nothing.
        if (separateValue && i + 1 < argc) {
            Blank(argv[++i]);
        }
    }
}

}  // namespace KestroRenderer
