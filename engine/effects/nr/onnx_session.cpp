/*
 * Loads a model into an ONNX Runtime session and runs it in three ways. Construction tries one
 * provider, or several in order, until a session opens and its input and output names are read.
 * The plain and typed runs wrap the caller's inputs, let the runtime allocate the outputs, then
 * copy them into the caller's buffers after a size check. Bindings prepare tensors over caller
 * buffers once, so a later run only passes stored pointers. Runtime failures come back as
 * statuses, which become exceptions internally and leave the run and binding methods as false or
 * -1.
 */
#include "engine/effects/nr/onnx_session.h"
#include "engine/effects/nr/repeated_fault_log.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "engine/effects/nr/onnx_runtime.h"
#include "engine/process/engine_log.h"
#include "kova/platform/world.h"

namespace kova {

namespace {

using AppendProvider = OrtStatus* (*)(OrtSessionOptions*, int);

// Dereferences the API table unchecked, so it may be used only once ort::api() has returned
// non-null. tryProvider tests that first, and the release code calls this only for objects that
// exist, which implies a loaded runtime.
const OrtApi& A() { return *ort::api(); }

// Bytes per element, or 0 for a value outside the enum; runTyped and createBinding treat 0 as a
// refusal.
std::size_t elementSize(OnnxElementType type) {
    switch (type) {
        case OnnxElementType::Float32: return 4;
        case OnnxElementType::Int64: return 8;
        case OnnxElementType::Float16: return 2;
    }
    return 0;
}

// The default branch serves Float32. Unknown values do not get this far, because both callers
// check elementSize first.
ONNXTensorElementDataType runtimeType(OnnxElementType type) {
    switch (type) {
        case OnnxElementType::Int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        case OnnxElementType::Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        default: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    }
}

// Dimensions below 1 count as 1; an empty shape holds one element.
std::size_t capacityOf(const std::vector<std::int64_t>& shape) {
    // A shape of {1, -1, 481} counts as 1 * 1 * 481 = 481 elements, so an unknown dimension
    // reserves room for a single step.
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= d < 1 ? 1 : static_cast<std::size_t>(d);
    return count;
}

const char* sessionContext(OnnxProvider provider) {
    switch (provider) {
        case OnnxProvider::TensorRT: return "TensorRT session";
        case OnnxProvider::CUDA: return "CUDA session";
        case OnnxProvider::DirectML: return "DirectML session";
        case OnnxProvider::CPU: return "CPU session";
        default: return "Auto session";
    }
}

// Provider entry points are separate exports of the runtime library, not members of its API table.
// The result is null when this runtime lacks the export, and the caller must test it.
AppendProvider exportedProvider(const char* name) {
    return reinterpret_cast<AppendProvider>(ort::exported(name));
}

// Everything one run creates, released on every path.
struct RunObjects {
    OrtMemoryInfo* memory = nullptr;
    std::vector<OrtValue*> inputs;
    // Starts as null entries that the runtime fills during Run. After a failed run some may still
    // be null, hence the test in the destructor.
    std::vector<OrtValue*> outputs;
    // Describes one output at a time; the run loops release the previous one before asking for the
    // next, and the destructor releases the last.
    OrtTensorTypeAndShapeInfo* info = nullptr;
    ~RunObjects() {
        if (info) A().ReleaseTensorTypeAndShapeInfo(info);
        for (OrtValue* v : outputs)
            if (v) A().ReleaseValue(v);
        for (OrtValue* v : inputs)
            if (v) A().ReleaseValue(v);
        if (memory) A().ReleaseMemoryInfo(memory);
    }
};

// Writes the output's dimensions into the caller's negative ones when the ranks agree.
void resolveDimensions(const OrtTensorTypeAndShapeInfo* info, std::vector<std::int64_t>& shape) {
    // An empty shape has no dimension to fill in, so the runtime need not be asked.
    if (shape.empty()) return;
    std::size_t rank = 0;
    ort::check(A().GetDimensionsCount(info, &rank));
    // A different rank is not an error: the data has already been copied, and the caller's shape
    // just stays as it was.
    if (rank != shape.size()) return;
    std::vector<std::int64_t> actual(rank);
    ort::check(A().GetDimensions(info, actual.data(), rank));
    // Only negative entries are replaced. With {1, -1, 481} and an actual {1, 1, 481} the middle
    // entry becomes 1, while a positive entry stays even if the actual dimension is smaller.
    for (std::size_t i = 0; i < rank; ++i)
        if (shape[i] < 0 && actual[i] > 0) shape[i] = actual[i];
}

}  // namespace

// One prepared run: parallel arrays in the form the runtime's Run call takes. The names are
// borrowed pointers and the tensors wrap the caller's buffers; only the OrtValue objects are owned
// here.
struct OnnxBinding {
    std::vector<const char*> inputNames;
    std::vector<const char*> outputNames;
    std::vector<OrtValue*> inputValues;
    std::vector<OrtValue*> outputValues;
    // Set by the first failed run and not cleared afterwards, so a binding logs at most one run
    // error in its lifetime.
    bool errorLogged = false;

