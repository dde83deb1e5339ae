/*
 * Runs one HTTPS request on a libcurl multi handle and hands its body out through blocking reads.
 * connect sets the request up and drives the transfer until the response headers are complete;
 * read then drives it further whenever the buffer is empty. Both wait in drive, which stops as
 * soon as its condition holds, the transfer ends or cancel is called. libcurl's callbacks fill the
 * shared Transfer during those calls, on the calling thread, while cancel only sets an atomic flag
 * and wakes the wait. The with... setters have an effect only before connect.
 */
#include "kova/platform/service_stream.h"

#include <curl/curl.h>

#include <cstring>
#include <string>

#include "world_network.h"

namespace kova::platform {

namespace {

// Above this many buffered body bytes the transfer pauses until the reader catches up, so a
// large download runs in constant memory.
constexpr std::size_t kBufferLimit = 256 * 1024;

}  // namespace

// The libcurl handles and all they point to. The callbacks get this object's address, so it lives
// on the heap and stays in place until the transfer is gone.
struct ServiceStream::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    // libcurl does not copy the POST data it is given, so the request body is kept here for the
    // whole transfer.
    juce::MemoryBlock body;
    std::string buffered;  // body bytes not yet read
    std::size_t readOffset = 0;
    bool paused = false;
    bool headersDone = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    juce::StringPairArray headers;

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        // The limit is tested before appending, so the buffer can pass it by one chunk: with
        // 262,143 unread bytes a chunk of 16,384 is still taken, and the next one pauses.
        if (transfer.buffered.size() - transfer.readOffset >= kBufferLimit) {
            transfer.paused = true;
            // Nothing is consumed on a pause; libcurl keeps this chunk and delivers it again once
            // read resumes the transfer.
            return CURL_WRITEFUNC_PAUSE;
        }
        transfer.buffered.append(data, size * count);
        return size * count;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::string line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            // An interim 1xx block is followed by the real one.
            if (status >= 200) transfer.headersDone = true;
        } else if (line.rfind("HTTP/", 0) == 0) {
            // A new status line starts a new header block, so the headers of an interim response
            // do not mix with those of the final one.
            transfer.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            const juce::String value = juce::String(line.substr(colon + 1)).trim();
            transfer.headers.set(juce::String(line.substr(0, colon)), value);
        }
        return size * count;
    }

    // The easy handle leaves the multi handle before either is cleaned up, and the lists go last
    // because the easy handle refers to them.
    ~Transfer() {
        if (easy != nullptr) {
            if (multi != nullptr) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }
};

ServiceStream::ServiceStream(const juce::URL& url, bool) : url_(url), transfer_(std::make_unique<Transfer>()) {
    network::initialiseCurlOnce();
    // Made here and not in connect, so that cancel has a handle to wake from the start and never
    // sees the pointer change.
    transfer_->multi = curl_multi_init();
}

ServiceStream::~ServiceStream() = default;

ServiceStream& ServiceStream::withExtraHeaders(const juce::String& headers) {
    // Appends, so repeated calls add up; without the closing CR LF the next call's first header
    // would run into this one.
    headers_ << headers;
    return *this;
}

ServiceStream& ServiceStream::withConnectionTimeout(int timeoutMs) {
    connectTimeoutMs_ = timeoutMs;
    return *this;
}

ServiceStream& ServiceStream::withNumRedirectsToFollow(int) { return *this; }

ServiceStream& ServiceStream::withCustomRequestCommand(const juce::String& method) {
    method_ = method;
    return *this;
}

void ServiceStream::cancel() {
    // The flag is set before the wake-up, so the loop in drive finds it when its poll returns.
    // Nothing clears it again: a cancelled stream stays cancelled.
    cancelled_.store(true);
    if (transfer_ && transfer_->multi != nullptr) curl_multi_wakeup(transfer_->multi);
}

// A transfer that broke is in error once the reader has taken the bytes that came before the
// break, as a stream that fails on its next read.
bool ServiceStream::isError() const {
    return !connected_ || cancelled_.load() ||
           (transfer_->finished && transfer_->result != CURLE_OK && transfer_->readOffset >= transfer_->buffered.size());
}

bool ServiceStream::isExhausted() const {
    return transfer_->finished && transfer_->readOffset >= transfer_->buffered.size();
}

