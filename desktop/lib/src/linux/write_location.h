// Where the viewer keeps its per-user files on this machine: the folder
// ".kestro" in the user's home, created owner-only. Any thread.
#pragma once

#include <string>

namespace QOZ {

// "$HOME/.kestro" (the password database's home when HOME is unset or not
// absolute), created with mode 0700 when missing. False when there is no
// home folder or the folder cannot be made; `out` is then unchanged.
bool GetWriteLocation(std::string& out);

}  // namespace QOZ
