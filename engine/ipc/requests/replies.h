// The pipe's reply envelope: {"ok":true[,"data":...]} or {"ok":false,"error":...} with, when
// the engine may have changed state anyway, the reconcile members that tell the client to
// re-read it. These builders are the only makers of replies with reconcile members.
#pragma once

#include <string>
#include <string_view>

#include "engine/process/persistence/json.h"

namespace kova {

inline constexpr const char* kOutcomeCommittedGraphFailed = "committedGraphFailed";
// The same condition as "setAudioLatency" spells it.
inline constexpr const char* kOutcomeCommittedGraphFailedLatency = "committed_graph_failed";
inline constexpr const char* kOutcomeCommittedIdentityUnavailable = "committedIdentityUnavailable";
inline constexpr const char* kOutcomeCommittedPersistenceFailed = "committedPersistenceFailed";
inline constexpr const char* kOutcomeCommittedSuspendFailed = "committedSuspendFailed";
inline constexpr const char* kOutcomeGraphRecoveryNotCommitted = "graphRecoveryNotCommitted";
inline constexpr const char* kOutcomeDispatchUncertain = "dispatchOutcomeUncertain";

inline constexpr const char* kHandlerFaultError = "handler fault after request acceptance";
inline constexpr const char* kDispatchExceptionError = "dispatch exception after request acceptance";

// {"ok":false,"error":<error> left open, for a reply that carries more members.
JsonWriter beginFailedReply(std::string_view error);
void makeErrorReply(std::string& reply, std::string_view error);
void makeMutationOutcomeReply(std::string& reply, std::string_view error, std::string_view outcome);
void makeCommittedGraphFailedReply(std::string& reply, std::string_view error);
// Names the request's "cmd" and "cable" (-1 when it cannot be read, otherwise echoed
// unchecked) and whether the command was one of the three heavy loads.
void makeUncertainOutcomeReply(std::string& reply, std::string_view request, std::string_view error);

// {"ok":true} and {"ok":true,"data":<data>} with the payload as given.
std::string makeOkReply();
std::string makeOkDataReply(std::string_view data);

}  // namespace kova
