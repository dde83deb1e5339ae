/*
 * Implements a blocking subset of the WinHTTP calls on top of libcurl's multi interface. Each
 * opening call builds a Session, Connection or Request, copies the parent's settings into it and
 * publishes it in a mutex-guarded table, where the object's address serves as the HINTERNET. A
 * request moves through Stage in order: headers are added while Opened, sending makes it Sent,
 * receiving makes it Received, and header queries and body reads work from then on. The calling
 * thread itself steps the transfer in drive(), while libcurl's callbacks fill the Request. Closing
 * drops the table entry and sets a flag; shared ownership keeps the object alive until a running
 * call returns.
 */
#include "kova/platform/win_http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/platform/text.h"
#include "world_network.h"

namespace kova::platform {

namespace {

// Above this many buffered body bytes the transfer pauses until the reader catches up.
constexpr std::size_t kResponseBufferLimit = 256 * 1024;

// WinHTTP's defaults: no limit on resolving, 60 s to connect, 30 s to send and to receive.
struct Timeouts {
    // All four are in milliseconds; setTimeouts() refuses anything below -1.
    int resolveMs = 0;
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
};

// Stored in every handle so that findAs() can check the type before it casts.
enum class Kind { Session, Connection, Request };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    const Kind kind;
    // Atomic because WinHttpCloseHandle sets it without taking the request's call lock, while
    // drive() polls it from the thread that runs the transfer.
    std::atomic<bool> closed{false};
};

// Only holds defaults. WinHttpConnect copies them, so changing or closing a session later leaves
// existing connections as they are.
struct Session : Handle {
    Session() : Handle(Kind::Session) {}
    std::string agent;
    Timeouts timeouts;
};

// Like the session, a template that is copied: WinHttpOpenRequest takes host, port, agent and
// timeouts from it, and the request keeps no link back.
struct Connection : Handle {
    Connection() : Handle(Kind::Connection) {}
    std::string agent;
    std::string host;
    int port = 443;
    Timeouts timeouts;
};

// Failed is final: no call moves a request out of it, so sending, receiving, querying and reading
// are refused from then on. Sending is held only while WinHttpSendRequest owns the call lock, and
// ends as Sent or Failed.
enum class Stage { Opened, Sending, Sent, Received, Failed };

struct Request : Handle {
    Request() : Handle(Kind::Request) {}
    // Runs when the last reference goes, so not under a call that still uses the request. The easy
    // handle leaves the multi handle before either is cleaned up, and the lists go last because
    // libcurl keeps pointers to them rather than copies. Cleaning up the multi handle may close a
    // cached connection through onCloseSocket, which still works as the members outlive this body.
    ~Request() override {
        if (easy != nullptr) {
            if (multi != nullptr) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }

    std::string agent, host, method, path, accept;
    int port = 443;
    bool secure = false;
    Timeouts timeouts;
    std::vector<std::pair<std::string, std::string>> headers;
    std::mutex callMutex;  // one call at a time on a request

    // Once the handle is published, this and the fields below are used under callMutex, except
    // that closing also uses multi to wake the transfer.
    Stage stage = Stage::Opened;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    // CURLOPT_POSTFIELDS makes libcurl read straight from this string, so it must not change or
    // move while the transfer lives.
    std::string body;
    // Bytes from readOffset to the end are unread; those before it have been handed to the caller
    // and wait for onBody to drop them.
    std::string buffered;
    std::size_t readOffset = 0;
    // Set by onBody when it refuses a chunk and cleared by pull() before it resumes the transfer.
    bool paused = false;
    // True once a whole header block with a status of 200 or more has arrived; interim blocks
    // leave it false.
    bool headersDone = false;
    // Set when libcurl reports the transfer done, well or badly. Only then does result say how it
    // ended.
    bool finished = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    int socket = -1;  // of the connection being made, for telling when TCP stands
    std::vector<std::pair<std::string, std::string>> received;  // names in lower case

    std::size_t held() const { return buffered.size() - readOffset; }

    // The limit is tested before the chunk is added, so the buffer can pass it by one chunk: with
    // 262143 unread bytes a chunk of 16384 is still taken, which leaves 278527. A refused chunk
    // must not be stored here, because libcurl keeps it and delivers it again after the pause.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& request = *static_cast<Request*>(self);
        if (request.held() >= kResponseBufferLimit) {
            request.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Space is reclaimed only when everything has been read, so no unread bytes have to be
        // moved and readOffset stays right for a partly read buffer.
        if (request.readOffset > 0 && request.readOffset == request.buffered.size()) {
            request.buffered.clear();
            request.readOffset = 0;
        }
        request.buffered.append(data, size * count);
        return size * count;
    }

    // Creates the socket in libcurl's place so that connected() can probe it. Close-on-exec keeps
    // the descriptor out of programs the process starts. A failure leaves -1, which connected()
    // takes as nothing to probe.
    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
        auto& request = *static_cast<Request*>(self);
        request.socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        return request.socket < 0 ? CURL_SOCKET_BAD : request.socket;
    }

