// The desktop shell's window collection (CLSID_ShellWindows), a local-server class: the
// session's shell answers it over a socket of the world, so what it starts runs as the shell
// does (its token and session), never as the caller. Only the chain that asks the desktop to
// run a program exists: FindWindowSW for the desktop, the top-level browser service, the
// active view, its background object and that object's application with its ShellExecute.
// Interfaces are thin: dispatch objects carry only IUnknown, each interface only the methods
// of that chain.
#pragma once

#include "kova/platform/system/automation.h"
#include "kova/platform/com.h"

namespace kova::platform {

using REFGUID = const GUID&;

// The class's server could not be reached (no shell of this session answers).
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
// The server went away while the caller held its objects.
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);

class IDispatch : public IUnknown {
protected:
    ~IDispatch() = default;
};

constexpr int SWC_DESKTOP = 8;
constexpr int SWFO_NEEDDISPATCH = 1;

class IShellWindows : public IDispatch {
public:
    // The window of class `swClass` (only SWC_DESKTOP exists): its handle, and with
    // SWFO_NEEDDISPATCH its dispatch object. No such window → S_FALSE and nulls.
    virtual HRESULT FindWindowSW(VARIANT* location, VARIANT* locationRoot, int swClass, LONG* hwnd, int options,
                                 IDispatch** dispatch) = 0;

protected:
    ~IShellWindows() = default;
};

class IServiceProvider : public IUnknown {
public:
    virtual HRESULT QueryService(REFGUID service, REFIID iid, void** object) = 0;

protected:
    ~IServiceProvider() = default;
};

class IShellView;

class IShellBrowser : public IUnknown {
public:
    virtual HRESULT QueryActiveShellView(IShellView** view) = 0;

protected:
    ~IShellBrowser() = default;
};

constexpr UINT SVGIO_BACKGROUND = 0;

class IShellView : public IUnknown {
public:
    // SVGIO_BACKGROUND only: the view's background object as IDispatch or IShellFolderViewDual.
    virtual HRESULT GetItemObject(UINT item, REFIID iid, void** object) = 0;

protected:
    ~IShellView() = default;
};

class IShellFolderViewDual : public IDispatch {
public:
    virtual HRESULT get_Application(IDispatch** application) = 0;

protected:
    ~IShellFolderViewDual() = default;
};

class IShellDispatch2 : public IDispatch {
public:
    // Runs `file` as the shell: arguments and folder VT_BSTR or VT_EMPTY, the verb VT_BSTR
    // ("" or "open") or VT_EMPTY, the show state VT_I4 or VT_EMPTY; another type →
    // DISP_E_TYPEMISMATCH. A program that cannot be started → HRESULT_FROM_WIN32 of why.
    virtual HRESULT ShellExecute(BSTR file, VARIANT arguments, VARIANT directory, VARIANT operation, VARIANT show) = 0;

protected:
    ~IShellDispatch2() = default;
};

extern const CLSID CLSID_ShellWindows;
extern const IID IID_IDispatch;
extern const IID IID_IShellWindows;
extern const IID IID_IServiceProvider;
extern const GUID SID_STopLevelBrowser;
extern const IID IID_IShellBrowser;
extern const IID IID_IShellView;
extern const IID IID_IShellFolderViewDual;
extern const IID IID_IShellDispatch2;

}  // namespace kova::platform
