// One setup at a time: an install or uninstall holds the maintenance marker in the product
// folder from before it changes anything until its outcome is recorded. The engine, the
// application and the update helper read that marker by the same rule, so they stay away too.
#pragma once

#include <string>

namespace kova::steam_setup {

class SetupLease {
public:
    enum class Outcome { Taken, Busy, Failed };

    explicit SetupLease(std::u16string productFolder) : folder_(std::move(productFolder)) {}
    ~SetupLease() { release(); }
    SetupLease(const SetupLease&) = delete;
    SetupLease& operator=(const SetupLease&) = delete;

    // Makes the product folder when it is missing (`madeFolder` tells), then writes the marker.
    // Busy: another setup or update holds it, with a line that says so. `removeUnproven`: a
    // marker that is not proven a writer's own is deleted first (what uninstall removes anyway).
    Outcome take(bool removeUnproven);
    void release();
    bool held() const { return held_; }
    bool madeFolder() const { return madeFolder_; }

private:
    std::u16string folder_;
    bool held_ = false;
    bool madeFolder_ = false;
};

}  // namespace kova::steam_setup
