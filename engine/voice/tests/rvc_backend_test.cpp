/*
 * Runs the conversion backend on model files placed in a simulated Windows file system and judges
 * it by its log, its degrade state and its internal state. A test places the files it wants, wraps
 * a call in rvcLogOf and searches the captured text. Files and environment variables must be in
 * place before initialize, which looks for the models, warms them up and leaves a worker running.
 * A degradeKind of 0 goes with conversion and 1 with pass-through.
 */
#include "engine/voice/conversion/rvc_backend.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/voice/conversion/rvc_backend_state.h"
#include "engine/voice/tests/rvc_test_models.h"

namespace kova {
namespace {

struct RvcLog {
    std::string out, err;
};

// The log without its time stamps.
std::string unstamped(const std::string& text) {
    // Strips a stamp such as 12:03:04.567 and the space after it from the start of each line.
    // Group 1 puts back the line break that the match consumed, so expected text can span several
    // lines.
    return std::regex_replace(text, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "), "$1");
}

template <typename F>
RvcLog rvcLogOf(F call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture per stream at a time, so calls to this helper must not be
    // nested.
    call();
    RvcLog log;
    log.err = ::testing::internal::GetCapturedStderr();
    log.out = unstamped(::testing::internal::GetCapturedStdout());
    return log;
}

bool rvcHas(const RvcLog& log, const std::string& line) { return log.out.find(line) != std::string::npos; }

class RvcBackendTest : public test::SimWorldTest {
protected:
    // A null value removes the variable, so a profiling setting from one test does not reach the
    // next.
    ~RvcBackendTest() override { platform::SetEnvironmentVariableW(u"KOVA_RVC_PROFILE_EACH", nullptr); }

    // Optional are just the parts the backend can do without: with no RMVPE model it falls back to
    // YIN, and with no index it skips retrieval. ContentVec and the generator are both needed to
    // convert.
    void placeAll(bool rmvpe = true, bool index = true) {
        test::placeRvcFile(world, "contentvec_envelope.onnx", "contentvec\\contentvec.onnx");
        if (rmvpe) test::placeRvcFile(world, "rmvpe_peak.onnx", "rmvpe\\rmvpe.onnx");
        test::placeRvcFile(world, "generator_envelope.onnx", "voices\\default.onnx");
        if (index) test::placeRvcFile(world, "ivf16_d768.index", "voices\\default.index");
    }
    test::RvcModelRoot root;
};

TEST_F(RvcBackendTest, WithoutModelsItPassesThroughAtTheSameLatency) {
    RvcBackend backend;
    const RvcLog log = rvcLogOf([&] { EXPECT_TRUE(backend.initialize(nullptr)); });
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] ContentVec: model path not found in any candidate root\n")) << log.out;
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] RMVPE: model path not found in any candidate root\n")) << log.out;
    // RMVPE was logged as not found but is not listed as missing here, because its absence alone
    // does not stop conversion.
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] running in PASSTHROUGH (missing: contentvec generator)\n")) << log.out;
    EXPECT_EQ(backend.degradeKind(), 1u);
    EXPECT_EQ(backend.latencySamples(), 28800);
    // 28800 samples are 600 ms at 48 kHz. The stream waits 1023 samples less, as many as the
    // formant shifter delays, which leaves 27777.
    EXPECT_EQ(backend.state().stream->startDelay(), 28800u - 1023u);
    EXPECT_TRUE(backend.state().worker.joinable());
}

