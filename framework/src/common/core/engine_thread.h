#pragma once

#include <string>

// Calling thread only. Names the engine thread; Linux keeps at most 15
// characters, so a longer name is cut (logs still carry the full name).
void NameEngineThread(const std::string& name);

// Calling thread only. Raises the thread to the round-robin real-time class
// at a capped priority, so that a busy engine cannot starve the machine.
// Without the privilege to do so the thread keeps its priority; that is
// logged once per process.
void RaiseEngineThreadPriority();
