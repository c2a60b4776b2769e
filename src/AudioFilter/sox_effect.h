// One SoX effects chain of a track, run by a worker thread of its own between two
// rings of 32-bit samples: the mixing thread fills the input ring, the chain's
// first effect ("input") drains it into SoX, its last effect ("output") fills the
// output ring, which the mixing thread empties.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <string>
#include <vector>

#include <sox.h>

#include "AudioFilter/sox_ring_buffer.h"

// Which chain a SoxEffect builds; any other value builds "input" -> "output".
enum SoxEffectType : int {
    kSoxEcho = 1,
    kSoxChorus = 2,
    kSoxReverbPreset = 3,
    kSoxPitch = 4,
    kSoxCompand = 5,
    kSoxNamed = 6,
    kSoxCustomReverb = 100,
};

class SoxEffect {
public:
    SoxEffect() = default;
    ~SoxEffect();  // release
    SoxEffect(const SoxEffect &) = delete;
    SoxEffect &operator=(const SoxEffect &) = delete;

    // Locks, signals and rings for `channels` channels at `rate`, the unit of the
    // rings being `chunk` samples (rounded down to whole frames); false when memory
    // is short. Nothing when already initialised.
    bool init(double rate, int channels, int chunk);
    // Counts this chain as a user of libsox (started by the first); the destructor
    // ends the use. False when libsox cannot start.
    bool acquireLibrary();
    void setType(int type, int index);
    // Starts the worker; 1, or a kind-16 code when the thread cannot start.
    int startProcess();
    // Waits (1 ms polls) until the input ring has room for all `n` samples, then
    // writes them and wakes the worker. Returns at once, storing nothing, when
    // `stop` answers true or the worker is not alive. True when stored.
    bool fillBuffer(const int32_t *samples, int n, const std::function<bool()> &stop);
    // Up to `n` processed samples, never waiting; 0 for n below 1.
    int getBuffer(int32_t *dst, int n);
    // Empties both rings and wakes a waiting output stage.
    void clearBuffer();
    // Stops and joins the worker; nothing when not running.
    void stopProcess();
    // Stops the worker and frees everything; nothing when not initialised.
    void release();
    bool setReverbEffect(const int params[6]);
    bool setCustomEffect(const char *name, const char *args);

    // Builds the chain of `type` and `index` between the two own effects; SoX's
    // result of the last sox_add_effect (non-zero on failure).
    int addEffects(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out,
                   sox_effect_t *input, sox_effect_t *output, int type, int index);
    void addReverbEffect(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out, int index);

    bool running() const { return running_.load(); }
    // False once the worker has ended (or before it started).
    bool workerAlive() const { return worker_alive_.load(); }
    int channels() const { return channels_; }
    uint32_t outputCount();
    uint32_t inputCount();
    uint32_t inputCapacity();
    // For tests: the stages of the last chain built, each "name arg arg ...", and
    // whether the worker waits for input or for room.
    std::vector<std::string> builtChain();
    bool inputWaiting();
    bool outputWaiting();
    // For tests: the output ring, to place samples in it.
    void writeOutputForTest(const int32_t *samples, uint32_t n);

    static void *processThread(void *self);
    static int inputDrain(sox_effect_t *effp, sox_sample_t *obuf, size_t *osamp);
    static int outputFlow(sox_effect_t *effp, const sox_sample_t *ibuf, sox_sample_t *obuf, size_t *isamp,
                          size_t *osamp);

private:
    bool addStage(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out, const char *name,
                  const std::vector<std::string> &args);
    bool addNamedStage(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out);
    void addReverbStages(sox_effects_chain_t *chain, sox_signalinfo_t *in, sox_signalinfo_t *out,
                         const std::vector<std::string> &reverb);
    int doInputDrain(sox_sample_t *obuf, size_t *osamp);
    int doOutputFlow(const sox_sample_t *ibuf, size_t *isamp);
    void work();
    // Empties both rings, each under its lock (the input ring's held around the output's).
    void clearRings();
    // Wakes a writer waiting for room in the output ring.
    void wakeOutput();
    bool openHandles();
    void closeHandles();

    pthread_mutex_t input_lock_;       // the worker's wait for input; restart, rebuild, settings
    pthread_cond_t input_signal_;
    pthread_mutex_t output_wait_lock_;  // the output stage's wait for room
    pthread_cond_t output_signal_;
    pthread_mutex_t input_ring_lock_;
    pthread_mutex_t output_ring_lock_;
    std::atomic<bool> running_{false};
    std::atomic<bool> worker_alive_{false};
    bool restart_ = false;          // under input lock
    bool rebuild_pending_ = false;  // under input lock
    int type_ = 0;                  // under input lock once running
    int index_ = 0;
    int chunk_ = 88200;
    pthread_t worker_{};
    bool joinable_ = false;
    sox_format_t *sox_in_ = nullptr;
    sox_format_t *sox_out_ = nullptr;
    sox_effects_chain_t *chain_ = nullptr;
    std::vector<std::string> custom_;  // custom reverb: six decimal integers, or none
    std::string effect_name_;          // at most 1023 bytes
    std::vector<std::string> named_;
    double rate_ = 0;
    int channels_ = 0;
    bool initialised_ = false;
    bool holds_library_ = false;
    bool input_waiting_ = false;   // under input lock
    bool output_waiting_ = false;  // under output-wait lock
    bool reverb_changed_ = false;  // under input lock
    SoxRingBuffer input_ring_;     // 1 chunk
    SoxRingBuffer output_ring_;    // 10 chunks (fewer when memory is short)
    std::vector<std::string> built_;  // under input lock
};

// Makes the worker of every SoxEffect fail to open its SoX handles, for tests.
void SoxEffectFailOpenForTest(bool fail);
