/*
 * Checks how a chunk stream queues and joins converted audio, then how a whole backend keeps time
 * around one. The stream tests play both sides themselves: they push chunks of 9600 samples, pull
 * blocks and read the counters, with no backend involved. The backend tests place fixture models
 * in a simulated world first, because initialize has to find them there, then feed 480-sample
 * blocks while a worker converts, and release at the end.
 */
#include "engine/voice/conversion/rvc_chunk_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/voice/conversion/rvc_backend.h"
#include "engine/voice/conversion/rvc_backend_state.h"
#include "engine/voice/tests/rvc_test_models.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

TEST(RvcChunkStream, OutputsExactlyItsStartDelayInZerosThenReadsItsRing) {
    RvcChunkStream stream(9600, 960, 65536, 19200, 27777);
    std::vector<float> chunk(9600, 0.5f), out(480);
    stream.push(chunk.data());
    stream.push(chunk.data());
    std::uint64_t zeros = 0;
    while (!stream.primed()) {
        // 27777 is no multiple of 480: 57 blocks give 27360 zeros, and the 58th holds the last 417
        // zeros and then 63 ring samples, so the delay has to end inside a block.
        stream.pull(out.data(), 480);
        zeros += static_cast<std::uint64_t>(std::count(out.begin(), out.end(), 0.0f));
    }
    EXPECT_EQ(zeros, 27777u);
    EXPECT_EQ(stream.startupSilence, 27777u);
    EXPECT_EQ(out[27777 % 480], 0.5f);  // the block that ends the delay starts the ring
    stream.pull(out.data(), 480);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(stream.steadyUnderrun, 0u);
}

TEST(RvcChunkStream, SplicesEachChunkOntoWhereThePreviousOneWasGoing) {
    // lastTwo ends the first chunk and slope is the step the stream should continue with. The
    // first row continues 0.2 − 0.1 = 0.1; in the second the raw step 0.2 − 0.9 = −0.7 is held to
    // −0.25.
    struct Row {
        float lastTwo[2];
        float slope;
    };
    for (const Row r : {Row{{0.1f, 0.2f}, 0.1f}, Row{{0.9f, 0.2f}, -0.25f}}) {
        RvcChunkStream stream(9600, 960, 65536, 0, 0);
        std::vector<float> first(9600, 0.0f), second(9600, -0.3f), out(9600);
        first[9598] = r.lastTwo[0];
        first[9599] = r.lastTwo[1];
        stream.push(first.data());
        stream.push(second.data());
        // With no start delay this pull uses up the whole first chunk, so the next one begins
        // exactly at the join.
        stream.pull(out.data(), 9600);
        stream.pull(out.data(), 9600);
        // The gap between the extrapolated sample and the chunk's own first one: 0.2 + 0.1 + 0.3 =
        // 0.6, or 0.2 − 0.25 + 0.3 = 0.25, so the joined chunk starts at 0.3 or −0.05 instead of
        // jumping to −0.3.
        const float delta = r.lastTwo[1] + r.slope - (-0.3f);
        EXPECT_NEAR(out[0], -0.3f + delta, 1e-6f);
        const double s = 1.0 / 959.0;
        // The squared cosine falls from 1 at sample 0 through about a half at 480 to 0 at 959, so
        // the correction is spent within the 960 overlap samples.
        for (std::uint32_t i : {1u, 480u, 959u}) {
            const double c = std::cos(i * s * std::numbers::pi / 2.0);
            EXPECT_NEAR(out[i], -0.3f + static_cast<float>(c * c) * delta, 1e-6f) << i;
        }
        EXPECT_EQ(out[960], -0.3f);
        // After dropSplice the next chunk is queued as it is.
        stream.dropSplice();
        stream.push(second.data());
        stream.pull(out.data(), 9600);
        EXPECT_EQ(out[0], -0.3f);
    }
    // An overlap as long as the chunk is cut to half of it.
    EXPECT_EQ(RvcChunkStream(100, 100, 0, 0, 0).overlap(), 50u);
}

TEST(RvcChunkStream, AStalledWorkerCostsInputAndOutputButNeverBlocks) {
    RvcChunkStream stream(9600, 960, 65536, 19200, 1000);
    std::vector<float> in(480, 0.2f), out(480);
    for (int block = 0; block < 150; ++block) {
        stream.pushInput(in.data(), 480);
        stream.pull(out.data(), 480);
    }
    // Nothing takes input out here, so of 72000 samples the first 65536 fill the ring and 6464 are
    // counted as lost.
    EXPECT_EQ(stream.overrun, 150u * 480u - 65536u);
    // The first 1000 pulled samples belong to the start delay and don't count as underrun, which
    // leaves 71000.
    EXPECT_EQ(stream.steadyUnderrun, 150u * 480u - 1000u);
    // Late output is skipped by what it owes: the delay never grows.
    std::vector<float> chunk(9600);
    for (std::uint32_t i = 0; i < 9600; ++i) chunk[i] = static_cast<float>(i);
    for (int i = 0; i < 8; ++i) stream.push(chunk.data());  // 76800 owed, 65536 fit
    stream.pull(out.data(), 480);
    EXPECT_EQ(out[0], 0.0f);
}

