/*
 * Sets up the overlay page's session through the debugging protocol and then polices it. Begin
 * must run first. It denies downloads, turns on target discovery and page and runtime events,
 * installs the binding and the stub script run on each new document, pauses document requests, and
 * sizes a transparent viewport before navigating to setup.url. After that, OnEvent settles each
 * paused document request, letting it through or failing it, and closes other page targets as they
 * appear.
 */
#include "helper/binding/page_guard.h"

#include <utility>

#include "overlay_protocol/overlay_url.h"

namespace KestroHelper {

using Json = KestroPlatform::DevToolsJson;

PageGuard::PageGuard(KestroPlatform::DevToolsClient& client, PageSetup setup)
    : client(client), setup(std::move(setup)) {}

void PageGuard::Begin() {
    const std::string& page = setup.sessionId;
    // No reply handler is passed, so no result here is checked; the binding, the stub and request
    // interception are all sent before Page.navigate at the end.
    client.Send("Browser.setDownloadBehavior", {{"behavior", "deny"}}, nullptr);
    client.Send("Target.setDiscoverTargets", {{"discover", true}}, nullptr);
    client.Send("Page.enable", Json::object(), nullptr, page);
    client.Send("Runtime.enable", Json::object(), nullptr, page);
    client.Send("Runtime.addBinding", {{"name", setup.names.binding}}, nullptr, page);
    client.Send("Page.addScriptToEvaluateOnNewDocument",
                {{"source", BuildPageStub(setup.names, setup.origin)}}, nullptr, page);
    // Only document requests at the request stage are paused, so top-frame and subframe
    // navigations both pass through RequestPaused.
    client.Send("Fetch.enable",
                {{"patterns", Json::array({{{"resourceType", "Document"}, {"requestStage", "Request"}}})}},
                nullptr, page);
    client.Send("Emulation.setDeviceMetricsOverride",
                {{"width", setup.width},
                 {"height", setup.height},
                 {"deviceScaleFactor", setup.scale},
                 {"mobile", false}},
                nullptr, page);
    client.Send("Emulation.setDefaultBackgroundColorOverride",
                {{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}}, nullptr, page);
    client.Send("Page.navigate", {{"url", setup.url}}, nullptr, page);
}

void PageGuard::OnEvent(const KestroPlatform::DevToolsEvent& event) {
    if (event.method == "Fetch.requestPaused" && event.sessionId == setup.sessionId) {
        RequestPaused(event.params);
    } else if (event.method == "Target.targetCreated" && event.sessionId.empty()) {
        TargetCreated(event.params);
    }
}

void PageGuard::RequestPaused(const Json& params) {
    const auto id = params.find("requestId");
    if (id == params.end() || !id->is_string()) {
        return;
    }
    std::string url;
    if (const auto request = params.find("request"); request != params.end() && request->is_object()) {
        url = request->value("url", std::string());
    }
    const std::string frameId = params.value("frameId", std::string());
    // Only the top frame must stay on the page's origin; a subframe of
    // another origin loads but never gets the bridge.
    const bool topFrame = frameId.empty() || frameId == setup.mainFrameId;
    const auto origin = QOZ::WebOriginOf(url);
    // A URL from which WebOriginOf reads no origin is blocked just like one of a foreign origin.
    if (topFrame && (!origin || *origin != setup.origin)) {
        ++blockedNavigations;
        client.Send("Fetch.failRequest", {{"requestId", *id}, {"errorReason", "BlockedByClient"}}, nullptr,
                    setup.sessionId);
        return;
    }
    client.Send("Fetch.continueRequest", {{"requestId", *id}}, nullptr, setup.sessionId);
}

void PageGuard::TargetCreated(const Json& params) {
    const auto info = params.find("targetInfo");
    if (info == params.end() || !info->is_object()) {
        return;
    }
    const std::string targetId = info->value("targetId", std::string());
    const std::string type = info->value("type", std::string());
    // Only new page targets other than the overlay's own are closed; targets of other types are
    // left alone.
    if (targetId.empty() || targetId == setup.targetId || type != "page") {
        return;
    }
    ++closedTargets;
    client.Send("Target.closeTarget", {{"targetId", targetId}}, nullptr);
}

}  // namespace KestroHelper
