// The tools subsystem's header: joining clips by stream copy, reversing clips,
// single-file snapshots, and what other subsystems may use of the tools.
#pragma once

#include "tools/media_join.h"
#include "tools/media_reverse.h"
#include "tools/media_snapshot.h"
#include "tools/tool_files.h"
