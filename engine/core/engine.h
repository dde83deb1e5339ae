// The process-wide audio engine.
#pragma once

namespace kova {

class Engine {
public:
    struct Impl;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Brings the whole engine up; false when it cannot run (nothing is left running).
    bool start();
    // Orderly stop; harmless when not started or called twice.
    void stop();

    Impl* impl() { return impl_; }

private:
    Impl* impl_;
};

}  // namespace kova
