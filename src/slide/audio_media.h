// The project's audio tracks are records of the audio pipeline.
#pragma once

#include "audio/audio.h"
