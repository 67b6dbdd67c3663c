// What every engine event file shares. Conventions of the event structures:
// - plain, copyable values: the event queue copies them;
// - clientId is the id of the session client an event is about, -1 for all
//   clients or none in particular;
// - completion is the caller's completion of an application-interface
//   request (empty when nobody waits); the handler completes it once, and an
//   event dropped unhandled completes it with an error (see CompletionHandle);
// - objects owned elsewhere travel as shared pointers, never raw pointers;
// - the trailing 64-bit `timestamp` members are set to 0 by every producer
//   today and read by no handler; they stay for the producers that fill them.
#pragma once

#include <cstdint>

#include "values/cmd_completion.h"
