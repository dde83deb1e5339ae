// The strict reader of FAISS IndexIVFFlat files ("IwFl"), over any forward byte source, so the
// file reader and the fuzzer share it. Every size is bounded before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/voice/retrieval/faiss_ivf_record.h"

namespace kova {

// Forward-only bytes. A read that cannot be satisfied fills what it can and fails; so does a
// skip past the end (the failure then shows at the next read).
class IndexByteSource {
public:
    virtual ~IndexByteSource() = default;
    virtual bool read(void* destination, std::size_t bytes) = 0;
    virtual bool skip(std::uint64_t bytes) = 0;
    // Bytes left to read; a bound on what the remaining fields can make us allocate.
    virtual std::uint64_t remaining() const = 0;
};

class MemoryByteSource final : public IndexByteSource {
public:
    MemoryByteSource(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    bool read(void* destination, std::size_t bytes) override;
    bool skip(std::uint64_t bytes) override;
    std::uint64_t remaining() const override { return size_ - position_; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// True with `out` filled on a complete, consistent file; false with `message` holding the
// one log line (with its "[FaissIvfFlat] " tag and new line) that says why. `out` is only
// written on success.
bool readFaissIvfFlat(IndexByteSource& source, FaissIvfRecord& out, std::string& message);

// The success line for a loaded record.
std::string faissIvfLoadedLine(const FaissIvfRecord& record);

}  // namespace kova
