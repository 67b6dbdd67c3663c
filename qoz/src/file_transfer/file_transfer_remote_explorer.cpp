/*
 * Walks a remote folder tree away from the loop thread. getRemoteFileTree packs the path, a weak
 * channel and the callback into one shared state and posts to the engine loop. The loop queues a
 * libuv pool job that runs exploreDirectory recursively, and the after-work callback on the loop
 * hands the result to Complete. The state stays alive through a heap-held shared_ptr carried in
 * the request's data pointer until the completion frees it.
 */
#include "file_transfer/file_transfer_remote_explorer.h"

#include <uv.h>

#include <algorithm>
#include <filesystem>

#include "core/base_engine.h"
#include "filetransfer/safe_local_path.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// The state of one walk: owned by the queued work request, moved to the
// completion on the loop thread.
struct RemoteFileTreeData {
    // The uv request is embedded here, so this state must outlive the queued work; the heap
    // shared_ptr in request.data keeps it alive.
    uv_work_t request{};
    std::string requestedPath;
    RemoteFileTree tree;
    std::weak_ptr<FileTransferChannel> channel;
    FileTransferRemoteExplorer::Callback callback;
    bool result = false;
};

void Complete(RemoteFileTreeData& data) {
    // Both outcomes move the tree out, so the callback gets the part read so far even on failure,
    // and Complete must run once per walk.
    if (data.result) {
        data.callback(true, std::move(data.tree));
        return;
    }
    KLOG_ERROR("Unable to get remote file tree for path {}. Error: {}", data.tree.path,
               "readDirectory failed");
    data.callback(false, std::move(data.tree));
}

}  // namespace

FileTransferRemoteExplorer::FileTransferRemoteExplorer(std::shared_ptr<BaseEngine> engine,
                                                       std::shared_ptr<FileTransferChannel> channel)
    : m_Engine(std::move(engine)), m_Channel(std::move(channel)) {}

bool FileTransferRemoteExplorer::getRemoteFileTree(const std::string& path, Callback callback) {
    if (path.empty()) {
        KLOG_ERROR("Path is empty");
        return false;
    }
    if (!m_Engine || !m_Channel || !m_Channel->isRunning()) {
        KLOG_ERROR("File transfer channel is not ready.");
        return false;
    }
    auto data = std::make_shared<RemoteFileTreeData>();
    data->requestedPath = path;
    data->tree.path = path;
    // The root takes the path's last element as its name, and the walk lists parent + "/" + name.
    // For example, "/home/u/docs" gives parent "/home/u" and name "docs", which is listed as
    // "/home/u/docs".
    data->tree.tree.name = std::filesystem::path(path).filename().string();
    data->channel = m_Channel;
    data->callback = std::move(callback);

    // The post is tied to the channel as a weak owner, so the walk does not begin once the channel
    // is released.
    std::weak_ptr<Channel> owner = m_Channel;
    m_Engine->CallCb(owner, [data](uv_loop_s* loop) {
        // The request travels as a raw pointer through libuv; the completion
        // takes ownership back.
        auto* owned = new std::shared_ptr<RemoteFileTreeData>(data);
        data->request.data = owned;
        const int queued = uv_queue_work(
            loop, &data->request,
            [](uv_work_t* request) {
                auto& walk = **static_cast<std::shared_ptr<RemoteFileTreeData>*>(request->data);
                const std::filesystem::path treePath(walk.tree.path);
                std::size_t entries = 0;
                walk.result = exploreDirectory(walk.channel, treePath.parent_path().string(), walk.tree.tree,
                                               0, entries);
            },
            [](uv_work_t* request, int /*status*/) {
                // Taking the pointer into a unique_ptr drops the extra reference once Complete
                // returns.
                std::unique_ptr<std::shared_ptr<RemoteFileTreeData>> walk(
                    static_cast<std::shared_ptr<RemoteFileTreeData>*>(request->data));
                Complete(**walk);
            });
        if (queued != 0) {
            // libuv never calls back a refused request: finish it here.
            delete owned;
            KLOG_ERROR("Unable to queue the remote tree walk: {}", uv_strerror(queued));
            // The lambda's capture still holds data, so Complete can run here on the loop thread
            // with no queued work.
            Complete(*data);
        }
    });
    return true;
}

bool FileTransferRemoteExplorer::exploreDirectory(const std::weak_ptr<FileTransferChannel>& channel,
                                                  const std::string& parentPath, Directory& directory,
                                                  std::size_t depth, std::size_t& entries) {
    // The channel is locked again at each level, so a channel released mid-walk stops the walk at
    // the next folder.
    const auto strong = channel.lock();
    if (!strong) {
        KLOG_ERROR("File transfer channel is not available.");
        return false;
    }
    if (depth > kMaxRemoteTreeDepth) {
        KLOG_ERROR("Remote folder tree deeper than {} levels under {}", kMaxRemoteTreeDepth, parentPath);
        return false;
    }
    // An empty parent means a one-element relative path, which is listed by its name alone, e.g.
    // "docs".
    const std::string fullPath = parentPath.empty() ? directory.name : parentPath + "/" + directory.name;
    if (strong->readDirectory(fullPath, directory) != SftpError::Successful) {
        return false;
    }
    auto& folders = directory.subdirectories;
    // ".", ".." and any name that is not one plain entry would lead the
    // walk elsewhere on the server (or round in a circle): never entered.
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&](const Directory& d) {
                                     if (d.name == "." || d.name == "..") {
                                         return true;
                                     }
                                     if (!SafeEntryName(d.name)) {
                                         KLOG_WARN("Skipping remote folder with an unusable name in {}",
                                                   fullPath);
                                         return true;
                                     }
                                     return false;
                                 }),
                  folders.end());
    // Each level's entries are counted before descending, so the limit trips at the level that
    // crosses it.
    entries += directory.files.size() + folders.size();
    if (entries > kMaxRemoteTreeEntries) {
        KLOG_ERROR("Remote folder tree larger than {} entries at {}", kMaxRemoteTreeEntries, fullPath);
        return false;
    }
    for (auto& folder : folders) {
        // The first failing subfolder ends the walk, and the folders after it stay unlisted.
        if (!exploreDirectory(channel, fullPath, folder, depth + 1, entries)) {
            return false;
        }
    }
    return true;
}

}  // namespace QOZ
