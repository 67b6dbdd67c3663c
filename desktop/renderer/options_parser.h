// The viewer's command line: the option table, the checks of the
// combination and the conversion of the textual enumerations into one
// QOZ::Options record. Runs on the main thread at start-up, before the
// logger exists: progress and problems go to the given streams (standard
// output and standard error for the program), one line each, flushed.
#pragma once

#include <memory>
#include <ostream>

#include "options/options.h"

namespace KestroRenderer {

// Nothing: the command line is unusable (exit code 2). A record with
// exit_requested: the help was printed (exit code 0). A record with
// clear_config is returned without the combination checks.
std::unique_ptr<QOZ::Options> ParseOptions(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err);
std::unique_ptr<QOZ::Options> ParseOptions(int argc, const char* const* argv);

// Overwrites, in the argument vector itself, the values of the token
// options, so that other users of the machine cannot read them from the
// process's command line once parsing is done. The vector keeps its shape.
void ScrubSecretArguments(int argc, char** argv);

}  // namespace KestroRenderer
