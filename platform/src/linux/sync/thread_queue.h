// The message queue of one thread: posted messages and calls the layer runs on that thread
// (hook procedures) in posting order, with a descriptor readable while the queue is not empty.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kova/platform/windows/windowing.h"

namespace kova::platform::detail {

struct QueuedItem {
    MSG message{};
    std::function<void()> call;  // set: run by the thread that reads the queue, not returned
};

class ThreadQueue {
public:
    ThreadQueue();
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    void post(QueuedItem item);
    bool pop(QueuedItem& item);
    // Readable while something may be queued; the reader empties it before it pops.
    int fd() const { return eventFd_; }
    void clearSignal();

private:
    std::mutex mutex_;
    std::deque<QueuedItem> items_;
    int eventFd_ = -1;
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> currentThreadQueue();

}  // namespace kova::platform::detail
