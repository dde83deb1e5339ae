// Access checks of the layer's own objects against a stored security descriptor.
#pragma once

#include <string>

#include "kova/platform/base.h"

namespace kova::platform::detail {

// What GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE and GENERIC_ALL mean for a kind of object.
struct GenericMapping {
    DWORD read;
    DWORD write;
    DWORD execute;
    DWORD all;
};

// Whether this process's token is granted every right of `desiredAccess` by the descriptor in
// its stored text form (descriptorStoreText): the ACEs in order, a deny of a right not yet
// granted refusing; no DACL or a null one grants everything, an empty one nothing.
bool storedDescriptorGrants(const std::string& text, DWORD desiredAccess, const GenericMapping& mapping);

// The token record and session a child started with this token gets; false unless it is a
// token with TOKEN_ASSIGN_PRIMARY.
bool tokenRecordOf(HANDLE token, std::string& text, std::string& session);

// The access a token handle was opened with and whether its record is elevated without being a
// standard user's; false when the handle is no token.
bool tokenAccessOf(HANDLE token, DWORD& access, bool& elevated);
// Whether this process enabled SeRestorePrivilege (AdjustTokenPrivileges).
bool restorePrivilegeEnabled();

}  // namespace kova::platform::detail
