// The development flavour's crash and failure points.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "updater/frame/test_hooks.h"

namespace kova::updater {
namespace {

// One request from the environment. Only passes of the point with this label are counted in seen.
struct CrashRequest {
    std::string label;
    unsigned long pass = 1;
    unsigned long seen = 0;
};

// Without the variable the label stays empty, which the callers take as no request.
CrashRequest parseRequest(const char* variable) {
    CrashRequest parsed;
    const char* text = std::getenv(variable);
    if (text == nullptr) return parsed;
    parsed.label = text;
    // The last colon is split off only if a whole number from 1 up follows it: "swap:3" gives
    // label "swap" and pass 3, while "swap:0" stays a label as a whole, with pass 1.
    const std::size_t colon = parsed.label.rfind(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(parsed.label.c_str() + colon + 1, &end, 10);
        if (end != nullptr && *end == 0 && n >= 1) {
            parsed.pass = n;
            parsed.label.resize(colon);
        }
    }
    return parsed;
}

// Returned by reference, so that the count lasts from one pass to the next.
CrashRequest& request() {
    static CrashRequest r = parseRequest("KOVA_TEST_CRASH_AT");
    return r;
}

CrashRequest& failureRequest() {
    static CrashRequest r = parseRequest("KOVA_TEST_FAIL_AT");
    return r;
}

}  // namespace

void crashPoint(const char* label) {
    CrashRequest& r = request();
    if (r.label.empty() || label == nullptr || r.label != label) return;
    // An uncatchable end: no destructor, flush or exit record runs.
    if (++r.seen == r.pass) ::kill(::getpid(), SIGKILL);
}

bool failurePoint(const char* label) {
    CrashRequest& r = failureRequest();
    if (r.label.empty() || label == nullptr || r.label != label) return false;
    // True at that one pass only, so a later pass of the same step goes through.
    return ++r.seen == r.pass;
}

// Keeps no count, so it stops at each pass of the label.
void stopPoint(const char* label) {
    const char* wanted = std::getenv("KOVA_TEST_STOP_AT");
    if (wanted != nullptr && label != nullptr && std::strcmp(wanted, label) == 0) ::kill(::getpid(), SIGSTOP);
}

void handlerSeam() {
    if (const char* message = std::getenv("KOVA_TEST_HANDLER_THROWS")) throw std::runtime_error(message);
}

}  // namespace kova::updater
