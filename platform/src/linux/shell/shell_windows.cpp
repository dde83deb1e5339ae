// The ShellWindows proxy: every object of the chain lives in the session's desktop shell and
// is named here by the number the shell gave it; the proxies only carry calls there.
#include "kova/platform/shell/shell_windows.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/desktop_shell_wire.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "pipes/named_pipe_internal.h"
#include "system/com_object.h"

namespace kova::platform {

const CLSID CLSID_ShellWindows = {0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellWindows = {0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};
const IID IID_IServiceProvider = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
const GUID SID_STopLevelBrowser = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};
const IID IID_IShellBrowser = {0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellView = {0x000214E3, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellFolderViewDual = {0xE7A1AF80, 0x4D96, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};
const IID IID_IShellDispatch2 = {0xA4C6892C, 0x3BA9, 0x11D2, {0x9D, 0xEA, 0x00, 0xC0, 0x4F, 0xB1, 0x61, 0x62}};

namespace detail {

// The leading NUL puts the name in Linux's abstract socket namespace, so no file is created for
// it. The hashed root separates worlds and the number separates sessions: session 2 ends in
// /desktop-shell/2. Without a root the result is empty, which createShellWindows reports as an
// unregistered class.
std::string desktopShellAddress(DWORD session) {
    const std::string root = simRoot();
    if (root.empty()) return {};
    char world[32];
    std::snprintf(world, sizeof world, "%016zx", std::hash<std::string>{}(root));
    return std::string(1, '\0') + "kova-sim/" + world + "/desktop-shell/" + std::to_string(session);
}

}  // namespace detail

namespace {

// A call that no answer ends is the shell gone, as a dead server's proxy reports it.
constexpr int kAnswerLimitSeconds = 30;

// Owns the socket. The proxies of one chain share it through a shared_ptr, so it closes when the
// last of them is gone, in whatever order the caller releases them.
class ShellConnection {
public:
    explicit ShellConnection(int fd) : fd_(fd) {}
    ~ShellConnection() { ::close(fd_); }
    ShellConnection(const ShellConnection&) = delete;
    ShellConnection& operator=(const ShellConnection&) = delete;

    // The answer's HRESULT, its further fields in `answer`.
    HRESULT call(const std::vector<std::string>& request, std::vector<std::string>& answer) {
        // Held across both send and receive: answers are matched to requests by order alone, so
        // two threads interleaving here would take each other's answers.
        std::lock_guard lock(mutex_);
        std::uint32_t hr = 0;
        if (broken_ || !detail::sendShellFrame(fd_, request) || !detail::receiveShellFrame(fd_, answer) ||
            !detail::parseShellNumber(answer[0], hr)) {
            // Permanent for this connection. After a timeout the late answer could still arrive
            // and be read as the reply to the next request, so later calls fail without touching
            // the socket. An error HRESULT sent by the shell does not come this way and leaves the
            // connection usable.
            broken_ = true;
            answer.clear();
            return RPC_E_DISCONNECTED;
        }
        // Strips the HRESULT, so callers find their own first field at index 0.
        std::vector<std::string> rest(answer.begin() + 1, answer.end());
        answer.swap(rest);
        return static_cast<HRESULT>(hr);
    }

private:
    int fd_;
    std::mutex mutex_;
    bool broken_ = false;
};

using Connection = std::shared_ptr<ShellConnection>;

// What every proxy shares: the connection, the remote object's number and the count.
class Remote {
protected:
    Remote(Connection connection, std::string id) : connection_(std::move(connection)), id_(std::move(id)) {}
    // Virtual because release deletes through a Remote pointer, while the object is one of the
    // derived proxies.
    virtual ~Remote() = default;
    // Relaxed order is enough, as whoever adds a reference already holds one.
    ULONG addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG release() {
        // Acquire-release order makes what other threads did with the object visible before the
        // last one deletes it.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    // A call on this object; the object number an answer names goes to `created`.
    HRESULT call(const std::vector<std::string>& request, std::string* created = nullptr) {
        // The object number goes in right after the verb: "item", "0", iid called on object 4 is
        // sent as "item", "4", "0", iid. The request must therefore hold at least its verb.
        std::vector<std::string> fields(1 + request.size());
        fields[0] = request[0];
        fields[1] = id_;
        std::copy(request.begin() + 1, request.end(), fields.begin() + 2);
        std::vector<std::string> answer;
        const HRESULT hr = connection_->call(fields, answer);
        if (SUCCEEDED(hr) && created != nullptr) {
            std::uint32_t number = 0;
            // Success without a usable object number breaks the protocol, so it is reported as a
            // lost shell and created stays untouched.
            if (answer.empty() || !detail::parseShellNumber(answer[0], number)) return RPC_E_DISCONNECTED;
            *created = answer[0];
        }
        return hr;
    }
    Connection connection_;
    std::string id_;

private:
    // Starts at one, the creator's reference. That is why get_Application and QueryActiveShellView
    // can store a new proxy in the out pointer without calling AddRef.
    std::atomic<ULONG> refs_{1};
};

// Each COM interface declares its own pure AddRef and Release; these overrides send them to the
// one count in Remote, also where a proxy has two interface bases.
#define KOVA_REMOTE_COUNTS                          \
    ULONG AddRef() override { return addRef(); }   \
    ULONG Release() override { return release(); }

// Null and text that cannot be converted both become an empty string, so the callers cannot tell
// them from real empty text.
std::string utf8(const char16_t* text) {
    std::string out;
    if (text != nullptr && !utf16ToUtf8(text, out)) out.clear();
    return out;
}

// An omitted argument arrives as VT_EMPTY and counts as empty text. Apart from that only a BSTR is
// accepted, without any conversion from other variant types.
bool variantText(const VARIANT& value, std::string& out) {
    if (value.vt == VT_EMPTY) {
        out.clear();
        return true;
    }
    if (value.vt != VT_BSTR) return false;
    out = utf8(value.bstrVal);
    return true;
}

// The end of the chain: ShellWindows, desktop, browser, view, folder view, application. Each
// earlier proxy makes the next from a number the shell returns.
class ApplicationProxy final : public IShellDispatch2, Remote {
public:
    ApplicationProxy(Connection c, std::string id) : Remote(std::move(c), std::move(id)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IShellDispatch2) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IShellDispatch2*>(this);
        return S_OK;
    }
    KOVA_REMOTE_COUNTS
    HRESULT ShellExecute(BSTR file, VARIANT arguments, VARIANT directory, VARIANT operation, VARIANT show) override {
        if (file == nullptr || SysStringLen(file) == 0) return E_INVALIDARG;
        std::string args, folder, verb;
        if (!variantText(arguments, args) || !variantText(directory, folder) || !variantText(operation, verb)) {
            return DISP_E_TYPEMISMATCH;
        }
        if (show.vt != VT_EMPTY && show.vt != VT_I4) return DISP_E_TYPEMISMATCH;
        // An omitted show state is sent as 1. The cast keeps the wire number unsigned, so -1 would
        // travel as 4294967295.
        const std::string state = std::to_string(show.vt == VT_I4 ? static_cast<std::uint32_t>(show.lVal) : 1u);
        // The launch happens in the shell's process; the HRESULT returned is the shell's answer,
        // or RPC_E_DISCONNECTED when none came.
        return call({"execute", utf8(file), args, folder, verb, state});
    }
};

class FolderViewProxy final : public IShellFolderViewDual, Remote {
public:
    FolderViewProxy(Connection c, std::string id) : Remote(std::move(c), std::move(id)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IShellFolderViewDual) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IShellFolderViewDual*>(this);
        return S_OK;
    }
    KOVA_REMOTE_COUNTS
    HRESULT get_Application(IDispatch** application) override {
        if (!application) return E_POINTER;
        *application = nullptr;
        std::string id;
        // The new proxy gets the same connection, so it keeps working after this view has been
        // released.
        const HRESULT hr = call({"application"}, &id);
        if (FAILED(hr)) return hr;
        *application = new ApplicationProxy(connection_, id);
        return S_OK;
    }
};

class ViewProxy final : public IShellView, Remote {
public:
    ViewProxy(Connection c, std::string id) : Remote(std::move(c), std::move(id)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IShellView) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IShellView*>(this);
        return S_OK;
    }
    KOVA_REMOTE_COUNTS
    HRESULT GetItemObject(UINT item, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        std::string id;
        // The shell learns the wanted interface as well as the item, so it can refuse before any
        // local proxy exists.
        const HRESULT hr = call({"item", std::to_string(item), guidString(iid)}, &id);
        if (FAILED(hr)) return hr;
        return audio_detail::handOut(new FolderViewProxy(connection_, id), iid, object);
    }
};

class BrowserProxy final : public IShellBrowser, Remote {
public:
    BrowserProxy(Connection c, std::string id) : Remote(std::move(c), std::move(id)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IShellBrowser) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IShellBrowser*>(this);
        return S_OK;
    }
    KOVA_REMOTE_COUNTS
    HRESULT QueryActiveShellView(IShellView** view) override {
        if (!view) return E_POINTER;
        *view = nullptr;
        std::string id;
        const HRESULT hr = call({"view"}, &id);
        if (FAILED(hr)) return hr;
        *view = new ViewProxy(connection_, id);
        return S_OK;
    }
};

// The desktop window's dispatch object, which also provides the browser's services.
class DesktopProxy final : public IDispatch, public IServiceProvider, Remote {
public:
    DesktopProxy(Connection c, std::string id) : Remote(std::move(c), std::move(id)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // IUnknown is answered through the IDispatch base, because the two interface bases have
        // different addresses and COM compares identity by the IUnknown pointer.
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
        } else if (iid == IID_IServiceProvider) {
            *object = static_cast<IServiceProvider*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    KOVA_REMOTE_COUNTS
    HRESULT QueryService(REFGUID service, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        std::string id;
        // The service id is not checked locally; the shell decides whether it offers that service,
        // and its error is passed on unchanged.
        const HRESULT hr = call({"service", guidString(service), guidString(iid)}, &id);
        if (FAILED(hr)) return hr;
        return audio_detail::handOut(new BrowserProxy(connection_, id), iid, object);
    }
};

class ShellWindowsProxy final : public IShellWindows, Remote {
public:
    // The root object is number 0 by convention, the one number that does not come from an answer.
    explicit ShellWindowsProxy(Connection c) : Remote(std::move(c), "0") {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IShellWindows) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IShellWindows*>(this);
        return S_OK;
    }
    KOVA_REMOTE_COUNTS
    HRESULT FindWindowSW(VARIANT* location, VARIANT* locationRoot, int swClass, LONG* hwnd, int options,
                         IDispatch** dispatch) override {
        if (!location || !locationRoot || !hwnd) return E_POINTER;
        // A null dispatch is accepted only when the caller did not ask for the object.
        if ((options & SWFO_NEEDDISPATCH) != 0 && !dispatch) return E_POINTER;
        *hwnd = 0;
        if (dispatch) *dispatch = nullptr;
        std::vector<std::string> answer;
        std::vector<std::string> request = {"find", id_, std::to_string(static_cast<std::uint32_t>(swClass)),
                                            std::to_string(static_cast<std::uint32_t>(options))};
        // Goes to the connection directly, since Remote::call gives back only one object number
        // while this answer holds two fields, the window and then the dispatch object. That is
        // also why id_ is put into the request by hand.
        const HRESULT hr = connection_->call(request, answer);
        // Compared with S_OK rather than tested with FAILED: S_FALSE means no window was found and
        // carries nothing to parse. The caller then sees a zero hwnd and a null dispatch.
        if (hr != S_OK) return hr;
        std::uint32_t window = 0;
        std::uint32_t number = 0;
        if (answer.empty() || !detail::parseShellNumber(answer[0], window)) return RPC_E_DISCONNECTED;
        if ((options & SWFO_NEEDDISPATCH) != 0) {
            // Both fields are checked before either output is written, so a malformed answer
            // leaves the outputs cleared.
            if (answer.size() < 2 || !detail::parseShellNumber(answer[1], number)) return RPC_E_DISCONNECTED;
            *dispatch = static_cast<IDispatch*>(new DesktopProxy(connection_, answer[1]));
        }
        *hwnd = static_cast<LONG>(window);
        return S_OK;
    }
};

}  // namespace

