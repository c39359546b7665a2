// Process services: the diagnostic output channel (DebugChannel.h) and the single-instance guard
// (InstanceGuard.h). Gathered here so an includer may take both.
#pragma once

#include "diag/DebugChannel.h"
#include "diag/InstanceGuard.h"
