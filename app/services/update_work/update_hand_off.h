// Handing staged updates to the update helper: pinned and signer-checked, then either dropped
// for the broker task (LocalSystem, no prompt) when LocalSystem can read the archives, or started
// with the elevation prompt; and, while the application quits, a staged driver update for the
// broker alone.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>

#include "app/services/update_client.h"
#include "app/services/update_work/apply_outcome.h"

// An open handle on kova_updater.exe: while any owner holds it, no one may write, replace or
// delete the file.
class PinnedUpdaterImage {
public:
    PinnedUpdaterImage() = default;
    ~PinnedUpdaterImage();
    PinnedUpdaterImage(const PinnedUpdaterImage&) = delete;
    PinnedUpdaterImage& operator=(const PinnedUpdaterImage&) = delete;
    void reset(void* handle = nullptr);
    bool held() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// Opened and signed by a signer of the allow list.
bool pinUpdaterImage(PinnedUpdaterImage& pin, const std::u16string& path);

// "KOVA Update Broker " and the installation folder's task hash; empty without a hash.
std::u16string updateBrokerTaskName(const std::u16string& installDir);
// The task was found and started (not waited for).
bool runUpdateBrokerTask(const std::u16string& installDir);
// An engine of this installation may be running (an uncertain answer counts as running).
bool findRunningEngine(const std::u16string& installDir);
// Whether this user can raise the elevation prompt to an administrator.
bool userCanElevate();

// How long the application waits for the broker task's helper to take the dropped plan before it
// takes the hand-off back and stays.
constexpr int kBrokerTakeWaitMs = 20000;

struct HandOffContext {
    UpdateEventSink recordEvent;
    // Posts the application's systemRequestedQuit to the message thread.
    std::function<void()> requestQuit;
    // True when the service thread is asked to end (the wait for the prompt, or for the broker's
    // helper, then gives up).
    std::function<bool()> shouldExit;
    int brokerTakeWaitMs = kBrokerTakeWaitMs;
};

// Service thread: the apply the page asked for, or a driver stage that follows by itself.
void doUpdateApply(UpdateClient& client, bool userStarted, const HandOffContext& context);
// Message thread, while the application shuts down: true when a driver update went to the broker.
bool handOffStagedDriverAtQuit(UpdateClient& client);
