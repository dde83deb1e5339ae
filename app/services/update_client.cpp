#include "app/services/update_client.h"

#include <juce_events/juce_events.h>

#include "kova/json/json_format.h"

namespace {

juce::var idleStatus() {
    auto* status = new juce::DynamicObject();
    status->setProperty("state", "idle");
    status->setProperty("components", juce::Array<juce::var>());
    status->setProperty("error", "");
    status->setProperty("lastResult", "");
    status->setProperty("lastApply", "not_attempted");
    status->setProperty("lastApplyUserStarted", false);
    status->setProperty("lastCheckedMs", 0);
    return juce::var(status);
}

}  // namespace

UpdateClient::UpdateClient() : status_(idleStatus()) {}

juce::var UpdateClient::getStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool UpdateClient::requestApply() {
    std::lock_guard lock(mutex_);
    return applyTaken_;
}

bool UpdateClient::requestCheck() {
    std::lock_guard lock(mutex_);
    return checkTaken_;
}

void UpdateClient::setRequestResultsForTests(bool checkTaken, bool applyTaken) {
    std::lock_guard lock(mutex_);
    checkTaken_ = checkTaken;
    applyTaken_ = applyTaken;
}

bool UpdateClient::handOffStagedDriverAtQuit() {
    std::lock_guard lock(mutex_);
    ++handOffCount_;
    return handOffResult_;
}

void UpdateClient::setHandOffResultForTests(bool handedOver) {
    std::lock_guard lock(mutex_);
    handOffResult_ = handedOver;
}

int UpdateClient::handOffCountForTests() const {
    std::lock_guard lock(mutex_);
    return handOffCount_;
}

void UpdateClient::setStatusForTests(const juce::var& status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    const auto text = kova::json::toString(status);
    juce::MessageManager::callAsync([this, alive = std::weak_ptr<int>(lifetime_), text] {
        if (alive.lock() && onStatus) onStatus(text);
    });
}
