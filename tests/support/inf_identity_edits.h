// Edits of the product's driver INF text: each of the first table changes one field that the
// package contract (and so the device-node helper's removal) judges, the second only the case
// of one, which the contract ignores.
#pragma once

#include <cstring>
#include <string>

namespace kova::test {

struct InfEdit {
    const char* what;
    const char* from;
    const char* to;
};

inline constexpr InfEdit kContractBreakingEdits[] = {
    {"provider", "ProviderName=\"KOVA Audio\"", "ProviderName=\"KOVA Audio Labs\""},
    {"class", "Class=MEDIA", "Class=Net"},
    {"class GUID", "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}", "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}"},
    {"catalogue", "CatalogFile=kova_audio.cat", "CatalogFile=kova_other.cat"},
};

inline constexpr InfEdit kCaseOnlyEdits[] = {
    {"as shipped", "", ""},
    {"provider in lower case", "ProviderName=\"KOVA Audio\"", "ProviderName=\"kova audio\""},
    {"class in lower case", "Class=MEDIA", "Class=media"},
    {"class GUID in upper case", "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}",
     "ClassGuid={4D36E96C-E325-11CE-BFC1-08002BE10318}"},
    {"catalogue in upper case", "CatalogFile=kova_audio.cat", "CatalogFile=KOVA_AUDIO.CAT"},
};

// False when the text has no `from`.
inline bool applyInfEdit(std::string& inf, const InfEdit& edit) {
    const std::size_t at = inf.find(edit.from);
    if (at == std::string::npos) return false;
    inf.replace(at, std::strlen(edit.from), edit.to);
    return true;
}

}  // namespace kova::test
