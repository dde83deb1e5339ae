// The Task Scheduler's root folder, as the recovery tasks and the broker reach it.
#pragma once

#include "kova/platform/system/task_scheduler.h"

namespace kova::updater {

// Releases what the out parameters hold, then creates, connects and opens "\"; `hr` is the
// failing step's result.
bool openTaskSchedulerRoot(platform::ComPtr<platform::ITaskService>& service, platform::ComPtr<platform::ITaskFolder>& root,
                           platform::HRESULT& hr);

// CoInitializeEx (multithreaded) with its matching CoUninitialize; an apartment of the other
// model is used as it is.
struct ComInitialization {
    platform::HRESULT hr;
    ComInitialization();
    ~ComInitialization();
    bool usable() const;
    ComInitialization(const ComInitialization&) = delete;
    ComInitialization& operator=(const ComInitialization&) = delete;
};

}  // namespace kova::updater
