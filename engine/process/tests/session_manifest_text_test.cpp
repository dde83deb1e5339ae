/*
 * Tests the text form of the session manifest, which has one JSON object per line and, in version
 * 5, a closing checksum line. A manifest that uses all record kinds is written, read and written
 * again to show that nothing is lost. Hand-built texts then go through the parser to fix the
 * accepted variations, the error texts and the rule that a failed parse leaves the output alone.
 * Older versions and legacy keys must come out as ordinary version-5 data, and the last test
 * addresses the field readers directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/process/manifest/session_manifest.h"

namespace kova {
namespace {

// Varies the plugin by position so that neighbouring records differ: even positions are built-in
// without a path, odd ones are vst3 with a path. Positions 0, 3, 6 and 9 are disabled.
SessionManifestPlugin effect(std::uint32_t cable, std::uint32_t position) {
    SessionManifestPlugin plugin;
    plugin.cable = cable;
    plugin.position = position;
    plugin.instanceId = "fx-" + std::to_string(cable) + "-" + std::to_string(position);
    plugin.identity = position % 2 == 0 ? "limiter" : "vst3:uid:0123456789ABCDEF";
    if (position % 2 == 1) {
        plugin.format = "vst3";
        // The two escaped bytes are one UTF-8 character, so the path also shows that non-ASCII
        // text passes through unchanged.
        plugin.path = "C:/Plugins/Effect \xC3\xA9.vst3";
    }
    plugin.enabled = position % 3 != 0;
    for (int p = 0; p < 3; ++p) {
        // Gives -0.5, -0.25 and 0, values a float holds exactly, including negative ones.
        plugin.params.push_back({"param-" + std::to_string(p), 0.25f * static_cast<float>(p) - 0.5f});
    }
    return plugin;
}

// Builds 10 cables, 10 buses, 100 sends and 100 plugins with three parameters each. Most optional
// fields are filled in somewhere, so a field that the writer or reader forgets shows up in the
// comparison. The result must also pass validation, which is why ids, formats and paths are chosen
// to fit together.
SessionManifest fullSession() {
    SessionManifest manifest;
    manifest.monitorBus = 7;
    for (std::uint32_t c = 0; c < 10; ++c) {
        SessionManifestCable cable;
        cable.index = c;
        // Cables 1, 4 and 7 get topology 1, cables 2, 5 and 8 get topology 2, and the others get
        // 0.
        cable.topology = static_cast<std::uint8_t>(c % 3);
        cable.gain = 0.5f + 0.125f * static_cast<float>(c);
        cable.muted = c % 2 == 0;
        cable.midiDevice = c == 1 ? 3 : -1;
        cable.midiFilter = c == 1 ? 15 : -1;
        if (cable.topology == 1) {
            // Cable 1 has an external instrument with path and class id, while cables 4 and 7 are
            // built-in and must therefore keep the path empty.
            cable.instrumentFormat = c == 1 ? "clap" : "builtin";
            cable.instrumentPath = c == 1 ? "C:/Plugins/Synth.clap" : "";
            cable.instrumentClassUid = c == 1 ? "com.example.synth" : "";
            // The quotes here and the backslashes in the next field have to be escaped in JSON, so
            // both directions of the escaping are used.
            cable.midiDeviceName = "Keys \"1\"";
            cable.midiDeviceInterface = "\\\\?\\usb#vid_1234";
            cable.instrumentEnabled = c != 4;
        }
        if (cable.topology == 2) cable.inputDevice = "{0.0.1.00000000}.{mic-" + std::to_string(c) + "}";
        manifest.cables.push_back(cable);

        SessionManifestBus bus;
        bus.id = "bus-" + std::to_string(c);
        // Fractions such as 1/3 have no exact decimal form. The written digits must be enough to
        // bring back the identical float.
        bus.gain = 1.0f / static_cast<float>(c + 1);
        bus.muted = c == 3;
        bus.outputDevice = c == 2 ? "{0.0.0.00000000}.{speakers}" : "";
        bus.gainSet = c != 5;
        manifest.buses.push_back(bus);
    }
    for (std::uint32_t c = 0; c < 10; ++c) {
        for (std::uint32_t b = 0; b < 10; ++b) {
            manifest.sends.push_back({c, "bus-" + std::to_string(b), 0.1f * static_cast<float>(b), (c + b) % 4 == 0});
        }
    }
    for (std::uint32_t c = 0; c < 10; ++c) {
        for (std::uint32_t position = 0; position < 10; ++position) manifest.plugins.push_back(effect(c, position));
    }
    // The first ten plugins belong to cable 0, so index 3 is cable 0, position 3. The reference is
    // taken after the last push_back, because a growing vector could leave it dangling.
    SessionManifestPlugin& legacy = manifest.plugins[3];
    legacy.hasLegacyState = true;
    legacy.legacyStateSourceVersion = 2;
    // Differs from the present position 3, so a reader that mixes up the two fields is caught.
    legacy.legacyStatePosition = 5;
    legacy.legacyStateIdentity = "old-eq";
    // Replaces the id set by effect(). It has to come from the same version, cable, position and
    // identity as the marker, as validation derives it again.
    legacy.instanceId = migrateLegacyInstanceId(2, legacy.cable, 5, "old-eq");
    return manifest;
}

// Compares field by field, so a field added to the manifest needs a line here or its loss goes
// unnoticed. The sizes are fatal checks because the loops index both sides. A fatal failure leaves
// just this function, and the calling test carries on.
void expectEqual(const SessionManifest& a, const SessionManifest& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.monitorBus, b.monitorBus);
    ASSERT_EQ(a.cables.size(), b.cables.size());
    for (std::size_t i = 0; i < a.cables.size(); ++i) {
        const auto& x = a.cables[i];
        const auto& y = b.cables[i];
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.topology, y.topology);
        // Exact equality is intended: the text form must restore the same float, not a near one.
        EXPECT_EQ(x.gain, y.gain);
        EXPECT_EQ(x.muted, y.muted);
        EXPECT_EQ(x.midiDevice, y.midiDevice);
        EXPECT_EQ(x.midiFilter, y.midiFilter);
        EXPECT_EQ(x.instrumentFormat, y.instrumentFormat);
        EXPECT_EQ(x.instrumentPath, y.instrumentPath);
        EXPECT_EQ(x.instrumentEnabled, y.instrumentEnabled);
        EXPECT_EQ(x.inputDevice, y.inputDevice);
        EXPECT_EQ(x.instrumentClassUid, y.instrumentClassUid);
        EXPECT_EQ(x.midiDeviceName, y.midiDeviceName);
        EXPECT_EQ(x.midiDeviceInterface, y.midiDeviceInterface);
    }
    ASSERT_EQ(a.buses.size(), b.buses.size());
    for (std::size_t i = 0; i < a.buses.size(); ++i) {
        EXPECT_EQ(a.buses[i].id, b.buses[i].id);
        EXPECT_EQ(a.buses[i].gain, b.buses[i].gain);
        EXPECT_EQ(a.buses[i].muted, b.buses[i].muted);
        EXPECT_EQ(a.buses[i].outputDevice, b.buses[i].outputDevice);
        EXPECT_EQ(a.buses[i].gainSet, b.buses[i].gainSet);
    }
    ASSERT_EQ(a.sends.size(), b.sends.size());
    for (std::size_t i = 0; i < a.sends.size(); ++i) {
        EXPECT_EQ(a.sends[i].cable, b.sends[i].cable);
        EXPECT_EQ(a.sends[i].busId, b.sends[i].busId);
        EXPECT_EQ(a.sends[i].gain, b.sends[i].gain);
        EXPECT_EQ(a.sends[i].muted, b.sends[i].muted);
    }
    ASSERT_EQ(a.plugins.size(), b.plugins.size());
    for (std::size_t i = 0; i < a.plugins.size(); ++i) {
        const auto& x = a.plugins[i];
        const auto& y = b.plugins[i];
        EXPECT_EQ(x.cable, y.cable);
        EXPECT_EQ(x.position, y.position);
        EXPECT_EQ(x.instanceId, y.instanceId);
        EXPECT_EQ(x.identity, y.identity);
        EXPECT_EQ(x.format, y.format);
        EXPECT_EQ(x.path, y.path);
        EXPECT_EQ(x.enabled, y.enabled);
        EXPECT_EQ(x.hasLegacyState, y.hasLegacyState);
        EXPECT_EQ(x.legacyStateSourceVersion, y.legacyStateSourceVersion);
        EXPECT_EQ(x.legacyStatePosition, y.legacyStatePosition);
        EXPECT_EQ(x.legacyStateIdentity, y.legacyStateIdentity);
        ASSERT_EQ(x.params.size(), y.params.size());
        for (std::size_t p = 0; p < x.params.size(); ++p) {
            EXPECT_EQ(x.params[p].id, y.params[p].id);
            EXPECT_EQ(x.params[p].value, y.params[p].value);
        }
    }
}

// Lines of a version-5 file, the checksum line appended.
std::string withChecksum(const std::string& body) {
    return body + "{\"kind\":\"checksum\",\"value\":\"" + toHex64(manifestChecksum(body)) + "\"}\n";
}

const std::string kHeader = "{\"kind\":\"header\",\"version\":5,\"monitorBus\":0}\n";
// Has no gainSet member although the writer can emit one, so records of this kind show that it may
// be absent on reading.
const std::string kBus = "{\"kind\":\"bus\",\"id\":\"bus-1\",\"gain\":1.0,\"muted\":false,\"outputDevice\":\"\"}\n";
const std::string kPlugin =
    "{\"kind\":\"plugin\",\"cable\":0,\"position\":0,\"instanceId\":\"fx-1\",\"identity\":\"limiter\","
    "\"format\":\"\",\"path\":\"\",\"enabled\":true}\n";
// Refers to its plugin by cable and position, here the one in kPlugin, which must come earlier in
// the text.
const std::string kParam = "{\"kind\":\"param\",\"cable\":0,\"position\":0,\"id\":\"gain\",\"value\":0.5}\n";

TEST(SessionManifestText, FullSessionRoundTripsEveryField) {
    const SessionManifest manifest = fullSession();
    // A null error pointer is allowed when the reason is not needed.
    ASSERT_TRUE(validateSessionManifest(manifest, nullptr));
    const std::string text = serializeSessionManifest(manifest);
    SessionManifest read;
    std::string error;
    ASSERT_TRUE(parseSessionManifestText(text, read, &error)) << error;
    expectEqual(manifest, read);
    // Writing the parsed manifest again must give the same bytes, which also covers record order
    // and number formatting that the field comparison does not see.
    EXPECT_EQ(serializeSessionManifest(read), text);
}

TEST(SessionManifestText, WritesTheFixedFormAndChecksum) {
    SessionManifest manifest;
    // gainSet is false here, so the expected line ends with that member.
    manifest.buses.push_back({"bus-0", 1.0f, false, "", false});
    const std::string text = serializeSessionManifest(manifest);
    // The expected checksum is computed from the text before its last record, found by searching
    // backwards. This ties the record to its coverage, while the constant below pins the
    // algorithm.
    EXPECT_EQ(text,
              "{\"kind\":\"header\",\"version\":5,\"monitorBus\":0}\n"
              "{\"kind\":\"bus\",\"id\":\"bus-0\",\"gain\":1.000000000,\"muted\":false,\"outputDevice\":\"\","
              "\"gainSet\":false}\n" +
                  std::string("{\"kind\":\"checksum\",\"value\":\"") +
                  toHex64(manifestChecksum(text.substr(0, text.rfind("{\"kind\":\"checksum\"")))) + "\"}\n");
    // Independent value of the engine's FNV-1a 64 over a header line.
    EXPECT_EQ(toHex64(manifestChecksum(kHeader)), "c0e17ef3d8ff1f7f");
}

// The cases also fix the order of checks: structure is judged line by line, and the manifest rules
// run once all records have been read. That is why monitor bus 10 gives the rule's own text.
// Numbers must suit their field: 1.0 is no integer, 2147483648 is one above the largest 32-bit
// signed value, and 1e39 is beyond the float range of about 3.4e38.
TEST(SessionManifestText, RefusesBrokenFilesWithTheirTexts) {
    const std::string v5 = withChecksum(kHeader + kPlugin + kParam);
    // A valid file whose line ends were rewritten as CR LF afterwards.
    std::string crlf = v5;
    // After the insertion the CR is at the found index and the line feed one further, so the
    // search resumes at +2. With the line feed at 5 it goes on from 7; resuming at 6 would find
    // the same one again without end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    // Version 2 files carry no checksum: one is refused if present, and records can be tried
    // without computing it.
    const std::string v2Header = "{\"kind\":\"header\",\"version\":2,\"monitorBus\":0}\n";
    struct Case {
        const char* label;
        std::string text;
        const char* error;  // null: accepted
    } cases[] = {
        {"valid", v5, nullptr},
        {"no final line feed", v5.substr(0, v5.size() - 1), nullptr},
        {"CRLF lines break the checksum", crlf, "session manifest checksum does not match"},
        {"version 5 without checksum", kHeader + kPlugin, "session manifest checksum does not match"},
        {"wrong checksum", kHeader + "{\"kind\":\"checksum\",\"value\":\"0000000000000000\"}\n",
         "session manifest checksum does not match"},
        {"version 2 with checksum", withChecksum(v2Header), "invalid session manifest checksum record"},
        // The writer ends a text at NUL, so such a record could not be saved again as read.
        {"NUL inside an identity",
         v2Header + "{\"kind\":\"plugin\",\"cable\":1,\"position\":0,\"identity\":\"a\\u0000b\",\"format\":\"\","
                    "\"path\":\"\",\"enabled\":true}\n",
         "invalid plugin record"},
        {"record after checksum", v5 + kBus, "invalid session manifest checksum record"},
        {"empty line after checksum", v5 + "\n", "invalid session manifest checksum record"},
        {"header on line 2", withChecksum(kBus + kHeader), "invalid session manifest header"},
        {"no header", kBus, "unsupported manifest version"},
        {"version 6", "{\"kind\":\"header\",\"version\":6,\"monitorBus\":0}\n", "unsupported manifest version"},
        {"blank line", withChecksum(kHeader + "\n" + kBus), "blank session manifest record"},
        {"escaped kind key", withChecksum(kHeader + "{\"\\u006bind\":\"bus\"}\n"), "malformed session manifest record"},
        {"unused member ignored",
         withChecksum(kHeader + "{\"kind\":\"bus\",\"id\":\"bus-1\",\"gain\":1,\"muted\":false,\"outputDevice\":\"\","
                                "\"colour\":\"red\"}\n"),
         nullptr},
        {"not an object", withChecksum(kHeader + "[1]\n"), "malformed session manifest record"},
        {"kind too long", withChecksum(kHeader + "{\"kind\":\"aaaaaaaaaaaaaaaaa\"}\n"), "malformed session manifest record"},
        {"unknown kind", withChecksum(kHeader + "{\"kind\":\"mixer\"}\n"), "unknown session manifest record"},
        {"NUL byte", std::string("{\"kind\":\"header\"\0}\n", 19), "session manifest contains NUL bytes"},
        {"parameter before plugin", withChecksum(kHeader + kParam + kPlugin), "parameter precedes its plugin"},
        {"duplicate plugin", withChecksum(kHeader + kPlugin + kPlugin), "duplicate plugin record"},
        {"fractional integer",
         withChecksum(kHeader + "{\"kind\":\"send\",\"cable\":1.0,\"busId\":\"bus-1\",\"gain\":1,\"muted\":false}\n"),
         "invalid send record"},
        {"integer out of range",
         withChecksum(kHeader + "{\"kind\":\"send\",\"cable\":2147483648,\"busId\":\"bus-1\",\"gain\":1,\"muted\":false}\n"),
         "invalid send record"},
        {"float overflows float", withChecksum(kHeader + kPlugin +
                                               "{\"kind\":\"param\",\"cable\":0,\"position\":0,\"id\":\"g\",\"value\":1e39}\n"),
         "invalid parameter record"},
        {"boolean spelled as number",
         withChecksum(kHeader + "{\"kind\":\"bus\",\"id\":\"bus-1\",\"gain\":1,\"muted\":0,\"outputDevice\":\"\"}\n"),
         "invalid bus record"},
        {"half the legacy fields",
         withChecksum(kHeader + "{\"kind\":\"plugin\",\"cable\":0,\"position\":0,\"instanceId\":\"fx-1\","
                                "\"identity\":\"limiter\",\"format\":\"\",\"path\":\"\",\"enabled\":true,"
                                "\"legacyStateSourceVersion\":2}\n"),
         "invalid legacy plugin-state migration fields"},
        {"rules run after reading", withChecksum("{\"kind\":\"header\",\"version\":5,\"monitorBus\":10}\n"),
         "monitor bus is out of range"},
    };
    for (const Case& c : cases) {
        SessionManifest out;
        // A value no valid manifest could have, so any write to the output during a failed parse
        // is visible.
        out.monitorBus = 42;
        std::string error;
        const bool ok = parseSessionManifestText(c.text, out, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.label << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.label;
            EXPECT_EQ(error, c.error) << c.label;
            // The caller's manifest must survive a failure even when earlier lines were read
            // correctly.
            EXPECT_EQ(out.monitorBus, 42) << c.label << ": output changed on failure";
        }
    }
}

TEST(SessionManifestText, TooManyParametersForOnePlugin) {
    std::string body = kHeader + kPlugin;
    // The bound is inclusive, so this writes 4097 parameters, p0 to p4096, one more than a plugin
    // may have. The ids are distinct, which rules out the duplicate check as the cause.
    for (int i = 0; i <= 4096; ++i) {
        body += "{\"kind\":\"param\",\"cable\":0,\"position\":0,\"id\":\"p" + std::to_string(i) + "\",\"value\":0}\n";
    }
    SessionManifest out;
    std::string error;
    EXPECT_FALSE(parseSessionManifestText(withChecksum(body), out, &error));
    // The reader stops with its own text here. The validator reports the same excess in a
    // ready-made manifest as an invalid plugin record.
    EXPECT_EQ(error, "too many plugin parameters");
}

// Version 1 has neither instance ids nor a checksum. The parser derives an id from version, cable,
// position and identity, and records those origins in the legacy fields.
TEST(SessionManifestText, VersionOneFileGetsDerivedIdsAndLegacyMarkers) {
    const std::string text =
        "{\"kind\":\"header\",\"version\":1,\"monitorBus\":-1}\n"
        "{\"kind\":\"cable\",\"index\":0,\"topology\":0,\"gain\":1,\"muted\":false,\"midiDevice\":-1,"
        "\"midiFilter\":-1,\"instrumentFormat\":\"\",\"instrumentPath\":\"\",\"instrumentEnabled\":true,"
        "\"inputDevice\":\"\"}\n"
        "{\"kind\":\"plugin\",\"cable\":0,\"position\":0,\"identity\":\"eq\",\"format\":\"\",\"path\":\"\","
        "\"enabled\":true}\n"
        "{\"kind\":\"plugin\",\"cable\":0,\"position\":1,\"identity\":\"limiter\",\"format\":\"\",\"path\":\"\","
        "\"enabled\":false}\n";
    SessionManifest out;
    std::string error;
    ASSERT_TRUE(parseSessionManifestText(text, out, &error)) << error;
    // The manifest is raised to the current version while reading, and the old number lives on
    // just in the plugins' legacyStateSourceVersion.
    EXPECT_EQ(out.version, 5u);
    EXPECT_EQ(out.monitorBus, -1);
    ASSERT_EQ(out.plugins.size(), 2u);
    for (const SessionManifestPlugin& plugin : out.plugins) {
        // For the second plugin this is the id for version 1, cable 0, position 1 and "limiter",
        // so the two ids differ.
        EXPECT_EQ(plugin.instanceId, migrateLegacyInstanceId(1, 0, plugin.position, plugin.identity));
        EXPECT_TRUE(plugin.hasLegacyState);
        EXPECT_EQ(plugin.legacyStateSourceVersion, 1u);
        EXPECT_EQ(plugin.legacyStatePosition, plugin.position);
        EXPECT_EQ(plugin.legacyStateIdentity, plugin.identity);
    }
    // Written back it is a version-5 file that reads to the same.
    SessionManifest again;
    ASSERT_TRUE(parseSessionManifestText(serializeSessionManifest(out), again, &error)) << error;
    expectEqual(out, again);
}

// A version-5 file may still hold the readable key, as in legacy-v3-c0-p2 and its hex digits,
// where the hashed id belongs. The parser swaps it using the legacy fields of the same record.
TEST(SessionManifestText, VersionFiveLegacyKeyIsReplacedByTheMigratedId) {
    const std::string key = legacyInstanceKey(3, 0, 2, "eq");
    // The plugin now stands at position 0 but its key was made at position 2. The new id must
    // follow the legacy position.
    const std::string body = kHeader +
                             "{\"kind\":\"plugin\",\"cable\":0,\"position\":0,\"instanceId\":\"" + key +
                             "\",\"identity\":\"eq\",\"format\":\"\",\"path\":\"\",\"enabled\":true,"
                             "\"legacyStateSourceVersion\":3,\"legacyStatePosition\":2,\"legacyStateIdentity\":\"eq\"}\n";
    SessionManifest out;
    std::string error;
    ASSERT_TRUE(parseSessionManifestText(withChecksum(body), out, &error)) << error;
    ASSERT_EQ(out.plugins.size(), 1u);
    EXPECT_EQ(out.plugins[0].instanceId, migrateLegacyInstanceId(3, 0, 2, "eq"));
}

// The readers do not convert between JSON types: a quoted 7 is no number and -12 is no string. A
// missing field also gives false, so a caller cannot tell it from a field of the wrong kind.
TEST(SessionManifestText, FieldReadersFollowTheRecordRules) {
    const std::vector<JsonMember> record = parseJsonObject(
        "{\"i\":-12,\"f\":1e-3,\"big\":1e400,\"s\":\"caf\\u00e9\",\"frac\":2.5,\"neg0\":-0,\"str\":\"7\","
        "\"nul\":\"a\\u0000b\"}");
    std::int32_t i = 0;
    EXPECT_TRUE(readManifestInt(record, "i", i));
    EXPECT_EQ(i, -12);
    EXPECT_FALSE(readManifestInt(record, "frac", i));
    EXPECT_FALSE(readManifestInt(record, "str", i));
    EXPECT_FALSE(readManifestInt(record, "missing", i));
    float f = 0;
    EXPECT_TRUE(readManifestFloat(record, "f", f));
    EXPECT_FLOAT_EQ(f, 0.001f);
    // 1e400 is beyond even a double, so it must be refused and not turned into infinity.
    EXPECT_FALSE(readManifestFloat(record, "big", f));
    EXPECT_FALSE(readManifestFloat(record, "str", f));
    std::string s;
    // The limit counts UTF-8 bytes: the text has four characters but the last takes two bytes, so
    // 5 is enough and 4 below is not.
    EXPECT_TRUE(readManifestString(record, "s", s, 5));
    EXPECT_EQ(s, "caf\xC3\xA9");
    EXPECT_FALSE(readManifestString(record, "s", s, 4));
    EXPECT_FALSE(readManifestString(record, "i", s, 100));
    // The escape stands for a real NUL in the decoded text, which is refused although the length
    // would fit.
    EXPECT_FALSE(readManifestString(record, "nul", s, 100));
    // The pointer is checked before it is followed, and it leads to the number as it was written:
    // -0 keeps its sign because nothing has been converted yet.
    ASSERT_NE(findManifestField(record, "neg0"), nullptr);
    EXPECT_EQ(*findManifestField(record, "neg0"), "-0");
}

}  // namespace
}  // namespace kova
