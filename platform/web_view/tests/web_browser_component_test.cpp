// The browser component against the real host: WebKitGTK under a private Xvfb.
#include "kova/web/web_browser_component.h"
#include "kova/platform/windows/window_frame.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "web_view_test_support.h"
#include "tests/support/loopback_port.h"

namespace kova::web {
namespace {

using testing::controlEvaluate;
using testing::controlRequest;
using testing::pumpUntil;

std::vector<std::byte> bytesOf(const std::string& text) {
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// Pages served from memory by path; everything else is not found.
struct Site {
    std::map<juce::String, WebResource> files;
    std::vector<juce::String> requests;

    void add(const juce::String& path, const std::string& text, const juce::String& mime) {
        files[path] = WebResource{bytesOf(text), mime};
    }
    WebBrowserOptions::ResourceProvider provider() {
        return [this](const juce::String& path) -> std::optional<WebResource> {
            requests.push_back(path);
            const auto it = files.find(path);
            if (it == files.end())
                return std::nullopt;
            return it->second;
        };
    }
};

// Records the page callbacks; the guard answer and the error-page answer are settable.
class RecordingBrowser : public WebBrowserComponent {
public:
    using WebBrowserComponent::WebBrowserComponent;
    bool pageAboutToLoad(const juce::String& url) override {
        aboutToLoad.push_back(url);
        return !url.startsWith("https://example.invalid");
    }
    void pageFinishedLoading(const juce::String& url) override { finished.push_back(url); }
    bool pageLoadHadNetworkError(const juce::String& info) override {
        errors.push_back(info);
        return showErrorPage;
    }
    std::vector<juce::String> aboutToLoad, finished, errors;
    bool showErrorPage = true;
};

constexpr const char* kIndex = R"(<!doctype html><html><head>
<script>window.inlineSawUserScript = (typeof window.userScriptRan !== "undefined");</script>
<style>html,body{margin:0;height:100%;background:#d01020}</style></head>
<body><div id="box" style="position:absolute;left:0;top:0;width:200px;height:200px;background:#20c040"></div>
<script type="module">
import { answer } from "./lib.mjs";
window.moduleAnswer = answer;
fetch("/data.json").then(r => r.json()).then(j => { window.fetched = j.value; });
</script>
<script>
window.callNative = function (name, params, resultId) {
  return new Promise(resolve => {
    const token = window.__JUCE__.backend.addEventListener("__juce__complete", e => {
      if (e.promiseId !== resultId) return;
      window.__JUCE__.backend.removeEventListener(token);
      resolve(e.result);
    });
    window.__JUCE__.backend.emitEvent("__juce__invoke", { name, params, resultId });
  });
};
window.ticks = 0; setInterval(() => { window.ticks++; }, 50);
</script></body></html>)";

class WebBrowserFlow : public ::testing::Test {
protected:
    // The web view's profile of this test, removed with it so that runs leave no folders behind.
    const juce::File dataFolder = juce::File::createTempFile("kova-webview-data");
    void TearDown() override { dataFolder.deleteRecursively(); }
    void SetUp() override {
        testing::ensureDesktop();
        site.add("/", kIndex, "text/html");
        site.add("/lib.mjs", "export const answer = 42;", "text/javascript");
        site.add("/data.json", R"({"value":"from the provider"})", "application/json");
    }

    WebBrowserComponent::Options baseOptions() {
        return WebBrowserComponent::Options{}
            .withBackend(WebBrowserComponent::Options::Backend::webview2)
            .withKeepPageLoadedWhenBrowserIsHidden()
            .withWinWebView2Options(WebBrowserComponent::Options::WinWebView2{}
                                        .withUserDataFolder(dataFolder)
                                        .withBackgroundColour(juce::Colours::black))
            .withResourceProvider(site.provider())
            .withUserScript("window.userScriptRan = true;");
    }

    bool loaded(RecordingBrowser& browser) {
        return pumpUntil([&] {
            return !browser.finished.empty() && browser.finished.back() == WebBrowserComponent::getResourceProviderRoot();
        });
    }

    Site site;
};

TEST_F(WebBrowserFlow, ServesThePageAndCarriesNativesAndEvaluations) {
    int echoCalls = 0;
    auto options = baseOptions().withNativeFunction(
        "echo", [&](const juce::Array<juce::var>& args, WebBrowserOptions::NativeFunctionCompletion done) {
            ++echoCalls;
            done(args.isEmpty() ? juce::var() : args[0]);
            done("a second answer is dropped");
        });
    RecordingBrowser browser(options);
    testing::TestWindow window(browser, 640, 480);
    browser.goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(loaded(browser));

    EXPECT_EQ(controlEvaluate("window.inlineSawUserScript"), juce::var(true));
    EXPECT_TRUE(pumpUntil([&] { return controlEvaluate("window.fetched || null") == juce::var("from the provider"); }));
    EXPECT_EQ(controlEvaluate("window.moduleAnswer"), juce::var(42));
    EXPECT_EQ(controlEvaluate("JSON.stringify(window.__JUCE__.initialisationData.__juce__functions)"), juce::var("[\"echo\"]"));

    controlEvaluate("window.callNative('echo', [{\"k\":[1,2]}], 7).then(r => { window.echoed = r; }); 0");
    ASSERT_TRUE(pumpUntil([&] { return controlEvaluate("JSON.stringify(window.echoed || null)") == juce::var("{\"k\":[1,2]}"); }));
    EXPECT_EQ(echoCalls, 1);
    const juce::var calls = controlRequest(R"({"cmd":"nativeCalls"})").getProperty("calls", {});
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].getProperty("completions", {}), juce::var(1));
    EXPECT_EQ(calls[0]["call"].getProperty("name", {}), juce::var("echo"));

