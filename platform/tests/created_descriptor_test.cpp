// New files and folders created with a security descriptor: it is theirs from the moment
// their name appears, and one without an owner gets the creator's default owner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kova/platform/file_system.h"
#include "kova/platform/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class CreatedDescriptorTest : public test::SimWorldTest {
protected:
    void TearDown() override { ::unsetenv("KOVA_SIM_TOKEN"); }

    // The owner's SID text and the number of ACEs of the object at `path`.
    static std::string ownerOf(const char16_t* path, int* aces = nullptr) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PSID owner = nullptr;
        ACL* dacl = nullptr;
        if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
            return "error";
        std::string text = "S-1-" + std::to_string(static_cast<const BYTE*>(owner)[7]);
        for (BYTE i = 0; i < *GetSidSubAuthorityCount(owner); ++i) text += "-" + std::to_string(*GetSidSubAuthority(owner, i));
        if (aces) *aces = dacl ? dacl->AceCount : -1;
        LocalFree(descriptor);
        return text;
    }
};

struct OwnerCase {
    const char* token;
    const char* sddl;
    const char* owner;
};

TEST_F(CreatedDescriptorTest, AFileWithoutAnOwnerInItsDescriptorIsTheCreators) {
    const std::string user = "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid() == 0 ? 1000 : ::getuid());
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
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        const std::u16string file = u"C:\\file" + widen(std::to_string(n++));
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        EXPECT_EQ(ownerOf(file.c_str()), c.owner);
        LocalFree(descriptor);
    }
}

}  // namespace
}  // namespace kova::platform
