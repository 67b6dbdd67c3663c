// VmProxyHttp: what the channel's notifications, the status answer and the
// network errors do to the session.
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "vmproxy/vm_proxy_http.h"

namespace QOZ {

namespace {
using SM = VmProxyHttpStateMachine;
using Kestro::NetworkError;
using Kestro::NetworkErrorType;
using Kestro::VmProxyNotification;
}  // namespace

// Splits by the notification's numeric value: values below 200 are changes of the channel itself,
// handled by onChannelStatusChanged, and every other value is a VM status, handled by
// handleVmStatus. vmShuttingDown only matters on the channel path.
int32_t VmProxyHttp::onNotification(VmProxyNotification notification, bool vmShuttingDown) {
    if (static_cast<int32_t>(notification) < 200) return onChannelStatusChanged(notification, vmShuttingDown);
    return handleVmStatus(notification);
}

// Always returns 0. Each outcome reaches the session as a state machine signal, not as a return
// code.
int32_t VmProxyHttp::onChannelStatusChanged(VmProxyNotification notification, bool vmShuttingDown) {
    KLOG_INFO("Proxy status changed = {}", notification);
    switch (notification) {
        case VmProxyNotification::kVmProxyStarted:
            // The manager is told before ListClients is signalled. With no manager, only the
            // signal is raised.
            if (m_Manager) m_Manager->Notify(NetworkState::Started);
            signal(SM::ListClients);
            break;
        case VmProxyNotification::kVmProxySslHandshakeSuccess: {
            // The event stream is up (each connection and reconnection).
            const std::string state = getStateName();
            // Compares state names as text. A handshake in any state other than waitingSSE or
            // started raises nothing.
            if (state == "waitingSSE") {
                signal(SM::SSEConnected);
            } else if (state == "started") {
                // Whatever happened to the VM while the stream was down is
                // only in its status now.
                KLOG_INFO("Event stream reconnected: reading the VM status again");
                getVmStatus();
            }
            break;
        }
        case VmProxyNotification::kVmProxyGetOut:
            handleGetOut();
            break;
        case VmProxyNotification::kVmProxyStopped:
            // As on start, the manager hears of the stop before the machine gets Stopped.
            if (m_Manager) m_Manager->OnChannelStopped();
            signal(SM::Stopped);
            break;
        case VmProxyNotification::kVmProxySSEConnectionFailed:
            KLOG_INFO("SSE connection failed");
            // The same stream failure ends two ways. While the VM is shutting down it becomes
            // VmStopping. Otherwise it becomes an Error carrying VMPROXY_TCP_CONNECTION_FAILED.
            if (vmShuttingDown) {
                KLOG_INFO("VM is shutting down while receiving a SSE connection error, quit with VMPROXY_VM_SHUTDOWN");
                signal(SM::VmStopping);
            } else {
                signal(SM::Error, std::make_shared<ErrorData>(VMPROXY_TCP_CONNECTION_FAILED));
            }
            break;
        case VmProxyNotification::kVmProxyRebootDelayed:
        // These three only log. No signal is raised, so the session keeps its state.
        case VmProxyNotification::kVmProxyRequestError:
        case VmProxyNotification::kVmProxyMessageSendFailed:
            KLOG_INFO("Ignoring status \"{}\"", notification);
            break;
        case VmProxyNotification::kVmProxySslError:
            // A failed certificate check is only logged here and raises no signal of its own.
            KLOG_ERROR("VM proxy certificate verification failed");
            break;
        default:
            KLOG_WARN("Unhandled new status \"{}\"", notification);
            break;
    }
    return 0;
}

int32_t VmProxyHttp::handleGetOut() {
    // A get-out that arrives during or after a stop raises no Error, so it cannot replace the stop
    // already under way.
    if (m_Stopping.load() || m_Stopped.load()) {
        KLOG_INFO("Ignore get-out as we are already stopping or stopped");
        return 0;
    }
    signal(SM::Error, std::make_shared<ErrorData>(VMPROXY_GET_OUT));
    return 0;
}

int32_t VmProxyHttp::handleVmStatus(VmProxyNotification status) {
    // Started, Reboot, Stopping and Stopped each raise the signal of the same name. Disconnected
    // becomes an Error with VMPROXY_VM_SHUTDOWN. Starting, Reachable, Unreachable and
    // DisplayIsReady are only logged.
    switch (status) {
        case VmProxyNotification::kVmProxyVmStarting:
            KLOG_INFO("Client {}: VM Starting (status)", m_ClientId);
            break;
        case VmProxyNotification::kVmProxyVmStarted:
            KLOG_INFO("Client {}: VM Started (status)", m_ClientId);
            signal(SM::VmStarted);
            break;
        case VmProxyNotification::kVmProxyVmReboot:
            KLOG_INFO("Client {}: VM Rebooting (status)", m_ClientId);
            signal(SM::VmReboot);
            break;
        case VmProxyNotification::kVmProxyVmStopping:
            KLOG_INFO("Client {}: VM Stopping (status)", m_ClientId);
            signal(SM::VmStopping);
            break;
        case VmProxyNotification::kVmProxyVmStopped:
            KLOG_INFO("Client {}: VM Stopped (status)", m_ClientId);
            signal(SM::VmStopped);
            break;
        case VmProxyNotification::kVmProxyVmDisconnected:
            KLOG_INFO("Client {} : VM disconnected", m_ClientId);
            signal(SM::Error, std::make_shared<ErrorData>(VMPROXY_VM_SHUTDOWN));
            break;
        case VmProxyNotification::kVmProxyVmReachable:
            KLOG_INFO("Client {}: VM Reachable (status)", m_ClientId);
            break;
        case VmProxyNotification::kVmProxyVmUnreachable:
            KLOG_INFO("Client {}: VM Unreachable (status)", m_ClientId);
            break;
        case VmProxyNotification::kVmProxyVmDisplayIsReady:
            KLOG_INFO("Client {}: VM Display is ready (status)", m_ClientId);
            break;
        default:
            KLOG_WARN("Client {}: Unhandled VMProxy status {}({})", m_ClientId, status, status);
            break;
    }
    return 0;
}

// Checks in a fixed order: the request result, then reachability, then the streamer, then the VM
// status. For example, reachable false with streamerUp false raises only VmNotReachable.
int32_t VmProxyHttp::onStatusReceived(int32_t code, bool reachable, bool streamerUp, VmProxyNotification vmStatus) {
    if (code != 0) {
        // Without an answer nothing is known of the VM: that is not the VM
        // being unreachable.
        KLOG_ERROR("VM status request failed with code {}", code);
        // The failure is an Error only while the session waits for this answer. A failed read in
        // any other state, such as the re-read after a stream reconnection in started, is only
        // logged.
        if (getStateName() == "gettingVmStatus") {
            signal(SM::Error, std::make_shared<ErrorData>(VMPROXY_VM_STATUS_UNAVAILABLE));
        }
        return 0;
    }
    if (!reachable) {
        KLOG_ERROR("Vm is not reachable");
        signal(SM::VmNotReachable);
    } else if (!streamerUp) {
        KLOG_ERROR("Streamer is not up");
        signal(SM::StreamerNotUp);
    } else {
        handleVmStatus(vmStatus);
    }
    return 0;
}

// Only Connect and Read errors get a code; every other type maps to 0. For example, Read with
// Timeout gives VMPROXY_SOCKET_READ_TIMEOUT, and Connect with ConnectionAborted gives
// VMPROXY_TCP_CONNECTION_RESET.
int32_t VmProxyHttp::NetworkErrorCode(NetworkErrorType type, NetworkError error) {
    const bool connect = type == NetworkErrorType::Connect;
    if (!connect && type != NetworkErrorType::Read) return 0;
    switch (error) {
        case NetworkError::HostUnreachable:
            return connect ? VMPROXY_TCP_HOST_UNREACHABLE : VMPROXY_SOCKET_READ_HOST_UNREACHABLE;
        case NetworkError::Timeout:
            return connect ? VMPROXY_TCP_TIMEOUT : VMPROXY_SOCKET_READ_TIMEOUT;
        case NetworkError::ConnectionReset:
        case NetworkError::ConnectionAborted:
            return connect ? VMPROXY_TCP_CONNECTION_RESET : VMPROXY_SOCKET_READ_CONNECTION_RESET;
        default:
            // ErrorNone included: an error raised without a cause still
            // stops with the generic code of its kind, never with 0.
            return connect ? VMPROXY_TCP_CONNECTION_FAILED : VMPROXY_SOCKET_READ_ERROR;
    }
}

int32_t VmProxyHttp::onNetworkError(NetworkErrorType type, NetworkError error, bool raiseError) {
    KLOG_ERROR("Network error {} : {}", Kestro::NetworkErrorTypeLogName(type), Kestro::NetworkErrorName(error));
    const int32_t code = NetworkErrorCode(type, error);
    // The error is logged in every case. When a signal is wanted, a code of 0 (a type other than
    // Connect or Read) falls back to VMPROXY_TCP_CONNECTION_FAILED, so an Error never carries 0.
    if (!raiseError) return 0;
    signal(SM::Error, std::make_shared<ErrorData>(code != 0 ? code : VMPROXY_TCP_CONNECTION_FAILED));
    return 0;
}

}  // namespace QOZ
