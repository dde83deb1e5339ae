/*
 * Lets libzip read an archive through a C stream that is already open. openZipOverStream puts the
 * stream, its size and a read offset into a heap-allocated state, and one callback answers
 * libzip's commands against that state. The state is deleted by the free command, or by
 * openZipOverStream itself when no source could be created.
 */
#include "updater/package/zip_stream_source.h"

#include <cerrno>
#include <cstring>

#include "kova/platform/crt/crt_streams.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

struct StreamSource {
    std::FILE* stream = nullptr;
    std::uint64_t size = 0;
    // Kept apart from the stream's own position; reads and seeks move it, and opening sets it back
    // to 0.
    std::uint64_t offset = 0;
    zip_error_t error{};
};

zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<StreamSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Zero bytes means end of data to libzip. The check also keeps the subtraction below
            // from wrapping.
            if (source->offset >= source->size) return 0;
            // With size 1000, offset 900 and length 512, wanted is 100.
            const std::uint64_t wanted = std::min<std::uint64_t>(length, source->size - source->offset);
            // Seeks before each read, because the stream's position may have been moved by its
            // owner in between.
            if (p::_fseeki64(source->stream, static_cast<long long>(source->offset), SEEK_SET) != 0) {
                zip_error_set(&source->error, ZIP_ER_SEEK, EIO);
                return -1;
            }
            const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(wanted), source->stream);
            // A short read of at least one byte counts as success and advances the offset by that
            // much. Nothing at all before the stated size is an error, not an end of data.
            if (got == 0 && wanted > 0) {
                zip_error_set(&source->error, ZIP_ER_READ, EIO);
                return -1;
            }
            source->offset += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&source->error, ZIP_ER_INVAL, 0);
                return -1;
            }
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
            // Resolves a start, current or end based request against the size; on a bad one it
            // fills the error and the offset stays as it was.
            const zip_int64_t at = zip_source_seek_compute_offset(source->offset, source->size, data, length,
                                                                  &source->error);
            if (at < 0) return -1;
            source->offset = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(source->offset);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

zip_t* openZipOverStream(std::FILE* stream, std::uint64_t size) {
    if (stream == nullptr) return nullptr;
    auto* state = new StreamSource{stream, size, 0, {}};
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(callback, state, &error);
    // Without a source there is nothing to send the free command, so the state has to be released
    // by hand.
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        zip_error_fini(&error);
        return nullptr;
    }
    // Without ZIP_CHECKCONS: a name stored twice must reach the duplicate check, not fail here.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // On success the archive owns the source. On failure ownership stays here, and freeing the
    // source runs the free command, which deletes the state.
    if (archive == nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return archive;
}

}  // namespace kova::updater
