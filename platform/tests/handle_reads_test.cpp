// What is read through an open handle rather than its name: code trust given a handle, the
// stream over a duplicate with each of its steps failing, and final paths on a drive without
// a letter.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

// Sharing delete access is what lets a file be renamed on Windows while this handle is open.
// Failure gives INVALID_HANDLE_VALUE and not null, so callers compare with that.
HANDLE openRead(LPCWSTR path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Verifies one file without any dialog; 0 means the signature is trusted. With an open handle the
// content is read through it, and the path decides only when the handle is null or
// INVALID_HANDLE_VALUE. WTD_STATEACTION_IGNORE keeps no state between calls, so no closing call
// has to follow.
LONG verify(LPCWSTR path, HANDLE handle) {
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path, handle, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action, &data);
}

TEST(HandleReads, CodeTrustGivenAHandleVerifiesTheOpenFileNotWhatItsNameLeadsToNow) {
    test::SimWorld world;
    fs::create_directories(world.root() + "/trust");
    // The roots go into the world before the first verification, which needs them to accept the
    // signed fixture.
    fs::copy_file(test::buildTreeDir() + "/sim/pki/signing-roots.pem", world.root() + "/trust/roots.pem");
    fs::create_directories(world.hostPath("C:\\App"));
    const std::string signedHost = world.hostPath("C:\\App\\signed.exe");
    fs::copy_file(test::buildTreeDir() + "/sim/pki/fixtures/release/kova_updater.exe", signedHost);

    const HANDLE handle = openRead(u"C:\\App\\signed.exe");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The count belongs to this handle and starts at 0. Of the verifications below, the one by
    // name adds nothing and the two given the handle bring it to 2.
    EXPECT_EQ(trustReadsThroughHandle(handle), 0u);
    // The name now leads to an unsigned file; the open handle still holds the signed one.
    fs::rename(signedHost, world.hostPath("C:\\App\\moved.exe"));
    test::writeFile(signedHost, "not signed");
    EXPECT_EQ(verify(u"C:\\App\\signed.exe", nullptr), TRUST_E_SUBJECT_FORM_UNKNOWN);
    EXPECT_EQ(verify(u"C:\\App\\signed.exe", handle), 0);
    // The second pass shows that the first did not spoil the handle for later reads, for example
    // by leaving its position at the end.
    EXPECT_EQ(verify(u"C:\\App\\signed.exe", handle), 0);
    EXPECT_EQ(trustReadsThroughHandle(handle), 2u);
    // INVALID_HANDLE_VALUE counts as no handle, so the unsigned file under the name is judged, as
    // with null.
    EXPECT_EQ(verify(u"C:\\App\\signed.exe", INVALID_HANDLE_VALUE), TRUST_E_SUBJECT_FORM_UNKNOWN);
    CloseHandle(handle);
}

TEST(HandleReads, AStreamOverADuplicateFailingAtEachStepLeavesOnlyTheHandle) {
    test::SimWorld world;
    fs::create_directories(world.hostPath("C:\\Data"));
    test::writeFile(world.hostPath("C:\\Data\\f.bin"), "abc");
    const HANDLE handle = openRead(u"C:\\Data\\f.bin");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Counts the entries of /proc/self/fd, which exists on Linux. The listing holds a descriptor
    // of its own, but it does so in every count, so equal totals still mean that nothing leaked.
    const auto openDescriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
    const auto descriptors = openDescriptors();
    for (const StreamStep step : {StreamStep::Duplicate, StreamStep::Descriptor, StreamStep::Stream}) {
        SCOPED_TRACE(static_cast<int>(step));
        // Makes one step fail per pass. The null stream and the error show that the failure
        // reached the caller, and the unchanged count shows that whatever earlier steps had opened
        // was released.
        failNextStreamStep(step, ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(streamOverDuplicate(handle, "rb"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(openDescriptors(), descriptors);
    }
    // One shot each: the next stream reads.
    std::FILE* stream = streamOverDuplicate(handle, "rb");
    ASSERT_NE(stream, nullptr);
    // The fourth byte stays zero and ends the string after the three bytes read.
    char bytes[4] = {};
    EXPECT_EQ(std::fread(bytes, 1, 3, stream), 3u);
    EXPECT_EQ(std::string(bytes), "abc");
    // The stream owns only the duplicate, so closing it leaves the original handle to be closed by
    // itself.
    std::fclose(stream);
    CloseHandle(handle);
}

TEST(HandleReads, ADriveWithoutALetterAnswersItsVolumePathForDosNamesToo) {
    test::SimWorld world;
    fs::create_directories(world.hostPath("D:\\Games"));
    test::writeFile(world.hostPath("D:\\Games\\f.txt"), "x");
    // Gives D: a volume GUID and takes its letter away before the file is opened; the file itself
    // was put there through the host path.
    test::writeFile(world.root() + "/drives.conf",
                    "D: fixed guid={0a1b2c3d-0000-4000-8000-000000000001} noletter\n");
    const HANDLE handle = openRead(u"D:\\Games\\f.txt");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    WCHAR buffer[512];
    // Flags of 0 ask for the DOS form. With no letter to begin it, the answer is the volume path,
    // the same as for VOLUME_NAME_GUID below. A result of 0 would mean failure; otherwise it is
    // the length without the terminator.
    const DWORD dos = GetFinalPathNameByHandleW(handle, buffer, 512, 0);
    ASSERT_GT(dos, 0u);
    EXPECT_EQ(std::u16string(buffer, dos), u"\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\Games\\f.txt");
    const DWORD guid = GetFinalPathNameByHandleW(handle, buffer, 512, VOLUME_NAME_GUID);
    EXPECT_EQ(std::u16string(buffer, guid), u"\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\Games\\f.txt");
    CloseHandle(handle);
}

}  // namespace
}  // namespace kova::platform
