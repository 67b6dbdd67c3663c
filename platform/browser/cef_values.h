// The typed values that travel between the viewer and the browser helper: the
// argument lists of process messages and what they nest. Plain values, owned
// through CefRefPtr; one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace KestroPlatform {

template <typename T>
using CefRefPtr = std::shared_ptr<T>;

// Text is UTF-8 throughout.
using CefString = std::string;

// Type numbers of a value; they are also the type bytes on the wire.
enum CefValueType : uint8_t {
    VTYPE_INVALID = 0,
    VTYPE_NULL = 1,
    VTYPE_BOOL = 2,
    VTYPE_INT = 3,
    VTYPE_DOUBLE = 4,
    VTYPE_STRING = 5,
    VTYPE_BINARY = 6,
    VTYPE_DICTIONARY = 7,
    VTYPE_LIST = 8,
};

class CefListValue;
class CefDictionaryValue;

using CefBinary = std::vector<uint8_t>;

// One element: invalid (absent), null, bool, int, double, text, bytes, a
// dictionary or a list.
struct CefValue {
    std::variant<std::monostate, std::nullptr_t, bool, int32_t, double, CefString, CefBinary,
                 CefRefPtr<CefDictionaryValue>, CefRefPtr<CefListValue>>
        data;

    CefValueType GetType() const { return static_cast<CefValueType>(data.index()); }
};

// A list; reading an absent element or one of another type gives the
// type's zero (false, 0, 0.0, empty text, null pointer): callers that must
// not guess check GetType first.
class CefListValue {
  public:
    static CefRefPtr<CefListValue> Create() { return std::make_shared<CefListValue>(); }

    std::size_t GetSize() const { return values.size(); }
    // Grows with invalid elements or cuts the end.
    void SetSize(std::size_t size) { values.resize(size); }
    void Clear() { values.clear(); }

    CefValueType GetType(std::size_t index) const {
        return index < values.size() ? values[index].GetType() : VTYPE_INVALID;
    }
    bool GetBool(std::size_t index) const { return Read<bool>(index); }
    int32_t GetInt(std::size_t index) const { return Read<int32_t>(index); }
    double GetDouble(std::size_t index) const { return Read<double>(index); }
    CefString GetString(std::size_t index) const { return Read<CefString>(index); }
    CefBinary GetBinary(std::size_t index) const { return Read<CefBinary>(index); }
    CefRefPtr<CefDictionaryValue> GetDictionary(std::size_t index) const {
        return Read<CefRefPtr<CefDictionaryValue>>(index);
    }
    CefRefPtr<CefListValue> GetList(std::size_t index) const { return Read<CefRefPtr<CefListValue>>(index); }
    const CefValue* GetValue(std::size_t index) const { return index < values.size() ? &values[index] : nullptr; }

    // Setting past the end grows the list.
    void SetNull(std::size_t index) { Set(index, nullptr); }
    void SetBool(std::size_t index, bool value) { Set(index, value); }
    void SetInt(std::size_t index, int32_t value) { Set(index, value); }
    void SetDouble(std::size_t index, double value) { Set(index, value); }
    void SetString(std::size_t index, CefString value) { Set(index, std::move(value)); }
    void SetBinary(std::size_t index, CefBinary value) { Set(index, std::move(value)); }
    void SetDictionary(std::size_t index, CefRefPtr<CefDictionaryValue> value) { Set(index, std::move(value)); }
    void SetList(std::size_t index, CefRefPtr<CefListValue> value) { Set(index, std::move(value)); }
    void SetValue(std::size_t index, CefValue value) {
        if (index >= values.size()) {
            values.resize(index + 1);
        }
        values[index] = std::move(value);
    }

  private:
    template <typename T>
    T Read(std::size_t index) const {
        if (index < values.size()) {
            if (const T* value = std::get_if<T>(&values[index].data)) {
                return *value;
            }
        }
        return T{};
    }
    template <typename T>
    void Set(std::size_t index, T value) {
        SetValue(index, CefValue{std::move(value)});
    }

