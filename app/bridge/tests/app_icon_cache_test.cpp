/*
 * Checks the icon cache against real files on the host that stand in for a Windows disk. The usual
 * path is a lookup that splits the requested paths into hits and misses, then mergeAndStore, which
 * joins the engine's reply to the hits and writes new icons to disk. Further tests cover damaged
 * files, failed writes, the sweep of old entries and the client's use of the cache. Modification
 * times are set by hand, because both keys and sweep depend on them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/bridge/native_support/app_icon_cache.h"
#include "app/bridge/engine_client/engine_client.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

// Each test gets a new fixture, and so a cache object that has not merged yet.
class AppIconCacheTest : public kova::test::SimWorldTest {
protected:
    // An executable of the world; `modified` in seconds since 1970.
    std::string makeExe(const std::string& windowsPath, long modified = 1700000000) {
        const std::string host = world.hostPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        kova::test::writeFile(host, "MZ" + windowsPath);
        // The time is set after writing, since the write itself would change it.
        setModified(host, modified);
        return host;
    }

    // Returns nothing because ASSERT_EQ can only be used in a void function. A failure leaves this
    // helper, not the calling test.
    static void setModified(const std::string& host, long seconds) {
        const timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes(host.c_str(), times), 0);
    }

    std::string cacheHostDir() const { return world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\IconCache"); }

    static juce::String request(const std::vector<std::string>& paths) {
        juce::Array<juce::var> list;
        for (const auto& path : paths) list.add(juce::String(path));
        return R"({"cmd":"getAppIcons","paths":)" + juce::JSON::toString(juce::var(list), true) + "}";
    }

    static juce::String engineReply(const std::vector<std::pair<std::string, std::string>>& entries) {
        juce::Array<juce::var> list;
        for (const auto& [path, icon] : entries) {
            auto* object = new juce::DynamicObject();
            object->setProperty("path", juce::String(path));
            object->setProperty("iconPngBase64", juce::String(icon));
            list.add(juce::var(object));
        }
        // Goes through the cache's own reply writer, so the test input has the shape the cache
        // itself produces.
        return AppIconCache::iconReply(list);
    }

    // The base fixture is built before this member, so the simulated world exists when the default
    // folder is worked out.
    AppIconCache cache{AppIconCache::defaultDirectory()};
};

TEST_F(AppIconCacheTest, KeysFollowTheFileAndIgnoreSpellingOfThePath) {
    makeExe("C:\\apps\\player.exe");
    const juce::String key = AppIconCache::keyFor("C:\\apps\\player.exe");
    EXPECT_EQ(key.length(), 64);
    EXPECT_TRUE(key.containsOnly("0123456789abcdef"));
    EXPECT_EQ(AppIconCache::keyFor("C:/apps/player.exe"), key);
    // Whether upper case finds the same file depends on the host's file system, so the comparison
    // is made only where it does.
    if (kova::test::fileExists(world.hostPath("C:\\APPS\\PLAYER.EXE"))) {
        EXPECT_EQ(AppIconCache::keyFor("C:/APPS/PLAYER.EXE"), key);
    }
    // Path and content are the same as before and only the time moves on by 500 seconds, so the
    // changed key must come from the time.
    makeExe("C:\\apps\\player.exe", 1700000500);  // touched
    EXPECT_NE(AppIconCache::keyFor("C:\\apps\\player.exe"), key);
    std::filesystem::create_directories(world.hostPath("C:\\Apps\\folder.exe"));
    // In turn: a relative path, a network share, a wrong extension, an extension without a name, a
    // missing file, a folder and a drive that is not a letter. Each gives an empty key, so no icon
    // can be stored for it.
    for (const char* path : {"apps\\player.exe", "\\\\server\\share\\player.exe", "C:\\a.ex", "C:\\.exe", "C:\\Apps\\missing.exe",
                             "C:\\Apps\\folder.exe", "1:\\apps\\player.exe"}) {
        EXPECT_TRUE(AppIconCache::keyFor(path).isEmpty()) << path;
    }
}

TEST_F(AppIconCacheTest, StoredIconsAnswerTheNextLookup) {
    makeExe("C:\\Apps\\a.exe");
    makeExe("C:\\Apps\\b.exe");
    const juce::String ask = request({"C:\\Apps\\a.exe", "C:\\Apps\\b.exe", "relative.exe"});
    const AppIconLookup first = cache.lookup(ask);
    EXPECT_EQ(first.hits.size(), 0);
    EXPECT_EQ(first.missedPaths.size(), 3);
    EXPECT_EQ(AppIconCache::missRequest(first),
              R"({"cmd":"getAppIcons","paths":["C:\\Apps\\a.exe","C:\\Apps\\b.exe","relative.exe"]})");
    // The engine answers with a path spelt differently: returned, not stored.
    const juce::String merged = cache.mergeAndStore(
        first, engineReply({{"C:\\Apps\\a.exe", "QUFB"}, {"C:\\apps\\B.exe", "QkJC"}, {"relative.exe", "UlJS"}}));
    // All three icons reach the caller, although only the one for a.exe was fit to be stored.
    EXPECT_EQ(juce::JSON::parse(merged).getProperty("data", {}).size(), 3);
    const AppIconLookup second = cache.lookup(ask);
    // Asserted rather than expected, because the next line reads the first element.
    ASSERT_EQ(second.hits.size(), 1);
    EXPECT_EQ(juce::JSON::toString(second.hits[0], true), R"({"path": "C:\\Apps\\a.exe", "iconPngBase64": "QUFB"})");
    // b.exe is missed because its answer was spelt differently, relative.exe because it has no
    // key. The misses keep the order of the request.
    EXPECT_EQ(second.missedPaths, juce::StringArray("C:\\Apps\\b.exe", "relative.exe"));
    EXPECT_EQ(AppIconCache::missRequest(second), R"({"cmd":"getAppIcons","paths":["C:\\Apps\\b.exe","relative.exe"]})");
    const juce::String both = cache.mergeAndStore(second, engineReply({{"C:\\Apps\\b.exe", "QkJC"}}));
    const juce::var data = juce::JSON::parse(both).getProperty("data", {});
    // One hit and one engine answer. relative.exe was asked for again but not answered, and it is
    // left out rather than given an empty entry.
    ASSERT_EQ(data.size(), 2);
    EXPECT_EQ(data[0].getProperty("path", {}).toString(), "C:\\Apps\\a.exe");  // hits first
    EXPECT_EQ(data[1].getProperty("path", {}).toString(), "C:\\Apps\\b.exe");
}

TEST_F(AppIconCacheTest, OnlyTheFirstSixtyFourPathsCount) {
    std::vector<std::string> paths;
    // None of these files exist, so every path that is considered ends up among the misses. Of p0
    // to p69 the last six are dropped.
    for (int i = 0; i < 70; ++i) paths.push_back("C:\\Apps\\p" + std::to_string(i) + ".exe");
    const AppIconLookup lookup = cache.lookup(request(paths));
    EXPECT_EQ(lookup.missedPaths.size(), 64);
    EXPECT_EQ(lookup.missedPaths[63], "C:\\Apps\\p63.exe");
}

TEST_F(AppIconCacheTest, ACorruptedFileIsAMissAndStays) {
    makeExe("C:\\Apps\\a.exe");
    const juce::String key = AppIconCache::keyFor("C:\\Apps\\a.exe");
    std::filesystem::create_directories(cacheHostDir());
    // A trailing newline, a character outside the standard Base64 alphabet and an empty file: each
    // makes the stored icon unusable.
    for (const char* content : {"QUFB\n", "QU-B", ""}) {
        const std::string file = cacheHostDir() + "/" + key.toStdString() + ".b64";
        kova::test::writeFile(file, content);
        const AppIconLookup lookup = cache.lookup(request({"C:\\Apps\\a.exe"}));
        EXPECT_EQ(lookup.hits.size(), 0) << content;
        // The lookup must not delete what it rejects. The next round overwrites the same file.
        EXPECT_TRUE(kova::test::fileExists(file));
    }
}

TEST_F(AppIconCacheTest, ARefusedOrShapelessReplyPassesUnchanged) {
    makeExe("C:\\Apps\\a.exe");
    const AppIconLookup lookup = cache.lookup(request({"C:\\Apps\\a.exe"}));
    // A refusal, data that is an object instead of an array, and text that is no JSON.
    for (const char* reply : {R"({"ok":false,"error":"unknown command"})", R"({"ok":true,"data":{}})", "nonsense"}) {
        EXPECT_EQ(cache.mergeAndStore(lookup, reply), juce::String(reply));
    }
    // The folder must not even be created when there is nothing to store.
    EXPECT_FALSE(kova::test::fileExists(cacheHostDir()));
}

TEST_F(AppIconCacheTest, AFailedWriteStillMerges) {
    makeExe("C:\\Apps\\a.exe");
    std::filesystem::create_directories(std::filesystem::path(cacheHostDir()).parent_path());
    // A plain file under the folder's name makes creating the folder fail, and with it every write
    // of an icon.
    kova::test::writeFile(cacheHostDir(), "a file where the folder belongs");
    const AppIconLookup lookup = cache.lookup(request({"C:\\Apps\\a.exe"}));
    const juce::String merged = cache.mergeAndStore(lookup, engineReply({{"C:\\Apps\\a.exe", "QUFB"}}));
    EXPECT_EQ(juce::JSON::parse(merged).getProperty("data", {}).size(), 1);
    // The icon reached the caller but not the disk, so the next lookup misses again.
    EXPECT_EQ(cache.lookup(request({"C:\\Apps\\a.exe"})).hits.size(), 0);
}

TEST_F(AppIconCacheTest, TheFirstMergeSweepsDownToTheNewest768) {
    std::filesystem::create_directories(cacheHostDir());
    for (int i = 0; i < 1030; ++i) {
        char name[80];
        // Padding to 64 digits gives the names the length of a real key. With the extension and
        // the closing zero that is 69 bytes.
        std::snprintf(name, sizeof name, "%064d.b64", i);
        const std::string file = cacheHostDir() + "/" + name;
        kova::test::writeFile(file, "QUFB");
        // 7919 and 1030 share no factor, so the remainders take each value from 0 to 1029 once and
        // no two files have the same time. They lie 60 seconds apart, and a larger remainder means
        // a newer file.
        setModified(file, 1600000000L + (i * 7919L) % 1030L * 60L);  // ages in scrambled order
    }
    makeExe("C:\\Apps\\a.exe");
    // The reply is empty, so the merge adds no file and the count below shows the sweep alone.
    cache.mergeAndStore(cache.lookup(request({"C:\\Apps\\a.exe"})), engineReply({}));
    const auto left = kova::test::listDir(cacheHostDir());
    EXPECT_EQ(left.size(), 768u);
    // The survivors are the newest: every deleted one is older than every kept one.
    for (int i = 0; i < 1030; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "%064d.b64", i);
        const long age = (i * 7919L) % 1030L;
        // 1030 files less 768 leaves 262 to delete, the remainders 0 to 261. File 0 has remainder
        // 0 and goes; file 1 has 709 and stays.
        EXPECT_EQ(kova::test::fileExists(cacheHostDir() + "/" + name), age >= 262) << i;
    }
}

TEST_F(AppIconCacheTest, TheIconsLaneAnswersAFullHitWithoutAnEngine) {
    makeExe("C:\\Apps\\a.exe");
    makeExe("C:\\Apps\\b.exe");
    // The client is not given this cache object, so it can only find these icons through the files
    // in the default folder.
    cache.mergeAndStore(cache.lookup(request({"C:\\Apps\\a.exe", "C:\\Apps\\b.exe"})),
                        engineReply({{"C:\\Apps\\a.exe", "QUFB"}, {"C:\\Apps\\b.exe", "QkJC"}}));
    kova::test::MessageQueue messages;
    EngineClient client(messages.poster());
    client.start();
    std::vector<std::pair<bool, std::string>> replies;
    auto note = [&](bool ok, const juce::String& text) { replies.emplace_back(ok, text.toStdString()); };
    client.send(request({"C:\\Apps\\a.exe", "C:\\Apps\\b.exe"}), note);
    // c.exe was never made, so this request needs the engine. With none running the whole request
    // fails with empty text, and the icon already cached for a.exe is not returned on its own.
    client.send(request({"C:\\Apps\\a.exe", "C:\\Apps\\c.exe"}), note);
    ASSERT_TRUE(messages.runUntil([&] { return replies.size() == 2; }, 5000));
    EXPECT_TRUE(replies[0].first);
    EXPECT_EQ(juce::JSON::parse(replies[0].second).getProperty("data", {}).size(), 2);
    EXPECT_FALSE(replies[1].first);
    EXPECT_EQ(replies[1].second, "");
}

}  // namespace