// Also returns true when the transfer ended without the condition being met, so callers have to
// check for themselves what they got. False means a cancel or a failure of the multi interface.
bool ServiceStream::drive(bool (*done)(const Transfer&)) {
    Transfer& transfer = *transfer_;
    while (!done(transfer)) {
        if (cancelled_.load()) return false;
        if (transfer.finished) return true;
        int running = 0;
        if (curl_multi_perform(transfer.multi, &running) != CURLM_OK) return false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(transfer.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                transfer.finished = true;
                transfer.result = message->data.result;
            }
        }
        // Tested again before waiting, because the perform call may just have delivered what the
        // caller needs.
        if (done(transfer) || transfer.finished) break;
        // Sleeps until there is socket activity, a libcurl timer is due or cancel wakes it, for
        // one second at most. A wake-up sent just before the poll is not lost: it makes the poll
        // return at once.
        if (curl_multi_poll(transfer.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return false;
    }
    return !cancelled_.load();
}

bool ServiceStream::connect(void*) {
    if (connected_ || cancelled_.load() || transfer_->multi == nullptr) return false;
    Transfer& transfer = *transfer_;
    const juce::String address = url_.toString(true);
    if (!address.startsWithIgnoreCase("https://")) return false;
    const juce::String host = url_.getDomain().toLowerCase();
    // Real names and port 443 stay in the URL; only the world's map says where they are.
    if (url_.getPort() != 0 && url_.getPort() != 443) return false;
    const std::string mapped = network::mappedAddress(host.toStdString(), 443);
    if (mapped.empty()) return false;  // the name does not resolve

    transfer.easy = curl_easy_init();
    if (transfer.easy == nullptr) return false;
    CURL* easy = transfer.easy;
    curl_easy_setopt(easy, CURLOPT_URL, address.toRawUTF8());
    transfer.connectTo = network::applyWorldRules(easy, host.toStdString(), 443, mapped);
    if (connectTimeoutMs_ > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
    juce::StringArray lines;
    // Splits at either character, so "A: 1\r\nB: 2\r\n" also yields empty tokens between CR and
    // LF; they are removed next, leaving two headers.
    lines.addTokens(headers_, "\r\n", "");
    lines.removeEmptyStrings();
    for (const juce::String& line : lines) transfer.headerList = curl_slist_append(transfer.headerList, line.toRawUTF8());
    // libcurl would add its own "Expect: 100-continue" to larger bodies; the service wants none.
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    // JUCE copies an empty block with memcpy from a null pointer: only a body is copied.
    if (const juce::MemoryBlock& body = url_.getPostDataAsMemoryBlock(); body.getSize() > 0) {
        transfer.body = body;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.getData());
        // The explicit size lets the body contain zero bytes, which would otherwise end it early.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.getSize()));
    }
    // Replaces only the method word of the request; a body set above is still sent.
    if (method_.isNotEmpty()) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.toRawUTF8());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    if (curl_multi_add_handle(transfer.multi, easy) != CURLM_OK) return false;

    // The second test catches a transfer that ended before its headers were complete, for which
    // drive returns true.
    if (!drive([](const Transfer& t) { return t.headersDone; }) || !transfer.headersDone) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    status_ = static_cast<int>(status);
    // A copy, so trailer lines that arrive after the body do not change what getResponseHeaders
    // returns.
    responseHeaders_ = transfer.headers;
    connected_ = true;
    return true;
}

int ServiceStream::read(void* buffer, int bytes) {
    if (!connected_ || bytes <= 0 || cancelled_.load()) return 0;
    Transfer& transfer = *transfer_;
    if (transfer.readOffset >= transfer.buffered.size()) {
        transfer.buffered.clear();
        transfer.readOffset = 0;
        if (transfer.paused) {
            // Reset before resuming, since curl_easy_pause may call onBody at once and that call
            // may pause the transfer again.
            transfer.paused = false;
            curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
        }
        // If the body has ended, drive returns true with the buffer still empty, and the count
        // below becomes 0.
        if (!drive([](const Transfer& t) { return t.readOffset < t.buffered.size(); })) return 0;
    }
    const std::size_t available = transfer.buffered.size() - transfer.readOffset;
    // Returns what is there without waiting to fill the request: with 1000 bytes buffered and 700
    // read, asking for 500 gives 300. A short count is therefore not the end of the body.
    const std::size_t count = std::min(available, static_cast<std::size_t>(bytes));
    std::memcpy(buffer, transfer.buffered.data() + transfer.readOffset, count);
    transfer.readOffset += count;
    return static_cast<int>(count);
}

}  // namespace kova::platform
