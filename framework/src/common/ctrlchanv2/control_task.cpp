/*
 * Gives each control task its process-wide identifier, makes sure it ends only once, and writes it
 * as a frame. The constructor takes the next value of a shared atomic counter, but only for a task
 * that owns a message. Fail and a handler task's Complete both pass through BeginCompletion, so
 * whichever runs first ends the task. The destructor then fails any task still open with
 * kControlTaskChannelGone. write lays down a 4-byte header (magic, then big-endian body length)
 * followed by the serialised body.
 */
#include "ctrlchanv2/control_task.h"

#include <algorithm>
#include <limits>

#include "ctrlchanv2/control_message.h"
#include "logger/logger.h"

namespace {

// Shared by every control channel of the process; never reused within a run.
std::atomic<std::uint64_t> g_NextRequestId{0};

}  // namespace

// A value outside the listed kinds falls through to its number for the logs, e.g. 99 gives "99".
std::string ControlRequestKindName(ControlRequestKind kind) {
    switch (kind) {
        case ControlRequestKind::Ping: return "Ping";
        case ControlRequestKind::Version: return "Version";
        case ControlRequestKind::Statistics: return "Statistics";
        case ControlRequestKind::Authentication: return "Authentication";
        case ControlRequestKind::Restart: return "Restart";
        case ControlRequestKind::Hid: return "Hid";
        case ControlRequestKind::Flush: return "Flush";
        case ControlRequestKind::RegisterSession: return "RegisterSession";
        case ControlRequestKind::UnregisterSession: return "UnregisterSession";
        case ControlRequestKind::DisplayConfig: return "DisplayConfig";
        case ControlRequestKind::Update: return "Update";
        case ControlRequestKind::Encryption: return "Encryption";
        case ControlRequestKind::UpdateSession: return "UpdateSession";
        case ControlRequestKind::InitVR: return "InitVR";
    }
    return std::to_string(static_cast<std::int32_t>(kind));
}

// Combined() is 64-bit; anything above 4294967295 clamps to that maximum instead of keeping only
// its low bits.
std::uint32_t FoldedStreamerVersion(const StreamerVersion& version) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(version.Combined(), std::numeric_limits<std::uint32_t>::max()));
}

ControlTask::ControlTask() = default;

ControlTask::ControlTask(std::unique_ptr<ControlProto::Message> message, FailureHandler onFailure)
    : m_Message(std::move(message)), m_OnFailure(std::move(onFailure)) {
    if (m_Message) {
        // fetch_add returns the value before the increment, so PeekNextId afterwards reports this
        // id plus one.
        m_Id = g_NextRequestId.fetch_add(1);
        m_Message->set_id(m_Id);
    }
}

ControlTask::~ControlTask() {
    // A task still open when destroyed fails here with kControlTaskChannelGone; after a
    // completion, failure or Dismiss this does nothing.
    Fail(kControlTaskChannelGone);
}

std::uint64_t ControlTask::PeekNextId() {
    return g_NextRequestId.load();
}

// The single gate for Fail and Complete: the first caller sets m_Ended and gets true, every later
// caller gets false.
bool ControlTask::BeginCompletion() {
    if (m_Ended) {
        return false;
    }
    m_Ended = true;
    return true;
}

void ControlTask::Fail(std::int32_t code) {
    if (!BeginCompletion()) {
        return;
    }
    if (m_OnFailure) {
        // Moved out first: the handler may release what owns this task's
        // captures.
        FailureHandler handler = std::move(m_OnFailure);
        handler(code);
    }
}

std::size_t ControlTask::FrameSize() const {
    return m_Message ? kControlFrameHeaderSize + m_Message->ByteSizeLong() : 0;
}

std::int64_t ControlTask::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    if (!m_Message) {
        return 0;
    }
    const std::size_t bodySize = m_Message->ByteSizeLong();
    // The length field holds 16 bits, so an oversized body returns -1 even when the buffer has
    // room.
    if (bodySize > kMaxControlMessageSize) {
        KLOG_ERROR("ctrlchanv2: request {} ({}) is {} bytes long, more than a frame carries ({})", m_Id,
                   ControlRequestKindName(Kind()), bodySize, kMaxControlMessageSize);
        return -1;
    }
    // An offset at or past capacity gives room 0 instead of wrapping the unsigned subtraction.
    const std::size_t room = offset < capacity ? capacity - offset : 0;
    // 0 means "not now": e.g. capacity 100, offset 90 and a body of 8 needs 12 bytes but has 10.
    if (buffer == nullptr || room < kControlFrameHeaderSize + bodySize) {
        return 0;
    }
    std::uint8_t* out = buffer + offset;
    out[0] = static_cast<std::uint8_t>(kControlFrameMagic >> 8);
    out[1] = static_cast<std::uint8_t>(kControlFrameMagic & 0xFF);
    // Body length in big-endian order: 300 (0x012C) gives 0x01 then 0x2C.
    out[2] = static_cast<std::uint8_t>(bodySize >> 8);
    out[3] = static_cast<std::uint8_t>(bodySize & 0xFF);
    // An empty body is skipped here, so the frame is the 4 header bytes alone.
    if (bodySize > 0 &&
        !m_Message->SerializeToArray(out + kControlFrameHeaderSize, static_cast<int>(bodySize))) {
        KLOG_ERROR("ctrlchanv2: request {} could not be serialised", m_Id);
        return -1;
    }
    return static_cast<std::int64_t>(kControlFrameHeaderSize + bodySize);
}
