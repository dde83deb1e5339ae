// The whole-request checks of "restoreChain": their order and texts, derived instance ids,
// and the parameter lists each entry carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ipc/chain_handlers/restore_chain_request.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {
namespace {

// The extra text lands between the cable and the plugins members, so it must be empty or a whole
// member with its own trailing comma, such as "forceCleanup":true, in the tests below. The plugins
// text is pasted as it stands: request("7") gives "plugins":[7]. The cable is fixed at 2, which
// the derived ids expected below depend on.
std::string request(const std::string& plugins, const std::string& extra = "") {
    return R"({"cmd":"restoreChain","cable":2,)" + extra + R"("plugins":[)" + plugins + "]}";
}

// A comma goes before each entry but the first, so three copies of x give x,x,x and a count of 0
// gives an empty array body.
std::string entries(int count, const std::string& entry) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + entry;
    return out;
}

// paramsObject(2, "p") gives {"p0":0.5,"p1":0.5}. The running number keeps the ids distinct, so a
// test of the count does not end in the duplicate refusal instead.
std::string paramsObject(int count, const std::string& prefix) {
    std::string out = "{";
    for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\":0.5";
    return out + "}";
}

TEST(RestoreChainRequest, RefusalsComeInTheirOrder) {
    const std::string eq = R"({"typeId":"eq"})";
    struct Case {
        std::string request;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"restoreChain","plugins":[]})", "missing cable index"},
        {R"({"cmd":"restoreChain","cable":-2,"plugins":[]})", "missing cable index"},
        {R"({"cmd":"restoreChain","cable":10,"plugins":[]})", "invalid cable index"},
        {R"({"cmd":"restoreChain","cable":1,"forceCleanup":1,"plugins":[]})", "invalid forceCleanup"},
        {R"({"cmd":"restoreChain","cable":1})", "missing plugins array"},
        {R"({"cmd":"restoreChain","cable":1,"plugins":{}})", "missing plugins array"},
        {request(entries(101, eq)), "plugin chain exceeds 100-slot limit"},
        {request(R"({"typeId":"eq","enabled":"no"})"), "invalid plugin enabled"},
        {request(R"({"typeId":"eq","typeId":"gate"})"), "invalid plugin enabled"},
        {request(R"(7)"), "invalid plugin enabled"},
        {request(R"({"typeId":"eq","params":{"":1}})"), "invalid plugin parameter id"},
        {request("{\"typeId\":\"eq\",\"params\":{\"" + std::string(1025, 'p') + "\":1}}"), "invalid plugin parameter id"},
        {request(R"({"typeId":"eq","params":{"gain":1,"gain":2}})"), "duplicate plugin parameter id"},
        {request(R"({"typeId":"eq","params":{"gain":1,"g\u0061in":2}})"), "duplicate plugin parameter id"},
        {request("{\"typeId\":\"eq\",\"params\":{\"\xC3\xA9\":1,\"\xC3\xA9\":2}}"), "duplicate plugin parameter id"},
        {request(R"({"typeId":"eq","params":{"gain":"1"}})"), "invalid plugin parameter value"},
        {request(R"({"typeId":"eq","params":{"gain":1e39}})"), "invalid plugin parameter value"},
        {request(R"({"typeId":"eq","params":{"gain":null}})"), "invalid plugin parameter value"},
        {request("{\"typeId\":\"eq\",\"params\":" + paramsObject(4097, "p") + "}"), "too many parameters in plugin entry"},
        {request(R"({"typeId":"eq","path":"C:\\fx\\a.vst3"})"), "plugin entry ambiguously mixes typeId and external identity"},
        {request(R"({"typeId":"eq","descriptorId":"vst3:uid:1"})"), "plugin entry ambiguously mixes typeId and external identity"},
        {request("{\"typeId\":\"" + std::string(262145, 't') + "\"}"), "plugin type identity is too long"},
        {request(R"({"format":"au","path":"C:\\fx\\a.vst3"})"), "entry needs typeId or valid vst3/clap format+path"},
        {request(R"({"format":"vst3"})"), "entry needs typeId or valid vst3/clap format+path"},
        {request(R"({"format":"VST3","path":"C:\\fx\\a.vst3"})"), "entry needs typeId or valid vst3/clap format+path"},
        {request("{\"format\":\"vst3\",\"path\":\"C:\\\\" + std::string(32768, 'a') + ".vst3\"}"),
         "external plugin identity is too long"},
        {request(R"({"typeId":"eq","instanceId":"has space"})"), "invalid plugin instanceId"},
        {request("{\"typeId\":\"eq\",\"instanceId\":\"" + std::string(65, 'i') + "\"}"), "invalid plugin instanceId"},
        {request(R"({"typeId":"eq","instanceId":"a"},{"typeId":"gate","instanceId":"a"})"),
         "duplicate plugin instanceId in restore chain"},
        {request(eq, R"("forceCleanup":true,)"), "forceCleanup is valid only for an empty desired chain"},
    };
    for (const Case& c : cases) {
        // Fresh objects for each case keep an error text left by the previous case from satisfying
        // the comparison.
        RestoreChainRequest parsed;
        std::string error;
        // Some requests run to hundreds of thousands of bytes, so a failure prints just the first
        // 200.
        EXPECT_FALSE(parseRestoreChainRequest(c.request, parsed, error)) << c.request.substr(0, 200);
        EXPECT_EQ(error, c.error) << c.request.substr(0, 200);
    }
}

