/*
 * Checks the 32-byte policy record and the pair of files that hold it, the policy file and its
 * ".bak". Helpers build records independently of the code under test, so an error shared by
 * encoder and decoder would still show. Loading takes the main file if it is valid and falls back
 * to the backup if it is missing or damaged, but stops if it cannot be read. Saving copies a valid
 * main file to the backup before replacing it, so a failed save leaves a usable record behind.
 */
#include "engine/driver/default_endpoint_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova::default_endpoint {
namespace {

namespace p = kova::platform;

// Writes the lowest byte first, whatever the byte order of the machine. For example, le(8, 4)
// gives the bytes 08 00 00 00.
std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// The 64-bit FNV-1a hash: xor the byte in, then multiply. The cast to unsigned char matters where
// char is signed, since a byte such as 0xFF would otherwise be widened with ones and disturb the
// upper bits.
std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// A record built by hand from the layout, with a correct checksum unless told.
std::string record(std::int32_t render, std::int32_t capture, std::uint32_t version = 1, std::uint32_t payload = 8,
                   const std::string& magic = "KOVADEFP") {
    // The head is 8 bytes of magic and four 4-byte fields, 24 in all, and the checksum over it
    // fills bytes 24 to 31. A cable of -1 is stored as four 0xFF bytes.
    std::string head = magic + le(version, 4) + le(payload, 4) + le(static_cast<std::uint32_t>(render), 4) +
                       le(static_cast<std::uint32_t>(capture), 4);
    return head + le(fnv1a(head), 8);
}

std::string encoded(const DefaultEndpointPolicy& policy) {
    std::uint8_t bytes[kPolicyFileBytes];
    encodePolicy(policy, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(DefaultEndpointPolicyCodec, EncodesTheLayoutWithTheStandardFnvChecksum) {
    EXPECT_EQ(encoded({3, 7}), record(3, 7));
    EXPECT_EQ(encoded({-1, -1}), record(-1, -1));
    // The standard offset basis: an empty input hashes to it.
    EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
    const std::string bytes = record(0, 9);
    // The checksum covers the first 24 bytes and leaves itself out.
    EXPECT_EQ(policyChecksum(reinterpret_cast<const std::uint8_t*>(bytes.data())), fnv1a(bytes.substr(0, 24)));
}

TEST(DefaultEndpointPolicyCodec, DecodeChecksEachFieldInOrder) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* error;  // null = accepted
        DefaultEndpointPolicy policy;
    };
    std::string flipped = record(2, 4);
    // Byte 30 lies within the stored checksum, so the payload is intact and the sum is wrong.
    flipped[30] = static_cast<char>(flipped[30] ^ 0x10);
    std::string flippedPayload = record(2, 4);
    // Byte 16 is the lowest byte of the render cable, which turns 2 into 3. That is a valid cable,
    // so only the checksum can reveal the change.
    flippedPayload[16] = 3;
    // The records with a wrong version, payload size or cable carry a correct checksum for their
    // contents, so they fail on the named field and not on the sum.
    const Case cases[] = {
        {"both none", record(-1, -1), nullptr, {-1, -1}},
        {"both chosen", record(9, 0), nullptr, {9, 0}},
        {"33 bytes", record(1, 1) + "x", "policy size is invalid", {}},
        {"31 bytes", record(1, 1).substr(0, 31), "policy size is invalid", {}},
        {"magic", record(1, 1, 1, 8, "KOVADEFQ"), "policy magic is invalid", {}},
        {"version 2", record(1, 1, 2), "policy version or payload size is unsupported", {}},
        {"payload 9", record(1, 1, 1, 9), "policy version or payload size is unsupported", {}},
        {"checksum bit", flipped, "policy checksum does not match its payload", {}},
        {"payload changed under its checksum", flippedPayload, "policy checksum does not match its payload", {}},
        {"render 10", record(10, -1), "policy cable is outside -1..9", {}},
        {"capture -2", record(0, -2), "policy cable is outside -1..9", {}},
        // A bad magic wins over a bad checksum: the checks run in order.
        {"magic before checksum", "XOVADEFP" + flipped.substr(8), "policy magic is invalid", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both cables start at 5, a value no case here decodes to, so a partial write on failure
        // would be seen.
        DefaultEndpointPolicy out{5, 5};
        std::string error = "stale";
        const bool ok = decodePolicy(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), out, &error);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error == nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(out.renderCable, c.policy.renderCable);
            EXPECT_EQ(out.captureCable, c.policy.captureCable);
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(out.renderCable, 5);  // untouched on failure
            EXPECT_EQ(out.captureCable, 5);
        }
    }
    DefaultEndpointPolicy out;
    std::string error;
    // A null pointer with the right length is refused as a size error, before any byte is read.
    EXPECT_FALSE(decodePolicy(nullptr, 32, out, &error));
    EXPECT_EQ(error, "policy size is invalid");
}

