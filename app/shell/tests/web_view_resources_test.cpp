// Which file a request names in the `ui` folder, and what is served.
#include "app/shell/web_view/web_view_resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "kova/platform/world.h"
#include "tests/support/sim_world.h"

namespace kova::shell {
namespace {

// Builds a small `ui` folder inside a simulated world. The root is its Windows path, as
// serveResource takes it, and hostRoot is the same folder on the host, where the tests write files
// and links directly.
class WebViewResources : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything below writes under hostRoot, so a failed mapping must end the test here.
        ASSERT_TRUE(platform::mapWindowsPath(root, hostRoot));
        // Creates the folder itself and, in it, a directory named like a script. A request for
        // "/x.js" then finds an entry that is not a file and must get nothing.
        std::filesystem::create_directories(hostRoot + "/x.js");
        // Checked before the first file is written: the mapped folder has to lie under this
        // world's root.
        ASSERT_EQ(hostRoot.rfind(world.root(), 0), 0u);
        std::filesystem::create_directories(hostRoot + "/a");
        write("index.html", "<html>entry</html>");
        write("LOGO.PNG", "png bytes");
        write("app.css", "body{}");
        // A file beside the folder, which no request may reach.
        std::ofstream(hostRoot + "/../secret.txt") << "secret";
    }
    // The parent folder must exist already, because ofstream creates none.
    void write(const std::string& name, const std::string& text) { std::ofstream(hostRoot + "/" + name) << text; }

    struct Row {
        const char* path;
        const char* served;  // nullptr: no resource
        const char* mime;
    };
    // Taking the array by reference lets the compiler deduce the row count. The mime column is
    // read only for rows that expect a resource.
    template <std::size_t N>
    void expectServed(const Row (&rows)[N]) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path);
            const auto served = serveResource(root, row.path);
            if (row.served == nullptr) {
                EXPECT_FALSE(served.has_value());
            } else {
                // Guards the uses of the value below; an empty optional must not be dereferenced.
                ASSERT_TRUE(served.has_value());
                EXPECT_EQ(text(served), row.served);
                EXPECT_EQ(served->mimeType, row.mime);
            }
        }
    }

    // Call only with a value present. The length is passed explicitly, so zero bytes in the data
    // do not cut the text short.
    static std::string text(const std::optional<ServedResource>& r) {
        return std::string(reinterpret_cast<const char*>(r->data.data()), r->data.size());
    }

    test::SimWorld world;
    const std::u16string root = u"C:\\Program Files\\KOVA\\ui";
    std::string hostRoot;
};

// A path with no "." is a route of the page and gets the entry, index.html. A path with one names
// a file, which must exist inside the folder. The query is cut off first, so "/index.html?x=1.2"
// finds index.html. Climbing is judged by where it ends: "/a/./../index.html" stays inside and is
// served, while "/a/../../x" leaves the folder and is not.
TEST_F(WebViewResources, RequestPathsTable) {
    const Row rows[] = {
        {"", "<html>entry</html>", "text/html"},
        {"/", "<html>entry</html>", "text/html"},
        {"/mixer?tab=2", "<html>entry</html>", "text/html"},
        {"/index.html?x=1.2", "<html>entry</html>", "text/html"},
        {"/missing.js", nullptr, nullptr},
        {"/LOGO.PNG", "png bytes", "image/png"},
        {"/app.css", "body{}", "text/css"},
        // Names carry no case, as on Windows' volumes.
        {"/APP.CSS", "body{}", "text/css"},
        {"/logo.png", "png bytes", "image/png"},
        {"/Index.HTML", "<html>entry</html>", "text/html"},
        {"/../secret.txt", nullptr, nullptr},
        {"/a/../../x", nullptr, nullptr},
        {"/a/../../secret.txt", nullptr, nullptr},
        {"/C:/Windows/win.ini", nullptr, nullptr},
        {"//server/share/x", nullptr, nullptr},
        {"/x.js", nullptr, nullptr},
        // No "." in them and not decoded: the page's entry, never a file of the machine.
        {"/etc/passwd", "<html>entry</html>", "text/html"},
        {"/%2e%2e/x", "<html>entry</html>", "text/html"},
        {"/a/./../index.html", "<html>entry</html>", "text/html"},
    };
    expectServed(rows);
}

