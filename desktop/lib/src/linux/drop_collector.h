// Files dropped on a window, gathered from the window system's drop
// sequence (begin, one path at a time, complete) into the engine's drag
// events: started at the beginning, then completed with the paths and the
// drop point, or cancelled when nothing usable was dropped. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "events/kestro_event.h"

namespace QOZ {

class DropCollector {
  public:
    // Paths kept per drop, at most; later ones are dropped and counted.
    static constexpr std::size_t kMaxDroppedFiles = 1024;
    // A longer path is not a path of this machine.
    static constexpr std::size_t kMaxPathLength = 4096;

    explicit DropCollector(std::function<void(const KestroEvent&)> post) : post(std::move(post)) {}

    // `windowId` is the engine's (-1 when the drop is on no window of ours).
    void Begin(int32_t windowId);
    void File(int32_t windowId, const std::string& path);
    void Complete(int32_t windowId, int32_t x, int32_t y);

    uint64_t RefusedCount() const { return refused; }

  private:
    std::function<void(const KestroEvent&)> post;
    bool open = false;
    int32_t window = -1;
    std::vector<std::string> paths;
    uint64_t refused = 0;
};

}  // namespace QOZ
