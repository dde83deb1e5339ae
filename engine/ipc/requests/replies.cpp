/*
 * Builds reply envelopes as JSON text. beginFailedReply leaves its object open so that more
 * members can be added; the failure builders then close it by appending the brace themselves and
 * move the text into reply. The outcome members go in through addOutcome, which therefore must run
 * before that brace.
 */
#include "engine/ipc/requests/replies.h"

#include <cstdint>

#include "engine/ipc/requests/request_fields.h"

namespace kova {

namespace {

void addOutcome(JsonWriter& writer, std::string_view outcome) {
    writer.key("reconcileRequired");
    writer.boolean(true);
    writer.key("mutationOutcome");
    writer.string(outcome);
}

bool isHeavyLoad(std::string_view command) {
    return command == "addExternalPlugin" || command == "setChannelInstrument" || command == "restoreChain";
}

}  // namespace

JsonWriter beginFailedReply(std::string_view error) {
    JsonWriter writer;
    writer.beginObject();
    writer.key("ok");
    writer.boolean(false);
    writer.key("error");
    writer.string(error);
    return writer;
}

void makeErrorReply(std::string& reply, std::string_view error) {
    JsonWriter writer = beginFailedReply(error);
    writer.out.push_back('}');
    reply = std::move(writer.out);
}

void makeMutationOutcomeReply(std::string& reply, std::string_view error, std::string_view outcome) {
    JsonWriter writer = beginFailedReply(error);
    addOutcome(writer, outcome);
    writer.out.push_back('}');
    reply = std::move(writer.out);
}

void makeCommittedGraphFailedReply(std::string& reply, std::string_view error) {
    makeMutationOutcomeReply(reply, error, kOutcomeCommittedGraphFailed);
}

// Reads cmd and cable from the request again, because the handler that failed left no result to
// build from.
void makeUncertainOutcomeReply(std::string& reply, std::string_view request, std::string_view error) {
    const std::string command = getRequestString(request, "cmd");
    const std::int32_t cable = requestIntOr(request, "cable", -1);
    JsonWriter writer = beginFailedReply(error);
    addOutcome(writer, kOutcomeDispatchUncertain);
    writer.key("reconcileCommand");
    writer.string(command);
    writer.key("reconcileCable");
    writer.int64(cable);
    writer.key("reconcileHeavy");
    writer.boolean(isHeavyLoad(command));
    writer.out.push_back('}');
    reply = std::move(writer.out);
}

std::string makeOkReply() { return "{\"ok\":true}"; }

// data goes in unchecked and must be complete JSON; an empty one would give {"ok":true,"data":}.
std::string makeOkDataReply(std::string_view data) {
    std::string reply;
    // 18 characters before the payload and the closing brace after it make 19.
    reply.reserve(data.size() + 19);
    reply.append("{\"ok\":true,\"data\":").append(data).push_back('}');
    return reply;
}

}  // namespace kova