TEST_F(RvcBackendTest, WithEveryModelItConvertsAndWarmsUp) {
    struct Row {
        bool rmvpe, index;
        const char* live;
    };
    for (const Row r : {Row{true, true, "[RvcBackend] inference LIVE — ContentVec + RMVPE + Generator + FAISS retrieval\n"},
                        Row{false, false, "[RvcBackend] inference LIVE — ContentVec + YIN-fallback + Generator\n"}}) {
        // Clears what the previous row placed, or its RMVPE model and index would still be found.
        std::filesystem::remove_all(world.hostPath("C:\\rvc"));
        placeAll(r.rmvpe, r.index);
        RvcBackend backend;
        const RvcLog log = rvcLogOf([&] { backend.initialize(""); });
        EXPECT_TRUE(rvcHas(log, r.live)) << log.out;
        EXPECT_TRUE(rvcHas(log, "[RvcBackend] auto-loaded default voice: C:\\rvc\\voices\\default.onnx\n")) << log.out;
        EXPECT_TRUE(rvcHas(log, r.index ? "[RvcBackend] FAISS index loaded: 2000 vectors x 768 dim, 16 lists\n"
                                        : "[RvcBackend] no retrieval index at C:\\rvc\\voices\\default.index — running "
                                          "without retrieval\n"))
            << log.out;
        EXPECT_TRUE(rvcHas(log, "[RvcBackend] warming up inference graph...\n[RvcBackend]   contentvec provider: CPU\n"
                                "[RvcBackend]   generator  provider: CPU\n"))
            << log.out;
        // Compared both ways, so the second row also checks that no RMVPE provider line appears.
        EXPECT_EQ(rvcHas(log, "[RvcBackend]   rmvpe      provider: CPU\n"), r.rmvpe);
        EXPECT_TRUE(rvcHas(log, "[RvcBackend] warmup complete (")) << log.out;
        EXPECT_EQ(backend.degradeKind(), 0u);
        // While converting, the start delay is another 194 samples shorter than in pass-through:
        // 27583 instead of 27777.
        EXPECT_EQ(backend.state().stream->startDelay(), 28800u - 1023u - 194u);
        // The warm-up is no chunk of the listener's: release reports nothing.
        const RvcLog released = rvcLogOf([&] { backend.release(); });
        EXPECT_EQ(released.out.find("profile ("), std::string::npos) << released.out;
        EXPECT_EQ(backend.degradeKind(), 0u);
    }
}

// Fault mended: an index whose vectors are not as wide as ContentVec's features is loaded
// but never searched, and the log says so instead of claiming retrieval.
TEST_F(RvcBackendTest, AnIndexOfAnotherWidthIsReportedAsSkipped) {
    // Leaves out the matching index so that the 256-wide one can take its place.
    placeAll(true, false);
    test::placeRvcFile(world, "ivf8_d256.index", "voices\\default.index");
    RvcBackend backend;
    const RvcLog log = rvcLogOf([&] { backend.initialize(nullptr); });
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] inference LIVE \xE2\x80\x94 ContentVec + RMVPE + Generator\n")) << log.out;
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] retrieval index skipped: its vectors have 256 dimensions, ContentVec gives 768\n"))
        << log.out;
    // Conversion goes on without retrieval, so a skipped index does not count as degraded.
    EXPECT_EQ(backend.degradeKind(), 0u);
}

// Fault mended: a folder where the default voice belongs is named as the reason for passing
// the voice through.
TEST_F(RvcBackendTest, AFolderNamedLikeTheDefaultVoiceIsNamedInThePassthroughReason) {
    placeAll(true, false);
    // The file must go first, since a directory can't be created over a file of the same name.
    std::filesystem::remove(world.hostPath("C:\\rvc\\voices\\default.onnx"));
    std::filesystem::create_directories(world.hostPath("C:\\rvc\\voices\\default.onnx"));
    RvcBackend backend;
    const RvcLog log = rvcLogOf([&] { backend.initialize(nullptr); });
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] C:\\rvc\\voices\\default.onnx is a folder, not a model file \xE2\x80\x94 passed over\n"))
        << log.out;
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] no default voice: voices\\default.onnx is not a model file in any model root\n"))
        << log.out;
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] running in PASSTHROUGH (missing: generator)\n")) << log.out;
    EXPECT_EQ(backend.degradeKind(), 1u);
}

