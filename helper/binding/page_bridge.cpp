/*
 * Feeds one session's runtime events from the browser debugging protocol into
 * CefKestroAppRenderer. Each executionContextCreated event makes a Context and offers it to the
 * app. Only contexts the app accepts are kept in contexts by protocol id, and destroying or
 * clearing them invalidates them and tells the app. bindingCalled events are checked for shape and
 * size and matched to a kept context before OnPageCall sees them. Deliveries leave through
 * Context::ExecuteFunction as Runtime.callFunctionOn.
 */
#include "helper/binding/page_bridge.h"

#include <utility>

#include "helper/binding/page_call.h"

namespace KestroHelper {

using Json = KestroPlatform::DevToolsJson;

// A page context as the binding sees it: valid until the protocol says it
// is gone; calls the script's delivery function inside it.
class PageBridge::Context final : public CefV8Context {
  public:
    Context(KestroPlatform::DevToolsClient& client, std::string sessionId, int64_t id, std::string function)
        : client(client), sessionId(std::move(sessionId)), id(id), function(std::move(function)) {}

    bool IsValid() const override { return valid; }
    bool ExecuteFunction(const std::string& argumentsJson) override {
        if (!valid) {
            return false;
        }
        // The delivery is parsed again so it travels as a protocol argument value; text that does
        // not parse is not sent.
        Json argument = Json::parse(argumentsJson, nullptr, false);
        if (argument.is_discarded()) {
            return false;
        }
        const Json params = {
            {"functionDeclaration", function},
            {"executionContextId", id},
            {"arguments", Json::array({{{"value", std::move(argument)}}})},
            {"returnByValue", true},
            {"awaitPromise", false},
        };
        // A zero result from Send counts as failure; no reply handler is passed, so the page
        // function's own result is never seen.
        return client.Send("Runtime.callFunctionOn", params, nullptr, sessionId) != 0;
    }
    // Once invalidated, ExecuteFunction refuses, so a binding that still holds this context cannot
    // send into a destroyed one.
    void Invalidate() { valid = false; }

  private:
    KestroPlatform::DevToolsClient& client;
    std::string sessionId;
    int64_t id;
    std::string function;
    bool valid = true;
};

PageBridge::PageBridge(KestroPlatform::DevToolsClient& client, CefKestroAppRenderer& app,
                       std::string sessionId, std::string mainFrameId, std::string binding,
                       std::string delivery)
    : client(client),
      app(app),
      sessionId(std::move(sessionId)),
      mainFrameId(std::move(mainFrameId)),
      bindingName(std::move(binding)),
      deliveryName(std::move(delivery)) {}

void PageBridge::OnEvent(const KestroPlatform::DevToolsEvent& event) {
    // Only events of this page's session are handled.
    if (event.sessionId != sessionId) {
        return;
    }
    if (event.method == "Runtime.executionContextCreated") {
        ContextCreated(event.params);
    } else if (event.method == "Runtime.executionContextDestroyed") {
        const auto id = event.params.find("executionContextId");
        if (id != event.params.end() && id->is_number_integer()) {
            ContextDestroyed(id->get<int64_t>());
        }
    } else if (event.method == "Runtime.executionContextsCleared") {
        // ContextDestroyed erases each entry it handles, so taking begin() again each time empties
        // the map without iterating over erased nodes.
        while (!contexts.empty()) {
            ContextDestroyed(contexts.begin()->first);
        }
    } else if (event.method == "Runtime.bindingCalled") {
        BindingCalled(event.params);
    }
}

void PageBridge::ContextCreated(const Json& params) {
    const auto context = params.find("context");
    if (context == params.end() || !context->is_object()) {
        return;
    }
    const Json& description = *context;
    const auto id = description.find("id");
    const auto origin = description.find("origin");
    const auto aux = description.find("auxData");
    if (id == description.end() || !id->is_number_integer() || origin == description.end() ||
        !origin->is_string() || aux == description.end() || !aux->is_object()) {
        return;
    }
    // Only the top frame's own context is the page; isolated worlds and
    // subframes are not.
    const bool isDefault = aux->value("isDefault", false);
    const std::string frameId = aux->value("frameId", std::string());
    // Example: a default context in a subframe, or the top frame's isolated world with isDefault
    // false, gives mainFrame false, and the app refuses it.
    const bool mainFrame = isDefault && frameId == mainFrameId;
    // The function name enters the declaration as a JSON string literal.
    const std::string function = "function (m) { return globalThis[" + Json(deliveryName).dump() + "](m); }";
    auto created = std::make_shared<Context>(client, sessionId, id->get<int64_t>(), function);
    // Refused contexts are not stored, so later bindingCalled events that name them fail the
    // lookup below and are counted as refused.
    if (app.OnContextCreated(created, mainFrame, origin->get<std::string>())) {
        contexts[id->get<int64_t>()] = std::move(created);
    }
}

void PageBridge::ContextDestroyed(int64_t id) {
    const auto found = contexts.find(id);
    if (found == contexts.end()) {
        return;
    }
    found->second->Invalidate();
    // The map's shared_ptr keeps the context alive until erase, so the app compares against a live
    // object, already marked invalid.
    app.OnContextReleased(found->second.get());
    contexts.erase(found);
}

void PageBridge::BindingCalled(const Json& params) {
    // Exact shape: the binding's name, a string payload within bounds, a
    // known context.
    const auto name = params.find("name");
    const auto payload = params.find("payload");
    const auto id = params.find("executionContextId");
    // Exactly three keys are allowed, so any extra key is refused too.
    if (params.size() != 3 || name == params.end() || !name->is_string() || *name != bindingName ||
        payload == params.end() || !payload->is_string() || id == params.end() || !id->is_number_integer()) {
        ++refusedCalls;
        return;
    }
    const auto& text = payload->get_ref<const std::string&>();
    const auto context = contexts.find(id->get<int64_t>());
    // Oversized payloads stop here before parsing, and calls from contexts not kept never reach
    // the app; the app's own result is ignored.
    if (text.size() > kMaxPageCallBytes || context == contexts.end()) {
        ++refusedCalls;
        return;
    }
    app.OnPageCall(context->second.get(), text);
}

}  // namespace KestroHelper
