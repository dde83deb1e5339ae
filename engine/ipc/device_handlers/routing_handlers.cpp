// The per-application routing commands: "setRoute" hands a cable's wanted applications to
// the session router and answers in its own shape; "getRoutes" lists the router's routes
// grouped by cable.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/device_handlers/route_request.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace {

// Doubles as the "no usable cable" mark in handleSetRoute, which must test for it before casting
// the cable to unsigned.
constexpr std::int32_t kInvalidCable = -1;

// "cable-" and one or more digits worth at most 1023; a cable of 10 or more is invalid.
std::int32_t cableFromChannelId(const std::string& channelId) {
    static constexpr std::string_view kPrefix = "cable-";
    // The size test also refuses "cable-" without digits, which would otherwise pass the loop and
    // read as cable 0.
    if (channelId.size() <= kPrefix.size() || channelId.compare(0, kPrefix.size(), kPrefix) != 0) return kInvalidCable;
    std::uint32_t value = 0;
    for (std::size_t i = kPrefix.size(); i < channelId.size(); ++i) {
        const char c = channelId[i];
        if (c < '0' || c > '9') return kInvalidCable;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after every digit, so value never exceeds 1023 * 10 + 9 = 10239 and cannot
        // overflow, however long the text is. Leading zeros are accepted: "cable-007" gives 7.
        if (value > 1023) return kInvalidCable;
    }
    return value < kEngineCableCount ? static_cast<std::int32_t>(value) : kInvalidCable;
}

// Null when the engine has no implementation or no router. The implementation keeps ownership, so
// the pointer must not be deleted or kept beyond it.
SessionRouter* engineRouter(Engine& engine) {
    Engine::Impl* impl = engine.impl();
    return impl != nullptr ? impl->sessionRouter.get() : nullptr;
}

}  // namespace

std::string PipeServer::handleSetRoute(const std::string& request) {
    const std::string channelId = getRequestString(request, "channelId");
    std::int32_t cable = kInvalidCable;
    std::int32_t given = -1;
    // An explicit cable field takes precedence. If it is out of range the request is invalid even
    // when channelId names a good cable, and channelId is used only when the field is missing.
    switch (readCableField(request, given)) {
        case CableField::Valid: cable = given; break;
        case CableField::OutOfRange: cable = kInvalidCable; break;
        case CableField::Missing: cable = cableFromChannelId(channelId); break;
    }
    std::string reply;
    std::vector<std::string> appIds;
    // Tested before the cable is judged, so a request with a bad cable and bad appIds gets the
    // appIds error.
    if (!requestStringArray(request, "appIds", appIds)) {
        makeErrorReply(reply, "missing or invalid appIds");
        return reply;
    }
    const bool validCable = cable != kInvalidCable;
    std::vector<std::string> normalized;
    // An invalid cable skips this check and leaves the list empty, so that reply shows 0 for
    // appsRequested.
    if (validCable) {
        std::string error;
        if (!normalizeRouteRequest(static_cast<std::uint32_t>(cable), appIds, normalized, &error)) {
            makeErrorReply(reply, error);
            return reply;
        }
    }
    bool unsupported = false;
    bool accepted = false;
    // A null router leaves both flags false, which ends in the "not-confirmed" reply below.
    SessionRouter* router = validCable ? engineRouter(engine) : nullptr;
    if (router != nullptr) {
        unsupported = !router->isSupported();
        const auto target = static_cast<std::uint32_t>(cable);
        // An empty list is a valid request and clears the cable's routes.
        accepted = normalized.empty() ? router->clearRoutes(target) : router->setRoutes(target, normalized);
    }
    logWide(u"[IPC] setRoute: channelId=%hs cable=%d apps=%zu unsupported=%d\n",
            channelId.empty() ? "?" : channelId.c_str(), cable, normalized.size(), unsupported ? 1 : 0);

    // These defaults stand when no branch below applies: the cable is valid, but the router is
    // absent or did not accept the change.
    const char* reason = "not-confirmed";
    const char* info = "routing worker did not durably confirm the change";
    if (!validCable) {
        reason = "invalid-cable";
        info = "invalid or out-of-range cable (expected cable-N or a cable field)";
    } else if (unsupported) {
        reason = "os-unsupported";
        info = "per-app routing requires Windows 10 version 1709 or newer";
    } else if (accepted) {
        reason = "applied";
        info = "applied; query getRoutes for per-app honored/pending state";
    }
    JsonWriter writer;
    writer.beginObject();
    writer.key("ok");
    writer.boolean(validCable && accepted);
    // A refusal answers with an error, as every command's does; the reply's own fields stay.
    if (!validCable) {
        writer.key("error");
        writer.string("cable index is out of range");
    }
    writer.key("appsRequested");
    writer.uint64(normalized.size());
    writer.key("unsupported");
    writer.boolean(unsupported);
    writer.key("reason");
    writer.string(reason);
    writer.key("info");
    writer.string(info);
    writer.out.push_back('}');
    // The text is a member of the local writer, which a return statement would copy, so the move
    // has to be written out.
    return std::move(writer.out);
}

std::string PipeServer::handleGetRoutes(const std::string& request) {
    (void)request;
    std::string reply;
    SessionRouter* router = engineRouter(engine);
    if (router == nullptr) {
        makeErrorReply(reply, "session router is unavailable");
        return reply;
    }
    // Answered as an error, so that a client does not take an unfinished start for an empty set of
    // routes.
    if (!router->routesReady()) {
        makeErrorReply(reply, "session routes are not ready");
        return reply;
    }
    // Both passes below work on this one copy, so the cables found first match the entries written
    // later.
    const std::vector<RouteSnapshotEntry> entries = router->copyRouteSnapshot();
    // Lists each cable once, in the order of first appearance: entries for cables 3, 1, 3 give 3,
    // 1.
    std::vector<std::uint32_t> cables;
    for (const RouteSnapshotEntry& entry : entries) {
        bool seen = false;
        for (std::uint32_t cable : cables) seen = seen || cable == entry.cable;
        if (!seen) cables.push_back(entry.cable);
    }
    JsonWriter writer;
    writer.beginArray();
    for (std::uint32_t cable : cables) {
        writer.beginObject();
        writer.key("cable");
        writer.uint64(cable);
        writer.key("apps");
        writer.beginArray();
        // Goes through the whole snapshot for each cable, so entries need not arrive grouped and
        // keep their order within a cable.
        for (const RouteSnapshotEntry& entry : entries) {
            if (entry.cable != cable) continue;
            writer.beginObject();
            writer.key("id");
            writer.string(entry.appId);
            writer.key("name");
            writer.string(entry.displayName);
            writer.key("honored");
            writer.boolean(entry.honored);
            writer.key("running");
            writer.boolean(entry.running);
            writer.out.push_back('}');
            // The brace was added to the text directly, so the comma flag is set by hand for the
            // entry that may follow.
            writer.needComma = true;
        }
        // Closes the apps array and the cable's object together, again past the writer, which is
        // why the flag is set below.
        writer.out += "]}";
        writer.needComma = true;
    }
    writer.out.push_back(']');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
