// Work a benchmark program does once its benchmarks have run and before it exits, while every
// object and thread it made is still alive: a fixture shared by several benchmarks is ended
// (its world's folder removed, its threads stopped) here rather than by an exit handler or a
// static destructor, which run after objects they read may be gone.
#pragma once

#include <functional>
#include <string>

namespace kova::bench {

// Runs `work` at the end of the run; the last added runs first.
void atEndOfRun(std::function<void()> work);

// Points TMPDIR at a new folder inside it, removed at the end of the run, for code that writes
// files into TMPDIR and never removes them (ONNX Runtime's start-up files); the folder.
std::string temporaryFolderOfRun();

}  // namespace kova::bench