// An empty result alone would not show whether the disk had been consulted. The map step is
// therefore wrapped to record each host path it produces, and any recorded path must lie inside
// the folder. Recording none at all passes too.
TEST_F(WebViewResources, AbsoluteAndClimbingPathsNeverReachTheFileSystem) {
    ResourceFiles files = ResourceFiles::system();
    std::vector<std::string> mapped;
    // Copied before files.map is replaced; calling files.map from inside its own replacement would
    // recurse without end.
    const auto map = files.map;
    files.map = [&](const std::u16string& windowsPath) {
        const std::string host = map(windowsPath);
        mapped.push_back(host);
        return host;
    };
    // The colon matters twice on Windows: it follows a drive letter, and in "/x:stream" it names
    // an alternate data stream of a file.
    for (const char* path : {"/../secret.txt", "/C:/Windows/win.ini", "//server/share/x", "/a/../../x", "/x:stream"})
        EXPECT_FALSE(serveResource(root, path, files).has_value()) << path;
    // The trailing slash belongs to the check: without it a sibling folder whose name merely
    // starts with "ui" would pass.
    for (const std::string& host : mapped)
        EXPECT_EQ(host.rfind(hostRoot + "/", 0), 0u) << host;
}

// What a link in the folder finally names decides: inside the folder it serves, outside the
// folder or the world it is no file of the page.
TEST_F(WebViewResources, OnlyFilesWhoseFinalPathIsInsideTheFolderAreServed) {
    // The process id in the name keeps parallel runs from sharing this file.
    const std::string outsideWorld = ::testing::TempDir() + "kova-outside-world-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(outsideWorld) << "outside the world";
    std::filesystem::create_directories(hostRoot + "/../beside");
    std::ofstream(hostRoot + "/../beside/other.css") << "beside";
    namespace fs = std::filesystem;
    fs::create_symlink(hostRoot + "/../secret.txt", hostRoot + "/secret.txt");
    fs::create_symlink(outsideWorld, hostRoot + "/world.txt");
    // Here a directory is the link, so "/beside/other.css" leaves the folder in the middle of its
    // path and not at its last name.
    fs::create_symlink(hostRoot + "/../beside", hostRoot + "/beside");
    // A relative target is resolved from the link's own folder, so this one stays inside.
    fs::create_symlink("app.css", hostRoot + "/same.css");
    // A directory link that stays inside: "/b/inner.js" and "/a/inner.js" lead to the same file.
    fs::create_symlink(hostRoot + "/a", hostRoot + "/b");
    write("a/inner.js", "inner");
    fs::create_symlink(hostRoot + "/../secret.txt", hostRoot + "/route");
    struct LinkRow {
        const char* path;
        const char* served;  // nullptr: no resource
    };
    const LinkRow rows[] = {
        {"/secret.txt", nullptr},
        {"/world.txt", nullptr},
        {"/beside/other.css", nullptr},
        {"/same.css", "body{}"},
        {"/b/inner.js", "inner"},
        {"/a/inner.js", "inner"},
        // No "." in it: a link out is no file, so the route loads the entry.
        {"/route", "<html>entry</html>"},
    };
    for (const LinkRow& row : rows) {
        SCOPED_TRACE(row.path);
        const auto served = serveResource(root, row.path);
        if (row.served == nullptr) {
            EXPECT_FALSE(served.has_value());
        } else {
            ASSERT_TRUE(served.has_value());
            EXPECT_EQ(text(served), row.served);
        }
    }
    // An entry that is itself a link out serves nothing, not even to a route.
    fs::remove(hostRoot + "/index.html");
    fs::create_symlink(hostRoot + "/../secret.txt", hostRoot + "/index.html");
    EXPECT_FALSE(serveResource(root, "/").has_value());
    EXPECT_FALSE(serveResource(root, "/mixer").has_value());
    // The file lies outside the simulated world, so the test removes it itself.
    fs::remove(outsideWorld);
}

