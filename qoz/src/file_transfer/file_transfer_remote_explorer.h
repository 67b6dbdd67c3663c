// Reads the whole folder tree under one remote path, so that a remote folder
// can be downloaded with everything in it. The walk lists one folder after
// the other through the channel on the engine's thread pool; the finished
// tree is handed to a callback on the engine's loop thread. Links are never
// followed (the channel lists them as files), and a tree larger or deeper
// than the limits below fails instead of growing without end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "filetransfer/file_transfer_channel.h"

class BaseEngine;

namespace QOZ {

// Entries (files and folders) one walk accepts in all.
inline constexpr std::size_t kMaxRemoteTreeEntries = 100000;
// Folder levels below the requested one that a walk descends.
inline constexpr std::size_t kMaxRemoteTreeDepth = 64;

// The tree of one remote path: the path as asked for, and the folder itself
// (named after the path's last element, empty when it ends with '/').
struct RemoteFileTree {
    std::string path;
    Directory tree;
};

// Short-lived: may be released as soon as getRemoteFileTree returned; the
// queued walk holds the channel only weakly.
class FileTransferRemoteExplorer {
  public:
    // Called once on the engine's loop thread: true and the whole tree, or
    // false and the tree as far as it was read.
    using Callback = std::function<void(bool success, RemoteFileTree tree)>;

    FileTransferRemoteExplorer(std::shared_ptr<BaseEngine> engine,
                               std::shared_ptr<FileTransferChannel> channel);

    // Any thread. True when the walk was handed to the engine; the callback
    // then runs once, unless the channel is released or the engine stops
    // before the walk began. False (no callback) for an empty path or a
    // channel that is missing or not running.
    bool getRemoteFileTree(const std::string& path, Callback callback);

    // Pool thread (any thread): lists `parentPath` + "/" + directory.name (the
    // name alone when the parent is empty) and everything below it into
    // `directory`, depth first, leaving out ".", ".." and folders whose
    // name is not one plain entry name. False when the channel is gone, a listing
    // failed, or the limits above were passed. `entries` counts what was listed.
    static bool exploreDirectory(const std::weak_ptr<FileTransferChannel>& channel,
                                 const std::string& parentPath, Directory& directory, std::size_t depth,
                                 std::size_t& entries);

  private:
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<FileTransferChannel> m_Channel;
};

}  // namespace QOZ
