// The window-manager commands refuse what is not a live window, with or without a display.
#include <gtest/gtest.h>

#include "kova/platform/windows/window_commands.h"

namespace {

namespace p = kova::platform;

TEST(WindowCommands, AHandleThatIsNoWindowIsRefused) {
    const auto none = reinterpret_cast<p::HWND>(static_cast<std::uintptr_t>(0x7fffff01));
    for (const p::WPARAM command : {p::SC_MINIMIZE, p::SC_MAXIMIZE, p::SC_RESTORE, p::SC_MOVE | p::HTCAPTION}) {
        p::SetLastError(0);
        EXPECT_EQ(p::SendMessageW(none, p::WM_SYSCOMMAND, command, 0), 0);
        EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_WINDOW_HANDLE) << command;
    }
    p::SetLastError(0);
    EXPECT_EQ(p::SendMessageW(nullptr, p::WM_SYSCOMMAND, p::SC_MINIMIZE, 0), 0);
    EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(p::IsIconic(none));
}

}  // namespace
