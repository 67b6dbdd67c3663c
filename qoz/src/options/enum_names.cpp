/*
 * Turns option texts into the option record's enumerations, and turns log levels back into text.
 * Each EnumFromName specialisation holds a constant table of name and value pairs and passes it to
 * Find. Find scans the table in order and returns the first value whose name matches under
 * EqualsAsciiNoCase, so a table may spell its names in any case. ParseVideoChroma and TrueWords
 * compare exactly instead. All tables are constant.
 */
#include "options/enum_names.h"

#include <array>
#include <utility>

namespace QOZ {

namespace {

// Scans linearly over at most sixteen entries. The names in each table are distinct even after
// folding, so the first match is the only one. An unknown or empty name falls through to nullopt.
template <typename E, std::size_t N>
std::optional<E> Find(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view name) {
    for (const auto& [text, value] : table) {
        if (EqualsAsciiNoCase(text, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Changes only ASCII A-Z. Every other byte passes unchanged, including bytes above 0x7F, so
// accented letters must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    // The length check lets the loop index b with a's index. An empty text is refused even against
    // another empty text. Example: "OpenGL " (7 bytes) against "opengl" (6 bytes) fails here.
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Example: "WARNING" against "warning" folds each pair, 'W' to 'w' and so on, and returns
        // true after 7 matching bytes.
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

template <>
std::optional<Kestro::LogLevel> EnumFromName<Kestro::LogLevel>(std::string_view name) {
    using L = Kestro::LogLevel;
    static constexpr std::array<std::pair<std::string_view, L>, 6> kTable{{
        {"verbose", L::Verbose}, {"debug", L::Debug}, {"info", L::Info},
        {"warning", L::Warning}, {"error", L::Error}, {"fatal", L::Fatal},
    }};
    return Find(kTable, name);
}

template <>
std::optional<RendererType> EnumFromName<RendererType>(std::string_view name) {
    using R = RendererType;
    static constexpr std::array<std::pair<std::string_view, R>, 8> kTable{{
        {"undefined", R::Undefined}, {"default", R::Default}, {"avfoundation", R::AvFoundation},
        {"opengl", R::OpenGL}, {"vax11", R::VaX11}, {"drm", R::Drm}, {"d3d11", R::D3D11},
        {"mediacodec", R::MediaCodec},
    }};
    return Find(kTable, name);
}

template <>
std::optional<DecoderType> EnumFromName<DecoderType>(std::string_view name) {
    using D = DecoderType;
    static constexpr std::array<std::pair<std::string_view, D>, 9> kTable{{
        {"undefined", D::Undefined}, {"default", D::Default}, {"mediacodec", D::MediaCodec},
        {"mediacodecuntunneled", D::MediaCodecUntunneled}, {"mpp", D::Mpp}, {"vaapi", D::VaApi},
        {"avfoundation", D::AvFoundation}, {"dxva2", D::Dxva2}, {"ffmpeg", D::FFmpeg},
    }};
    return Find(kTable, name);
}

template <>
std::optional<PainterType> EnumFromName<PainterType>(std::string_view name) {
    using P = PainterType;
    // This table spells its names in mixed case. That changes nothing, because both sides are
    // folded, so "avdrmegl" still finds AvDrmEGL.
    static constexpr std::array<std::pair<std::string_view, P>, 16> kTable{{
        {"Undefined", P::Undefined}, {"Default", P::Default}, {"DirectX", P::DirectX},
        {"DXVA2", P::DXVA2}, {"Metal", P::Metal}, {"MetalSoft", P::MetalSoft},
        {"MetalFFmpeg", P::MetalFFmpeg}, {"AvFoundation", P::AvFoundation}, {"MediaCodec", P::MediaCodec},
        {"OpenGL", P::OpenGL}, {"OpenGLES", P::OpenGLES}, {"GLX", P::GLX}, {"VaX11", P::VaX11},
        {"VaEGL", P::VaEGL}, {"Drm", P::Drm}, {"AvDrmEGL", P::AvDrmEGL},
    }};
    return Find(kTable, name);
}

template <>
std::optional<DecodingMode> EnumFromName<DecodingMode>(std::string_view name) {
    using M = DecodingMode;
    static constexpr std::array<std::pair<std::string_view, M>, 11> kTable{{
        {"undefined", M::Undefined}, {"default", M::Default}, {"software", M::Software}, {"cuda", M::CUDA},
        {"dxva2", M::DXVA2}, {"avfoundation", M::AvFoundation}, {"mediacodec", M::MediaCodec},
        {"vaapi", M::Vaapi}, {"mpp", M::Mpp}, {"vdpau", M::VDPAU}, {"raspi", M::Raspi},
    }};
    return Find(kTable, name);
}

template <>
std::optional<VideoCodecEnum> EnumFromName<VideoCodecEnum>(std::string_view name) {
    using V = VideoCodecEnum;
    static constexpr std::array<std::pair<std::string_view, V>, 5> kTable{{
        {"undefined", V::Undefined}, {"default", V::Default}, {"h264", V::H264}, {"h265", V::H265},
        {"av1", V::AV1},
    }};
    return Find(kTable, name);
}

template <>
std::optional<AudioCodecEnum> EnumFromName<AudioCodecEnum>(std::string_view name) {
    using A = AudioCodecEnum;
    static constexpr std::array<std::pair<std::string_view, A>, 5> kTable{{
        {"undefined", A::Undefined}, {"default", A::Default}, {"opus", A::Opus}, {"pcm", A::Pcm},
        {"flac", A::Flac},
    }};
    return Find(kTable, name);
}

template <>
std::optional<StreamingProfile> EnumFromName<StreamingProfile>(std::string_view name) {
    using S = StreamingProfile;
    static constexpr std::array<std::pair<std::string_view, S>, 4> kTable{{
        {"undefined", S::Undefined}, {"speed", S::Speed}, {"reliability", S::Reliability}, {"manual", S::Manual},
    }};
    return Find(kTable, name);
}

template <>
std::optional<MouseControl> EnumFromName<MouseControl>(std::string_view name) {
    using M = MouseControl;
    static constexpr std::array<std::pair<std::string_view, M>, 3> kTable{{
        {"user", M::User}, {"smart", M::Smart}, {"undefined", M::Undefined},
    }};
    return Find(kTable, name);
}

template <>
std::optional<VmProvider> EnumFromName<VmProvider>(std::string_view name) {
    using V = VmProvider;
    static constexpr std::array<std::pair<std::string_view, V>, 3> kTable{{
        {"legacy", V::Legacy}, {"openstack", V::OpenStack}, {"unknown", V::Unknown},
    }};
    return Find(kTable, name);
}

template <>
std::optional<MetricSenderType> EnumFromName<MetricSenderType>(std::string_view name) {
    using M = MetricSenderType;
    static constexpr std::array<std::pair<std::string_view, M>, 3> kTable{{
        {"undefined", M::Undefined}, {"legacy", M::Legacy}, {"launcher", M::Launcher},
    }};
    return Find(kTable, name);
}

// These names start with a capital, but EnumFromName<Kestro::LogLevel> folds case, so each text
// returned here parses back to the same level. Any level outside the six cases, such as Off, gives
// an empty string.
std::string LogLevelName(Kestro::LogLevel level) {
    switch (level) {
        case Kestro::LogLevel::Verbose:
            return "Verbose";
        case Kestro::LogLevel::Debug:
            return "Debug";
        case Kestro::LogLevel::Info:
            return "Info";
        case Kestro::LogLevel::Warning:
            return "Warning";
        case Kestro::LogLevel::Error:
            return "Error";
        case Kestro::LogLevel::Fatal:
            return "Fatal";
        default:
            return {};
    }
}

// There is no failure result. Any other text, including lower-case "default" or an empty text,
// gives Undefined.
VideoChroma ParseVideoChroma(std::string_view text) {
    if (text == "Default") {
        return VideoChroma::Default;
    }
    if (text == "420") {
        return VideoChroma::VC420;
    }
    if (text == "444") {
        return VideoChroma::VC444;
    }
    return VideoChroma::Undefined;
}

// Built once on first call and kept for the life of the program. std::less<> lets callers look up
// a std::string_view without building a std::string. "True" and "ON" are not members.
const std::set<std::string, std::less<>>& TrueWords() {
    static const std::set<std::string, std::less<>> kWords{"true", "on", "yes"};
    return kWords;
}

}  // namespace QOZ