    ~OnnxBinding() {
        // No null test is needed, because createBinding stores a value only after its creation
        // succeeded.
        for (OrtValue* v : inputValues) A().ReleaseValue(v);
        for (OrtValue* v : outputValues) A().ReleaseValue(v);
    }
};

struct OnnxSession::Impl {
    OrtSession* session = nullptr;
    // The runtime's default allocator, which belongs to the runtime and must not be released here.
    OrtAllocator* allocator = nullptr;
    OnnxProvider provider = OnnxProvider::CPU;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    // Created with the first binding and shared by all later ones; run and runTyped pass null
    // instead.
    OrtRunOptions* runOptions = nullptr;
    std::array<std::unique_ptr<OnnxBinding>, kBindingSlots> bindings;
    // Guards changes to the slot table and the creation of runOptions. runBinding does not take
    // it.
    std::mutex bindingMutex;
    // Shared by run and runTyped: a failure is logged once, and the next successful run of either
    // kind arms it again.
    bool runErrorLogged = false;
    RepeatedFaultLog outputTooLarge;  // the same model fails the same way on every run

    bool tryProvider(OnnxProvider attempt, const char16_t* path, const void* bytes, std::size_t byteCount,
                     std::int32_t deviceIndex);
    // Clears the pointer as well, so it can be called repeatedly, and a failed load leaves no
    // session behind.
    void releaseSession() {
        if (session) A().ReleaseSession(session);
        session = nullptr;
    }
};

namespace {

// Lets the fault log decide what to print: the full line, a summary with the number of repeats, or
// nothing. A model whose output never fits would otherwise write a line on every run.
void logOutputTooLarge(RepeatedFaultLog& faults, const char* tag, std::size_t output, std::size_t count,
                       std::size_t capacity) {
    std::uint64_t repeats = 0;
    switch (faults.onFault(steadyClockMs(), repeats)) {
        case RepeatedFaultLog::Action::Line:
            logToStream(stderr, "%s output %zu has %zu elements, buffer holds only %zu\n", tag, output, count, capacity);
            break;
        case RepeatedFaultLog::Action::Count:
            logToStream(stderr, "%s the output fault came again %llu time(s) in the last minute\n", tag,
                        static_cast<unsigned long long>(repeats));
            break;
        case RepeatedFaultLog::Action::Quiet: break;
    }
}

}  // namespace

const char* onnxProviderName(OnnxProvider provider) {
    switch (provider) {
        case OnnxProvider::TensorRT: return "TensorRT";
        case OnnxProvider::CUDA: return "CUDA";
        case OnnxProvider::DirectML: return "DirectML";
        case OnnxProvider::CPU: return "CPU";
        case OnnxProvider::Auto: return "Auto";
    }
    return "unknown";
}

// Makes one attempt to open the model with one provider. True means that session, provider and
// both name lists are set. False means the options are released and the reason is logged, except
// for a value that is no concrete provider, so load can move on to the next attempt.
bool OnnxSession::Impl::tryProvider(OnnxProvider attempt, const char16_t* path, const void* bytes,
                                    std::size_t byteCount, std::int32_t deviceIndex) {
    OrtSessionOptions* options = nullptr;
    // Nulls the pointer so that a second call, for instance from the catch block after an earlier
    // release, does nothing.
    auto releaseOptions = [&] {
        if (options) A().ReleaseSessionOptions(options);
        options = nullptr;
    };
    auto providerUnavailable = [&](const char* line, OrtStatus* status) {
        // The message text belongs to the status, so it has to be printed before the status is
        // released.
        logToStream(stderr, line, A().GetErrorMessage(status));
        A().ReleaseStatus(status);
        releaseOptions();
        return false;
    };
    try {
        // This test must precede the first use of A(), which would dereference a null table. The
        // exception is handled by the catch block below like any other failed attempt.
        if (!ort::api()) throw Ort::Exception("ONNX Runtime API version 20 is not available", ORT_FAIL);
        ort::check(A().CreateSessionOptions(&options));
        ort::check(A().SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
        // One thread and sequential execution keep operators on the thread that calls Run instead
        // of spreading them over a pool.
        ort::check(A().SetIntraOpNumThreads(options, 1));
        ort::check(A().SetInterOpNumThreads(options, 1));
        ort::check(A().SetSessionExecutionMode(options, ORT_SEQUENTIAL));
        switch (attempt) {
            // TensorRT and CUDA only log a line and fail. With Auto this passes the attempt on to
            // DirectML; when requested by name, the constructor throws.
            case OnnxProvider::TensorRT:
                logToStream(stderr,
                            "[OnnxSession] TensorRT provider not compiled in (missing tensorrt_provider_factory.h at "
                            "build time)\n");
                releaseOptions();
                return false;
            case OnnxProvider::CUDA:
                logToStream(stderr,
                            "[OnnxSession] CUDA provider not compiled in (missing cuda_provider_factory.h at build "
                            "time)\n");
                releaseOptions();
                return false;
            case OnnxProvider::DirectML: {
                // The DirectML provider does not support memory patterns and also needs the
                // sequential mode set above.
                ort::check(A().DisableMemPattern(options));
                AppendProvider append = exportedProvider("OrtSessionOptionsAppendExecutionProvider_DML");
                // A missing export is turned into a status of our own, so that it takes the same
                // log and release path as a provider that refuses the device.
                OrtStatus* status =
                    append ? append(options, deviceIndex)
                           : A().CreateStatus(ORT_NOT_IMPLEMENTED,
                                              "OrtSessionOptionsAppendExecutionProvider_DML is not exported by this "
                                              "runtime");
                if (status) return providerUnavailable("[OnnxSession] DirectML provider unavailable: %s\n", status);
                break;
            }
            case OnnxProvider::CPU: {
                AppendProvider append = exportedProvider("OrtSessionOptionsAppendExecutionProvider_CPU");
                // The 1 is the provider's use-arena switch, not a device; deviceIndex matters to
                // DirectML alone.
                OrtStatus* status =
                    append ? append(options, 1)
                           : A().CreateStatus(ORT_NOT_IMPLEMENTED,
                                              "OrtSessionOptionsAppendExecutionProvider_CPU is not exported by this "
                                              "runtime");
                if (status) return providerUnavailable("[OnnxSession] CPU provider unavailable: %s\n", status);
                break;
            }
            // Auto ends up here because it names a search order, which load resolves, and not a
            // provider that can be appended.
            default:
                releaseOptions();
                return false;
        }
        OrtEnv* env = ort::environment();
        // Held in a local until creation succeeds, so the member never points to a half-made
        // session.
        OrtSession* created = nullptr;
        if (bytes) {
            ort::check(A().CreateSessionFromArray(env, bytes, byteCount, options, &created));
        } else {
            std::string host;
            // The stand-in world's drive paths only, like every other file the engine opens.
            if (!platform::mapWindowsPath(path, host))
                throw Ort::Exception("model path is not a drive path of this machine", ORT_NO_SUCHFILE);
            ort::check(A().CreateSession(env, host.c_str(), options, &created));
        }
        // From here the member owns the new session. If reading the names below throws, the catch
        // block releases it again.
        releaseSession();
        session = created;
        provider = attempt;
        inputNames.clear();
        outputNames.clear();
        ort::check(A().GetAllocatorWithDefaultOptions(&allocator));
        std::size_t inputs = 0, outputs = 0;
        ort::check(A().SessionGetInputCount(session, &inputs));
        ort::check(A().SessionGetOutputCount(session, &outputs));
        // One loop covers both lists. With 2 inputs and 1 output, i = 0 and 1 ask for inputs, and
        // i = 2 asks for output 2 - 2 = 0.
        for (std::size_t i = 0; i < inputs + outputs; ++i) {
            char* name = nullptr;
            if (i < inputs)
                ort::check(A().SessionGetInputName(session, i, allocator, &name));
            else
                ort::check(A().SessionGetOutputName(session, i - inputs, allocator, &name));
            (i < inputs ? inputNames : outputNames).emplace_back(name);
            // The runtime allocated the name with this allocator and must free it with the same
            // one; the list already holds its own copy.
            ort::check(A().AllocatorFree(allocator, name));
        }
        releaseOptions();
        return true;
    } catch (const Ort::Exception& error) {
        ort::logError(sessionContext(attempt), error);
        // Also covers failures after the session was stored, so a false result leaves session
        // null.
        releaseSession();
        releaseOptions();
        return false;
    }
}

OnnxSession::OnnxSession(const char16_t* modelPath, OnnxProvider provider, std::int32_t deviceIndex) {
    if (!modelPath || !modelPath[0]) throw std::runtime_error("OnnxSession: empty model path");
    impl_ = new Impl;
    try {
        load(modelPath, nullptr, 0, provider, deviceIndex);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so Impl has to be
        // freed here before rethrowing.
        destroyImpl();
        throw;
    }
}

OnnxSession::OnnxSession(const void* modelBytes, std::size_t byteCount, OnnxProvider provider,
                         std::int32_t deviceIndex) {
    if (!modelBytes || byteCount == 0) throw std::runtime_error("OnnxSession: empty model buffer");
    impl_ = new Impl;
    try {
        load(nullptr, modelBytes, byteCount, provider, deviceIndex);
    } catch (...) {
        destroyImpl();
        throw;
    }
}

OnnxSession::~OnnxSession() { destroyImpl(); }

// Exactly one of modelPath and modelBytes is non-null, and tryProvider picks the way to open the
// model by testing the bytes. A provider named explicitly gets a single attempt with no fallback.
void OnnxSession::load(const char16_t* modelPath, const void* modelBytes, std::size_t byteCount,
                       OnnxProvider provider, std::int32_t deviceIndex) {
    bool loaded = false;
    if (provider == OnnxProvider::Auto) {
        // The order is a preference, with CPU as the last resort. The first success ends the loop,
        // and impl_->provider then tells which one was used.
        for (OnnxProvider attempt : {OnnxProvider::TensorRT, OnnxProvider::CUDA, OnnxProvider::DirectML, OnnxProvider::CPU}) {
            if ((loaded = impl_->tryProvider(attempt, modelPath, modelBytes, byteCount, deviceIndex))) break;
        }
    } else if (static_cast<std::uint32_t>(provider) < static_cast<std::uint32_t>(OnnxProvider::Auto)) {
        loaded = impl_->tryProvider(provider, modelPath, modelBytes, byteCount, deviceIndex);
    }
    if (!loaded) throw std::runtime_error("OnnxSession: could not open model with any provider");
    logToStream(stderr, "[OnnxSession] loaded (%s): %zu input(s), %zu output(s)\n", onnxProviderName(impl_->provider),
                impl_->inputNames.size(), impl_->outputNames.size());
}

void OnnxSession::destroyImpl() {
    if (!impl_) return;
    // Bound tensors and run options are released before the session they were used with, and all
    // of them before Impl itself. No run may be in progress by then.
    for (auto& slot : impl_->bindings) slot.reset();
    if (impl_->runOptions) A().ReleaseRunOptions(impl_->runOptions);
    impl_->releaseSession();
    delete impl_;
    impl_ = nullptr;
}

OnnxProvider OnnxSession::provider() const { return impl_->provider; }
const std::vector<std::string>& OnnxSession::inputNames() const { return impl_->inputNames; }
const std::vector<std::string>& OnnxSession::outputNames() const { return impl_->outputNames; }

// Runs the model on float tensors. Each entry of outputShapes states the room in the matching
// buffer and receives the actual size of its negative dimensions. A false result can leave earlier
// outputs already copied and their shapes filled in.
bool OnnxSession::run(const char* const* inputNames, const float* const* inputData,
                      const std::vector<std::int64_t>* inputShapes, std::size_t inputCount,
                      const char* const* outputNames, float* const* outputData,
                      std::vector<std::int64_t>* outputShapes, std::size_t outputCount) {
    if (!impl_ || !impl_->session) return false;
    // Owns every runtime object of this call, so the early returns below need no cleanup of their
    // own.
    RunObjects objects;
    try {
        ort::check(A().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &objects.memory));
    } catch (const Ort::Exception& error) {
        if (!impl_->runErrorLogged) {
            impl_->runErrorLogged = true;
            ort::logError("Run", error);
        }
        return false;
    }
    for (std::size_t i = 0; i < inputCount; ++i) {
        if (!inputData[i]) return false;
        std::size_t count = capacityOf(inputShapes[i]);
        OrtValue* value = nullptr;
        try {
            // The tensor wraps the caller's memory without copying it, so the buffer must stay
            // valid until Run returns. The length is in bytes: a shape of {1, 480} gives 480 * 4 =
            // 1920. The const_cast is there because the API takes a mutable pointer.
            ort::check(A().CreateTensorWithDataAsOrtValue(objects.memory, const_cast<float*>(inputData[i]),
                                                          count * sizeof(float), inputShapes[i].data(),
                                                          inputShapes[i].size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                          &value));
        } catch (const Ort::Exception& error) {
            ort::logError("CreateTensor", error);
            return false;
        }
        objects.inputs.push_back(value);
    }
    try {
        // Null entries ask the runtime to allocate the outputs itself. Their sizes are known only
        // after the run, which is why the results are checked and copied below.
        objects.outputs.assign(outputCount, nullptr);
        ort::check(A().Run(impl_->session, nullptr, inputNames, objects.inputs.data(), inputCount, outputNames,
                           outputCount, objects.outputs.data()));
        for (std::size_t i = 0; i < outputCount; ++i) {
            if (!outputData[i]) return false;
            if (objects.info) A().ReleaseTensorTypeAndShapeInfo(objects.info);
            objects.info = nullptr;
            ort::check(A().GetTensorTypeAndShape(objects.outputs[i], &objects.info));
            std::size_t count = 0;
            ort::check(A().GetTensorShapeElementCount(objects.info, &count));
            std::size_t capacity = capacityOf(outputShapes[i]);
            // Must come before the copy, which would otherwise write past the caller's buffer.
            // With a shape of {1, -1, 481} the limit is 481, so an actual {1, 2, 481} with 962
            // elements is refused.
            if (count > capacity) {
                logOutputTooLarge(impl_->outputTooLarge, "[OnnxSession]", i, count, capacity);
                return false;
            }
            void* data = nullptr;
            ort::check(A().GetTensorMutableData(objects.outputs[i], &data));
            std::memcpy(outputData[i], data, count * sizeof(float));
            // A filled-in dimension is no longer negative, so a caller that reuses the vector
            // passes it as a fixed size next time.
            resolveDimensions(objects.info, outputShapes[i]);
        }
    } catch (const Ort::Exception& error) {
        if (!impl_->runErrorLogged) {
            impl_->runErrorLogged = true;
            ort::logError("Run", error);
        }
        return false;
    }
    // Reached only when every output was delivered; the next failure is then logged as a new one.
    impl_->runErrorLogged = false;
    impl_->outputTooLarge.onSuccess();
    return true;
}

// Same course as run, but each tensor carries its own element type, so byte sizes come from
// elementSize. At least one input is required.
bool OnnxSession::runTyped(const OnnxTensorSpec* inputs, std::size_t inputCount, OnnxTensorSpec* outputs,
                           std::size_t outputCount) {
    if (!impl_ || !impl_->session || inputCount == 0) return false;
    RunObjects objects;
    // Returns false so that the catch blocks can log and leave in one statement.
    auto logRunError = [&](const Ort::Exception& error) {
        if (!impl_->runErrorLogged) {
            impl_->runErrorLogged = true;
            ort::logError("runTyped", error);
        }
        return false;
    };
    try {
        ort::check(A().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &objects.memory));
    } catch (const Ort::Exception& error) {
        return logRunError(error);
    }
    std::vector<const char*> inputNames;
    for (std::size_t i = 0; i < inputCount; ++i) {
        const OnnxTensorSpec& tensor = inputs[i];
        std::size_t size = elementSize(tensor.type);
        if (!tensor.name || !tensor.data || size == 0) return false;
        inputNames.push_back(tensor.name);
        OrtValue* value = nullptr;
        try {
            // Bytes are elements times element size: a Float16 shape of {1, 480} gives 960, and an
            // Int64 tensor with an empty shape gives 8.
            ort::check(A().CreateTensorWithDataAsOrtValue(objects.memory, tensor.data, capacityOf(tensor.shape) * size,
                                                          tensor.shape.data(), tensor.shape.size(), runtimeType(tensor.type),
                                                          &value));
        } catch (const Ort::Exception& error) {
            ort::logError("CreateTensor", error);
            return false;
        }
        objects.inputs.push_back(value);
    }
    std::vector<const char*> outputNames;
    for (std::size_t i = 0; i < outputCount; ++i) {
        if (!outputs[i].name) return false;
        outputNames.push_back(outputs[i].name);
    }
    try {
        objects.outputs.assign(outputCount, nullptr);
        ort::check(A().Run(impl_->session, nullptr, inputNames.data(), objects.inputs.data(), inputCount,
                           outputNames.data(), outputCount, objects.outputs.data()));
        for (std::size_t i = 0; i < outputCount; ++i) {
            OnnxTensorSpec& tensor = outputs[i];
            // The size follows the type the caller declared, so that type has to match the model's
            // output for the copy below to be right.
            std::size_t size = elementSize(tensor.type);
            if (!tensor.data || size == 0) return false;
            if (objects.info) A().ReleaseTensorTypeAndShapeInfo(objects.info);
            objects.info = nullptr;
            ort::check(A().GetTensorTypeAndShape(objects.outputs[i], &objects.info));
            std::size_t count = 0;
            ort::check(A().GetTensorShapeElementCount(objects.info, &count));
            std::size_t capacity = capacityOf(tensor.shape);
            if (count > capacity) {
                logOutputTooLarge(impl_->outputTooLarge, "[OnnxSession/runTyped]", i, count, capacity);
                return false;
            }
            void* data = nullptr;
            ort::check(A().GetTensorMutableData(objects.outputs[i], &data));
            std::memcpy(tensor.data, data, count * size);
            resolveDimensions(objects.info, tensor.shape);
        }
    } catch (const Ort::Exception& error) {
        return logRunError(error);
    }
    impl_->runErrorLogged = false;
    impl_->outputTooLarge.onSuccess();
    return true;
}

