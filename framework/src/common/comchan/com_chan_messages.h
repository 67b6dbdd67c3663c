#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "network/base_message.h"

// The lines the client writes to the launcher: one compact JSON object (keys
// in lexicographic order, UTF-8 unescaped) and a line feed. Built on any
// thread, written on the launcher engine's thread.
class ComChanMessage : public BaseMessage {
public:
    ~ComChanMessage() override = default;

    // The whole line, line feed included.
    std::string Line() const;

    // Copies Line() to buffer + offset. A line cannot be split across writes
    // without the launcher reading two broken lines, so one that does not fit
    // is refused (-1) rather than reported as written.
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;

protected:
    virtual nlohmann::json ToJson() const = 0;
};

class ComChanNotification : public ComChanMessage {
public:
    ComChanNotification(std::string type, nlohmann::json args) : m_Type(std::move(type)), m_Args(std::move(args)) {}

protected:
    nlohmann::json ToJson() const override;

private:
    std::string m_Type;
    nlohmann::json m_Args;
};

class ComChanChannelStatus : public ComChanMessage {
public:
    ComChanChannelStatus(std::string channel, std::string status, std::string reason)
        : m_Channel(std::move(channel)), m_Status(std::move(status)), m_Reason(std::move(reason)) {}

protected:
    nlohmann::json ToJson() const override;

private:
    std::string m_Channel;
    std::string m_Status;
    std::string m_Reason;
};

class ComChanChannelError : public ComChanMessage {
public:
    ComChanChannelError(std::string channel, std::string status, std::int64_t code, std::string reason)
        : m_Channel(std::move(channel)), m_Status(std::move(status)), m_Code(code), m_Reason(std::move(reason)) {}

protected:
    nlohmann::json ToJson() const override;

private:
    std::string m_Channel;
    std::string m_Status;
    std::int64_t m_Code;
    std::string m_Reason;
};

class ComChanMetric : public ComChanMessage {
public:
    explicit ComChanMetric(nlohmann::json metric) : m_Metric(std::move(metric)) {}

protected:
    nlohmann::json ToJson() const override;

private:
    nlohmann::json m_Metric;
};

class HeartbeatComChanMessage : public ComChanMessage {
protected:
    nlohmann::json ToJson() const override;
};
