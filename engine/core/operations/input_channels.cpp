// Input channels: a cable whose graph is fed from a capture device through its capture
// source node instead of the driver's playback ring.
#include <memory>
#include <mutex>

#include "engine/core/operations/cable_role_steps.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/engine_support.h"
#include "engine/driver/endpoint_discovery.h"

namespace kova {

using Outcome = Engine::GraphMutationOutcome;

namespace {

bool reportOutcome(Outcome result, Engine::GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = result;
    return result == Outcome::Committed;
}

bool isInputChannelWithNode(const Engine::Impl& s, unsigned cable) {
    return s.cableKind[cable].load() == CableKind::InputChannel && s.captureNode[cable] != nullptr;
}

// A capture endpoint of the engine's own cables would feed its output back into itself.
bool isOwnEndpoint(const std::u16string& deviceId) {
    for (const endpoint_control::EndpointInfo& endpoint : endpoint_control::discoverEndpoints()) {
        if (endpoint_control::sameEndpointId(endpoint.endpointId, deviceId)) return true;
    }
    return false;
}

// The node reads the capture's ring from its next period on, with a fresh cushion. Only
// inside a park.
void bindCapture(CaptureSourceNode& node, WasapiCapture* capture) { node.setCapture(captureFeedOf(capture)); }

}  // namespace

bool Engine::createInputChannel(unsigned cable, GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (impl_ == nullptr || cable >= kCables) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (s.cableKind[cable].load() == CableKind::MidiChannel) return false;
    if (isInputChannelWithNode(s, cable)) return republishWhenGraphMissing(*this, s, outcome);
    const Outcome result = applyGraphMutation([&s, cable] {
        unmarkDriverStream(s, cable);
        if (!s.captureNode[cable]) {
            s.captureNode[cable] = std::make_unique<CaptureSourceNode>(CaptureFeed{}, &s.inputDriftAdjust[cable], true);
        }
        ensureChain(s, cable);
        markInputChannel(s, cable);
        s.cableGeneration[cable].fetch_add(1);
    });
    return reportOutcome(result, outcome);
}

bool Engine::removeInputChannel(unsigned cable, GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (impl_ == nullptr || cable >= kCables) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    const CableKind kind = s.cableKind[cable].load();
    if (kind == CableKind::AppCable) return republishWhenGraphMissing(*this, s, outcome);
    if (kind == CableKind::MidiChannel) return false;
    // Taken out inside the park, stopped and destroyed after it: stopping joins the capture
    // thread, which a device stuck in a driver call can hold up for seconds.
    std::unique_ptr<CaptureSourceNode> oldNode;
    std::unique_ptr<WasapiCapture> oldCapture;
    const Outcome result = applyGraphMutation([&] {
        s.cableKind[cable].store(CableKind::AppCable);
        oldNode = std::move(s.captureNode[cable]);
        oldCapture = std::move(s.capture[cable]);
        s.inputDeviceId[cable].clear();
        adoptDriverStreamIfPublished(s, cable);
        s.cableGeneration[cable].fetch_add(1);
    });
    if (oldCapture) oldCapture->stop();
    oldNode.reset();
    oldCapture.reset();
    return reportOutcome(result, outcome);
}

bool Engine::setChannelInputDevice(unsigned cable, const std::u16string& deviceId, std::string* error,
                                   GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    auto fail = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    if (impl_ == nullptr) return fail(kEngineNotInitialized);
    if (cable >= kCables) return fail("cable out of range");
    Impl& s = *impl_;
    {
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (!isInputChannelWithNode(s, cable)) return fail("not an input channel");
    }
    if (isOwnEndpoint(deviceId)) return fail("refusing KOVA's own virtual endpoint as an input (feedback loop)");

    // Opened before the park and without the engine lock: a slow device holds up neither
    // the audio nor other graph changes.
    std::unique_ptr<WasapiCapture> fresh;
    if (!deviceId.empty()) {
        fresh = std::make_unique<WasapiCapture>();
        std::string openError;
        if (!fresh->start(deviceId, &openError)) {
            fresh.reset();
            return fail(openError.empty() ? "failed to open input device" : openError.c_str());
        }
    }

    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    bool roleLost = false;
    bool applied = false;
    std::unique_ptr<WasapiCapture> old;
    std::u16string id = deviceId;
    const Outcome result = applyGraphMutation([&] {
        // The role may have changed while the device opened.
        if (!isInputChannelWithNode(s, cable)) {
            roleLost = true;
            return;
        }
        old = std::move(s.capture[cable]);
        bindCapture(*s.captureNode[cable], fresh.get());
        s.capture[cable] = std::move(fresh);
        WasapiCapture* bound = s.capture[cable].get();
        s.cableRate[cable].store(bound != nullptr ? bound->sampleRate.load() : 0u);
        s.cableChannels[cable].store(bound != nullptr ? bound->channels.load() : 0u);
        s.inputDeviceId[cable].swap(id);
        applied = true;
    });
    // The capture that lost its place (the old one, or the new one when nothing was
    // bound) stops only now that the render thread runs again.
    if (old) old->stop();
    old.reset();
    if (fresh) fresh->stop();
    fresh.reset();
    if (roleLost) return fail("not an input channel");
    if (outcome != nullptr) *outcome = result;
    switch (result) {
        case Outcome::Committed: return true;
        case Outcome::CommittedGraphFailed:
            return fail(applied ? "input binding committed, but graph publication failed; reconciliation required"
                                : "graph publication failed before input binding completed; reconciliation required");
        case Outcome::NotCommitted: break;
    }
    return fail("audio lifecycle park failed; input binding was not committed");
}

std::int64_t Engine::midiChannelGeneration(unsigned cable) {
    if (impl_ == nullptr || cable >= kCables) return -1;
    return static_cast<std::int64_t>(impl_->cableGeneration[cable].load());
}

}  // namespace kova
