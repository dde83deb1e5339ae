/*
 * Loads an index file into the object's record. load() opens the file, wraps the handle in a byte
 * source, and lets readFaissIvfFlat() parse it into a local record that replaces the member only
 * on success. The source borrows the handle, so load() closes it once parsing is over, whatever
 * the result.
 */
#include "engine/voice/retrieval/faiss_ivf_flat.h"

#include <string>
#include <utility>

#include "engine/process/engine_log.h"
#include "engine/voice/retrieval/faiss_ivf_reader.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace {

// The index file as raw bytes through the layer (drive paths mapped).
class FileByteSource final : public IndexByteSource {
public:
    explicit FileByteSource(platform::HANDLE file) : file_(file) {
        platform::LARGE_INTEGER size{};
        // If the size query fails, size_ stays 0, remaining() reports nothing left, and the parser
        // refuses the first payload.
        if (platform::GetFileSizeEx(file_, &size) && size.QuadPart > 0) size_ = static_cast<std::uint64_t>(size.QuadPart);
    }
    bool read(void* destination, std::size_t bytes) override {
        auto* out = static_cast<unsigned char*>(destination);
        while (bytes > 0) {
            // ReadFile takes a 32-bit count, so larger reads go in pieces of at most 1 GiB.
            const auto chunk = static_cast<platform::DWORD>(bytes < (1u << 30) ? bytes : (1u << 30));
            platform::DWORD got = 0;
            // A successful read of 0 bytes means the end of the file; without this test the loop
            // would never finish.
            if (!platform::ReadFile(file_, out, chunk, &got, nullptr) || got == 0) return false;
            out += got;
            bytes -= got;
            position_ += got;
        }
        return true;
    }
    bool skip(std::uint64_t bytes) override {
        // Seeking beyond the end of a file succeeds, so the bound has to be checked here.
        if (bytes > remaining()) return false;
        platform::LARGE_INTEGER move{};
        move.QuadPart = static_cast<std::int64_t>(bytes);
        if (!platform::SetFilePointerEx(file_, move, nullptr, platform::FILE_CURRENT)) return false;
        position_ += bytes;
        return true;
    }
    std::uint64_t remaining() const override { return position_ < size_ ? size_ - position_ : 0; }

private:
    platform::HANDLE file_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace

bool FaissIvfFlat::load(const char16_t* path) {
    platform::HANDLE file = path == nullptr ? platform::INVALID_HANDLE_VALUE
                                            : platform::CreateFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                                                    nullptr, platform::OPEN_EXISTING,
                                                                    platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == platform::INVALID_HANDLE_VALUE) {
        logNarrow("[FaissIvfFlat] open failed\n");
        return false;
    }
    FaissIvfRecord loadedRecord;
    std::string message;
    bool ok = false;
    {
        FileByteSource source(file);
        ok = readFaissIvfFlat(source, loadedRecord, message);
    }
    platform::CloseHandle(file);
    if (!ok) {
        logText(stdout, message.c_str());
        return false;
    }
    // Reached only after a full parse, so a failed reload leaves the previous index searchable.
    record_ = std::move(loadedRecord);
    logText(stdout, faissIvfLoadedLine(record_).c_str());
    return true;
}

}  // namespace kova
