// The package in the driver store: staged before the bind so that a transaction knows which
// published package it added (and may remove again on rollback), and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

// `published` receives "oem<N>.inf" only when this call added the package.
void stageDriverPackage(std::u16string_view infPath, std::u16string& published);

// True when the package is gone afterwards (or never was there).
bool removeTransactionOemInf(std::u16string_view published);

}  // namespace kova::updater
