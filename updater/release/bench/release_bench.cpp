// One release authorisation attempt against the fake authority on loopback; the target is
// at most 30 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/fake_update_service.h"
#include "tests/support/sim_world.h"
#include "updater/release/release_authority.h"
#include "updater/log/updater_log.h"

namespace {

// The world, the service, the scenario and the log are set up once outside the timed loop, so an
// iteration costs one authorizeRelease call with a session, connection and request of its own.
void BM_AuthorizeReleaseOnLoopback(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service(world);
    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The digest here has to be the one in the plan component below; a different one would make
    // the answer a mismatch.
    service.setScenario(R"({"GET /v1/update/verify/engine/2.0.1":{"body":"{\"component\":\"engine\",\"version\":\"2.0.1\",)"
                        R"(\"channel\":\"stable\",\"sha256\":\")" + sha + R"(\",\"size\":1234}"}})");
    kova::updater::openUserLog();
    const kova::updater::PlanComponent component{u"engine", u"2.0.1", u"C:\\x.zip",
                                                 u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 0};
    for (auto _ : state) {
        std::uint64_t size = 0;
        // A refused attempt marks the run as an error, so its time is not reported as that of an
        // authorisation.
        if (!kova::updater::authorizeRelease(component, u"stable", size)) state.SkipWithError("not authorized");
    }
    kova::updater::closeLog();
}
BENCHMARK(BM_AuthorizeReleaseOnLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
