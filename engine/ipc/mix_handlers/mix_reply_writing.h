// Small writers the mix handlers share: closing a container the JSON writer opened, and the
// bus-id form the mix commands accept.
#pragma once

#include <string_view>

#include "engine/process/persistence/json.h"

namespace kova::ipc {

// The writer leaves closing to its caller; a closed container counts as a value.
inline void closeContainer(JsonWriter& writer, char close) {
    writer.out.push_back(close);
    writer.needComma = true;
}

// Exactly "bus-" and one digit: the only spelling the bus table and the saved session keep,
// so one bus never gets two records.
inline bool isPipeBusId(std::string_view busId) {
    return busId.size() == 5 && busId.substr(0, 4) == "bus-" && busId[4] >= '0' && busId[4] <= '9';
}

}  // namespace kova::ipc