    // The number is forgotten before the close, since the system may give it to an unrelated
    // socket afterwards. The comparison keeps the closing of an older socket from erasing a newer
    // one.
    static int onCloseSocket(void* self, curl_socket_t socket) {
        auto& request = *static_cast<Request*>(self);
        if (request.socket == socket) request.socket = -1;
        return ::close(socket);
    }

    // libcurl calls this once per complete header line, the status line and the closing blank line
    // included. Given a 103 block and then a 200 block, the first blank line reads code 103 and
    // changes nothing, the next status line clears the headers gathered so far, and the second
    // blank line records 200.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& request = *static_cast<Request*>(self);
        const std::string line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &code);
            // An interim 1xx block is followed by the real one.
            if (code >= 200) {
                request.status = code;
                request.headersDone = true;
            }
        } else if (line.rfind("HTTP/", 0) == 0) {
            request.received.clear();
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // Trims blanks and the line ending. For " 120\r\n" first is 1 and last is 3, so
            // substr(1, 3) yields "120"; a value of blanks alone finds no first character and
            // becomes empty.
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
            request.received.emplace_back(std::move(name), std::move(value));
        }
        // Any other count would make libcurl abort the transfer, so lines that match no case are
        // still reported as consumed.
        return size * count;
    }
};

// Guards the table alone and is held just for lookups and changes, so a slow transfer on one
// handle does not block the others.
std::mutex tableMutex;
// Callers must hold tableMutex while they use the result. The local static is built on first use,
// so it does not depend on the order in which globals are initialised.
std::unordered_map<void*, std::shared_ptr<Handle>>& table() {
    static std::unordered_map<void*, std::shared_ptr<Handle>> handles;
    return handles;
}

// Gives the table its owning reference. The key is read before the move, which leaves the pointer
// empty.
HINTERNET publish(std::shared_ptr<Handle> handle) {
    void* key = handle.get();
    std::lock_guard<std::mutex> guard(tableMutex);
    table().emplace(key, std::move(handle));
    return key;
}

// Returns a copy of the shared pointer, so the object survives a close that happens after the lock
// is released.
std::shared_ptr<Handle> find(HINTERNET handle) {
    std::lock_guard<std::mutex> guard(tableMutex);
    const auto found = table().find(handle);
    return found == table().end() ? nullptr : found->second;
}

