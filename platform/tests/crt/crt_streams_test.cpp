// The C runtime's stream calls over the layer's handles: output files by wide path, the handle
// beneath a stream, lengths and 64-bit positions.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kova/platform/crt/crt_streams.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class CrtStreams : public kova::test::SimWorldTest {};

TEST_F(CrtStreams, OutputStreamOverAHandle) {
    const std::u16string path = u"C:\\Users\\user\\out.bin";
    std::FILE* out = nullptr;
    ASSERT_EQ(_wfopen_s(&out, path.c_str(), u"wb"), 0);
    ASSERT_NE(out, nullptr);
    const std::string text(300000, 'q');
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
    // Bytes still in the stream's buffer aren't in the file yet. Without this flush the length
    // read below could fall short of 300000.
    EXPECT_EQ(std::fflush(out), 0);
    // The handle still belongs to the stream. It is borrowed here and not closed, because fclose
    // does that.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FlushFileBuffers(handle));
    EXPECT_EQ(_filelengthi64(_fileno(out)), 300000);
    // Opened for writing without sharing, as the runtime's secure open does.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Taken while the stream is open, as the stream pointer may not be used after fclose. The bare
    // number then shows that the descriptor no longer leads to a handle.
    const int descriptor = _fileno(out);
    EXPECT_EQ(std::fclose(out), 0);
    // fclose closed the handle too.
    EXPECT_EQ(_get_osfhandle(descriptor), reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(kova::test::readFile(world.hostPath("C:\\Users\\user\\out.bin")), text);
    // A second open truncates.
    ASSERT_EQ(_wfopen_s(&out, path.c_str(), u"wb"), 0);
    EXPECT_EQ(std::fclose(out), 0);
    // Nothing was written through the second stream, so the 300000 bytes can have gone only
    // through the open itself.
    EXPECT_EQ(std::filesystem::file_size(world.hostPath("C:\\Users\\user\\out.bin")), 0u);
}

TEST_F(CrtStreams, Refusals) {
    // A non-null marker, so the null check after the first refusal shows that a failed open clears
    // the output. The refusals cover a read mode, a missing folder and a relative path.
    std::FILE* out = reinterpret_cast<std::FILE*>(1);
    EXPECT_NE(_wfopen_s(&out, u"C:\\Users\\user\\x.bin", u"rb"), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(_wfopen_s(&out, u"C:\\Users\\user\\missing\\x.bin", u"wb"), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(_wfopen_s(&out, u"relative.bin", u"wb"), 0);
    EXPECT_EQ(out, nullptr);
    // Each call has its own failure value: the invalid handle for the first and -1 for the other
    // three.
    EXPECT_EQ(_get_osfhandle(-1), reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(_filelengthi64(-1), -1);
    EXPECT_EQ(_fileno(nullptr), -1);
    EXPECT_EQ(_fseeki64(nullptr, 0, SEEK_SET), -1);
}

TEST_F(CrtStreams, PositionsPastFourGiBOfAReadStream) {
    const std::string host = world.hostPath("C:\\Users\\user\\sparse.bin");
    {
        std::FILE* f = std::fopen(host.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // Resized after the stream is closed. 5368709120 is 5 * 2^30, and as no data is written
        // the file needs hardly any disk space where the host supports sparse files.
        std::filesystem::resize_file(host, 5368709120ull);  // sparse, 5 GiB
    }
    std::FILE* in = std::fopen(host.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(_filelengthi64(_fileno(in)), 5368709120ll);
    EXPECT_EQ(_fseeki64(in, 0, SEEK_END), 0);
    // A position cut to 32 bits would read 1073741824 here.
    EXPECT_EQ(_ftelli64(in), 5368709120ll);
    // 2^32 + 1 is chosen because a seek cut to 32 bits would land on 1, which the next check would
    // catch.
    EXPECT_EQ(_fseeki64(in, 4294967297ll, SEEK_SET), 0);
    EXPECT_EQ(_ftelli64(in), 4294967297ll);
    std::fclose(in);
}

}  // namespace
}  // namespace kova::platform
