// DriverVer versions and their build numbers, and the marker search on its own.
#include <gtest/gtest.h>

#include <string>

#include "kova/platform/text.h"
#include "steam_setup/package/driver_version.h"

namespace kova::steam_setup {
namespace {

TEST(DriverVerVersion, PartsAndBuildNumbers) {
    const struct {
        const char16_t* text;
        bool valid;
        std::uint32_t build;
    } rows[] = {
        {u"1.2.3.4", true, 1020304},
        {u"4293.99.99.99", true, 4293999999u},
        {u"1.0.0.0", true, 1000000},
        {u"255.99.0.0", true, 255990000},
        {u"10.0.19041.1", false, 0},  // a third part above 99
        {u"01.2.3.4", false, 0},      // a leading zero
        {u"1.02.3.4", false, 0},
        {u"1.2.3", false, 0},
        {u"1.2.3.4.", false, 0},  // an empty fifth part
        {u"1.2.3.4.5", false, 0},
        {u"4294.0.0.0", false, 0},
        {u"0.1.2.3", false, 0},
        {u"12345.0.0.0", false, 0},  // five digits
        {u"1.2.3.100", false, 0},
        {u"1..3.4", false, 0},
        {u"", false, 0},
        {u" 1.2.3.4", false, 0},
        {u"+1.2.3.4", false, 0},
        {u"1.2.3.a", false, 0},
        {u"1.2.3.\u0664", false, 0},  // a digit of another script
    };
    for (const auto& row : rows) {
        std::array<std::uint32_t, 4> parts{};
        EXPECT_EQ(parseDriverVerVersion(row.text, parts), row.valid) << platform::narrow(row.text);
        // The parts are looked at only after a successful parse; a refused text makes no promise
        // about them.
        if (row.valid) {
            EXPECT_EQ(driverBuildOf(parts), row.build) << platform::narrow(row.text);
        }
    }
}

TEST(ReleaseMarker, FoundAnywhereAsExactBytes) {
    const std::string marker = "KOVA_RELEASE_METADATA;schema=1;driver=1.2.3.4;shm=3;status=3;capabilities=stream-epoch-v1";
    // Null bytes surround the marker, so a search that treated the data as a C string would stop
    // too early and fail these rows.
    const std::string filler(4096, '\0');
    const struct {
        const char* name;
        std::string bytes;
        bool found;
    } rows[] = {
        {"at offset 0", marker + filler, true},
        {"as the very last bytes", filler + marker, true},
        {"in the middle", filler + marker + filler, true},
        {"the whole file", marker, true},
        {"without its last byte at the end", filler + marker.substr(0, marker.size() - 1), false},
        {"without its last byte inside", filler + marker.substr(0, marker.size() - 1) + "X" + filler, false},
        {"absent", filler, false},
        {"empty", "", false},
        {"another version", filler + "KOVA_RELEASE_METADATA;schema=1;driver=1.2.3.5;shm=3;status=3;capabilities=stream-epoch-v1", false},
    };
    for (const auto& row : rows) EXPECT_EQ(containsMarker(row.bytes, marker), row.found) << row.name;
    // An empty marker must count as not found, although std::string::find would report a match at
    // offset 0.
    EXPECT_FALSE(containsMarker(marker, ""));
}

}  // namespace
}  // namespace kova::steam_setup
