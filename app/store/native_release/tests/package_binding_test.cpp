// The application package against its receipt: the valid package's four bindings, one
// generated package per refusal, and the stream and handle rules around them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/store/native_release/package_binding.h"
#include "app/store/native_release/tests/failure_word.h"
#include "app/store/native_release/tests/release_proof_fixtures.h"

namespace kova::native_release {
namespace {

using testing::failureWordOf;
using testing::fixturePath;
using testing::fixtureText;
using testing::proof;


DeliveryValues deliveryValues() {
    return DeliveryValues{proof().at("values").at("sdkVersion"), proof().at("values").at("sdkClosureSha256")};
}

// Builds a receipt that already counts as verified, without any signature check. Digest and size
// are parameters so that each package can be given a receipt that fits it and then fail for its
// own reason.
VerifiedReceipt receiptFor(const std::string& sha256, std::uint64_t bytes) {
    VerifiedReceipt receipt;
    receipt.verified = true;
    receipt.payload = proof().at("payload");
    receipt.appPackageSha256 = sha256;
    receipt.appPackageBytes = bytes;
    return receipt;
}

// The pointer skips the closer when it is null, so a package that could not be opened is not
// passed to fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openPackage(const std::string& path) { return File(std::fopen(path.c_str(), "rb")); }

// A refused package must leave the result at its defaults, with no binding filled in halfway that
// a caller might take for a checked one.
void expectUntouched(const PackageProof& out, const std::string& name) {
    EXPECT_FALSE(out.verified) << name;
    EXPECT_FALSE(out.receipt.verified) << name;
    for (const ImageBinding& binding : out.bindings) {
        EXPECT_TRUE(binding.sha256.empty()) << name;
        EXPECT_EQ(binding.bytes, 0u) << name;
    }
}

TEST(PackageBinding, TheValidPackageGivesFourBindings) {
    // The second entry of the artifacts is the application package; its digest and size are what
    // the receipt promises for app.zip.
    const nlohmann::json& app = proof().at("payload").at("artifacts").at(1);
    const File file = openPackage(fixturePath("app.zip"));
    ASSERT_NE(file, nullptr);
    PackageProof out;
    bindAppPackage(file.get(), receiptFor(app.at("sha256"), app.at("bytes")), app.at("bytes"), deliveryValues(), out);
    EXPECT_TRUE(out.verified);
    EXPECT_TRUE(out.receipt.verified);
    for (std::size_t role = 0; role < 4; ++role) {
        EXPECT_EQ(out.bindings[role].sha256.size(), 64u) << role;
        EXPECT_GT(out.bindings[role].bytes, 0u) << role;
    }
    // The exact sizes show that each role got its own member; a swap of two roles would still pass
    // the general checks above.
    EXPECT_EQ(out.bindings[0].bytes, 300000u);
    EXPECT_EQ(out.bindings[1].bytes, 40000u);
    EXPECT_EQ(out.bindings[2].bytes, 60000u);
    EXPECT_EQ(out.bindings[3].bytes, 1862416u);
}

TEST(PackageBinding, EveryGeneratedPackage) {
    const nlohmann::json rows = nlohmann::json::parse(fixtureText("package_rows.json"));
    // Guards against a fixture that is empty or cut short, with which the loop would pass without
    // testing much.
    ASSERT_GT(rows.size(), 30u);
    const platform::CngCallCounts before = platform::cngCallCountsForTesting();
    for (const nlohmann::json& row : rows) {
        const std::string name = row.at("name");
        const File file = openPackage(fixturePath("packages/" + row.at("file").get<std::string>()));
        ASSERT_NE(file, nullptr) << name;
        PackageProof out;
        const std::string word = failureWordOf([&] {
            // The receipt carries the digest and size of the row's own package, so the outer
            // binding fits and the check goes on to the contents.
            bindAppPackage(file.get(), receiptFor(row.at("sha256"), row.at("bytes")), row.at("bytes"),
                           deliveryValues(), out);
        });
        EXPECT_EQ(word, row.at("word").get<std::string>()) << name;
        // Rows with an empty word are packages that must be accepted, so only the refused ones
        // have to leave the result blank.
        if (!word.empty()) expectUntouched(out, name);
        EXPECT_EQ(platform::cngCallCountsForTesting().openHashes, before.openHashes) << name;
        EXPECT_EQ(platform::cngCallCountsForTesting().openProviders, before.openProviders) << name;
    }
}

TEST(PackageBinding, TheExpansionBoundInflatesNothing) {
    const nlohmann::json rows = nlohmann::json::parse(fixtureText("package_rows.json"));
    for (const nlohmann::json& row : rows) {
        if (row.at("name") != "KOVA.exe declared past 2 GiB") continue;
        const File file = openPackage(fixturePath("packages/" + row.at("file").get<std::string>()));
        PackageProof out;
        // The member claims a huge size. An unchanged extraction counter shows that the refusal
        // rests on the declared size, before anything is inflated.
        const int before = detail::memberExtractionsForTesting();
        EXPECT_EQ(failureWordOf([&] {
                      bindAppPackage(file.get(), receiptFor(row.at("sha256"), row.at("bytes")), row.at("bytes"),
                                     deliveryValues(), out);
                  }),
                  "zip_expansion_bound");
        EXPECT_EQ(detail::memberExtractionsForTesting(), before);
        return;
    }
    // Reached only if no row has the expected name; without it a renamed fixture would make the
    // test pass without checking anything.
    ADD_FAILURE() << "no expansion row";
}

TEST(PackageBinding, TheBindingToTheReceipt) {
    const nlohmann::json& app = proof().at("payload").at("artifacts").at(1);
    const std::string sha = app.at("sha256");
    const std::uint64_t bytes = app.at("bytes");
    std::string other = sha;
    // Changes one digit to another valid one, so the digest keeps its form but no longer fits the
    // package.
    other[0] = other[0] == '0' ? '1' : '0';
    struct Row {
        const char* name;
        VerifiedReceipt receipt;
        std::uint64_t size;
        const char* word;
    };
    VerifiedReceipt unverified = receiptFor(sha, bytes);
    unverified.verified = false;
    // In the second row the receipt says one byte more than the size passed in, and they are
    // compared before reading. In the third both say one byte more, so they agree and the read
    // then runs out one byte early, which gives package_read.
    const Row rows[] = {
        {"a receipt that is not verified", unverified, bytes, "app_package_binding"},
        {"a size one byte off", receiptFor(sha, bytes + 1), bytes, "app_package_binding"},
        {"a receipt size one byte off", receiptFor(sha, bytes + 1), bytes + 1, "package_read"},
        {"another digest", receiptFor(other, bytes), bytes, "app_package_binding"},
    };
    for (const Row& row : rows) {
        const File file = openPackage(fixturePath("app.zip"));
        PackageProof out;
        EXPECT_EQ(failureWordOf([&] { bindAppPackage(file.get(), row.receipt, row.size, deliveryValues(), out); }),
                  row.word)
            << row.name;
        expectUntouched(out, row.name);
    }
    PackageProof out;
    // All other values are right, so the missing stream alone must lead to the refusal.
    EXPECT_EQ(failureWordOf([&] { bindAppPackage(nullptr, receiptFor(sha, bytes), bytes, deliveryValues(), out); }),
              "app_package_binding");
}

TEST(PackageBinding, AShortReadOfThePackage) {
    const std::string package = fixtureText("app.zip");
    // Declared before the stream, which reads straight from this buffer, and so destroyed after
    // it. Receipt and size still give the full length, so the last byte is missing when the
    // package is read.
    std::string truncated = package.substr(0, package.size() - 1);
    const File file(fmemopen(truncated.data(), truncated.size(), "rb"));
    PackageProof out;
    const nlohmann::json& app = proof().at("payload").at("artifacts").at(1);
    EXPECT_EQ(failureWordOf([&] {
                  bindAppPackage(file.get(), receiptFor(app.at("sha256"), app.at("bytes")), app.at("bytes"),
                                 deliveryValues(), out);
              }),
              "package_read");
    expectUntouched(out, "short read");
}

TEST(PackageBinding, TheMemberSinkStopsAtItsBoundsAndOffsets) {
    detail::HashObject hash;
    hash.open(platform::BCRYPT_SHA256_ALGORITHM);
    std::string text;
    // The sink starts at offset 0 with a limit of 5 bytes. "abc" brings it to 3; a second write at
    // 0 is refused as out of order, "def" at 3 would reach 6 and is refused whole, and "de" fills
    // it to exactly 5, after which even one byte is too many.
    MemberSink sink{&hash, 0, &text, 5};
    EXPECT_EQ(memberSinkWrite(sink, 0, "abc", 3), 3u);
    EXPECT_EQ(memberSinkWrite(sink, 0, "de", 2), 0u);
    EXPECT_EQ(memberSinkWrite(sink, 3, "def", 3), 0u);
    EXPECT_EQ(memberSinkWrite(sink, 3, "de", 2), 2u);
    EXPECT_EQ(memberSinkWrite(sink, 5, "f", 1), 0u);
    // The refused writes left no trace in the text or in the count.
    EXPECT_EQ(text, "abcde");
    EXPECT_EQ(sink.written, 5u);
    platform::failCngStepForTesting(platform::CngStep::HashData);
    // Offset, length and limit are fine here and no text is collected, so the 0 can only come from
    // the failing hash. The failure is reported as a short write and not thrown out of the sink.
    MemberSink failing{&hash, 0, nullptr, 5};
    EXPECT_EQ(memberSinkWrite(failing, 0, "a", 1), 0u);
    // The failure is switched off again so that it cannot reach a test that runs later in the same
    // process.
    platform::failCngStepForTesting(platform::CngStep::None);
}

}  // namespace
}  // namespace kova::native_release
