// The engine client's public side: routing and stamping of requests.
#include "app/bridge/engine_client/engine_client.h"

void EngineClient::setReconcileHandler(ReconcileHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    reconcile_ = std::move(handler);
}

void EngineClient::send(juce::String requestJson, ReplyCallback onReply) {
    const RequestRoute route = routeRequest(requestJson);
    ReconcileHandler reconcile;
    {
        // The lock covers only the copy, so sending doesn't hold up setReconcileHandler while a
        // lane takes the request.
        std::lock_guard<std::mutex> lock(mutex_);
        reconcile = reconcile_;
    }
    PendingRequest request;
    // Tokens start at 1 and go up by one per send across all lanes, so a token names one request
    // whichever lane serves it.
    request.token = nextToken_.fetch_add(1);
    request.json = std::move(requestJson);
    request.onReply = std::move(onReply);
    request.onReconcile = std::move(reconcile);
    request.command = route.command;
    request.cable = route.cable;
    request.heavy = route.lane == LaneKind::Heavy;
    request.longReply = route.longReply;
    request.mediumReply = route.mediumReply;
    request.readOnly = isReadOnlyCommand(route.command);
    request.noReconcile = route.noReconcile;
    request.poll = isPollCommand(route.command);
    // Hands the request over and returns; the reply comes later through the poster.
    submitToLane(route.lane, std::move(request));
}
