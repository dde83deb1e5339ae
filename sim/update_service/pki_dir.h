// The build's test PKI folder (the service's certificate and key). Only pki_dir.cpp sees the
// path, so that the service compiles to the same object in a clone in another folder.
#pragma once

#include <string>

namespace kova::sim {

std::string testPkiDir();

}  // namespace kova::sim
