/*
 * Checks how parseLaunchMode picks one launch mode from the command line, applies the development
 * policy and calls the matching handler. Its result is the handler's own code, or 2 for a mode the
 * policy refuses, or 1 for a malformed argument list or an allowed mode with no handler. The
 * Recorder supplies handlers that note which of them ran, so a test can compare both the call and
 * the code.
 */
#include "engine/process/launch_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

// Records which handler ran; each returns a code of its own.
struct Recorder {
    std::string ran;
    // Stays at -1 unless the route test handler runs, since a real argument index is not negative.
    int routeTestIndex = -1;
    launch::Mode refused{};

    // The lambdas capture this, so the Recorder must outlive the handlers and stay where it is.
    // Codes 10 to 15 cannot be mistaken for the 1 and 2 that parseLaunchMode returns itself, and
    // refuse has no code to give.
    LaunchHandlers handlers() {
        LaunchHandlers h;
        h.driverProbe = [this] { ran = "driverProbe"; return 10; };
        h.routeTest = [this](int i) { ran = "routeTest"; routeTestIndex = i; return 11; };
        h.stop = [this] { ran = "stop"; return 12; };
        h.background = [this] { ran = "background"; return 13; };
        h.console = [this] { ran = "console"; return 14; };
        h.service = [this] { ran = "service"; return 15; };
        h.refuse = [this](launch::Mode m) { ran = "refuse"; refused = m; };
        return h;
    }
};

struct DispatchCase {
    std::vector<std::u16string> args;  // after the program name
    bool development;
    std::string handler;
    int code;
    // Looked at only in rows whose handler is refuse.
    launch::Mode refused = launch::Mode::Console;
};

// The order of options does not matter. Driver probe wins over route test, then come stop,
// background and console, and with none of them the legacy service is chosen. Route test, console
// and service need the development policy. The mode is chosen before the policy is applied, so
// background with route test is refused outside development and does not fall back to background.
// Options must match exactly: --Stop and --stopx count as unknown.
TEST(LaunchDispatch, PrecedenceTable) {
    using M = launch::Mode;
    const DispatchCase cases[] = {
        {{u"--stop", u"--driver-probe"}, false, "driverProbe", 10},
        {{u"--console", u"--route-test", u"--driver-probe"}, true, "driverProbe", 10},
        {{u"--background", u"--route-test"}, false, "refuse", 2, M::RouteTest},
        {{u"--background", u"--route-test", u"1", u"2"}, true, "routeTest", 11},
        {{u"--route-test", u"--stop"}, true, "routeTest", 11},
        {{u"--console", u"--stop"}, false, "stop", 12},
        {{u"--stop", u"--background"}, true, "stop", 12},
        {{u"--background", u"--stop"}, false, "stop", 12},
        {{u"--background", u"--console"}, false, "background", 13},
        {{u"--console", u"--background"}, true, "background", 13},
        {{u"--background"}, false, "background", 13},
        {{u"--console"}, false, "refuse", 2, M::Console},
        {{u"--console"}, true, "console", 14},
        {{}, false, "refuse", 2, M::LegacyService},
        {{}, true, "service", 15},
        {{u"--Stop"}, false, "refuse", 2, M::LegacyService},
        {{u"--stopx"}, false, "refuse", 2, M::LegacyService},
        {{u"--console "}, true, "service", 15},
        {{u"x", u"--plugin-probe-child"}, false, "refuse", 2, M::LegacyService},
        {{u"--plugin-probe-child", u"a", u"b", u"c"}, true, "service", 15},
        {{u"unrelated", u"--console"}, true, "console", 14},
    };
    for (const auto& c : cases) {
        std::vector<const char16_t*> argv{u"kova_engine.exe"};
        // The pointers refer to strings owned by the case table, which outlives the call.
        for (const auto& a : c.args) argv.push_back(a.c_str());
        Recorder r;
        int code = parseLaunchMode(static_cast<int>(argv.size()), argv.data(),
                                   LaunchPolicy{c.development}, r.handlers());
        // The row number comes from the element's address, which works because c is a reference
        // into the array and not a copy.
        std::string label = std::to_string(&c - cases);
        EXPECT_EQ(r.ran, c.handler) << "case " << label;
        EXPECT_EQ(code, c.code) << "case " << label;
        if (c.handler == "refuse") {
            EXPECT_EQ(r.refused, c.refused) << "case " << label;
        }
    }
}

TEST(LaunchDispatch, RouteTestGetsTheIndexOfTheFirstOption) {
    const char16_t* argv[] = {u"k", u"--console", u"--route-test", u"5", u"--route-test"};
    Recorder r;
    EXPECT_EQ(parseLaunchMode(5, argv, LaunchPolicy{true}, r.handlers()), 11);
    // The index counts the program name as 0, so the first --route-test is at 2 and the one at 4
    // is ignored.
    EXPECT_EQ(r.routeTestIndex, 2);
}

TEST(LaunchDispatch, MalformedArgumentVectors) {
    Recorder r;
    EXPECT_EQ(parseLaunchMode(0, nullptr, LaunchPolicy{}, r.handlers()), 1);
    const char16_t* one[] = {u"k"};
    EXPECT_EQ(parseLaunchMode(1, nullptr, LaunchPolicy{}, r.handlers()), 1);
    EXPECT_EQ(parseLaunchMode(-3, one, LaunchPolicy{}, r.handlers()), 1);
    // The null entry comes after a valid option, yet the whole list is rejected before any handler
    // runs.
    const char16_t* withNull[] = {u"k", u"--driver-probe", nullptr};
    EXPECT_EQ(parseLaunchMode(3, withNull, LaunchPolicy{}, r.handlers()), 1);
    // Has to come before the last call below, which does run the refuse handler.
    EXPECT_EQ(r.ran, "");
    // A null program name alone is not looked at.
    const char16_t* nullProgram[] = {nullptr};
    EXPECT_EQ(parseLaunchMode(1, nullProgram, LaunchPolicy{}, r.handlers()), 2);
}

// A refusal returns 2 even when there is no refuse handler to tell, while an allowed mode without
// a handler gives 1.
TEST(LaunchDispatch, EmptyHandlers) {
    const char16_t* argv[] = {u"k", u"--console"};
    EXPECT_EQ(parseLaunchMode(2, argv, LaunchPolicy{false}, LaunchHandlers{}), 2);
    EXPECT_EQ(parseLaunchMode(2, argv, LaunchPolicy{true}, LaunchHandlers{}), 1);
    const char16_t* probe[] = {u"k", u"--driver-probe"};
    EXPECT_EQ(parseLaunchMode(2, probe, LaunchPolicy{false}, LaunchHandlers{}), 1);
}

}  // namespace
}  // namespace kova
