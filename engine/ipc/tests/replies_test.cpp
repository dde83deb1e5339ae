/*
 * Pins the exact text of the JSON replies, byte for byte, since clients see the spelling and
 * member order as they stand. The reply builders fill a string passed in or return one, and the
 * cases compare the whole result. The last case drives the writer directly, to check where it puts
 * commas around nested arrays.
 */
#include "engine/ipc/requests/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

TEST(Replies, ErrorTextsAreEscapedAndUtf8Kept) {
    std::string reply;
    // Quotes, backslashes and the newline come out escaped, while the slash and the two UTF-8
    // bytes 0xC3 0xA4 pass unchanged.
    makeErrorReply(reply, "bad \"name\" \\ here\nnext: Lautsprecher (Ger\xC3\xA4t) a/b");
    EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"bad \\\"name\\\" \\\\ here\\nnext: Lautsprecher (Ger\xC3\xA4t) a/b\"}");
}

TEST(Replies, MutationOutcomeShapes) {
    std::string reply;
    makeCommittedGraphFailedReply(reply, "graph rebuild failed");
    EXPECT_EQ(reply,
              "{\"ok\":false,\"error\":\"graph rebuild failed\",\"reconcileRequired\":true,"
              "\"mutationOutcome\":\"committedGraphFailed\"}");
    // This outcome is spelled "committed_graph_failed", the one above "committedGraphFailed". They
    // are two different strings, so neither may be folded into the other.
    makeMutationOutcomeReply(reply, "x", kOutcomeCommittedGraphFailedLatency);
    EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"x\",\"reconcileRequired\":true,\"mutationOutcome\":\"committed_graph_failed\"}");
    EXPECT_EQ(makeOkReply(), "{\"ok\":true}");
    EXPECT_EQ(makeOkDataReply("[1,2]"), "{\"ok\":true,\"data\":[1,2]}");
}

TEST(Replies, UncertainOutcomeNamesCommandCableAndHeaviness) {
    struct Case {
        const char* request;
        const char* command;
        const char* cable;
        const char* heavy;
    } cases[] = {
        {"{\"cmd\":\"setMute\"}", "setMute", "-1", "false"},
        {"{\"cmd\":\"setMute\",\"cable\":12}", "setMute", "12", "false"},
        {"{\"cmd\":\"setMute\",\"cable\":\"3\"}", "setMute", "-1", "false"},
        {"{\"cmd\":\"addExternalPlugin\",\"cable\":0}", "addExternalPlugin", "0", "true"},
        {"{\"cmd\":\"setChannelInstrument\",\"cable\":4}", "setChannelInstrument", "4", "true"},
        {"{\"cmd\":\"restoreChain\",\"cable\":-7}", "restoreChain", "-7", "true"},
        {"{\"cmd\":\"removePlugin\",\"cable\":1}", "removePlugin", "1", "false"},
        {"{\"cable\":1}", "", "1", "false"},
        {"not json", "", "-1", "false"},
    };
    // The reply names what the client must check again, read from the request itself. A cable that
    // is absent or a string becomes -1, while -7 is passed on unchecked. A request with no
    // readable command still gets a full reply, with an empty name. Heaviness follows the command
    // name: addExternalPlugin is heavy, removePlugin is not.
    for (const Case& c : cases) {
        std::string reply;
        makeUncertainOutcomeReply(reply, c.request, kHandlerFaultError);
        const std::string expected = std::string("{\"ok\":false,\"error\":\"handler fault after request acceptance\",") +
                                     "\"reconcileRequired\":true,\"mutationOutcome\":\"dispatchOutcomeUncertain\"," +
                                     "\"reconcileCommand\":\"" + c.command + "\",\"reconcileCable\":" + c.cable +
                                     ",\"reconcileHeavy\":" + c.heavy + "}";
        EXPECT_EQ(reply, expected) << c.request;
    }
}

TEST(Replies, BeginArrayFollowsTheCommaRule) {
    JsonWriter writer;
    writer.beginObject();
    writer.key("a");
    writer.beginArray();
    writer.int64(1);
    writer.beginArray();
    // The brackets are closed by hand, so needComma must be set too: a closed array is a finished
    // value, and a value after it would need a comma. The comma in [1,[]] came from the inner
    // beginArray.
    writer.out.push_back(']');
    writer.needComma = true;
    writer.out.push_back(']');
    writer.out.push_back('}');
    EXPECT_EQ(writer.out, "{\"a\":[1,[]]}");
}

}  // namespace
}  // namespace kova