    std::vector<CefValue> values;
};

// A dictionary that keeps its keys in insertion order (a key set again
// keeps its place), so that what the page receives reads in a fixed order.
class CefDictionaryValue {
  public:
    static CefRefPtr<CefDictionaryValue> Create() { return std::make_shared<CefDictionaryValue>(); }

    std::size_t GetSize() const { return entries.size(); }
    bool HasKey(const CefString& key) const { return Find(key) != nullptr; }
    std::vector<CefString> GetKeys() const {
        std::vector<CefString> keys;
        keys.reserve(entries.size());
        for (const auto& entry : entries) {
            keys.push_back(entry.first);
        }
        return keys;
    }
    CefValueType GetType(const CefString& key) const {
        const CefValue* value = Find(key);
        return value ? value->GetType() : VTYPE_INVALID;
    }
    const CefValue* GetValue(const CefString& key) const { return Find(key); }
    bool GetBool(const CefString& key) const { return Read<bool>(key); }
    int32_t GetInt(const CefString& key) const { return Read<int32_t>(key); }
    double GetDouble(const CefString& key) const { return Read<double>(key); }
    CefString GetString(const CefString& key) const { return Read<CefString>(key); }
    CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) const {
        return Read<CefRefPtr<CefDictionaryValue>>(key);
    }
    CefRefPtr<CefListValue> GetList(const CefString& key) const { return Read<CefRefPtr<CefListValue>>(key); }

    void SetNull(const CefString& key) { SetValue(key, CefValue{nullptr}); }
    void SetBool(const CefString& key, bool value) { SetValue(key, CefValue{value}); }
    void SetInt(const CefString& key, int32_t value) { SetValue(key, CefValue{value}); }
    void SetDouble(const CefString& key, double value) { SetValue(key, CefValue{value}); }
    void SetString(const CefString& key, CefString value) { SetValue(key, CefValue{std::move(value)}); }
    void SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value) {
        SetValue(key, CefValue{std::move(value)});
    }
    void SetList(const CefString& key, CefRefPtr<CefListValue> value) { SetValue(key, CefValue{std::move(value)}); }
    void SetValue(const CefString& key, CefValue value) {
        for (auto& entry : entries) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries.emplace_back(key, std::move(value));
    }

    const std::vector<std::pair<CefString, CefValue>>& Entries() const { return entries; }

  private:
    const CefValue* Find(const CefString& key) const {
        for (const auto& entry : entries) {
            if (entry.first == key) {
                return &entry.second;
            }
        }
        return nullptr;
    }
    template <typename T>
    T Read(const CefString& key) const {
        if (const CefValue* value = Find(key)) {
            if (const T* typed = std::get_if<T>(&value->data)) {
                return *typed;
            }
        }
        return T{};
    }

    std::vector<std::pair<CefString, CefValue>> entries;
};

// Where a message came from in the helper: the frame that sent it and that
// frame's origin as the browser reported it ("https://host[:port]").
// Messages the viewer sends carry an empty origin.
struct CefMessageSource {
    bool mainFrame = false;
    std::string origin;
};

// A named message with its argument list.
class CefProcessMessage {
  public:
    explicit CefProcessMessage(CefString name) : name(std::move(name)), arguments(CefListValue::Create()) {}
    static CefRefPtr<CefProcessMessage> Create(CefString name) {
        return std::make_shared<CefProcessMessage>(std::move(name));
    }

    const CefString& GetName() const { return name; }
    CefRefPtr<CefListValue> GetArgumentList() const { return arguments; }
    const CefMessageSource& GetSource() const { return source; }
    void SetSource(CefMessageSource value) { source = std::move(value); }

  private:
    CefString name;
    CefRefPtr<CefListValue> arguments;
    CefMessageSource source;
};

// Where a process message goes.
enum CefProcessId { PID_BROWSER = 0, PID_RENDERER = 1 };

}  // namespace KestroPlatform
