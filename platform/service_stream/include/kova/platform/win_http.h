// WinHTTP subset of the telemetry transport and the release checks: synchronous sessions,
// one request at a time per request handle, stepped phase by phase on libcurl's multi
// interface. WinHttpConnect does no I/O; WinHttpSendRequest resolves, connects, shakes hands
// and uploads; WinHttpReceiveResponse runs to the end of the response headers; body bytes are
// buffered as they come and pulled by WinHttpQueryDataAvailable and WinHttpReadData.
//
// The four time-outs of WinHttpSetTimeouts bound each call: resolve + connect until the TCP
// connection stands, send for the handshake and the upload, receive for every wait on the
// response. WinHttpCloseHandle from another thread makes a blocked call fail at once.
//
// The world's network rules are those of ServiceStream: "host:443" reaches the loopback port
// "net/hosts" maps it to (an unmapped host does not resolve), only "trust/roots.pem" is
// trusted, proxies of the environment are ignored, HTTPS only, redirects never followed.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova::platform {

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using INTERNET_SCHEME = int;
using DWORD_PTR = std::uintptr_t;

constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 2;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD ICU_REJECT_USERPWD = 0x00004000;

constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY = 88;
constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;

constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_RETRY_AFTER = 36;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

// The numbers the callers branch on or log.
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

// The split of WinHttpCrackUrl. For each part: a buffer and its size in characters (the
// terminator included) receives a copy; a null pointer with a non-zero length receives a
// pointer into the URL and the part's length; a zero length leaves the part out.
struct URL_COMPONENTS {
    DWORD dwStructSize;
    LPWSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPWSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPWSTR lpszUserName;
    DWORD dwUserNameLength;
    LPWSTR lpszPassword;
    DWORD dwPasswordLength;
    LPWSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPWSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};

// Only synchronous sessions: WINHTTP_FLAG_ASYNC → null, ERROR_INVALID_PARAMETER. The proxy
// arguments are accepted and ignored (the world has no proxy).
HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags);

// Splits an "http://" or "https://" URL. length 0: the text is null-terminated. Another
// scheme → 12006; no host, or user information under ICU_REJECT_USERPWD → 12005; a short
// copy buffer → ERROR_INSUFFICIENT_BUFFER with the needed size in its length.
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags, URL_COMPONENTS* components);

// On a session (for the handles opened later) or a request (from now on). Values in ms;
// 0 means no limit; below -1 → ERROR_INVALID_PARAMETER (-1 is no limit too).
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs);

// Records the server; no I/O.
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved);

// verb null is "GET"; object null is "/"; accept types a null-terminated list or null. Only
// secure requests reach the world (a request without WINHTTP_FLAG_SECURE fails to send with
// 12175).
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);

// Only the redirect policy, and only "never" (redirects are never followed here).
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length);

// "Name: value" lines ended by CR LF (the last one may lack it); length (DWORD)-1: the text
// is null-terminated. With WINHTTP_ADDREQ_FLAG_REPLACE a header of the same name (any case)
// is replaced.
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers);

// Sends the request with `optionalLength` body bytes (the whole content: totalLength must
// equal it). Fails with 12007 (host not in the world's map), 12029 (refused), 12175 (the
// handshake or the certificate failed), 12002 (a phase ran past its time-out), 12030 (the
// connection broke) or 12017 (closed meanwhile).
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, void* optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context);

// Waits for the end of the response headers (interim 1xx blocks are skipped).
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);

// With WINHTTP_QUERY_FLAG_NUMBER only: a DWORD into `buffer` (*bufferLength at least 4). A
// header that is missing or not a decimal number → 12150. `name` and `index` must be null.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, void* buffer, DWORD* bufferLength,
                         DWORD* index);

// Waits until body bytes are buffered or the body has ended (then 0). A connection that broke
// before the announced length → 12030.
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD bytesToRead, DWORD* bytesRead);

// Safe from any thread; a call blocked on the handle fails with 12017. Closing a session or a
// connection leaves the handles opened from it usable until they are closed themselves.
BOOL WinHttpCloseHandle(HINTERNET handle);

// Handles open at the moment (sessions, connections and requests).
int openWinHttpHandleCountForTesting();

}  // namespace kova::platform
