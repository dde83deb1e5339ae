// The fake update service process (bin/sim/update_service) running in a test's world, with
// the world set up to reach it: the test root in "trust/roots.pem" and both build hosts
// mapped to its loopback port in "net/hosts".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::test {

inline constexpr const char* kTestServiceHost = "updates.kova-test.example";
inline constexpr const char* kTestReleaseHost = "release.kova-test.example";

class FakeUpdateService {
public:
    // Starts the service; a failed start fails the test and leaves port() at 0.
    explicit FakeUpdateService(const SimWorld& world);
    ~FakeUpdateService();

    int port() const { return port_; }
    int stallPort() const { return stallPort_; }
    // Host path of the test root certificate in the build tree.
    static std::string testRootPath();

    // Replaces the scenario; the service reads it again for its next request.
    void setScenario(const std::string& json);
    // One JSON object per request, oldest first.
    std::vector<std::string> requestLines() const;
    // Maps `host`:443 to `port` (the TLS port unless given) in the world's host map.
    void mapHost(const std::string& host, int port = 0);

private:
    const SimWorld& world_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    int stallPort_ = 0;
    std::vector<std::string> mapped_;
};

}  // namespace kova::test