std::vector<float> rvcSteppedTone(std::size_t total, std::size_t onset) {
    std::vector<float> x(total, 0.0f);
    // The phase follows the absolute index, not the onset. A period is 240 samples, so an onset of
    // 25200 (105 periods) starts the tone at a zero crossing.
    for (std::size_t i = onset; i < total; ++i)
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 48000.0));
    return x;
}

// Feeds like a device but lets the worker finish each chunk before going on.
std::vector<float> rvcRunPaced(RvcBackend& backend, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
        backend.process(in.data() + at, out.data() + at, 480);
        // The wait is bounded at about two seconds a block, so a stuck worker ends in failed
        // expectations and not in a hang.
        for (int wait = 0; wait < 2000 && backend.state().stream->queuedInput() >= 9600; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
}

class RvcAlignment : public test::SimWorldTest {
protected:
    // As a member of the derived class it sets the variable after the base fixture is built and
    // clears it before the base is destroyed.
    test::RvcModelRoot root;
};

TEST_F(RvcAlignment, TheConvertedVoiceStepsAtItsContentFrameOneLatencyLater) {
    test::placeRvcFile(world, "contentvec_envelope.onnx", "contentvec\\contentvec.onnx");
    test::placeRvcFile(world, "generator_envelope.onnx", "voices\\default.onnx");
    for (const float formant : {0.0f, 5.0f}) {
        RvcBackend backend;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        backend.initialize(nullptr);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(backend.degradeKind(), 0u);
        backend.setPitch(0.0f, formant);
        // The content frames start at 960 m − 138 (the input converter holds 46 samples back);
        // the onset lies inside the frame starting at 24822.
        const std::size_t onset = 25200, frameStart = 960 * 26 - 138;
        const std::vector<float> in = rvcSteppedTone(9600 * 9, onset);
        const std::vector<float> out = rvcRunPaced(backend, in);
        // An underrun would put silence into the output and make the position measured below
        // meaningless.
        EXPECT_EQ(backend.state().stream->steadyUnderrun, 0u);
        // 24822 + 28800 = 53622: the step is expected from the start of the content frame, not
        // from the onset 378 samples later.
        const std::size_t step = frameStart + 28800;
        float before = 0.0f, after = 0.0f;
        // Both windows leave out 48 samples around the step, the same tolerance (1 ms) that its
        // position gets.
        for (std::size_t i = step - 2000; i < step - 48; ++i) before = std::max(before, std::fabs(out[i]));
        for (std::size_t i = step + 48; i < step + 240; ++i) after = std::max(after, std::fabs(out[i]));
        std::size_t first = 0;
        while (first < out.size() && std::fabs(out[first]) < 0.02f) ++first;
        EXPECT_NEAR(static_cast<double>(first), static_cast<double>(step), 48.0) << formant;
        EXPECT_LT(before, 0.01f) << formant;
        EXPECT_GT(after, 0.05f) << formant;
        ::testing::internal::CaptureStdout();
        backend.release();
        ::testing::internal::GetCapturedStdout();
    }
}

// The render thread writes the tuning every block while the worker converts (a ThreadSanitizer
// case); the render side allocates nothing and takes no lock.
TEST_F(RvcAlignment, SettingsChangeEveryBlockWhileTheWorkerConverts) {
    test::placeRvcFile(world, "contentvec_envelope.onnx", "contentvec\\contentvec.onnx");
    test::placeRvcFile(world, "generator_envelope.onnx", "voices\\default.onnx");
    test::placeRvcFile(world, "ivf16_d768.index", "voices\\default.index");
    RvcBackend backend;
    ::testing::internal::CaptureStdout();
    backend.initialize(nullptr);
    ::testing::internal::GetCapturedStdout();
    const std::vector<float> in = rvcSteppedTone(9600 * 4, 0);
    std::vector<float> out(480);
    std::uint64_t allocations = 0, locks = 0;
    for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
        const float x = static_cast<float>(at % 9600) / 9600.0f;
        // The probe spans just the setters and process; the sleep comes after stop, so it adds
        // nothing to the counts.
        test::RealtimeProbe probe;
        backend.setPitch(12.0f * x, 3.0f * x);
        backend.setRetrieval(x, 1.0f - x, 1 + static_cast<std::uint32_t>(at % 5), 2);
        backend.process(in.data() + at, out.data(), 480);
        const test::RealtimeCounts counts = probe.stop();
        allocations += counts.allocations;
        locks += counts.locks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    ::testing::internal::CaptureStdout();
    backend.release();
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace kova
