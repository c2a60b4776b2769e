// The equaliser stage of a track: 16-bit interleaved audio in and out, one
// equaliser per channel on the deinterleaved signal.
#include "AudioFilter/audio_filter.h"

#include <algorithm>

#include "AudioFilter/effect_equalization.h"
#include "AudioFilter/sample_converter.h"
#include "common/common.h"
#include "common/ownership.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

// Runs interleaved 16-bit audio through a separate EffectEqualization per channel and hands back
// the frames that are ready. Creation checks the format and builds the equalisers, setting the
// bands gives them all the same gains and designs their filters, and processing converts to planar
// float, filters each plane in place and converts back. The converters and the plane buffer are
// made on first use and stay in the context until it is freed. Bands must be set before audio is
// fed, because an equaliser without a design passes samples through unfiltered.
AudioEqContext *AudioEqContextCreate(int rate, int channels) {
    if (rate <= 0 || channels < 1 || channels > kAudioFilterMaxChannels) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        return nullptr;
    }
    auto *ctx = kw::NewRecord<AudioEqContext>();
    if (!ctx) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    ctx->sample_rate = rate;
    ctx->channels = channels;
    for (int c = 0; c < channels; ++c) {
        ctx->eq[c] = new (std::nothrow) EffectEqualization();
        // A failed nothrow new gives null, while an equaliser that was constructed may still lack
        // its buffers, so both are tested. Slots not reached yet are null, which lets
        // AudioEqContextFree take a half-built context.
        if (!ctx->eq[c] || !ctx->eq[c]->Valid()) {
            AudioEqContextFree(ctx);
            kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
            return nullptr;
        }
    }
    return ctx;
}

int AudioEqSetBands(AudioEqContext *ctx, const int frequencies[31], const float gains[31]) {
    if (!ctx || !frequencies || !gains) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    for (int c = 0; c < ctx->channels; ++c) {
        ctx->eq[c]->SetBandGains(frequencies, gains);
        // All channels share one rate, so a refused rate already fails at channel 0, before any
        // filter has changed.
        if (!ctx->eq[c]->Prepare(ctx->sample_rate)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    return 1;
}

void AudioEqContextFree(AudioEqContext *ctx) {
    if (!ctx) return;
    for (auto *eq : ctx->eq) delete eq;
    swr_free(&ctx->to_float);
    swr_free(&ctx->to_s16);
    av_free(ctx->buffer);
    kw::DeleteRecord(ctx);
}

int AudioEqProcess(AudioEqContext *ctx, const int16_t *input, int frames, int16_t *output, int room) {
    if (!ctx || !input || !output || frames < 0 || room < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int ch = ctx->channels;
    if (!ctx->to_float) ctx->to_float = kw::MakeFormatConverter(ctx->sample_rate, ch, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP);
    if (!ctx->to_s16) ctx->to_s16 = kw::MakeFormatConverter(ctx->sample_rate, ch, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16);
    if (!ctx->to_float || !ctx->to_s16) return KW_ERR(SLIDE_ERR_RESAMPLE);
    // Each channel's plane holds a call's input and, in place, its output.
    const int need = std::max({ctx->sample_rate, frames, room});
    // The planes carry nothing from one call to the next, so growing can drop the old contents. At
    // 48000 Hz a first call with 1024 frames and equal room allots 48000 frames per channel.
    if (ctx->capacity < need) {
        auto *b = static_cast<float *>(av_malloc(sizeof(float) * static_cast<size_t>(need) * ch));
        if (!b) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        av_free(ctx->buffer);
        ctx->buffer = b;
        ctx->capacity = need;
    }
    uint8_t *planes[kAudioFilterMaxChannels];
    for (int c = 0; c < ch; ++c) planes[c] = reinterpret_cast<uint8_t *>(ctx->buffer + static_cast<size_t>(c) * ctx->capacity);
    const uint8_t *in = reinterpret_cast<const uint8_t *>(input);
    // No input frames: only what the equaliser holds ready comes out.
    const int converted = frames > 0 ? swr_convert(ctx->to_float, planes, ctx->capacity, &in, frames) : 0;
    if (frames > 0 && converted <= 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // Every channel sees the same counts, so all of them give the same number back.
    int produced = room;
    for (int c = 0; c < ch; ++c)
        produced = std::min(produced, ctx->eq[c]->ProcessSamples(reinterpret_cast<float *>(planes[c]), converted, room));
    if (produced <= 0) return 0;
    uint8_t *out = reinterpret_cast<uint8_t *>(output);
    const uint8_t *src[kAudioFilterMaxChannels];
    for (int c = 0; c < ch; ++c) src[c] = planes[c];
    // The input was fully converted into the planes before this write, which is why output may be
    // the same memory as input.
    const int done = swr_convert(ctx->to_s16, &out, room, src, produced);
    return done < 0 ? KW_ERR(SLIDE_ERR_RESAMPLE) : done;
}
