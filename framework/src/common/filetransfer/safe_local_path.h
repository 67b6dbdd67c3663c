// Local paths built from names the remote side sent. A remote listing never
// chooses where we write: each entry name is reduced to one safe file name,
// and folders and files are made beneath an already opened folder, never
// following a symbolic link and never reusing anything but a real folder.
// Plain functions: any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// The longest entry name we accept (the usual file-system limit).
inline constexpr std::size_t kMaxEntryNameBytes = 255;

// `name` when it is one safe entry name: not empty, not "." or "..", no '/',
// '\\', NUL or other control byte, at most kMaxEntryNameBytes bytes;
// otherwise nothing.
std::optional<std::string> SafeEntryName(std::string_view name);

// Permission bits for something we create from a peer-given mode: only the
// rwx bits (no set-user-ID, set-group-ID or sticky bit), minus the process's
// umask. Folders keep their owner's rwx so that we can fill them.
mode_t SafeFileMode(uint32_t peerMode);
mode_t SafeFolderMode(uint32_t peerMode);

// Makes the folder `name` inside the open folder `parentFd` (or reuses a real
// folder already there) and opens it; the new descriptor, or -1 with errno
// set (ENOTDIR when something other than a folder holds the name, EINVAL for
// an unsafe name). `created` tells whether this call made it.
int OpenOrCreateFolderBeneath(int parentFd, std::string_view name, mode_t mode, bool& created);

// Opens the folder at `path` for the calls above, not following a final link.
int OpenFolder(const std::string& path);

// Creates the file `name` inside `parentFd` for writing; it must not exist
// (O_EXCL) and a link is never followed. The descriptor, or -1 with errno.
int CreateFileBeneath(int parentFd, std::string_view name, mode_t mode);