    std::optional<WebBrowserComponent::EvaluationResult> good, thrown;
    browser.evaluateJavascript("({a: 1, b: [true, 'x']})", [&](WebBrowserComponent::EvaluationResult r) { good = r; });
    browser.evaluateJavascript("throw new Error('boom')", [&](WebBrowserComponent::EvaluationResult r) { thrown = r; });
    ASSERT_TRUE(pumpUntil([&] { return good && thrown; }));
    ASSERT_NE(good->getResult(), nullptr);
    EXPECT_EQ(good->getResult()->getProperty("a", {}), juce::var(1));
    EXPECT_EQ(juce::JSON::toString(good->getResult()->getProperty("b", {}), true), R"([true, "x"])");
    ASSERT_NE(thrown->getError(), nullptr);
    EXPECT_TRUE(thrown->getError()->message.contains("boom"));

    // The page is drawn: its green box over its red page, inside the window.
    sim::Screenshot shot;
    const bool drawn = pumpUntil([&] {
        shot = sim::grabScreen();
        return shot.width > 0 && shot.at(100, 100) == 0x20c040 && shot.at(400, 300) == 0xd01020;
    });
    if (!drawn && shot.width > 0)
        sim::writePng(shot, "/tmp/kova-webview-undrawn-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(drawn) << std::hex << shot.at(100, 100) << " " << shot.at(400, 300);
    sim::writePng(sim::grabScreen(), juce::File::getSpecialLocation(juce::File::tempDirectory)
                                         .getChildFile("kova-webview-page.png").getFullPathName().toStdString());

    // Hidden and shown again, the page keeps running with its state.
    const int before = static_cast<int>(controlEvaluate("window.ticks"));
    window.setVisible(false);
    testing::pumpFor(300);
    window.setVisible(true);
    EXPECT_TRUE(pumpUntil([&] { return static_cast<int>(controlEvaluate("window.ticks")) > before + 3; }));
    EXPECT_EQ(browser.finished.size(), 1u);
}

// A window manager's minimise and restore, in the order openbox takes them. JUCE hears of a
// minimise or a restore only at a configure, reading WM_STATE as it is then; a restore's
// configures may all be read while WM_STATE is still iconic, and the window is mapped, which
// JUCE takes as brought to the front, before WM_STATE turns normal. The configures are JUCE's
// own handling of one, so each is read in its place.
// The show states the window's frame tells its procedures (WM_SIZE), in order, as a procedure
// of its own beside the component's.
class FrameShowStates {
public:
    explicit FrameShowStates(std::uintptr_t window) : window_(reinterpret_cast<kova::platform::HWND>(window)) {
        attached = kova::platform::SetWindowSubclass(window_, &procedure, 1, reinterpret_cast<kova::platform::DWORD_PTR>(this)) !=
                   kova::platform::FALSE;
    }
    ~FrameShowStates() { kova::platform::RemoveWindowSubclass(window_, &procedure, 1); }
    FrameShowStates(const FrameShowStates&) = delete;
    FrameShowStates& operator=(const FrameShowStates&) = delete;

