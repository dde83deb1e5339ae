/*
 * Drives the DeepFilterNet3 backend with small generated models in a simulated Windows world, so
 * that delay, carried state and failures have exact expected values. A test places a model,
 * initialises a backend on it through ready or initBackend, then feeds 480-sample frames and
 * compares what comes out. Log lines are part of the contract and are matched or counted. Backends
 * opened on one path share a session, which is why some tests depend on which backends are still
 * holding it.
 */
#include "engine/effects/nr/dfn3_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/effects/nr/rnnoise_backend.h"
#include "engine/effects/nr/tests/nr_test_models.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/text.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

constexpr std::size_t kDfnHop = 480;
using test::countOf;

struct InitResult {
    bool ok;
    std::string out;  // the backend's own lines
    std::string err;  // the session's lines
};

// An empty path goes to init as null, which starts the search of the model roots. Both captures
// are ended before returning, because gtest allows only one open capture per stream.
InitResult initBackend(DFN3Backend& backend, const std::string& path) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ok = backend.init(path.empty() ? nullptr : path.c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    return InitResult{ok, ::testing::internal::GetCapturedStdout(), err};
}

// A ramp rather than a constant, so that a shift of even one sample shows in a comparison:
// frameOf(0.3f) runs from 0.3 to about 0.3479.
std::vector<float> frameOf(float base) {
    std::vector<float> f(kDfnHop);
    for (std::size_t i = 0; i < kDfnHop; ++i) f[i] = base + static_cast<float>(i) * 1e-4f;
    return f;
}

