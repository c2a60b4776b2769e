// The audio mixing thread of a project, in preview and in export, and how it is
// started, waited for and joined.
//
// ThreadDispatchAudio(project) produces the timeline's audio in 10 ms chunks: it
// opens and closes tracks as they come and go (starting ThreadPreOpenAudio for
// tracks due within 2 s), has each active track make its chunk
// (SlideProcessAudioTrack), mixes them by the type rules and fades, runs the mix
// filter and the mix fades, advances `audio_clock` (and with nClockType 1
// `play_time`) and hands the result to `preview_audio_callback`, paced to stay less
// than 100 ms ahead of the platform clock, or, when `encoder` is set, pushes it with
// apiEncoderPushAudio under `mutex_encoder` (not paced: the push blocks).
//
// Fields it reads, set before the start and left alone while it runs:
// audio_channels, audio_samples, audio_only_output,
// cb_video_encode_frame, preview_audio_callback, cb_video_frame_ui,
// preview_user_data, msg_callback, msg_user_data, encoder (read under
// mutex_encoder; the export keeps it until the thread has finished), the group list
// (groups or none) and preview_video_pid (whether a preview video thread was
// started before it; read once at the start).
// Polled while it runs: totaltime, stop, play_status, seek_audio_req and seek_time
// (under mutex_seek), seek_video_req, video_after_seek, video_dispatch_over,
// recycle, nClockType, encoder_ready (host-encoded exports with groups wait for it),
// audio_fade_in, audio_fade_out, audio_filter_type, audio_filter_changed, dbTempo,
// dbPitch, dbRate (all atomics), and the tracks.
// Written: audio_dispatch_over (0 while it runs, 1 at its very end), audio_parked,
// audio_clock, play_time (clock type 1), edit_progress (projects without groups),
// audio_start_clock, audio_bytes, audio_in_end_callback, play_status (3 at the
// end), stop (on a failure), the last-error word; audio_fifo is made and freed.
//
// Start:  SlideStartAudioDispatch(ctx) — clears audio_dispatch_over and starts the
//         thread into ctx->audio_dispatch_pid (1, or kind 16 when it cannot start).
// Wait:   poll audio_dispatch_over (export: it ends by itself at `totaltime`,
//         after it marked the encoder's audio finished with apiEncodePushAudioTrailer).
// Stop:   set `stop` (and play_status 3); the thread ends at its next poll, still
//         marking the encoder's audio finished.
// Join:   SlideJoinThread(ctx->audio_dispatch_pid) once audio_dispatch_over is set
//         or after `stop`; never free the project or the encoder before.
#pragma once

struct SlideContext;

// Thread start function; the argument is the project. Its result is not read.
void *ThreadDispatchAudio(void *project);
// Starts ThreadDispatchAudio on the project: 1, or a kind-16 code (nothing started).
int SlideStartAudioDispatch(SlideContext *ctx);
