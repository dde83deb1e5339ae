// New folders and files made by handle with a descriptor, and copies into them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/privileged_input/tests/chain_world.h"

namespace kova::privileged_input {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

// Makes folders and files through a parent's handle with this descriptor, then checks their marks,
// security, sharing and content, both through the library and on the host's disk. The SDDL names
// Administrators as owner and a protected DACL giving SYSTEM and Administrators full access, which
// is what isAdminOwnedProtected asks for. The fixture converts it once per test and opens parent
// folders on demand. Copy tests open a source, create a destination and run copyFileContents
// between them, with faults armed just before the call they should hit.
constexpr const char16_t* kSnapshotSddl = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A converted descriptor, freed with the scope.
struct Descriptor {
    // Stays null if the conversion fails; LocalFree accepts null.
    p::PSECURITY_DESCRIPTOR value = nullptr;
    explicit Descriptor(const char16_t* sddl) {
        p::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, 1, &value, nullptr);
    }
    ~Descriptor() { p::LocalFree(value); }
};

class CreatedObjects : public test::SimWorldTest {
protected:
    NativeApi api = loadNativeApi();
    Descriptor descriptor{kSnapshotSddl};

    // May be called again for the same path, as the copy loop does, because an existing folder is
    // accepted.
    Directory folder(const std::string& path) {
        makeFolder(world, path);
        return Directory::openAbsolute(wide(path), api);
    }
};

// A failed read is recorded without stopping the test, since gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::string contentOf(const File& file) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(readBounded(file, bytes));
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(CreatedObjects, FoldersAreNewProtectedAndMarkedAsOurs) {
    ASSERT_NE(descriptor.value, nullptr);
    const Directory parent = folder("C:\\Temp");
    ASSERT_FALSE(parent.empty());
    Directory made;
    ASSERT_TRUE(Directory::createSubdirectory(parent, made, u"KOVA-input-1", descriptor.value));
    ASSERT_FALSE(made.empty());
    // Built from the parent's own path, so the check does not depend on the form path() uses for
    // the volume.
    EXPECT_EQ(made.path(), parent.path() + u"\\KOVA-input-1");
    EXPECT_EQ(made.state()->created, 1);
    EXPECT_TRUE(isAdminOwnedProtected(made.handle()));
    EXPECT_TRUE(fs::is_directory(world.hostPath("C:\\Temp\\KOVA-input-1")));
    // Only the new name appears: no staging name is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(world.hostPath("C:\\Temp")), fs::directory_iterator()), 1);

    // What the library opens itself is not marked.
    EXPECT_EQ(parent.state()->created, 0);
    // Held with delete access and read sharing only: a second open of it is refused.
    EXPECT_TRUE(Directory::openSubdirectory(parent, u"KOVA-input-1").empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);
    // Below a new folder, by its handle.
    Directory nested;
    // The new folder's handle must itself serve as the parent of another creation.
    ASSERT_TRUE(Directory::createSubdirectory(made, nested, u"sub", descriptor.value));
    EXPECT_EQ(nested.path(), made.path() + u"\\sub");
}

struct Refusal {
    const char* what;
    std::u16string name;
    bool withDescriptor;
    p::DWORD error;
};

TEST_F(CreatedObjects, RefusalsLeaveTheOutputEmptyAndSayWhy) {
    const Directory parent = folder("C:\\Temp");
    makeFolder(world, "C:\\Temp\\taken");
    makeFile(world, "C:\\Temp\\taken.txt", "keep me");
    // Both functions must give the same error for each name, even when the name belongs to an
    // object of the other kind.
    const std::vector<Refusal> cases = {
        {"an existing folder's name", u"taken", true, p::ERROR_ALREADY_EXISTS},
        {"an existing file's name", u"taken.txt", true, p::ERROR_ALREADY_EXISTS},
        {"a device name", u"CON", true, p::ERROR_INVALID_NAME},
        {"two components", u"a\\b", true, p::ERROR_INVALID_NAME},
        {"a trailing dot", u"name.", true, p::ERROR_INVALID_NAME},
        {"an empty name", u"", true, p::ERROR_INVALID_NAME},
        {"no descriptor", u"fresh", false, p::ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        void* sd = c.withDescriptor ? descriptor.value : nullptr;
        // Starts out non-empty, sharing the parent's state, so the check below proves that a
        // failure clears the output.
        Directory madeFolder = parent;
        // Reset so that an error left by an earlier case cannot satisfy the check.
        p::SetLastError(0);
        EXPECT_FALSE(Directory::createSubdirectory(parent, madeFolder, c.name, sd));
        EXPECT_TRUE(madeFolder.empty());
        EXPECT_EQ(p::GetLastError(), c.error);
        File madeFile;
        p::SetLastError(0);
        EXPECT_FALSE(Directory::createFile(parent, madeFile, c.name, 100, sd));
        EXPECT_TRUE(madeFile.empty());
        EXPECT_EQ(p::GetLastError(), c.error);
    }
    // The call without a descriptor must fail without leaving an object with default security
    // behind.
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Temp\\fresh")));
    // A taken name is neither overwritten nor truncated.
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Temp\\taken.txt")), "keep me");

    Directory none;
    File noFile;
    EXPECT_FALSE(Directory::createSubdirectory(Directory(), none, u"x", descriptor.value));
    EXPECT_FALSE(Directory::createFile(Directory(), noFile, u"x", 1, descriptor.value));
}

TEST_F(CreatedObjects, FilesAreWritableDeletableAndHeldAgainstWriters) {
    const Directory parent = folder("C:\\Temp");
    File made;
    ASSERT_TRUE(Directory::createFile(parent, made, u"kova_audio.inf", 4096, descriptor.value));
    ASSERT_FALSE(made.empty());
    const File::State& state = *made.state();
    EXPECT_EQ(made.path(), parent.path() + u"\\kova_audio.inf");
    EXPECT_EQ(state.writable, 1);
    EXPECT_EQ(state.deleteAccess, 1);
    EXPECT_EQ(state.sizeLimit, 4096u);
    // Identity is already captured at creation, while the file is still empty; copyFileContents
    // captures it again once there is content.
    EXPECT_EQ(state.identityValid, 1);
    EXPECT_EQ(state.size, 0u);
    EXPECT_TRUE(isAdminOwnedProtected(made.handle()));

    // Shared for reading only while it is held.
    const std::u16string dosPath = u"C:\\Temp\\kova_audio.inf";
    HANDLE writer = p::CreateFileW(dosPath.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE, nullptr,
                                   p::OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, p::INVALID_HANDLE_VALUE);
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);

    // It deletes on its own handle.
    ASSERT_TRUE(deleteByHandle(made));
    // Windows removes a file marked for deletion when its last handle closes, so the name is
    // checked only after this.
    made.close();
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Temp\\kova_audio.inf")));
}