class DFN3BackendTest : public test::SimWorldTest {
protected:
    // Unset after each test, so that a root set by one cannot lead another's search to a model.
    ~DFN3BackendTest() override { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", nullptr); }

    std::string place(const std::string& model) {
        std::string path = "C:\\models\\" + model + ".onnx";
        test::placeModel(world, model, path);
        return path;
    }
    std::unique_ptr<DFN3Backend> ready(const std::string& model) {
        auto backend = std::make_unique<DFN3Backend>();
        InitResult r = initBackend(*backend, place(model));
        // EXPECT and not ASSERT: ASSERT returns without a value, which a function with a return
        // type cannot do. After a failure the caller still gets the backend.
        EXPECT_TRUE(r.ok) << r.out << r.err;
        return backend;
    }
};

TEST_F(DFN3BackendTest, DescribesItselfTheSameBeforeAndAfterInit) {
    DFN3Backend backend;
    // The first pass reads info before init and the second after it. 40 ms at 48 kHz are 1920
    // samples, which equals the 1440 of latencySamples plus one frame of 480.
    for (int pass = 0; pass < 2; ++pass) {
        NRBackendInfo info = backend.info();
        EXPECT_STREQ(info.name, "DeepFilterNet3");
        EXPECT_EQ(info.sampleRate, 48000u);
        EXPECT_EQ(info.frameSize, 480u);
        EXPECT_FLOAT_EQ(info.latencyMs, 40.0f);
        EXPECT_EQ(info.latencySamples, 1440u);
        EXPECT_FALSE(info.flag);
        EXPECT_FALSE(backend.providesVad());
        if (pass == 0) {
            ASSERT_TRUE(initBackend(backend, place("delay")).ok);
        }
    }
}

TEST_F(DFN3BackendTest, WithoutASessionFramesPassThroughUndelayed) {
    DFN3Backend backend;
    std::vector<float> in = frameOf(0.3f), out(kDfnHop);
    EXPECT_EQ(backend.process(in.data(), out.data()), 0.0f);
    EXPECT_EQ(out, in);
    EXPECT_FALSE(backend.isReady());
    // Not being ready and being unhealthy are separate: a backend that never had a session, and
    // has passed a frame through, still counts as healthy.
    EXPECT_TRUE(backend.isHealthy());
    EXPECT_EQ(backend.spectralTap(), nullptr);
}

TEST_F(DFN3BackendTest, InitFailuresAndTheirLines) {
    test::placeFile(world, "C:\\models\\garbage.onnx", {0x3A, 0x00, 0x0B, 0x01, 0x02});
    struct Case {
        std::string path;
        std::string line;
        std::size_t lines;  // the wrong-names model also has no tap
    } cases[] = {
        {"", "[DFN3] model not found (models\\nr\\dfn3_stream.onnx) \xE2\x80\x94 run scripts\\fetch-models.ps1 or set KOVA_MODEL_ROOT\n", 1},
        {"C:\\models\\garbage.onnx", "[DFN3] session creation failed: OnnxSession: could not open model with any provider\n", 1},
        {place("wrong_names"), "[DFN3] model loaded but inference failed (signature mismatch?) \xE2\x80\x94 falling back\n", 2},
    };
    // A failed init has to leave the backend as if init had not been called: no session, not
    // ready, frames copied through undelayed. The wrong-names model gets as far as a session and
    // fails on its first run, hence the single runBinding line on stderr.
    for (const Case& c : cases) {
        DFN3Backend backend;
        InitResult r = initBackend(backend, c.path);
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(countOf(r.out, "[DFN3]"), c.lines) << r.out;  // not a protobuf: no tap line either
        EXPECT_FALSE(backend.isReady());
        EXPECT_EQ(backend.session(), nullptr);
        std::vector<float> in = frameOf(0.1f), out(kDfnHop);
        backend.process(in.data(), out.data());
        EXPECT_EQ(out, in);
        if (c.path.find("wrong_names") != std::string::npos) {
            EXPECT_EQ(countOf(r.err, "[OnnxSession] runBinding: "), 1u) << r.err;
        }
    }
}

TEST_F(DFN3BackendTest, TheModelRootsAreSearchedWhenNoPathIsGiven) {
    // The file sits at nr\dfn3_stream.onnx below the root, the relative path that the search
    // appends to KOVA_MODEL_ROOT.
    test::placeModel(world, "delay", "C:\\root\\nr\\dfn3_stream.onnx");
    platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", u"C:\\root");
    DFN3Backend backend;
    InitResult r = initBackend(backend, "");
    ASSERT_TRUE(r.ok) << r.out << r.err;
    EXPECT_NE(r.out.find("[DFN3] Initialized: C:\\root\\nr\\dfn3_stream.onnx (frame=480, delay=1440, taps=0)\n"),
              std::string::npos)
        << r.out;
}

TEST_F(DFN3BackendTest, AModelWithoutTheTapLoadsUnpatched) {
    DFN3Backend backend;
    InitResult r = initBackend(backend, place("delay"));
    ASSERT_TRUE(r.ok);
    // Adding the tap output to this model gives a graph that the runtime refuses to open. The
    // backend then loads the model as it was, so init still succeeds, with taps=0.
    EXPECT_NE(r.out.find("[DFN3] spectral tap unavailable (OnnxSession: could not open model with any provider) "
                         "\xE2\x80\x94 loading the graph unmodified\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[DFN3] Initialized: C:\\models\\delay.onnx (frame=480, delay=1440, taps=0)\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(backend.hasSpectralTap());
    EXPECT_EQ(backend.spectralTap(), nullptr);
    EXPECT_TRUE(backend.isReady());
}

TEST_F(DFN3BackendTest, OutputIsTheInputOf1440SamplesEarlier) {
    // Both models are run because the delay must be the same with the tap and without it.
    for (const char* model : {"delay", "tap"}) {
        auto backend = ready(model);
        std::vector<std::vector<float>> inputs, outputs;
        for (int f = 0; f < 8; ++f) {
            inputs.push_back(frameOf(0.01f * static_cast<float>(f + 1)));
            outputs.emplace_back(kDfnHop);
            backend->process(inputs.back().data(), outputs.back().data());
            ASSERT_TRUE(backend->isReady());
        }
        // 1440 samples are three frames, so the first three outputs are silence and frame 3
        // returns input 0, frame 7 input 4. The models only move samples, so exact equality can be
        // asked for.
        for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(outputs[f], std::vector<float>(kDfnHop, 0.0f)) << model << f;
        for (std::size_t f = 3; f < 8; ++f) EXPECT_EQ(outputs[f], inputs[f - 3]) << model << f;
    }
}

TEST_F(DFN3BackendTest, TheSpectralTapHoldsThisFramesBinsWhileFramesSucceed) {
    auto backend = ready("tap");
    EXPECT_TRUE(backend->hasSpectralTap());
    std::vector<float> in = frameOf(0.2f), out(kDfnHop);
    backend->process(in.data(), out.data());
    const float* tap = backend->spectralTap();
    ASSERT_NE(tap, nullptr);
    // Indexes 0 to 479 and 480 to 959 each repeat the input, and the last two values are zero, so
    // a tap that was shifted or not written would not match.
    for (std::size_t i = 0; i < kDfnHop; ++i) {
        EXPECT_EQ(tap[i], in[i]);
        EXPECT_EQ(tap[kDfnHop + i], in[i]);
    }
    EXPECT_EQ(tap[960], 0.0f);
    EXPECT_EQ(tap[961], 0.0f);
}

TEST_F(DFN3BackendTest, TheTwoBindingsCarryTheStateFromFrameToFrame) {
    auto backend = ready("counter");
    std::vector<float> in(kDfnHop, 0.5f), out(kDfnHop);
    for (int f = 0; f < 6; ++f) {
        // The model puts out the number of frames run before this one. That works only if each
        // binding reads the state the other one wrote: if each kept its own, the outputs would go
        // 0, 0, 1, 1, 2, 2 instead of 0 to 5.
        EXPECT_EQ(backend->nextBinding(), static_cast<std::uint32_t>(f % 2));
        backend->process(in.data(), out.data());
        EXPECT_EQ(out[0], static_cast<float>(f));
        EXPECT_EQ(out[479], static_cast<float>(f));
    }
    backend->reset();
    backend->process(in.data(), out.data());
    EXPECT_EQ(out[0], 0.0f);
}

TEST_F(DFN3BackendTest, ResetWritesTheNormStatesStartValues) {
    auto backend = ready("delay");
    std::vector<float> in = frameOf(0.4f), out(kDfnHop);
    // One frame runs first, so that the values checked below come from reset and not just from
    // init.
    backend->process(in.data(), out.data());
    backend->reset();
    // The 32 values fall evenly from -60 to -90, a step of 30 / 31 or about 0.967742, so the
    // second is -60.967742.
    const std::vector<float>& erb = backend->stateA(0);
    ASSERT_EQ(erb.size(), 32u);
    EXPECT_FLOAT_EQ(erb[0], -60.0f);
    EXPECT_FLOAT_EQ(erb[1], -60.967743f);
    EXPECT_FLOAT_EQ(erb[31], -90.0f);
    // The 96 values fall evenly from 0.001 to 0.0001, a step of 0.0009 / 95 or about 9.47368e-6.
    const std::vector<float>& unit = backend->stateA(1);
    ASSERT_EQ(unit.size(), 96u);
    EXPECT_FLOAT_EQ(unit[0], 0.001f);
    EXPECT_FLOAT_EQ(unit[1], 0.001f - 9.473685e-6f);
    EXPECT_NEAR(unit[95], 0.0001f, 1e-9f);
    for (std::size_t t = 2; t < kDfn3StateCount; ++t) {
        EXPECT_EQ(backend->stateA(t), std::vector<float>(backend->stateA(t).size(), 0.0f)) << t;
        EXPECT_EQ(backend->stateB(t), std::vector<float>(backend->stateB(t).size(), 0.0f)) << t;
    }
    // Only the A buffer of this state gets the start values; its B buffer is cleared.
    EXPECT_EQ(backend->stateB(0), std::vector<float>(32, 0.0f));
}

TEST_F(DFN3BackendTest, FailedFramesOutputTheDelayedInputAndTenInARowMakeItUnhealthy) {
    auto backend = ready("fail_on_marker");
    ::testing::internal::CaptureStderr();
    std::vector<std::vector<float>> inputs;
    for (int f = 0; f < 4; ++f) {
        inputs.push_back(frameOf(0.05f * static_cast<float>(f)));
        // The large first sample is what makes this model's run fail; the frame without it at the
        // end of the test succeeds.
        inputs.back()[0] = 1000.0f + static_cast<float>(f);
        std::vector<float> out(kDfnHop);
        std::uint32_t binding = backend->nextBinding();
        backend->process(inputs.back().data(), out.data());
        EXPECT_FALSE(backend->isReady());
        EXPECT_EQ(backend->nextBinding(), binding);  // the failed binding runs again
        // The fallback keeps the model's delay, so going over to it does not shift the sound in
        // time. Frames 0 to 2 give silence, and frame 3 gives input 0 with its marker.
        if (f < 3)
            EXPECT_EQ(out, std::vector<float>(kDfnHop, 0.0f)) << f;
        else
            EXPECT_EQ(out, inputs[0]);
    }
    for (int f = 4; f < 10; ++f) {
        std::vector<float> out(kDfnHop);
        // Health is read before each call: it still holds with nine failures counted, and the
        // tenth call ends it.
        EXPECT_TRUE(backend->isHealthy()) << f;
        backend->process(inputs[0].data(), out.data());
    }
    EXPECT_EQ(backend->failureCount(), 10u);
    EXPECT_FALSE(backend->isHealthy());
    std::string log = ::testing::internal::GetCapturedStderr();
    // Since a failed frame does not move on to the other binding, the ten failures fall on one
    // binding, which logs only its first.
    EXPECT_EQ(countOf(log, "[OnnxSession] runBinding: "), 1u) << log;
    std::vector<float> good = frameOf(0.0f), out(kDfnHop);
    // A single good frame clears the count and restores health, without reset or a new init.
    backend->process(good.data(), out.data());
    EXPECT_TRUE(backend->isReady());
    EXPECT_TRUE(backend->isHealthy());
    EXPECT_EQ(backend->failureCount(), 0u);
}

TEST_F(DFN3BackendTest, BackendsOfOnePathShareOneSessionUntilTheTableIsFull) {
    std::string path = place("tap");
    std::vector<std::unique_ptr<DFN3Backend>> backends;
    std::string sessionLines;
    // Each backend takes two bindings, so 64 of them fill the session's 128 slots and the next one
    // cannot bind.
    for (int i = 0; i < 64; ++i) {
        backends.push_back(std::make_unique<DFN3Backend>());
        InitResult r = initBackend(*backends.back(), path);
        ASSERT_TRUE(r.ok) << i << r.out << r.err;
        sessionLines += r.err;
        EXPECT_EQ(backends.back()->session(), backends.front()->session());
    }
    EXPECT_EQ(countOf(sessionLines, "[OnnxSession] loaded (CPU)"), 1u) << sessionLines;
    DFN3Backend last;
    InitResult r = initBackend(last, path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("[OnnxSession] binding table full (128)"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[DFN3] could not bind the graph I/O (signature mismatch?) \xE2\x80\x94 falling back\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(last.session(), nullptr);
    // A released backend gives its two slots back.
    backends[5]->release();
    EXPECT_TRUE(initBackend(last, path).ok);
    // Once every backend lets go the session ends, and the next one loads the model again.
    backends.clear();
    // last holds the shared session as well, so clearing the vector alone would not end it and no
    // second load line would appear.
    last.release();
    DFN3Backend again;
    InitResult reload = initBackend(again, path);
    ASSERT_TRUE(reload.ok);
    EXPECT_EQ(countOf(reload.err, "[OnnxSession] loaded (CPU)"), 1u) << reload.err;
}

TEST_F(DFN3BackendTest, CopyingStateMakesASecondChannelContinueTheFirst) {
    auto first = ready("delay");
    auto second = ready("delay");
    std::vector<float> out(kDfnHop), out2(kDfnHop);
    for (int f = 0; f < 5; ++f) {
        std::vector<float> in = frameOf(0.1f * static_cast<float>(f + 1));
        first->process(in.data(), out.data());
    }
    // second has run nothing so far. Without the copy its next three frames would be silence,
    // while first puts out the inputs still held in its delay.
    ASSERT_TRUE(second->copyStateFrom(first.get()));
    // Three frames use up the copied history; the fourth returns input that each backend received
    // itself, so the two must also advance alike after the copy.
    for (int f = 0; f < 4; ++f) {
        std::vector<float> in = frameOf(-0.1f * static_cast<float>(f + 1));
        first->process(in.data(), out.data());
        second->process(in.data(), out2.data());
        EXPECT_EQ(out, out2) << f;
    }
    DFN3Backend failed;
    initBackend(failed, "C:\\models\\absent.onnx");
    RNNoiseBackend other;
    // A copy needs a session on both sides, two distinct backends and the same backend type; each
    // line below breaks one of these.
    EXPECT_FALSE(second->copyStateFrom(&failed));
    EXPECT_FALSE(failed.copyStateFrom(first.get()));
    EXPECT_FALSE(second->copyStateFrom(second.get()));
    EXPECT_FALSE(second->copyStateFrom(&other));
}

TEST_F(DFN3BackendTest, AFrameCostsTheRuntimesRunAndNothingElse) {
    auto backend = ready("tap");
    std::vector<float> in = frameOf(0.1f), out(kDfnHop);
    // The runtime's own Run allocates and locks inside the library (exempt); process adds
    // nothing to what the bare bound run costs.
    test::RealtimeCounts frames = test::countsOf([&] { backend->process(in.data(), out.data()); });
    // One binding is run over and over, without the alternation that process does, since only the
    // cost matters here. Both counts cover ten calls after three warm-ups, so first-run work falls
    // outside them.
    test::RealtimeCounts runs = test::countsOf([&] { backend->session()->runBinding(backend->binding(0)); });
    EXPECT_EQ(frames.allocations, runs.allocations);
    EXPECT_EQ(frames.locks, runs.locks);
}

}  // namespace
}  // namespace kova
