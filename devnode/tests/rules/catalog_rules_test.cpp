/*
 * Fixes the verdicts and exact message texts of the catalogue rules: matching a connected id to a
 * root, validating one list, comparing the lists from before and after a driver update, and
 * deriving the expected present set. The two catalogue tables start from the healthy twenty of
 * fullCatalog and let each row spoil its own copy; an empty message in a row stands for a pass.
 * Since a row holds one text, a list that breaks several rules also fixes which check speaks
 * first. Rewording a message or reordering checks therefore means changing the tables too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "devnode/catalog_rules.h"
#include "devnode/text_rules.h"

namespace kova::devnode {
namespace {

// Builds a distinct id from flow, cable and generation: cable 3, capture, generation a gives
// {0.0.1.00000000}.{a-3}. The cable is added to the character 0, so only 0 to 9 yield a digit.
std::u16string idOf(unsigned cable, bool capture, char16_t generation = u'a') {
    return std::u16string(u"{0.0.") + (capture ? u"1" : u"0") + u".00000000}.{" + generation + u"-" +
           static_cast<char16_t>(u'0' + cable) + u"}";
}

std::vector<CatalogEndpoint> fullCatalog(char16_t generation = u'a') {
    std::vector<CatalogEndpoint> list;
    // Render comes first, so an entry's index is its cable, plus 10 for capture: list[3] is render
    // cable 3 and list[15] is capture cable 5. The rows below rely on these positions.
    for (int flow = 0; flow < 2; ++flow) {
        for (unsigned cable = 0; cable < 10; ++cable) list.push_back({cable, flow == 1, true, idOf(cable, flow == 1, generation)});
    }
    return list;
}

// Letter case and the kind of separator do not matter, but a hit counts only if the instance ends
// there, at a #, a slash, a backslash or the end of the text. Otherwise 0000 would also match
// instance 00001.
TEST(ConnectedIdMatchesRoot, OnlyAWholeInstanceKeyCounts) {
    const std::u16string root = u"ROOT\\MEDIA\\0000";
    struct Row {
        std::u16string connected;
        bool match;
    };
    const Row rows[] = {
        {u"{2}.\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\kovawaverender", true},
        {u"{2}.\\\\?\\ROOT#MEDIA#0000\\x", true},
        {u"{2}.\\\\?\\root#media#0000/x", true},
        {u"{2}.\\\\?\\root#media#0000", true},
        {u"{2}.\\\\?\\root#media#00001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave", false},
        // A longer instance first, the real one later: the search goes on past the first hit.
        {u"root#media#00001 then root#media#0000#tail", true},
        {u"{2}.\\\\?\\hdaudio#func_01#{6994ad04}\\esd", false},
        {u"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(connectedIdMatchesRoot(row.connected, root), row.match);
    EXPECT_TRUE(connectedIdMatchesRoot(u"x#root#media#0000#y", u"root/media/0000"));
    // An empty root is contained in any text, so a plain search would report a match here.
    EXPECT_FALSE(connectedIdMatchesRoot(u"anything", u""));
}

// The extra entry of the twenty-one row also repeats render cable 0, yet the size text is
// expected, so size is judged before duplicates. The two validators differ only below twenty:
// validateCatalog accepts nineteen entries or none, validateCompleteCatalog reports the count.
TEST(ValidateCatalog, EachMalformedCatalogHasItsText) {
    struct Row {
        const char* name;
        std::function<void(std::vector<CatalogEndpoint>&)> change;
        std::u16string first;     // validateCatalog
        std::u16string complete;  // validateCompleteCatalog
    };
    const std::u16string count = u"MMDevice catalog has the wrong KOVA endpoint count";
    const Row rows[] = {
        {"twenty valid", [](auto&) {}, u"", u""},
        {"twenty-one", [](auto& l) { l.push_back({0, false, true, u"{extra}"}); },
         u"MMDevice catalog has too many KOVA endpoints", u"MMDevice catalog has too many KOVA endpoints"},
        {"cable 10", [](auto& l) { l[3].cable = 10; }, u"MMDevice catalog contains a malformed KOVA endpoint",
         u"MMDevice catalog contains a malformed KOVA endpoint"},
        {"empty id", [](auto& l) { l[3].endpointId.clear(); }, u"MMDevice catalog contains a malformed KOVA endpoint",
         u"MMDevice catalog contains a malformed KOVA endpoint"},
        {"duplicate cable/flow", [](auto& l) { l[4].cable = 3; }, u"MMDevice catalog duplicates a cable/flow identity",
         u"MMDevice catalog duplicates a cable/flow identity"},
        {"ids equal after upper-casing",
         [](auto& l) {
             // Entries 0 and 15 differ in cable and flow, so only an id comparison that ignores
             // case can reject this list.
             l[0].endpointId = u"{abc}";
             l[15].endpointId = u"{ABC}";
         },
         u"MMDevice catalog duplicates an endpoint id", u"MMDevice catalog duplicates an endpoint id"},
        {"nineteen valid", [](auto& l) { l.pop_back(); }, u"", count},
        {"none", [](auto& l) { l.clear(); }, u"", count},
    };
    for (const Row& row : rows) {
        std::vector<CatalogEndpoint> list = fullCatalog();
        row.change(list);
        EXPECT_EQ(validateCatalog(list).message, row.first) << row.name;
        EXPECT_EQ(validateCatalog(list).ok, row.first.empty()) << row.name;
        EXPECT_EQ(validateCompleteCatalog(list).message, row.complete) << row.name;
    }
}

// Ids may change for all twenty or for none, and for none when the package is unchanged; eleven of
// twenty is a partial remap. A hidden endpoint may not turn active, and claimed ones may not turn
// inactive unless all of them do. A fresh node skips the baseline, even a malformed one, but still
// needs a complete list afterwards.
TEST(CompareCatalogTransition, EachTransitionHasItsVerdict) {
    struct Row {
        const char* name;
        std::function<void(std::vector<CatalogEndpoint>& before, std::vector<CatalogEndpoint>& after)> change;
        bool fresh;
        bool unchangedPackage;
        std::u16string message;
    };
    // Appending to the id leaves cable, flow and active state alone, so these rows change identity
    // only. Renewal runs from the front: 11 covers the ten render entries and capture cable 0.
    auto renew = [](std::vector<CatalogEndpoint>& list, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) list[i].endpointId += u"-new";
    };
    const Row rows[] = {
        {"unchanged", [](auto&, auto&) {}, false, false, u""},
        {"fresh node with a malformed baseline", [](auto& b, auto&) { b[0].cable = 99; }, true, false, u""},
        {"fresh node with an incomplete catalogue", [](auto&, auto& a) { a.pop_back(); }, true, false,
         u"MMDevice catalog has the wrong KOVA endpoint count"},
        {"all twenty renewed", [&](auto&, auto& a) { renew(a, 20); }, false, false, u""},
        {"all twenty renewed by an unchanged package", [&](auto&, auto& a) { renew(a, 20); }, false, true,
         u"unchanged driver package re-minted MMDevice cable identities"},
        {"one renewed by an unchanged package", [&](auto&, auto& a) { renew(a, 1); }, false, true,
         u"unchanged driver package re-minted MMDevice cable identities"},
        {"eleven renewed", [&](auto&, auto& a) { renew(a, 11); }, false, false,
         u"driver update remapped only some MMDevice cable identities"},
        {"ids kept in another letter case",
         [](auto&, auto& a) {
             // With the unchanged-package flag set, a case-sensitive comparison would report these
             // ids as re-minted, since {a-0} becomes {A-0}.
             for (auto& e : a) e.endpointId = upperCaseText(e.endpointId);
         },
         false, true, u""},
        {"hidden before, active after",
         [](auto& b, auto&) { b[6].active = false; }, false, false,
         u"driver update activated an endpoint the user had not claimed"},
        {"some claimed inactive after",
         [](auto&, auto& a) {
             // Both directions of cable 2 go inactive while eighteen entries stay active; the next
             // row, where all twenty go, passes.
             a[2].active = false;
             a[12].active = false;
         },
         false, false, u"driver update changed an MMDevice cable visibility state"},
        {"every claimed one inactive after",
         [](auto&, auto& a) {
             for (auto& e : a) e.active = false;
         },
         false, false, u""},
        {"an after list with a pair twice", [](auto&, auto& a) { a[19].cable = 8; }, false, false,
         u"MMDevice catalog duplicates a cable/flow identity"},
        {"malformed baseline", [](auto& b, auto&) { b[0].endpointId.clear(); }, false, false,
         u"pre-bind MMDevice catalog baseline is malformed or ambiguous"},
    };
    for (const Row& row : rows) {
        std::vector<CatalogEndpoint> before = fullCatalog();
        std::vector<CatalogEndpoint> after = fullCatalog();
        row.change(before, after);
        const CheckResult result = compareCatalogTransition(before, after, row.fresh, row.unchangedPackage);
        EXPECT_EQ(result.message, row.message) << row.name;
        EXPECT_EQ(result.ok, row.message.empty()) << row.name;
    }
}

// Order and letter case are ignored. An empty live set passes although the baseline has two ids,
// while a live set that lacks just one of them fails. For a fresh node the baseline is not
// examined, not even for empty ids, and the live count is capped instead.
TEST(CompareEndpointSets, EachSetPairHasItsVerdict) {
    struct Row {
        const char* name;
        std::vector<std::u16string> baseline;
        std::vector<std::u16string> live;
        bool fresh;
        std::u16string message;
    };
    std::vector<std::u16string> twentyOne;
    // The ids end in A to U and are all distinct, so size is the only thing wrong with this set.
    for (int i = 0; i < 21; ++i) twentyOne.push_back(u"SWD\\MMDEVAPI\\" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
    const Row rows[] = {
        {"equal up to case", {u"swd\\mmdevapi\\a", u"B"}, {u"b", u"SWD\\MMDEVAPI\\A"}, false, u""},
        {"live duplicate by case", {u"a"}, {u"x", u"X"}, false, u"live endpoint enumeration contains a duplicate"},
        {"empty live id", {u"a"}, {u""}, false, u"live endpoint has an empty instance id"},
        {"empty live set", {u"a", u"b"}, {}, false, u""},
        {"fresh with twenty-one", {}, twentyOne, true, u"fresh devnode published too many live AudioEndpoint children"},
        {"fresh ignores the baseline", {u"", u""}, {u"a"}, true, u""},
        {"empty baseline id", {u""}, {u"a"}, false, u"endpoint baseline has an empty instance id"},
        {"duplicate baseline id", {u"a", u"A"}, {u"a"}, false, u"endpoint baseline contains a duplicate"},
        {"another set", {u"a", u"b"}, {u"a"}, false, u"driver update changed the exact active endpoint set"},
    };
    for (const Row& row : rows) {
        const CheckResult result = compareEndpointSets(row.baseline, row.live, row.fresh);
        EXPECT_EQ(result.message, row.message) << row.name;
        EXPECT_EQ(result.ok, row.message.empty()) << row.name;
    }
}

// The result leaves out a-capture, which is live but inactive in the catalogue, includes the
// active Z-render although it is not live, and keeps the child the catalogue does not know. Paths
// come out upper-cased and sorted, here B, O, Z.
TEST(ComputeExpectedPresent, KeepsNonProductChildrenAndOrdersByCodeUnits) {
    std::vector<CatalogEndpoint> catalog = {
        {0, false, true, u"{b-render}"},
        {0, true, false, u"{a-capture}"},
        {1, false, true, u"{Z-render}"},
    };
    const std::vector<std::u16string> live = {u"SWD\\MMDEVAPI\\{b-render}", u"SWD\\MMDEVAPI\\{a-capture}",
                                              u"swd\\mmdevapi\\{other}"};
    std::vector<std::u16string> out;
    ASSERT_TRUE(computeExpectedPresent(catalog, live, &out).ok);
    const std::vector<std::u16string> expected = {u"SWD\\MMDEVAPI\\{B-RENDER}", u"SWD\\MMDEVAPI\\{OTHER}",
                                                  u"SWD\\MMDEVAPI\\{Z-RENDER}"};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(computeExpectedPresent(catalog, live, nullptr).message, u"expected-present output is null");
    EXPECT_EQ(computeExpectedPresent(catalog, {u"a", u"A"}, &out).message,
              u"live endpoint enumeration contains a duplicate");
    // Entries 1 and 2 both become capture cable 3 while their ids stay different, so the pair
    // check is what fails. The same three entries passed above, so a full catalogue is not
    // demanded.
    catalog[1].cable = 3;
    catalog[2].cable = 3;
    catalog[2].capture = true;
    EXPECT_EQ(computeExpectedPresent(catalog, live, &out).message, u"MMDevice catalog duplicates a cable/flow identity");
}

}  // namespace
}  // namespace kova::devnode
