/*
 * Confines libcurl transfers to a simulated network kept in files under the world's root.
 * mappedAddress looks a host and port up in the host map, and applyWorldRules then points a
 * transfer at the address found, so an empty lookup has to stop the caller before that step. The
 * map is read again on each lookup, which lets it change between transfers.
 */
#include "world_network.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <juce_core/juce_core.h>

#include "kova/platform/world.h"

namespace kova::platform::network {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string mappedAddress(const std::string& host, int port) {
    const std::string root = simRoot();
    if (root.empty() || host.empty()) return {};
    const std::string wanted = juce::String(host).toLowerCase().toStdString() + ":" + std::to_string(port);
    std::ifstream in(root + "/net/hosts");
    std::string found;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string from, to;
        // A later line wins, as a later edit of the map would.
        if (fields >> from >> to && juce::String(from).toLowerCase().toStdString() == wanted) found = to;
    }
    return found;
}

curl_slist* applyWorldRules(CURL* easy, const std::string& host, int port, const std::string& mapped) {
    const std::string connectTo = host + ":" + std::to_string(port) + ":" + mapped;
    curl_slist* list = curl_slist_append(nullptr, connectTo.c_str());
    const std::string trust = simRoot() + "/trust/roots.pem";
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, list);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy also overrides the proxy variables of the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    return list;
}

}  // namespace kova::platform::network
