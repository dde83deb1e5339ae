// The setup's own folders below Program Files: made or re-protected with the setup's
// descriptor, and removed as whole trees.
#pragma once

#include <string>

namespace kova::steam_setup {

// Full access for LocalSystem and the Administrators, read and execute for Users, inherited
// by everything below; nothing inherited from above.
inline constexpr char16_t kProtectionSddl[] = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// A new folder with the descriptor; an existing one fails (error 183 in its line).
bool createProtectedFolder(const std::u16string& path);
// Gives an existing real folder the descriptor's DACL, cutting inheritance from its parent.
bool protectExistingFolder(const std::u16string& path);
bool ensureProtectedFolder(const std::u16string& path);
bool recreateProtectedFolder(const std::u16string& path);
// True when nothing is left at the path; a link goes itself, never what it points to.
bool removeTree(const std::u16string& path);

}  // namespace kova::steam_setup
