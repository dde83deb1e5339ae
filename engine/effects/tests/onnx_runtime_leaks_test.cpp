// The noise-reduction tests start ONNX Runtime through the DeepFilterNet3 backend.
#include "engine/effects/nr/tests/onnx_runtime_leaks.h"
