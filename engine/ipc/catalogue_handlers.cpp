// The application catalogue's pipe handlers. This world has no catalogue yet (no running
// audio sessions are listed, no installed applications found, no icons made), so each
// answers as its catalogue does when it finds nothing: "ok" with an empty list.
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/replies.h"

namespace kova {

std::string PipeServer::handleGetAppIcons(const std::string& request) {
    (void)request;
    return makeOkDataReply("[]");
}

std::string PipeServer::handleListAudioSessions(const std::string& request) {
    (void)request;
    return makeOkDataReply("[]");
}

std::string PipeServer::handleListInstalledApps(const std::string& request) {
    (void)request;
    return makeOkDataReply("[]");
}

}  // namespace kova