TEST_F(CreatedObjects, CopiesAreExactAcrossChunks) {
    // 2 * 1048576 + 3 = 2097155 bytes: two full chunks and a tail of three.
    std::string content(2 * kCopyChunkBytes + 3, '\0');
    // Neighbouring bytes differ (1, 14, 27, ...), so data shifted by one byte would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 1);
    // No data at all, less than a chunk, exactly one chunk, and several chunks with a remainder.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kCopyChunkBytes, content.size()}) {
        SCOPED_TRACE(size);
        // The size in the name keeps each round's destination new, as createFile refuses an
        // existing one.
        const std::string name = "src" + std::to_string(size);
        makeFile(world, "C:\\In\\" + name, content.substr(0, size));
        const Directory in = Directory::openAbsolute(u"C:\\In", api);
        const File source = Directory::openFile(in, wide(name), 1u << 30, kReadAccess);
        ASSERT_FALSE(source.empty());
        const Directory out = folder("C:\\Out");
        File copy;
        // The limit equals the source's size, so a copy that exactly fills its limit must pass,
        // even at 0.
        ASSERT_TRUE(Directory::createFile(out, copy, wide(name), size, descriptor.value));
        // Whatever the copy's pointer stood at, it starts from offset 0.
        p::DWORD put = 0;
        // Moves the pointer to 4 and makes the file longer than the 0 and 1 byte sources; without
        // the final cut, part of "junk" would remain.
        ASSERT_TRUE(p::WriteFile(copy.handle(), "junk", 4, &put, nullptr));
        ASSERT_TRUE(copyFileContents(copy, source));
        // The result is checked three ways: the recaptured size, a read through the handle, and
        // the host file.
        EXPECT_EQ(copy.state()->size, size);
        EXPECT_EQ(contentOf(copy), content.substr(0, size));
        EXPECT_EQ(test::readFile(world.hostPath("C:\\Out\\" + name)), content.substr(0, size));
    }
}

TEST_F(CreatedObjects, CopiesRefuseWhatTheyCannotKeep) {
    makeFile(world, "C:\\In\\src", std::string(5000, 'a'));
    const Directory in = Directory::openAbsolute(u"C:\\In", api);
    const File source = Directory::openFile(in, u"src", 10000, kReadAccess);
    ASSERT_FALSE(source.empty());
    const Directory out = folder("C:\\Out");

    // A destination whose limit is below the source's size.
    File small;
    // One byte less than the 5000 the source holds.
    ASSERT_TRUE(Directory::createFile(out, small, u"small", 4999, descriptor.value));
    EXPECT_FALSE(copyFileContents(small, source));
    // The refusal must leave no partial content.
    EXPECT_EQ(fs::file_size(world.hostPath("C:\\Out\\small")), 0u);

    // A destination the library opened itself, read-only.
    makeFile(world, "C:\\Out\\opened", "");
    // Delete access does not make a file writable. The limit of 10000 would be enough, so size is
    // not the reason for the refusal.
    File opened = Directory::openFile(out, u"opened", 10000, kReadAndDeleteAccess);
    ASSERT_FALSE(opened.empty());
    EXPECT_FALSE(copyFileContents(opened, source));

    // Empty ends.
    File none;
    EXPECT_FALSE(copyFileContents(none, source));
    File fresh;
    ASSERT_TRUE(Directory::createFile(out, fresh, u"fresh", 10000, descriptor.value));
    EXPECT_FALSE(copyFileContents(fresh, File()));

    // A failing write.
    p::failNextFileCall(p::FileCallFault::Write, p::ERROR_DISK_FULL);
    EXPECT_FALSE(copyFileContents(fresh, source));
    EXPECT_EQ(p::GetLastError(), p::ERROR_DISK_FULL);
    // A failing flush.
    p::failNextFileCall(p::FileCallFault::Flush, p::ERROR_WRITE_FAULT);
    EXPECT_FALSE(copyFileContents(fresh, source));

    // A second name given to the copy while it was written fails the final identity check.
    File linked;
    ASSERT_TRUE(Directory::createFile(out, linked, u"linked", 10000, descriptor.value));
    // The link is added after createFile captured an identity with one link, so it takes the
    // capture after the copy to notice the second name.
    ASSERT_EQ(::link(world.hostPath("C:\\Out\\linked").c_str(), world.hostPath("C:\\Out\\second").c_str()), 0);
    EXPECT_FALSE(copyFileContents(linked, source));
    EXPECT_EQ(p::GetLastError(), 1006u);
}

}  // namespace
}  // namespace kova::privileged_input