class DefaultEndpointPolicyFile : public test::SimWorldTest {
protected:
    static constexpr const char16_t* kPath = u"C:\\Users\\user\\AppData\\Local\\KOVA\\default_endpoint_policy.bin";
    std::u16string path() { return defaultPolicyFilePath(); }  // creates the folder
    std::string mainHost() { return world.kovaDataDir() + "/default_endpoint_policy.bin"; }
    std::string backupHost() { return mainHost() + ".bak"; }
    // Sets up both generations from a clean start. An empty optional leaves that file missing,
    // which is not the same as an empty string, which makes a file of zero bytes.
    void place(const std::optional<std::string>& main, const std::optional<std::string>& backup) {
        ::unlink(mainHost().c_str());
        ::unlink(backupHost().c_str());
        if (main) test::writeFile(mainHost(), *main);
        if (backup) test::writeFile(backupHost(), *backup);
    }
};

TEST_F(DefaultEndpointPolicyFile, PathIsInTheKovaFolderWhichItCreates) {
    const std::string folder = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA");
    ::rmdir(folder.c_str());
    EXPECT_EQ(defaultPolicyFilePath(), kPath);
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(defaultPolicyFilePath(), kPath);  // an existing folder is fine

    // The folder above does not exist here, so the KOVA folder cannot be made in it and the result
    // is an empty path. Callers have to take that as "no path".
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", u"C:\\NoSuchParent\\Local"));
    EXPECT_EQ(defaultPolicyFilePath(), u"");
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", nullptr));
    EXPECT_EQ(defaultPolicyFilePath(), u"");
}

