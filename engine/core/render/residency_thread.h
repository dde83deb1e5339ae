// The residency thread: started once per process beside engine start, it locks the
// engine's own code and read-only data into memory (leaving out the large built-in model
// weights), then the C++ and C runtimes the real-time path calls into.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/driver/residency.h"
#include "engine/driver/resident_region.h"

namespace kova {

// One entry of a built-in model's weight table; the table ends at an entry without a name.
struct ModelWeightEntry {
    const char* name;
    int type;
    int size;  // bytes
    const void* data;
};

// A runtime library to lock after the engine image.
struct ResidentModule {
    std::u16string name;           // as logged
    const void* base = nullptr;    // null: not loaded, skipped
};

struct ResidencyThreadContext {
    const void* engineModule = nullptr;             // the engine's own image
    const ModelWeightEntry* modelWeights = nullptr;  // null: no built-in model
    std::vector<ResidentModule> runtimes;
};

// {data, size} of every weight array with data and a positive size.
std::vector<ResidentRegion> modelWeightExclusions(const ModelWeightEntry* table);

// The runtimes the engine's real-time code calls: the C++ runtime, then the C runtime.
// A runtime linked into the program itself (or not found) has a null base.
std::vector<ResidentModule> engineRuntimeModules();

// The context engine start uses: the program's image, its model weights and runtimes.
ResidencyThreadContext engineResidencyContext(const ModelWeightEntry* modelWeights);

// The body: locks the images and logs what it locked. The locks stay for the process.
void residencyThreadMain(const ResidencyThreadContext& context);

// Starts the thread, detached, the first time it is called in the process; later calls do
// nothing and return false. A thread that cannot be created throws std::system_error
// (and a later call tries again).
bool startResidencyThreadOnce(ResidencyThreadContext context);
// The started thread has locked and logged everything.
bool residencyThreadFinished();

}  // namespace kova
