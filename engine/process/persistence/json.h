// The engine's compact JSON lives below every program that reads or writes it.
#pragma once

#include "common/json/compact_json.h"