// A good backup counts as full success with no error text, even beside a damaged main file. If
// both are bad, the main file's error is the one reported, and the backup's shows only when the
// main file is missing.
TEST_F(DefaultEndpointPolicyFile, LoadTakesTheNewestValidGeneration) {
    struct Case {
        const char* label;
        std::optional<std::string> main;  // nullopt = missing
        std::optional<std::string> backup;
        PolicyReadStatus status;
        const char* error;
        DefaultEndpointPolicy policy;  // {8, 8} = left as it was
    };
    const std::string good = record(2, 5);
    const std::string older = record(1, -1);
    const std::string torn = good.substr(0, 20);
    std::string badSum = good;
    // Byte 24 is the first of the stored checksum, so the size and magic are still right and the
    // record fails at the sum.
    badSum[24] = static_cast<char>(badSum[24] ^ 1);
    const Case cases[] = {
        {"file good", good, older, PolicyReadStatus::Ok, "", {2, 5}},
        {"file torn, backup good", torn, older, PolicyReadStatus::Ok, "", {1, -1}},
        {"file corrupt, backup good", badSum, older, PolicyReadStatus::Ok, "", {1, -1}},
        {"file missing, backup good", std::nullopt, older, PolicyReadStatus::Ok, "", {1, -1}},
        {"both missing", std::nullopt, std::nullopt, PolicyReadStatus::Missing, "", {8, 8}},
        {"33 bytes, no backup", good + "x", std::nullopt, PolicyReadStatus::Invalid,
         "policy has the wrong physical size", {8, 8}},
        {"empty file, no backup", std::string(), std::nullopt, PolicyReadStatus::Invalid,
         "policy has the wrong physical size", {8, 8}},
        {"corrupt file, corrupt backup", badSum, record(10, 0), PolicyReadStatus::Invalid,
         "policy checksum does not match its payload", {8, 8}},
        {"missing file, cable 10 backup", std::nullopt, record(10, 0), PolicyReadStatus::Invalid,
         "policy cable is outside -1..9", {8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        place(c.main, c.backup);
        DefaultEndpointPolicy out{8, 8};
        std::string error = "stale";
        EXPECT_EQ(loadPolicyGenerations(path(), out, &error), c.status);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out.renderCable, c.policy.renderCable);
        EXPECT_EQ(out.captureCable, c.policy.captureCable);
        // Loading never changes the files.
        EXPECT_EQ(test::fileExists(mainHost()), c.main.has_value());
        if (c.main) {
            EXPECT_EQ(test::readFile(mainHost()), *c.main);
        }
    }
    DefaultEndpointPolicy out;
    std::string error;
    EXPECT_EQ(loadPolicyGenerations(u"", out, &error), PolicyReadStatus::IoError);
    EXPECT_EQ(error, "policy path is empty");
}

TEST_F(DefaultEndpointPolicyFile, WriteRoundTripsAndKeepsTheLastGoodGeneration) {
    ASSERT_TRUE(writePolicyFile(path(), {3, -1}, nullptr));
    EXPECT_EQ(test::readFile(mainHost()), record(3, -1));
    EXPECT_FALSE(test::fileExists(backupHost()));  // nothing valid to keep yet

    std::string error = "stale";
    ASSERT_TRUE(writePolicyFile(path(), {3, 6}, &error));
    EXPECT_EQ(error, "");
    // The backup holds the policy from before the save, {3, -1}, and the main file holds {3, 6}.
    EXPECT_EQ(test::readFile(backupHost()), record(3, -1));
    DefaultEndpointPolicy loaded;
    ASSERT_EQ(loadPolicyGenerations(path(), loaded, nullptr), PolicyReadStatus::Ok);
    EXPECT_EQ(loaded.renderCable, 3);
    EXPECT_EQ(loaded.captureCable, 6);

    // The same policy twice: both generations byte-identical.
    ASSERT_TRUE(writePolicyFile(path(), {3, 6}, nullptr));
    EXPECT_EQ(test::readFile(mainHost()), record(3, 6));
    // Saving the same policy again pushes out the older {3, -1}, so the backup is the previous
    // save and not the previous different policy.
    EXPECT_EQ(test::readFile(backupHost()), record(3, 6));

    // A damaged file is replaced without being backed up: the good ".bak" stays.
    test::writeFile(mainHost(), "torn");
    ASSERT_TRUE(writePolicyFile(path(), {-1, 0}, nullptr));
    EXPECT_EQ(test::readFile(mainHost()), record(-1, 0));
    EXPECT_EQ(test::readFile(backupHost()), record(3, 6));

    // No temporary file is left beside them.
    for (const std::string& name : test::listDir(world.kovaDataDir())) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// Bad arguments are refused before either file is touched, so a caller's mistake cannot cost the
// backup.
TEST_F(DefaultEndpointPolicyFile, RefusalsLeaveBothGenerationsUnchanged) {
    place(record(1, 2), record(0, 0));
    struct Case {
        const char* label;
        std::u16string path;
        DefaultEndpointPolicy policy;
        const char* error;
    };
    const Case cases[] = {
        {"empty path", u"", {1, 1}, "policy path is empty"},
        {"render 10", path(), {10, 1}, "policy cable is outside -1..9"},
        {"capture -2", path(), {1, -2}, "policy cable is outside -1..9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_FALSE(writePolicyFile(c.path, c.policy, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(test::readFile(mainHost()), record(1, 2));
        EXPECT_EQ(test::readFile(backupHost()), record(0, 0));
    }

    // The backup cannot be written: the file itself is not touched.
    ::unlink(backupHost().c_str());
    // A folder in the backup's place makes writing it fail. As the backup comes first, the save
    // stops there with {1, 2} still in the main file.
    ASSERT_EQ(::mkdir(backupHost().c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(writePolicyFile(path(), {4, 4}, &error));
    EXPECT_NE(error, "");
    EXPECT_EQ(test::readFile(mainHost()), record(1, 2));
}

TEST_F(DefaultEndpointPolicyFile, AnUnreadableFileBlocksTheFallbackAndEveryWrite) {
    place(record(1, 2), record(0, 0));
    // Another program holds the file without sharing it.
    p::HANDLE holder = p::CreateFileW(path().c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING,
                                      p::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, p::INVALID_HANDLE_VALUE);
    DefaultEndpointPolicy out{8, 8};
    std::string error;
    // The backup holds a valid {0, 0}, yet it is not used. The main file may well be good and
    // merely busy, and falling back would quietly return an older policy.
    EXPECT_EQ(loadPolicyGenerations(path(), out, &error), PolicyReadStatus::IoError);
    EXPECT_EQ(error, "CreateFileW(policy) failed (Win32 error 32)");
    EXPECT_EQ(out.renderCable, 8);
    // A save needs to read the old file to know if it is worth keeping, so it is refused as well
    // and not carried out blindly.
    EXPECT_FALSE(writePolicyFile(path(), {5, 5}, &error));
    EXPECT_EQ(error, "CreateFileW(policy) failed (Win32 error 32)");
    p::CloseHandle(holder);
    EXPECT_EQ(test::readFile(mainHost()), record(1, 2));
    EXPECT_EQ(test::readFile(backupHost()), record(0, 0));

    // A folder where the file should be cannot be opened as one.
    ::unlink(mainHost().c_str());
    ASSERT_EQ(::mkdir(mainHost().c_str(), 0755), 0);
    EXPECT_EQ(loadPolicyGenerations(path(), out, &error), PolicyReadStatus::IoError);
    // Opening a folder as a file gives Win32 error 5, access denied, which is kept apart from a
    // missing file.
    EXPECT_EQ(error, "CreateFileW(policy) failed (Win32 error 5)");

    // An unreadable backup is an IoError too, once the file itself gave way.
    ::rmdir(mainHost().c_str());
    holder = p::CreateFileW((path() + u".bak").c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING,
                            p::FILE_ATTRIBUTE_NORMAL, nullptr);
    // The main file is now missing, so loading goes on to the backup and meets the sharing
    // violation there. It must not report Missing, because a policy may exist.
    ASSERT_NE(holder, p::INVALID_HANDLE_VALUE);
    EXPECT_EQ(loadPolicyGenerations(path(), out, &error), PolicyReadStatus::IoError);
    EXPECT_EQ(error, "CreateFileW(policy) failed (Win32 error 32)");
    p::CloseHandle(holder);
}

TEST_F(DefaultEndpointPolicyFile, ReadFileReportsEachKindOfResult) {
    std::uint8_t buffer[kPolicyFileBytes];
    DefaultEndpointPolicy out{8, 8};
    std::string error = "stale";
    ::unlink(mainHost().c_str());
    // An absent file is a normal result with an empty error text, and a missing parent folder
    // counts the same.
    EXPECT_EQ(readPolicyFile(path(), buffer, out, &error), PolicyReadStatus::Missing);
    EXPECT_EQ(error, "");
    EXPECT_EQ(readPolicyFile(u"C:\\No\\Such\\Folder\\p.bin", buffer, out, &error), PolicyReadStatus::Missing);
    test::writeFile(mainHost(), record(7, 8));
    EXPECT_EQ(readPolicyFile(path(), buffer, out, &error), PolicyReadStatus::Ok);
    EXPECT_EQ(out.renderCable, 7);
    EXPECT_EQ(out.captureCable, 8);
    // The caller's buffer receives the raw record beside the decoded policy, byte for byte as it
    // is on disk.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), sizeof buffer), record(7, 8));
}

}  // namespace
}  // namespace kova::default_endpoint
