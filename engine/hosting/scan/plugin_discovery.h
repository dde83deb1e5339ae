// Finds the VST3 and CLAP modules in the standard plug-in folders and turns each into a
// provisional module entry. No plug-in code is loaded: folders are walked and a VST3
// bundle's moduleinfo.json is read.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/hosting/scan/module_info.h"
#include "engine/hosting/scan/plugin_scan_entry.h"

namespace kova {

inline constexpr std::uint64_t kModuleInfoLimit = 4194304;

// The existing root folders, each folder once however many paths reach it.
std::vector<std::u16string> vst3SearchRoots();
std::vector<std::u16string> clapSearchRoots();

// Append one module entry per module below `root`; `progress` is updated with each append,
// both under `mutex`. `stop` ends the walk before the next folder entry.
void discoverVst3Modules(const std::u16string& root, std::vector<PluginScanEntry>& out,
                         PluginScanProgress& progress, std::mutex& mutex, const std::atomic<bool>& stop);
void discoverClapModules(const std::u16string& root, std::vector<PluginScanEntry>& out,
                         PluginScanProgress& progress, std::mutex& mutex, const std::atomic<bool>& stop);

ModuleInfoSummary readVst3ModuleInfo(const std::u16string& bundlePath);
}  // namespace kova
