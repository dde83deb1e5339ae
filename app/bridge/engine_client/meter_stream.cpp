/*
 * Runs the meter subscription on its own thread: sleep while inactive, connect and subscribe, then
 * read frames until one fails to arrive. Frames that pass the JSON check and carry the cables
 * event go to the coalescer, which delivers them through the poster. Other threads steer the loop
 * only through atomic flags, the wake event and closing the pipe.
 */
#include "app/bridge/engine_client/meter_stream.h"

#include <juce_events/juce_events.h>

#include "app/bridge/engine_client/pipe_framing.h"
#include "common/json/json_door.h"

namespace {

constexpr int kFrameSilenceMs = 4000;
constexpr juce::uint32 kAttemptSpacingMs = 1000;

}  // namespace

MeterStream::MeterStream() : juce::Thread("kova-meter-stream") {}

MeterStream::~MeterStream() {
    stop();
    std::lock_guard<std::mutex> lock(coalescerMutex_);
    coalescer_.reset();
}

// Starting does not subscribe: the thread sleeps until setActive(true). A second call swaps the
// receiver and leaves a running thread alone.
void MeterStream::start(std::function<void(const juce::String&)> onFrame, MeterFrameCoalescer::Poster poster) {
    if (!poster) poster = [](std::function<void()> call) { return juce::MessageManager::callAsync(std::move(call)); };
    {
        std::lock_guard<std::mutex> lock(coalescerMutex_);
        coalescer_ = MeterFrameCoalescer::create(std::move(onFrame), std::move(poster));
    }
    if (!isThreadRunning()) startThread();
}

void MeterStream::setActive(bool on) {
    if (active_.exchange(on) == on) return;
    if (!on) {
        closePipe();
    } else {
        // Lets the next attempt skip the one-second spacing once, so switching on connects without
        // delay.
        reconnectNow_.store(true);
    }
    wake_.signal();
}

void MeterStream::closePipe() {
    std::lock_guard<std::mutex> lock(openMutex_);
    pipe_.close();
}

// The exit and active flags change before the pipe closes. subscribe tests both under the same
// mutex, so it cannot open a new connection after that close.
void MeterStream::stop() {
    signalThreadShouldExit();
    active_.store(false);
    wake_.signal();
    closePipe();
    // Until the thread has ended, however long that takes: it still uses this object.
    waitForThreadToExit(-1);
    closePipe();
    subscribed_.store(false);
}

// The mutex covers only the check and the open; holding it through the reply wait would block
// closePipe for up to 4 s. A reply without ok is a lasting refusal, except while a session restore
// is in progress. No reply at all is simply retried.
bool MeterStream::subscribe() {
    {
        std::lock_guard<std::mutex> lock(openMutex_);
        if (threadShouldExit() || !active_.load()) return false;
        kova::platform::DWORD error = 0;
        if (!pipe_.openExisting(kova::bridge::kEnginePipeName, kova::bridge::kOpenHandshakeMs, error)) return false;
    }
    juce::String reply;
    const bool written = kova::bridge::writeFrame(pipe_, R"({"cmd":"subscribeMeters"})") == EngineClient::WriteOutcome::Sent;
    const bool read = written && kova::bridge::readFrame(pipe_, reply, kFrameSilenceMs);
    if (read && reply.contains("\"ok\":true")) return true;
    if (read && !reply.containsIgnoreCase("session restore in progress")) refused_.store(true);
    closePipe();
    return false;
}

void MeterStream::run() {
    while (!threadShouldExit()) {
        if (!active_.load()) {
            if (subscribed_.exchange(false)) closePipe();
            // Switching on and stopping both signal: an idle stream sleeps until then.
            wake_.wait(-1);
            continue;
        }
        if (refused_.load()) {
            wake_.wait(500);
            continue;
        }
        if (!subscribed_.load()) {
            const juce::uint32 now = juce::Time::getMillisecondCounter();
            const bool skipSpacing = reconnectNow_.exchange(false);
            // The unsigned difference stays right when the counter wraps: from 0xFFFFFF00 to 0x100
            // is 512 ms, still too early.
            if (!skipSpacing && attemptedBefore_ && now - lastAttemptMs_ < kAttemptSpacingMs) {
                wake_.wait(200);
                continue;
            }
            attemptedBefore_ = true;
            lastAttemptMs_ = now;
            if (!subscribe()) continue;
            subscribed_.store(true);
        }
        juce::String frame;
        if (!kova::bridge::readFrame(pipe_, frame, kFrameSilenceMs)) {
            closePipe();
            subscribed_.store(false);
            continue;
        }
        const kova::json::Refusal refusal =
            kova::json::readJson(std::string_view(frame.toRawUTF8(), frame.getNumBytesAsUTF8()), {}).refusal;
        // Excessive nesting costs the connection, whereas any other refusal below drops just that
        // frame.
        if (refusal == kova::json::Refusal::Depth) {
            juce::Logger::writeToLog("[MeterStream] a frame nested deeper than " + juce::String(kova::json::kMaxNesting) +
                                     " levels; closing the connection");
            closePipe();
            subscribed_.store(false);
            continue;
        }
        // The page reads the frame with its own JSON reader: only what the door reads reaches it.
        if (refusal != kova::json::Refusal::None) continue;
        if (!frame.contains("\"event\":\"cables\"")) continue;
        std::shared_ptr<MeterFrameCoalescer> coalescer;
        {
            // The pointer is copied under the lock and used outside it, so start can swap the
            // coalescer during an offer.
            std::lock_guard<std::mutex> lock(coalescerMutex_);
            coalescer = coalescer_;
        }
        if (coalescer) coalescer->offer(std::move(frame));
    }
}
