// What the page's install-health query and repair button rest on: whether an update runs or
// was left unfinished, and the elevated start of the update helper's recovery.
#pragma once

#include <string>

#include "app/bridge/engine_client/engine_client.h"

// "ok", "updateStalled" or "updateRunning"; any other value reads "ok".
const char* installHealthWord(EngineClient::InstallHealthState state);

// 0 no update, 1 an update is running, 2 an update stalled, for the installation at `installDir`.
int updaterActivity(const std::u16string& installDir);

// Starts "kova_updater.exe recover "<dir>"" beside the executable through the elevation
// prompt; true when the launch was accepted. Neither waited for nor read.
bool startUpdaterRecovery();
