/*
 * Performs blocking requests to the build's service and passes the answer to an output stream;
 * getServiceJson and downloadServiceFile are built on performServiceRequest. A request lists its
 * stream in a shared registry and starts a watchdog thread, so that a time-out or
 * stopServiceRequests can cancel it while it blocks. After a stop, new requests fail until the
 * flag is reset.
 */
#include "app/services/transport/service_requests.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/services/transport/service_header_lines.h"
#include "kova/build_settings.h"
#include "kova/text/text_from_utf8.h"

namespace {

constexpr int kReadPiece = 8192;
constexpr juce::int64 kJsonLimit = 1048576;

// Written once by the shutting-down thread and read by every request loop: an atomic, not a
// plain byte, so the loops are sure to see it.
std::atomic<bool> stopped{false};

std::mutex registryMutex;
// Holds pointers it does not own; touch it only with registryMutex held.
std::vector<ServiceInputStream*>& registry() {
    static std::vector<ServiceInputStream*> streams;
    return streams;
}

// Cancels the stream when the request outlives its time-out.
class RequestWatchdog {
public:
    RequestWatchdog(ServiceInputStream& stream, int timeoutMs) : stream_(stream) {
        try {
            thread_ = std::thread([this, timeoutMs] {
                if (!done_.wait(timeoutMs)) stream_.cancel();
            });
            started_ = true;
        } catch (const std::system_error&) {
            started_ = false;
        }
    }
    ~RequestWatchdog() {
        // Wakes the thread at once instead of after the whole time-out; the join makes sure that
        // it no longer uses the stream.
        done_.signal();
        if (thread_.joinable()) thread_.join();
    }
    bool started() const { return started_; }

private:
    ServiceInputStream& stream_;
    juce::WaitableEvent done_{true};
    std::thread thread_;
    bool started_ = false;
};

class Registration {
public:
    explicit Registration(ServiceInputStream& stream) : stream_(stream) {
        std::lock_guard<std::mutex> guard(registryMutex);
        registry().push_back(&stream_);
        // A shutdown between the first check and this point would miss the stream.
        if (stopped.load()) stream_.cancel();
    }
    ~Registration() {
        // Waits while stopServiceRequests walks the registry, so the stream is not destroyed in
        // the middle of being cancelled.
        std::lock_guard<std::mutex> guard(registryMutex);
        auto& streams = registry();
        streams.erase(std::remove(streams.begin(), streams.end(), &stream_), streams.end());
    }

private:
    ServiceInputStream& stream_;
};

juce::String serviceBaseUrl() { return kova::build::serviceBaseUrl; }

}  // namespace

bool performServiceRequest(const ServiceRequest& request, juce::OutputStream& out, int* status, bool* completed) {
    // Set before the first return, so early failures report 0 and false.
    if (status != nullptr) *status = 0;
    if (completed != nullptr) *completed = false;
    if (stopped.load() || request.responseLimit < 0 || request.timeoutMs < 1) return false;
    if (!areValidExtraHeaderLines(request.extraHeaderLines)) return false;
    if (request.method.isNotEmpty() && request.method != "GET" && request.method != "POST") return false;

    juce::URL url(serviceBaseUrl() + request.path);
    if (request.body != nullptr && request.bodySize > 0) url = url.withPOSTData(juce::MemoryBlock(request.body, request.bodySize));
    ServiceInputStream stream(url, false);
    juce::String headers;
    if (request.contentType.isNotEmpty()) headers << "Content-Type: " << request.contentType << "\r\n";
    headers << request.extraHeaderLines;
    if (headers.isNotEmpty()) stream.withExtraHeaders(headers);
    stream.withConnectionTimeout(request.timeoutMs).withNumRedirectsToFollow(std::max(0, request.redirects));
    if (request.method.isNotEmpty()) stream.withCustomRequestCommand(request.method);

    // Both are declared after `stream` and go in reverse order: the watchdog is joined, the stream
    // leaves the registry, and only then is it destroyed.
    const Registration registration(stream);
    const RequestWatchdog watchdog(stream, request.timeoutMs);
    // Without its thread the request would have no overall time limit, so it is not made.
    if (!watchdog.started()) return false;
    if (!stream.connect(nullptr) || stream.isError()) return false;
    const int code = stream.getStatusCode();
    if (status != nullptr) *status = code;

    std::vector<char> buffer(kReadPiece);
    juce::int64 total = 0;
    for (;;) {
        // Looked at between reads only; a read that blocks depends on the watchdog or a shutdown
        // cancelling the stream.
        if ((request.cancel && request.cancel()) || stopped.load()) return false;
        const int got = stream.read(buffer.data(), kReadPiece);
        if (got <= 0) break;
        // A body of exactly the limit passes. One byte more fails before that piece is written,
        // though earlier pieces are in `out` already.
        if (total + got > request.responseLimit) return false;
        total += got;
        if (!out.write(buffer.data(), static_cast<std::size_t>(got))) return false;
    }
    // The loop leaves on 0 or less, be it the end or an error, so isError decides. A 404 read to
    // its end sets `completed` to true and still returns false.
    const bool ended = !stream.isError();
    if (completed != nullptr) *completed = ended;
    return ended && code >= 200 && code <= 299;
}

