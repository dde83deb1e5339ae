// The host's end of the socket to the application: framed messages out through a queue
// (the application may be busy writing to us at the same time), frames in as they arrive,
// with any memory files passed beside them.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <string>

#include "frame_codec.h"

namespace kova::web::host {

class HostChannel {
public:
    using MessageHandler = std::function<void(const std::string& json, std::deque<int>& receivedFds)>;

    HostChannel(int fd, MessageHandler onMessage, std::function<void()> onClosed);
    ~HostChannel();
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    void send(const std::string& json);
    // Reads the first message before the main loop runs.
    bool readBlocking(std::string& json);

private:
    static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
    static gboolean onWritable(gint fd, GIOCondition condition, gpointer self);
    bool receiveSome();
    void drain();
    void flush();
    void close();

    int fd_;
    MessageHandler onMessage_;
    std::function<void()> onClosed_;
    FrameDecoder decoder_;
    std::deque<int> receivedFds_;
    std::string outgoing_;
    guint readWatch_ = 0;
    guint writeWatch_ = 0;
    bool closed_ = false;
    // KOVA_WEBVIEW_HOST_TRACE set: every message in and out is written to stderr.
    bool trace_ = false;
};

}  // namespace kova::web::host