TEST_F(RvcBackendTest, PerChunkProfilingFollowsTheEnvironment) {
    struct Row {
        const char16_t* value;
        bool on;
    };
    // The rows that turn profiling on have one to seven characters and do not start with 0. Eight
    // characters count as off, and null removes the variable.
    for (const Row r : {Row{u"", false}, Row{u"0", false}, Row{u"1", true}, Row{u"1234567", true}, Row{u"12345678", false},
                        Row{u"01", false}, Row{nullptr, false}}) {
        platform::SetEnvironmentVariableW(u"KOVA_RVC_PROFILE_EACH", r.value);
        RvcBackend backend;
        const RvcLog log = rvcLogOf([&] { backend.initialize(nullptr); });
        EXPECT_EQ(backend.state().profileEach, r.on);
        EXPECT_EQ(rvcHas(log, "[RvcBackend] per-chunk profiling enabled (KOVA_RVC_PROFILE_EACH)\n"), r.on);
    }
}

TEST(RvcBackendPaths, TheIndexSitsBesideTheModel) {
    struct Row {
        const char16_t* model;
        const char16_t* index;
    };
    // Only the last suffix is swapped, so a.b.onnx gives a.b.index. A path with no dot comes back
    // unchanged.
    for (const Row r : {Row{u"C:\\v\\voice.onnx", u"C:\\v\\voice.index"}, Row{u"C:\\v\\voice", u"C:\\v\\voice"},
                        Row{u"C:\\v.d\\voice", u"C:\\v.index"}, Row{u"a.b.onnx", u"a.b.index"}}) {
        EXPECT_EQ(RvcBackend::indexPathFor(r.model), r.index);
    }
}

TEST(RvcBackendTuning, RetrievalSettingsAreClamped) {
    RvcBackend backend;
    // Values out of range move to the nearest limit and are not refused: alpha to 1, protect to 0,
    // k to 1 and nprobe to 32. The second call reaches the opposite limits, 16 for k and 1 for
    // nprobe, while an alpha of 0.25 is kept. None of this needs initialize.
    backend.setRetrieval(2.0f, -1.0f, 0, 100);
    RvcBackendState& s = backend.state();
    EXPECT_EQ(s.alpha.load(), 1.0f);
    EXPECT_EQ(s.protect.load(), 0.0f);
    EXPECT_EQ(s.k.load(), 1u);
    EXPECT_EQ(s.nprobe.load(), 32u);
    backend.setRetrieval(0.25f, 0.5f, 40, 0);
    EXPECT_EQ(s.alpha.load(), 0.25f);
    EXPECT_EQ(s.k.load(), 16u);
    EXPECT_EQ(s.nprobe.load(), 1u);
}

TEST_F(RvcBackendTest, LoadingAVoiceSwapsItOrKeepsTheOldOne) {
    test::placeRvcFile(world, "contentvec_envelope.onnx", "contentvec\\contentvec.onnx");
    const std::string voice = test::placeRvcFile(world, "generator_envelope.onnx", "voices\\other.onnx");
    // An index file under a model's name: it exists but is not a model, so loading fails on its
    // content and not on a missing file.
    const std::string broken = test::placeRvcFile(world, "ivf1_empty.index", "voices\\broken.onnx");
    RvcBackend backend;
    // No default voice was placed, so the backend starts in pass-through and the first successful
    // load is what takes it live.
    rvcLogOf([&] { backend.initialize(nullptr); });
    EXPECT_EQ(backend.degradeKind(), 1u);
    RvcLog log = rvcLogOf([&] { EXPECT_TRUE(backend.loadVoiceModel(voice.c_str())); });
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] no retrieval index at C:\\rvc\\voices\\other.index — running without retrieval\n"));
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] loaded voice model: C:\\rvc\\voices\\other.onnx (inference LIVE)\n")) << log.out;
    EXPECT_EQ(backend.degradeKind(), 0u);
    // The load also moves the start delay to its converting value, with no new initialize.
    EXPECT_EQ(backend.state().stream->startDelay(), 28800u - 1023u - 194u);
    EXPECT_TRUE(backend.state().worker.joinable());
    log = rvcLogOf([&] { EXPECT_FALSE(backend.loadVoiceModel(broken.c_str())); });
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] loadVoiceModel failed: ")) << log.out;
    EXPECT_TRUE(rvcHas(log, " (model C:\\rvc\\voices\\broken.onnx)\n")) << "which voice failed: " << log.out;
    // A failed load must leave the old path and generator in use, conversion on and the worker
    // running. Dropping the old voice before the new one is known to load would break this.
    EXPECT_EQ(backend.state().generatorPath, u"C:\\rvc\\voices\\other.onnx");
    EXPECT_NE(backend.state().generator, nullptr);
    EXPECT_EQ(backend.degradeKind(), 0u);
    EXPECT_TRUE(backend.state().worker.joinable());
    log = rvcLogOf([&] { EXPECT_FALSE(backend.loadVoiceModel("")); });
    EXPECT_TRUE(rvcHas(log, "[RvcBackend] loadVoiceModel: empty path\n"));
}

