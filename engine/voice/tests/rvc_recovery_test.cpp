/*
 * Drives a whole backend through failure, timed rebuilds and recovery, with its real worker thread
 * but a clock set by the test. The default voice is a generator whose runs fail, so playing tone
 * makes chunks skip until the backend degrades; moving the clock then lets a rebuild start on a
 * thread of its own. Time moves only when a test sets it, but the worker and rebuild threads run
 * freely, so the tests play audio until a counter reaches its value instead of assuming when it
 * will. activeRvcRecoveryThreads is shared by all backends in the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/core/workers/rvc_recovery_threads.h"
#include "engine/voice/conversion/rvc_backend.h"
#include "engine/voice/conversion/rvc_backend_state.h"
#include "engine/voice/tests/rvc_test_models.h"

namespace kova {
namespace {

// Starts each test with a backend that has loaded the failing voice at 1000 ms. Output is captured
// for the whole test because the log is part of what is checked.
class RvcRecoveryTimeline : public test::SimWorldTest {
protected:
    RvcRecoveryTimeline() {
        test::placeRvcFile(world, "contentvec_envelope.onnx", "contentvec\\contentvec.onnx");
        test::placeRvcFile(world, "generator_overflow.onnx", "voices\\default.onnx");
        // Set before initialize, so that no time from the real clock mixes with the test's.
        backend.setClockForTesting([this] { return now.load(); });
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        backend.initialize(nullptr);
        tone.resize(480);
    }
    ~RvcRecoveryTimeline() override {
        // Released while the captures are still on, so that what it prints on the way down is
        // caught as well.
        backend.release();
        ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stdout);  // the failures were written there too
    }

    // Plays tone blocks, each given to the worker, until `done` holds (or two seconds pass).
    bool playUntil(const std::function<bool()>& done, int maxBlocks = 2000) {
        std::vector<float> out(480);
        for (int block = 0; block < maxBlocks; ++block) {
            if (done()) return true;
            // phase runs on across blocks and calls, which keeps the tone free of jumps.
            for (std::uint32_t i = 0; i < 480; ++i, ++phase)
                tone[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(phase) / 48000.0));
            backend.process(tone.data(), out.data(), 480);
            // Never faster than the worker: a queue it cannot drain would hold back its wake-ups.
            for (int wait = 0; wait < 500 && backend.state().stream->queuedInput() >= 9600; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Both conditions are needed: the slot can be empty while an abandoned thread is still
    // running. The slot is read under the mutex because other threads change it.
    bool rebuildSettled() {
        RvcBackendState& s = backend.state();
        std::lock_guard<std::mutex> lock(s.recoveryMutex);
        return !s.recoverySlot && activeRvcRecoveryThreads.load() == 0;
    }
    // Moves the clock and waits for the attempt it may start to be built and tried.
    void at(std::uint64_t ms, std::uint32_t expectedMeter) {
        now = ms;
        ASSERT_TRUE(playUntil([&] { return backend.recoveryAttempts() == expectedMeter; })) << ms;
        ASSERT_TRUE(playUntil([&] { return rebuildSettled(); })) << ms;
        // Let the worker's next wake-up apply what was built.
        const std::uint64_t skipped = backend.skippedChunks();
        // One more skipped chunk shows that the worker has woken since the rebuild settled; a
        // degrade kind of 0 shows that the new sessions were taken up. Without this wait a test
        // could read the state from before the result was applied.
        playUntil([&] { return backend.skippedChunks() > skipped || backend.degradeKind() == 0; });
    }

    test::RvcModelRoot root;
    // Atomic because the backend's threads may read the clock while the test moves it. Declared
    // before backend so that it is destroyed after it.
    std::atomic<std::uint64_t> now{1000};
    RvcBackend backend;
    std::vector<float> tone;
    std::uint64_t phase = 0;
};

TEST_F(RvcRecoveryTimeline, FailsThenRebuildsEveryFifteenSecondsUntilAGoodVoiceRestoresIt) {
    ASSERT_EQ(backend.degradeKind(), 0u);
    ASSERT_TRUE(playUntil([&] { return backend.skippedChunks() >= 1; }));
    // A single failed chunk is skipped without degrading; the second one in a row sets the degrade
    // kind to 2.
    EXPECT_EQ(backend.skippedChunks(), 1u);
    EXPECT_EQ(backend.degradeKind(), 0u);
    ASSERT_TRUE(playUntil([&] { return backend.degradeKind() == 2; }));
    EXPECT_EQ(backend.skippedChunks(), 2u);
    // Degraded since 1000 ms: nothing before 16000.
    now = 15999;
    // Two more chunks are processed one millisecond before the deadline, so the worker has had its
    // chance to start too early.
    playUntil([&] { return backend.skippedChunks() >= 4; });
    EXPECT_EQ(backend.recoveryAttempts(), 0u);
    at(16000, 1);
    EXPECT_EQ(backend.degradeKind(), 2u);
    at(31000, 2);
    EXPECT_EQ(backend.degradeKind(), 2u);
    // The rebuild reads the voice file again, so replacing it on disk is enough for the next
    // attempt to succeed.
    test::placeRvcFile(world, "generator_envelope.onnx", "voices\\default.onnx");
    now = 46000;  // the third attempt restores at once, so its meter value may pass unseen
    ASSERT_TRUE(playUntil([&] { return backend.degradeKind() == 0; }));
    // A successful recovery clears the attempt count, so a later failure would start again from
    // the first attempt.
    EXPECT_EQ(backend.recoveryAttempts(), 0u);
    const std::uint64_t skipped = backend.skippedChunks();
    playUntil([&] { return false; }, 60);  // three more chunks
    EXPECT_EQ(backend.skippedChunks(), skipped);
    // Reading the capture ends it. It is started again and the text written back, so that the
    // destructor finds an open capture with the whole log in it.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    std::fputs(out.c_str(), stdout);
    EXPECT_NE(out.find("[RvcBackend] conversion failed — rebuilding sessions (attempt 1/3)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[RvcBackend] recovery: rebuilt sessions still fail — staying degraded\n"), std::string::npos);
    EXPECT_NE(out.find("[RvcBackend] conversion failed — rebuilding sessions (attempt 3/3)\n"), std::string::npos);
    EXPECT_NE(out.find("[RvcBackend] recovery: conversion restored\n"), std::string::npos);
}

TEST_F(RvcRecoveryTimeline, GivesUpAfterThreeAttemptsAndKeepsSessionsWhenARebuildFails) {
    ASSERT_TRUE(playUntil([&] { return backend.degradeKind() == 2; }));
    at(16000, 1);
    // Without ContentVec the rebuild fails: the old sessions stay.
    std::filesystem::remove(world.hostPath("C:\\rvc\\contentvec\\contentvec.onnx"));
    // An attempt counts even if its sessions cannot be built, so failed builds use up the limit of
    // three as well.
    at(31000, 2);
    EXPECT_NE(backend.state().contentVec, nullptr);
    EXPECT_NE(backend.state().generator, nullptr);
    at(46000, 3);
    // 15 seconds after the third attempt, when a fourth would be due if there were no limit. The
    // further skipped chunks give the worker time to start one.
    now = 61000;
    playUntil([&] { return backend.skippedChunks() >= 20; });
    EXPECT_EQ(backend.recoveryAttempts(), 3u);
    EXPECT_EQ(backend.degradeKind(), 2u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    std::fputs(out.c_str(), stdout);
    EXPECT_EQ(out.find("(attempt 4/3)"), std::string::npos);
    EXPECT_NE(out.find("[RvcBackend] recovery: ContentVec rebuild failed: "), std::string::npos) << out;
}

// A voice loaded while a rebuild may still run abandons it: the new voice converts, and the
// rebuild's thread ends on its own with what it built discarded.
TEST_F(RvcRecoveryTimeline, LoadingAVoiceAbandonsARunningRebuild) {
    ASSERT_TRUE(playUntil([&] { return backend.degradeKind() == 2; }));
    now = 16000;
    // The count rises when the attempt starts, so the rebuild may still be running when the new
    // voice is loaded.
    ASSERT_TRUE(playUntil([&] { return backend.recoveryAttempts() == 1; }));
    // A separate file, so the default voice still fails. Sessions from the abandoned rebuild, if
    // they were ever applied, would show below as new skipped chunks.
    const std::string good = test::placeRvcFile(world, "generator_envelope.onnx", "voices\\good.onnx");
    EXPECT_TRUE(backend.loadVoiceModel(good.c_str()));
    EXPECT_EQ(backend.recoveryAttempts(), 0u);
    EXPECT_EQ(backend.degradeKind(), 0u);
    {
        std::lock_guard<std::mutex> lock(backend.state().recoveryMutex);
        EXPECT_EQ(backend.state().recoverySlot, nullptr);
        EXPECT_FALSE(backend.state().recoveryThread.joinable());
    }
    // Waits about two seconds at most for the thread to finish by itself; nothing joins it any
    // more.
    for (int i = 0; i < 2000 && activeRvcRecoveryThreads.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(activeRvcRecoveryThreads.load(), 0);
    const std::uint64_t skipped = backend.skippedChunks();
    playUntil([&] { return false; }, 60);
    EXPECT_EQ(backend.skippedChunks(), skipped);
    EXPECT_EQ(backend.degradeKind(), 0u);
}

TEST_F(RvcRecoveryTimeline, DestroyingTheBackendDoesNotWaitForARebuild) {
    ASSERT_TRUE(playUntil([&] { return backend.degradeKind() == 2; }));
    // The fixture's own backend stays at 1000 ms and so starts no rebuild, which leaves the shared
    // thread count to this one alone.
    auto other = std::make_unique<RvcBackend>();
    std::atomic<std::uint64_t> otherNow{1000};
    other->setClockForTesting([&] { return otherNow.load(); });
    other->initialize(nullptr);
    std::vector<float> block(480, 0.0f), out(480);
    for (int i = 0; i < 2000 && other->degradeKind() != 2; ++i) {
        // 0.026 radians a sample is about 199 Hz at 48 kHz. i x 480 + j keeps the tone continuous
        // from block to block.
        for (std::uint32_t j = 0; j < 480; ++j) block[j] = static_cast<float>(0.3 * std::sin(0.026 * static_cast<double>(static_cast<std::uint32_t>(i) * 480u + j)));
        other->process(block.data(), out.data(), 480);
        for (int wait = 0; wait < 500 && other->state().stream->queuedInput() >= 9600; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(other->degradeKind(), 2u);
    otherNow = 16000;
    for (int i = 0; i < 2000 && other->recoveryAttempts() == 0; ++i) {
        // The last block is simply repeated: the worker needs more input to wake up and notice
        // that the clock has moved.
        other->process(block.data(), out.data(), 480);
        for (int wait = 0; wait < 500 && other->state().stream->queuedInput() >= 9600; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(other->recoveryAttempts(), 1u);
    other.reset();  // the rebuild, if still running, is detached
    // The backend is already gone, so the count can only fall to zero if the thread ends without
    // it.
    for (int i = 0; i < 3000 && activeRvcRecoveryThreads.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(activeRvcRecoveryThreads.load(), 0);
}

}  // namespace
}  // namespace kova
