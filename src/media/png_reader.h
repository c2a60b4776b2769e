// The still-picture readers of the engine: pngLoad and its family (exported, see
// <kerrow/png_reader.h>). The still-picture layer itself is in platform/still_picture.h.
#pragma once

#include <kerrow/png_reader.h>
