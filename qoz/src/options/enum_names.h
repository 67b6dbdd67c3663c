// Textual names of the option record's enumerations, as the command line
// gives them. Lookups compare the whole text with ASCII letters folded to
// lower case on both sides; any other byte is compared as it is, and a text
// of another length (or an empty one) matches nothing. Any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "logger/log_level.h"
#include "options/options.h"
#include "settings/setting_records.h"
#include "values/streaming_profile.h"
#include "video/pipeline_kinds.h"

namespace QOZ {

// True when the two texts are equal with ASCII A-Z folded to a-z.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

// One lookup per enumeration; nothing when the name is unknown.
template <typename E>
std::optional<E> EnumFromName(std::string_view name);

template <>
std::optional<Kestro::LogLevel> EnumFromName<Kestro::LogLevel>(std::string_view name);
template <>
std::optional<RendererType> EnumFromName<RendererType>(std::string_view name);
template <>
std::optional<DecoderType> EnumFromName<DecoderType>(std::string_view name);
template <>
std::optional<PainterType> EnumFromName<PainterType>(std::string_view name);
template <>
std::optional<DecodingMode> EnumFromName<DecodingMode>(std::string_view name);
template <>
std::optional<VideoCodecEnum> EnumFromName<VideoCodecEnum>(std::string_view name);
template <>
std::optional<AudioCodecEnum> EnumFromName<AudioCodecEnum>(std::string_view name);
template <>
std::optional<StreamingProfile> EnumFromName<StreamingProfile>(std::string_view name);
template <>
std::optional<MouseControl> EnumFromName<MouseControl>(std::string_view name);
template <>
std::optional<VmProvider> EnumFromName<VmProvider>(std::string_view name);
template <>
std::optional<MetricSenderType> EnumFromName<MetricSenderType>(std::string_view name);

// "Verbose" ... "Fatal"; empty for any other value.
std::string LogLevelName(Kestro::LogLevel level);

// The chroma names "Default", "420", "444", compared exactly (case
// sensitive); anything else gives Undefined.
VideoChroma ParseVideoChroma(std::string_view text);

// "true", "on", "yes": the words that switch a yes/no option on (exact,
// case sensitive).
const std::set<std::string, std::less<>>& TrueWords();

}  // namespace QOZ
