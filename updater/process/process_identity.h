// Who a process is beyond its id, as every writer of the maintenance marker judges it.
#pragma once

#include "common/process_identity.h"

namespace kova::updater {

using kova::parentProcessId;
using kova::processCreationTime;

}  // namespace kova::updater
