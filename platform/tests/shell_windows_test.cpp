// The desktop shell's window collection: created only as a local server of this session's
// shell, its chain of objects carried over to the shell, and programs started by the shell.
#include "kova/platform/shell/shell_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kova/platform/shell/desktop_shell_host.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

// Owns one VARIANT from VariantInit to VariantClear. run() takes these by reference, so a single
// object stays responsible for the BSTR inside. Default construction gives VT_EMPTY, which stands
// for an argument left out.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    // Delegating first gives an initialised VARIANT. SysAllocString copies the text, so the
    // destructor frees that copy and not the caller's literal.
    explicit Variant(const char16_t* text) : Variant() {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
    }
    explicit Variant(LONG value) : Variant() {
        v.vt = VT_I4;
        v.lVal = value;
    }
    // VariantClear frees the string of a VT_BSTR and has nothing to free for a number or an empty
    // value.
    ~Variant() { VariantClear(&v); }
};

// Fixture that holds a COM apartment open for the length of each test and places a script as
// run.exe. The script reports its folder and arguments in outPath, which tells whether the shell
// started it.
class ShellWindows : public test::SimWorldTest {
protected:
    void SetUp() override {
        // S_OK means that this call initialised COM on the thread. S_FALSE would mean that an
        // earlier initialisation was still open, so an unbalanced test is noticed here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        fs::create_directories(world.hostPath("C:\\Tools"));
        outPath = world.root() + "/ran.out";
        const std::string script = world.hostPath("C:\\Tools\\run.exe");
        // The output is written to a .part file and then renamed. outPath thus appears complete,
        // which lets ran() wait for mere existence without reading half a file.
        test::writeFile(script, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + outPath + ".part' && mv '" +
                                   outPath + ".part' '" + outPath + "'\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    // The interface pointers are locals of the test body and are released before this runs, while
    // the apartment still exists.
    void TearDown() override { CoUninitialize(); }

    // A policy is a step name and a hexadecimal result: "find 80004005" makes the find step return
    // E_FAIL. The file is put in place while the shell is already running.
    void fault(const std::string& policy) {
        fs::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/desktop-shell-fault", policy + "\n");
    }

    // Asks the desktop to run `file`, step by step; the step that failed and its result.
    struct Outcome {
        // Empty when all steps succeeded.
        std::string step;
        HRESULT hr;
    };
    // Walks from the window collection to the desktop, its browser, view and background object,
    // and from there to the application object that starts programs. Each interface is obtained
    // from the one before, so the walk stops at the first failure and returns that step's name.
    // The names find, service, view, item, application and execute are also the ones fault()
    // understands.
    static Outcome run(const char16_t* file, const Variant& arguments, const Variant& folder, const Variant& verb) {
        ComPtr<IShellWindows> windows;
        HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.putVoid());
        if (FAILED(hr)) return {"create", hr};
        Variant location(LONG{0});
        Variant empty;
        LONG hwnd = 0;
        ComPtr<IDispatch> desktop;
        hr = windows->FindWindowSW(&location.v, &empty.v, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.put());
        // Compared with S_OK and not tested with FAILED, because a window that is not found gives
        // S_FALSE, which counts as success.
        if (hr != S_OK) return {"find", hr};
        // A successful find must deliver both the object and a window handle. If either is missing
        // the step is reported as failed with E_POINTER.
        if (!desktop || hwnd == 0) return {"find", E_POINTER};
        ComPtr<IServiceProvider> services;
        hr = desktop->QueryInterface(IID_IServiceProvider, services.putVoid());
        if (FAILED(hr)) return {"provider", hr};
        ComPtr<IShellBrowser> browser;
        hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid());
        if (FAILED(hr)) return {"service", hr};
        ComPtr<IShellView> view;
        hr = browser->QueryActiveShellView(view.put());
        if (FAILED(hr)) return {"view", hr};
        ComPtr<IDispatch> background;
        hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.putVoid());
        if (FAILED(hr)) return {"item", hr};
        ComPtr<IShellFolderViewDual> folderView;
        hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid());
        if (FAILED(hr)) return {"dual", hr};
        ComPtr<IDispatch> application;
        hr = folderView->get_Application(application.put());
        if (FAILED(hr)) return {"application", hr};
        ComPtr<IShellDispatch2> shell;
        hr = application->QueryInterface(IID_IShellDispatch2, shell.putVoid());
        if (FAILED(hr)) return {"dispatch2", hr};
        BSTR path = SysAllocString(file);
        // The temporary Variant with the show command lives until the end of this statement, so
        // its value is valid during the call. The 1 reappears as the last column of the shell's
        // log.
        hr = shell->ShellExecute(path, arguments.v, folder.v, verb.v, Variant(LONG{1}).v);
        // The caller owns the BSTR and frees it whatever the result.
        SysFreeString(path);
        return {FAILED(hr) ? "execute" : "", hr};
    }

    // The shell starts the program and gives back no process handle, so this polls for the output:
    // 1000 rounds of 10 ms, about ten seconds. An empty string means that nothing appeared in that
    // time.
    std::string ran() {
        for (int i = 0; i < 1000 && !fs::exists(outPath); ++i) ::usleep(10000);
        return test::fileExists(outPath) ? test::readFile(outPath) : "";
    }

    std::string outPath;
};

