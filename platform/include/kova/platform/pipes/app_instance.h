// One running copy of an application per session, and messages between its copies: what
// Windows programs get from a named kernel object, a window message and a broadcast.
//
// The claim is an abstract socket named for the world, the session and the application; the
// copy holding it receives the command lines later copies hand over. Every copy joins the
// session's bus for the application and hears what the other copies broadcast. Both arrive
// on the instance's own thread; the caller moves them to its message thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kova::platform {

class AppInstance {
public:
    using TextHandler = std::function<void(const std::u16string&)>;

    // Joins the bus at once: broadcasts of other copies reach `onBroadcast` from now on.
    AppInstance(const std::u16string& applicationName, TextHandler onAnotherInstance, TextHandler onBroadcast);
    ~AppInstance();  // leaves the bus, gives the claim up, stops the thread
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // True when this copy now holds the session's claim (also when it held it already).
    bool claim();
    // Hands `commandLine` to the copy holding the claim; returns once that copy has received
    // it. False when no copy holds it.
    bool forward(const std::u16string& commandLine);
    // Sends `message` to every other copy on the bus; answers how many were reached.
    int broadcast(const std::u16string& message);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kova::platform
