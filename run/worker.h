// The update worker: one update from fetch to the update record, run as a detached thread.
#pragma once

#include "common/types.h"

void *UPDATE_LoadUpdate(void *pvParam);