TEST_F(RvcBackendTest, ReleasePrintsTheProfileReport) {
    RvcBackend backend;
    rvcLogOf([&] { backend.initialize(nullptr); });
    backend.state().stopRequested = true;  // keep the counters still
    RvcBackendState& s = backend.state();
    const std::uint64_t ms = 1000000;
    // The report's means are taken over the 4 voiced chunks, not all 6: 82 ms / 4 = 20.50 ms,
    // printed as 10.2% of the 200 ms budget.
    s.profile[kRvcVoiced] = 4;
    s.profile[kRvcSilent] = 2;
    s.skipped = 1;
    // Times in nanoseconds, in the order of the profile slots from kRvcResampleIn on. The first
    // six are the stages and add up to the seventh, 82 ms. The eighth sums the worker cycles, 100
    // / 4 = 25 ms, and the ninth is the longest cycle, so it is printed undivided as 30 ms.
    const std::uint64_t stages[] = {4 * ms, 40 * ms, 20 * ms, 8 * ms, 4 * ms, 6 * ms, 82 * ms, 100 * ms, 30 * ms};
    for (std::uint32_t i = 0; i < 9; ++i) s.profile[kRvcResampleIn + i] = stages[i];
    // At 48 frames per ms, 27777 frames are 578.7 ms and 480 are 10.0 ms. The total is set to
    // their sum, 28257 frames or 588.7 ms, to match the report's last column.
    s.stream->startupSilence = 27777;
    s.stream->steadyUnderrun = 480;
    s.stream->underrunTotal = 28257;
    s.stream->overrun = 3;
    // The report appears because chunks have been counted. After a warm-up alone, release prints
    // no profile.
    const RvcLog log = rvcLogOf([&] { backend.release(); });
    EXPECT_EQ(log.out,
              "\n[RvcBackend] profile (4 voiced + 2 silent-gate chunks, 1 skipped):\n"
              "  per-chunk wall budget: 200.0 ms  (kChunkSize / sampleRate)\n"
              "  mean inference total : 20.50 ms   (10.2% of budget)\n"
              "    resample 48->16    : 1.00 ms\n"
              "    ContentVec+retriev : 10.00 ms\n"
              "    pitch+protect+fp16 : 5.00 ms\n"
              "    generator          : 2.00 ms\n"
              "    resample 40->48    : 1.00 ms\n"
              "    post-fx+loudness   : 1.50 ms\n"
              "  mean worker cycle    : 25.00 ms   (12.5% of budget) [pop->push]\n"
              "  MAX worker cycle     : 30.00 ms   (over-budget => output underruns)\n"
              "  jitter-buffer prebuf : 19200 frames (400.0 ms @ 48 kHz)\n"
              "  startup-phase silent : 27777 frames (578.7 ms)    [expected 1-time cost]\n"
              "  steady-state underrun: 480 frames (10.0 ms)    [real underflow — indicates inference > chunk budget]\n"
              "  total pullAudio u/r  : 28257 frames (588.7 ms)    [= startup + steady]\n"
              "  assembler overruns   : 3 frames   (input ring full; audio-thread pushed faster than worker consumes)\n"
              "\n");
}

}  // namespace
}  // namespace kova
