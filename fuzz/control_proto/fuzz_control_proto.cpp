// A control frame's body comes from the streamer: parse it as an envelope and
// hand whatever parsed to the conversions the control channel would run.
#include <cstddef>
#include <cstdint>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_notifications.h"
#include "ctrlchanv2/control_replies.h"
#include "ctrlchanv2/register_session_conversion.h"

namespace {

// Switches on which request field is set and hands that sub-message to its reader, discarding the
// result; any request case not listed, including an unset one, falls to the default and reads
// nothing.
void ReadRequest(const ControlProto::Request& request) {
    switch (request.request_case()) {
        case ControlProto::Request::kNotify:
            (void)ReadDownChannels(request.notify());
            break;
        case ControlProto::Request::kNotifyResolution:
            (void)ReadNotifyResolution(request.notifyresolution());
            break;
        case ControlProto::Request::kNotifyVideoCommand:
            (void)ReadNotifyVideoCommand(request.notifyvideocommand());
            break;
        case ControlProto::Request::kNotifyVR:
            (void)ReadNotifyVR(request.notifyvr());
            break;
        case ControlProto::Request::kNotifyFileTransfer:
            (void)ReadNotifyFileTransfer(request.notifyfiletransfer());
            break;
        default:
            break;
    }
}

// Replies go to their readers the same way; a state reply is read as a version when it has one and
// as statistics only otherwise, so a state carrying both is checked only through
// IsStreamerVersionSupported.
void ReadReply(const ControlProto::Reply& reply) {
    switch (reply.reply_case()) {
        case ControlProto::Reply::kState:
            if (reply.state().has_version()) {
                (void)IsStreamerVersionSupported(ReadVersion(reply.state().version()));
            } else if (reply.state().has_statistics()) {
                (void)ReadStatistics(reply.state().statistics());
            }
            break;
        case ControlProto::Reply::kAuthentication:
            (void)ReadAuthentication(reply.authentication());
            break;
        case ControlProto::Reply::kHid:
            (void)ReadHid(reply.hid());
            break;
        // This reader takes the whole reply rather than its sub-message.
        case ControlProto::Reply::kRegisterSession:
            (void)ReadRegisterSession(reply);
            break;
        case ControlProto::Reply::kUnregisterSession:
            (void)ReadUnregisterSession(reply.unregistersession(), 1, 0);
            break;
        case ControlProto::Reply::kDisplayConfig:
            (void)ReadDisplayConfig(reply.displayconfig());
            break;
        case ControlProto::Reply::kEncryption:
            (void)ReadEncryption(reply.encryption());
            break;
        case ControlProto::Reply::kUpdateSession:
            (void)ReadUpdateSession(reply.updatesession());
            break;
        case ControlProto::Reply::kInitVRStatus:
            (void)ReadInitVRStatus(reply.initvrstatus());
            break;
        default:
            break;
    }
}

}  // namespace

// Only envelopes that DecodeControlMessage accepts reach the readers; anything it refuses ends the
// run before any conversion.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = DecodeControlMessage(data, size);
    if (!message) {
        return 0;
    }
    // has_request is tested first, so an envelope reporting both a request and a reply is read
    // only as a request, and one with neither skips both readers but is still encoded below.
    if (message->has_request()) {
        ReadRequest(message->request());
    } else if (message->has_reply()) {
        ReadReply(message->reply());
    }
    // Whatever parsed must encode again (or be refused for its size).
    (void)EncodeControlMessage(*message);
    return 0;
}
