#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/src/input_model.h"

// Several messages sent as one: binary records here, flatbuffers messages on
// the flatbuffers channels. Built by the input channel, written once on its
// engine thread.
class AggregatedInputModel : public InputModel {
  public:
    AggregatedInputModel() : InputModel(0) {}

    // Takes ownership of one more message, written after the earlier ones.
    void Add(std::unique_ptr<BaseMessage> message) { m_Messages.push_back(std::move(message)); }
    std::size_t GetCount() const { return m_Messages.size(); }
    bool IsEmpty() const { return m_Messages.empty(); }

    // How many records of `recordSize` bytes fit in `capacity` bytes: the
    // channel never aggregates more than that into one message.
    static std::size_t MaxEntries(std::size_t capacity, std::size_t recordSize) {
        return recordSize == 0 ? 0 : capacity / recordSize;
    }

    // Writes every message in order, back to back. -1 when one of them
    // fails, or when a record does not fit into what is left of the buffer
    // (the aggregate is never sent cut short).
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;
    // The sum of the sizes of the binary records it holds.
    std::size_t GetSize() const override;

  private:
    std::vector<std::unique_ptr<BaseMessage>> m_Messages;
};
