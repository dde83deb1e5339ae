// The application catalogue's pipe handlers: the replies are the catalogue's own.
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/routing/catalogue_replies.h"

namespace kova {

std::string PipeServer::handleGetAppIcons(const std::string& request) { return appIconsReply(requestPaths(request)); }

std::string PipeServer::handleListAudioSessions(const std::string& request) {
    (void)request;
    return listAudioSessionsReply();
}

std::string PipeServer::handleListInstalledApps(const std::string& request) {
    (void)request;
    return listInstalledAppsReply();
}

}  // namespace kova
