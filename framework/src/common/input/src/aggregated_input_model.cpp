/*
 * Writes the aggregate's messages back to back from the given offset and adds up the sizes of its
 * binary records. Each message starts where the one before it ended. One failed or non-fitting
 * record makes the whole write return -1, so a partial aggregate is never reported as written.
 */
#include "input/src/aggregated_input_model.h"

#include "logger/logger.h"

std::int64_t AggregatedInputModel::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    std::int64_t total = 0;
    for (const auto& message : m_Messages) {
        // The running total moves the start of each message. For example, with offset 10 and 12
        // bytes already written, the next message starts at byte 22.
        const std::size_t at = offset + static_cast<std::size_t>(total);
        std::int64_t written = message->write(buffer, capacity, at);
        if (written == 0) {
            // A record that has bytes to write but wrote none did not fit.
            const auto* record = dynamic_cast<const InputModel*>(message.get());
            // Messages that are not InputModel, and records whose size is 0, may write nothing
            // without that counting as an error.
            if (record != nullptr && record->GetSize() != 0) {
                written = -1;
            }
        }
        if (written < 0) {
            KLOG_ERROR("input: Write task to aggregated ({}) error: {} : {}", capacity, written, total);
            return -1;
        }
        total += written;
    }
    return total;
}

std::size_t AggregatedInputModel::GetSize() const {
    std::size_t size = 0;
    for (const auto& message : m_Messages) {
        // Messages that are not InputModel add nothing to the size.
        if (const auto* record = dynamic_cast<const InputModel*>(message.get())) {
            size += record->GetSize();
        }
    }
    return size;
}
