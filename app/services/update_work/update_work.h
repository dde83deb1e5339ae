// The update client's work as the product runs it, over the telemetry service it belongs to.
#pragma once

#include "app/services/update_client.h"

class Telemetry;

UpdateClient::Work updateClientWork(Telemetry& telemetry);
