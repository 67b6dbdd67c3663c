/*
 * Turns each page call into a message for the viewer or a refusal, and turns viewer messages back
 * into JSON arrays delivered into the page. Execute parses the call, checks it against the command
 * table, then takes its callback id from the CallbackTable. Both Refuse and a failed send answer
 * the callback with "completed" carrying CALL_REJECTED, then "unregistered".
 * OnProcessMessageReceived forwards completions only for pending ids, erases an id on
 * "onCbUnregistered", and passes events on only after the page set its listener.
 */
#include "helper/binding/cef_v8_binding.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "errors/kestro_error_codes.h"
#include "helper/events/event_layout.h"

namespace KestroHelper {

using KestroPlatform::CefProcessMessage;
using KestroPlatform::PID_BROWSER;
using KestroPlatform::VTYPE_NULL;

namespace {

using JsonArray = nlohmann::ordered_json;

// Every delivery is an array whose first element names its kind, here ["completed", id, result].
std::string Completed(int32_t id, const JsonArray& result) {
    return SerializeForPage(JsonArray::array({"completed", id, result}));
}

std::string Unregistered(int32_t id) {
    return SerializeForPage(JsonArray::array({"unregistered", id}));
}

}  // namespace

CefV8Binding::CefV8Binding(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame,
                           std::shared_ptr<CefV8Context> context, Diagnostics diagnostics)
    : frame(std::move(frame)), context(std::move(context)), diagnostics(std::move(diagnostics)) {}

bool CefV8Binding::Execute(std::string_view payload) {
    auto parsed = ParsePageCall(payload);
    if (const PageCallFault* fault = std::get_if<PageCallFault>(&parsed)) {
        Refuse(*fault, std::nullopt, false);
        return false;
    }
    const PageCall& call = std::get<PageCall>(parsed);
    CheckedCall checked = CheckPageCall(call);
    // The id must be the one the page's script hands out next; a call
    // refused now still uses it up, as the script already did.
    bool idTaken = false;
    if (call.callbackId) {
        // keep is true only for a call that passed its checks, so only those ids stay pending; a
        // refused call's id is used up without being registered. Example: if 5 is expected next, a
        // valid call with id 5 registers 5, while a call with id 7 fails Take and becomes
        // BadShape.
        idTaken = callbacks.Take(*call.callbackId, checked.fault == PageCallFault::None);
        if (!idTaken && checked.fault == PageCallFault::None) {
            checked.fault = PageCallFault::BadShape;
        }
    }
    if (checked.fault != PageCallFault::None) {
        Refuse(checked.fault, call.callbackId, idTaken);
        return false;
    }
    // setEventListener sends nothing to the viewer; calling it again just sets the flag again.
    if (checked.command == QOZ::PageCommand::SetEventListener) {
        listenerSet = true;
        return true;
    }
    // Take has already registered the id, so on a failed send it is erased first and then answered
    // and unregistered as a refusal would be.
    if (!frame || !frame->SendProcessMessage(PID_BROWSER, checked.message)) {
        if (call.callbackId) {
            callbacks.Erase(*call.callbackId);
            Deliver(Completed(*call.callbackId, KestroErrorToStr(CALL_REJECTED)));
            Deliver(Unregistered(*call.callbackId));
        }
        return false;
    }
    return true;
}

void CefV8Binding::Refuse(PageCallFault fault, std::optional<int32_t> callbackId, bool idTaken) {
    ++refusedCalls;
    if (diagnostics && refusedCalls <= kMaxLoggedRefusals) {
        diagnostics(std::string("page call refused: ") + std::string(PageCallFaultText(fault)));
    }
    // Answer the page's callback unless the id belongs to another, live one.
    if (callbackId && (idTaken || !callbacks.Contains(*callbackId))) {
        Deliver(Completed(*callbackId, KestroErrorToStr(CALL_REJECTED)));
        Deliver(Unregistered(*callbackId));
    }
}

bool CefV8Binding::Deliver(const std::string& argumentsJson) {
    // A failed delivery, including one into a released context, only raises droppedEvents; the
    // callers here ignore the result.
    if (!context || !context->IsValid() || !context->ExecuteFunction(argumentsJson)) {
        ++droppedEvents;
        return false;
    }
    return true;
}

bool CefV8Binding::OnProcessMessageReceived(const CefProcessMessage& message) {
    const std::string& name = message.GetName();
    const auto& arguments = *message.GetArgumentList();
    if (name == "onCmdCompleted") {
        const int32_t id = arguments.GetInt(0);
        // Completions for ids not pending are refused; a delivered id stays pending until the
        // viewer sends onCbUnregistered.
        if (!callbacks.Contains(id)) {
            return false;
        }
        // A null second argument becomes JSON null; any other value is read as a string.
        const JsonArray result =
            arguments.GetType(1) == VTYPE_NULL ? JsonArray(nullptr) : JsonArray(arguments.GetString(1));
        Deliver(Completed(id, result));
        return true;
    }
    if (name == "onCbUnregistered") {
        const int32_t id = arguments.GetInt(0);
        // "unregistered" is delivered only when the id was pending, so a repeated notice does
        // nothing but still counts as handled.
        if (callbacks.Erase(id)) {
            Deliver(Unregistered(id));
        }
        return true;
    }
    const EventSpec* spec = FindPageEvent(name);
    if (!spec) {
        return false;
    }
    // Events before the page set its listener are not kept.
    if (!listenerSet) {
        return true;
    }
    Deliver(SerializeForPage(JsonArray::array({"event", BuildEvent(*spec, arguments)})));
    return true;
}

}  // namespace KestroHelper
