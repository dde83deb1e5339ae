// The RMVPE decoder tests start ONNX Runtime through the stand-in pitch models.
#include "engine/effects/nr/tests/onnx_runtime_leaks.h"
