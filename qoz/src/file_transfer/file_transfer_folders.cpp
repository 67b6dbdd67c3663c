// Folder copies and the conclusion of each copy: the manager's work that
// runs on its engine thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base_engine.h"
#include "file_transfer/conflict_free_name.h"
#include "file_transfer/file_transfer_manager.h"
#include "filetransfer/safe_local_path.h"
#include "logger/logger.h"
#include "utils/src/filesystem/file_system.h"

namespace QOZ {

namespace {

// Copies the local tree recursively: name and file list as they are, with subfolders converted one
// level at a time.
Directory ToDirectory(const KestroUtils::Directory& local) {
    Directory directory{local.name, {}, local.files};
    for (const auto& sub : local.directories) {
        directory.subdirectories.push_back(ToDirectory(sub));
    }
    return directory;
}

// Creates a new folder named `name` (or its first free numbered candidate)
// inside `parentFd`; the open folder and its name, or -1.
int CreateFreshFolder(int parentFd, const std::string& name, mode_t mode, std::string& taken) {
    // Number 0 tries the plain name, then 1 to kMaxConflictFreeTries - 1 give numbered candidates.
    // mkdirat fails with EEXIST for any existing entry, whether file, folder or link, so only a
    // folder made by this call is ever opened.
    for (uint16_t number = 0; number != kMaxConflictFreeTries; ++number) {
        taken = number == 0 ? name : NumberedCandidate(name, number);
        if (::mkdirat(parentFd, taken.c_str(), mode) == 0) {
            // O_NOFOLLOW with O_DIRECTORY makes the open fail if the new name was replaced by a
            // link after mkdirat; -1 then comes with openat's errno.
            return ::openat(parentFd, taken.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Any error other than EEXIST ends the search, leaving mkdirat's errno for the caller to
        // log.
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

void FileTransferManager::uploadDirectory(const Transfer& transfer) {
    const auto channel = currentChannel();
    // Without a channel the batch listing is closed with zero counts, so the batch does not wait
    // for a listing that never comes.
    if (!channel) {
        finishBatchListing(transfer.batchId, 0, 0);
        return;
    }
    // The tree walk runs inside the engine's CallCb, which is given the channel only as a weak
    // pointer.
    m_Engine->CallCb(std::weak_ptr<Channel>(channel), [this, transfer](uv_loop_s* loop) {
        const bool walking = KestroUtils::KestroGetFilesTree(
            loop, transfer.transaction.localPath.string(),
            [this, transfer](bool success, KestroUtils::RootDirectory tree) {
                if (!success) {
                    KLOG_ERROR("Failed to retrieve directory tree for {}.", tree.path);
                    finishBatchListing(transfer.batchId, 0, 0);
                    return;
                }
                KLOG_INFO("Directory tree retrieved for {}.", tree.path);
                const auto channel = currentChannel();
                // Only the top folder gets a free numbered name on the server; subfolders are
                // created beneath it under their cleaned names. An empty result means there is no
                // channel, an existence query failed or no number was free.
                const std::string remoteFolder =
                    channel ? GetNonConflictingPathForRemoteDisk(*channel, transfer.finalRemotePath)
                            : std::string();
                if (remoteFolder.empty()) {
                    KLOG_ERROR("No free remote folder name for {}", transfer.finalRemotePath);
                    finishBatchListing(transfer.batchId, 0, 0);
                    return;
                }
                DirectoryTransfer folder;
                folder.transaction.localPath = transfer.transaction.localPath;
                folder.transaction.remotePath = remoteFolder;
                folder.transaction.direction = FileTransferDirection::LocalToRemote;
                folder.id = newId();
                folder.batchId = transfer.batchId;
                // Registered before its content is queued, because uploadDirectoryContent and
                // endFolderFile look the folder up by id and return, or log, when it is missing.
                m_Folders[folder.id] = folder;
                // Both bases end with "/" because uploadDirectoryContent drops the last character
                // to get each folder path.
                uploadDirectoryContent(folder.id, tree.path + "/", remoteFolder + "/",
                                       ToDirectory(tree.tree));
                // Called only after the whole tree is queued: until the folder is marked listed,
                // finishing files cannot close it.
                finishDirectoryListing(folder.id);
            });
        if (!walking) {
            // No callback comes: the listing ends here.
            finishBatchListing(transfer.batchId, 0, 0);
        }
    });
}

void FileTransferManager::uploadDirectoryContent(uint64_t folderId, const std::string& localBase,
                                                 const std::string& remoteBase, const Directory& folder) {
    const auto found = m_Folders.find(folderId);
    const auto channel = currentChannel();
    // A folder that has already been closed, or a lost channel, ends this branch silently.
    if (found == m_Folders.end() || !channel) {
        return;
    }
    const uint64_t batchId = found->second.batchId;
    std::vector<Transfer> files;
    for (const auto& name : folder.files) {
        Transfer transfer =
            Transfer::Make(localBase + name, remoteBase + name, FileTransferDirection::LocalToRemote);
        transfer.directoryId = folderId;
        transfer.batchId = batchId;
        files.push_back(std::move(transfer));
    }
    // Requires a base that ends in "/": "dir/sub/" gives "dir/sub".
    const std::string localFolder = localBase.substr(0, localBase.size() - 1);
    const std::string remoteFolder = remoteBase.substr(0, remoteBase.size() - 1);

    bool exists = false;
    // The query's result is ignored; if it fails, exists stays false and creation is attempted,
    // and FileAlreadyExists is accepted there.
    channel->exists(remoteFolder, exists);
    if (!exists) {
        struct stat status {};
        // 0755 is used when stat fails; otherwise a local 04775 becomes 0775 and a local 0444
        // becomes 0744.
        uint16_t mode = 0755;
        if (::stat(localFolder.c_str(), &status) != 0) {
            KLOG_ERROR("Failed to get directory {} permissions. Error: {}", localFolder,
                       std::strerror(errno));
        } else {
            // Never set-user-ID, set-group-ID or sticky on the far side; the
            // owner keeps the right to fill the folder.
            mode = static_cast<uint16_t>((status.st_mode & 0777) | 0700);
        }
        const SftpError created = channel->createDirectory(remoteFolder, mode);
        // Any other creation error returns before queuing, so neither this folder's files nor its
        // subfolders are sent.
        if (created != SftpError::Successful && created != SftpError::FileAlreadyExists) {
            KLOG_ERROR("Failed to create directory {}. Error: {}", remoteFolder, SftpErrorName(created));
            return;
        }
    }
    if (!files.empty()) {
        uploadBatch(batchId, std::move(files), true);
    }
    for (const auto& sub : folder.subdirectories) {
        // Folder names are cleaned like file names, so the folder made on
        // the server is the one its files are sent to.
        const std::string remoteName = CleanRemoteFileName(sub.name);
        if (remoteName.empty() || remoteName == "." || remoteName == "..") {
            KLOG_WARN("Skipping folder {} without a usable remote name", localBase + sub.name);
            continue;
        }
        // The local side keeps the raw name, while the remote side uses the cleaned one.
        uploadDirectoryContent(folderId, localBase + sub.name + "/", remoteBase + remoteName + "/", sub);
    }
}

void FileTransferManager::downloadDirectory(const Transfer& transfer) {
    const auto channel = currentChannel();
    // The explorer is built even without a channel; if getRemoteFileTree returns false, the batch
    // listing is closed below.
    FileTransferRemoteExplorer explorer(m_Engine, channel);
    const bool walking = explorer.getRemoteFileTree(
        transfer.transaction.remotePath.string(), [this, transfer](bool success, RemoteFileTree tree) {
            if (!success) {
                KLOG_ERROR("Failed to retrieve remote directory tree for {}.", tree.path);
                finishBatchListing(transfer.batchId, 0, 0);
                return;
            }
            KLOG_INFO("Remote directory tree retrieved for {}.", tree.path);
            const auto channel = currentChannel();
            // The folder is always made anew beside the requested name (or
            // under a free numbered one), never reusing what is there.
            const std::filesystem::path wanted(transfer.finalLocalPath);
            // The parent of the requested folder must already exist and open; the new folder is
            // then made relative to this handle.
            const int parentFd = OpenFolder(wanted.parent_path().string());
            if (parentFd < 0) {
                KLOG_ERROR("Failed to create directory {}. Error: {}", transfer.finalLocalPath,
                           std::strerror(errno));
                finishBatchListing(transfer.batchId, 0, 0);
                return;
            }
            uv_stat_t remoteStatus{};
            uint32_t remoteMode = 0755;
            // Without a channel, or after a failed stat, the folder starts from 0755 before
            // SafeFolderMode is applied.
            if (channel && channel->stat(tree.path, remoteStatus) == SftpError::Successful) {
                remoteMode = static_cast<uint32_t>(remoteStatus.st_mode);
            }
            std::string taken;
            const int folderFd =
                CreateFreshFolder(parentFd, wanted.filename().string(), SafeFolderMode(remoteMode), taken);
            ::close(parentFd);
            if (folderFd < 0) {
                KLOG_ERROR("Failed to create directory {}. Error: {}", transfer.finalLocalPath,
                           std::strerror(errno));
                finishBatchListing(transfer.batchId, 0, 0);
                return;
            }
            // Uses the name actually created: wanted "/home/u/Photos" and taken "Photos (1)" give
            // "/home/u/Photos (1)".
            const std::string localFolder = (wanted.parent_path() / taken).string();
            DirectoryTransfer folder;
            folder.transaction.localPath = localFolder;
            folder.transaction.remotePath = transfer.transaction.remotePath;
            folder.transaction.direction = FileTransferDirection::RemoteToLocal;
            folder.id = newId();
            folder.batchId = transfer.batchId;
            m_Folders[folder.id] = folder;
            // Passes the open folder handle down, so each deeper folder is opened or created
            // beneath it instead of by resolving a path string again.
            downloadDirectoryContent(folder.id, folderFd, localFolder + "/",
                                     transfer.transaction.remotePath.string() + "/", tree.tree);
            ::close(folderFd);
            // downloadDirectoryContent uses the handle only during its own call, so the handle is
            // already closed when the listing is marked finished.
            finishDirectoryListing(folder.id);
        });
    if (!walking) {
        finishBatchListing(transfer.batchId, 0, 0);
    }
}

void FileTransferManager::downloadDirectoryContent(uint64_t folderId, int folderFd,
                                                   const std::string& localBase,
                                                   const std::string& remoteBase, const Directory& folder) {
    const auto found = m_Folders.find(folderId);
    const auto channel = currentChannel();
    if (found == m_Folders.end() || !channel) {
        return;
    }
    const uint64_t batchId = found->second.batchId;
    std::vector<Transfer> files;
    for (const auto& name : folder.files) {
        // The server chose these names: each must be one plain name inside
        // the folder, or it is not copied.
        if (!SafeEntryName(name)) {
            KLOG_WARN("Skipping remote file with an unusable name in {}", remoteBase);
            // Passing neverQueued as true adds the file to the folder's total and to its failures
            // without touching remaining, since the file was never queued.
            endFolderFile(folderId, false, true);
            // Reported against the folder: the name itself never becomes a local path.
            Transfer refused;
            refused.transaction.direction = FileTransferDirection::RemoteToLocal;
            // The folder's own path, without its trailing slash.
            refused.finalLocalPath = localBase.substr(0, localBase.size() - 1);
            refused.finalRemotePath = remoteBase + name;
            refused.id = TransferId(refused.finalLocalPath, refused.finalRemotePath);
            refused.directoryId = folderId;
            refused.batchId = batchId;
            reportFailingNonStartedTransfer(refused, FileTransferStatus::InvalidPath);
            continue;
        }
        Transfer transfer =
            Transfer::Make(localBase + name, remoteBase + name, FileTransferDirection::RemoteToLocal);
        transfer.directoryId = folderId;
        transfer.batchId = batchId;
        files.push_back(std::move(transfer));
    }
    if (!files.empty()) {
        downloadBatch(batchId, std::move(files), true);
    }
    for (const auto& sub : folder.subdirectories) {
        // A refused subfolder is only logged; nothing inside it is counted against the folder.
        if (!SafeEntryName(sub.name)) {
            KLOG_WARN("Skipping remote folder with an unusable name in {}", remoteBase);
            continue;
        }
        const std::string remoteFolder = remoteBase + sub.name;
        const std::string localFolder = localBase + sub.name;
        uv_stat_t remoteStatus{};
        uint32_t remoteMode = 0755;
        // One remote stat per subfolder; a failed stat leaves 0755 for SafeFolderMode.
        if (channel->stat(remoteFolder, remoteStatus) == SftpError::Successful) {
            remoteMode = static_cast<uint32_t>(remoteStatus.st_mode);
        }
        // A real folder already there is used as it is; anything else in
        // its place (a file, a link) stops this branch.
        bool created = false;
        const int subFd = OpenOrCreateFolderBeneath(folderFd, sub.name, SafeFolderMode(remoteMode), created);
        if (subFd < 0) {
            KLOG_ERROR("Failed to create directory {}. Error: {}", localFolder, std::strerror(errno));
            // The failure skips this subfolder and all its content, but sibling folders are still
            // tried.
            continue;
        }
        // Recursion depth equals the depth of the remote tree, and each level closes its handle
        // after its children are done.
        downloadDirectoryContent(folderId, subFd, localFolder + "/", remoteFolder + "/", sub);
        ::close(subFd);
    }
}

void FileTransferManager::finishDirectoryListing(uint64_t folderId) {
    const auto found = m_Folders.find(folderId);
    if (found == m_Folders.end()) {
        return;
    }
    // Set before closeDirectoryWhenDone, so a folder whose files have all ended already is closed
    // right away.
    found->second.listed = true;
    // Read before closeDirectoryWhenDone, which may erase the entry and leave found dangling.
    const uint64_t batchId = found->second.batchId;
    closeDirectoryWhenDone(folderId);
    finishBatchListing(batchId, 0, 0);
}

void FileTransferManager::endFolderFile(uint64_t folderId, bool succeeded, bool neverQueued) {
    // 0 is the folder id of a file copied on its own, which has no folder to count against.
    if (folderId == 0) {
        return;
    }
    const auto found = m_Folders.find(folderId);
    if (found == m_Folders.end()) {
        KLOG_ERROR("Failed to find directory transfer for ID {}", folderId);
        return;
    }
    auto& folder = found->second;
    if (neverQueued) {
        ++folder.totalFiles;
    } else if (folder.remaining > 0) {
        --folder.remaining;
    }
    if (succeeded) {
        ++folder.succeeded;
    } else {
        ++folder.failed;
    }
    closeDirectoryWhenDone(folderId);
}

void FileTransferManager::closeDirectoryWhenDone(uint64_t folderId) {
    const auto found = m_Folders.find(folderId);
    // Closes only once the listing is over and no queued file remains; either condition alone
    // leaves the folder open.
    if (found == m_Folders.end() || !found->second.listed || found->second.remaining != 0) {
        return;
    }
    const auto& folder = found->second;
    KLOG_INFO("Directory transfer {} ended. {} succeeded, {} failed, {} total.",
              folder.transaction.toString(), folder.succeeded, folder.failed, folder.totalFiles);
    // After the erase, later endFolderFile calls for this id log that the folder is missing.
    m_Folders.erase(found);
}

std::string FileTransferManager::concludeFileUpload(const Transfer& transfer,
                                                    const FileTransferChannel::TransferResult& result,
                                                    FileTransferStatus& status) {
    const std::string temporary = transfer.transaction.remotePath.string();
    const auto channel = currentChannel();
    // status is read and may be rewritten, and the returned path is the one reported for the copy.
    if (status != FileTransferStatus::Succeed) {
        // With no bytes written there is no temporary file to remove, and without a channel it
        // cannot be removed.
        if (result.totalBytes == 0 || !channel) {
            return transfer.finalRemotePath;
        }
        const SftpError removed = channel->removeFile(temporary);
        // NoSuchFile counts as already removed.
        if (removed != SftpError::Successful && removed != SftpError::NoSuchFile) {
            KLOG_ERROR("Failed to unlink file {}. Error code: {}", temporary, static_cast<int32_t>(removed));
        }
        return transfer.finalRemotePath;
    }
    const auto moved =
        channel ? MoveToFreeRemoteName(*channel, temporary, transfer.finalRemotePath) : std::nullopt;
    if (!moved) {
        status = FileTransferStatus::UnknownError;
        KLOG_ERROR("Failed to rename file {} to {} after a successful transfer.", temporary,
                   transfer.finalRemotePath);
        // The data stays under the temporary name, so that name is returned along with the error
        // status.
        return temporary;
    }
    return *moved;
}

std::string FileTransferManager::concludeFileDownload(const Transfer& transfer,
                                                      const FileTransferChannel::TransferResult& result,
                                                      FileTransferStatus& status) {
    const std::string temporary = transfer.transaction.localPath.string();
    if (status != FileTransferStatus::Succeed) {
        // With no bytes written, nothing is unlinked.
        if (result.totalBytes == 0) {
            return transfer.finalLocalPath;
        }
        // The temporary name was free when the copy was queued and the
        // channel creates it exclusively: what is there is this copy's.
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
            KLOG_ERROR("Failed to unlink file {}. Error {}: {}", temporary, errno, std::strerror(errno));
        }
        return transfer.finalLocalPath;
    }
    const auto moved = MoveToFreeLocalName(temporary, transfer.finalLocalPath);
    if (!moved) {
        // MoveToFreeLocalName retries on EEXIST itself, so EEXIST here means every number was
        // taken; any other errno is a failed rename.
        if (errno == EEXIST) {
            status = FileTransferStatus::DestinationPathConflict;
            KLOG_ERROR("Failed to find a non conflicting file name for {}", transfer.finalLocalPath);
        } else {
            status = FileTransferStatus::UnknownError;
            KLOG_ERROR("Failed to rename local file {} to {} after a successful transfer. Error: {}.",
                       temporary, transfer.finalLocalPath, std::strerror(errno));
        }
        // The finished copy is still under the temporary name, so that name is returned.
        return temporary;
    }
    return *moved;
}

}  // namespace QOZ
