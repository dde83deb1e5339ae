// Where this build's source and build trees are. Kept out of the compile lines of the test
// files so that a clone in another folder compiles them to the same objects.
#pragma once

#include <string>

namespace kova::test {

std::string sourceTreeDir();  // the project's root
std::string buildTreeDir();   // the CMake build folder this test was built in

}  // namespace kova::test
