/*
 * Turns text fields into checked numbers and names. The shape is matched first and the values are
 * judged afterwards, so the digit helpers can rely on clean input. Time stamps go through the
 * Windows calendar conversion and back, driver versions pass validateVersion before they are
 * packed into one number, and package names are judged component by component. Nothing is kept
 * between calls.
 */
#include "app/store/native_release/fields.h"

#include <string_view>
#include <vector>

#include "app/store/native_release/strict_json.h"
#include "kova/platform/clock.h"

namespace kova::native_release::detail {

namespace {

// Digits only, already confined by a pattern.
std::uint64_t decimal(std::string_view digits) {
    // The patterns admit at most ten digits, so the sum cannot overflow 64 bits.
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

std::vector<std::uint64_t> versionParts(const std::string& text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // For the last part dot is npos, and substr cuts the oversized count to the end of the
        // text.
        parts.push_back(decimal(std::string_view(text).substr(start, dot - start)));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// Milliseconds from 1601, where FILETIME starts, to 1970.
constexpr std::uint64_t kUnixEpochMilliseconds = 11644473600000ull;

}  // namespace

std::uint64_t parseTimestamp(const std::string& text) {
    if (!matchesShape(text, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")) {
        fail("timestamp_shape");
    }
    const std::string_view view(text);
    platform::SYSTEMTIME time{};
    // The fixed offsets hold only because the shape was matched above.
    time.wYear = static_cast<platform::WORD>(decimal(view.substr(0, 4)));
    time.wMonth = static_cast<platform::WORD>(decimal(view.substr(5, 2)));
    time.wDay = static_cast<platform::WORD>(decimal(view.substr(8, 2)));
    time.wHour = static_cast<platform::WORD>(decimal(view.substr(11, 2)));
    time.wMinute = static_cast<platform::WORD>(decimal(view.substr(14, 2)));
    time.wSecond = static_cast<platform::WORD>(decimal(view.substr(17, 2)));
    time.wMilliseconds = static_cast<platform::WORD>(decimal(view.substr(20, 3)));
    // An earlier year would make the subtraction at the end wrap around.
    if (time.wYear < 1970) fail("timestamp_value");
    platform::FILETIME file{};
    if (!platform::SystemTimeToFileTime(&time, &file)) fail("timestamp_value");
    platform::SYSTEMTIME back{};
    // The round trip refuses any date or time that the conversion did not keep as written.
    if (!platform::FileTimeToSystemTime(&file, &back) || back.wYear != time.wYear || back.wMonth != time.wMonth ||
        back.wDay != time.wDay || back.wHour != time.wHour || back.wMinute != time.wMinute ||
        back.wSecond != time.wSecond) {
        fail("timestamp_value");
    }
    // FILETIME counts 100-nanosecond steps, 10000 to a millisecond; one millisecond past the 1970
    // epoch gives 1.
    return platform::fileTimeValue(file) / 10000 - kUnixEpochMilliseconds;
}

void validateVersion(const std::string& text, bool fourParts) {
    // Ten digits a part plus the dots: 4 × 10 + 3 = 43, or 3 × 10 + 2 = 32.
    if (text.size() > (fourParts ? 43u : 32u)) fail("version_shape");
    const char* pattern = fourParts ? "(0|[1-9][0-9]{0,9})(\\.(0|[1-9][0-9]{0,9})){3}"
                                    : "(0|[1-9][0-9]{0,9})(\\.(0|[1-9][0-9]{0,9})){2}";
    if (!matchesShape(text, pattern)) fail("version_shape");
    const std::vector<std::uint64_t> parts = versionParts(text);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Ten digits can still exceed 32 bits: 4294967296 fits the pattern and fails here.
        if (parts[i] > 4294967295u) fail("version_bound");
        if (fourParts && i < 3 && parts[i] > 255) fail("version_bound");
    }
}

std::uint32_t driverBuildFromVersion(const std::string& text) {
    validateVersion(text, true);
    const std::vector<std::uint64_t> parts = versionParts(text);
    for (std::size_t i = 1; i < 4; ++i) {
        if (parts[i] > 99) fail("driver_version_bound");
    }
    const std::uint64_t build = parts[0] * 1000000 + parts[1] * 10000 + parts[2] * 100 + parts[3];
    if (build == 0) fail("driver_build_bound");
    return static_cast<std::uint32_t>(build);
}

std::string normalizeZipPath(const std::string& name) {
    if (name.empty() || name.size() > 512 || name.front() == '/' || name.find('\\') != std::string::npos) {
        fail("zip_path");
    }
    std::string trimmed = name;
    // Only one slash goes: "a/" becomes "a", while "a//" leaves an empty component and is refused.
    if (trimmed.back() == '/') trimmed.pop_back();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = trimmed.find('/', start);
        const std::string_view component =
            std::string_view(trimmed).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Windows drops trailing dots and spaces, so two names could reach one file, and a colon
        // can name a drive or a stream.
        if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
            component.back() == ' ' || component.find_first_of(":<>\"|?*") != std::string_view::npos) {
            fail("zip_path");
        }
        for (char c : component) {
            // The cast keeps bytes above 0x7F from comparing as negative where char is signed.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) fail("zip_path");
        }
        if (slash == std::string::npos) return trimmed;
        start = slash + 1;
    }
}

}  // namespace kova::native_release::detail
