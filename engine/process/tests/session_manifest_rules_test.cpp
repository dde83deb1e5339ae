/*
 * Tests the rules a manifest must meet in memory, apart from any file or text format. A small
 * valid manifest is changed by one edit per case, and the validator must either accept it or give
 * the exact expected error. The remaining tests cover the helpers that those rules lean on: bus id
 * parsing, and the derivation of stable instance ids for plugins from older sessions. That
 * derivation hashes through a platform provider, whose steps are made to fail in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/security/crypto.h"

namespace kova {
namespace {

// The starting point must itself be valid, otherwise a case could fail for a reason other than its
// edit. It has one record or more of each kind, so that edits can reach into cables[0], buses[1],
// sends[0] and plugins[0].params[0].
SessionManifest base() {
    SessionManifest manifest;
    SessionManifestCable cable;
    cable.index = 0;
    manifest.cables.push_back(cable);
    manifest.buses.push_back({"bus-1", 1.0f, false, "", true});
    manifest.buses.push_back({"bus-2", 1.0f, false, "", true});
    // A send must name a bus that exists, so cases that rename or remove bus-1 have to deal with
    // this record too.
    manifest.sends.push_back({0, "bus-1", 1.0f, false});
    SessionManifestPlugin plugin;
    plugin.cable = 0;
    plugin.position = 0;
    plugin.instanceId = "fx-a";
    plugin.identity = "limiter";
    plugin.params.push_back({"gain", 0.5f});
    manifest.plugins.push_back(plugin);
    return manifest;
}

// Gives a second plugin whose cable, position and id decide the case. The identity repeats the one
// in base(), which is allowed; instance ids must differ within a cable but may recur on another.
// Cable 1 has no cable record in base(), and a plugin on it is still accepted.
SessionManifestPlugin extra(std::uint32_t cable, std::uint32_t position, const std::string& id) {
    SessionManifestPlugin plugin;
    plugin.cable = cable;
    plugin.position = position;
    plugin.instanceId = id;
    plugin.identity = "limiter";
    return plugin;
}

// Where an edit breaks several rules, the expected text also fixes their order. Resizing to eleven
// buses adds one with an empty id, yet the record count is reported. In the same way 4097
// parameters repeat the id "x", yet the plugin record is refused before its parameters are
// compared. Limits are tested from both sides where possible, such as 65535 and 65536 for
// midiDevice.
TEST(SessionManifestRules, TableOfEdges) {
    using Edit = std::function<void(SessionManifest&)>;
    struct Case {
        const char* label;
        Edit edit;
        const char* error;  // null: valid
    } cases[] = {
        {"base", [](SessionManifest&) {}, nullptr},
        {"version 4", [](SessionManifest& m) { m.version = 4; }, "unsupported manifest version"},
        {"monitor -1", [](SessionManifest& m) { m.monitorBus = -1; }, nullptr},
        {"monitor 10", [](SessionManifest& m) { m.monitorBus = 10; }, "monitor bus is out of range"},
        {"monitor -2", [](SessionManifest& m) { m.monitorBus = -2; }, "monitor bus is out of range"},
        {"eleven buses", [](SessionManifest& m) { m.buses.resize(11); }, "manifest contains too many records"},
        {"midiDevice 65535", [](SessionManifest& m) { m.cables[0].midiDevice = 65535; }, nullptr},
        {"midiDevice 65536", [](SessionManifest& m) { m.cables[0].midiDevice = 65536; },
         "invalid or duplicate cable record"},
        {"midiFilter 16", [](SessionManifest& m) { m.cables[0].midiFilter = 16; }, "invalid or duplicate cable record"},
        {"duplicate cable", [](SessionManifest& m) { m.cables.push_back(m.cables[0]); },
         "invalid or duplicate cable record"},
        {"gain 16", [](SessionManifest& m) { m.cables[0].gain = 16.0f; }, nullptr},
        {"gain NaN", [](SessionManifest& m) { m.cables[0].gain = std::nanf(""); }, "invalid or duplicate cable record"},
        {"negative bus gain", [](SessionManifest& m) { m.buses[0].gain = -0.1f; }, "invalid or duplicate bus record"},
        {"bus-07 clashes with bus-7",
         [](SessionManifest& m) {
             // Both spellings parse to index 7, so they name one bus although the strings differ.
             m.buses[0].id = "bus-07";
             m.buses[1].id = "bus-7";
             // The send in base() points to bus-1, which the two renames have removed. Clearing it
             // leaves the clash as the one broken rule.
             m.sends.clear();
         },
         "invalid or duplicate bus record"},
        {"bus-10", [](SessionManifest& m) { m.buses[1].id = "bus-10"; }, "invalid or duplicate bus record"},
        {"bare bus-", [](SessionManifest& m) { m.buses[1].id = "bus-"; }, "invalid or duplicate bus record"},
        {"bus-x", [](SessionManifest& m) { m.buses[1].id = "bus-x"; }, "invalid or duplicate bus record"},
        {"send to a missing bus", [](SessionManifest& m) { m.sends[0].busId = "bus-3"; },
         "invalid or duplicate send record"},
        {"send by two-digit id", [](SessionManifest& m) { m.sends[0].busId = "bus-01"; }, nullptr},
        {"two sends cable 0 to bus-1", [](SessionManifest& m) { m.sends.push_back(m.sends[0]); },
         "invalid or duplicate send record"},
        {"positions 0 and 2", [](SessionManifest& m) { m.plugins.push_back(extra(0, 2, "fx-b")); },
         "plugin positions are not contiguous"},
        {"same id on two cables", [](SessionManifest& m) { m.plugins.push_back(extra(1, 0, "fx-a")); }, nullptr},
        {"same id on one cable", [](SessionManifest& m) { m.plugins.push_back(extra(0, 1, "fx-a")); },
         "duplicate plugin instance id"},
        {"instance id 65 chars", [](SessionManifest& m) { m.plugins[0].instanceId = std::string(65, 'a'); },
         "invalid or duplicate plugin record"},
        {"position 100", [](SessionManifest& m) { m.plugins[0].position = 100; }, "invalid or duplicate plugin record"},
        {"MIDI builtin with a path",
         [](SessionManifest& m) {
             // Topology 1 brings the instrument rules into play. A later case sets vst3 without a
             // path but leaves the topology alone, and that manifest is valid.
             m.cables[0].topology = 1;
             m.cables[0].instrumentFormat = "builtin";
             // A built-in instrument has no file, so a path beside it is a contradiction and not
             // ignored.
             m.cables[0].instrumentPath = "C:/Plugins/Synth.vst3";
         },
         "invalid MIDI instrument path"},
        {"MIDI unknown format",
         [](SessionManifest& m) {
             m.cables[0].topology = 1;
             m.cables[0].instrumentFormat = "au";
         },
         "invalid MIDI instrument format"},
        {"MIDI vst3 without path",
         [](SessionManifest& m) {
             m.cables[0].topology = 1;
             // The path stays empty as in base(), and an external format needs one.
             m.cables[0].instrumentFormat = "vst3";
         },
         "external MIDI instrument has no path"},
        {"application cable with vst3 and no path", [](SessionManifest& m) { m.cables[0].instrumentFormat = "vst3"; },
         nullptr},
        {"built-in effect with a path", [](SessionManifest& m) { m.plugins[0].path = "C:/Plugins/Eq.vst3"; },
         "invalid external plugin identity"},
        {"vst3 effect with a .clap path",
         [](SessionManifest& m) {
             // The format and the file extension have to agree, so a .clap path is refused for
             // vst3.
             m.plugins[0].format = "vst3";
             m.plugins[0].path = "C:/Plugins/Eq.clap";
         },
         "invalid external plugin path"},
        {"legacy source version 5",
         [](SessionManifest& m) {
             auto& p = m.plugins[0];
             p.hasLegacyState = true;
             // A marker describes state taken from an older format, so the current version 5 is
             // not a possible source. Version 4 passes in the next case.
             p.legacyStateSourceVersion = 5;
             p.legacyStateIdentity = "eq";
             // Derived with version 5 as well, so that the id follows the marker and the source
             // version is what the case is about.
             p.instanceId = migrateLegacyInstanceId(5, 0, 0, "eq");
         },
         "invalid legacy plugin-state migration marker"},
        {"legacy marker that reproduces its id",
         [](SessionManifest& m) {
             auto& p = m.plugins[0];
             p.hasLegacyState = true;
             p.legacyStateSourceVersion = 4;
             // The old position may differ from the present one, which is 0 here. It records where
             // the plugin stood when its id was derived.
             p.legacyStatePosition = 3;
             p.legacyStateIdentity = "eq";
             // Uses the plugin's cable 0 and the three marker fields, so the validator can derive
             // the same id again and compare.
             p.instanceId = migrateLegacyInstanceId(4, 0, 3, "eq");
         },
         nullptr},
        {"orphaned legacy position", [](SessionManifest& m) { m.plugins[0].legacyStatePosition = 3; },
         "orphaned legacy plugin-state migration fields"},
        {"param 1e10", [](SessionManifest& m) { m.plugins[0].params[0].value = 1e10f; },
         "invalid or duplicate plugin parameter"},
        {"param NaN", [](SessionManifest& m) { m.plugins[0].params[0].value = std::nanf(""); },
         "invalid or duplicate plugin parameter"},
        {"param 1e9", [](SessionManifest& m) { m.plugins[0].params[0].value = 1e9f; }, nullptr},
        {"duplicate param id", [](SessionManifest& m) { m.plugins[0].params.push_back({"gain", 0.0f}); },
         "invalid or duplicate plugin parameter"},
        {"4097 params", [](SessionManifest& m) { m.plugins[0].params.resize(4097, {"x", 0.0f}); },
         "invalid or duplicate plugin record"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps one edit from leaking into the next.
        SessionManifest manifest = base();
        c.edit(manifest);
        // Shown in the failure message if a case meant to be valid is refused without setting a
        // text.
        std::string error = "untouched";
        const bool ok = validateSessionManifest(manifest, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.label << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.label;
            EXPECT_EQ(error, c.error) << c.label;
        }
    }
}

// One or two digits are accepted as long as the value stays below 10, so "bus-07" gives 7 while
// "bus-10" has a fitting length but too high a value. The prefix is case-sensitive and a sign is
// not a digit.
TEST(SessionManifestRules, BusIds) {
    // Starts outside the valid range, so the first comparison cannot pass without a write.
    std::uint32_t index = 99;
    EXPECT_TRUE(parseBusId("bus-07", &index));
    EXPECT_EQ(index, 7u);
    EXPECT_TRUE(parseBusId("bus-0", &index));
    EXPECT_EQ(index, 0u);
    for (const char* bad : {"bus-10", "bus-", "bus-x", "Bus-1", "bus-123", "bus--1"}) {
        EXPECT_FALSE(parseBusId(bad, &index)) << bad;
    }
}

// Golden values from an independent implementation (engine/process/tests/golden_vectors.py).
TEST(SessionManifestRules, LegacyKeysAndIdsMatchGoldenVectors) {
    // The key spells out version 3, cable 0 and position 2, followed by 16 hex digits. Stored
    // sessions may contain such keys, so neither the layout nor the digits may change.
    EXPECT_EQ(legacyInstanceKey(3, 0, 2, "eq"), "legacy-v3-c0-p2-c99f6becb3411b10");
    const std::string id = migrateLegacyInstanceId(3, 0, 2, "eq");
    EXPECT_EQ(id, "legacy-9eee8e71c4943de04f8af2b59a7825d1103f73052e047cf5");
    // Seven characters of "legacy-" and 48 hex digits make 55, which stays within the 64
    // characters an instance id may have.
    EXPECT_EQ(id.size(), 55u);
    EXPECT_TRUE(isValidParameterId(id));
    // Without an identity there is nothing to derive from, and callers see an empty id as the
    // failure.
    EXPECT_EQ(migrateLegacyInstanceId(3, 0, 2, ""), "");
    // The leading zero must stay: the width is fixed at 16 lowercase digits.
    EXPECT_EQ(toHex64(0x0123456789abcdefull), "0123456789abcdef");
}

// A failure at any listed step of the Windows hashing sequence has to end in an empty id, never in
// one built from a partial or unfinished hash.
TEST(SessionManifestRules, HashProviderFailureGivesNoIdAndRefusesTheMarker) {
    using platform::CngStep;
    for (CngStep step : {CngStep::OpenProvider, CngStep::GetProperty, CngStep::GetPropertyWrongSize,
                         CngStep::CreateHash, CngStep::HashData, CngStep::FinishHash}) {
        platform::failCngStepForTesting(step);
        // EXPECT lets the loop go on after a mismatch, so the remaining steps are tried and the
        // reset below is reached.
        EXPECT_EQ(migrateLegacyInstanceId(3, 0, 2, "eq"), "") << static_cast<int>(step);
    }
    // The forced failure outlives the call, so it must be switched off before other tests derive
    // ids.
    platform::failCngStepForTesting(CngStep::None);
    // Shows that an earlier failure is not remembered once the provider works again.
    EXPECT_FALSE(migrateLegacyInstanceId(3, 0, 2, "eq").empty());
}

}  // namespace
}  // namespace kova
