// Writes an event's values into a process message's argument list: the
// top-level values by position, everything below them as dictionaries keyed
// by field name and lists by element. A record type describes itself with
//     template <typename F> void ForEachField(F&& f) const { f("key", member); ... }
// in field order. Kinds as written: bool; every integer up to 32 bits as its
// 32 bits (unsigned 8-bit zero-extended); 64-bit integers as their low 32
// bits; float widened to double; double; text (a null C string is empty, a C
// string ends at its first NUL, a std::string keeps every byte); records as
// dictionaries; vectors as lists. Nothing is ever written as null.
// Pure: the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/browser/cef_values.h"

namespace QOZ {

namespace CefArgumentEncoder {

using KestroPlatform::CefDictionaryValue;
using KestroPlatform::CefListValue;
using KestroPlatform::CefRefPtr;
using KestroPlatform::CefValue;

template <typename T>
concept Record = requires(const T& record) { record.ForEachField([](const char*, const auto&) {}); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
CefValue ToValue(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        return CefValue{value};
    } else if constexpr (std::is_enum_v<V>) {
        return ToValue(static_cast<std::underlying_type_t<V>>(value));
    } else if constexpr (std::is_integral_v<V> && sizeof(V) <= 4) {
        return CefValue{static_cast<int32_t>(static_cast<uint32_t>(value))};
    } else if constexpr (std::is_integral_v<V>) {
        return CefValue{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)))};
    } else if constexpr (std::is_floating_point_v<V>) {
        return CefValue{static_cast<double>(value)};
    } else if constexpr (std::is_same_v<V, std::string>) {
        return CefValue{value};
    } else if constexpr (std::is_same_v<V, std::string_view>) {
        return CefValue{std::string(value)};
    } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
        return CefValue{std::string(value ? value : "")};
    } else if constexpr (IsVector<V>::value) {
        auto list = CefListValue::Create();
        for (std::size_t k = 0; k < value.size(); ++k) {
            list->SetValue(k, ToValue(value[k]));
        }
        return CefValue{std::move(list)};
    } else {
        static_assert(Record<V>, "no encoding for this kind");
        auto dictionary = CefDictionaryValue::Create();
        value.ForEachField([&](const char* key, const auto& field) { dictionary->SetValue(key, ToValue(field)); });
        return CefValue{std::move(dictionary)};
    }
}

// A C string literal or array: up to the first NUL.
template <std::size_t N>
CefValue ToValue(const char (&text)[N]) {
    return CefValue{std::string(text)};
}

template <typename T>
void EncodeAt(CefListValue& list, std::size_t index, const T& value) {
    list.SetValue(index, ToValue(value));
}

template <typename T>
void EncodeAtKey(CefDictionaryValue& dictionary, const char* key, const T& value) {
    dictionary.SetValue(key, ToValue(value));
}

// Writes value i at index i.
template <typename... T>
void EncodeArguments(CefListValue& list, const T&... values) {
    std::size_t index = 0;
    (EncodeAt(list, index++, values), ...);
}

}  // namespace CefArgumentEncoder

}  // namespace QOZ
