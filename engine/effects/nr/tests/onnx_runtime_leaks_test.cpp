#include "engine/effects/nr/tests/onnx_runtime_leaks.h"
