/*
 * Checks OnnxSession on small generated models: which provider it settles on, its ways to run
 * (run, runTyped and prepared bindings), and when it logs. The session writes to stderr, so tests
 * capture that stream around a single step and count or compare its lines. The scale model doubles
 * a 1 by 480 tensor from x to y, which gives exact expected outputs. RawBoundRun makes the same
 * bound run through the C API alone and serves as the baseline for allocations and locks.
 */
#include "engine/effects/nr/onnx_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/effects/nr/onnx_runtime.h"
#include "engine/effects/nr/tests/nr_test_models.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::countOf;

// Returns the message the constructor throws, or an empty string if the session opens, with the
// stderr lines in log. Catching the error here lets the capture end on the failing path too; left
// open, it would make the next capture abort.
std::string openError(OnnxProvider provider, const std::vector<std::uint8_t>& bytes, std::string& log) {
    ::testing::internal::CaptureStderr();
    std::string error;
    try {
        OnnxSession session(bytes.data(), bytes.size(), provider, 0);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    log = ::testing::internal::GetCapturedStderr();
    return error;
}

// A session of the scale model with one pre-made input and output, run through the C API alone.
struct RawBoundRun {
    // Every call below goes through this table, so the runtime must have loaded: a null from
    // ort::api() is dereferenced here without a check.
    const OrtApi& api = *ort::api();
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    OrtRunOptions* options = nullptr;
    OrtValue* input = nullptr;
    OrtValue* output = nullptr;
    const char* inName = "x";
    const char* outName = "y";

    // The tensors wrap x and y without copying, so both must hold 480 floats and outlive this
    // object.
    RawBoundRun(const std::vector<std::uint8_t>& model, float* x, float* y) {
        OrtSessionOptions* sessionOptions = nullptr;
        ort::check(api.CreateSessionOptions(&sessionOptions));
        // With one thread of each kind a run stays on the calling thread instead of being spread
        // over a pool.
        ort::check(api.SetIntraOpNumThreads(sessionOptions, 1));
        ort::check(api.SetInterOpNumThreads(sessionOptions, 1));
        ort::check(api.SetSessionGraphOptimizationLevel(sessionOptions, ORT_ENABLE_ALL));
        ort::check(api.CreateSessionFromArray(ort::environment(), model.data(), model.size(), sessionOptions, &session));
        // The options are needed only while the session is being created.
        api.ReleaseSessionOptions(sessionOptions);
        ort::check(api.CreateRunOptions(&options));
        ort::check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
        const std::int64_t shape[] = {1, 480};
        // The size is given in bytes, four for each of the 480 floats, while the shape counts
        // elements.
        ort::check(api.CreateTensorWithDataAsOrtValue(memory, x, 480 * 4, shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
        ort::check(api.CreateTensorWithDataAsOrtValue(memory, y, 480 * 4, shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &output));
    }
    ~RawBoundRun() {
        // This releases the tensor handles only; the memory behind them stays the caller's.
        api.ReleaseValue(input);
        api.ReleaseValue(output);
        api.ReleaseMemoryInfo(memory);
        api.ReleaseRunOptions(options);
        api.ReleaseSession(session);
    }
    bool run() {
        // output already holds a tensor, so Run writes into its memory instead of allocating a
        // result. A non-null status is an error object that the caller owns and has to release.
        OrtStatus* status = api.Run(session, options, &inName, &input, 1, &outName, 1, &output);
        if (status) api.ReleaseStatus(status);
        return status == nullptr;
    }
};

class OnnxSessionTest : public test::SimWorldTest {
protected:
    // Read anew for each test. If the file is missing the vector is empty, and opening a session
    // on it throws the empty-buffer error.
    std::vector<std::uint8_t> scale = test::testModelBytes("scale");

    // The lines written while loading are dropped, so that a later capture holds only those of the
    // step being tested.
    std::unique_ptr<OnnxSession> openScale() {
        ::testing::internal::CaptureStderr();
        auto session = std::make_unique<OnnxSession>(scale.data(), scale.size(), OnnxProvider::CPU, 0);
        ::testing::internal::GetCapturedStderr();
        return session;
    }
};


// Whether this process has the runtime's library mapped.
bool runtimeMapped() {
    // The kernel lists mapped files here by path, so part of the name is enough, whatever version
    // suffix follows it. If the file cannot be opened the loop reads nothing and the answer is
    // false.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libonnxruntime") != std::string::npos) return true;
    }
    return false;
}

// The runtime's library is loaded by the first use of its API, not with the program: a fresh
// process of this program (the death test's own) has none of it mapped until then.
TEST(OnnxRuntimeLoad, TheRuntimeIsLoadedOnlyWhenItsApiIsFirstAskedFor) {
    // The threadsafe style starts the program again for the death test. A plain fork would inherit
    // the library if an earlier test had already mapped it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The verdict travels in the exit code. The mapping is read before the first API call, and 0
    // also requires that an unknown export gives null instead of an error.
    EXPECT_EXIT(
        {
            const bool before = runtimeMapped();
            const bool loaded = ort::api() != nullptr && ort::exported("OrtGetApiBase") != nullptr;
            std::exit(!before && loaded && runtimeMapped() && ort::exported("kovaNoSuchExport") == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OnnxSessionTest, AutoTriesEveryProviderInOrderAndSettlesOnCpu) {
    ::testing::internal::CaptureStderr();
    OnnxSession session(test::placeModel(world, "scale").c_str(), OnnxProvider::Auto, 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.provider(), OnnxProvider::CPU);
    // The first two lines are those of a build without the TensorRT and CUDA headers; a build that
    // has them would log something else here.
    std::size_t tensorRt = log.find("[OnnxSession] TensorRT provider not compiled in (missing tensorrt_provider_factory.h at build time)\n");
    std::size_t cuda = log.find("[OnnxSession] CUDA provider not compiled in (missing cuda_provider_factory.h at build time)\n");
    std::size_t directMl = log.find("[OnnxSession] DirectML provider unavailable: ");
    std::size_t loaded = log.find("[OnnxSession] loaded (CPU): 1 input(s), 1 output(s)\n");
    // Presence is asserted before order: find returns npos for a missing line, which is the
    // largest size_t and would make some of the comparisons below pass.
    ASSERT_NE(tensorRt, std::string::npos) << log;
    ASSERT_NE(cuda, std::string::npos) << log;
    ASSERT_NE(directMl, std::string::npos) << log;
    ASSERT_NE(loaded, std::string::npos) << log;
    EXPECT_LT(tensorRt, cuda);
    EXPECT_LT(cuda, directMl);
    EXPECT_LT(directMl, loaded);
    EXPECT_EQ(session.inputNames(), std::vector<std::string>{"x"});
    EXPECT_EQ(session.outputNames(), std::vector<std::string>{"y"});
}

TEST_F(OnnxSessionTest, ProvidersThatCannotLoadThrowAfterTheirOwnLines) {
    struct Case {
        std::uint32_t provider;
        const char* line;  // null: no attempt line at all
    } cases[] = {
        {0, "[OnnxSession] TensorRT provider not compiled in"},
        {1, "[OnnxSession] CUDA provider not compiled in"},
        {2, "[OnnxSession] DirectML provider unavailable: "},
        {5, nullptr},
        {0xFFFFFFFFu, nullptr},
    };
    // A provider asked for by name does not fall back to CPU: the first three log one line each
    // and then throw. The values 5 and 0xFFFFFFFF stand for no provider to try, so they throw the
    // same message with nothing logged.
    for (const Case& c : cases) {
        std::string log;
        EXPECT_EQ(openError(static_cast<OnnxProvider>(c.provider), scale, log),
                  "OnnxSession: could not open model with any provider")
            << c.provider;
        if (c.line) {
            EXPECT_EQ(countOf(log, "[OnnxSession]"), 1u) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "") << c.provider;
        }
    }
}

TEST_F(OnnxSessionTest, EmptyInputsAndUnloadableModelsThrow) {
    // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        try { OnnxSession(static_cast<const char16_t*>(nullptr), OnnxProvider::CPU, 0); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "OnnxSession: empty model path");
            throw;
        },
        std::runtime_error);
    EXPECT_THROW(OnnxSession(u"", OnnxProvider::CPU, 0), std::runtime_error);
    // The pointer is valid here, so the zero size alone must cause the refusal.
    EXPECT_THROW(
        try { OnnxSession(scale.data(), 0, OnnxProvider::CPU, 0); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "OnnxSession: empty model buffer");
            throw;
        },
        std::runtime_error);
    std::vector<std::uint8_t> garbage{0x1B, 0x00, 0x01};
    std::string log;
    // These bytes get as far as the runtime, whose own error is logged with its code before the
    // general message is thrown.
    EXPECT_EQ(openError(OnnxProvider::CPU, garbage, log), "OnnxSession: could not open model with any provider");
    EXPECT_NE(log.find("[OnnxSession] CPU session: "), std::string::npos) << log;
    EXPECT_NE(log.find("(code="), std::string::npos) << log;
    // A file that does not exist in the world fails the same way.
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(OnnxSession(u"C:\\models\\missing.onnx", OnnxProvider::CPU, 0), std::runtime_error);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[OnnxSession] CPU session: "), std::string::npos);
}

TEST_F(OnnxSessionTest, RunCopiesIntoTheCallersBufferAndResolvesOnlyNegativeDimensions) {
    auto session = openScale();
    std::vector<float> x(480);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    const char* in[] = {"x"};
    const char* out[] = {"y"};
    struct Case {
        std::vector<std::int64_t> callerShape;
        std::vector<std::int64_t> after;
    } cases[] = {
        {{-1, 480}, {1, 480}},
        {{0, 480}, {0, 480}},   // 0 counts as 1 and is not rewritten
        {{480}, {480}},         // another rank: left alone
        {{}, {}},               // holds one element only: refused below
    };
    // The product of the caller's dimensions is taken as the buffer's capacity, with -1 and 0
    // counting as 1. That makes 480 for the first three shapes and 1 for the empty one, which is
    // too small for the 480 results.
    for (const Case& c : cases) {
        std::vector<float> y(480, -1.0f);
        const float* inData[] = {x.data()};
        float* outData[] = {y.data()};
        std::vector<std::int64_t> inShape{1, 480};
        // A copy, because run writes the resolved dimensions back into the shape it is given.
        std::vector<std::int64_t> outShape = c.callerShape;
        ::testing::internal::CaptureStderr();
        bool ok = session->run(in, inData, &inShape, 1, out, outData, &outShape, 1);
        std::string log = ::testing::internal::GetCapturedStderr();
        if (c.callerShape.empty()) {
            EXPECT_FALSE(ok);
            // The comparison starts at the tag, so text captured before it does not matter, while
            // anything after the expected line would fail the test.
            EXPECT_EQ(log.substr(log.find("[OnnxSession]")), "[OnnxSession] output 0 has 480 elements, buffer holds only 1\n");
            EXPECT_EQ(y[0], -1.0f);
            continue;
        }
        ASSERT_TRUE(ok) << log;
        EXPECT_EQ(outShape, c.after);
        // Input 479 doubled is 958, so the last element shows that the whole tensor was copied.
        EXPECT_EQ(y[479], 958.0f);
    }
}

TEST_F(OnnxSessionTest, AnOutputLargerThanTheBufferIsRefusedAndTheBufferLeftAlone) {
    auto session = openScale();
    std::vector<float> x(480, 1.0f), y(480, -3.0f);
    const char* in[] = {"x"};
    const char* out[] = {"y"};
    const float* inData[] = {x.data()};
    float* outData[] = {y.data()};
    std::vector<std::int64_t> inShape{1, 480}, outShape{1, 100};
    ::testing::internal::CaptureStderr();
    // The vector really has room for 480 floats, but only the stated shape of 1 by 100 counts. The
    // size is checked before copying, so no partial result is left behind.
    EXPECT_FALSE(session->run(in, inData, &inShape, 1, out, outData, &outShape, 1));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[OnnxSession] output 0 has 480 elements, buffer holds only 100\n"), std::string::npos) << log;
    EXPECT_EQ(y, std::vector<float>(480, -3.0f));
    // Null buffers and an unloaded input are refused without a line.
    float* nullOut[] = {nullptr};
    const float* nullIn[] = {nullptr};
    ::testing::internal::CaptureStderr();
    // outShape is still too small at this point. That nothing is logged shows that the null input
    // is refused before the output size is looked at.
    EXPECT_FALSE(session->run(in, nullIn, &inShape, 1, out, outData, &outShape, 1));
    // The shape is made large enough again, so that only the null output buffer can cause the next
    // refusal.
    outShape = {1, 480};
    EXPECT_FALSE(session->run(in, inData, &inShape, 1, out, nullOut, &outShape, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(OnnxSessionTest, RunErrorsAreLoggedOnlyAfterASuccess) {
    auto session = openScale();
    std::vector<float> x(480, 1.0f), y(480);
    const char* in[] = {"x"};
    const char* out[] = {"y"};
    const float* inData[] = {x.data()};
    float* outData[] = {y.data()};
    std::vector<std::int64_t> good{1, 480}, bad{1, 3}, outShape{1, 480};
    // The order matters: two failures, a success, then a failure again.
    std::vector<std::int64_t>* shapes[] = {&bad, &bad, &good, &bad};
    std::vector<std::size_t> lines;
    for (std::vector<std::int64_t>* shape : shapes) {
        ::testing::internal::CaptureStderr();
        bool ok = session->run(in, inData, shape, 1, out, outData, &outShape, 1);
        EXPECT_EQ(ok, shape == &good);
        lines.push_back(countOf(::testing::internal::GetCapturedStderr(), "[OnnxSession] Run: "));
    }
    // The first failure of a new session is logged and its repeat is not. The success writes
    // nothing but makes the session ready to log again, so the last failure gives one more line.
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 0, 0, 1}));
}

TEST_F(OnnxSessionTest, TypedRunsCarryInt64AndFloat16) {
    std::vector<std::uint8_t> typed = test::testModelBytes("typed");
    ::testing::internal::CaptureStderr();
    OnnxSession session(typed.data(), typed.size(), OnnxProvider::CPU, 0);
    ::testing::internal::GetCapturedStderr();
    // The model adds 1 to each integer. The result -(2^40) + 1 fits neither a 32-bit integer nor
    // the 24-bit mantissa of a float, so a detour through either type would show.
    std::int64_t i64[2] = {41, -(std::int64_t{1} << 40)};
    // Half floats are passed as raw 16-bit patterns; the model doubles them, so 0x3C00 (1) must
    // come back as 0x4000 (2).
    std::uint16_t h[4] = {0x3C00, 0x4000, 0xBC00, 0x0000};  // 1, 2, -1, 0
    std::int64_t o64[2] = {};
    std::uint16_t o16[4] = {};
    OnnxTensorSpec inputs[] = {{"i64", OnnxElementType::Int64, i64, {2}}, {"h", OnnxElementType::Float16, h, {4}}};
    OnnxTensorSpec outputs[] = {{"o64", OnnxElementType::Int64, o64, {2}}, {"o16", OnnxElementType::Float16, o16, {4}}};
    ASSERT_TRUE(session.runTyped(inputs, 2, outputs, 2));
    EXPECT_EQ(o64[0], 42);
    EXPECT_EQ(o64[1], -(std::int64_t{1} << 40) + 1);
    EXPECT_EQ(outputs[0].shape, std::vector<std::int64_t>{2});
    EXPECT_EQ(o16[0], 0x4000);  // 2
    EXPECT_EQ(o16[1], 0x4400);  // 4
    EXPECT_EQ(o16[2], 0xC000);  // -2
    // Refusals without a line: an unknown type, a null name, no inputs.
    OnnxTensorSpec unknown[] = {{"i64", static_cast<OnnxElementType>(3), i64, {2}}, inputs[1]};
    OnnxTensorSpec unnamed[] = {{nullptr, OnnxElementType::Int64, i64, {2}}, inputs[1]};
    ::testing::internal::CaptureStderr();
    // The second input is the valid one in both arrays, so the bad first entry alone must cause
    // the refusal.
    EXPECT_FALSE(session.runTyped(unknown, 2, outputs, 2));
    EXPECT_FALSE(session.runTyped(unnamed, 2, outputs, 2));
    EXPECT_FALSE(session.runTyped(inputs, 0, outputs, 2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A buffer too small for the result.
    OnnxTensorSpec small[] = {{"o64", OnnxElementType::Int64, o64, {1}}};
    ::testing::internal::CaptureStderr();
    // Asking for one of the model's two outputs is allowed; the run fails because o64 has two
    // elements and the shape {1} states room for one.
    EXPECT_FALSE(session.runTyped(inputs, 2, small, 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[OnnxSession/runTyped] output 0 has 2 elements, buffer holds only 1\n"),
              std::string::npos);
    // Fault mended: the same refusal on every run is not logged again (a model that always
    // fails runs five times a second); a success lets the next one be logged.
    ::testing::internal::CaptureStderr();
    // This refusal was logged once just above, so all fifty runs are repeats and must stay silent.
    for (int run = 0; run < 50; ++run) EXPECT_FALSE(session.runTyped(inputs, 2, small, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(session.runTyped(inputs, 2, outputs, 2));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(session.runTyped(inputs, 2, small, 1));
    EXPECT_EQ(countOf(::testing::internal::GetCapturedStderr(), "[OnnxSession/runTyped] output 0 has 2 elements"), 1u);
}

TEST_F(OnnxSessionTest, BindingsRefuseDynamicShapesAndMissingBuffersSilently) {
    auto session = openScale();
    std::vector<float> x(480), y(480);
    struct Case {
        const char* inName;
        void* inData;
        std::vector<std::int64_t> inShape;
        std::uint32_t type;
    } cases[] = {
        {"x", x.data(), {-1, 480}, 0},
        {"x", x.data(), {0, 480}, 0},
        {nullptr, x.data(), {1, 480}, 0},
        {"x", nullptr, {1, 480}, 0},
        {"x", x.data(), {1, 480}, 7},
    };
    // A binding fixes its tensors when it is made, so it has no later chance to resolve a
    // dimension: -1 and 0, which run accepts in an output shape, are refused here.
    for (const Case& c : cases) {
        OnnxTensorSpec in{c.inName, static_cast<OnnxElementType>(c.type), c.inData, c.inShape};
        OnnxTensorSpec out{"y", OnnxElementType::Float32, y.data(), {1, 480}};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(session->createBinding(&in, 1, &out, 1), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    OnnxTensorSpec in{"x", OnnxElementType::Float32, x.data(), {1, 480}};
    EXPECT_EQ(session->createBinding(&in, 1, nullptr, 0), -1);
    EXPECT_FALSE(session->runBinding(-1));
    EXPECT_FALSE(session->runBinding(128));
    // The refused bindings above must not have taken a slot, so slot 0 is still empty.
    EXPECT_FALSE(session->runBinding(0));  // empty slot
    // Indexes outside the table are tolerated, so a caller may hand on the -1 of a failed
    // createBinding without checking it.
    session->destroyBinding(-1);
    session->destroyBinding(500);
}

TEST_F(OnnxSessionTest, TheTableHolds128BindingsAndReusesAFreedSlot) {
    auto session = openScale();
    std::vector<float> x(480, 0.5f), y(480);
    OnnxTensorSpec in{"x", OnnxElementType::Float32, x.data(), {1, 480}};
    OnnxTensorSpec out{"y", OnnxElementType::Float32, y.data(), {1, 480}};
    // Slots are given out from the lowest, 0 to 127, and many bindings may share the same buffers.
    for (std::int32_t i = 0; i < 128; ++i) ASSERT_EQ(session->createBinding(&in, 1, &out, 1), i);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(session->createBinding(&in, 1, &out, 1), -1);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[OnnxSession] binding table full (128) \xE2\x80\x94 refusing to bind\n"), std::string::npos) << log;
    session->destroyBinding(57);
    // 57 is now the only free slot, so it has to be the one returned. The run then shows that the
    // reused slot works: 0.5 doubled is 1.
    EXPECT_EQ(session->createBinding(&in, 1, &out, 1), 57);
    ASSERT_TRUE(session->runBinding(57));
    EXPECT_EQ(y[0], 1.0f);
}

TEST_F(OnnxSessionTest, EachBindingLogsItsFirstFailureOnly) {
    auto session = openScale();
    std::vector<float> x(480), y(480);
    OnnxTensorSpec wrong{"not_an_input", OnnxElementType::Float32, x.data(), {1, 480}};
    OnnxTensorSpec out{"y", OnnxElementType::Float32, y.data(), {1, 480}};
    // Making a binding does not check the names against the model, so a wrong one is accepted and
    // fails only when it is run.
    std::int32_t first = session->createBinding(&wrong, 1, &out, 1);
    std::int32_t second = session->createBinding(&wrong, 1, &out, 1);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(session->runBinding(first));
    std::string afterFirst = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // Whether a failure has been logged is remembered for each binding. With one flag for the
    // whole session, this second binding would fail without a line.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(session->runBinding(second));
    std::string afterSecond = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(afterFirst, "[OnnxSession] runBinding: "), 1u) << afterFirst;
    EXPECT_EQ(countOf(afterSecond, "[OnnxSession] runBinding: "), 1u) << afterSecond;
}

TEST_F(OnnxSessionTest, BoundRunsWriteStraightIntoTheCallersBuffersWithoutProgramAllocations) {
    auto session = openScale();
    std::vector<float> x(480), y(480);
    OnnxTensorSpec in{"x", OnnxElementType::Float32, x.data(), {1, 480}};
    OnnxTensorSpec out{"y", OnnxElementType::Float32, y.data(), {1, 480}};
    std::int32_t binding = session->createBinding(&in, 1, &out, 1);
    ASSERT_GE(binding, 0);
    // x is refilled between runs without binding again, since the binding refers to the buffer
    // itself. In frame 2, x[7] is 2007 and y[7] must be 4014.
    for (int frame = 0; frame < 3; ++frame) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(frame * 1000 + static_cast<int>(i));
        ASSERT_TRUE(session->runBinding(binding));
        EXPECT_EQ(y[7], 2.0f * x[7]);
    }
    // ASSERT_TRUE inside the lambda leaves only that one call, so counting goes on after a failed
    // run and the test is still marked as failed.
    test::RealtimeCounts bound = test::countsOf([&] { ASSERT_TRUE(session->runBinding(binding)); });
    // The runtime's own Run allocates and locks inside the library; that is exempt. The
    // same run made straight through the C API, over tensors made beforehand, is the
    // baseline: the program side adds nothing to it.
    RawBoundRun raw(scale, x.data(), y.data());
    // The raw run uses the same model and buffers and the same number of calls, so a difference in
    // the counts can only come from the session's own code.
    test::RealtimeCounts runtimeOnly = test::countsOf([&] { ASSERT_TRUE(raw.run()); });
    EXPECT_EQ(bound.allocations, runtimeOnly.allocations);
    EXPECT_EQ(bound.locks, runtimeOnly.locks);
}

TEST_F(OnnxSessionTest, BoundRunsGoOnWhileAnotherThreadMakesAndDropsBindings) {
    auto session = openScale();
    // The second pair of buffers belongs to the other thread's bindings, so the two threads meet
    // only in the session and its table.
    std::vector<float> x(480, 1.0f), y(480), x2(480), y2(480);
    OnnxTensorSpec in{"x", OnnxElementType::Float32, x.data(), {1, 480}};
    OnnxTensorSpec out{"y", OnnxElementType::Float32, y.data(), {1, 480}};
    std::int32_t binding = session->createBinding(&in, 1, &out, 1);
    ASSERT_GE(binding, 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        OnnxTensorSpec in2{"x", OnnxElementType::Float32, x2.data(), {1, 480}};
        OnnxTensorSpec out2{"y", OnnxElementType::Float32, y2.data(), {1, 480}};
        while (!stop.load()) {
            // Creating and destroying in a tight loop keeps changing the table while the main
            // thread runs its own binding, whose slot must stay untouched.
            std::int32_t other = session->createBinding(&in2, 1, &out2, 1);
            session->destroyBinding(other);
        }
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(session->runBinding(binding));
    // The flag has to be set before join, or the loop would not end. The join in turn comes before
    // the session and buffers go out of scope, because the thread uses them by reference.
    stop = true;
    churn.join();
    EXPECT_EQ(y[0], 2.0f);
}

}  // namespace
}  // namespace kova
