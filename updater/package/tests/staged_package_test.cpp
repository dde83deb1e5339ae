// Staged archives checked by handle against the authorised size and the plan's digest, and the
// digest itself over the layer's streams.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/sim_world.h"
#include "updater/package/package_digest.h"
#include "updater/package/staged_package.h"
#include "updater/package/tests/archive_fixture.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using test_archives::logMessages;

// The plan's path for the archive; the tests write, link or remove the file at its host
// counterpart.
const std::string kZip = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates\\engine-2.0.1.zip";

// Computes the expected digest with OpenSSL in one call over the whole content, as a reference for
// the streamed hash under test.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // High half first, so the byte 0xA7 becomes "a7".
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Gives each test its own world with the archive's folder in place and the log open.
class StagedPackage : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\Updates"));
        openUserLog();
    }
    void TearDown() override { closeLog(); }

    // A plan component in which only size and digest vary; name, version and path are fixed, and
    // the expected log lines repeat them.
    PlanComponent component(std::uint64_t size, const std::string& digest) const {
        return {u"engine", u"2.0.1", p::widen(kZip), p::widen(digest), size};
    }

    kova::test::SimWorld world;
};

// A change to the authorised size or to the planned digest, with the result and the last log line
// it must give.
struct VerifyCase {
    const char* what;
    std::string content;       // written at the plan's path; empty for none
    long long sizeDelta;       // authorised size minus the content's
    bool upperDigest;          // the plan's digest in upper case
    bool wrongDigest;
    bool ok;
    std::string line;
};

TEST_F(StagedPackage, SizeAndDigestRows) {
    // 3 MiB and 17 bytes, 3145745 in all, so the content is long and does not end on a whole
    // mebibyte.
    const std::string content(3 * 1048576 + 17, 'z');
    const std::string digest = sha256Hex(content);
    // The size rows authorise 3145746 and 3145744 bytes against 3145745 staged, so one byte either
    // way is refused. Both plan the correct digest, which leaves the length as the only reason to
    // refuse.
    const std::vector<VerifyCase> cases = {
        {"matching size and digest", content, 0, false, false, true, "verified engine 2.0.1 (" + kZip + ")"},
        {"the digest in upper case", content, 0, true, false, true, "verified engine 2.0.1 (" + kZip + ")"},
        {"one byte shorter than authorised, own digest", content, 1, false, false, false,
         "precondition failed: size mismatch for engine (authorized " + std::to_string(content.size() + 1) +
             ", staged " + std::to_string(content.size()) + ")"},
        {"one byte longer than authorised", content, -1, false, false, false,
         "precondition failed: size mismatch for engine (authorized " + std::to_string(content.size() - 1) +
             ", staged " + std::to_string(content.size()) + ")"},
        {"another digest", content, 0, false, true, false,
         "precondition failed: sha256 mismatch for engine (expected " + std::string(64, 'a') + ", got " + digest + ")"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        kova::test::writeFile(world.hostPath(kZip), c.content);
        // The wrong digest is still 64 hexadecimal digits, so it is refused for its value and not
        // for its form.
        const std::string planned = c.wrongDigest ? std::string(64, 'a') : c.upperDigest ? upper(digest) : digest;
        StagedArchive staged;
        const bool ok = verifyStagedPackage(
            component(static_cast<std::uint64_t>(static_cast<long long>(c.content.size()) + c.sizeDelta), planned),
            staged);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(logMessages(world).back(), c.line);
        // On success the caller receives an open stream and file; after a refusal both must be
        // closed.
        EXPECT_EQ(staged.stream != nullptr, c.ok);
        EXPECT_EQ(!staged.file.empty(), c.ok);
    }
}

// A link is refused even though it leads to the right content: the size of 3 and the digest
// planned below both match "zip", so only the opening can fail.
TEST_F(StagedPackage, AMissingOrLinkedArchiveCannotBeOpened) {
    const std::string other = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\Updates\\other.zip");
    kova::test::writeFile(other, "zip");
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}},
        {"a symbolic link", [&] { fs::create_symlink(other, world.hostPath(kZip)); }},
        {"a second hard link", [&] { fs::create_hard_link(other, world.hostPath(kZip)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the link made by the case before, since creating a link fails when the path is
        // taken. Removing a path that does not exist is no error.
        fs::remove(world.hostPath(kZip));
        c.prepare();
        StagedArchive staged;
        EXPECT_FALSE(verifyStagedPackage(component(3, sha256Hex("zip")), staged));
        const auto lines = logMessages(world);
        ASSERT_GE(lines.size(), 2u);
        // The error number differs from case to case, so this line is compared only up to the "0x"
        // before it.
        EXPECT_EQ(lines[lines.size() - 2].rfind("zip: cannot open \"" + kZip + "\" (error 0x", 0), 0u)
            << lines[lines.size() - 2];
        EXPECT_EQ(lines.back(), "precondition failed: cannot open zip for engine: \"" + kZip + "\"");
        EXPECT_TRUE(staged.file.empty());
    }
}

// The sizes cover an empty stream, a single byte, exactly 1 MiB and one byte more.
TEST_F(StagedPackage, DigestFromAnyPositionOverBlockEdges) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1048576}, std::size_t{1048577}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // Neighbouring bytes differ: the values begin 7, 138, 13, the third being 269 reduced to
        // one byte. Data read from the wrong offset would then change the digest, which a run of
        // equal bytes could hide.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
        kova::test::writeFile(world.hostPath(kZip), content);
        std::FILE* stream = std::fopen(world.hostPath(kZip).c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        // A stream left elsewhere is hashed from its start.
        std::fseek(stream, static_cast<long>(size / 2), SEEK_SET);
        std::u16string digest;
        EXPECT_TRUE(sha256File(stream, digest));
        EXPECT_EQ(p::narrow(digest), sha256Hex(content));
        std::fclose(stream);
    }
    // A null stream is a failure that also empties the output, so a caller cannot mistake an
    // earlier digest for a new one.
    std::u16string digest = u"stale";
    EXPECT_FALSE(sha256File(nullptr, digest));
    EXPECT_TRUE(digest.empty());
}

}  // namespace
}  // namespace kova::updater
