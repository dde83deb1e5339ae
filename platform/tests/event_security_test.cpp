// Named events created with a security descriptor: every open of the name, by whatever
// token, is held to it; the token is switched between calls as separate processes would be.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr DWORD kWaitAndSet = EVENT_MODIFY_STATE | SYNCHRONIZE;
constexpr const char16_t* kName = u"Global\\KovaSecuredEvent";
// SYSTEM and Administrators may wait and set, Authenticated Users only wait.
constexpr const char16_t* kSddl = u"D:P(A;;0x00100002;;;SY)(A;;0x00100002;;;BA)(A;;0x00100000;;;AU)";

class EventSecurityTest : public test::SimWorldTest {
protected:
    void SetUp() override { ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, 1, &descriptor_, nullptr)); }
    void TearDown() override {
        LocalFree(descriptor_);
        ::unsetenv("KOVA_SIM_TOKEN");
    }
    static void as(const char* token) {
        if (*token) ::setenv("KOVA_SIM_TOKEN", token, 1);
        else ::unsetenv("KOVA_SIM_TOKEN");
    }
    HANDLE createSecured(DWORD access) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
        return CreateEventExW(&attributes, kName, CREATE_EVENT_MANUAL_RESET, access);
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

struct OpenCase {
    const char* token;  // of the opener
    DWORD access;
    DWORD error;        // 0: opened
};

TEST_F(EventSecurityTest, OpensAreHeldToTheCreatorsDescriptor) {
    as("elevated");
    HANDLE event = createSecured(kWaitAndSet);
    ASSERT_NE(event, nullptr) << GetLastError();
    const OpenCase cases[] = {
        {"", SYNCHRONIZE, 0},
        {"", EVENT_MODIFY_STATE, ERROR_ACCESS_DENIED},
        {"", kWaitAndSet, ERROR_ACCESS_DENIED},
        {"", EVENT_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"elevated", kWaitAndSet, 0},
        {"system", kWaitAndSet, 0},
        // Nobody was given the rest of EVENT_ALL_ACCESS.
        {"system", EVENT_ALL_ACCESS, ERROR_ACCESS_DENIED},
    };
    for (const OpenCase& c : cases) {
        as(c.token);
        HANDLE opened = OpenEventW(c.access, FALSE, kName);
        EXPECT_EQ(opened == nullptr ? GetLastError() : 0u, c.error) << c.token << " " << c.access;
        if (opened) CloseHandle(opened);
        // Creating over an existing name is an open too.
        HANDLE again = createSecured(c.access);
        EXPECT_EQ(again == nullptr ? GetLastError() : 0u, c.error) << "create " << c.token << " " << c.access;
        if (again) CloseHandle(again);
    }
    CloseHandle(event);
}

TEST_F(EventSecurityTest, AStandardTokenCanWaitButNeverSet) {
    as("elevated");
    HANDLE event = createSecured(kWaitAndSet);
    ASSERT_NE(event, nullptr);
    as("");
    HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, kName);
    ASSERT_NE(waiter, nullptr);
    EXPECT_FALSE(SetEvent(waiter));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT);
    // A standard token cannot create it with the right to set it either.
    CloseHandle(event);
    EXPECT_EQ(createSecured(kWaitAndSet), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    as("elevated");
    HANDLE setter = createSecured(kWaitAndSet);
    ASSERT_NE(setter, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the waiter keeps the event alive";
    ASSERT_TRUE(SetEvent(setter));
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_OBJECT_0);
    CloseHandle(setter);
    CloseHandle(waiter);
}

TEST_F(EventSecurityTest, FlagsAndAttributesRules) {
    HANDLE plain = CreateEventExW(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, kWaitAndSet);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(WaitForSingleObject(plain, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(plain, 0), WAIT_TIMEOUT) << "auto-reset without the manual flag";
    CloseHandle(plain);
    EXPECT_EQ(CreateEventExW(nullptr, kName, 0x4, kWaitAndSet), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    EXPECT_EQ(CreateEventExW(&inheritable, kName, 0, kWaitAndSet), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // No descriptor: anyone may open it with any right.
    HANDLE open = CreateEventExW(nullptr, kName, CREATE_EVENT_MANUAL_RESET, kWaitAndSet);
    ASSERT_NE(open, nullptr);
    HANDLE other = OpenEventW(EVENT_ALL_ACCESS, FALSE, kName);
    EXPECT_NE(other, nullptr);
    CloseHandle(other);
    CloseHandle(open);
}

}  // namespace
}  // namespace kova::platform
