// ONNX Runtime keeps one small block from its start-up for the life of the process (14 bytes,
// inside the library, not freed when the environment is released). LeakSanitizer reads this
// hook in sanitizer builds; the library's own blocks are its business. Included by exactly
// one source of each test program that starts the runtime.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
