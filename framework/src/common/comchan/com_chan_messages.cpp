/*
 * Serialises each outgoing message kind to a JSON object and turns it into one compact line ending
 * in a line feed. write copies that line into a caller's buffer whole or not at all.
 */
#include "comchan/com_chan_messages.h"

#include <cstring>

std::string ComChanMessage::Line() const {
    // Text from the application may hold invalid UTF-8; it is replaced rather
    // than letting the serialiser throw on the engine thread.
    std::string line = ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

std::int64_t ComChanMessage::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    const std::string line = Line();
    // Testing offset first keeps capacity - offset from wrapping. For example, capacity 100,
    // offset 90 and a 20-byte line give 10 < 20, so -1.
    if (offset > capacity || capacity - offset < line.size()) {
        return -1;
    }
    std::memcpy(buffer + offset, line.data(), line.size());
    return static_cast<std::int64_t>(line.size());
}

nlohmann::json ComChanNotification::ToJson() const {
    nlohmann::json data = nlohmann::json::object();
    data["args"] = m_Args;
    data["type"] = m_Type;
    nlohmann::json json = nlohmann::json::object();
    json["channel"] = "notification";
    json["data"] = std::move(data);
    return json;
}

nlohmann::json ComChanChannelStatus::ToJson() const {
    nlohmann::json json = {{"channel", m_Channel}, {"status", m_Status}};
    // The reason key is left out entirely when the reason is empty.
    if (!m_Reason.empty()) {
        json["reason"] = m_Reason;
    }
    return json;
}

nlohmann::json ComChanChannelError::ToJson() const {
    // Unlike the status message, the error always carries a reason key, even an empty one.
    return {{"channel", m_Channel}, {"code", m_Code}, {"reason", m_Reason}, {"status", m_Status}};
}

nlohmann::json ComChanMetric::ToJson() const {
    nlohmann::json json = nlohmann::json::object();
    json["channel"] = "metrics";
    json["metric"] = m_Metric;
    return json;
}

nlohmann::json HeartbeatComChanMessage::ToJson() const { return {{"cmd", "heartbeat"}}; }