TEST_F(ShellWindows, TheSessionsShellRunsTheProgramInTheFolderAskedFor) {
    DesktopShellHost shell;
    ASSERT_TRUE(shell.start());
    const Outcome outcome = run(u"C:\\Tools\\run.exe", Variant(), Variant(u"C:\\Tools"), Variant());
    EXPECT_EQ(outcome.step, "");
    EXPECT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(ran(), world.hostPath("C:\\Tools") + "\n");
    // The columns are file, arguments, folder, verb and show command. Arguments and verb were
    // empty variants, hence the two pairs of adjacent tabs.
    EXPECT_EQ(test::readFile(world.root() + "/log/desktop-shell.log"), "C:\\Tools\\run.exe\t\tC:\\Tools\t\t1\n");
}

TEST_F(ShellWindows, ArgumentsAndTheOpenVerbReachTheProgram) {
    DesktopShellHost shell;
    ASSERT_TRUE(shell.start());
    const Outcome outcome = run(u"C:\\Tools\\run.exe", Variant(u"one \"two three\""), Variant(u"C:\\Tools"), Variant(u"open"));
    EXPECT_EQ(outcome.hr, S_OK) << outcome.step;
    // The folder comes first, then one line for each argument. The quoted part arrives as a single
    // argument without its quotes.
    EXPECT_EQ(ran(), world.hostPath("C:\\Tools") + "\none\ntwo three\n");
}

TEST_F(ShellWindows, EachStepsFailureIsItsOwn) {
    const struct {
        const char* policy;  // the shell's failing call, or null
        const char16_t* file;
        const char16_t* verb;  // null: none
        std::string step;
        // HRESULT_FROM_WIN32 puts the error code below 0x8007: 1223 is 0x4C7 and gives the
        // 800704c7 in the policy text.
        HRESULT hr;
    } cases[] = {
        {"find 80004005", u"C:\\Tools\\run.exe", nullptr, "find", E_FAIL},
        {"service 80004002", u"C:\\Tools\\run.exe", nullptr, "service", E_NOINTERFACE},
        {"view 8000ffff", u"C:\\Tools\\run.exe", nullptr, "view", E_UNEXPECTED},
        {"item 80004001", u"C:\\Tools\\run.exe", nullptr, "item", E_NOTIMPL},
        {"application 80070005", u"C:\\Tools\\run.exe", nullptr, "application", E_ACCESSDENIED},
        {"execute 800704c7", u"C:\\Tools\\run.exe", nullptr, "execute", HRESULT_FROM_WIN32(1223)},
        {nullptr, u"C:\\Tools\\missing.exe", nullptr, "execute", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {nullptr, u"C:\\Tools\\run.exe", u"runas", "execute", HRESULT_FROM_WIN32(1155)},
        {"find not-a-number", u"C:\\Tools\\run.exe", nullptr, "", S_OK},
    };
    // One shell serves all the cases, so a changed fault file has to take effect without a
    // restart.
    DesktopShellHost shell;
    ASSERT_TRUE(shell.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : narrow(c.file));
        // The fault and the output of the previous case are both removed. A leftover fault would
        // fail a case that names no policy, and a leftover output would look like a launch.
        fs::remove(world.root() + "/policy/desktop-shell-fault");
        fs::remove(outPath);
        if (c.policy) fault(c.policy);
        const Outcome outcome = run(c.file, Variant(), Variant(u"C:\\Tools"), c.verb ? Variant(c.verb) : Variant());
        EXPECT_EQ(outcome.step, c.step);
        EXPECT_EQ(outcome.hr, c.hr);
        // The last case lands here: a fault whose result is not a number is ignored, so the
        // program runs.
        if (c.hr == S_OK) {
            EXPECT_FALSE(ran().empty());
        } else {
            EXPECT_FALSE(fs::exists(outPath));
        }
    }
}