// Names are looked up as Windows does, without regard to case, and still only inside.
TEST_F(WebViewResources, NamesAreFoundWithoutRegardToCase) {
    // The folder is spelled with a capital, so "/scripts/Demo.js" and "/SCRIPTS/DEMO.JS" match
    // only if directory names ignore case as well as file names.
    std::filesystem::create_directories(hostRoot + "/Scripts");
    write("Scripts/demo.js", "demo");
    write("a/inner.js", "inner");
    // "/link.TXT" matches this name once case is ignored, yet its target lies outside, so the
    // looser match must not open a way out.
    std::filesystem::create_symlink(hostRoot + "/../secret.txt", hostRoot + "/Link.txt");
    const Row rows[] = {
        {"/logo.png", "png bytes", "image/png"},
        {"/APP.CSS", "body{}", "text/css"},
        {"/Index.HTML", "<html>entry</html>", "text/html"},
        {"/SCRIPTS/DEMO.JS", "demo", "text/javascript"},
        {"/scripts/Demo.js?v=2", "demo", "text/javascript"},
        {"/A/Inner.JS", "inner", "text/javascript"},
        {"/Scripts/missing.js", nullptr, nullptr},
        {"/../SECRET.TXT", nullptr, nullptr},
        {"/A/../../Secret.txt", nullptr, nullptr},
        {"/link.TXT", nullptr, nullptr},
    };
    expectServed(rows);
}

// The limit is inclusive: a file of exactly kMaxResourceBytes is served whole, and one byte more
// gives no resource rather than a shortened one.
TEST_F(WebViewResources, SixtyFourMebibytesAreServedAndOneByteMoreIsNot) {
    write("big.bin", "");
    write("bigger.bin", "");
    // Resizing needs an existing file, which is why the empty ones are written first. It extends
    // them with zero bytes, so no large buffer is needed to fill them.
    std::filesystem::resize_file(hostRoot + "/big.bin", kMaxResourceBytes);
    std::filesystem::resize_file(hostRoot + "/bigger.bin", kMaxResourceBytes + 1);
    const auto big = serveResource(root, "/big.bin");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(static_cast<std::int64_t>(big->data.size()), kMaxResourceBytes);
    // The .bin extension is not in the type table, so the general binary type applies.
    EXPECT_EQ(big->mimeType, "application/octet-stream");
    EXPECT_FALSE(serveResource(root, "/bigger.bin").has_value());
}

TEST_F(WebViewResources, AFailedReadServesNothing) {
    ResourceFiles files = ResourceFiles::system();
    // Only the read step is replaced; the other steps remain the system's. The files exist and are
    // found, so the empty result comes from the read alone.
    files.read = [](const std::string&) { return std::optional<std::vector<std::byte>>(); };
    EXPECT_FALSE(serveResource(root, "/app.css", files).has_value());
    // The entry gets no substitute either when its read fails.
    EXPECT_FALSE(serveResource(root, "/", files).has_value());
}

// Case is ignored, as ".WASM" shows, but the leading dot is required: "html" gets the general
// binary type, as do unknown and empty extensions.
TEST(WebViewMimeTypes, EveryEntryOfTheTable) {
    const std::pair<const char*, const char*> rows[] = {
        {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},           {".otf", "font/otf"},
        {".wasm", "application/wasm"}, {".WASM", "application/wasm"},  {".txt", "application/octet-stream"},
        {"", "application/octet-stream"}, {"html", "application/octet-stream"}};
    for (const auto& [extension, type] : rows)
        EXPECT_EQ(mimeTypeForExtension(extension), type) << extension;
}

}  // namespace
}  // namespace kova::shell
