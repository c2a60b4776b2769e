// The stages of every SoX chain type, with their preset arguments.
#include <cstdlib>
#include <string>
#include <vector>

#include "AudioFilter/sox_effect.h"
#include "AudioFilter/sox_library.h"

namespace {

using Args = std::vector<std::string>;

// Each list is input gain, output gain, then pairs of delay in ms and decay. Index 0 gives three
// echoes at 80, 160 and 240 ms, with decays falling from 0.2 to 0.02.
const Args kEchoPresets[3] = {
    {"0.9", "0.8", "80", "0.2", "160", "0.1", "240", "0.02"},
    {"0.9", "0.8", "150", "0.2", "300", "0.1", "450", "0.02"},
    {"0.9", "0.8", "200", "0.2", "400", "0.1", "600", "0.02"},
};

// After the two gains come groups of delay, decay, speed, depth and modulation shape (-s sine, -t
// triangle), one group per voice: index 0 has one voice, index 1 two and index 2 three.
const Args kChorusPresets[3] = {
    {"0.8", "0.8", "70", "0.5", "0.3", "2", "-t"},
    {"0.8", "0.8", "50", "0.5", "0.25", "2", "-t", "60", "0.32", "0.4", "1.3", "-s"},
    {"0.8", "0.8", "50", "0.5", "0.25", "2", "-t", "60", "0.32", "0.4", "2.3", "-t", "40", "0.3", "0.3", "1.3", "-s"},
};

// Index 1 is the compander preset; indexes 2 to 5 hold lists that SoX's compand
// refuses (it takes two to five arguments), so they add no stage.
const Args kCompandPresets[6] = {
    {},
    {"0.3,1", "6:-70,-60,-20", "-5", "-90", "0.2"},
    {"0.3", "1", "6:-70", "-60", "-20", "-5", "-90", "0.2"},
    {"0.3", "1", "6:", "-70", "-60", "-20", "-5", "-90", "0.2"},
    {"0.3", "1", "6", ":", "-70", "-60", "-20", "-5", "-90", "0.2"},
    {"250"},
};

// Reverberance %, HF damping %, room scale %, stereo depth %, pre-delay ms, wet gain dB.
const Args kReverbPresets[10] = {
    {"60", "50", "60", "50", "0", "0"}, {"75", "50", "80", "75", "0", "0"}, {"85", "50", "90", "90", "0", "0"},
    {"70", "55", "70", "55", "0", "4"}, {"35", "20", "5", "20", "0", "8"},  {"85", "50", "10", "40", "0", "8"},
    {"10", "70", "25", "5", "20", "2"}, {"40", "40", "70", "90", "20", "6"}, {"70", "50", "40", "90", "40", "0"},
    {"30", "50", "80", "50", "0", "0"},
};

}  // namespace

// Finds, creates, configures and adds one stage; false when SoX does not know the
// name or refuses the arguments (the stage is then left out).
bool SoxEffect::addStage(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out,
                         const char *name, const Args &args) {
    const sox_effect_handler_t *handler = sox_find_effect(name);
    if (!handler) return false;
    sox_effect_t *e = sox_create_effect(handler);
    if (!e) return false;
    // The pointers lead into the strings of args without copying them, so args must stay unchanged
    // until the options are parsed. The closing null is not part of the count passed on.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (sox_effect_options(e, static_cast<int>(args.size()), argv.data()) != SOX_SUCCESS) {
        // Never added: its private data is still ours.
        e->handler.kill(e);
        free(e->priv);
        free(e);
        return false;
    }
    const int rc = sox_add_effect(chain, e, in, out);
    free(e);  // the chain holds its own copy (and the private data)
    // True therefore does not prove that the stage is in the chain; built_ gets its line only
    // after SoX has accepted it.
    if (rc != SOX_SUCCESS) return true;  // refused at its start: SoX has said why
    std::string line = name;
    for (const auto &a : args) line += " " + a;
    built_.push_back(line);
    return true;
}

// The name comes from effect_name_ and the arguments from named_. Both callers test named_ first,
// so a name without arguments adds no stage.
bool SoxEffect::addNamedStage(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out) {
    return addStage(chain, in, out, effect_name_.c_str(), named_);
}

