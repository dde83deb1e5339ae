/*
 * Formats printf-style log calls, stamps those that begin a line, and writes them out at once or
 * holds them for the thread. logWide, logNarrow and, for the two standard streams, logToStream
 * meet in stampAndPrint; logText cuts its text into pieces and goes through logToStream. The
 * line-start flag is shared by the whole process, while held text belongs to one thread through
 * heldLog, which points into the DeferredLog alive there.
 */
#include "engine/process/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kova/platform/clock.h"
#include "kova/platform/text.h"

namespace kova {

namespace {

// Whether the previous log call's format ended with a newline.
std::atomic<bool> lineStart{true};

// Counts "HH:MM:SS.mmm" and its trailing space; writeStamp adds no terminator.
constexpr std::size_t kStampLength = 13;
constexpr std::size_t kStampBufferLength = 512;

// The text held by the DeferredLog alive on this thread, if any.
thread_local std::string* heldLog = nullptr;

void writeHeldLog() {
    if (heldLog == nullptr || heldLog->empty()) return;
    std::fwrite(heldLog->data(), 1, heldLog->size(), stdout);
    heldLog->clear();
    std::fflush(stdout);
    std::fflush(stderr);
}

class StringSink final : public platform::FormatSink {
public:
    explicit StringSink(std::string& text) : text_(text) {}
    void append(const char* data, std::size_t size) override { text_.append(data, size); }

private:
    std::string& text_;
};

class StreamSink final : public platform::FormatSink {
public:
    explicit StreamSink(std::FILE* stream) : stream_(stream) {}
    void append(const char* data, std::size_t size) override { std::fwrite(data, 1, size, stream_); }

private:
    std::FILE* stream_;
};

template <class Char>
void writeStamp(Char* out) {
    platform::SYSTEMTIME now{};
    platform::GetLocalTime(&now);
    auto two = [&](std::size_t at, unsigned v) {
        out[at] = static_cast<Char>('0' + (v / 10) % 10);
        out[at + 1] = static_cast<Char>('0' + v % 10);
    };
    two(0, now.wHour);
    out[2] = static_cast<Char>(':');
    two(3, now.wMinute);
    out[5] = static_cast<Char>(':');
    two(6, now.wSecond);
    out[8] = static_cast<Char>('.');
    out[9] = static_cast<Char>('0' + (now.wMilliseconds / 100) % 10);
    out[10] = static_cast<Char>('0' + (now.wMilliseconds / 10) % 10);
    out[11] = static_cast<Char>('0' + now.wMilliseconds % 10);
    out[12] = static_cast<Char>(' ');
}

template <class Char>
std::size_t formatLength(const Char* format) {
    std::size_t n = 0;
    while (format[n]) ++n;
    return n;
}

// Prints `format` to `stream`, stamped by the line-start rule, and flushes both streams.
template <class Char>
int stampAndPrint(std::FILE* stream, const Char* format, va_list args) {
    if (!format || !format[0]) return 0;
    std::size_t length = formatLength(format);
    // One atomic step reads whether this call begins a line and records whether the next one will.
    // The format decides, not the printed text.
    bool previous = lineStart.exchange(format[length - 1] == static_cast<Char>('\n'));
    Char stamped[kStampBufferLength];
    const Char* effective = format;
    // The stamp goes in front of the format itself, which works because it contains no percent
    // sign. Stamp, format and terminator must fit in 512 characters, so a format of up to 498 is
    // stamped and a longer one is printed without.
    if (previous && length + kStampLength < kStampBufferLength) {
        writeStamp(stamped);
        for (std::size_t i = 0; i <= length; ++i) stamped[kStampLength + i] = format[i];
        effective = stamped;
    }
    if (heldLog != nullptr) {
        if (stream == stdout) {
            StringSink held(*heldLog);
            if constexpr (sizeof(Char) == 2) {
                return static_cast<int>(platform::formatToSink(held, effective, nullptr, args));
            } else {
                return static_cast<int>(platform::formatToSink(held, nullptr, effective, args));
            }
        }
        writeHeldLog();
    }
    // The stream lock spans the whole format, so pieces that reach the sink one by one cannot mix
    // with another thread's output. fwrite takes the same lock again, which works because it is
    // recursive.
    StreamSink sink(stream);
    ::flockfile(stream);
    std::size_t written;
    if constexpr (sizeof(Char) == 2) {
        written = platform::formatToSink(sink, effective, nullptr, args);
    } else {
        written = platform::formatToSink(sink, nullptr, effective, args);
    }
    ::funlockfile(stream);
    std::fflush(stdout);
    std::fflush(stderr);
    return static_cast<int>(written);
}

}  // namespace

int logWide(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = stampAndPrint(stdout, format, args);
    va_end(args);
    return n;
}

int logNarrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = stampAndPrint(stdout, format, args);
    va_end(args);
    return n;
}

int logToStream(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = 0;
    if (stream == stdout || stream == stderr) {
        n = stampAndPrint(stream, format, args);
    } else if (stream && format) {
        // Other streams get no stamp and no flush, and leave the line-start flag alone.
        StreamSink sink(stream);
        n = static_cast<int>(platform::formatToSink(sink, nullptr, format, args));
    }
    va_end(args);
    return n;
}

int logText(std::FILE* stream, const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    constexpr std::size_t kPiece = 4096;  // the formatter's largest precision
    std::size_t length = std::strlen(text);
    const bool finished = text[length - 1] == '\n';
    if (finished) --length;
    int n = 0;
    std::size_t done = 0;
    // A text of 10000 characters ending in a newline goes out as 4096, 4096 and 1807 characters,
    // the last with the newline. The first piece takes the stamp if one is due. Its format has no
    // newline, so the pieces after it count as continuations, and the newline in the last format
    // marks the line as finished.
    while (length - done > kPiece) {
        n += logToStream(stream, "%.*s", static_cast<int>(kPiece), text + done);
        done += kPiece;
    }
    if (finished) return n + logToStream(stream, "%.*s\n", static_cast<int>(length - done), text + done);
    if (length > done) n += logToStream(stream, "%.*s", static_cast<int>(length - done), text + done);
    return n;
}

DeferredLog::DeferredLog() : active_(heldLog == nullptr) {
    // Inside another one, that one holds the lines.
    if (!active_) return;
    held_.reserve(4096);
    // heldLog is per thread and points into this object, so the object must be destroyed on the
    // thread that built it.
    heldLog = &held_;
}

DeferredLog::~DeferredLog() {
    if (!active_) return;
    // Has to run while heldLog is still set, since writeHeldLog does nothing once it is null.
    writeHeldLog();
    heldLog = nullptr;
}

bool logLineStartForTesting() { return lineStart.load(); }
void setLogLineStartForTesting(bool atLineStart) { lineStart.store(atLineStart); }

}  // namespace kova
