// Every change of what the audio graph is made of, and the bookkeeping of its outcome.
#include <cstdio>
#include <mutex>

#include "engine/process/engine_clock.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_support.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"

namespace kova {

namespace p = kova::platform;

using Outcome = Engine::GraphMutationOutcome;

void Engine::Impl::recordGraphBuildFailure() {
    graphBuildFailed.store(true, std::memory_order_release);
    graphBuildFailureCount.fetch_add(1, std::memory_order_acq_rel);
    lastGraphBuildFailureTick.store(engineClock().tickMs(), std::memory_order_release);
}

void Engine::Impl::advanceGraphStateWord(Outcome outcome) {
    std::uint64_t word = graphStateWord.load(std::memory_order_acquire);
    std::uint64_t next = 0;
    do {
        next = ((word & ~std::uint64_t{3}) + 4u) | static_cast<std::uint64_t>(outcome);
    } while (!graphStateWord.compare_exchange_weak(word, next, std::memory_order_acq_rel));
}

Outcome Engine::Impl::commitGraphMutation(const std::function<void()>& mutation) {
    // Written inside the guard and read after it: a fault leaves by a jump.
    volatile bool mutationFinished = false;
    volatile bool wordAdvanced = false;
    volatile Outcome built = Outcome::CommittedGraphFailed;
    const GuardedOutcome guarded = runGuarded([&] {
        graphReady.store(false, std::memory_order_release);
        monitorMixer.store(nullptr, std::memory_order_release);
        graph->clearForRebuild();
        if (mutation) mutation();
        mutationFinished = true;
        const Outcome outcome = tryBuildGraph();
        built = outcome;
        // A committed graph's pages are locked after the release (the caller's part): they
        // are resident already, just written, and the park stays short.
        if (outcome != Outcome::Committed) {
            graphResidency.unlockAll();
            recordGraphBuildFailure();
        }
        advanceGraphStateWord(outcome);
        wordAdvanced = true;
    });
    if (guarded.completed) return built == Outcome::Committed ? Outcome::Committed : Outcome::CommittedGraphFailed;

    if (guarded.faulted) {
        logNarrow("[Engine] Graph mutation faulted (0x%08X)%hs\n", guarded.exceptionCode,
                  mutationFinished ? " while rebuilding" : "");
    } else {
        logNarrow("[Engine] Graph mutation threw%hs\n", mutationFinished ? " while rebuilding" : "");
    }
    // Whatever was half done, no graph stays published: the engine runs silent until a
    // rebuild succeeds.
    graphReady.store(false, std::memory_order_release);
    monitorMixer.store(nullptr, std::memory_order_release);
    cablePathsKnown = false;
    cablePathKeptMask.store(0, std::memory_order_relaxed);
    graphResidency.unlockAll();
    if (!wordAdvanced) {
        recordGraphBuildFailure();
        advanceGraphStateWord(Outcome::CommittedGraphFailed);
    }
    return Outcome::CommittedGraphFailed;
}

Outcome Engine::applyGraphMutation(const std::function<void()>& mutation) {
    if (impl_ == nullptr) return Outcome::NotCommitted;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!s.running.load(std::memory_order_acquire)) {
        // Nothing renders: the next start builds the graph.
        if (mutation) {
            mutation();
            markSessionDirty();
        }
        return Outcome::Committed;
    }
    // Slow preparation happens while the render thread still plays.
    s.readySpareCaptureFeeds();
    if (!EnterGraphMutation(impl_, false)) {
        logToStream(stderr, "[engine] graph mutation cancelled: audio lifecycle park failed\n");
        return Outcome::NotCommitted;
    }
    Outcome result = Outcome::NotCommitted;
    {
        // The park's log lines are written once the render thread runs again.
        DeferredLog held;
        result = s.commitGraphMutation(mutation);
        LeaveGraphMutation(impl_);
    }
    if (result == Outcome::Committed) s.lockGraphResidency();
    // What the new graph did not take is freed now the render thread runs again.
    s.dropSpareGraphNodes();
    if (result == Outcome::CommittedGraphFailed) {
        logToStream(stderr,
                    "[engine] graph mutation committed but no ready graph was published — graph left idle (silent); "
                    "authoritative reconciliation/recovery required\n");
    }
    if (mutation) markSessionDirty();
    return result;
}

Outcome Engine::applyCableMutation(unsigned cable, const std::function<void()>& mutation) {
    if (impl_ == nullptr) return Outcome::NotCommitted;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    if (cable < kCables && impl_->running.load(std::memory_order_acquire)) {
        Impl::announceCableChange(impl_, 1u << cable);
    }
    return applyGraphMutation(mutation);
}

Outcome Engine::republishGraph() { return applyGraphMutation({}); }

bool republishWhenGraphMissing(Engine& engine, Engine::Impl& s, Outcome* outcome) {
    Outcome result = Outcome::Committed;
    if (s.running.load(std::memory_order_acquire) && !s.graphReady.load(std::memory_order_acquire)) {
        result = engine.republishGraph();
    }
    if (outcome != nullptr) *outcome = result;
    return result == Outcome::Committed;
}

void Engine::runUnderEngineLock(const std::function<void()>& work) {
    if (impl_ == nullptr || !work) return;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    work();
}

}  // namespace kova