void SoxEffect::addReverbStages(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out,
                                const Args &reverb) {
    // A named stage goes ahead of the reverb. If SoX does not know it or refuses its arguments,
    // the gain and the reverb are left out as well.
    if (!named_.empty() && !addNamedStage(chain, in, out)) return;
    addStage(chain, in, out, "gain", {"-1"});
    addStage(chain, in, out, "reverb", reverb);
}

// Picks the argument list only: 0 to 9 select a preset, kSoxCustomReverb selects custom_. With any
// other index, or with no custom list set, it adds nothing and the chain simply lacks a reverb.
void SoxEffect::addReverbEffect(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out, int index) {
    const Args *reverb;
    if (index >= 0 && index <= 9) {
        reverb = &kReverbPresets[index];
    } else if (index == kSoxCustomReverb) {
        if (custom_.empty()) {
            SoxMessage(kSoxWarn, "addReverbEffect: custom reverb params not set!");
            return;
        }
        reverb = &custom_;
    } else {
        SoxMessage(kSoxDebug, "addReverbEffect: unknown index %d", index);
        return;
    }
    addReverbStages(chain, in, out, *reverb);
}

// Adds the stages in the order the audio passes them: the input effect, what the type asks for,
// then the output effect. A refused middle stage does not stop the build; the result tells only of
// the two own effects.
int SoxEffect::addEffects(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out,
                          sox_effect_t *input, sox_effect_t *output, int type, int index) {
    // Stages of an earlier build must go first, as sox_add_effect appends and the new ones would
    // otherwise run behind the old output effect.
    if (chain->length > 0) sox_delete_effects(chain);
    built_.clear();
    int rc = sox_add_effect(chain, input, in, out);
    if (rc != SOX_SUCCESS) return rc;
    built_.push_back("input");
    switch (type) {
    case kSoxEcho:
        SoxMessage(kSoxDebug, "addEchoEffect: %d", index);
        if (index >= 0 && index <= 2) addStage(chain, in, out, "echo", kEchoPresets[index]);
        else SoxMessage(kSoxDebug, "addEchoEffect: unknown index %d", index);
        break;
    case kSoxChorus:
        SoxMessage(kSoxDebug, "addChorusEffect: %d", index);
        if (index >= 0 && index <= 2) addStage(chain, in, out, "chorus", kChorusPresets[index]);
        else SoxMessage(kSoxDebug, "addChorusEffect: unknown index %d", index);
        break;
    case kSoxReverbPreset:
        addReverbEffect(chain, in, out, index);
        break;
    case kSoxPitch:
        SoxMessage(kSoxDebug, "addPitchEffect: %d", index);
        if (index == 0) {
            SoxMessage(kSoxDebug, "addPitchEffect: no pitch applied");
        } else if (index >= -5 && index <= 5) {
            // SoX takes the shift in cents, so index 2 becomes "100", one semitone up, and -5
            // becomes "-250". The pitch stage changes the signal's rate, which the rate stage
            // brings back to rate_; the cast makes that "44100" rather than "44100.000000".
            if (addStage(chain, in, out, "pitch", {std::to_string(index * 50)}))
                addStage(chain, in, out, "rate", {std::to_string(static_cast<long long>(rate_))});
        } else {
            SoxMessage(kSoxDebug, "addPitchEffect: unknown index %d", index);
        }
        break;
    case kSoxCompand:
        if (!custom_.empty()) addStage(chain, in, out, "compand", custom_);
        else if (index == 0) SoxMessage(kSoxDebug, "addCompandEffect: no pitch applied");
        else if (index >= 1 && index <= 5) addStage(chain, in, out, "compand", kCompandPresets[index]);
        else SoxMessage(kSoxDebug, "addCompandEffect: unknown index %d", index);
        break;
    case kSoxNamed:
        if (!named_.empty()) addNamedStage(chain, in, out);
        break;
    case kSoxCustomReverb:
        // The constant serves as an index here: it lies outside 0 to 9 and so leads
        // addReverbEffect to custom_.
        addReverbEffect(chain, in, out, kSoxCustomReverb);
        break;
    default:
        break;
    }
    // Added whatever became of the middle stages, so that the chain still delivers its input to
    // the output ring when they were left out.
    rc = sox_add_effect(chain, output, in, out);
    if (rc == SOX_SUCCESS) built_.push_back("output");
    return rc;
}
