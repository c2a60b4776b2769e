// The tools subsystem's header: joining clips by stream copy, reversing clips, and what other
// subsystems may use of the tools.
#pragma once

#if __has_include("tools/media_join.h")
#include "tools/media_join.h"
#endif
#if __has_include("tools/media_snapshot.h")
#include "tools/media_snapshot.h"
#endif
#if __has_include("tools/media_reverse.h")
#include "tools/media_reverse.h"
#endif
#include "tools/tool_files.h"
