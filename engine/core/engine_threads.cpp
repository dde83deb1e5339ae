/*
 * Pairs each started thread with an event that is set once its body returns; the event's handle is
 * also the key to the std::thread in a shared table. Starting adds the entry, and closing takes it
 * out, joins the thread and closes the handle. One mutex guards the table and the injected
 * failures.
 */
#include "engine/core/engine_threads.h"

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

struct ThreadTable {
    std::mutex mutex;
    std::map<p::HANDLE, std::thread> threads;
    std::map<std::string, p::DWORD> injected;
};

ThreadTable& table() {
    static ThreadTable* t = new ThreadTable();  // outlives every engine thread
    return *t;
}

}  // namespace

p::HANDLE startEngineThread(const char* name, std::function<void()> body, p::DWORD* error) {
    ThreadTable& t = table();
    std::lock_guard lock(t.mutex);
    auto injected = t.injected.find(name != nullptr ? name : "");
    if (injected != t.injected.end()) {
        // Removed on use, so one injection fails a single start.
        const p::DWORD code = injected->second;
        t.injected.erase(injected);
        if (error != nullptr) *error = code;
        p::SetLastError(code);
        return nullptr;
    }
    // Manual reset: once set it stays signalled, so repeated waits on a finished thread succeed.
    p::HANDLE done = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (done == nullptr) {
        if (error != nullptr) *error = p::GetLastError();
        return nullptr;
    }
    try {
        t.threads.emplace(done, std::thread([done, body = std::move(body)] {
                              body();
                              p::SetEvent(done);
                          }));
    } catch (const std::system_error&) {
        p::CloseHandle(done);
        if (error != nullptr) *error = 8;
        // Set after CloseHandle, which could otherwise change the last error.
        p::SetLastError(8);
        return nullptr;
    }
    return done;
}

void closeEngineThread(p::HANDLE thread) {
    if (thread == nullptr) return;
    std::thread worker;
    {
        ThreadTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.threads.find(thread);
        if (it != t.threads.end()) {
            worker = std::move(it->second);
            t.threads.erase(it);
        }
    }
    // Joined outside the lock, so other threads can be started or closed meanwhile. The handle is
    // closed only afterwards because the worker still signals it after its body.
    if (worker.joinable()) worker.join();
    p::CloseHandle(thread);
}

void failEngineThreadStartForTesting(const char* name, p::DWORD error) {
    ThreadTable& t = table();
    std::lock_guard lock(t.mutex);
    if (error == 0) {
        t.injected.erase(name);
    } else {
        t.injected[name] = error;
    }
}

}  // namespace kova
