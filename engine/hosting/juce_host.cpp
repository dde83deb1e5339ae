/*
 * Runs one message thread that takes closures from a mutex-guarded queue in order, and creates
 * hosted VST3 and CLAP plug-ins. Work goes through postAndWait into State::post, dispatchLoop runs
 * it, and a promise carries completion or an exception back to the blocked caller. VST3
 * instantiation needs a successful start first, while callOnMessageThread falls back to the
 * calling thread. The atomics show the life cycle without the lock; the queue and accepting change
 * only under it. The CLAP functions use no message thread and run where they are called.
 */
#include "engine/hosting/juce_host.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "engine/hosting/fake_plugins.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

struct Message {
    bool quit = false;
    std::function<void()> work;  // never throws
};

// A NaN fails the first comparison, so it gives 0 like zero, negative and too large rates. The
// upper bound also keeps the rounded value within 32 bits; 44100.4 gives 44100.
std::uint32_t sampleRateArgument(double sampleRate) {
    if (!(sampleRate > 0.0) || sampleRate > 4.0e6) return 0;  // 0: the instrument's default
    return static_cast<std::uint32_t>(std::lround(sampleRate));
}

}  // namespace

struct JuceHost::State {
    std::thread thread;
    std::atomic<bool> ready{false};
    std::atomic<bool> running{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> failNextStart{false};
    std::atomic<std::thread::id> messageThread{};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    bool accepting = false;  // the message thread takes posted work

    bool post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!accepting) return false;
            queue.push_back(Message{false, std::move(work)});
        }
        wake.notify_one();
        return true;
    }

    // Ignores accepting, because start also uses it to end a thread that has not begun to take
    // work.
    void postQuit() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(Message{true, {}});
        }
        wake.notify_one();
    }

    void threadBody() {
        messageThread.store(std::this_thread::get_id());
        if (failNextStart.exchange(false)) {
            failed.store(true);
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Set before ready, so that a caller who sees the starting host become ready finds
                // post already open.
                accepting = true;
            }
            ready.store(true);
            dispatchLoop();
            ready.store(false);
            // Work posted behind the stop still runs, so that no caller waits for ever.
            std::deque<Message> rest;
            {
                // Closing the queue and taking the leftovers under one lock leaves no gap: a post
                // either lands in rest and runs, or is refused.
                std::lock_guard<std::mutex> lock(mutex);
                accepting = false;
                rest.swap(queue);
            }
            for (Message& m : rest) {
                if (!m.quit && m.work) m.work();
            }
        }
        // A default id matches no running thread. It is reset only after the leftovers ran, so
        // hops made inside them run inline instead of waiting for their own thread.
        messageThread.store(std::thread::id{});
        running.store(false);
    }

    void dispatchLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return !queue.empty(); });
            Message m = std::move(queue.front());
            queue.pop_front();
            if (m.quit) return;
            // The lock is dropped while the work runs, so that the work can itself post and a slow
            // plug-in does not hold up other posters.
            lock.unlock();
            if (m.work) m.work();
            lock.lock();
        }
    }

    // Assigning to a std::thread that is still joinable terminates the process, so a thread that
    // ended by itself is joined before start replaces it.
    void joinIfEnded() {
        if (thread.joinable() && !running.load()) thread.join();
    }
};

JuceHost::JuceHost() : state_(std::make_unique<State>()) {}

JuceHost::~JuceHost() { stop(); }

JuceHost& JuceHost::instance() {
    static JuceHost host;
    return host;
}

bool JuceHost::start() {
    State& s = *state_;
    if (s.running.load()) return s.ready.load();
    s.joinIfEnded();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A failed start leaves its quit message behind, which would end the new thread at once.
        s.queue.clear();
        s.accepting = false;
    }
    s.ready.store(false);
    s.failed.store(false);
    // Set before the thread exists, because threadBody clears it on the way out and a later store
    // here could undo that.
    s.running.store(true);
    try {
        s.thread = std::thread([&s] { s.threadBody(); });
    } catch (...) {
        s.running.store(false);
        s.failed.store(true);
        return false;
    }
    for (int poll = 0; poll < 5000 && !s.ready.load() && !s.failed.load(); ++poll) platform::Sleep(1);
    if (s.ready.load()) return true;
    // Reached on failure or time-out. A thread that is merely late still finds the quit message,
    // leaves its loop and lets the join return.
    s.postQuit();
    s.thread.join();
    s.running.store(false);
    s.ready.store(false);
    return false;
}

void JuceHost::stop() {
    State& s = *state_;
    if (!s.running.load()) {
        s.joinIfEnded();
        return;
    }
    s.postQuit();
    // The message thread cannot wait for itself; the next start joins it.
    if (isMessageThread()) return;
    if (s.thread.joinable()) s.thread.join();
    s.running.store(false);
    s.ready.store(false);
}

bool JuceHost::isReady() const { return state_->ready.load(); }

