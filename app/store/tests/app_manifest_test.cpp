// The store's app manifest, read strictly.
#include "app/store/app_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace kova::steam {
namespace {

// The same number as the text in kBoth. The "another appid" row differs from it in the last digit
// alone.
constexpr std::uint32_t kManifestAppId = 3190040;

// Adds no line feed after `inner`, so an `inner` that ends in a comment must bring its own, or the
// comment would swallow the closing brace.
std::string manifest(const std::string& inner) { return "\"AppState\"\n{\n" + inner + "}\n"; }
const std::string kBoth = "\t\"appid\"\t\t\"3190040\"\n\t\"installdir\"\t\t\"KOVA\"\n";

std::string nested(int levels) {
    // `levels` braces in all, the AppState block being the first.
    std::string open, close;
    // Counts from 1 because manifest() supplies the first brace: nested(16) adds the 15 blocks k1
    // to k15.
    for (int i = 1; i < levels; ++i) {
        open += "\"k" + std::to_string(i) + "\" {\n";
        close += "}\n";
    }
    return manifest(kBoth + open + close);
}

TEST(AppManifest, Table) {
    // Sized so that the padded manifest plus `big` is one byte over the limit; big.substr(1) drops
    // one space and lands exactly on it. The spaces follow the closing brace, so the accepted row
    // also shows that blanks may stand there.
    const std::string big(kAppManifestMaxBytes + 1 - manifest(kBoth + "\"pad\" \"\"\n").size(), ' ');
    struct Case {
        const char* name;
        std::string content;
        bool accepted;
    };
    // Limits come in pairs, the last accepted value beside the first refused one: 32767 and 32768
    // bytes, 16 and 17 levels. Mind the C++ escaping: "a\nb" puts a real line feed into the
    // manifest, while "a\\nb" puts a backslash and an n there, which is the unknown escape.
    const Case cases[] = {
        {"both keys", manifest(kBoth), true},
        {"other keys and a nested block", manifest("\"name\" \"KOVA\"\n" + kBoth +
                                                   "\"UserConfig\" { \"language\" \"english\" }\n"),
         true},
        {"a comment line", "// written by the store\n" + manifest(kBoth + "// the end\n"), true},
        {"CR LF lines", "\"AppState\"\r\n{\r\n\"appid\" \"3190040\"\r\n\"installdir\" \"KOVA\"\r\n}\r\n", true},
        {"a second appid", manifest(kBoth + "\"appid\" \"3190040\"\n"), false},
        {"a second installdir", manifest(kBoth + "\"installdir\" \"KOVA\"\n"), false},
        {"an unquoted value", manifest("\"appid\" 3190040\n\"installdir\" \"KOVA\"\n"), false},
        {"data after the block", manifest(kBoth) + "\"x\"", false},
        {"a brace after the block", manifest(kBoth) + "}", false},
        {"no appid", manifest("\"installdir\" \"KOVA\"\n"), false},
        {"no installdir", manifest("\"appid\" \"3190040\"\n"), false},
        {"another appid", manifest("\"appid\" \"3190041\"\n\"installdir\" \"KOVA\"\n"), false},
        {"a leading zero", manifest("\"appid\" \"03190040\"\n\"installdir\" \"KOVA\"\n"), false},
        {"another folder", manifest("\"appid\" \"3190040\"\n\"installdir\" \"KOVA2\"\n"), false},
        {"the folder in another case", manifest("\"appid\" \"3190040\"\n\"installdir\" \"kova\"\n"), false},
        {"keys in another case", manifest("\"AppID\" \"3190040\"\n\"installdir\" \"KOVA\"\n"), false},
        {"head in another case", "\"appstate\" {" + kBoth + "}", false},
        {"no closing brace", "\"AppState\" {" + kBoth, false},
        {"an appid block", manifest("\"appid\" { }\n\"installdir\" \"KOVA\"\n"), false},
        {"a line feed inside a string", manifest("\"name\" \"a\nb\"\n" + kBoth), false},
        {"a tab inside a string", manifest("\"name\" \"a\tb\"\n" + kBoth), false},
        {"escaped backslash and quote", manifest("\"name\" \"a\\\\b\\\"c\"\n" + kBoth), true},
        {"an unknown escape", manifest("\"name\" \"a\\nb\"\n" + kBoth), false},
        {"an unterminated string", "\"AppState\" { \"appid", false},
        {"a single slash", manifest("/ " + kBoth), false},
        {"an empty key", manifest("\"\" \"x\"\n" + kBoth), false},
        {"a value that closes", manifest(kBoth + "\"name\" }\n"), false},
        {"a string of 32767 bytes", manifest("\"name\" \"" + std::string(32767, 'n') + "\"\n" + kBoth), true},
        {"a string of 32768 bytes", manifest("\"name\" \"" + std::string(32768, 'n') + "\"\n" + kBoth), false},
        {"16 levels", nested(16), true},
        {"17 levels", nested(17), false},
        {"262144 bytes", manifest(kBoth + "\"pad\" \"\"\n") + big.substr(1), true},
        {"262145 bytes", manifest(kBoth + "\"pad\" \"\"\n") + big, false},
        {"empty", "", false},
    };
    // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
    for (const Case& c : cases) EXPECT_EQ(readAppManifest(c.content, "KOVA", kManifestAppId), c.accepted) << c.name;
}

TEST(AppManifest, FolderNames) {
    const std::string accepted = manifest(kBoth);
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "C:"}) {
        // The manifest and the argument name the same folder, so no refusal here can come from the
        // two differing.
        const std::string content =
            manifest("\"appid\" \"3190040\"\n\"installdir\" \"" + std::string(name) + "\"\n");
        EXPECT_FALSE(readAppManifest(content, name, kManifestAppId)) << name;
    }
    // The control: the same call with an ordinary folder name passes.
    EXPECT_TRUE(readAppManifest(accepted, "KOVA", kManifestAppId));
}

TEST(AppManifest, TooManyTokens) {
    // 32768 tokens in all are read; one more refuses the manifest.
    auto withPairs = [](int pairs) {
        std::string inner = kBoth;
        // Each pair adds two tokens. The key repeats on purpose: a second "k" is accepted, unlike
        // a second appid or installdir.
        for (int i = 0; i < pairs; ++i) inner += "\"k\" \"v\"\n";
        return manifest(inner);
    };
    // "AppState", "{", four for the two keys, the closing brace: 7.
    const int fits = (32768 - 7) / 2;
    // 32761 / 2 rounds down to 16380 pairs, which makes 7 + 32760 = 32767 tokens; one more pair
    // makes 32769. At 8 bytes a pair the text stays near 131 KB, well below the size limit, so the
    // token count is what decides.
    EXPECT_TRUE(readAppManifest(withPairs(fits), "KOVA", kManifestAppId));
    EXPECT_FALSE(readAppManifest(withPairs(fits + 1), "KOVA", kManifestAppId));
}

}  // namespace
}  // namespace kova::steam
