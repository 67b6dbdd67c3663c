// The benchmark mode's entry ("--bench" removed from the vector). Main thread.
#pragma once

#include <cstdint>

namespace KestroRenderer {

// Plays the input list argv[1] through this desktop's video pipeline, its
// log in the write location; returns the process exit code.
int32_t RunBench(int argc, char** argv);

}  // namespace KestroRenderer