bool JuceHost::isRunning() const { return state_->running.load(); }

bool JuceHost::isMessageThread() const { return state_->messageThread.load() == std::this_thread::get_id(); }

void JuceHost::failNextStartForTesting() { state_->failNextStart.store(true); }

void JuceHost::callOnMessageThread(const std::function<void()>& fn) {
    if (!fn) return;
    // A false from postAndWait means the work was refused and never ran, so the inline call is not
    // a second run. An exception from a posted fn leaves through here without reaching the
    // fallback.
    if (isMessageThread() || !isReady() || !postAndWait(fn, true)) fn();
}

bool JuceHost::postAndWait(const std::function<void()>& fn, bool logWhileBlocked) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Capturing fn and done by reference relies on this function waiting until the work has
    // finished. The catch keeps exceptions out of dispatchLoop, which has no handler.
    const bool posted = state_->post([&fn, &done] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (!posted) return false;
    unsigned waitedSeconds = 0;
    // The 2 s time-out only paces the log (2, 4, 6 and so on); the wait itself has no limit.
    while (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        waitedSeconds += 2;
        if (logWhileBlocked) logNarrow("[JuceHost] message-thread hop blocked %u s (plugin code hung?)\n", waitedSeconds);
    }
    finished.get();
    return true;
}

namespace {

// The instantiate operations' frame: refused while the host is not ready, the work on the
// message thread (inline when already there), an exception turned into `failedText`.
template <typename Result>
Result runVst3Work(JuceHost& host, const std::function<bool(const std::function<void()>&)>& postAndWait,
                   const std::function<Result(std::string&)>& work, const char* failedText, std::string* error) {
    if (!host.isReady()) {
        if (error != nullptr) *error = "JuceHost not ready";
        return nullptr;
    }
    std::string reason;
    Result result;
    auto body = [&] {
        try {
            result = work(reason);
        } catch (...) {
            result = nullptr;
            reason = failedText;
        }
    };
    // Posting from the message thread and waiting there would deadlock. Elsewhere the post can
    // still be refused after the ready check, when a stop comes in between.
    if (host.isMessageThread()) body();
    else if (!postAndWait(body)) reason = "JUCE message dispatcher is unavailable";
    if (!result && error != nullptr) *error = reason;
    return result;
}

}  // namespace

std::unique_ptr<PluginBase> JuceHost::instantiateVst3(const std::string& modulePath, const std::string& classUid,
                                                      double sampleRate, int blockSize, std::string* error) {
    (void)sampleRate;
    (void)blockSize;
    return runVst3Work<std::unique_ptr<PluginBase>>(
        *this, [this](const std::function<void()>& fn) { return postAndWait(fn, false); }, [&](std::string& reason) { return createFakeEffect("vst3", modulePath, classUid, &reason); },
        "VST3 message-thread operation failed", error);
}

std::unique_ptr<instruments::IInstrument> JuceHost::instantiateVst3Instrument(const std::string& modulePath,
                                                                              const std::string& classUid,
                                                                              double sampleRate, int blockSize,
                                                                              int channels, std::string* error) {
    (void)blockSize;
    return runVst3Work<std::unique_ptr<instruments::IInstrument>>(
        *this, [this](const std::function<void()>& fn) { return postAndWait(fn, false); },
        [&](std::string& reason) -> std::unique_ptr<instruments::IInstrument> {
            auto instrument = createFakeInstrument("vst3", modulePath, classUid, &reason);
            if (!instrument) return nullptr;
            // A negative count becomes 0 instead of wrapping, as -1 would to 4294967295.
            const auto channelCount = static_cast<std::uint32_t>(channels > 0 ? channels : 0);
            // On failure the instrument is destroyed inside the work, so on the message thread as
            // well.
            if (!instruments::prepareInstrumentGuarded(*instrument, sampleRateArgument(sampleRate), channelCount,
                                                       4096)) {
                reason = "plugin crashed during prepare";
                return nullptr;
            }
            return instrument;
        },
        "VST3 instrument message-thread operation failed", error);
}

std::unique_ptr<PluginBase> createClapEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error) {
    return createFakeEffect("clap", modulePath, classUid, error);
}

std::unique_ptr<instruments::IInstrument> createClapInstrument(const std::string& modulePath,
                                                               const std::string& classUid, double sampleRate,
                                                               int channels, std::string* error) {
    auto instrument = createFakeInstrument("clap", modulePath, classUid, error);
    if (!instrument) return nullptr;
    const auto channelCount = static_cast<std::uint32_t>(channels > 0 ? channels : 0);
    // The creation step received error directly, so only a failed prepare is worded here.
    if (!instruments::prepareInstrumentGuarded(*instrument, sampleRateArgument(sampleRate), channelCount, 4096)) {
        if (error != nullptr) *error = "CLAP instrument has unsupported audio/note ports or failed activation";
        return nullptr;
    }
    return instrument;
}

}  // namespace kova
