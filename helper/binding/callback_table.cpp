/*
 * Hands out callback ids in rising order, wrapping from the largest int32 to 0. Ids still pending
 * are skipped, and no id is given while kMaxPending are held. Take accepts only the id Peek would
 * give.
 */
#include "helper/binding/callback_table.h"

#include <limits>

namespace KestroHelper {

int32_t CallbackTable::After(int32_t id) {
    return id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
}

std::optional<int32_t> CallbackTable::Peek() const {
    if (pending.size() >= kMaxPending) {
        return std::nullopt;
    }
    // Fewer than kMaxPending ids are in use, so this ends quickly.
    int32_t id = nextId;
    while (pending.count(id) != 0) {
        id = After(id);
    }
    return id;
}

bool CallbackTable::Take(int32_t id, bool keep) {
    const auto expected = Peek();
    if (!expected || *expected != id) {
        return false;
    }
    nextId = After(id);
    if (keep) {
        pending.insert(id);
    }
    return true;
}

}  // namespace KestroHelper
