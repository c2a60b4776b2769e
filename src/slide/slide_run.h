// One run of a project at a time: the one place that knows whether a run holds the
// project and of which kind, which a starting run claims, and which the calls that
// would start a second run or change what a running one walks ask first.
//
// Kinds. A run is one preview (ThreadPreviewVideo and ThreadDispatchAudio, started,
// restarted and stopped by the preview control calls), one export (apiEditMedia and
// every thread it starts and joins itself) or one snapshot-mode video thread (the
// thread apiGetSnapShotEx starts, which lives between requests). The project records
// the kind of the run that holds it in `run_kind`; it changes only under `mutex_run`.
//
// Contract, for every kind:
// - Active. A run is active while a thread of it has not finished: a preview while
//   ThreadPreviewVideo or ThreadDispatchAudio has not set its finished flag (paused
//   counts as active); an export from its claim until apiEditMedia releases it; the
//   snapshot-mode thread until it has set video_dispatch_over. A finished preview or
//   snapshot thread stays joinable and keeps `run_kind` until the next claim.
// - Claiming. A call that starts threads of a run holds a SlideRunHold for the whole
//   sequence and calls Claim(kind) before it changes anything. Claim refuses (kind 17;
//   the caller then changes nothing) while the project closes, while a run of another
//   kind is active, and, for an export or a snapshot-mode thread, while one of its own
//   kind is active. Otherwise the finished threads of an earlier run of another kind
//   are joined and their handles cleared before `run_kind` becomes `kind`: no thread of
//   a new run waits on one of an old run. A claim of a preview over a preview joins
//   nothing: the preview calls replace their own threads as their rules say.
// - Releasing. An export releases the project when apiEditMedia has joined its
//   threads (Release). A preview or a snapshot-mode thread is released by the next
//   claim, which joins what it left.
// - Edits. A call that changes what a run walks holds a SlideEditHold and is refused
//   with kind 17, changing nothing, while an export or a snapshot-mode thread is active
//   (those threads take none of the frame locks). Beside a preview such calls are
//   allowed and take the frame locks their rules name.
// - Status. play_status tells the truth about the run: 1 or 2 while a preview or an
//   export runs, 3 once it was stopped or has ended; the preview stop call stops the
//   preview threads whatever the status says.
// - Threads of a run. Every thread of a run (and every helper it starts that calls
//   into the engine) binds itself with SlideRunThread at its start: its failures go to
//   the run's own last-error word (run_error) as well as to the process-wide one, and
//   an API call made on it (from a host callback, or the audio thread's loop seek)
//   never takes `mutex_run` and never waits for a thread of the run, which may be
//   itself: such a call only leaves its requests, or is refused where it would have to
//   start or join threads.
// - Locks. `mutex_run` comes before every other project lock and is taken by host
//   calls only, never by a thread of a run; so waiting under it for a run's thread to
//   finish cannot deadlock. A call nested in another on the same thread (an edit that
//   calls another edit) shares the outer hold.
// - Close. apiCloseMediaEditor marks the project closing (no claim succeeds after),
//   stops the active run, waits for every apiEditMedia call to have returned, and only
//   then joins every thread and frees the project (SlideRunEndForClose).
//
// Adding a kind: an entry in the table of kinds in slide_run.cpp says how to tell that
// its threads still run, how to ask them to end and how to join them. The snapshot-mode
// thread's entry watches dispatch_pid and video_dispatch_over; its starter claims
// SLIDE_RUN_SNAPSHOT with Claim and leaves the project claimed while the thread lives.
#pragma once

#include "common/common.h"
#include "slide/slide_context.h"

enum SlideRunKind : int {
    SLIDE_RUN_NONE = 0,
    SLIDE_RUN_PREVIEW = 1,
    SLIDE_RUN_EXPORT = 2,
    SLIDE_RUN_SNAPSHOT = 3,
};

// Holds the project's run state (mutex_run) for its scope. On a thread of the
// project's own run it holds nothing (see the contract).
class SlideRunHold {
public:
    explicit SlideRunHold(SlideContext *ctx);
    ~SlideRunHold();
    SlideRunHold(const SlideRunHold &) = delete;
    SlideRunHold &operator=(const SlideRunHold &) = delete;

    // The calling thread is a thread of the project's run.
    bool on_run_thread() const { return on_run_thread_; }
    // The kind of the active run, or SLIDE_RUN_NONE when none is.
    SlideRunKind Active() const;
    // Claims the project for a run of `kind` (see the contract): 1, or a kind-17 code
    // (also on a thread of the run itself, which cannot start or join threads).
    int Claim(SlideRunKind kind);
    // An export or snapshot-mode run gives the project back once its threads are joined.
    void Release(SlideRunKind kind);

private:
    SlideContext *ctx_;
    SlideContext *previous_ = nullptr;
    bool on_run_thread_ = false;
    bool locked_ = false;
};

// Held by a call that changes what a run walks: false while an export or a
// snapshot-mode thread is active, and the call then answers kind 17 (or its own
// failure value) and changes nothing.
class SlideEditHold {
public:
    explicit SlideEditHold(SlideContext *ctx);
    explicit operator bool() const { return allowed_; }

private:
    SlideRunHold hold_;
    bool allowed_;
};

// Binds the calling thread to the project's run for its scope (see the contract).
class SlideRunThread {
public:
    explicit SlideRunThread(SlideContext *ctx);
    ~SlideRunThread();
    SlideRunThread(const SlideRunThread &) = delete;
    SlideRunThread &operator=(const SlideRunThread &) = delete;

private:
    kw::RunErrorScope error_;
    SlideContext *previous_;
};

// A preview thread runs (ThreadPreviewVideo or ThreadDispatchAudio has not finished).
// Read under a SlideRunHold for a consistent answer.
bool SlidePreviewRunning(SlideContext *ctx);

// Stops the preview threads (stop, status 3) and, with `wait`, waits until both have
// finished (the audio thread also counts once it is inside its final audio callback).
// The caller holds a SlideRunHold and passes wait only when it is not on a run thread.
void SlideStopPreview(SlideContext *ctx, bool wait);

// The start of apiCloseMediaEditor: marks the project closing, stops the active run,
// waits until every apiEditMedia call on the project has returned, and joins every
// thread the project started. Nothing of the project is freed before it returns.
void SlideRunEndForClose(SlideContext *ctx);
