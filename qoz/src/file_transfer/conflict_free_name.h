// Conflict-free names for finished copies: a copy is written under a
// temporary name and then moved to the requested name, or, when that is
// taken, to "name (1).ext", "name (2).ext" and so on. The number always goes
// into the file name, never into a folder name of the path. The moves never
// replace an existing file: the final rename itself refuses a taken name
// (renameat2 with RENAME_NOREPLACE locally, the plain SFTP rename remotely),
// so a file created between a look-up and the rename is never lost.
// Local functions: any thread. Remote ones: any thread, blocking on the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class FileTransferChannel;

// The highest try counter: numbers 1 to kMaxConflictFreeTries - 1 are tried.
inline constexpr uint16_t kMaxConflictFreeTries = 65535;

// `path` with " (number)" before the last extension of its file name:
// "dir/report.pdf", 1 -> "dir/report (1).pdf"; "archive.tar.gz" -> "archive.tar (1).gz";
// ".profile" -> ".profile (1)"; "notes." -> "notes. (1)"; "My.Folder/README" -> "My.Folder/README (1)".
std::string NumberedCandidate(const std::string& path, uint16_t number);

// The first of `path`, then its numbered candidates, that holds nothing
// (lstat: a dangling link counts as taken); empty after the last try.
std::string GetNonConflictingPathForLocalDisk(const std::string& path);

// Moves the local file `from` to `to` or its first free numbered candidate,
// never replacing anything; the name taken, or nothing (errno set) when the
// move failed for another reason or every number was taken.
std::optional<std::string> MoveToFreeLocalName(const std::string& from, const std::string& to);

// The first of `path` and its numbered candidates that does not exist on the
// remote disk; empty when an existence query fails or every number is taken.
std::string GetNonConflictingPathForRemoteDisk(FileTransferChannel& channel, const std::string& path);

// Renames the remote file `from` to `to` or its first free numbered
// candidate. The server refuses an existing target; a refused rename whose
// target exists moves on to the next number. The name taken, or nothing.
std::optional<std::string> MoveToFreeRemoteName(FileTransferChannel& channel, const std::string& from,
                                                const std::string& to);