TEST_F(ShellWindows, CreationNeedsTheLocalServerOfThisSession) {
    ComPtr<IShellWindows> windows;
    // No shell answers yet.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.putVoid()),
              CO_E_SERVER_EXEC_FAILURE);
    DesktopShellHost shell;
    ASSERT_TRUE(shell.start());
    // The second host is refused, and the first one keeps answering the calls below.
    DesktopShellHost second;
    EXPECT_FALSE(second.start()) << "one shell answers a session";
    // The class exists as a local server alone, so asking for an in-process server finds no
    // registration even though a shell is running.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_INPROC_SERVER, IID_IShellWindows, windows.putVoid()),
              REGDB_E_CLASSNOTREG);
    // A non-null outer object asks for aggregation, which is refused although CLSCTX_ALL includes
    // the local server.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, reinterpret_cast<IUnknown*>(&shell), CLSCTX_ALL, IID_IShellWindows,
                               windows.putVoid()),
              CLASS_E_NOAGGREGATION);
    // The server is reached, but the collection does not offer this interface. The next call
    // differs just in the interface asked for and succeeds.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellView, windows.putVoid()), E_NOINTERFACE);
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.putVoid()), S_OK);
    // Another session's callers reach their own session's shell, and there is none.
    ::setenv("KOVA_SIM_SESSION", "2", 1);
    ComPtr<IShellWindows> other;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, other.putVoid()),
              CO_E_SERVER_EXEC_FAILURE);
    // Without a world there is no shell to know of.
    const std::string root = std::getenv("KOVA_SIM_ROOT");
    ::unsetenv("KOVA_SIM_ROOT");
    // The root was copied into a string because the pointer from getenv need not survive unsetenv.
    // EXPECT lets the test go on after a failure, so the variable is restored below.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, other.putVoid()),
              REGDB_E_CLASSNOTREG);
    ::setenv("KOVA_SIM_ROOT", root.c_str(), 1);
    // Session 0 has no desktop to serve.
    ::setenv("KOVA_SIM_SESSION", "0", 1);
    DesktopShellHost servicesSession;
    EXPECT_FALSE(servicesSession.start());
    ::unsetenv("KOVA_SIM_SESSION");
}

TEST_F(ShellWindows, AShellAnswersCallersOfItsOwnSessionOnly) {
    // The shell judges the session a caller runs in, not the one it names for itself.
    test::ChildOptions options;
    // The variable is set for the child process, which makes it the shell of session 7 while this
    // process runs in its own session.
    options.env["KOVA_SIM_SESSION"] = "7";
    test::Child shell(world, test::simTool("app_stub"), {"--shell", "--desktop"}, options);
    // The trailing space ends the number, so pid=12 does not match a record of pid=123.
    const std::string record = "pid=" + std::to_string(shell.pid()) + " ";
    const std::string starts = world.root() + "/log/app-starts.log";
    bool started = false;
    // The start record is the sign that the child is up. The wait lasts up to 2000 rounds of 10
    // ms, about twenty seconds.
    for (int i = 0; i < 2000 && !started; ++i) {
        started = test::fileExists(starts) && test::readFile(starts).find(record) != std::string::npos;
        if (!started) ::usleep(10000);
    }
    ASSERT_TRUE(started) << "the shell never started";
    ::setenv("KOVA_SIM_SESSION", "7", 1);
    ComPtr<IShellWindows> windows;
    // The result is kept and checked once the variable is gone, so the claimed session does not
    // reach later tests.
    const HRESULT hr =
        CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.putVoid());
    ::unsetenv("KOVA_SIM_SESSION");
    // Access denied shows that the shell was found and turned the caller away. Without a shell in
    // session 7 the code would be CO_E_SERVER_EXEC_FAILURE, as in the test above.
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_FALSE(windows);
}

