// The audio service's registry records of the cable driver's endpoints (MMDevices\Audio), as
// the endpoint builder keeps them.
#pragma once

#include <string_view>

#include "kova/platform/base.h"
#include "kova/platform/audio/core_audio.h"

namespace kova::platform::audio_detail {

// Writes the record of an endpoint that carries the cable index property.
void writeEndpointRecord(std::u16string_view id, EDataFlow flow, DWORD cable);
// Follows the endpoint's state into its record's DeviceState, when it has a record.
void updateEndpointRecordState(std::u16string_view id, EDataFlow flow, DWORD state);

}  // namespace kova::platform::audio_detail