    bool attached = false;
    std::vector<kova::platform::WPARAM> told;

private:
    static kova::platform::LRESULT procedure(kova::platform::HWND window, kova::platform::UINT message,
                                             kova::platform::WPARAM wParam, kova::platform::LPARAM lParam,
                                             kova::platform::UINT_PTR, kova::platform::DWORD_PTR refData) {
        if (message == kova::platform::WM_SIZE)
            reinterpret_cast<FrameShowStates*>(refData)->told.push_back(wParam);
        return kova::platform::DefSubclassProc(window, message, wParam, lParam);
    }

    kova::platform::HWND window_;
};

TEST_F(WebBrowserFlow, ThePageShowsAgainWhenTheWindowManagerSaysTheWindowIsRestoredLast) {
    using testing::setWindowManagerState;
    using State = testing::WindowManagerState;
    struct Restore {
        const char* what;
        bool broughtToFrontWhileIconic;
    };
    const Restore restores[] = {
        {"the last configure read while still iconic", false},
        {"brought to the front too while still iconic", true},
    };
    for (const Restore& restore : restores) {
        SCOPED_TRACE(restore.what);
        RecordingBrowser browser(baseOptions());
        testing::TestWindow window(browser, 640, 480);
        browser.goToURL(WebBrowserComponent::getResourceProviderRoot());
        ASSERT_TRUE(loaded(browser));
        auto visibility = [] { return controlEvaluate("document.visibilityState"); };
        ASSERT_TRUE(pumpUntil([&] { return visibility() == juce::var("visible"); }));
        juce::ComponentPeer* peer = window.getPeer();
        ASSERT_NE(peer, nullptr);
        const auto xid = reinterpret_cast<std::uintptr_t>(peer->getNativeHandle());
        FrameShowStates frame(xid);
        ASSERT_TRUE(frame.attached);

        // Twice: what was told last is kept, so the second minimise is told as well.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            setWindowManagerState(xid, State::iconic);
            peer->handleMovedOrResized();
            ASSERT_TRUE(pumpUntil([&] { return visibility() == juce::var("hidden"); })) << "minimised";
            // A window manager restores a window its frame has seen minimised: a restore
            // written before the frame's reader read the minimise would leave it reading the
            // window as it was, a change it never tells.
            ASSERT_TRUE(pumpUntil([&] { return !frame.told.empty() && frame.told.back() == kova::platform::SIZE_MINIMIZED; }))
                << "the frame tells of the minimise";

            peer->handleMovedOrResized();
            if (restore.broughtToFrontWhileIconic)
                peer->handleBroughtToFront();
            setWindowManagerState(xid, State::normal);
            ASSERT_TRUE(pumpUntil([&] { return visibility() == juce::var("visible"); })) << "restored";
            EXPECT_TRUE(browser.isShowing());
        }
    }
}

TEST_F(WebBrowserFlow, GuardsNavigationsAndReportsFailures) {
    int calls = 0;
    auto options = baseOptions().withNativeFunction("echo", [&](const juce::Array<juce::var>&, WebBrowserOptions::NativeFunctionCompletion done) {
        ++calls;
        done(1);
    });
    RecordingBrowser browser(options);
    testing::TestWindow window(browser, 640, 480);
    browser.goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(loaded(browser));
    controlEvaluate("window.marker = 'still here'; 0");

    // A link to another origin: asked, refused, and the page still shown is reported again.
    controlEvaluate("const a = document.createElement('a'); a.href = 'https://example.invalid/x'; document.body.appendChild(a); a.click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return browser.finished.size() >= 2; }));
    EXPECT_EQ(browser.aboutToLoad.back(), "https://example.invalid/x");
    EXPECT_EQ(browser.finished.back(), WebBrowserComponent::getResourceProviderRoot());
    EXPECT_EQ(controlEvaluate("window.marker"), juce::var("still here"));

    // A new window is never opened.
    controlEvaluate("window.open('juce://juce.backend/other'); 0");

    // A document of another origin, loaded past the guard, cannot reach the natives.
    controlRequest(R"({"cmd":"forceLoad","url":"data:text/html,<script>window.__JUCE__.backend.emitEvent('__juce__invoke',{name:'echo',params:[],resultId:1})</script>"})");
    ASSERT_TRUE(pumpUntil([&] { return browser.finished.back().startsWith("data:text/html"); }));
    testing::pumpFor(500);
    EXPECT_EQ(calls, 0);

    // A failed load reaches the error callback; its answer true shows the plain-text page.
    // A loopback port nothing listens on (low ports are refused by the browser itself).
    browser.goToURL("http://127.0.0.1:65530/");
    ASSERT_TRUE(pumpUntil([&] { return !browser.errors.empty(); }));
    EXPECT_TRUE(browser.errors.back().startsWith("Error code: ")) << browser.errors.back();
    ASSERT_TRUE(pumpUntil([&] { return browser.finished.back().startsWith("data:text/plain"); }));
    EXPECT_TRUE(juce::URL::removeEscapeChars(browser.finished.back()).contains(browser.errors.back()));

    // The web process is a child of the host, and ends through the API.
    const int webProcess = static_cast<int>(controlRequest(R"({"cmd":"webProcessPid"})").getProperty("pid", 0));
    ASSERT_GT(webProcess, 0);
    EXPECT_TRUE(juce::File("/proc/" + juce::String(webProcess)).isDirectory());
    controlRequest(R"({"cmd":"terminateWebProcess"})");
    ASSERT_TRUE(pumpUntil([&] { return browser.errors.size() >= 2; }));
    EXPECT_EQ(browser.errors.back(),
              "ProcessFailed kind=RENDER_PROCESS_EXITED reason=2 exitCode=unavailable process=WebKitWebProcess");

    // Failure kinds WebKit has no process for come through the host's fault hook.
    controlRequest(R"({"cmd":"injectFailure","kind":"GPU_PROCESS_EXITED","reason":"3","exitCode":"1","process":"gpu"})");
    ASSERT_TRUE(pumpUntil([&] { return browser.errors.size() >= 3; }));
    EXPECT_EQ(browser.errors.back(), "ProcessFailed kind=GPU_PROCESS_EXITED reason=3 exitCode=1 process=gpu");

    // The host itself killed: the view is gone, and evaluations answer at once with an error.
    const int host = browser.getBrowserProcessId();
    ASSERT_GT(host, 0);
    ::kill(host, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return browser.errors.back().startsWith("ProcessFailed kind=BROWSER_PROCESS_EXITED"); }));
    EXPECT_EQ(browser.errors.back(),
              "ProcessFailed kind=BROWSER_PROCESS_EXITED reason=3 exitCode=137 process=kova-webview-host");
    bool answered = false;
    browser.evaluateJavascript("1", [&](WebBrowserComponent::EvaluationResult r) { answered = r.getError() != nullptr; });
    EXPECT_TRUE(answered);
}

