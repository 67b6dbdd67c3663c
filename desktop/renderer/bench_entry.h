// The benchmark mode's entry ("--bench" removed from the vector). Main thread.
#pragma once

#include <cstdint>

namespace KestroRenderer {

// Until the benchmark runner exists this refuses with exit code 2.
int32_t RunBench(int argc, char** argv);

}  // namespace KestroRenderer
