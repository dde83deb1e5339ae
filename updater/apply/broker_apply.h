// The broker task's apply: the plan a user dropped into the protected folder is consumed, held
// to the task's own installation, kept as a protected copy and applied from that copy.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

// Only SYSTEM and Administrators may touch the copy.
inline constexpr char16_t kConsumedPlanSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// "<install>\.kova-broker-consumed.json".
std::u16string brokerConsumedPlanPath(std::u16string_view installDir);
// 1 or 2 on refusal, else the apply pipeline's code.
int applyBroker(std::u16string_view installDir);

}  // namespace kova::updater
