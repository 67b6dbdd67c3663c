// The ids of the page's command callbacks whose completion is awaited. Ids
// start at 0 and go up by one; past the largest 32-bit id they start again
// at 0, skipping ids still in use, so a completion never reaches the wrong
// callback. The page's script hands out ids by the same rule, and a call is
// accepted only with the id this table expects next.
// Renderer main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace KestroHelper {

class CallbackTable {
  public:
    // Callbacks awaiting completion at most; a call past it is refused.
    static constexpr std::size_t kMaxPending = 4096;

    // The id the next callback gets; none when the table is full.
    std::optional<int32_t> Peek() const;
    // Takes the id Peek gives (registered or only used up, as the caller
    // says); false when `id` is not that id.
    bool Take(int32_t id, bool keep);
    bool Contains(int32_t id) const { return pending.count(id) != 0; }
    bool Erase(int32_t id) { return pending.erase(id) != 0; }
    std::size_t Size() const { return pending.size(); }

    // For tests: where the counter stands.
    void SetNextForTest(int32_t next) { nextId = next; }

  private:
    static int32_t After(int32_t id);

    int32_t nextId = 0;
    std::unordered_set<int32_t> pending;
};

}  // namespace KestroHelper
