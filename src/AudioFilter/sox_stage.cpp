// The SoX stage of a track: its set-up, the passes of the track step through the
// chain, and its close for a rebuild.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "AudioFilter/audio_filter.h"
#include "AudioFilter/sample_converter.h"
#include "AudioFilter/sox_effect.h"
#include "AudioFilter/sox_library.h"
#include "common/common.h"
#include "common/ownership.h"
#include "platform/platform.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
}

namespace {

// Grows a staging buffer to at least `bytes`.
bool Reserve(int32_t **buf, int *size, int bytes) {
    if (*size >= bytes) return true;
    // The new block is allocated before the old one is freed, so a failure leaves buffer and size
    // as they were. The old contents are not carried over.
    auto *b = static_cast<int32_t *>(av_malloc(bytes));
    if (!b) return false;
    av_free(*buf);
    *buf = b;
    *size = bytes;
    return true;
}

bool FifoAppend(AVFifo *fifo, const void *data, size_t bytes) {
    if (bytes == 0) return true;
    // The FIFO's elements are single bytes, so sizes and counts agree. It grows by the shortfall
    // only: 200 bytes with room for 50 grow it by 150.
    if (av_fifo_can_write(fifo) < bytes && av_fifo_grow2(fifo, bytes - av_fifo_can_write(fifo)) < 0) return false;
    return av_fifo_write(fifo, data, bytes) >= 0;
}

// 32-bit samples to 16-bit PCM appended to the stage's FIFO.
int AppendS32(SoxStage *st, const int32_t *samples, int count) {
    // Samples beyond the last whole frame are dropped, and less than one frame counts as success.
    const int frames = count / st->channels;
    if (frames <= 0) return 1;
    int16_t tmp[4096];
    const uint8_t *in = reinterpret_cast<const uint8_t *>(samples);
    // Whole frames that fit in tmp, for stereo 4096 / 2 = 2048 per round, so long input needs no
    // allocation for the conversion itself.
    const int per = static_cast<int>(sizeof(tmp) / sizeof(tmp[0])) / st->channels;
    for (int done = 0; done < frames;) {
        const int n = std::min(per, frames - done);
        uint8_t *out = reinterpret_cast<uint8_t *>(tmp);
        const uint8_t *src = in + static_cast<size_t>(done) * st->channels * 4;
        const int got = swr_convert(st->to_s16, &out, n, &src, n);
        if (got < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        if (!FifoAppend(st->fifo, tmp, static_cast<size_t>(got) * st->channels * 2)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        done += n;
    }
    return 1;
}

void DeleteEffect(SoxStage *st) {
    delete st->effect;  // release, then the end of its use of libsox
    st->effect = nullptr;
}

}  // namespace

SoxStage *SoxStageCreate() { return kw::NewRecord<SoxStage>(); }

// Sets the chain up in a local pointer and hands it to the stage only at the end, so on failure
// the chain is deleted and the stage holds none. Converters, buffers and FIFO made on the way stay
// with the stage, for the next set-up or for SoxStageFree.
int SlideInitAudioFilterSox(SoxStage *st, const SoxStageSettings &s, int rate, int channels) {
    KW_LOG(AV_LOG_DEBUG, "SlideInitAudioFilterSox IN\n");
    if (!st || channels < 1 || channels > kAudioFilterMaxChannels || rate < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (st->effect) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);  // close the chain it holds first
    auto *fx = new (std::nothrow) SoxEffect();
    if (!fx) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // Four samples per hertz are two seconds of stereo: 176400 at 44100 Hz. An unknown rate of 0
    // takes the fixed size.
    const int chunk = rate > 0 ? 4 * rate : 88200;
    if (!fx->init(rate, channels, chunk)) {
        delete fx;
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    fx->clearBuffer();
    bool named_ok = true;
    if (s.type >= 1 && s.type <= 6) {
        fx->setType(s.type, s.index);
    } else if (s.type <= 0 && std::any_of(s.reverb, s.reverb + 6, [](int v) { return v > 0; })) {
        fx->setReverbEffect(s.reverb);
    }
    if (s.effect_name && *s.effect_name) named_ok = fx->setCustomEffect(s.effect_name, s.effect_args);
    if (s.speed > 0 && s.speed != 1.0) {
        const int zeros[6] = {};
        char speed[32];
        // The factor goes to SoX's tempo effect as text with three decimals, 1.25 as "1.250".
        // Tempo changes the speed and keeps the pitch.
        snprintf(speed, sizeof(speed), "%.3f", s.speed);
        fx->setReverbEffect(zeros);
        fx->setCustomEffect("tempo", speed);
    }
    if (!named_ok && s.effect_name && strlen(s.effect_name) > 1023) {
        delete fx;
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);  // a name longer than its field is refused, never cut
    }
    fx->acquireLibrary();  // a failed start of libsox leaves the worker without handles
    int rc = fx->startProcess();
    if (rc < 0) {
        delete fx;
        return rc;
    }
    st->rate = rate;
    st->channels = channels;
    if (!st->to_s32) st->to_s32 = kw::MakeFormatConverter(rate > 0 ? rate : 44100, channels, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32);
    if (!st->to_s32) rc = KW_ERR(SLIDE_ERR_RESAMPLE);
    else if (!Reserve(&st->in_buf, &st->in_size, 4 * std::max(rate, 1)))
        rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
    else if (!st->to_s16 &&
             !(st->to_s16 = kw::MakeFormatConverter(rate > 0 ? rate : 44100, channels, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S16)))
        rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
    else if (!Reserve(&st->out_buf, &st->out_size, 4 * std::max(rate, 1)))
        rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (rc >= 0) {
        if (st->fifo) {
            KW_LOG(AV_LOG_DEBUG, "SlideInitAudioFilterSox fifoSox size:%d\n", static_cast<int>(av_fifo_can_read(st->fifo)));
            // A FIFO kept from the chain before is emptied here, so samples saved by
            // apiSoxFilterClose must be put back after this call, not before it.
            av_fifo_reset2(st->fifo);
        } else if (!(st->fifo = av_fifo_alloc2(4096, 1, 0))) {
            rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
    }
    if (rc < 0) {
        delete fx;
        return rc;
    }
    st->effect = fx;
    st->passes = 0;
    st->stalled = false;
    KW_LOG(AV_LOG_DEBUG, "SlideInitAudioFilterSox Out\n");
    return 1;
}

// New input is wanted only while little is ready: at most one chunk in the FIFO and at most half a
// chunk's samples in the output ring. For a chunk of 4096 bytes, which is 2048 samples, that ring
// limit is 1024. Without a chain the answer is true.
bool SoxStageWantsInput(SoxStage *st, int chunk_bytes) {
    if (!st || !st->effect) return true;
    if (static_cast<int64_t>(av_fifo_can_read(st->fifo)) > chunk_bytes) return false;
    return st->effect->outputCount() <= static_cast<uint32_t>(chunk_bytes / 4);
}

int SoxStageMaxPasses(const SoxStage *st, int chunk_bytes) {
    if (!st || !st->effect || chunk_bytes < 2) return 1;
    // Twice the input ring in chunks: the worker has then taken more than a ring's
    // worth of audio (two seconds of stereo) without giving anything back.
    const int chunk_samples = std::max(1, chunk_bytes / 2);
    // For a ring of 176400 samples and chunks of 2048 samples this is 352800 / 2048 = 172, plus 1,
    // so 173 passes. The product is taken in 64 bits so that doubling cannot overflow.
    return static_cast<int>(2 * static_cast<int64_t>(st->effect->inputCapacity()) / chunk_samples) + 1;
}

// With fresh set, the chunk's audio first goes into the chain; otherwise the call only collects.
// It returns chunk_bytes when the chunk has been overwritten with processed audio or silence, 0
// when nothing is ready yet, and a negative code on error.
int SoxStageProcess(SoxStage *st, uint8_t *chunk, int chunk_bytes, bool fresh, const std::function<bool()> &stop) {
    if (!st || !st->effect || !chunk || chunk_bytes <= 0 || chunk_bytes % (2 * st->channels) != 0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    SoxEffect *fx = st->effect;
    const int ch = st->channels;
    const int frames = chunk_bytes / (2 * ch);
    const int samples = frames * ch;
    if (fresh) {
        bool taken = false;
        if (fx->workerAlive()) {
            if (!Reserve(&st->in_buf, &st->in_size, samples * 4)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            uint8_t *out = reinterpret_cast<uint8_t *>(st->in_buf);
            const uint8_t *in = chunk;
            // Only the sample format changes here, not the rate, so any count other than frames is
            // an error.
            if (swr_convert(st->to_s32, &out, frames, &in, frames) != frames) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            taken = fx->fillBuffer(st->in_buf, samples, stop);
        }
        // The worker can end while fillBuffer waits for room, hence the second look at workerAlive
        // after the attempt.
        if (!taken && !fx->workerAlive()) {
            // A chain whose worker ended passes the audio by, behind what it left.
            for (int n; (n = fx->getBuffer(st->out_buf, st->out_size / 4)) > 0;)
                if (AppendS32(st, st->out_buf, n) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            if (!FifoAppend(st->fifo, chunk, chunk_bytes)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
    }
    // Take processed samples until a chunk is ready; wait (1 ms) only while the
    // output ring holds a tenth of a second or more that is not coming out.
    const uint32_t plenty = static_cast<uint32_t>(ch * std::max(st->rate, 1) / 10);
    while (!(stop && stop()) && av_fifo_can_read(st->fifo) < static_cast<size_t>(chunk_bytes)) {
        if (!Reserve(&st->out_buf, &st->out_size, chunk_bytes * 2)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        const int n = fx->getBuffer(st->out_buf, chunk_bytes / 2);
        if (n == 0) {
            // With less than that in the ring the chain just needs more input, so the loop gives
            // up and the caller can bring the next chunk.
            if (fx->outputCount() < plenty) break;
            kw::platform::SleepMs(1);
            continue;
        }
        const int rc = AppendS32(st, st->out_buf, n);
        if (rc < 0) return rc;
    }
    if (av_fifo_can_read(st->fifo) >= static_cast<size_t>(chunk_bytes)) {
        av_fifo_read(st->fifo, chunk, chunk_bytes);
        st->passes = 0;
        st->stalled = false;
        return chunk_bytes;
    }
    // The first stall lets the full number of passes go by before silence is given out. From then
    // on stalled lowers the limit to 1, so each pass without a chunk yields silence at once, until
    // a processed chunk clears the flag.
    if (++st->passes >= (st->stalled ? 1 : SoxStageMaxPasses(st, chunk_bytes))) {
        memset(chunk, 0, chunk_bytes);
        st->passes = 0;
        st->stalled = true;
        return chunk_bytes;
    }
    return 0;
}

int SoxStageSetReverb(SoxStage *st, const int params[6]) {
    if (!st || !st->effect || !params) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return st->effect->setReverbEffect(params) ? 1 : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
}

// Stops the worker before counting, so that the output ring no longer changes while it is emptied
// into left. With left null the remaining samples are lost and the result is 0; otherwise it is
// the number of samples handed over.
int apiSoxFilterClose(SoxStage *st, std::vector<int32_t> *left) {
    if (left) left->clear();
    if (!st || !st->effect) return 0;
    SoxEffect *fx = st->effect;
    fx->stopProcess();
    const int n = static_cast<int>(fx->outputCount());
    int got = 0;
    if (n >= 1 && left) {
        try {
            left->resize(n);
        } catch (const std::bad_alloc &) {
            // The chain goes even when memory is short, so the stage is closed after an error too
            // and can be set up again.
            DeleteEffect(st);
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
        got = fx->getBuffer(left->data(), n);
        left->resize(got);
        KW_LOG(AV_LOG_DEBUG, "ThreadDispatchAudio apiSoxFilterClose ret_get_buff:%d\n", got);
    }
    KW_LOG(AV_LOG_DEBUG, "ThreadDispatchAudio apiSoxFilterClose size_sox_out:%d\n", n);
    DeleteEffect(st);
    return got;
}

// Takes the 32-bit samples that apiSoxFilterClose handed out and appends them as 16-bit PCM behind
// what the FIFO holds. It needs no chain, only the converter and the FIFO, which outlive a close.
int SoxStagePutBack(SoxStage *st, const std::vector<int32_t> &samples) {
    if (!st || !st->to_s16 || !st->fifo) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int rc = AppendS32(st, samples.data(), static_cast<int>(samples.size()));
    if (rc < 0) return rc;
    KW_LOG(AV_LOG_DEBUG, "ThreadDispatchAudio fifo size:%d \n", static_cast<int>(av_fifo_can_read(st->fifo)));
    return 1;
}

// Empties the chain's rings only. Converted audio already in the FIFO stays until
// SoxStageClearFifo, so dropping all pending audio takes both calls.
void apiSoxClearBuffer(SoxStage *st) {
    if (st && st->effect) st->effect->clearBuffer();
}

void SoxStageClearFifo(SoxStage *st) {
    if (st && st->fifo) av_fifo_reset2(st->fifo);
}

// Works on a stage at any point of its set-up, as the delete and the libav free functions accept
// members that are still null. Deleting the effect also stops its worker.
void SoxStageFree(SoxStage *st) {
    if (!st) return;
    DeleteEffect(st);
    swr_free(&st->to_s32);
    swr_free(&st->to_s16);
    av_free(st->in_buf);
    av_free(st->out_buf);
    av_fifo_freep2(&st->fifo);
    kw::DeleteRecord(st);
}
