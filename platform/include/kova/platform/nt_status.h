// The NTSTATUS values both the native file open and the CNG calls answer.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

}  // namespace kova::platform
