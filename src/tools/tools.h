// The tools subsystem's header: joining clips by stream copy, and what other
// subsystems may use of the tools.
#pragma once

#if __has_include("tools/media_join.h")
#include "tools/media_join.h"
#endif
#if __has_include("tools/media_snapshot.h")
#include "tools/media_snapshot.h"
#endif
#include "tools/tool_files.h"
