// Where the build put the web view host, or nullptr in a build that names none. Only
// host_path.cpp sees the path, so that the rest of the library compiles to the same objects in
// a clone in another folder.
#pragma once

namespace kova::web {

const char* builtHostPath();

}  // namespace kova::web
