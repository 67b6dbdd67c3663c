// The clipboard both ways, file transfers and drag-and-drop.
#include "app/app.h"
#include "app/utf8_cut.h"
#include "client_role/client_role.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// The only clipboard format this file serves or sends; requests and data in any other format are
// refused or dropped.
constexpr uint16_t kTextFormat = 0;

}  // namespace

// remoteClipboardPending is cleared only after the request goes out, so an update that arrives
// with no primary client or without clipboard permission stays pending, and a later call can still
// fetch it using pendingClipboardFormat.
void App::FetchPendingClipboardData() {
    if (!remoteClipboardPending || !m_PrimaryClient ||
        !m_PrimaryClient->GetRole().HasPermissions(Permission::kClipboard)) {
        return;
    }
    KLOG_INFO("Requesting clipboard data from server (format {})", pendingClipboardFormat);
    m_PrimaryClient->ClipboardRequest(pendingClipboardFormat);
    remoteClipboardPending = false;
}

// Notifications from any client but the primary are ignored silently; the primary receives every
// other one, and only the value 1 also tells observers that the clipboard started for that client.
void App::HandleEvent(const KestroClipboardNotifyEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        return;
    }
    m_PrimaryClient->OnClipboardChannelNotification(event.notification);
    if (event.notification == 1) {
        const int32_t clientId = event.clientId;
        NotifyObservers([clientId](Observer& observer) { observer.OnClipboardStarted(clientId); });
    }
}

void App::HandleEvent(const KestroClipboardFlushEvent&) {
    KLOG_INFO("Clipboard flushed from server");
    windowManager->ClearClipboard();
}

void App::HandleEvent(const KestroClipboardUpdateEvent& event) {
    KLOG_INFO("Clipboard updated from server");
    // The format is stored before the fetch, so when several updates arrive before a fetch can be
    // made, only the latest format is requested.
    remoteClipboardPending = true;
    pendingClipboardFormat = event.format;
    windowManager->OnRemoteClipboardUpdate(event.format);
    FetchPendingClipboardData();
}

void App::HandleEvent(const KestroClipboardRequestEvent& event) {
    KLOG_INFO("Clipboard request data from server");
    // Only format 0 is served; this handler starts the local read and sends nothing to the server
    // itself.
    if (event.format != kTextFormat) {
        KLOG_WARN("Invalid clipboard format: {}", event.format);
        return;
    }
    // The local clipboard leaves only when synchronisation is on and the
    // session may use the clipboard.
    if (!clipboardSync || !m_PrimaryClient ||
        !m_PrimaryClient->GetRole().HasPermissions(Permission::kClipboard)) {
        KLOG_WARN("Clipboard request refused: synchronisation off or no clipboard permission");
        return;
    }
    windowManager->ReadClipboard(kTextFormat);
}

void App::HandleEvent(const KestroClipboardDataEvent& event) {
    if (!clipboardSync) {
        KLOG_WARN("clipboard sync is disabled, discarding received data");
        return;
    }
    if (event.format != kTextFormat) {
        return;
    }
    // Oversized incoming data is discarded whole and counted in droppedClipboardData, not cut like
    // outgoing text; the checks run in the order sync, format, size, so only data that passed the
    // first two is counted.
    if (event.data.size() > kMaxClipboardBytes) {
        ++droppedClipboardData;
        KLOG_WARN("Clipboard data from server too large ({} bytes), discarded ({} so far)", event.data.size(),
                  droppedClipboardData);
        return;
    }
    KLOG_INFO("Clipboard data from server: {} bytes", event.data.size());
    windowManager->SetClipboardText(std::string(event.data.begin(), event.data.end()));
}

void App::HandleEvent(const KestroClipboardDataAsyncEvent& event) {
    // std::exchange reads and clears localClipboardPending in one step, so the flag is reset even
    // when a check below returns early; a local change that meets an empty clipboard still leaves
    // it false.
    const bool fromLocalChange = std::exchange(localClipboardPending, false);
    if (!m_PrimaryClient) {
        return;
    }
    // Outgoing text is cut by CutUtf8 to kMaxClipboardBytes rather than refused; an empty result
    // sends nothing, not even the flush and update.
    const std::string text(CutUtf8(event.data, kMaxClipboardBytes));
    if (text.empty()) {
        KLOG_WARN("Empty local clipboard, not sending to server");
        return;
    }
    // Data caused by a local change is preceded by a flush and an update announcing format 0; data
    // answering a server request goes out alone.
    if (fromLocalChange) {
        m_PrimaryClient->ClipboardFlush();
        m_PrimaryClient->ClipboardUpdate(kTextFormat);
    }
    KLOG_INFO("Sending clipboard data to server: {} bytes", text.size());
    m_PrimaryClient->ClipboardSendText(text);
}

