// The desktop shell of a session as the explorer stand-in serves it, seen from outside the
// product (product code reaches it only through CoCreateInstance of CLSID_ShellWindows).
// It answers the layer processes of this process's session and runs what they ask to
// execute as this process does: CreateProcessW with its own token, session and environment,
// the folder asked for, no inherited handles.
//
// Session 0 has no desktop, so no shell serves there; one shell per session answers.
// Each ShellExecute appends "<file>\t<arguments>\t<folder>\t<verb>\t<show>" to the world's
// "log/desktop-shell.log". The world's policy "desktop-shell-fault" ("<call> <hresult in
// hex>", the call one of find, service, view, item, application, execute) makes that call
// answer the HRESULT instead, as a shell whose step fails would.
#pragma once

#include <memory>

namespace kova::platform {

class DesktopShellHost {
public:
    DesktopShellHost();
    ~DesktopShellHost();  // stops answering and drops every caller's objects
    DesktopShellHost(const DesktopShellHost&) = delete;
    DesktopShellHost& operator=(const DesktopShellHost&) = delete;

    // Starts answering on threads of its own; false without a world, in session 0, or when
    // another shell of this session answers already.
    bool start();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kova::platform
