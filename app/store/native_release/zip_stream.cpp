/*
 * Lets libzip read an archive from an already open C stream by answering its source commands from
 * a small state object. zipSourceOverStream makes that state and hands it to libzip with the
 * callback. The state keeps its own read position, which open resets, reads advance and seeks
 * replace. Once the source is made, the free command ends the state's life; the stream stays the
 * caller's.
 */
#include "app/store/native_release/zip_stream.h"

#include <cerrno>
#include <new>

namespace kova::native_release::detail {

namespace {

struct StreamSource {
    std::FILE* stream = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    zip_error_t error{};
};

zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<StreamSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN: source->position = 0; return 0;
        case ZIP_SOURCE_READ: {
            const std::uint64_t left = source->size - source->position;
            // Cut to what is left: with a size of 100 and a position of 90, a request for 64 bytes
            // reads 10. At the end this is 0, which libzip takes as end of file.
            const std::uint64_t want = length < left ? length : left;
            if (want == 0) return 0;
            // Seeks before every read, because the stream is shared with the caller and its file
            // position may have moved.
            if (fseeko(source->stream, static_cast<off_t>(source->position), SEEK_SET) != 0) {
                zip_error_set(&source->error, ZIP_ER_SEEK, errno);
                return -1;
            }
            const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(want), source->stream);
            // The size was promised up front, so a short read is an error and not an early end of
            // file.
            if (got != want) {
                zip_error_set(&source->error, ZIP_ER_READ, EIO);
                return -1;
            }
            source->position += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = source->size;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t target = zip_source_seek_compute_offset(
                source->position, source->size, data, length, &source->error);
            if (target < 0) return -1;
            source->position = static_cast<std::uint64_t>(target);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(source->position);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

zip_source_t* zipSourceOverStream(std::FILE* stream, std::uint64_t size, zip_error_t* error) {
    // Positions go back to libzip as signed 64-bit numbers, so a larger size could not be
    // reported.
    if (stream == nullptr || size > static_cast<std::uint64_t>(INT64_MAX)) {
        zip_error_set(error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    auto* source = new (std::nothrow) StreamSource;
    if (source == nullptr) {
        zip_error_set(error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    source->stream = stream;
    source->size = size;
    zip_error_init(&source->error);
    zip_source_t* made = zip_source_function_create(sourceCallback, source, error);
    // No source took ownership, so the state has to be released here.
    if (made == nullptr) {
        zip_error_fini(&source->error);
        delete source;
    }
    return made;
}

}  // namespace kova::native_release::detail
