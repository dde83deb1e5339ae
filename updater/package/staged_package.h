// A staged archive opened by handle and checked against its authorised size and the plan's
// digest before anything changes; the file and its stream stay open for the extraction.
#pragma once

#include <cstdint>
#include <cstdio>

#include "updater/plan/update_plan.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::updater {

inline constexpr std::uint64_t kMaxStagedArchiveBytes = 4294967296ull;

struct StagedArchive {
    privileged_input::File file;  // read and delete: the pipeline deletes the archive by it
    std::FILE* stream = nullptr;  // over a duplicate of the file's handle

    StagedArchive() = default;
    StagedArchive(const StagedArchive&) = delete;
    StagedArchive& operator=(const StagedArchive&) = delete;
    ~StagedArchive() { close(); }
    void close();
};

// True when the archive is `component.authorizedSize` bytes long with the plan's SHA-256
// (any case); every refusal is logged.
bool verifyStagedPackage(const PlanComponent& component, StagedArchive& out);

}  // namespace kova::updater
