#include "renderer/bench_entry.h"

#include <iostream>

namespace KestroRenderer {

int32_t RunBench(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::cerr << "The benchmark mode is not available in this build" << std::endl;
    return 2;
}

}  // namespace KestroRenderer