TEST_F(WebBrowserFlow, AnswersAfterTheComponentIsGoneAreDropped) {
    WebBrowserOptions::NativeFunctionCompletion kept;
    auto options = baseOptions().withNativeFunction(
        "later", [&](const juce::Array<juce::var>&, WebBrowserOptions::NativeFunctionCompletion done) { kept = done; });
    bool evaluated = false;
    {
        RecordingBrowser browser(options);
        testing::TestWindow window(browser, 320, 240);
        browser.goToURL(WebBrowserComponent::getResourceProviderRoot());
        ASSERT_TRUE(loaded(browser));
        controlEvaluate("window.callNative('later', [], 3); 0");
        ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(kept); }));
        // A slow script whose answer comes after the component is gone.
        browser.evaluateJavascript("const end = Date.now() + 300; while (Date.now() < end) {} 1",
                                   [&](WebBrowserComponent::EvaluationResult) { evaluated = true; });
    }
    kept("too late");
    testing::pumpFor(800);
    EXPECT_FALSE(evaluated);
}


bool loopbackPortListens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST_F(WebBrowserFlow, TheDebuggingPortOfTheBrowserArgumentsOpensTheLoopbackInspector) {
    const int port = kova::test::unusedLoopbackPort();
    ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", ("--remote-debugging-port=" + std::to_string(port)).c_str(), 1);
    RecordingBrowser browser(baseOptions());
    ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    testing::TestWindow window(browser, 320, 240);
    browser.goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(loaded(browser));
    EXPECT_TRUE(pumpUntil([&] { return loopbackPortListens(port); }, 30000));
}

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

