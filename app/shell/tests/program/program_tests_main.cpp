// The program tests' main: the display ends with the process. Connections that JUCE and the
// layer's threads hold to it would otherwise meet a server gone during the static
// destructors, and Xlib ends such a process with a failure after every test passed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "managed_desktop.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    kova::test::endManagedDesktop();
    std::_Exit(result);
}
