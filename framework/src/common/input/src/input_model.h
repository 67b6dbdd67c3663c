#pragma once

#include <cstddef>
#include <cstdint>

#include "network/base_message.h"

// The base of every binary input record. A record is built by the input
// channel on the caller's thread, queued, written once on the channel's
// engine thread and destroyed.
//
// Wire layout shared by every kind: byte 0 version, byte 1 kind, bytes 2-17
// the kind's body (little-endian). Version 1 adds byte 18 (stream index of
// pointer records) and byte 19 (sequence); version 2 adds bytes 20-23 (the
// low 32 bits of the time value).
class InputModel : public BaseMessage {
  public:
    static constexpr std::size_t kV0Size = 18;
    static constexpr std::size_t kV1Size = 20;
    static constexpr std::size_t kV2Size = 24;
    // The largest record of any version; a buffer of this many free bytes
    // takes any single record.
    static constexpr std::size_t kMaxRecordSize = kV2Size;

    // Record kinds (byte 1).
    static constexpr std::uint8_t kKindMouse = 0;
    static constexpr std::uint8_t kKindKey = 1;
    static constexpr std::uint8_t kKindUnicode = 2;
    static constexpr std::uint8_t kKindConnect = 16;
    static constexpr std::uint8_t kKindPing = 17;

    explicit InputModel(std::uint64_t time) : m_Time(time) {}
    ~InputModel() override = default;

    // True for the records the UDP transport repeats (keys, text, buttons,
    // wheels).
    virtual bool IsDiscreteEvent() const { return false; }
    // Bytes that write() puts down when the buffer has room: 18, 20 or 24;
    // 0 for a record that writes nothing (an empty wheel).
    virtual std::size_t GetSize() const = 0;

    std::uint64_t GetTime() const { return m_Time; }

  protected:
    std::uint64_t m_Time;
};

// Adds the sequence byte of version 1.
class InputV1Model {
  public:
    explicit InputV1Model(std::uint8_t sequence) : m_Sequence(sequence) {}
    virtual ~InputV1Model() = default;
    std::uint8_t GetSequence() const { return m_Sequence; }

  protected:
    std::uint8_t m_Sequence;
};

// Adds the time field of version 2 (the same value as the record's own).
class InputV2Model {
  public:
    explicit InputV2Model(std::uint64_t time) : m_TimeV2(time) {}
    virtual ~InputV2Model() = default;

  protected:
    std::uint64_t m_TimeV2;
};
