/*
 * Locks the program's image and then its runtime libraries into memory on a detached thread,
 * logging the result for each. The context built for the engine is handed by value to the start
 * function, and the thread runs the body over its own copy. The weight table in it becomes a list
 * of regions left out of the engine image. Two process-wide flags carry the state: one claims the
 * single start, the other is set once the body has returned.
 */
#include "engine/core/render/residency_thread.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "engine/process/engine_log.h"
#include "kova/platform/faults/faults.h"
#include "kova/platform/processes/memory.h"

namespace kova {

namespace {

// Rounds down, so 1,023 bytes are logged as 0 KB.
std::size_t kilobytes(std::uint64_t bytes) { return static_cast<std::size_t>(bytes / 1024u); }

const char16_t* refusedSuffix(std::uint64_t refusedBytes) { return refusedBytes != 0 ? u", some refused" : u""; }

// The image holding `address`, unless that is the program itself (a runtime linked in
// statically, or an address that resolved to the program's own call stub).
const void* libraryImageOf(const void* address) {
    const void* base = platform::loadedImageBase(address);
    const void* program = reinterpret_cast<const void*>(platform::GetModuleHandleW(nullptr));
    // Without this check a statically linked runtime would have the program's image locked a
    // second time, with no model weights left out.
    return base == program ? nullptr : base;
}

// Goes back to false when the thread cannot be created; the done flag is never cleared.
std::atomic<bool> residencyThreadStarted{false};
std::atomic<bool> residencyThreadDone{false};

}  // namespace

std::vector<ResidentRegion> modelWeightExclusions(const ModelWeightEntry* table) {
    std::vector<ResidentRegion> regions;
    if (table == nullptr) return regions;
    for (const ModelWeightEntry* entry = table; entry->name != nullptr; ++entry) {
        // An entry without data or size is skipped but does not end the walk; only a null name
        // does. Testing for a positive size also keeps a negative int from turning into a huge
        // size_t.
        if (entry->data != nullptr && entry->size > 0) {
            regions.push_back(ResidentRegion{entry->data, static_cast<std::size_t>(entry->size)});
        }
    }
    return regions;
}

std::vector<ResidentModule> engineRuntimeModules() {
    // Functions that live in each runtime and that no sanitizer replaces.
    const void* cxxRuntime = reinterpret_cast<const void*>(&std::terminate);
    const void* cRuntime = reinterpret_cast<const void*>(static_cast<long (*)(long)>(&std::labs));
    // The base comes from the address of a function in the runtime; the file name is not used to
    // find it.
    return {ResidentModule{u"libstdc++.so.6", libraryImageOf(cxxRuntime)},
            ResidentModule{u"libc.so.6", libraryImageOf(cRuntime)}};
}

ResidencyThreadContext engineResidencyContext(const ModelWeightEntry* modelWeights) {
    ResidencyThreadContext context;
    context.engineModule = reinterpret_cast<const void*>(platform::GetModuleHandleW(nullptr));
    // Only the pointer is kept, so the table must stay valid until the thread has read it.
    context.modelWeights = modelWeights;
    context.runtimes = engineRuntimeModules();
    return context;
}

void residencyThreadMain(const ResidencyThreadContext& context) {
    const std::vector<ResidentRegion> exclusions = modelWeightExclusions(context.modelWeights);
    const ImageResidency image = lockEngineImage(context.engineModule, exclusions);
    logWide(u"[Residency] engine image: %zu KB locked, %zu KB of model weights left out%ls (error %lu)\n",
            kilobytes(image.lockedBytes), kilobytes(image.excludedBytes), refusedSuffix(image.refusedBytes),
            static_cast<unsigned long>(image.error));
    for (const ResidentModule& runtime : context.runtimes) {
        if (runtime.base == nullptr) continue;
        // Runtimes have no exclusions. Refused bytes or an error code reach only the log and do
        // not stop the next image.
        const ImageResidency locked = lockEngineImage(runtime.base, {});
        logWide(u"[Residency] %ls: %zu KB locked%ls (error %lu)\n", runtime.name.c_str(),
                kilobytes(locked.lockedBytes), refusedSuffix(locked.refusedBytes),
                static_cast<unsigned long>(locked.error));
    }
}

bool startResidencyThreadOnce(ResidencyThreadContext context) {
    bool expected = false;
    // Of several simultaneous callers just one changes false to true; the others return at once,
    // without waiting for the locking.
    if (!residencyThreadStarted.compare_exchange_strong(expected, true)) return false;
    try {
        // The thread may outlive this call, so it owns the context instead of referring to the
        // parameter.
        std::thread([context = std::move(context)] {
            residencyThreadMain(context);
            residencyThreadDone.store(true);
        }).detach();
    } catch (...) {
        // Releases the claim before the exception leaves, so that a later call can try again.
        residencyThreadStarted.store(false);
        throw;
    }
    return true;
}

bool residencyThreadFinished() { return residencyThreadDone.load(); }

}  // namespace kova
