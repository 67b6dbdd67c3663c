// KestroEvent: everything that must reach the application object on the main
// thread, as one value. A variant of 26 groups, each a variant of event
// structures. The order of the groups and of the events inside each group is
// part of the type: the group index is what logs show and handlers are
// selected by position. Append nothing in the middle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "events/app_events.h"
#include "events/control_events.h"
#include "events/input_events.h"
#include "events/service_events.h"
#include "events/session_events.h"
#include "events/video_events.h"
#include "events/vm_proxy_events.h"

using KestroEvent =
    std::variant<KestroAppEvents,                   // 0
                 KestroAudioDeviceEvents,           // 1
                 KestroBenchEvents,                 // 2
                 KestroCefEvents,                   // 3
                 KestroClientChannelManagerEvents,  // 4
                 KestroClientEvents,                // 5
                 KestroComChanEvents,               // 6
                 KestroCursorEvents,                // 7
                 KestroClipboardEvents,             // 8
                 KestroCtrlChanV2Events,            // 9
                 KestroDisplayEvents,               // 10
                 KestroDynamicBitrateEvents,        // 11
                 KestroFileTransferEvents,          // 12
                 KestroGamepadEvents,               // 13
                 KestroInputEvents,                 // 14
                 KestroKeyboardEvents,              // 15
                 KestroMouseEvents,                 // 16
                 KestroNetworkEvents,               // 17
                 KestroPenEvents,                   // 18
                 KestroQuitEvents,                  // 19
                 KestroShortcutEvents,              // 20
                 KestroStatusEvents,                // 21
                 KestroUserEvents,                  // 22
                 KestroVideoEvents,                 // 23
                 KestroVmProxyEvents,               // 24
                 KestroWindowEvents>;               // 25

namespace KestroEventTraits {

template <typename T, typename Variant>
struct IsAlternative : std::false_type {};
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <typename T, typename Groups>
struct GroupOf {
    using type = void;
};
template <typename T, typename First, typename... Rest>
struct GroupOf<T, std::variant<First, Rest...>> {
    using type = std::conditional_t<IsAlternative<T, First>::value, First,
                                    typename GroupOf<T, std::variant<Rest...>>::type>;
};

template <typename Variant>
struct EventCount;
template <typename... Groups>
struct EventCount<std::variant<Groups...>>
    : std::integral_constant<std::size_t, (std::variant_size_v<Groups> + ...)> {};

}  // namespace KestroEventTraits

// The group that holds event structure T (KestroAppEvents for
// KestroAppSetBitrateEvent).
template <typename T>
using KestroEventGroupOf = typename KestroEventTraits::GroupOf<std::decay_t<T>, KestroEvent>::type;

inline constexpr std::size_t kKestroEventGroupCount = std::variant_size_v<KestroEvent>;
inline constexpr std::size_t kKestroEventCount = KestroEventTraits::EventCount<KestroEvent>::value;
static_assert(kKestroEventGroupCount == 26);
static_assert(kKestroEventCount == 196);

// Wraps one event structure into a KestroEvent.
template <typename T>
KestroEvent MakeKestroEvent(T&& event) {
    using Group = KestroEventGroupOf<T>;
    static_assert(!std::is_void_v<Group>, "not an event structure of KestroEvent");
    return KestroEvent(std::in_place_type<Group>, std::forward<T>(event));
}

// The group index (0 to 25) that logs show for an event; the largest
// unsigned 64-bit value for a valueless event.
inline uint64_t KestroEventGroupIndex(const KestroEvent& event) {
    return static_cast<uint64_t>(event.index());
}

// Calls visitor with the event structure inside the event (through its group).
template <typename Visitor>
decltype(auto) VisitKestroEvent(Visitor&& visitor, const KestroEvent& event) {
    return std::visit([&](const auto& group) -> decltype(auto) { return std::visit(visitor, group); }, event);
}
