// The engine client's public side: routing, stamping and queueing of requests.
#include "app/bridge/engine_client.h"

#include <juce_events/juce_events.h>

#include "app/bridge/engine_lane.h"

namespace {

EngineClient::Poster messageThreadPoster() {
    return [](std::function<void()> call) { return juce::MessageManager::callAsync(std::move(call)); };
}

}  // namespace

// An empty poster falls back to the message thread. The lanes below are given poster_, not the
// parameter, which has been moved from by then.
EngineClient::EngineClient(Poster poster) : poster_(poster ? std::move(poster) : messageThreadPoster()) {
    // The position in the array is the number that send gets by casting the route's lane, so the
    // order here must stay in step with LaneKind.
    lanes_[0] = std::make_unique<Lane>("kova-engine-client-status", true, false, false, poster_);
    lanes_[1] = std::make_unique<Lane>("kova-engine-client", false, false, false, poster_);
    lanes_[2] = std::make_unique<Lane>("kova-engine-client-heavy", false, true, false, poster_);
    lanes_[3] = std::make_unique<Lane>("kova-engine-client-icons", false, false, true, poster_);
}

EngineClient::~EngineClient() { stop(); }

void EngineClient::start() {
    for (auto& lane : lanes_) lane->startLane();
}

void EngineClient::stop() {
    for (auto& lane : lanes_) lane->stop();
}

void EngineClient::setReconcileHandler(ReconcileHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    reconcile_ = std::move(handler);
}

// Speaks for the first lane only; the other lanes may be connected or not.
bool EngineClient::isConnected() const { return lanes_[0]->connected(); }

void EngineClient::send(juce::String requestJson, ReplyCallback onReply) {
    // The route is taken from the text before that text is moved into the request.
    const RequestRoute route = routeRequest(requestJson);
    ReconcileHandler reconcile;
    {
        // The handler is copied under the lock and used without it. A request keeps the handler
        // that was set when it was sent, even if another is set while it waits.
        std::lock_guard<std::mutex> lock(mutex_);
        reconcile = reconcile_;
    }
    PendingRequest request;
    // fetch_add hands out the old value in one step, so sends from several threads get different
    // tokens.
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
    // Everything the lane needs to know is stamped by now, so it need not parse the JSON again to
    // learn the command or the cable.
    lanes_[static_cast<int>(route.lane)]->submit(std::move(request));
}