// Wraps the caller's buffers once and stores the result in the first free slot. Unlike the other
// runs it needs final dimensions, since the runtime writes straight into these buffers and nothing
// is measured or resolved afterwards.
std::int32_t OnnxSession::createBinding(const OnnxTensorSpec* inputs, std::size_t inputCount,
                                        const OnnxTensorSpec* outputs, std::size_t outputCount) {
    if (!impl_ || !impl_->session || outputCount == 0) return -1;
    std::lock_guard<std::mutex> lock(impl_->bindingMutex);
    OrtMemoryInfo* memory = nullptr;
    // Holds a reference to the pointer, so it sees the value assigned later and releases it on
    // every return, including the early -1 ones.
    struct MemoryRelease {
        OrtMemoryInfo*& memory;
        ~MemoryRelease() {
            if (memory) A().ReleaseMemoryInfo(memory);
        }
    } memoryRelease{memory};
    try {
        if (!impl_->runOptions) ort::check(A().CreateRunOptions(&impl_->runOptions));
        ort::check(A().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
        auto binding = std::make_unique<OnnxBinding>();
        // Reserving first means that storing a tensor cannot reallocate and throw, which would
        // lose a value that no one owns yet.
        binding->inputNames.reserve(inputCount);
        binding->inputValues.reserve(inputCount);
        binding->outputNames.reserve(outputCount);
        binding->outputValues.reserve(outputCount);
        for (std::size_t i = 0; i < inputCount + outputCount; ++i) {
            bool isInput = i < inputCount;
            const OnnxTensorSpec& tensor = isInput ? inputs[i] : outputs[i - inputCount];
            // Leaving early destroys the partly filled binding, and its destructor releases the
            // tensors made so far.
            if (!tensor.name || !tensor.data) return -1;
            (isInput ? binding->inputNames : binding->outputNames).push_back(tensor.name);
            std::size_t count = 1;
            for (std::int64_t d : tensor.shape) {
                // A dimension of zero or less is refused here, whereas run counts it as 1: a bound
                // buffer must have its exact size from the start.
                if (d < 1) return -1;
                count *= static_cast<std::size_t>(d);
            }
            std::size_t size = elementSize(tensor.type);
            if (size == 0) return -1;
            OrtValue* value = nullptr;
            ort::check(A().CreateTensorWithDataAsOrtValue(memory, tensor.data, count * size, tensor.shape.data(),
                                                          tensor.shape.size(), runtimeType(tensor.type), &value));
            (isInput ? binding->inputValues : binding->outputValues).push_back(value);
        }
        // The lowest empty slot wins, so indices are reused. With 0 to 5 taken and 3 destroyed,
        // the next binding gets 3, and an old copy of that index would then run the new binding.
        for (std::size_t slot = 0; slot < kBindingSlots; ++slot) {
            if (!impl_->bindings[slot]) {
                impl_->bindings[slot] = std::move(binding);
                return static_cast<std::int32_t>(slot);
            }
        }
        logToStream(stderr, "[OnnxSession] binding table full (%zu) \xE2\x80\x94 refusing to bind\n", kBindingSlots);
        return -1;
    } catch (const Ort::Exception& error) {
        ort::logError("createBinding", error);
        return -1;
    }
}

// Runs a prepared binding without copying: inputs are read from the bound buffers and outputs land
// in theirs. The caller fills the inputs beforehand.
bool OnnxSession::runBinding(std::int32_t index) {
    if (!impl_ || !impl_->session || index < 0 || index >= static_cast<std::int32_t>(kBindingSlots)) return false;
    OnnxBinding* binding = impl_->bindings[static_cast<std::size_t>(index)].get();
    if (!binding) return false;
    // The output values are non-null here, so the runtime writes into them instead of allocating
    // new ones.
    OrtStatus* status = A().Run(impl_->session, impl_->runOptions, binding->inputNames.data(),
                                binding->inputValues.data(), binding->inputValues.size(), binding->outputNames.data(),
                                binding->outputNames.size(), binding->outputValues.data());
    if (!status) return true;
    // Later failures only release the status, which would leak otherwise, and skip building and
    // printing a message on the real-time path.
    if (binding->errorLogged) {
        A().ReleaseStatus(status);
        return false;
    }
    binding->errorLogged = true;
    try {
        // Used for its conversion: it releases the status and throws the message and code that
        // logError prints.
        ort::check(status);
    } catch (const Ort::Exception& error) {
        ort::logError("runBinding", error);
    }
    return false;
}

// Frees the slot for reuse; an index out of range or an already empty slot is ignored. The lock
// keeps it apart from createBinding, but not from runBinding.
void OnnxSession::destroyBinding(std::int32_t index) {
    if (!impl_ || index < 0 || index >= static_cast<std::int32_t>(kBindingSlots)) return;
    std::lock_guard<std::mutex> lock(impl_->bindingMutex);
    impl_->bindings[static_cast<std::size_t>(index)].reset();
}

}  // namespace kova