// 100 entries of 4096 parameters are also the aggregate limit.
TEST(RestoreChainRequest, AMaximalRequestIsAccepted) {
    // 100 entries times 4096 parameters makes 409600 in total. The entries are identical and carry
    // no instanceId, so acceptance also shows that the same type in different slots is not taken
    // for a duplicate.
    const std::string full = "{\"typeId\":\"eq\",\"params\":" + paramsObject(4096, "p") + "}";
    RestoreChainRequest parsed;
    std::string error;
    ASSERT_TRUE(parseRestoreChainRequest(request(entries(100, full)), parsed, error)) << error;
    ASSERT_EQ(parsed.entries.size(), 100u);
    EXPECT_EQ(parsed.entries[99].params.size(), 4096u);
}

TEST(RestoreChainRequest, EntriesKeepTheirIdentityParametersAndDerivedIds) {
    const std::string plugins =
        R"({"typeId":"eq","params":{"gain":1.5,"\u0071":2},"enabled":false},)"
        R"({"typeId":"eq","params":[1,2]},)"
        R"({"format":"vst3","path":"relative\\fx.vst3","descriptorId":"vst3:uid:9","instanceId":"given_1"},)"
        R"({"format":"clap","path":"C:\\fx\\b.clap","params":"{}"})";
    RestoreChainRequest parsed;
    std::string error;
    ASSERT_TRUE(parseRestoreChainRequest(request(plugins), parsed, error)) << error;
    ASSERT_EQ(parsed.entries.size(), 4u);
    const RestoreChainEntry& first = parsed.entries[0];
    EXPECT_FALSE(first.enabled);
    ASSERT_EQ(first.params.size(), 2u);
    EXPECT_EQ(first.params[0].id, "gain");
    EXPECT_EQ(first.params[0].value, 1.5f);
    EXPECT_EQ(first.params[1].id, "\\u0071") << "ids are kept as written";
    EXPECT_TRUE(first.legacy.present);
    EXPECT_EQ(first.legacy.position, 0u);
    // The 2 matches the cable written by request() and the 0 the slot. The second entry has the
    // same type, and slot 1 alone gives it a different id.
    EXPECT_EQ(first.instanceId, migrateLegacyInstanceId(4, 2, 0, "eq"));
    EXPECT_EQ(first.instanceId.size(), 55u);
    const RestoreChainEntry& second = parsed.entries[1];
    EXPECT_TRUE(second.params.empty()) << "params given as an array are ignored";
    EXPECT_EQ(second.instanceId, migrateLegacyInstanceId(4, 2, 1, "eq"));
    EXPECT_NE(first.instanceId, second.instanceId);
    const RestoreChainEntry& third = parsed.entries[2];
    EXPECT_EQ(third.classUid, "vst3:uid:9");
    // A descriptor takes precedence over the path as the identity; the fourth entry has none and
    // falls back to its path.
    EXPECT_EQ(third.identity, "vst3:uid:9");
    EXPECT_EQ(third.instanceId, "given_1");
    EXPECT_FALSE(third.legacy.present);
    // A relative path does not refuse the request: the error stays on this entry and the others
    // are still parsed.
    EXPECT_EQ(third.error, kInvalidPluginPathError);
    const RestoreChainEntry& fourth = parsed.entries[3];
    EXPECT_EQ(fourth.identity, "C:\\fx\\b.clap");
    EXPECT_TRUE(fourth.error.empty());
    EXPECT_TRUE(fourth.params.empty());

    // A second result object is needed because first and fourth refer into the entries of parsed,
    // which another parse into it could invalidate.
    RestoreChainRequest again;
    ASSERT_TRUE(parseRestoreChainRequest(request(plugins), again, error));
    EXPECT_EQ(again.entries[0].instanceId, first.instanceId) << "derived the same on every run";
    EXPECT_EQ(again.entries[3].instanceId, fourth.instanceId);

    RestoreChainRequest cleanup;
    // The accepted counterpart of the last refusal above: forceCleanup passes once the plugins
    // array is empty.
    ASSERT_TRUE(parseRestoreChainRequest(request("", R"("forceCleanup":true,)"), cleanup, error)) << error;
    EXPECT_TRUE(cleanup.forceCleanup);
    EXPECT_TRUE(cleanup.entries.empty());
}

}  // namespace
}  // namespace kova
