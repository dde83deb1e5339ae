// Makes an engine look as if it runs while its render thread has already ended, so every
// park is refused and no graph mutation can be committed.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "kova/platform/sync/sync.h"

namespace kova::test {

class EndedRenderThread {
public:
    explicit EndedRenderThread(Engine::Impl& impl) : impl_(impl) {
        impl_.parkAckEvent = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
        impl_.renderThread = platform::CreateEventW(nullptr, platform::TRUE, platform::TRUE, nullptr);
        impl_.running.store(true);
    }
    ~EndedRenderThread() {
        impl_.running.store(false);
        platform::CloseHandle(impl_.parkAckEvent);
        platform::CloseHandle(impl_.renderThread);
        impl_.parkAckEvent = nullptr;
        impl_.renderThread = nullptr;
    }
    EndedRenderThread(const EndedRenderThread&) = delete;
    EndedRenderThread& operator=(const EndedRenderThread&) = delete;

private:
    Engine::Impl& impl_;
};

}  // namespace kova::test
