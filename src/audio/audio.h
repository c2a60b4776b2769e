// The audio subsystem's header for the other subsystems: everything they may use
// of the audio pipeline.
#pragma once

#include "audio/audio_analysis.h"
#include "audio/audio_decoder.h"
#include "audio/audio_mix.h"
#include "audio/audio_track.h"
#include "audio/audio_track_chain.h"
#include "audio/sound_filter.h"
