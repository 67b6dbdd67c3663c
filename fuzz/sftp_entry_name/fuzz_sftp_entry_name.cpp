#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filetransfer/safe_local_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto safe = SafeEntryName(name);
    if (safe) {
        // A name we accept is the whole input, one element, never a way up.
        if (*safe != name || safe->empty() || *safe == "." || *safe == ".." ||
            safe->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