TEST_F(WebBrowserFlow, AWithheldPageShowsTheBlackBackgroundAndLargeBodiesArriveWhole) {
    // 64 MiB through a memory file; its time in the page and the application's peak memory
    // are written out, not judged.
    std::vector<std::byte> big(64u * 1024u * 1024u);
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<std::byte>(i / 4096);
    site.files["/big.bin"] = WebResource{std::move(big), "application/octet-stream"};
    site.add("/withheld", "", "text/html");
    RecordingBrowser browser(baseOptions());
    testing::TestWindow window(browser, 640, 480);
    browser.goToURL(WebBrowserComponent::getResourceProviderRoot() + "withheld");
    ASSERT_TRUE(pumpUntil([&] { return !browser.finished.empty(); }));
    ASSERT_TRUE(pumpUntil([&] {
        const sim::Screenshot shot = sim::grabScreen();
        return shot.width > 0 && shot.at(100, 100) == 0x000000 && shot.at(600, 440) == 0x000000;
    }));

    const long idleKiB = peakResidentKiB();
    controlEvaluate("window.started = performance.now(); fetch('/big.bin').then(r => r.arrayBuffer()).then(b => {"
                    " const v = new Uint8Array(b); let sum = 0; for (let i = 0; i < v.length; i += 4096) sum += v[i];"
                    " window.bigResult = {size: b.byteLength, sum: sum, ms: performance.now() - window.started}; }); 0");
    ASSERT_TRUE(pumpUntil([&] { return controlEvaluate("window.bigResult ? 1 : 0") == juce::var(1); }));
    const juce::var result = controlEvaluate("window.bigResult");
    EXPECT_EQ(result.getProperty("size", {}), juce::var(64 * 1024 * 1024));
    long expectedSum = 0;
    for (long i = 0; i < 16384; ++i)
        expectedSum += i % 256;
    EXPECT_EQ(static_cast<long>(static_cast<double>(result.getProperty("sum", {}))), expectedSum);
    std::printf("[ numbers  ] 64 MiB served in %.1f ms; application peak %ld KiB above the page's start\n",
                static_cast<double>(result.getProperty("ms", {})), peakResidentKiB() - idleKiB);
}

}  // namespace
}  // namespace kova::web
