// The application's end of the browser host process: starts it with the window it embeds
// into and one end of a socket pair, writes framed messages through a queue (with memory
// files for large bodies), and reads its messages on the message thread through JUCE's
// Linux event loop.
#pragma once

#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <string>

#include "frame_codec.h"

namespace kova::web {

class HostLink {
public:
    using MessageHandler = std::function<void(const std::string& json)>;
    // The host is gone; the text describes how it ended.
    using ExitHandler = std::function<void(const juce::String& description)>;

    HostLink(unsigned long embedWindow, MessageHandler onMessage, ExitHandler onExit);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    bool running() const { return fd_ >= 0; }
    int pid() const { return pid_; }
    void send(const std::string& json);
    // Sends `json` with a memory file holding `body`, which the host maps.
    void sendWithBody(const std::string& json, const void* body, std::size_t size);

    static juce::String hostExecutable();

private:
    struct Outgoing {
        std::string bytes;
        int fd = -1;
    };
    void onReadable();
    void flush();
    void watchWritable(bool on);
    void closeChannel();
    juce::String reapExit();

    MessageHandler onMessage_;
    ExitHandler onExit_;
    int fd_ = -1;
    int writeFd_ = -1;
    int pid_ = 0;
    bool writeWatched_ = false;
    FrameDecoder decoder_;
    std::deque<Outgoing> outgoing_;
};

}  // namespace kova::web
