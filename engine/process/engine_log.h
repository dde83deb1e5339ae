// The engine's one log: standard output, every new line stamped with the local time.
#pragma once

#include <cstdio>
#include <string>

namespace kova {

// Stamped printf-style logging; every call flushes standard output and standard error.
// Formats follow the Windows C runtime (see kova::platform::formatToSink): wide formats
// are UTF-16 (%ls and %s take char16_t text, %hs narrow text), and "l" is 32-bit.
int logWide(const char16_t* format, ...);
int logNarrow(const char* format, ...);
// Stamps only when `stream` is standard output or standard error; plain printf otherwise.
int logToStream(std::FILE* stream, const char* format, ...);
// Logs `text` as it is, as logToStream would. Only a format's own newline ends a line, so
// "%s" with a finished line would leave the next line unstamped; here the text's own end
// counts. An empty text prints nothing and leaves the flag alone.
int logText(std::FILE* stream, const char* text);

// "%LOCALAPPDATA%\KOVA" (created when missing); empty when LOCALAPPDATA is unset or empty.
std::u16string engineLogDirectory();
bool redirectLogToProcessFile();
bool claimEngineLog();
unsigned removeStaleEngineLogs(const std::u16string& directory);
void setLogBuffering();
bool processMayBeAlive(unsigned long processId);

// While one is alive, this thread's standard-output log lines are formatted and stamped as
// usual but held, and written in one go when it ends: a graph mutation's lines leave the
// audio thread's park before they reach the stream. Anything else the thread logs first
// writes what is held, so the order of lines stays.
class DeferredLog {
public:
    DeferredLog();
    ~DeferredLog();
    DeferredLog(const DeferredLog&) = delete;
    DeferredLog& operator=(const DeferredLog&) = delete;

private:
    std::string held_;
    bool active_;
};

// Test hook: the line-start flag shared by the three log functions.
bool logLineStartForTesting();
void setLogLineStartForTesting(bool atLineStart);

}  // namespace kova