namespace audio_detail {

// Connects to the session's shell and greets it before a proxy is made, so a missing or unwilling
// shell shows up at creation and not at the first FindWindowSW.
HRESULT createShellWindows(REFIID iid, void** object) {
    const std::string address = detail::desktopShellAddress(currentSessionId());
    sockaddr_un addr{};
    // An abstract name needs no terminator, so it may fill sun_path completely.
    if (address.empty() || address.size() > sizeof addr.sun_path) return REGDB_E_CLASSNOTREG;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return E_OUTOFMEMORY;
    addr.sun_family = AF_UNIX;
    address.copy(addr.sun_path, address.size());
    // The exact length matters: an abstract name is every byte up to this length, and passing
    // sizeof addr would add trailing zeros and name a different socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    detail::publishClientSession();  // before the shell looks at this caller's session
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        ::close(fd);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // Bounds each wait for data, so a shell that accepts the connection but stays silent cannot
    // block the caller forever.
    timeval limit{kAnswerLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // From here the connection owns fd and closes it on every return path, so the error returns
    // below need no close of their own.
    auto connection = std::make_shared<ShellConnection>(fd);
    // The shell answers callers of its own session only.
    std::vector<std::string> answer;
    const HRESULT hr = connection->call({"hello"}, answer);
    // A connection lost during the greeting is reported like a server that never started. A
    // refusal the shell states itself keeps its own HRESULT.
    if (hr == RPC_E_DISCONNECTED) return CO_E_SERVER_EXEC_FAILURE;
    if (FAILED(hr)) return hr;
    return audio_detail::handOut(new ShellWindowsProxy(connection), iid, object);
}

}  // namespace audio_detail

}  // namespace kova::platform
