// Base64 and the validation of an icon cache file's content (no I/O: the fuzzer's part).
#include <cstring>

#include "engine/routing/icon_cache_file.h"

namespace kova {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Gives -1 for a character outside the alphabet, "=" included, so base64Decode has to settle
// padding itself when it sees a negative value.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t a = data[i];
        // Bytes past the end count as zero, and "=" later replaces the digits they would have
        // filled. The single byte 0x4D becomes 0x4D0000, whose first two digits are 19 and 16,
        // giving "TQ==".
        const std::uint32_t b = i + 1 < size ? data[i + 1] : 0;
        const std::uint32_t c = i + 2 < size ? data[i + 2] : 0;
        const std::uint32_t triple = (a << 16) | (b << 8) | c;
        out += kAlphabet[(triple >> 18) & 63];
        out += kAlphabet[(triple >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(triple >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[triple & 63] : '=';
    }
    return out;
}

// Empty text decodes to an empty result and true. After false, `out` may still hold the groups
// decoded before the bad one, so callers must not use it.
bool base64Decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const char ch = text[i + static_cast<std::size_t>(k)];
            v[k] = base64Value(ch);
            if (v[k] < 0) {
                // "=" only as padding of the last group: "xx==" or "xxx=".
                if (ch != '=' || !last || k < 2 || (k == 2 && text[i + 3] != '=')) return false;
                v[k] = 0;
            }
        }
        const std::uint32_t triple = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                     (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>((triple >> 16) & 0xFF);
        // Padding stood in as zero above, so the original text decides how many bytes are real:
        // "TQ==" yields one byte, "xxx=" two.
        if (text[i + 2] != '=') out += static_cast<char>((triple >> 8) & 0xFF);
        if (text[i + 3] != '=') out += static_cast<char>(triple & 0xFF);
    }
    return true;
}

std::string iconFromCacheContent(std::string_view content, std::string_view header) {
    // A file holding just the header has no icon and counts as a miss. The size limit is checked
    // before any decoding work is done.
    if (content.size() <= header.size() || content.size() > kIconCacheFileLimit) return {};
    // The caller builds `header` from the executable's current size and write time, so an icon
    // stored for another state of that executable fails here.
    if (content.compare(0, header.size(), header) != 0) return {};
    const std::string_view icon = content.substr(header.size());
    // A body that is not Base64 of a PNG is a corrupt file: a miss, rewritten after the render.
    std::string png;
    if (!base64Decode(icon, png) || png.size() < sizeof kPngSignature ||
        std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
        return {};
    }
    // The decoded PNG served only for the check; callers get the Base64 text as it was stored.
    return std::string(icon);
}

}  // namespace kova
