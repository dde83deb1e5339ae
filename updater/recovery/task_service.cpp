/*
 * Opens the Task Scheduler's root folder and ties COM's lifetime on a thread to a scope; a
 * ComInitialization must exist, and be usable, before openTaskSchedulerRoot is called.
 */
#include "updater/recovery/task_service.h"

namespace kova::updater {

namespace p = kova::platform;

bool openTaskSchedulerRoot(p::ComPtr<p::ITaskService>& service, p::ComPtr<p::ITaskFolder>& root, p::HRESULT& hr) {
    root.reset();
    service.reset();
    hr = p::CoCreateInstance(p::CLSID_TaskScheduler, nullptr, p::CLSCTX_INPROC_SERVER, p::IID_ITaskService, service.putVoid());
    if (hr < 0) return false;
    p::VARIANT empty;
    p::VariantInit(&empty);
    // Four empty variants mean the local computer and the caller's own token.
    hr = service->Connect(empty, empty, empty, empty);
    if (hr < 0) return false;
    hr = service->GetFolder(u"\\", root.put());
    return hr >= 0;
}

ComInitialization::ComInitialization() : hr(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED)) {}

ComInitialization::~ComInitialization() {
    // S_FALSE took a reference too and needs its release; RPC_E_CHANGED_MODE took none.
    if (hr == p::S_OK || hr == p::S_FALSE) p::CoUninitialize();
}

bool ComInitialization::usable() const { return hr >= 0 || hr == p::RPC_E_CHANGED_MODE; }

}  // namespace kova::updater
