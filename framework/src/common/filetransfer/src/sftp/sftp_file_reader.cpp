/*
 * Runs the remote reads of one download as a single libuv work item. startReading pins the reader
 * through m_Self and queues Work, and Work calls readLoop on a pool thread. readLoop reads up to
 * kChunkSize bytes at a time through the session runner and passes each chunk on, until the
 * expected size is reached, stop is asked or a read fails. AfterWork then reports the status and
 * byte count on the loop thread and drops the pin.
 */
#include "filetransfer/src/sftp/sftp_file_reader.h"

#include <libssh/sftp.h>

#include <utility>

SftpFileReader::SftpFileReader(uv_loop_t* loop, uint64_t expectedSize, SessionRunner runner,
                               DataCallback onData, EndCallback onEnd)
    : m_Loop(loop),
      m_Runner(std::move(runner)),
      m_OnData(std::move(onData)),
      m_OnEnd(std::move(onEnd)),
      m_Buffer(kChunkSize, 0),
      m_ExpectedSize(expectedSize) {}

bool SftpFileReader::startReading() {
    m_Work.data = this;
    // Must be set before queueing, and the object must already be owned by a shared_ptr; AfterWork
    // moves it out, so the reader outlives the pool thread even if every other owner lets go.
    m_Self = shared_from_this();
    if (uv_queue_work(m_Loop, &m_Work, &SftpFileReader::Work, &SftpFileReader::AfterWork) != 0) {
        m_Self.reset();
        return false;
    }
    return true;
}

bool SftpFileReader::stop() {
    // Only the first stop of a still running loop returns true.
    if (m_BytesRead.load() >= m_ExpectedSize || m_Status.load() != 0 || m_Stop.load()) {
        return false;
    }
    m_Stop = true;
    return true;
}

void SftpFileReader::Work(uv_work_t* request) {
    static_cast<SftpFileReader*>(request->data)->readLoop();
}

void SftpFileReader::readLoop() {
    while (m_BytesRead.load() < m_ExpectedSize && !m_Stop.load()) {
        ssize_t count = -1;
        // A runner that never calls the function still ends the loop as a failure with
        // SSH_FX_FAILURE.
        int code = SSH_FX_FAILURE;
        m_Runner([&](sftp_session_struct* session, sftp_file_struct* file) {
            if (session == nullptr || file == nullptr) {
                count = -1;
                code = SSH_FX_NO_CONNECTION;
                return;
            }
            count = sftp_read(file, m_Buffer.data(), m_Buffer.size());
            if (count <= 0) {
                const int last = sftp_get_error(session);
                // A read that ends early without an SFTP error still is a failure.
                code = last != SSH_FX_OK ? last : SSH_FX_EOF;
            }
        });
        // Example: 1000 bytes arrive and the next read returns 0 with no SFTP error, so m_Status
        // becomes SSH_FX_EOF and bytesRead is 1000.
        if (count <= 0) {
            m_Status = code;
            break;
        }
        m_BytesRead += static_cast<uint64_t>(count);
        // Copies only the first count bytes, because m_Buffer is reused by the next read.
        m_OnData(std::vector<uint8_t>(m_Buffer.begin(), m_Buffer.begin() + count));
    }
}

void SftpFileReader::AfterWork(uv_work_t* request, int /*status*/) {
    auto* reader = static_cast<SftpFileReader*>(request->data);
    // The local copy keeps the reader alive until the end callback returns; the libuv status is
    // ignored.
    const std::shared_ptr<SftpFileReader> self = std::move(reader->m_Self);
    if (reader->m_OnEnd) {
        reader->m_OnEnd(reader->m_Status.load(), reader->m_BytesRead.load());
    }
}