bool getServiceJson(const juce::String& path, juce::String& text, int timeoutMs, const juce::String& extraHeaderLines) {
    juce::MemoryOutputStream body(256);
    ServiceRequest request;
    request.path = path;
    request.timeoutMs = timeoutMs;
    request.responseLimit = kJsonLimit;
    request.extraHeaderLines = extraHeaderLines;
    request.method = "GET";
    const bool ok = performServiceRequest(request, body);
    const std::string_view bytes(static_cast<const char*>(body.getData()), body.getDataSize());
    // Readable text is handed over even when the request failed, so `text` can hold an error
    // answer beside a false result.
    if (kova::text::textFromUtf8(bytes.data(), bytes.size(), text)) return ok;
    // An answer that is no text counts as none; the line says which answer and why.
    if (ok) {
        const std::size_t nul = bytes.find('\0');
        const juce::String why = nul != std::string_view::npos
                                     ? "a NUL byte at byte " + juce::String(static_cast<juce::int64>(nul))
                                     : juce::String("not well-formed UTF-8");
        juce::Logger::writeToLog("[Service] the answer to GET " + path.upToFirstOccurrenceOf("?", false, false) +
                                 " was refused: " + why);
    }
    return false;
}

bool downloadServiceFile(const juce::String& path, const juce::File& target, juce::int64 expectedSize, int timeoutMs,
                         std::function<bool()> cancel, const juce::String& extraHeaderLines) {
    const juce::File part = target.getSiblingFile(target.getFileName() + ".part");
    // FileOutputStream appends to an existing file, so leftovers would end up in front of the new
    // download.
    part.deleteFile();  // left by a run that was killed
    bool ok = false;
    {
        juce::FileOutputStream file(part, 16384);
        if (!file.openedOk()) return false;
        // The expected size becomes the response limit, so a longer answer fails; 0 or less asks
        // for nothing and ends in the cleanup below.
        if (expectedSize > 0) {
            ServiceRequest request;
            request.path = path;
            request.timeoutMs = timeoutMs;
            request.responseLimit = expectedSize;
            request.cancel = std::move(cancel);
            request.extraHeaderLines = extraHeaderLines;
            request.method = "GET";
            ok = performServiceRequest(request, file);
        }
        file.flush();
        // Buffered bytes may fail only at the flush, on a full disk for instance, so the status is
        // read after it.
        ok = ok && file.getStatus().wasOk();
    }
    if (!ok) {
        part.deleteFile();
        return false;
    }
    // Reached only after a successful request and flush, and with `file` closed by the end of its
    // scope; a failed download leaves the target as it was.
    target.deleteFile();
    if (part.moveFileTo(target)) return true;
    part.deleteFile();
    return false;
}

void stopServiceRequests() {
    // Set before the lock is taken: a stream registered earlier is cancelled in the loop, one
    // registered later sees the flag and is cancelled by its own Registration.
    stopped.store(true);
    std::lock_guard<std::mutex> guard(registryMutex);
    for (ServiceInputStream* stream : registry()) stream->cancel();
}

bool serviceRequestsStopped() { return stopped.load(); }

void resetServiceRequestsForTesting() { stopped.store(false); }

int openServiceStreamCount() {
    std::lock_guard<std::mutex> guard(registryMutex);
    return static_cast<int>(registry().size());
}