TEST_F(ShellWindows, WhatTheChainDoesNotGiveIsRefused) {
    // Held by pointer so that the shell can be destroyed in mid-test while the objects obtained
    // from it are still held.
    auto shell = std::make_unique<DesktopShellHost>();
    ASSERT_TRUE(shell->start());
    ComPtr<IShellWindows> windows;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.putVoid()), S_OK);
    Variant location(LONG{0});
    Variant empty;
    // Starts nonzero so that the zero expected below proves that the call wrote it.
    LONG hwnd = 7;
    ComPtr<IDispatch> dispatch;
    // Window class 0 is not the desktop. Finding nothing gives S_FALSE with a cleared handle and
    // no object, the case run() guards against.
    EXPECT_EQ(windows->FindWindowSW(&location.v, &empty.v, 0, &hwnd, SWFO_NEEDDISPATCH, dispatch.put()), S_FALSE);
    EXPECT_EQ(hwnd, 0);
    EXPECT_FALSE(dispatch);
    ASSERT_EQ(windows->FindWindowSW(&location.v, &empty.v, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, dispatch.put()), S_OK);
    ComPtr<IServiceProvider> services;
    ASSERT_EQ(dispatch->QueryInterface(IID_IServiceProvider, services.putVoid()), S_OK);
    ComPtr<IShellBrowser> browser;
    // First the wrong service with the right interface, then the right service with the wrong
    // interface: both must match.
    EXPECT_EQ(services->QueryService(IID_IShellView, IID_IShellBrowser, browser.putVoid()), E_NOINTERFACE);
    EXPECT_EQ(services->QueryService(SID_STopLevelBrowser, IID_IShellView, browser.putVoid()), E_NOINTERFACE);
    ASSERT_EQ(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.putVoid()), S_OK);
    ComPtr<IShellView> view;
    ASSERT_EQ(browser->QueryActiveShellView(view.put()), S_OK);
    ComPtr<IDispatch> background;
    EXPECT_EQ(view->GetItemObject(1, IID_IDispatch, background.putVoid()), E_INVALIDARG);
    EXPECT_EQ(view->GetItemObject(SVGIO_BACKGROUND, IID_IShellBrowser, background.putVoid()), E_NOINTERFACE);
    // The object is asked for directly as IShellFolderViewDual. That interface derives from
    // IDispatch, so the pointer can hold it.
    ASSERT_EQ(view->GetItemObject(SVGIO_BACKGROUND, IID_IShellFolderViewDual, background.putVoid()), S_OK);
    ComPtr<IShellFolderViewDual> folderView;
    ASSERT_EQ(background->QueryInterface(IID_IShellFolderViewDual, folderView.putVoid()), S_OK);
    ComPtr<IDispatch> application;
    ASSERT_EQ(folderView->get_Application(application.put()), S_OK);
    ComPtr<IShellDispatch2> app;
    ASSERT_EQ(application->QueryInterface(IID_IShellDispatch2, app.putVoid()), S_OK);
    BSTR file = SysAllocString(u"C:\\Tools\\run.exe");
    EXPECT_EQ(SysStringLen(file), 16u);
    // Arguments must be a string or empty, so a number is refused. In the next call the show
    // command is the text "1", which is not converted to a number either.
    EXPECT_EQ(app->ShellExecute(file, Variant(LONG{3}).v, Variant().v, Variant().v, Variant().v), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(app->ShellExecute(file, Variant().v, Variant().v, Variant().v, Variant(u"1").v), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(app->ShellExecute(nullptr, Variant().v, Variant().v, Variant().v, Variant().v), E_INVALIDARG);
    EXPECT_FALSE(fs::exists(outPath));
    // The shell goes away under its callers' objects.
    shell.reset();
    // The pointers can still be called after the shell is gone and report the broken connection.
    // The browser, from another place in the chain, answers the same way.
    EXPECT_EQ(app->ShellExecute(file, Variant().v, Variant().v, Variant().v, Variant().v), RPC_E_DISCONNECTED);
    EXPECT_EQ(browser->QueryActiveShellView(view.put()), RPC_E_DISCONNECTED);
    // Freed here because the last ShellExecute call above still passes it.
    SysFreeString(file);
    EXPECT_FALSE(fs::exists(outPath));
}

}  // namespace
}  // namespace kova::platform
