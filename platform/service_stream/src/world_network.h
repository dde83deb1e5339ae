// The stand-in world's network rules, shared by the URL stream and the WinHTTP subset: both
// run on libcurl and reach only what the world's host map and trust store allow.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kova::platform::network {

void initialiseCurlOnce();

// "127.0.0.1:port" that "$KOVA_SIM_ROOT/net/hosts" maps "host:port" to (the host compared in
// lower case); empty when the world has no such line, as a name that does not resolve.
std::string mappedAddress(const std::string& host, int port);

// Sets the rules on a transfer to `host`:`port`: the mapped address through CONNECT_TO (the
// list is returned for the caller to free after the transfer), only the world's roots
// trusted, no proxy, HTTPS only, no redirects, no signals.
curl_slist* applyWorldRules(CURL* easy, const std::string& host, int port, const std::string& mapped);

}  // namespace kova::platform::network