void App::HandleEvent(const KestroClipboardSyncEvent& event) {
    KLOG_INFO("{} clipboard sync", event.enabled ? "enabling" : "disabling");
    clipboardSync = event.enabled;
    // The sync setting always completes with 0; it only changes whether later data events and
    // server requests are honoured.
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppStartFileTransferEvent& event) {
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to start file transfer");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    // Any non-zero result from SendFiles is reported as CLIENT_SEND_FILES_FAILED, dropping the
    // client's own code; cancellation below reports -1 instead.
    if (m_PrimaryClient->SendFiles(event.paths) != 0) {
        KLOG_ERROR("Cannot start file transfer, error on client send files");
        event.completion.Complete(CLIENT_SEND_FILES_FAILED);
        return;
    }
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppCancelFileTransferEvent& event) {
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to cancel file transfer");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    if (m_PrimaryClient->CancelTransfer({event.transferId}) != 0) {
        KLOG_ERROR("Cannot cancel file transfer, error on client cancel");
        event.completion.Complete(-1);
        return;
    }
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroFileTransferNotifyEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    // Unlike a clipboard notification, a file transfer notification for another client is logged
    // as an error before being dropped.
    if (m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Trying to notify file transfer event on an other client than primary ({} vs {})", event.clientId,
                   m_PrimaryClient->GetId());
        return;
    }
    m_PrimaryClient->OnFileTransferChannelNotification(event.notification);
}

void App::HandleEvent(const KestroFileTransferBatchStartedEvent& event) {
    // The batch and transfer handlers from here on only relay their event's fields to observers,
    // with no check on the primary client.
    NotifyObservers([&event](Observer& o) { o.OnFileTransferBatchStarted(event.direction, event.batchId); });
}

void App::HandleEvent(const KestroFileTransferBatchReadyEvent& event) {
    NotifyObservers([&event](Observer& o) {
        o.OnFileTransferBatchReady(event.batchId, event.fileCount, event.directoryCount, event.totalSize);
    });
}

void App::HandleEvent(const KestroFileTransferBatchEndedEvent& event) {
    NotifyObservers([&event](Observer& o) { o.OnFileTransferBatchEnded(event.batchId); });
}

void App::HandleEvent(const KestroFileTransferStartedEvent& event) {
    NotifyObservers([&event](Observer& o) {
        o.OnFileTransferStarted(event.direction, event.localPath, event.remotePath, event.transferId, event.batchId,
                                event.directoryId, event.fileSize);
    });
}

void App::HandleEvent(const KestroFileTransferProgressEvent& event) {
    NotifyObservers([&event](Observer& o) {
        o.OnFileTransferProgress(event.direction, event.localPath, event.remotePath, event.transferId, event.batchId,
                                 event.progress, event.bytesSent);
    });
}

void App::HandleEvent(const KestroFileTransferEndedEvent& event) {
    NotifyObservers([&event](Observer& o) {
        o.OnFileTransferEnded(event.direction, event.localPath, event.remotePath, event.transferId, event.batchId,
                              event.status);
    });
}

void App::HandleEvent(const KestroWindowDragNDropStartedEvent& event) {
    // A window id of -1 marks an invalid drop target; the event is logged and no observer is
    // notified.
    if (event.windowId == -1) {
        KLOG_ERROR("DragNDrop started on invalid window ID");
        return;
    }
    KLOG_INFO("DragNDrop started on window of ID {}", event.windowId);
    NotifyDragNDropStarted();
}

void App::HandleEvent(const KestroWindowDragNDropCancelledEvent& event) {
    if (event.windowId == -1) {
        KLOG_ERROR("DragNDrop cancelled on invalid window ID.");
        return;
    }
    KLOG_INFO("DragNDrop cancelled on window of ID {}.", event.windowId);
    NotifyDragNDropCancelled();
}

void App::HandleEvent(const KestroWindowDragNDropCompletedEvent& event) {
    if (event.windowId == -1) {
        KLOG_ERROR("Invalid window ID for DragNDrop completed event. Mouse location: {}x{}.", event.x, event.y);
        return;
    }
    // Observers learn of completion before the paths are checked, so a drop without files still
    // counts as completed; the files then go through the start-file-transfer handler above with an
    // empty completion, so its outcome reaches no caller.
    NotifyDragNDropCompleted();
    if (event.paths.empty()) {
        KLOG_ERROR("Missing files for DragNDrop on window of ID {}", event.windowId);
        return;
    }
    windowManager->PostEvent(MakeKestroEvent(KestroAppStartFileTransferEvent{event.paths, {}}));
}

}  // namespace QOZ