template <typename T>
std::shared_ptr<T> findAs(HINTERNET handle, Kind kind) {
    // Sets the last error itself for an unknown handle and for one of the wrong kind, so callers
    // just return FALSE or null.
    std::shared_ptr<Handle> found = find(handle);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (found->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(found);
}

// Lets a caller set the last error and return in one statement; the request's stage is left alone,
// unlike in Call::failWith.
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// A null pointer and text that cannot be converted both give an empty string, so callers that need
// a value test for empty.
std::string utf8Of(LPCWSTR text, std::size_t length) {
    std::string out;
    if (text != nullptr && !utf16ToUtf8(std::u16string_view(text, length), out)) out.clear();
    return out;
}

std::size_t lengthOf(LPCWSTR text) { return text == nullptr ? 0 : std::char_traits<char16_t>::length(text); }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // The unsigned parameters matter: std::tolower is undefined for negative values, which bytes
    // above 127 would be where char is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The end of a phase limited to `limitMs` (0 or -1: no limit). Kept exact, so that a caller
// measuring the same monotonic clock sees at least the whole limit pass before a time-out.
Deadline deadlineAfter(int limitMs) {
    if (limitMs <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
}

DWORD errorOfTransfer(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER:
            return ERROR_WINHTTP_SECURE_FAILURE;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_WINHTTP_TIMEOUT;
        case CURLE_WEIRD_SERVER_REPLY:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        // Whatever is not listed, such as a body cut short or a reset while receiving, counts as a
        // connection error.
        default:
            return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

// Steps the transfer until `done` holds or it finished; 0, or the error that stopped it.
template <typename Done>
DWORD drive(Request& request, Deadline deadline, Done done) {
    // The condition is tested before any network work, so a phase that an earlier call already
    // completed returns at once, even if its limit is tiny. A return of 0 does not mean success:
    // the transfer may have finished with an error, so callers look at result and at what they
    // waited for.
    while (!done(request) && !request.finished) {
        if (request.closed.load()) return ERROR_WINHTTP_OPERATION_CANCELLED;
        int running = 0;
        if (curl_multi_perform(request.multi, &running) != CURLM_OK) return ERROR_WINHTTP_CONNECTION_ERROR;
        int left = 0;
        // The multi handle carries a single transfer, so a done message can only be about this
        // request.
        while (CURLMsg* message = curl_multi_info_read(request.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                request.finished = true;
                request.result = message->data.result;
            }
        }
        // Tested again before waiting; otherwise the loop could sleep although the step just made
        // brought what was wanted.
        if (done(request) || request.finished) break;
        // Upper bound for one wait, so the closed flag and the transfer are looked at again at
        // least about once a second, with or without a deadline.
        int waitMs = 1000;
        if (deadline) {
            // The deadline is checked after the step, so data that is already there still counts
            // when time has just run out.
            const auto remaining = *deadline - std::chrono::steady_clock::now();
            if (remaining <= std::chrono::steady_clock::duration::zero()) return ERROR_WINHTTP_TIMEOUT;
            // Rounded up so that a remainder of 0.4 ms waits 1 ms instead of spinning with a wait
            // of 0. A remainder of 2500.2 ms becomes 2501 and is then cut to 1000.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
            waitMs = static_cast<int>(std::min<std::int64_t>(ms, waitMs));
        }
        if (curl_multi_poll(request.multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) return ERROR_WINHTTP_CONNECTION_ERROR;
    }
    // A close wins even if the phase completed in the same step.
    return request.closed.load() ? ERROR_WINHTTP_OPERATION_CANCELLED : 0;
}

// Gives 0 when libcurl has no value. The time queries used here also stay 0 until their point is
// reached, which is why callers test for more than 0.
curl_off_t infoOffset(CURL* easy, CURLINFO info) {
    curl_off_t value = 0;
    curl_easy_getinfo(easy, info, &value);
    return value;
}

// libcurl notes its connect time only once the handshake is done too; the socket tells when
// the TCP connection alone stands.
bool connected(const Request& request) {
    if (request.headersDone || infoOffset(request.easy, CURLINFO_APPCONNECT_TIME_T) > 0) return true;
    // getpeername fails while the TCP connection is still being made and succeeds once it stands.
    // The TLS handshake that follows is thereby charged to the send limit, not to the connect
    // limit.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return request.socket >= 0 && ::getpeername(request.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool uploaded(const Request& request) {
    // A server may answer before it has read the whole body, for example to refuse it. The
    // response then ends the send phase, since the rest of the upload may not be wanted.
    if (request.headersDone) return true;
    // With an empty body the size test is 0 >= 0 and holds from the start, so the two times
    // decide: the handshake is done and libcurl is about to transfer.
    return infoOffset(request.easy, CURLINFO_APPCONNECT_TIME_T) > 0 &&
           infoOffset(request.easy, CURLINFO_PRETRANSFER_TIME_T) > 0 &&
           infoOffset(request.easy, CURLINFO_SIZE_UPLOAD_T) >= static_cast<curl_off_t>(request.body.size());
}

// Holds a request's call lock and marks the request failed when the call fails.
class Call {
public:
    // Tries the lock without waiting: a second call on a busy request is refused at once instead
    // of queueing behind a transfer. Check owns() before reading the stage, which the lock
    // protects.
    explicit Call(Request& request) : request_(request), lock_(request.callMutex, std::try_to_lock) {}
    bool owns() const { return lock_.owns_lock(); }
    // For errors that end the transfer. Mistakes in the arguments go through fail() instead, which
    // leaves the request usable.
    BOOL failWith(DWORD code) {
        request_.stage = Stage::Failed;
        return fail(code);
    }

private:
    Request& request_;
    std::unique_lock<std::mutex> lock_;
};

bool setTimeouts(Timeouts& timeouts, int resolveMs, int connectMs, int sendMs, int receiveMs) {
    // All four are checked before anything is stored, so a refused call changes nothing.
    if (resolveMs < -1 || connectMs < -1 || sendMs < -1 || receiveMs < -1) return false;
    timeouts = Timeouts{resolveMs, connectMs, sendMs, receiveMs};
    return true;
}

// One part of a split URL into the caller's field (see URL_COMPONENTS).
bool setPart(LPWSTR& field, DWORD& length, LPCWSTR begin, std::size_t count) {
    // Three ways to ask for a part: a length of 0 skips it, a null field with another length gets
    // a pointer into the caller's own URL, without a terminator, and a real buffer gets a
    // terminated copy.
    if (length == 0) return true;
    if (field == nullptr) {
        field = const_cast<LPWSTR>(begin);
        length = static_cast<DWORD>(count);
        return true;
    }
    // The terminator needs room too. A part of 11 characters fails with a length of 11 and reports
    // 12; with 12 it is copied and the length becomes 11, which leaves the terminator out.
    if (length <= count) {
        length = static_cast<DWORD>(count + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::copy(begin, begin + count, field);
    field[count] = u'\0';
    length = static_cast<DWORD>(count);
    return true;
}

bool readHeaderLines(std::string_view text, std::vector<std::pair<std::string, std::string>>& lines) {
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        // Without a line ending end is npos, and substr then takes all that is left, so the last
        // line needs no terminator.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        // A lone CR or LF inside a line is refused because it could split one header into two on
        // the wire. A missing or empty name is refused as well.
        if (colon == std::string_view::npos || colon == 0 || line.find_first_of("\r\n") != std::string_view::npos) {
            return false;
        }
        std::string value(line.substr(colon + 1));
        // For a value of blanks alone the search gives npos, and erase then empties the string, so
        // a header without a value is accepted.
        value.erase(0, value.find_first_not_of(" \t"));
        lines.emplace_back(std::string(line.substr(0, colon)), std::move(value));
    }
    return true;
}

}  // namespace

HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD, LPCWSTR, LPCWSTR, DWORD flags) {
    // All calls here block until their phase is over, so asynchronous sessions are turned down
    // rather than treated as synchronous.
    if ((flags & WINHTTP_FLAG_ASYNC) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Comes before any handle exists, since the requests opened under this session use libcurl.
    network::initialiseCurlOnce();
    auto session = std::make_shared<Session>();
    session->agent = utf8Of(userAgent, lengthOf(userAgent));
    return publish(std::move(session));
}

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags, URL_COMPONENTS* components) {
    // The caller must have filled in the structure size, as it does for Windows.
    if (url == nullptr || components == nullptr || components->dwStructSize != sizeof(URL_COMPONENTS)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // A length of 0 means the URL is terminated; otherwise just that many characters are read. The
    // parts below are views into this text, so pointers handed back stay good only as long as the
    // caller's URL does.
    const std::u16string_view text(url, length == 0 ? lengthOf(url) : length);
    const auto schemeEnd = text.find(u"://");
    if (schemeEnd == std::u16string_view::npos) return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const std::string scheme = lowerCase(utf8Of(text.data(), schemeEnd));
    INTERNET_SCHEME kind = 0;
    INTERNET_PORT port = 0;
    if (scheme == "https") {
        kind = INTERNET_SCHEME_HTTPS;
        port = INTERNET_DEFAULT_HTTPS_PORT;
    } else if (scheme == "http") {
        kind = INTERNET_SCHEME_HTTP;
        port = INTERNET_DEFAULT_HTTP_PORT;
    } else {
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    const std::size_t authorityStart = schemeEnd + 3;
    // Ending the authority at the first of these keeps an '@' or ':' in the path or query from
    // being read as user data or a port. An authority of "api:8443" followed by "/a?x=1" gives
    // host "api", port 8443, path "/a" and extra "?x=1".
    std::size_t authorityEnd = text.find_first_of(u"/?#", authorityStart);
    if (authorityEnd == std::u16string_view::npos) authorityEnd = text.size();
    std::u16string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    std::u16string_view user, password;
    // The last '@' separates the user data, so a password may contain one; the first colon inside
    // it separates name and password, so a password may contain colons too.
    if (const auto at = authority.rfind(u'@'); at != std::u16string_view::npos) {
        if ((flags & ICU_REJECT_USERPWD) != 0) return fail(ERROR_WINHTTP_INVALID_URL);
        user = authority.substr(0, at);
        if (const auto colon = user.find(u':'); colon != std::u16string_view::npos) {
            password = user.substr(colon + 1);
            user = user.substr(0, colon);
        }
        authority = authority.substr(at + 1);
    }
    std::u16string_view host = authority;
    if (const auto colon = authority.rfind(u':'); colon != std::u16string_view::npos) {
        const std::u16string_view digits = authority.substr(colon + 1);
        unsigned long value = 0;
        // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
        // check below.
        if (digits.empty() || digits.size() > 5) return fail(ERROR_WINHTTP_INVALID_URL);
        for (const char16_t c : digits) {
            if (c < u'0' || c > u'9') return fail(ERROR_WINHTTP_INVALID_URL);
            value = value * 10 + static_cast<unsigned long>(c - u'0');
        }
        if (value == 0 || value > 65535) return fail(ERROR_WINHTTP_INVALID_URL);
        port = static_cast<INTERNET_PORT>(value);
        host = authority.substr(0, colon);
    }
    if (host.empty()) return fail(ERROR_WINHTTP_INVALID_URL);
    std::size_t pathEnd = text.find_first_of(u"?#", authorityEnd);
    if (pathEnd == std::u16string_view::npos) pathEnd = text.size();
    const std::u16string_view path = text.substr(authorityEnd, pathEnd - authorityEnd);
    const std::u16string_view extra = text.substr(pathEnd);

    URL_COMPONENTS& parts = *components;
    // Stops at the first part that does not fit, so a caller learns one needed size at a time, and
    // parts before it are already written. A missing user name or password is an empty view with a
    // null pointer, so a null field stays null and gets length 0.
    const bool ok = setPart(parts.lpszScheme, parts.dwSchemeLength, text.data(), schemeEnd) &&
                    setPart(parts.lpszHostName, parts.dwHostNameLength, host.data(), host.size()) &&
                    setPart(parts.lpszUserName, parts.dwUserNameLength, user.data(), user.size()) &&
                    setPart(parts.lpszPassword, parts.dwPasswordLength, password.data(), password.size()) &&
                    setPart(parts.lpszUrlPath, parts.dwUrlPathLength, path.data(), path.size()) &&
                    setPart(parts.lpszExtraInfo, parts.dwExtraInfoLength, extra.data(), extra.size());
    if (!ok) return FALSE;
    // Written only on full success; after a failed call the scheme and port fields keep the
    // caller's values.
    parts.nScheme = kind;
    parts.nPort = port;
    return TRUE;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs) {
    const std::shared_ptr<Handle> found = find(handle);
    if (!found) return fail(ERROR_INVALID_HANDLE);
    // Every kind has its own timeouts, so one of the three lines below always sets the pointer.
    // The change reaches this handle and those later opened from it, not the ones that already
    // exist.
    Timeouts* timeouts = nullptr;
    if (found->kind == Kind::Session) timeouts = &static_cast<Session&>(*found).timeouts;
    if (found->kind == Kind::Connection) timeouts = &static_cast<Connection&>(*found).timeouts;
    if (found->kind == Kind::Request) timeouts = &static_cast<Request&>(*found).timeouts;
    if (!setTimeouts(*timeouts, resolveMs, connectMs, sendMs, receiveMs)) return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD) {
    const auto owner = findAs<Session>(session, Kind::Session);
    if (!owner) return nullptr;
    const std::string host = utf8Of(serverName, lengthOf(serverName));
    if (host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    connection->agent = owner->agent;
    // Stored in one spelling, so the address lookup and the URL see the same host however the
    // caller wrote it.
    connection->host = lowerCase(host);
    // Port 0 asks for the default, which here is the HTTPS port.
    connection->port = port == 0 ? INTERNET_DEFAULT_HTTPS_PORT : port;
    connection->timeouts = owner->timeouts;
    return publish(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR,
                             LPCWSTR* acceptTypes, DWORD flags) {
    const auto owner = findAs<Connection>(connection, Kind::Connection);
    if (!owner) return nullptr;
    auto request = std::make_shared<Request>();
    request->agent = owner->agent;
    request->host = owner->host;
    request->port = owner->port;
    request->timeouts = owner->timeouts;
    // A null verb means GET and a null object name means "/"; empty strings are refused further
    // down.
    request->method = verb == nullptr ? std::string("GET") : utf8Of(verb, lengthOf(verb));
    request->path = objectName == nullptr ? std::string("/") : utf8Of(objectName, lengthOf(objectName));
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    // The array ends with a null pointer. "text/html" and "text/plain" become "text/html,
    // text/plain", sent later as a single Accept header.
    for (LPCWSTR* type = acceptTypes; type != nullptr && *type != nullptr; ++type) {
        if (!request->accept.empty()) request->accept += ", ";
        request->accept += utf8Of(*type, lengthOf(*type));
    }
    // A space or line break in the path would end the request target early and change the request
    // line.
    if (request->method.empty() || request->path.empty() || request->path.find_first_of(" \r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Made before the handle is published and never replaced: a close from another thread
    // wakes it.
    request->multi = curl_multi_init();
    if (request->multi == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return publish(std::move(request));
}

// Accepts the one option and value, never follow redirects, and stores nothing; any other policy
// is reported as not supported instead of being ignored.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
    const std::shared_ptr<Handle> found = find(handle);
    if (!found) return fail(ERROR_INVALID_HANDLE);
    if (option != WINHTTP_OPTION_REDIRECT_POLICY) return fail(ERROR_WINHTTP_INVALID_OPTION);
    if (buffer == nullptr || length != sizeof(DWORD)) return fail(ERROR_INVALID_PARAMETER);
    DWORD value = 0;
    // Copied bytewise, as the caller's buffer need not be aligned for a DWORD.
    std::memcpy(&value, buffer, sizeof value);
    return value == WINHTTP_OPTION_REDIRECT_POLICY_NEVER ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD length, DWORD modifiers) {
    const auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return FALSE;
    Call call(*request);
    if (!call.owns() || request->stage != Stage::Opened) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (headers == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::string text = utf8Of(headers, length == static_cast<DWORD>(-1) ? lengthOf(headers) : length);
    std::vector<std::pair<std::string, std::string>> lines;
    if (!readHeaderLines(text, lines) || lines.empty()) return fail(ERROR_INVALID_PARAMETER);
    const bool replace = (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0;
    // With neither flag a header is added. REPLACE alone needs an existing header of that name,
    // REPLACE with ADD overwrites or appends, and ADD alone may lead to several headers of one
    // name.
    const bool add = (modifiers & WINHTTP_ADDREQ_FLAG_ADD) != 0 || !replace;
    for (const auto& line : lines) {
        const std::string& name = line.first;  // a structured binding cannot be captured by clang 14
        const std::string& value = line.second;
        const auto same = std::find_if(request->headers.begin(), request->headers.end(),
                                       [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
        if (replace && same != request->headers.end()) {
            same->second = value;
        } else if (add) {
            request->headers.emplace_back(name, value);
        } else {
            return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        }
    }
    return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headersLength, void* optional, DWORD optionalLength,
                        DWORD totalLength, DWORD_PTR) {
    const auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return FALSE;
    Call call(*request);
    if (!call.owns() || request->stage != Stage::Opened) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The whole body has to come with this call, so the total must equal the part passed here.
    if ((optional == nullptr && optionalLength != 0) || totalLength != optionalLength) return fail(ERROR_INVALID_PARAMETER);
    if (headers != nullptr) {
        const std::string text =
            utf8Of(headers, headersLength == static_cast<DWORD>(-1) ? lengthOf(headers) : headersLength);
        // Appended after the headers added earlier, without replacing any of the same name.
        if (!readHeaderLines(text, request->headers)) return fail(ERROR_INVALID_PARAMETER);
    }
    // From here on each failure goes through failWith, so a request gets one attempt and a retry
    // needs a new one.
    request->stage = Stage::Sending;
    // Catches a close that came after the handle lookup, before any transfer is set up.
    if (request->closed.load()) return call.failWith(ERROR_WINHTTP_OPERATION_CANCELLED);
    // Only the world's secure service is reachable.
    if (!request->secure) return call.failWith(ERROR_WINHTTP_SECURE_FAILURE);
    // An empty address means that this host and port are not known, which the caller sees as a
    // name that does not resolve.
    const std::string mapped = network::mappedAddress(request->host, request->port);
    if (mapped.empty()) return call.failWith(ERROR_WINHTTP_NAME_NOT_RESOLVED);

    request->easy = curl_easy_init();
    if (request->easy == nullptr) return call.failWith(ERROR_NOT_ENOUGH_MEMORY);
    CURL* easy = request->easy;
    std::string url = "https://" + request->host;
    // The default port is left out, so the Host header libcurl derives from the URL carries no
    // ":443".
    if (request->port != 443) url += ":" + std::to_string(request->port);
    url += request->path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The returned list is kept in the request for the destructor to free.
    request->connectTo = network::applyWorldRules(easy, request->host, request->port, mapped);
    if (!request->agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request->agent.c_str());
    if (!request->accept.empty()) request->headerList = curl_slist_append(request->headerList, ("Accept: " + request->accept).c_str());
    for (const auto& [name, value] : request->headers) {
        request->headerList = curl_slist_append(request->headerList, (name + ": " + value).c_str());
    }
    // libcurl would add its own "Expect: 100-continue" to larger bodies; WinHTTP sends none.
    request->headerList = curl_slist_append(request->headerList, "Expect:");
    // libcurl keeps the pointer and does not copy the list, so it has to live as long as the easy
    // handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headerList);
    // Copied so that the transfer does not depend on the caller's buffer, since libcurl reads the
    // body during later steps.
    if (optionalLength > 0) request->body.assign(static_cast<const char*>(optional), optionalLength);
    // A POST without a body still comes here: an empty string has a valid data pointer, and size 0
    // tells libcurl to send no body instead of asking a read callback for one.
    if (request->method == "POST" || optionalLength > 0) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
    }
    // Changes only the method word, so a PUT with a body is sent the way a POST would be, with PUT
    // in the request line.
    if (request->method != "GET" && request->method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::onBody);
    // The callbacks get a plain pointer. It stays good because the shared object does not move and
    // its destructor removes the easy handle first.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Request::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Request::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, request.get());
    if (curl_multi_add_handle(request->multi, easy) != CURLM_OK) return call.failWith(ERROR_NOT_ENOUGH_MEMORY);

    // Resolving and connecting share their two limits; the handshake and the upload are sent.
    const Timeouts limits = request->timeouts;
    // With the defaults of 0 and 60000 the limit is 60000; 5000 and 60000 give 65000. A connect
    // limit of 0 or -1 gives 0, no limit, whatever the resolve limit is.
    const int connectLimit = limits.resolveMs > 0 && limits.connectMs > 0 ? limits.resolveMs + limits.connectMs
                                                                         : std::max(0, limits.connectMs);
    DWORD error = drive(*request, deadlineAfter(connectLimit), connected);
    // The send limit starts when the connection stands, so time spent connecting is not taken from
    // it.
    if (error == 0) error = drive(*request, deadlineAfter(limits.sendMs), uploaded);
    // A transfer that broke after the headers came fails in the phase that reads it.
    if (error == 0 && request->finished && request->result != CURLE_OK && !request->headersDone) {
        error = errorOfTransfer(request->result);
    }
    if (error != 0) return call.failWith(error);
    request->stage = Stage::Sent;
    return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, void*) {
    const auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return FALSE;
    Call call(*request);
    if (!call.owns() || request->stage != Stage::Sent) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The headers may have come while the request was being sent; drive() then returns without
    // waiting.
    DWORD error = drive(*request, deadlineAfter(request->timeouts.receiveMs),
                        [](const Request& r) { return r.headersDone; });
    // No error and still no headers means the transfer is over. If libcurl calls that a success,
    // the server closed without a usable response.
    if (error == 0 && !request->headersDone) {
        error = request->result != CURLE_OK ? errorOfTransfer(request->result) : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    if (error != 0) return call.failWith(error);
    request->stage = Stage::Received;
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, LPCWSTR name, void* buffer, DWORD* bufferLength,
                         DWORD* index) {
    const auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return FALSE;
    Call call(*request);
    if (!call.owns() || request->stage != Stage::Received) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // Numeric queries alone are served, without a header name or index, and the buffer must hold a
    // DWORD.
    if ((infoLevel & WINHTTP_QUERY_FLAG_NUMBER) == 0 || name != nullptr || index != nullptr || buffer == nullptr ||
        bufferLength == nullptr || *bufferLength < sizeof(DWORD)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0;
    const DWORD level = infoLevel & ~WINHTTP_QUERY_FLAG_NUMBER;
    if (level == WINHTTP_QUERY_STATUS_CODE) {
        value = static_cast<DWORD>(request->status);
    } else if (level == WINHTTP_QUERY_RETRY_AFTER) {
        const auto found = std::find_if(request->received.begin(), request->received.end(),
                                        [](const auto& header) { return header.first == "retry-after"; });
        // Just the form in seconds is accepted; a date contains other characters and is reported
        // as not found. Nine digits reach 999999999, which fits a DWORD, so neither stoul nor the
        // cast can overflow.
        if (found == request->received.end() || found->second.empty() || found->second.size() > 9 ||
            found->second.find_first_not_of("0123456789") != std::string::npos) {
            return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        }
        value = static_cast<DWORD>(std::stoul(found->second));
    } else {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::memcpy(buffer, &value, sizeof value);
    *bufferLength = sizeof value;
    return TRUE;
}

namespace {

// Waits for body bytes or the body's end; 0, or the error.
DWORD pull(Request& request) {
    // Bytes in hand are given out before the network is touched, so data that arrived ahead of an
    // error still reaches the caller.
    if (request.held() > 0) return 0;
    if (request.paused) {
        // Cleared before resuming because curl_easy_pause may call onBody at once, and that may
        // set the flag again.
        request.paused = false;
        curl_easy_pause(request.easy, CURLPAUSE_CONT);
    }
    DWORD error = drive(request, deadlineAfter(request.timeouts.receiveMs), [](const Request& r) { return r.held() > 0; });
    // A return of 0 with nothing held means the body ended properly; a broken transfer gives its
    // error here.
    if (error == 0 && request.held() == 0 && request.result != CURLE_OK) error = errorOfTransfer(request.result);
    return error;
}

}  // namespace

BOOL WinHttpQueryDataAvailable(HINTERNET handle, DWORD* available) {
    const auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return FALSE;
    Call call(*request);
    if (!call.owns() || request->stage != Stage::Received) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (available == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // May block up to the receive limit. Success with 0 available tells the caller that the body
    // has ended.
    if (const DWORD error = pull(*request); error != 0) return call.failWith(error);
    *available = static_cast<DWORD>(request->held());
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    const auto request = findAs<Request>(handle, Kind::Request);
    if (!request) return FALSE;
    Call call(*request);
    if (!call.owns() || request->stage != Stage::Received) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (bytesRead == nullptr || (buffer == nullptr && bytesToRead > 0)) return fail(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    // Returns before pull(), so a read of nothing neither waits nor counts as the end of the body.
    if (bytesToRead == 0) return TRUE;
    if (const DWORD error = pull(*request); error != 0) return call.failWith(error);
    // Hands over what is there without waiting for the full amount: with 1000 bytes held, a
    // request for 4096 gives 1000. A count of 0 marks the end of the body.
    const std::size_t count = std::min<std::size_t>(request->held(), bytesToRead);
    std::memcpy(buffer, request->buffered.data() + request->readOffset, count);
    // Only the offset moves; onBody clears the string once all of it has been read.
    request->readOffset += count;
    *bytesRead = static_cast<DWORD>(count);
    return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    std::shared_ptr<Handle> taken;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        const auto found = table().find(handle);
        if (found == table().end()) return fail(ERROR_INVALID_HANDLE);
        // Moved out of the table so that the object, if this is its last reference, is destroyed
        // after tableMutex is released.
        taken = std::move(found->second);
        table().erase(found);
    }
    // Must come before the wake-up; otherwise drive() could wake, find the flag still unset and go
    // back to waiting.
    taken->closed.store(true);
    // A call blocked in the transfer holds its own reference and wakes to see the close.
    if (taken->kind == Kind::Request) {
        auto& request = static_cast<Request&>(*taken);
        // One of the few libcurl calls allowed from another thread while the multi handle is in
        // use, so the call lock is not needed. The handle exists for each published request.
        curl_multi_wakeup(request.multi);
    }
    return TRUE;
}

// Counts handles that are published and not yet closed; a closed one that a running call still
// holds is not included.
int openWinHttpHandleCountForTesting() {
    std::lock_guard<std::mutex> guard(tableMutex);
    return static_cast<int>(table().size());
}

}  // namespace kova::platform
