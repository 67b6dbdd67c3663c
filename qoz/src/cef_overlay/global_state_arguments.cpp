/*
 * Packs a whole GlobalState into one process message named "globalState" whose arguments sit at
 * fixed positions, marked beside each one below. Each argument is a plain value, an enum turned
 * into its text through OverlayNameTable, or a record of named fields. Record and Field build
 * compile-time tuples of key and value pairs, and Fields_ gives them the same ForEachField visitor
 * shape as the overlay record structs, so records can nest inside records. The encoder writes all
 * the arguments into the message's list in a single call.
 */
#include "cef_overlay/global_state_arguments.h"

#include "cef_overlay/overlay_records.h"
#include "overlay_protocol/cef_argument_encoder.h"
#include "overlay_protocol/notification_names.h"

namespace QOZ {

namespace {

using T = OverlayNameTable;

// Widens any enum to int64_t before the table lookup, so one template serves every enum type; the
// looked-up text is copied into an owned string held by the record.
template <typename E>
std::string Name(T table, E value) {
    return std::string(OverlayName(table, static_cast<int64_t>(value)));
}

// A record of named fields given at run time, all of one encoding each.
template <typename... Fields>
struct Fields_ {
    // One key and value pair per field. The keys are bare C-string pointers, so they must outlive
    // the record; every key here is a string literal.
    std::tuple<std::pair<const char*, Fields>...> fields;
    // A comma fold calls f(key, value) for each field in the order the pairs were given to Record,
    // so that order is the field order.
    template <typename F>
    void ForEachField(F&& f) const {
        std::apply([&](const auto&... field) { (f(field.first, field.second), ...); }, fields);
    }
};

// Each field's value type is deduced from its pair, so one record can mix bools, strings, numbers
// and nested records, as Stage and the ping record do.
template <typename... V>
Fields_<V...> Record(std::pair<const char*, V>... fields) {
    return Fields_<V...>{std::make_tuple(std::move(fields)...)};
}

// Takes the value by value and moves it into the pair; only the key stays a pointer.
template <typename V>
std::pair<const char*, V> Field(const char* key, V value) {
    return {key, std::move(value)};
}

// The same six-part description serves both the input and the output pipeline in argument 23; each
// part becomes its name-table text.
auto Stage(const PipelineSix& six) {
    return Record(Field("decoder", Name(T::PipelineDecoder, six.decoder)),
                  Field("renderer", Name(T::PipelineRenderer, six.renderer)),
                  Field("painter", Name(T::PipelinePainter, six.painter)),
                  Field("codec", Name(T::VideoCodec, six.codec)), Field("chroma", Name(T::VideoChroma, six.chroma)),
                  Field("mode", Name(T::PipelineDecodingMode, six.mode)));
}

}  // namespace

KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage> BuildGlobalStateMessage(const GlobalState& s) {
    auto message = KestroPlatform::CefProcessMessage::Create("globalState");
    const auto& c = s.capabilities;
    // The order of this array is the order CapabilityNames receives, and its six slots match the
    // six capabilities read here.
    const bool flags[6] = {c.displayManagement,    c.gamepads,       c.fitToScreen,
                           c.networkNotifications, c.dynamicBitrate, c.multiscreen};
    // The positions are the protocol, so inserting, removing or reordering any argument shifts
    // every later index the page reads. Argument 24 shows nesting: the box and vm pings form a
    // record inside a "ping" record.
    CefArgumentEncoder::EncodeArguments(
        *message->GetArgumentList(), CapabilityNames(flags),                                         // 0
        Record(Field("status", s.fullscreen)),                                                        // 1
        Record(Field("mode", Name(T::MouseUserState, s.mouseMode)),
               Field("control", Name(T::MouseControl, s.mouseControl))),                              // 2
        Record(Field("uuid", s.userUuid)),                                                            // 3
        Record(Field("id", s.sessionId), Field("startDate", s.sessionStartDate),
               Field("endDate", s.sessionEndDate)),                                                   // 4
        Record(Field("total", s.fairUseTotal), Field("usage", s.fairUseUsage),
               Field("threshold", s.fairUseThreshold), Field("renewalDate", s.fairUseRenewalDate)),   // 5
        Record(Field("userBitrate", s.userBitrate), Field("bitrate", s.bitrate),
               Field("userCodec", Name(T::VideoCodec, s.userCodec)), Field("codec", Name(T::VideoCodec, s.codec)),
               Field("bitrateRatio", s.bitrateRatio), Field("supportsVideoChroma444", s.supportsVideoChroma444),
               Field("automaticFramerate", s.automaticFramerate)),                                    // 6
        s.gamepadCompatibilityMode, s.fitToScreen, s.displaySafeMode, s.useMicrophone, s.enableMicrophone,
        s.followDefaultMicrophone, s.clipboardSync,                                                   // 7-13
        Name(T::NetworkState, s.networkState),                                                        // 14
        Record(Field("enabled", s.dynamicBitrateEnabled)),                                            // 15
        Name(T::StreamingProfile, s.streamingProfile), Name(T::AudioCodec, s.audioOutCodec),          // 16, 17
        s.automaticMultiscreen, s.maxScreenCount,                                                     // 18, 19
        ToOverlayTopology(s.topology),                                                                // 20
        Record(Field("battery", Name(T::HostBattery, s.powerSource))),                                // 21
        Record(Field("ip", s.vmIp), Field("port", s.vmPort), Field("token", s.vmToken.Reveal()),
               Field("usbToken", s.usbToken.Reveal()), Field("environment", s.environment),
               Field("miraboleUrl", s.miraboleUrl), Field("messaging_url", s.messagingUrl),
               Field("vmProvider", Name(T::VmProvider, s.vmProvider)), Field("sessionId", s.vmSessionId)),  // 22
        Record(Field("input", Stage(s.pipelineInput)), Field("output", Stage(s.pipelineOutput)),
               Field("fallback-software-decoding", s.fallbackSoftwareDecoding)),                     // 23
        Record(Field("ping", Record(Field("box", s.boxPing), Field("vm", s.vmPing)))));               // 24
    return message;
}

}  // namespace QOZ
