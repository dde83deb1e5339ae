// The C runtime's stream calls over the layer's file handles (Windows' MSVC runtime names):
// lengths and 64-bit positions of stdio streams, output files opened by wide path, and the
// handle beneath a stream for FlushFileBuffers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kova/platform/base.h"

namespace kova::platform {

// The stream's descriptor; -1 for a null stream.
int _fileno(std::FILE* stream);
// The file's length by descriptor; -1 when the descriptor is not open.
long long _filelengthi64(int descriptor);
// Positions the stream like fseek (SEEK_SET, SEEK_CUR, SEEK_END) with a 64-bit offset; 0 on
// success, -1 otherwise.
int _fseeki64(std::FILE* stream, long long offset, int origin);
long long _ftelli64(std::FILE* stream);
// Only mode u"wb": creates or truncates the file through CreateFileW (no sharing, as the
// runtime's secure open does for writing) and answers 0 with the stream; an error number
// otherwise, *stream null and the Win32 error in the last error. The stream owns the handle:
// fclose closes both.
int _wfopen_s(std::FILE** stream, const char16_t* path, const char16_t* mode);
// The layer handle of a descriptor that _wfopen_s made; INVALID_HANDLE_VALUE (as an integer)
// for any other. The stream keeps owning it.
std::intptr_t _get_osfhandle(int descriptor);

}  // namespace kova::platform
