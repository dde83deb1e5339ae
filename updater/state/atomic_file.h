// Whole-file replacement for the helper's records that carry no descriptor of their own
// (versions.json, the apply outcome, the driver's reboot hints): a reader sees the old file or
// the new one, never a part.
#pragma once

#include <string_view>

namespace kova::updater {

// Writes "<path>.tmp.<pid>" with the folder's inherited security, write-through, flushes it
// and moves it over the path; no retry. False (the temporary removed) on any failure.
bool writeFileAtomic(std::u16string_view path, std::string_view bytes);

}  // namespace kova::updater
