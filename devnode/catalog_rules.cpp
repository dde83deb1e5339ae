/*
 * Checks catalogue listings and lists of endpoint instance ids, and works out which instance ids
 * ought to be present. The checks build on each other: validateCatalog settles range and
 * uniqueness, validateCompleteCatalog adds the exact count, and the transition and
 * expected-present functions run one or both before they use a listing. The first broken rule ends
 * a check, so a failed result carries one message. Ids are compared without regard to case.
 */
#include "devnode/catalog_rules.h"

#include <algorithm>
#include <set>

#include "devnode/text_rules.h"

namespace kova::devnode {

bool connectedIdMatchesRoot(std::u16string_view connectedId, std::u16string_view rootInstanceId) {
    const std::u16string id = lowerCaseText(connectedId);
    std::u16string pattern = lowerCaseText(rootInstanceId);
    for (char16_t& unit : pattern) {
        if (unit == u'\\' || unit == u'/') unit = u'#';
    }
    // find() matches an empty pattern at any position, so an empty root id would otherwise match
    // ids that have nothing to do with it.
    if (pattern.empty()) return false;
    std::size_t from = 0;
    while (from <= id.size()) {
        const std::size_t at = id.find(pattern, from);
        if (at == std::u16string::npos) return false;
        const std::size_t after = at + pattern.size();
        if (after == id.size() || id[after] == u'#' || id[after] == u'\\' || id[after] == u'/') return true;
        // A hit that runs on into a longer id is not the root: with root "ROOT\MEDIA\0001", the
        // text "root#media#00010" matches but is followed by "0". The search then resumes one unit
        // further on, so a later, properly ended occurrence is still found.
        from = at + 1;
    }
    return false;
}

CheckResult validateCatalog(const std::vector<CatalogEndpoint>& endpoints) {
    if (endpoints.size() > kProductEndpoints) return CheckResult::fail(u"MMDevice catalog has too many KOVA endpoints");
    bool seen[2][10] = {};
    std::set<std::u16string> ids;
    for (const CatalogEndpoint& endpoint : endpoints) {
        // The cable number must be checked before it indexes `seen`, which has ten slots for each
        // flow.
        if (endpoint.cable >= 10 || endpoint.endpointId.empty()) {
            return CheckResult::fail(u"MMDevice catalog contains a malformed KOVA endpoint");
        }
        bool& pair = seen[endpoint.capture ? 1 : 0][endpoint.cable];
        if (pair) return CheckResult::fail(u"MMDevice catalog duplicates a cable/flow identity");
        pair = true;
        if (!ids.insert(upperCaseText(endpoint.endpointId)).second) {
            return CheckResult::fail(u"MMDevice catalog duplicates an endpoint id");
        }
    }
    return CheckResult::pass();
}

// With cables 0 to 9, two flows and no repeats, exactly 20 entries can only mean that each cable
// has both its render and its capture endpoint.
CheckResult validateCompleteCatalog(const std::vector<CatalogEndpoint>& endpoints) {
    CheckResult first = validateCatalog(endpoints);
    if (!first.ok) return first;
    if (endpoints.size() != kProductEndpoints) {
        return CheckResult::fail(u"MMDevice catalog has the wrong KOVA endpoint count");
    }
    return CheckResult::pass();
}

CheckResult compareEndpointSets(const std::vector<std::u16string>& baseline, const std::vector<std::u16string>& live,
                                bool fresh) {
    std::set<std::u16string> liveSet;
    for (const std::u16string& id : live) {
        if (id.empty()) return CheckResult::fail(u"live endpoint has an empty instance id");
        if (!liveSet.insert(upperCaseText(id)).second) {
            return CheckResult::fail(u"live endpoint enumeration contains a duplicate");
        }
    }
    // A fresh devnode has nothing to be compared with, so the baseline is not even read and only
    // the upper limit of 20 applies.
    if (fresh) {
        if (liveSet.size() <= kProductEndpoints) return CheckResult::pass();
        return CheckResult::fail(u"fresh devnode published too many live AudioEndpoint children");
    }
    std::set<std::u16string> baselineSet;
    for (const std::u16string& id : baseline) {
        if (id.empty()) return CheckResult::fail(u"endpoint baseline has an empty instance id");
        if (!baselineSet.insert(upperCaseText(id)).second) {
            return CheckResult::fail(u"endpoint baseline contains a duplicate");
        }
    }
    // After an update the live set may be empty or the same as before. With a baseline of A and B,
    // a live set of only A is refused, and so is A, B and C.
    if (liveSet.empty() || liveSet == baselineSet) return CheckResult::pass();
    return CheckResult::fail(u"driver update changed the exact active endpoint set");
}

CheckResult compareCatalogTransition(const std::vector<CatalogEndpoint>& baseline,
                                     const std::vector<CatalogEndpoint>& after, bool fresh, bool unchangedPackage) {
    CheckResult complete = validateCompleteCatalog(after);
    if (!complete.ok) return complete;
    // The new listing must be complete even for a fresh devnode; only the comparison with the
    // baseline is skipped.
    if (fresh) return CheckResult::pass();
    if (!validateCatalog(baseline).ok) {
        return CheckResult::fail(u"pre-bind MMDevice catalog baseline is malformed or ambiguous");
    }
    // `kept` counts endpoints whose id survived, `claimed` those active before, and `stillActive`
    // those active both before and after.
    std::size_t kept = 0, claimed = 0, stillActive = 0;
    for (const CatalogEndpoint& before : baseline) {
        const auto match = std::find_if(after.begin(), after.end(), [&](const CatalogEndpoint& e) {
            return e.cable == before.cable && e.capture == before.capture;
        });
        if (match == after.end()) return CheckResult::fail(u"driver update dropped an MMDevice cable identity");
        if (equalsIgnoringCase(match->endpointId, before.endpointId)) ++kept;
        if (match->active && !before.active) {
            return CheckResult::fail(u"driver update activated an endpoint the user had not claimed");
        }
        if (before.active) ++claimed;
        if (before.active && match->active) ++stillActive;
    }
    // With an unchanged package each id must survive. Otherwise, for a baseline of 20, `kept` may
    // be 20 or 0, while 7 is refused as a partial remap. An empty baseline passes, since both
    // sides are 0.
    if (unchangedPackage && kept < baseline.size()) {
        return CheckResult::fail(u"unchanged driver package re-minted MMDevice cable identities");
    }
    if (kept != 0 && kept != baseline.size()) {
        return CheckResult::fail(u"driver update remapped only some MMDevice cable identities");
    }
    // Visibility is also all or nothing: with 3 endpoints claimed, 3 or 0 may still be active, but
    // 2 is refused.
    if (stillActive != 0 && stillActive != claimed) {
        return CheckResult::fail(u"driver update changed an MMDevice cable visibility state");
    }
    return CheckResult::pass();
}

CheckResult computeExpectedPresent(const std::vector<CatalogEndpoint>& catalog,
                                   const std::vector<std::u16string>& livePresent, std::vector<std::u16string>* out) {
    if (!out) return CheckResult::fail(u"expected-present output is null");
    CheckResult valid = validateCatalog(catalog);
    if (!valid.ok) return valid;
    // Passing the same list twice makes the set comparison succeed, which leaves just the tests
    // for empty and duplicate ids.
    CheckResult live = compareEndpointSets(livePresent, livePresent, false);
    if (!live.ok) return live;
    std::set<std::u16string> all, expected;
    for (const CatalogEndpoint& endpoint : catalog) {
        const std::u16string id = upperCaseText(kEndpointInstancePrefix + endpoint.endpointId);
        all.insert(id);
        if (endpoint.active) expected.insert(id);
    }
    // Live children the catalogue does not list are carried over, while listed ones count only if
    // active. With A active and B inactive in the catalogue, and B and C live, the result is A and
    // C.
    for (const std::u16string& id : livePresent) {
        const std::u16string upper = upperCaseText(id);
        if (!all.count(upper)) expected.insert(upper);
    }
    out->assign(expected.begin(), expected.end());  // std::set of u16string: code-unit order
    return CheckResult::pass();
}

}  // namespace kova::devnode
