/*
 * Decides from the world's policy whether a named call should fail, counting calls per function
 * within the process.
 */
#include "faults/process_faults.h"

#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "kova/platform/world.h"

namespace kova::platform::knobs {

bool processFault(const char* function, DWORD& error) {
    static std::mutex lock;
    static std::map<std::string, unsigned long> calls;
    unsigned long call = 0;
    {
        std::lock_guard guard(lock);
        // Counted before the policy is read, so calls made while no fault applies still advance
        // the number.
        call = ++calls[function];
    }
    std::istringstream words(worldPolicy("process-fault"));
    std::string name;
    unsigned long code = 0, nth = 0;
    if (!(words >> name >> code) || name != function) return false;
    if (words >> nth && nth != call) return false;
    error = static_cast<DWORD>(code);
    return true;
}

}  // namespace kova::platform::knobs
