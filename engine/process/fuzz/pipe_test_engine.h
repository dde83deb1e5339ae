#pragma once

namespace kova {

void setTestEngineControlReady(bool ready);

}  // namespace kova
