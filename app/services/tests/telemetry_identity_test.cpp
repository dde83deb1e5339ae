// The install id kept in telemetry.json, the default policy without a pipeline, and the build
// references the service hands out for this build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/services/telemetry/build_reference.h"
#include "app/services/telemetry/install_identity.h"
#include "app/services/telemetry/telemetry.h"
#include "app/services/telemetry/telemetry_json.h"
#include "app/store/steamworks_runtime.h"
#include "sim/update_service/telemetry_records.h"
#include "common/json/tests/hostile_json.h"
#include "tests/support/sim_world.h"

namespace {

const char16_t* kIdFile = u"C:\\Users\\user\\AppData\\Local\\KOVA\\telemetry.json";

// The loader is given the Windows path, while the tests read and write the same file through its
// place on the host. Both helpers work in binary, so the carriage returns in the expected text are
// compared as they are on disk.
class InstallIdTest : public kova::test::SimWorldTest {
protected:
    std::string host() const { return world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\telemetry.json"); }
    std::string text() const {
        std::ifstream in(host(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void write(const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(host()).parent_path());
        std::ofstream(host(), std::ios::binary | std::ios::trunc) << bytes;
    }
};

TEST_F(InstallIdTest, AMissingFileIsCreatedAndTheNextStartReadsTheSameId) {
    // Removes the whole directory and not just the file, so the loader has to create both.
    std::filesystem::remove_all(std::filesystem::path(host()).parent_path());
    const juce::String id = loadOrCreateInstallId(kIdFile);
    EXPECT_TRUE(isCanonicalUuid(id, true)) << id;
    EXPECT_EQ(text(), "{\r\n  \"installId\": \"" + id.toStdString() + "\"\r\n}");
    // The second call must find the stored id. A new one on each start would make every run look
    // like another install.
    EXPECT_EQ(loadOrCreateInstallId(kIdFile), id);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(host() + ".tmp"));
}

TEST_F(InstallIdTest, EachStoredIdIsKeptInLowerCaseOrReplaced) {
    const std::string upper = R"({"installId":"9B2D6C3E-51F4-4A8B-9E21-5C3D7A1F0B44","other":1})";
    // A row with an id to keep returns it in lower case but leaves the file as it was, upper case
    // and other keys included. The third group must begin with 4 and the fourth with 8, 9, a or b:
    // "1a8b" and "ce21" are replaced, while "Be21" is kept. The last row holds a good id, but its
    // trailing spaces push the file over the size bound.
    const struct {
        const char* name;
        std::string file;
        const char* kept;  // null: a new id and the file replaced
    } rows[] = {
        {"lower case", R"({"installId":"9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"})", "9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"},
        {"upper case", upper, "9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"},
        {"variant B", R"({"installId":"9b2d6c3e-51f4-4a8b-Be21-5c3d7a1f0b44"})", "9b2d6c3e-51f4-4a8b-be21-5c3d7a1f0b44"},
        {"version 1", R"({"installId":"9b2d6c3e-51f4-1a8b-9e21-5c3d7a1f0b44"})", nullptr},
        {"another variant", R"({"installId":"9b2d6c3e-51f4-4a8b-ce21-5c3d7a1f0b44"})", nullptr},
        {"no hyphens", R"({"installId":"9b2d6c3e51f44a8b9e215c3d7a1f0b44"})", nullptr},
        {"a number", R"({"installId":42})", nullptr},
        {"not an object", R"(["9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"])", nullptr},
        {"empty", "", nullptr},
        {"over 1048576 bytes", R"({"installId":"9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"})" + std::string(1048576, ' '),
         nullptr},
    };
    for (const auto& row : rows) {
        write(row.file);
        const juce::String id = loadOrCreateInstallId(kIdFile);
        if (row.kept != nullptr) {
            EXPECT_EQ(id, row.kept) << row.name;
            EXPECT_EQ(text(), row.file) << row.name << ": the file is not rewritten";
            // The pipeline's subject check takes it as it is kept.
            EXPECT_TRUE(isCanonicalUuid(id, false)) << row.name;
        } else {
            EXPECT_TRUE(isCanonicalUuid(id, true)) << row.name;
            EXPECT_EQ(text(), "{\r\n  \"installId\": \"" + id.toStdString() + "\"\r\n}") << row.name;
        }
    }
}

TEST_F(InstallIdTest, AFileTheDoorRefusesIsMovedAsideOnceForAFreshId) {
    for (const auto& row : kova::test::hostileJsonCases()) {
        if (row.text.size() > 1048576) continue;  // read no further than the bound
        // Clears the copy set aside for the case before, so that one found later belongs to this
        // case.
        std::filesystem::remove(host() + ".unreadable");
        write(row.text);
        const juce::String id = loadOrCreateInstallId(kIdFile);
        ASSERT_TRUE(isCanonicalUuid(id, true)) << row.what;
        // A new id is written in both cases. Only text that is not valid JSON is also kept aside;
        // valid JSON without a usable id is simply replaced.
        EXPECT_EQ(text(), "{\r\n  \"installId\": \"" + id.toStdString() + "\"\r\n}") << row.what;
        if (!row.validJson) {
            // Refused by the door: kept aside whole, and the next start reads the new id.
            std::ifstream aside(host() + ".unreadable", std::ios::binary);
            std::ostringstream kept;
            kept << aside.rdbuf();
            EXPECT_EQ(kept.str(), row.text) << row.what;
            // Taken away so that the check below can tell whether the second start sets anything
            // aside again. It must not, because the file is now good.
            std::filesystem::remove(host() + ".unreadable");
            EXPECT_EQ(loadOrCreateInstallId(kIdFile), id) << row.what;
            EXPECT_FALSE(std::filesystem::exists(host() + ".unreadable")) << row.what;
        }
    }
}

TEST_F(InstallIdTest, WithoutAPipelineThePolicyIsTheFiveDefaultsAndNothingIsShared) {
    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    // With empty seams there is no pipeline to hold a choice, so the policy comes from fixed
    // defaults and setTelemetryChoices reports false.
    Telemetry telemetry{TelemetrySeams{}};
    EXPECT_EQ(juce::JSON::toString(telemetry.getTelemetryPolicy(), true),
              R"({"policyVersion": 1, "transportEnabled": false, "sharingEnabled": false, )"
              R"("identifierKind": "persistent_install_id", "localCrashDumpRetentionDays": 14})");
    EXPECT_FALSE(telemetry.eventsSharingEnabled());
    EXPECT_FALSE(telemetry.setTelemetryChoices(true, true));
}

// The resolver gets its transport and its clock as callbacks into this fixture. A test sets the
// body and the time, then counts in sent how often the resolver really asked.
class ResolverTest : public ::testing::Test {
protected:
    kova::app::telemetry::BuildReferenceResolver make() {
        // The callbacks capture the fixture itself, so a resolver must not outlive the test that
        // made it.
        return {records.cohortDigest, "stable", "0.1.9", "0.1.9",
                [this](const HttpsRequest& request, HttpsResponse& response) {
                    ++sent;
                    lastPath = request.path.toStdString();
                    response.status = static_cast<juce::uint32>(status);
                    // An empty body means the records' own good answer, so a test goes back to
                    // normal by clearing it.
                    response.body = body.empty() ? juce::String(answer()) : juce::String(body);
                    return true;
                },
                [this] { return clock; }};
    }
    std::string answer() const {
        // The casts are needed because this method is const while the records' mutex() and
        // handle() are not. The lock is held for the whole call.
        std::lock_guard<std::mutex> lock(const_cast<kova::sim::TelemetryRecords&>(records).mutex());
        return const_cast<kova::sim::TelemetryRecords&>(records)
            .handle("GET", "/v1/update/cohort/" + records.cohortDigest + "/telemetry-builds", "", "", "", 0)
            .body;
    }
    kova::sim::TelemetryRecords records;
    int sent = 0;
    int status = 200;
    std::string body;
    std::string lastPath;
    juce::int64 clock = 1000;
};

TEST_F(ResolverTest, AResolvedReferenceIsKeptForTheRun) {
    auto resolver = make();
    EXPECT_EQ(resolver.resolve("engine").toStdString(), records.engineSha256);
    EXPECT_EQ(lastPath, "/v1/update/cohort/" + records.cohortDigest + "/telemetry-builds");
    // One answer covers both components, so the app's digest needs no second request. A component
    // that is not in it gives an empty string and causes no request either.
    EXPECT_EQ(resolver.resolve("app").toStdString(), records.appSha256);
    EXPECT_EQ(resolver.resolve("driver"), "");
    EXPECT_EQ(sent, 1);
}

TEST_F(ResolverTest, ARefusedAnswerWaits60000MsBeforeTheNextRequest) {
    const std::string good = answer();
    // Changes the first match only, so each row differs from a good answer in one place. If the
    // text is not found, replace() throws, and a row cannot quietly test an unchanged answer.
    const auto swap = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string zero(64, '0');
    // One wrong field refuses the whole answer. Unlike the events answer, this one tolerates no
    // extra keys, and the digest it repeats must match in case as well.
    const struct {
        const char* name;
        std::string body;
    } rows[] = {
        {"an extra key", swap("{\"app\"", "{\"extra\":1,\"app\"")},
        {"an extra key in a component", swap("\"bytes\":4096", "\"bytes\":4096,\"x\":1")},
        {"the nonce in upper case", swap(records.cohortDigest, juce::String(records.cohortDigest).toUpperCase().toStdString())},
        {"bytes 0", swap("\"bytes\":4096", "\"bytes\":0")},
        {"bytes 1.5", swap("\"bytes\":4096", "\"bytes\":1.5")},
        {"an all-zero digest", swap(records.appSha256, zero)},
        {"another version", swap("\"version\":\"0.1.9\"", "\"version\":\"0.2.0\"")},
        {"another channel", swap("\"stable\"", "\"beta\"")},
        {"another schema", swap("build-reference.v1", "build-reference.v2")},
    };
    for (const auto& row : rows) {
        body = row.body;
        sent = 0;
        clock = 1000;
        auto resolver = make();
        EXPECT_EQ(resolver.resolve("app"), "") << row.name;
        // The request went out at 1000. At 60999 the resolver still answers with an empty string
        // and sends nothing; at 61000, exactly 60000 ms after the request, it asks again. The call
        // in between does not make the wait longer.
        clock += 59999;
        EXPECT_EQ(resolver.resolve("app"), "") << row.name;
        EXPECT_EQ(sent, 1) << row.name;
        // The good answer is back before the wait is over, so the second request can succeed.
        body.clear();
        clock += 1;
        EXPECT_EQ(resolver.resolve("app").toStdString(), records.appSha256) << row.name;
        EXPECT_EQ(sent, 2) << row.name;
    }
}

// A failed request would give an empty string as well, so the results alone prove little. That
// sent stays 0 is what shows the refusal comes before the transport is used.
TEST_F(ResolverTest, NoRequestWithoutABuildIdentity) {
    // No clock is passed here, so the constructor falls back on its default for it.
    kova::app::telemetry::BuildReferenceResolver noDigest(std::string(64, '0'), "stable", "0.1.9", "0.1.9",
                                                          [this](const HttpsRequest&, HttpsResponse&) {
                                                              ++sent;
                                                              return false;
                                                          });
    EXPECT_EQ(noDigest.resolve("app"), "");
    kova::app::telemetry::BuildReferenceResolver noChannel(records.cohortDigest, "nightly", "0.1.9", "0.1.9",
                                                           [this](const HttpsRequest&, HttpsResponse&) {
                                                               ++sent;
                                                               return false;
                                                           });
    EXPECT_EQ(noChannel.resolve("app"), "");
    EXPECT_EQ(sent, 0);
}

}  // namespace
