// The release values of the build's release_values.h, as text. The test build makes them with
// its release key, so they differ in every build: only release_value_text.cpp includes them,
// so that the files that use them compile to the same objects in a clone in another folder.
#pragma once

namespace kova::native_release {

struct ReleaseValueText {
    const char* keyId;
    const char* publicX;
    const char* publicY;
    const char* certificateSha256;
    const char* certificateSubject;
    const char* publisher;
    const char* validFrom;
    const char* validUntil;
    const char* requestNonce;
    const char* contractSha256;
};

const ReleaseValueText& releaseValueText();

}  // namespace kova::native_release
