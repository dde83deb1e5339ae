#include "engine/hosting/hosts/juce_host.h"

#include "kova/platform/windows/desktop_windows.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host_state.h"
#include "engine/hosting/hosts/juce_host_testing.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

std::atomic<juce_host_testing::StartFault> nextStartFault{juce_host_testing::StartFault::None};

constexpr const char* kRejectedText = "JUCE message dispatcher rejected synchronous callback";

// Asks the dispatch loop to end; when JUCE refuses the message, ends it directly.
void postStopRequest() {
    bool posted = false;
    try {
        posted = juce::MessageManager::callAsync([] {
            if (auto* mm = juce::MessageManager::getInstanceWithoutCreating()) mm->stopDispatchLoop();
        });
    } catch (...) {
        posted = false;
    }
    if (!posted) {
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating()) mm->stopDispatchLoop();
    }
}

// Refuses further work and asks a running loop to end. Under the post lock, so that the
// request never reaches a message manager the ending thread is already taking down.
void requestStop(JuceHost::State& s) {
    std::lock_guard<std::mutex> lock(s.postMutex);
    s.accepting = false;
    if (s.dispatching) postStopRequest();
}

// Ends every posted entry that will never run now: their callers stop waiting.
void abandonPosted(JuceHost::State& s) {
    std::map<std::uint64_t, JuceHost::State::Posted> left;
    {
        std::lock_guard<std::mutex> lock(s.postMutex);
        s.accepting = false;
        left.swap(s.posted);
    }
    for (auto& [ticket, entry] : left) {
        if (entry.abandon) entry.abandon();
    }
}

void endDispatching(JuceHost::State& s) {
    std::lock_guard<std::mutex> lock(s.postMutex);
    s.dispatching = false;
}

void messageThreadBody(JuceHost::State& s) {
    requestPluginStackGuarantee("JUCE message thread");
    s.messageThread.store(std::this_thread::get_id());
    try {
        if (nextStartFault.exchange(juce_host_testing::StartFault::None) ==
            juce_host_testing::StartFault::Initialisation) {
            throw std::runtime_error("JUCE initialisation failed");
        }
        // Editor windows share the display with the engine's other threads; JUCE makes it
        // thread-safe and error-tolerant only in its own applications.
        platform::InitDesktopWindows();
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        try {
            s.formatManager = std::make_unique<juce::AudioPluginFormatManager>();
            s.formatManager->addFormat(new juce::VST3PluginFormat());
            {
                std::lock_guard<std::mutex> lock(s.postMutex);
                s.accepting = true;
                s.dispatching = true;
            }
            s.ready.store(true);
            juce::MessageManager::getInstance()->runDispatchLoop();
            s.ready.store(false);
            endDispatching(s);
            abandonPosted(s);
            s.formatManager.reset();
        } catch (...) {
            s.ready.store(false);
            s.failed.store(true);
            endDispatching(s);
            abandonPosted(s);
            s.formatManager.reset();
        }
    } catch (...) {
        s.ready.store(false);
        s.failed.store(true);
        s.formatManager.reset();
    }
    s.messageThread.store(std::thread::id{});
    s.running.store(false);
}

}  // namespace

namespace juce_host_testing {
void failNextStart(StartFault fault) { nextStartFault.store(fault); }
}  // namespace juce_host_testing

bool JuceHost::State::post(std::function<void()> work, std::function<void()> abandon) {
    std::lock_guard<std::mutex> lock(postMutex);
    if (!accepting) return false;
    const std::uint64_t ticket = nextTicket++;
    posted.emplace(ticket, Posted{std::move(work), std::move(abandon)});
    bool sent = false;
    try {
        sent = juce::MessageManager::callAsync([this, ticket] {
            Posted entry;
            {
                std::lock_guard<std::mutex> runLock(postMutex);
                auto found = posted.find(ticket);
                if (found == posted.end()) return;
                entry = std::move(found->second);
                posted.erase(found);
            }
            entry.work();
        });
    } catch (...) {
        sent = false;
    }
    if (!sent) posted.erase(ticket);
    return sent;
}

bool JuceHost::State::runAndWait(const std::function<void()>& work, bool logWhileBlocked) {
    if (onMessageThread()) {
        work();
        return true;
    }
    if (wedged.load()) return false;
    std::promise<bool> done;
    std::future<bool> finished = done.get_future();
    const bool sent = post(
        [&work, &done] {
            try {
                work();
                done.set_value(true);
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        },
        [&done] { done.set_value(false); });
    if (!sent) return false;
    unsigned waitedSeconds = 0;
    while (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        waitedSeconds += 2;
        if (logWhileBlocked) logNarrow("[JuceHost] message-thread hop blocked %u s (plugin code hung?)\n", waitedSeconds);
    }
    return finished.get();
}

JuceHost::JuceHost() : state_(std::make_unique<State>()) {}

JuceHost::~JuceHost() { stop(); }

JuceHost& JuceHost::instance() {
    static JuceHost host;
    return host;
}

bool JuceHost::start() {
    State& s = *state_;
    if (s.running.load()) return s.ready.load();
    if (s.thread.joinable()) s.thread.join();  // a thread that ended on its own
    s.ready.store(false);
    s.failed.store(false);
    s.running.store(true);
    try {
        if (nextStartFault.load() == juce_host_testing::StartFault::ThreadCreation) {
            nextStartFault.store(juce_host_testing::StartFault::None);
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        s.thread = std::thread([&s] { messageThreadBody(s); });
    } catch (...) {
        s.running.store(false);
        s.ready.store(false);
        s.failed.store(true);
        return false;
    }
    for (int poll = 0; poll < 5000 && !s.ready.load() && !s.failed.load(); ++poll) platform::Sleep(1);
    if (s.ready.load()) return true;
    // A thread whose initialisation failed ends by itself; only a slow one needs the request.
    if (!s.failed.load()) requestStop(s);
    s.thread.join();
    s.running.store(false);
    s.ready.store(false);
    return false;
}

void JuceHost::stop() {
    State& s = *state_;
    if (!s.running.load()) {
        if (s.thread.joinable()) s.thread.join();
        return;
    }
    // Work posted from now on is refused; work already queued runs before the quit message.
    requestStop(s);
    // The message thread cannot join itself; the next start or stop joins it.
    if (s.onMessageThread()) return;
    // A thread held by plug-in code that never answers is left to the process's end.
    if (s.wedged.load()) {
        if (s.thread.joinable()) s.thread.detach();
        s.running.store(false);
        s.ready.store(false);
        return;
    }
    if (s.thread.joinable()) s.thread.join();
    s.running.store(false);
    s.ready.store(false);
}

bool JuceHost::isReady() const { return state_->ready.load(); }

void JuceHost::callOnMessageThread(const std::function<void()>& fn) {
    if (!fn) return;
    State& s = *state_;
    if (s.onMessageThread() || !s.ready.load()) {
        fn();
        return;
    }
    if (!s.runAndWait(fn, true)) throw std::runtime_error(kRejectedText);
}

}  // namespace kova
