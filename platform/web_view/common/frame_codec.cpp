/*
 * Writes length-prefixed frames and cuts them back out of a byte stream whose pieces may end
 * anywhere.
 */
#include "frame_codec.h"

namespace kova::web {

std::string encodeFrame(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 4);
    const auto size = static_cast<std::uint32_t>(json.size());
    // Low byte first whatever the machine's own order: a 300-byte body gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((size >> (8 * i)) & 0xffu));
    out.append(json);
    return out;
}

void FrameDecoder::append(const char* data, std::size_t size) {
    if (broken_)
        return;
    // Drop what was consumed before growing, so a long stream does not keep every frame.
    if (readPos_ > 0 && readPos_ >= buffer_.size() / 2) {
        buffer_.erase(0, readPos_);
        readPos_ = 0;
    }
    buffer_.append(data, size);
}

std::optional<std::string> FrameDecoder::next() {
    if (broken_ || buffer_.size() - readPos_ < 4)
        return std::nullopt;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[readPos_ + static_cast<std::size_t>(i)])) << (8 * i);
    // Tested before waiting for the body, so an excessive length is refused at once instead of
    // being buffered towards.
    if (size > kMaxFrameBytes) {
        broken_ = true;
        buffer_.clear();
        readPos_ = 0;
        return std::nullopt;
    }
    // The read position has not moved yet, so the next call reads the same length again once more
    // bytes are in.
    if (buffer_.size() - readPos_ - 4 < size)
        return std::nullopt;
    std::string body = buffer_.substr(readPos_ + 4, size);
    readPos_ += 4 + size;
    if (readPos_ == buffer_.size()) {
        buffer_.clear();
        readPos_ = 0;
    }
    return body;
}

}  // namespace kova::web
