// New files and folders created with a security descriptor: it is theirs from the moment
// their name appears, and one without an owner gets the creator's default owner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class CreatedDescriptorTest : public test::SimWorldTest {
protected:
    // The token choice is an environment variable of the whole process and would carry over into
    // the next test. TearDown also runs when an ASSERT has ended the test early.
    void TearDown() override { ::unsetenv("KOVA_SIM_TOKEN"); }

    // The owner's SID text and the number of ACEs of the object at `path`.
    static std::string ownerOf(const char16_t* path, int* aces = nullptr) {
        // The owner and DACL pointers lead into the one block returned as the descriptor. The text
        // is therefore built before LocalFree, and neither pointer is freed by itself.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PSID owner = nullptr;
        ACL* dacl = nullptr;
        if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
            return "error";
        // Bytes 2 to 7 of a SID hold its authority with the highest byte first, so byte 7 alone is
        // enough for values under 256, such as the 5 in S-1-5-18. The subauthorities follow,
        // joined by dashes.
        std::string text = "S-1-" + std::to_string(static_cast<const BYTE*>(owner)[7]);
        for (BYTE i = 0; i < *GetSidSubAuthorityCount(owner); ++i) text += "-" + std::to_string(*GetSidSubAuthority(owner, i));
        // A missing DACL gives -1, which keeps it apart from a DACL with no entries, which gives
        // 0.
        if (aces) *aces = dacl ? dacl->AceCount : -1;
        LocalFree(descriptor);
        return text;
    }
};

// An empty token means the variable is unset for that case. The owner is the SID text expected on
// the new file.
struct OwnerCase {
    const char* token;
    const char* sddl;
    const char* owner;
};

TEST_F(CreatedDescriptorTest, AFileWithoutAnOwnerInItsDescriptorIsTheCreators) {
    // The simulated user's SID ends in the host user id, except that root counts as 1000: id 1001
    // gives S-1-5-21-1000-1000-1000-1001. The string is a named local because the table keeps a
    // pointer into it.
    const std::string user = "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid() == 0 ? 1000 : ::getuid());
    // The default owner follows the token: the system account for the first row, the
    // Administrators group for an elevated token, and the user for a plain one. The last row has
    // the same token as the third but names an owner with O:SY, and that one wins.
    const OwnerCase cases[] = {
        {"system", "D:P(A;;FA;;;SY)", "S-1-5-18"},
        {"elevated", "D:P(A;;FA;;;SY)(A;;FR;;;AU)", "S-1-5-32-544"},
        {"", "D:P(A;;FA;;;SY)", user.c_str()},
        {"", "O:SYD:P(A;;FA;;;SY)", "S-1-5-18"},
    };
    int n = 0;
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " " + c.sddl);
        if (*c.token) ::setenv("KOVA_SIM_TOKEN", c.token, 1);
        else ::unsetenv("KOVA_SIM_TOKEN");
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(c.sddl).c_str(), 1, &descriptor, nullptr));
        // The structure merely points at the descriptor, so the descriptor is freed after the file
        // has been created. FALSE makes the handle non-inheritable.
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        // The counter gives each case a fresh name, which CREATE_NEW needs because it fails on an
        // existing file.
        const std::u16string file = u"C:\\file" + widen(std::to_string(n++));
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        EXPECT_EQ(ownerOf(file.c_str()), c.owner);
        LocalFree(descriptor);
    }
}

TEST_F(CreatedDescriptorTest, AFolderCarriesItsDescriptorFromItsCreation) {
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;AU)",
                                                                     1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Protected", &attributes));
    // Three entries are exactly those in the descriptor above, so nothing was added from the
    // parent folder. The owner isn't named there and comes from the elevated token.
    int aces = 0;
    EXPECT_EQ(ownerOf(u"C:\\Protected", &aces), "S-1-5-32-544");
    EXPECT_EQ(aces, 3);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Protected"), FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_FALSE(CreateDirectoryW(u"C:\\Protected", &attributes));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A missing parent is an error and isn't created on the way.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Missing\\Protected", &attributes));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The name is free and the descriptor is the one accepted above, so the inherit flag is what
    // causes the refusal.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
    EXPECT_FALSE(CreateDirectoryW(u"C:\\Other", &inheritable));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Nothing of the staging is left beside them.
    WIN32_FIND_DATAW found{};
    // The listing is taken after the successful and the refused calls alike, so leftovers from
    // either would show.
    HANDLE find = FindFirstFileW(u"C:\\*", &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names;
    // FindFirstFileW has already filled in the first entry, so the loop stores before it asks for
    // the next. Starting with FindNextFileW would skip a name.
    do names.emplace_back(found.cFileName);
    while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::u16string& name : names) EXPECT_EQ(name.find(u".kova-new-folder"), std::u16string::npos);
    // Without attributes the folder has the derived descriptor, as before.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Plain", nullptr));
    // Both attribute structures point at this descriptor, so it's freed once they are no longer
    // used.
    LocalFree(descriptor);
}

}  // namespace
}  // namespace kova::platform
